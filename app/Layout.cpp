/*
 * Computes positions in twips and stores them directly in the controls passed in. The routines
 * that centre a list sum its sizes and gaps, place the first control from that total, then chain
 * each later one to the one before it. The others align controls to a base or to their left
 * neighbour. Positions derive from sizes, so the sizes must be set before a call.
 */
#include "app/Layout.h"

#include <cmath>

namespace Layout {

namespace {

// The two centring routines need every control; null entries are dropped rather than
// dereferenced, so a faulty list never crashes the window.
ControlList present(const ControlList& cnts)
{
    ControlList result;
    for (Control* c : cnts)
        if (c)
            result.append(c);
    return result;
}

}

int TwipsToPixels(float twips, double dotsPerInch)
{
    // Rounds to the nearest pixel: at 96 dpi 100 twips are 6.67 pixels and give 7, which
    // PixelsToTwips turns back into 105, not 100.
    return static_cast<int>(std::lround(static_cast<double>(twips) * dotsPerInch / kTwipsPerInch));
}

float PixelsToTwips(int pixels, double dotsPerInch)
{
    return static_cast<float>(pixels * kTwipsPerInch / dotsPerInch);
}

void CenterControlsVertical(const ClientArea& client, float spacing, bool alignLeft, const ControlList& cnts)
{
    const ControlList c = present(cnts);
    if (c.isEmpty())
        return;
    float total = 0;
    for (const Control* control : c)
        total += control->Height;
    // A stack of n controls has n - 1 gaps; the list is known not to be empty here.
    total += spacing * static_cast<float>(c.size() - 1);
    // With a client height of 3000, two controls 500 high and a spacing of 200, the total is 1200:
    // the first Top is 900, the second 1600. A block taller than the client area starts at a
    // negative Top.
    c[0]->Top = (client.Height - total) / 2;
    for (qsizetype i = 1; i < c.size(); ++i) {
        c[i]->Top = c[i - 1]->Top + c[i - 1]->Height + spacing;
        if (alignLeft)
            c[i]->Left = c[0]->Left;
    }
}

void AlignControlsLeft(bool copyWidth, const Control* base, const ControlList& cnts)
{
    if (!base)
        return;
    for (Control* c : cnts) {
        if (!c)
            continue;
        c->Left = base->Left;
        if (copyWidth)
            c->Width = base->Width;
    }
}

void CenterControlsHorizontal(const ClientArea& client, float space, bool AlignTop, const ControlList& cnts)
{
    const ControlList c = present(cnts);
    if (c.isEmpty())
        return;
    float total = 0;
    for (const Control* control : c)
        total += control->Width;
    total += space * static_cast<float>(c.size() - 1);
    c[0]->Left = (client.Width - total) / 2;
    for (qsizetype i = 1; i < c.size(); ++i) {
        c[i]->Left = c[i - 1]->Left + c[i - 1]->Width + space;
        if (AlignTop)
            c[i]->Top = c[0]->Top;
    }
}

void AlignControlsTop(bool StandardizeHeight, const Control* base, const ControlList& cnts)
{
    if (!base)
        return;
    for (Control* c : cnts) {
        if (!c)
            continue;
        c->Top = base->Top;
        if (StandardizeHeight)
            c->Height = base->Height;
    }
}

void CenterControlRelativeVertical(Control* ctl, const Control* RelativeTo)
{
    if (!ctl || !RelativeTo)
        return;
    // Half the difference in height goes above ctl: a Top of 100 and a Height of 400 put a control
    // 200 high at 200. A taller ctl starts above RelativeTo.
    ctl->Top = RelativeTo->Top + (RelativeTo->Height - ctl->Height) / 2;
}

void CenterControlRelativeVerticalPos(Control* ctl, const Control* RelativeTo, qint16 num)
{
    if (!ctl || !RelativeTo)
        return;
    ctl->Top = RelativeTo->Top + (RelativeTo->Height - ctl->Height) / 2 + static_cast<float>(num);
}

void CenterControlRelativeVerticalTop(Control* ctl, const Control* RelativeTo)
{
    if (!ctl || !RelativeTo)
        return;
    ctl->Top = RelativeTo->Top + RelativeTo->Height - ctl->Height;
}

void CenterControlRelativeVerticalAlto(Control* ctl, const Control* RelativeTo)
{
    if (!ctl || !RelativeTo)
        return;
    ctl->Top = RelativeTo->Top;
}

void SetHorizontalDistance(float distance, bool StandardizeWidth, bool AlignTop, const ControlList& cnts)
{
    for (qsizetype i = 1; i < cnts.size(); ++i) {
        Control* previous = cnts[i - 1];
        Control* c = cnts[i];
        // A null entry breaks the chain: the control after it keeps its place, and the next ones
        // are measured from there.
        if (!previous || !c)
            continue;
        // The width must be settled before the next pass, which measures the next control's Left
        // from it; the first control's width so travels down the list.
        if (StandardizeWidth)
            c->Width = previous->Width;
        c->Left = previous->Left + previous->Width + distance;
        if (AlignTop)
            c->Top = previous->Top;
    }
}

void CenterControlsRelativeHorizontal(const Control* RelativeTo, float space, const ControlList& cnts)
{
    if (cnts.isEmpty() || !RelativeTo)
        return;
    float total = 0;
    for (const Control* c : cnts)
        if (c)
            total += c->Width;
    total += space * static_cast<float>(cnts.size() - 1);
    // With RelativeTo at 1000 and 2000 wide, two controls 600 wide and a space of 200 total 1400,
    // so they start at 1300 and 2100.
    if (cnts[0])
        cnts[0]->Left = RelativeTo->Left + (RelativeTo->Width - total) / 2;
    for (qsizetype i = 1; i < cnts.size(); ++i) {
        Control* previous = cnts[i - 1];
        Control* c = cnts[i];
        if (!previous || !c)
            continue;
        c->Left = previous->Left + previous->Width + space;
        if (cnts[0])
            c->Top = cnts[0]->Top;
    }
}

}
