/*
 * Tests the drawing of bevelled frames on plain images and then the history window that uses them
 * for its headings. The window tests write a log byte by byte into a temporary folder, build the
 * window over it and read the list, the drawn pixels or the messages. Some construct the window
 * directly; those about hiding and restoring the main window go through Archivio::Open. Colours
 * are compared as numbers with red in the lowest byte, the order that the shading function also
 * uses.
 */
#include "desktop/Archivio.h"
#include "desktop/OpenFile32.h"
#include "tests/support/EnvOverride.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <limits>

namespace {

// Keeps the icon beside the text, so a test can tell a warning from other messages.
class RecordingMessageBox : public MessageBox {
public:
    void show(QWidget*, const QString& text, Icon icon) override { shown.append({text, icon}); }
    QList<QPair<QString, Icon>> shown;
};

// A plain struct that each test creates for itself. The folder is declared before env, because env
// is built from its path.
struct HistoryFixture {
    HistoryFixture() : env("VANDORO_SENDLOG_DIR", folder.path())
    {
        gui = GuiServices::real();
        gui.messageBox = messages;
    }
    QString logPath() const { return folder.path() + "/sendlog.log"; }
    // Takes raw bytes, so a test decides line ends and encoding itself. The file is flushed and
    // closed when the QFile goes out of scope. A failed ASSERT leaves this function but not the
    // calling test.
    void writeLog(const QByteArray& bytes)
    {
        QFile file(folder.path() + "/sendlog.log");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    QTemporaryDir folder;
    EnvOverride env;
    std::shared_ptr<RecordingMessageBox> messages = std::make_shared<RecordingMessageBox>();
    GuiServices gui;
};

QStringList rows(const QListWidget* list)
{
    QStringList texts;
    for (int i = 0; i < list->count(); ++i)
        texts.append(list->item(i)->text());
    return texts;
}

// Turns Qt's colour into a number with red lowest and blue highest: red 200, green 100, blue 50
// give 0x3264C8.
quint32 bgr(QRgb rgb)
{
    return static_cast<quint32>(qRed(rgb)) | static_cast<quint32>(qGreen(rgb)) << 8 | static_cast<quint32>(qBlue(rgb))
                                                                                       << 16;
}

}

TEST(DrawBevelFrame, ShadesTheOutlineOfTheTwipRectangleOnly)
{
    QImage image(30, 12, QImage::Format_RGB32);
    image.fill(QColor(100, 100, 100));
    // left 30, top 15, width 90, height 60 twips at 15 twips a pixel: columns 2 to 8, rows 1 to 5.
    OpenFile32::DrawBevelFrame(image, 30, 15, 90, 60, 0.3, 15, 15);

    // Light edges are 100 * 1.3 = 130 and dark ones 100 * 0.7 = 70. A corner belongs to two edges
    // and is shaded by both: 130 * 1.3 = 169, 130 * 0.7 = 91, 70 * 0.7 = 49. The last five points
    // lie inside or just outside the outline and must stay at 100.
    const struct {
        int x, y, value;
    } pixels[] = {
        {4, 1, 130}, {4, 5, 70},  {2, 3, 130}, {8, 3, 70},   // the four edges
        {2, 1, 169}, {8, 1, 91},  {2, 5, 91},  {8, 5, 49},   // corners shaded twice, in order
        {4, 3, 100}, {1, 1, 100}, {9, 1, 100}, {4, 0, 100}, {4, 6, 100},
    };
    for (const auto& p : pixels) {
        const QRgb rgb = image.pixel(p.x, p.y);
        // The factor repeats the grey value in all three channels: 130 is 0x82 and becomes
        // 0x828282.
        EXPECT_EQ(bgr(rgb), static_cast<quint32>(p.value) * 0x010101) << p.x << "," << p.y;
    }
}

TEST(DrawBevelFrame, TwipsTruncateToPixelsAndPixelsOutsideAreSkipped)
{
    // The history window's first frame: left 220, width 1400, top 90, height 255.
    QImage image(110, 24, QImage::Format_ARGB32);
    image.fill(QColor(200, 200, 200));
    OpenFile32::DrawBevelFrame(image, 220, 90, 1400, 255, 0.3, 15, 15);
    // 220 / 15 is 14.67 and is cut to 14, so column 13 keeps the background, 200 or 0xC8.
    EXPECT_EQ(bgr(image.pixel(13, 6)), 0xC8C8C8u);
    // 200 * 1.3 would be 260, so each channel stops at 255; the dark edges are 200 * 0.7 = 140, or
    // 0x8C.
    EXPECT_EQ(bgr(image.pixel(15, 6)), 0xFFFFFFu) << "top edge from column 220/15 = 14";
    EXPECT_EQ(bgr(image.pixel(107, 6)), 0xFFFFFFu) << "last step x = 1615";
    EXPECT_EQ(bgr(image.pixel(108, 7)), 0x8C8C8Cu) << "right edge at 1620/15 = 108";
    EXPECT_EQ(bgr(image.pixel(109, 7)), 0xC8C8C8u);
    EXPECT_EQ(bgr(image.pixel(14, 20)), 0xFFFFFFu) << "left edge";
    // The bottom row 345/15 = 23 is the image's last one; a frame reaching past the image is cut.
    EXPECT_EQ(bgr(image.pixel(50, 23)), 0x8C8C8Cu);
    // Starts at column 100, row 20, and would reach column 160 of an image 110 wide.
    OpenFile32::DrawBevelFrame(image, 1500, 300, 900, 900, 0.3, 15, 15);
    // A frame far larger than the image ends with the image, not after billions of steps.
    OpenFile32::DrawBevelFrame(image, 0, 0, std::numeric_limits<int>::max(), std::numeric_limits<int>::max(), 0.3, 1, 1);
    EXPECT_EQ(bgr(image.pixel(50, 0)), 0xFFFFFFu);
}

TEST(Archivio, RowsInFileOrderWithTheSubjectAfterTheThirdSemicolon)
{
    HistoryFixture f;
    // Each line tries another case: a plain one, a subject with semicolons of its own, an empty
    // line, one with just two fields and one with a Latin-1 byte. The short ones still get three
    // tabs, so the columns stay in place.
    f.writeLog("05/03/2006;09.07.02;3;Notizie di marzo\r\n"
               "01/01/2005;23.59.59;12;Offerte; saldi;ultimi giorni\r\n"
               "\r\n"
               "02/02/2006;10.00.00\r\n"
               "03/03/2006;11.00.00;1;Novit\xE0\r\n");
    QWidget main;
    Archivio window(&main, f.gui, f.logPath());

    EXPECT_TRUE(window.Loaded());
    EXPECT_EQ(rows(window.List1), (QStringList{"05/03/2006\t09.07.02\t3\tNotizie di marzo",
                                               "01/01/2005\t23.59.59\t12\tOfferte; saldi;ultimi giorni",
                                               "\t\t\t",
                                               "02/02/2006\t10.00.00\t\t",
                                               QString::fromUtf8("03/03/2006\t11.00.00\t1\tNovità")}));
    EXPECT_EQ(window.windowTitle(), "Vandoro - Invii effettuati");
    EXPECT_EQ(window.Command3->text(), "Chiudi");
    const QStringList headings{"Data invio", "Ora invio", "Numero mail", "Oggetto mail"};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(window.Label1[i]->text(), headings[i]);
}

TEST(Archivio, EmptyLogGivesAnEmptyList)
{
    HistoryFixture f;
    f.writeLog("");
    Archivio window(nullptr, f.gui, f.logPath());
    EXPECT_TRUE(window.Loaded());
    // An empty file has no lines, so unlike the blank line above it gives no row.
    EXPECT_EQ(window.List1->count(), 0);
}

TEST(Archivio, FieldsAreDrawnAtTheTabStops)
{
    HistoryFixture f;
    f.writeLog("I;I;I;I\r\n");
    Archivio window(nullptr, f.gui, f.logPath());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    const QList<int> stops = window.ColumnPositions();
    ASSERT_EQ(stops.size(), 4);
    // A dialogue unit is a quarter of the average width of the letters in the list's font.
    const double unit =
        QFontMetrics(window.List1->font()).horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")
        / 52.0 / 4.0;
    const int units[] = {0, 80, 150, 190};
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(stops[i], units[i] * unit, units[i] * unit * 0.1) << i;

    // The left edges of the four "I"s in the first row lie the tab stops apart.
    const QImage image = window.List1->viewport()->grab().toImage();
    const QRect row = window.List1->visualItemRect(window.List1->item(0));
    // Taken near the right end of the row, where the short text does not reach.
    const QRgb background = image.pixel(image.width() - 2, row.center().y());
    QList<int> inkStarts;
    bool inInk = false;
    // Goes through the row column by column. A column counts as ink if one of its pixels differs
    // from the background and is darker than mid-grey, so faint smoothed edges are left out; a
    // letter starts where ink follows a column without it.
    for (int x = 0; x < image.width(); ++x) {
        bool ink = false;
        for (int y = row.top(); y <= row.bottom() && !ink; ++y)
            ink = image.pixel(x, y) != background && qGray(image.pixel(x, y)) < 128;
        if (ink && !inInk)
            inkStarts.append(x);
        inInk = ink;
    }
    ASSERT_EQ(inkStarts.size(), 4);
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(inkStarts[i] - inkStarts[0], stops[i]) << i;
}

TEST(Archivio, ChiudiAndClosingBothBringTheMainWindowBack)
{
    HistoryFixture f;
    f.writeLog("05/03/2006;09.07.02;3;Notizie\r\n");
    for (const bool byButton : {true, false}) {
        QWidget main;
        main.setGeometry(300, 200, 700, 400);
        main.show();
        const QPoint mainCentre = main.frameGeometry().center();
        QPointer<Archivio> window = Archivio::Open(&main, f.logPath(), f.gui);
        ASSERT_TRUE(window);
        EXPECT_LE((window->frameGeometry().center() - mainCentre).manhattanLength(), 40)
            << "opens over the main window (give or take the frame the window gets when shown)";
        EXPECT_FALSE(main.isVisible());
        EXPECT_TRUE(window->isVisible());

        if (byButton)
            QTest::mouseClick(window->Command3, Qt::LeftButton);
        else
            window->close();
        // The closed window is deleted through the event queue, which nothing else empties in this
        // test.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

        EXPECT_TRUE(main.isVisible()) << byButton;
        EXPECT_FALSE(window) << "the window is gone";
    }
    EXPECT_TRUE(f.messages->shown.isEmpty());
}

TEST(Archivio, VanishedLogIsReportedAndTheMainWindowComesBack)
{
    HistoryFixture f;
    QWidget main;
    // Hidden beforehand, so its being visible afterwards is the work of Open().
    main.hide();
    EXPECT_EQ(Archivio::Open(&main, f.logPath(), f.gui), nullptr);
    EXPECT_TRUE(main.isVisible());
    ASSERT_EQ(f.messages->shown.size(), 1);
    EXPECT_TRUE(f.messages->shown[0].first.startsWith("Impossibile leggere il file di log"));
    EXPECT_EQ(f.messages->shown[0].second, MessageBox::Warning);
}

TEST(Archivio, HeadingFramesAreDrawnAndNothingIsCut)
{
    HistoryFixture f;
    f.writeLog("05/03/2006;09.07.02;3;Notizie di marzo\r\n");
    Archivio window(nullptr, f.gui, f.logPath());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const QImage image = window.grab().toImage();
    // Saves the picture for a look by eye if the variable names a folder; the checks do not depend
    // on it.
    if (!qEnvironmentVariableIsEmpty("VANDORO_SCREENSHOT_DIR"))
        image.save(qEnvironmentVariable("VANDORO_SCREENSHOT_DIR") + "/archivio.png");

    // At 96 dpi the frames' top edge is row 6; above it the background is untouched.
    const double dpi = window.screen()->logicalDotsPerInch();
    // An inch has 1440 twips, so 96 dpi give 15 twips a pixel and the top edge falls on row 90 /
    // 15 = 6.
    const int tpp = static_cast<int>(std::lround(1440.0 / dpi));
    const int top = 90 / tpp;
    const quint32 background = bgr(image.pixel(300 / tpp, top - 1));
    for (const int left : {220, 1640, 3050, 4460}) {
        // The points lie 150 twips in from the left and three rows below the top, away from the
        // corners, which are shaded twice.
        const int x = (left + 150) / tpp;
        EXPECT_EQ(bgr(image.pixel(x, top)), OpenFile32::ShadeColor(background, 0.3)) << left;
        EXPECT_EQ(bgr(image.pixel(left / tpp, (top + 3))), OpenFile32::ShadeColor(background, 0.3)) << left;
    }
    // The second frame's right edge: 3040 / 15 is cut to column 202 at 96 dpi, and it is darkened
    // where the left one is lightened.
    EXPECT_EQ(bgr(image.pixel((1640 + 1400) / tpp, top + 3)), OpenFile32::ShadeColor(background, -0.3));

    for (QWidget* control : std::initializer_list<QWidget*>{window.Label1[0], window.Label1[1], window.Label1[2],
                                                            window.Label1[3], window.Command3}) {
        // The size hint is the width the control needs for its text, so a larger one would mean a
        // cut caption.
        EXPECT_LE(control->sizeHint().width(), control->width()) << control->objectName().toStdString();
        EXPECT_TRUE(window.rect().contains(control->geometry())) << control->objectName().toStdString();
    }
    EXPECT_TRUE(window.rect().contains(window.List1->geometry()));
}
