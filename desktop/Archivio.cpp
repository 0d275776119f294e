/*
 * Shows the send log as a fixed-size window that stands in for the main window while it is open.
 * Open builds the window, and the constructor reads the log and adds one list row per line. Open
 * then either discards the window with a warning or swaps it for the main window, which closing
 * brings back. Layout is given in twips and converted with the screen's dots per inch. Column
 * positions are computed from the list's font and handed to a delegate, which draws the
 * tab-separated fields at them.
 */
#include "desktop/Archivio.h"

#include "desktop/OpenFile32.h"
#include "desktop/ProgramResources.h"
#include "desktop/SendLogRow.h"
#include "platform/TextFile.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QRect>
#include <QScreen>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTextOption>

#include <cmath>

namespace {

// Twips, 1440 to the inch: at 96 dots per inch the window is 540 by 224 pixels.
constexpr int kClientWidth = 8100;
constexpr int kClientHeight = 3360;
constexpr double kTwipsPerInch = 1440.0;
// Quarters of the average character width, measured from where the row's text starts. The leading
// 0 stands for the first column, which needs no tab.
constexpr int kTabStopUnits[] = {0, 80, 150, 190};

struct HeadingFrame {
    int left;
    int width;
};
// Left edge and width in twips. Neighbours must not overlap: the first frame ends at 1620 and the
// second starts at 1640.
constexpr HeadingFrame kFrames[] = {{220, 1400}, {1640, 1400}, {3050, 1400}, {4460, 3450}};
constexpr int kFrameTop = 90;
constexpr int kFrameHeight = 255;
constexpr double kFrameFactor = 0.3;

// The font's average character width as dialogue units count it: the width of the 52 letters,
// halved and rounded, over 26.
int averageCharWidth(const QFontMetrics& metrics)
{
    const int letters = metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // Integer arithmetic rounds the half up: 338 pixels of letters give 13 per letter, then (13 +
    // 1) / 2 = 7.
    return (letters / 26 + 1) / 2;
}

// Draws a row's tab-separated fields at the list's tab stops, over the style's item
// background (selection, focus), and in the style's colours.
class TabStopDelegate : public QStyledItemDelegate {
public:
    explicit TabStopDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

    void setStops(const QList<int>& stops) { m_stops = stops; }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QStyleOptionViewItem opt(option);
        initStyleOption(&opt, index);
        const QString text = opt.text;
        // The style must draw the item without its text, or the row would appear twice, once
        // without these tab stops.
        opt.text.clear();
        const QWidget* widget = opt.widget;
        QStyle* style = widget ? widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);

        const QRect area = TextArea(opt);
        QTextOption layout(Qt::AlignLeft | Qt::AlignVCenter);
        // A long row stays on one line and is cut at the item's edge by the clip rectangle below.
        layout.setWrapMode(QTextOption::NoWrap);
        QList<QTextOption::Tab> tabs;
        for (int stop : m_stops)
            if (stop > 0)
                tabs.append(QTextOption::Tab(stop, QTextOption::LeftTab));
        layout.setTabs(tabs);

        // The view uses the same painter for other rows, so pen, font and clip must be put back
        // afterwards.
        painter->save();
        const bool selected = opt.state & QStyle::State_Selected;
        const QPalette::ColorGroup group = opt.state & QStyle::State_Enabled ? QPalette::Normal : QPalette::Disabled;
        painter->setPen(opt.palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text));
        painter->setFont(opt.font);
        painter->setClipRect(opt.rect);
        painter->drawText(QRectF(area), text, layout);
        painter->restore();
    }

    // Where a row's text starts: the item's rectangle less the style's text margin.
    static QRect TextArea(const QStyleOptionViewItem& opt)
    {
        const QWidget* widget = opt.widget;
        const QStyle* style = widget ? widget->style() : QApplication::style();
        const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
        return opt.rect.adjusted(margin, 0, -margin, 0);
    }

private:
    QList<int> m_stops;
};

}

// Returns null when the log cannot be read, after showing the main window again and warning if a
// message box service is present. On success the window deletes itself once closed, so the caller
// must neither delete it nor use the pointer after that.
Archivio* Archivio::Open(QWidget* mainWindow, const QString& logPath, const GuiServices& gui)
{
    auto* window = new Archivio(mainWindow, gui, logPath);
    if (!window->Loaded()) {
        delete window;
        if (mainWindow)
            mainWindow->show();
        if (gui.messageBox)
            gui.messageBox->show(mainWindow, QStringLiteral("Impossibile leggere il file di log:\n%1").arg(logPath),
                                 MessageBox::Warning);
        return nullptr;
    }
    window->setAttribute(Qt::WA_DeleteOnClose);
    if (mainWindow) {
        // Shown where the main window was, so the history appears where the user looks.
        QRect place = window->frameGeometry();
        place.moveCenter(mainWindow->frameGeometry().center());
        window->move(place.topLeft());
        mainWindow->hide();
    }
    window->show();
    return window;
}

Archivio::Archivio(QWidget* mainWindow, const GuiServices& gui, const QString& logPath)
    : QWidget(nullptr), m_mainWindow(mainWindow), m_gui(gui)
{
    setWindowTitle(QStringLiteral("Vandoro - Invii effettuati"));
    // Set before the controls are made, because the size hints that widen the button and headings
    // below depend on the font.
    setFont(ProgramResources::WindowFont());
    setFixedSize(QSize(std::lround(kClientWidth * dotsPerInch() / kTwipsPerInch),
                       std::lround(kClientHeight * dotsPerInch() / kTwipsPerInch)));

    List1 = new QListWidget(this);
    List1->setObjectName(QStringLiteral("List1"));
    // The view does not take ownership of a delegate; the list as parent is what frees it.
    // SetListTabStops casts the delegate back to this type, so it must be installed first and not
    // be replaced by another kind.
    List1->setItemDelegate(new TabStopDelegate(List1));
    // Rows stay in the order of the log's lines.
    List1->setSortingEnabled(false);
    List1->setUniformItemSizes(true);
    List1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    place(List1, 225, 345, 7725, 2400);

    Command3 = new QPushButton(QStringLiteral("Chiudi"), this);
    Command3->setObjectName(QStringLiteral("Command3"));
    place(Command3, 3000, 2865, 1815, 375);
    connect(Command3, &QPushButton::clicked, this, &Archivio::Command3_Click);

    // Right of "Chiudi", at the same height, leaving that button where it always was.
    cmdRuns = new QPushButton(QStringLiteral("Invii registrati..."), this);
    cmdRuns->setObjectName(QStringLiteral("cmdRuns"));
    place(cmdRuns, 5100, 2865, 2100, 375);
    if (cmdRuns->sizeHint().width() > cmdRuns->width())
        cmdRuns->resize(cmdRuns->sizeHint().width(), cmdRuns->height());
    // An explicit hide keeps the button out of sight when the window is shown, until SetRunsButton
    // supplies an action.
    cmdRuns->hide();
    connect(cmdRuns, &QPushButton::clicked, this, [this] {
        // Calling an empty std::function throws, hence the test.
        if (m_openRuns)
            m_openRuns();
    });

    struct Heading {
        const char* caption;
        int left, top, width, height;
    };
    constexpr Heading headings[] = {{"Data invio", 375, 120, 1410, 210},
                                    {"Ora invio", 2040, 120, 630, 195},
                                    {"Numero mail", 3300, 120, 1230, 210},
                                    {"Oggetto mail", 5385, 135, 885, 195}};
    for (int i = 0; i < 4; ++i) {
        const Heading& h = headings[i];
        Label1[i] = new QLabel(QString::fromUtf8(h.caption), this);
        Label1[i]->setObjectName(QStringLiteral("Label1_%1").arg(i));
        place(Label1[i], h.left, h.top, h.width, h.height);
        // The headings were sized to the design font; a wider font must not cut them.
        const QSize needed = Label1[i]->sizeHint();
        if (needed.width() > Label1[i]->width())
            Label1[i]->resize(needed.width(), Label1[i]->height());
    }

    QStringList lines;
    m_loaded = TextFile::readLines(logPath, lines);
    for (const QString& line : lines)
        List1->addItem(SendLogRow(line));

    SetListTabStops();
    setWindowIcon(m_mainWindow && !m_mainWindow->windowIcon().isNull() ? m_mainWindow->windowIcon()
                                                                         : ProgramResources::Icon());
}

// An empty function hides the button again.
void Archivio::SetRunsButton(std::function<void()> open)
{
    m_openRuns = std::move(open);
    cmdRuns->setVisible(bool(m_openRuns));
}

QList<int> Archivio::ColumnPositions() const
{
    return m_tabStops;
}

// Converts the stops to pixels: with an average width of 6, the units 0, 80, 150 and 190 become 0,
// 120, 225 and 285. Must run again if the list's font changes.
void Archivio::SetListTabStops()
{
    const int unit = averageCharWidth(QFontMetrics(List1->font()));
    m_tabStops.clear();
    for (int units : kTabStopUnits)
        m_tabStops.append(static_cast<int>(std::lround(units * unit / 4.0)));
    static_cast<TabStopDelegate*>(List1->itemDelegate())->setStops(m_tabStops);
    List1->viewport()->update();
}

void Archivio::paintEvent(QPaintEvent*)
{
    // The frames are made of the pixels already on the surface: the background is drawn into
    // an image first, shaded there, and the image drawn. Each paint starts from a fresh
    // background, so the shading never builds up.
    QImage surface(size(), QImage::Format_ARGB32_Premultiplied);
    {
        // The inner scope ends this painter before DrawBevelFrame works on the image's pixels.
        QPainter background(&surface);
        background.fillRect(surface.rect(), palette().brush(backgroundRole()));
    }
    // Whole twips per pixel, 15 at 96 dots per inch and 10 at 144; the lower bound of 1 keeps it
    // from reaching zero on very dense screens.
    const int twipsPerPixel = std::max(1, static_cast<int>(std::lround(kTwipsPerInch / dotsPerInch())));
    for (const HeadingFrame& frame : kFrames)
        OpenFile32::DrawBevelFrame(surface, frame.left, kFrameTop, frame.width, kFrameHeight, kFrameFactor,
                                   twipsPerPixel, twipsPerPixel);
    QPainter painter(this);
    painter.drawImage(0, 0, surface);
}

void Archivio::closeEvent(QCloseEvent* event)
{
    event->accept();
    ShowMainWindow();
}

void Archivio::Command3_Click()
{
    close();
    // closeEvent has already shown the main window when close() went through it; showing it twice
    // does no harm. The object still exists here, since deletion on close is deferred to the event
    // loop.
    ShowMainWindow();
}

void Archivio::ShowMainWindow()
{
    if (m_mainWindow)
        m_mainWindow->show();
}

double Archivio::dotsPerInch() const
{
    const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    const double dpi = screen ? screen->logicalDotsPerInch() : 0;
    // The fallback covers a missing screen or a zero reading, so callers can divide by the result.
    return dpi > 0 ? dpi : 96.0;
}

// Takes twips and rounds each value on its own: at 96 dots per inch, a left of 225 becomes 15
// pixels and a width of 7725 becomes 515.
void Archivio::place(QWidget* control, int left, int top, int width, int height)
{
    const double dpi = dotsPerInch();
    auto px = [dpi](int twips) { return static_cast<int>(std::lround(twips * dpi / kTwipsPerInch)); };
    control->setGeometry(px(left), px(top), px(width), px(height));
}
