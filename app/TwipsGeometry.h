#pragma once

#include "app/Layout.h"

#include <QList>

#include <map>

class QWidget;

// The twips geometry of one window's controls: each control's rectangle in twips, the window's
// client area, the layout routines applied to registered widgets, and the one place where
// twips become pixels (at the window's screen resolution).
class TwipsGeometry {
public:
    explicit TwipsGeometry(const QWidget* window) : m_window(window) {}

    // Registers the control with its rectangle and gives it its pixel geometry.
    void add(QWidget* control, const Layout::Control& twips);
    // The control is drawn in a box `width` twips wide that keeps its alignment point (its
    // centre or its left edge), so that a text that grows past its design width is not cut;
    // its twips rectangle, which the routines work on, stays as it was.
    enum class Keep { Centre, LeftEdge };
    void drawWider(QWidget* control, float width, Keep keep);

    // The rectangle of a registered control; null for any other widget.
    const Layout::Control* twipsOf(const QWidget* control) const;

    void setClientArea(const Layout::ClientArea& client) { m_client = client; }
    Layout::ClientArea clientArea() const { return m_client; }

    // The screen's logical resolution; 96 when the screen reports none.
    double dotsPerInch() const;

    // The routines of Layout on registered widgets; a widget that is not registered counts as
    // a control that cannot take part, and its steps are skipped.
    void CenterControlsVertical(float spacing, bool alignLeft, const QList<QWidget*>& cnts);
    void AlignControlsLeft(bool copyWidth, QWidget* base, const QList<QWidget*>& cnts);
    void CenterControlsHorizontal(float space, bool AlignTop, const QList<QWidget*>& cnts);
    void AlignControlsTop(bool StandardizeHeight, QWidget* base, const QList<QWidget*>& cnts);
    void CenterControlRelativeVertical(QWidget* ctl, QWidget* RelativeTo);
    void CenterControlRelativeVerticalPos(QWidget* ctl, QWidget* RelativeTo, qint16 num);
    void CenterControlRelativeVerticalTop(QWidget* ctl, QWidget* RelativeTo);
    void CenterControlRelativeVerticalAlto(QWidget* ctl, QWidget* RelativeTo);
    void SetHorizontalDistance(float distance, bool StandardizeWidth, bool AlignTop, const QList<QWidget*>& cnts);
    void CenterControlsRelativeHorizontal(QWidget* RelativeTo, float space, const QList<QWidget*>& cnts);

private:
    struct Wider {
        float width;
        Keep keep;
    };

    Layout::Control* twips(const QWidget* control);
    Layout::ControlList twips(const QList<QWidget*>& controls);
    void apply(QWidget* control);
    void apply(const QList<QWidget*>& controls);

    const QWidget* m_window;
    std::map<const QWidget*, Layout::Control> m_twips;
    std::map<const QWidget*, Wider> m_wider;
    Layout::ClientArea m_client;
};
