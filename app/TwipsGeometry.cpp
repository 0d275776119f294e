/*
 * Keeps each control's position and size in twips and derives the widget's pixel geometry from
 * them. The layout methods share one path: look up the stored twips, let the Layout function of
 * the same name change them in place, then apply the result to the widgets. Pixels are never read
 * back, so rounding does not build up over repeated layouts. A control has to be registered with
 * add before it can be placed.
 */
#include "app/TwipsGeometry.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

void TwipsGeometry::add(QWidget* control, const Layout::Control& twips)
{
    m_twips[control] = twips;
    apply(control);
}

void TwipsGeometry::drawWider(QWidget* control, float width, Keep keep)
{
    // Kept apart from m_twips, so layout calculations go on using the control's own width and only
    // the drawing is wider. If the control is not registered yet, apply does nothing and the width
    // takes effect at add.
    m_wider[control] = Wider{width, keep};
    apply(control);
}

const Layout::Control* TwipsGeometry::twipsOf(const QWidget* control) const
{
    const auto found = m_twips.find(control);
    return found == m_twips.end() ? nullptr : &found->second;
}

Layout::Control* TwipsGeometry::twips(const QWidget* control)
{
    // The pointer leads into m_twips itself: what a Layout function writes through it is what the
    // next apply reads.
    const auto found = m_twips.find(control);
    return found == m_twips.end() ? nullptr : &found->second;
}

Layout::ControlList TwipsGeometry::twips(const QList<QWidget*>& controls)
{
    // Keeps the order of the controls; one that was never added gives a null entry.
    Layout::ControlList list;
    for (const QWidget* control : controls)
        list.append(twips(control));
    return list;
}

void TwipsGeometry::apply(QWidget* control)
{
    const Layout::Control* t = twips(control);
    if (!t)
        return;
    // Works on a copy, so that the wider drawing never gets into the stored twips, where each
    // further apply would shift the control again.
    Layout::Control shown = *t;
    const auto wider = m_wider.find(control);
    if (wider != m_wider.end()) {
        if (wider->second.keep == Keep::Centre)
            shown.Left = t->Left + t->Width / 2 - wider->second.width / 2;
        shown.Width = wider->second.width;
    }
    // Read at every call, so applying a control again after the window has changed screen uses the
    // new scale.
    const double dpi = dotsPerInch();
    control->setGeometry(Layout::TwipsToPixels(shown.Left, dpi), Layout::TwipsToPixels(shown.Top, dpi),
                         Layout::TwipsToPixels(shown.Width, dpi), Layout::TwipsToPixels(shown.Height, dpi));
}

void TwipsGeometry::apply(const QList<QWidget*>& controls)
{
    for (QWidget* control : controls)
        apply(control);
}

double TwipsGeometry::dotsPerInch() const
{
    // The window's own screen comes first, then the primary one; with neither, or with a
    // resolution that is not positive, 96 is used.
    const QScreen* screen = m_window && m_window->screen() ? m_window->screen() : QGuiApplication::primaryScreen();
    const double dpi = screen ? screen->logicalDotsPerInch() : 0;
    return dpi > 0 ? dpi : 96.0;
}

void TwipsGeometry::CenterControlsVertical(float spacing, bool alignLeft, const QList<QWidget*>& cnts)
{
    Layout::CenterControlsVertical(m_client, spacing, alignLeft, twips(cnts));
    apply(cnts);
}

void TwipsGeometry::AlignControlsLeft(bool copyWidth, QWidget* base, const QList<QWidget*>& cnts)
{
    Layout::AlignControlsLeft(copyWidth, twips(base), twips(cnts));
    // Only the listed controls are redrawn; base serves as the reference and its widget is left as
    // it is.
    apply(cnts);
}

void TwipsGeometry::CenterControlsHorizontal(float space, bool AlignTop, const QList<QWidget*>& cnts)
{
    Layout::CenterControlsHorizontal(m_client, space, AlignTop, twips(cnts));
    apply(cnts);
}

void TwipsGeometry::AlignControlsTop(bool StandardizeHeight, QWidget* base, const QList<QWidget*>& cnts)
{
    Layout::AlignControlsTop(StandardizeHeight, twips(base), twips(cnts));
    apply(cnts);
}

void TwipsGeometry::CenterControlRelativeVertical(QWidget* ctl, QWidget* RelativeTo)
{
    Layout::CenterControlRelativeVertical(twips(ctl), twips(RelativeTo));
    apply(ctl);
}

void TwipsGeometry::CenterControlRelativeVerticalPos(QWidget* ctl, QWidget* RelativeTo, qint16 num)
{
    Layout::CenterControlRelativeVerticalPos(twips(ctl), twips(RelativeTo), num);
    apply(ctl);
}

void TwipsGeometry::CenterControlRelativeVerticalTop(QWidget* ctl, QWidget* RelativeTo)
{
    Layout::CenterControlRelativeVerticalTop(twips(ctl), twips(RelativeTo));
    apply(ctl);
}

void TwipsGeometry::CenterControlRelativeVerticalAlto(QWidget* ctl, QWidget* RelativeTo)
{
    Layout::CenterControlRelativeVerticalAlto(twips(ctl), twips(RelativeTo));
    apply(ctl);
}

void TwipsGeometry::SetHorizontalDistance(float distance, bool StandardizeWidth, bool AlignTop,
                                          const QList<QWidget*>& cnts)
{
    Layout::SetHorizontalDistance(distance, StandardizeWidth, AlignTop, twips(cnts));
    apply(cnts);
}

void TwipsGeometry::CenterControlsRelativeHorizontal(QWidget* RelativeTo, float space, const QList<QWidget*>& cnts)
{
    Layout::CenterControlsRelativeHorizontal(twips(RelativeTo), space, twips(cnts));
    apply(cnts);
}
