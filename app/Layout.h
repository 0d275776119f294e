#pragma once

#include <QList>

// Geometry routines that place the main window's controls. Positions and sizes are twips held
// as single-precision numbers; they become pixels only when applied to widgets, so the routines
// work on plain rectangles and can be checked without any widget.
namespace Layout {

// Anything with Left, Top, Width and Height, in twips.
struct Control {
    float Left = 0;
    float Top = 0;
    float Width = 0;
    float Height = 0;
};

// A control list may hold null entries: a tolerant routine skips every step that needs one.
using ControlList = QList<Control*>;

// The inner size of the window, in twips.
struct ClientArea {
    float Width = 0;
    float Height = 0;
};

constexpr float kTwipsPerInch = 1440.0f;

// 15 twips per pixel at 96 dpi.
int TwipsToPixels(float twips, double dotsPerInch);
float PixelsToTwips(int pixels, double dotsPerInch);

// Stacks the list top to bottom, `spacing` apart, the block centred in the client height;
// with alignLeft every control also takes the first one's Left.
void CenterControlsVertical(const ClientArea& client, float spacing, bool alignLeft, const ControlList& cnts);
// Gives every control the base's Left, and its Width when copyWidth is set.
void AlignControlsLeft(bool copyWidth, const Control* base, const ControlList& cnts);
// Places the list left to right, `space` apart, the row centred in the client width; with
// AlignTop every control also takes the first one's Top.
void CenterControlsHorizontal(const ClientArea& client, float space, bool AlignTop, const ControlList& cnts);
// Gives every control the base's Top, and its Height when StandardizeHeight is set.
void AlignControlsTop(bool StandardizeHeight, const Control* base, const ControlList& cnts);
// Centres ctl vertically on RelativeTo.
void CenterControlRelativeVertical(Control* ctl, const Control* RelativeTo);
// As CenterControlRelativeVertical, then num twips lower.
void CenterControlRelativeVerticalPos(Control* ctl, const Control* RelativeTo, qint16 num);
// Puts the bottom edge of ctl on the bottom edge of RelativeTo.
void CenterControlRelativeVerticalTop(Control* ctl, const Control* RelativeTo);
// Puts the top edge of ctl on the top edge of RelativeTo.
void CenterControlRelativeVerticalAlto(Control* ctl, const Control* RelativeTo);
// Places each control `distance` to the right of the previous one, optionally copying the
// previous one's Width first and its Top afterwards.
void SetHorizontalDistance(float distance, bool StandardizeWidth, bool AlignTop, const ControlList& cnts);
// Places the list left to right, `space` apart, the row centred within RelativeTo's extent;
// every control takes the first one's Top.
void CenterControlsRelativeHorizontal(const Control* RelativeTo, float space, const ControlList& cnts);

}
