/*
 * Tests the main window as a whole, built over the real engine with a settings store in a
 * temporary folder. The tests type, click or emit the engine's signals and then read the widgets,
 * the paths given to the desktop and the messages shown. The layout tests compare positions in
 * twips and convert them to pixels with the screen's own resolution. Ending the program is
 * replaced by a counter, so leaving it can be tested without ending the test process. The store
 * outlives a window, so a second one can show what the first left behind.
 */
#include "app/frmMain.h"
#include "desktop/OpenFile32.h"
#include "engine/clsSendMail.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>

#include <memory>

namespace {

// Notes the paths instead of starting a viewer; hasViewer decides whether the caller is told that
// one was found.
class RecordingDesktop : public Desktop {
public:
    bool openFile(const QString& path) override
    {
        opened.append(path);
        return hasViewer;
    }
    QStringList opened;
    bool hasViewer = true;
};

class SilentMessageBox : public MessageBox {
public:
    void show(QWidget*, const QString& text, Icon) override { shown.append(text); }
    QStringList shown;
};

class MainWindow : public ::testing::Test {
protected:
    // Builds a window that is already visible on return, so the tests do not call show(). Each
    // call makes new services over the same store folder, which lets a second window find the
    // settings of the first.
    std::unique_ptr<frmMain> open()
    {
        EngineServices services = EngineServices::real();
        services.settings = std::make_shared<IniSettingsStore>(store.path());
        GuiServices gui = GuiServices::real();
        gui.desktop = desktop;
        gui.messageBox = messages;
        auto window = std::make_unique<frmMain>(services, gui);
        // The callback holds a pointer to the fixture, so a window must not outlive it; the tests
        // keep theirs in local variables.
        window->setEndProgram([this] { ++ended; });
        return window;
    }

    // GoogleTest makes a new fixture for each test, so each starts with an empty store.
    QTemporaryDir store;
    std::shared_ptr<RecordingDesktop> desktop = std::make_shared<RecordingDesktop>();
    std::shared_ptr<SilentMessageBox> messages = std::make_shared<SilentMessageBox>();
    int ended = 0;
};

}

TEST_F(MainWindow, FirstStartWithAnEmptyStore)
{
    auto w = open();
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(w->windowTitle(), "Invio mail a liste di utenti");
    // An ASSERT, since the next line goes through the pointer.
    ASSERT_NE(w->SendMailEngine(), nullptr);
    EXPECT_TRUE(w->SendMailEngine()->PersistentSettings());
    EXPECT_EQ(w->txtServer->text(), "");
    EXPECT_EQ(w->txtFrom->text(), "");
    EXPECT_EQ(w->txtFromName->text(), "");
    EXPECT_EQ(w->txtMax->text(), "0");
    EXPECT_FALSE(w->txtMax->isEnabled());
    EXPECT_EQ(w->lblNum->text(), "0");
    EXPECT_EQ(w->lblNumMail->text(), "0");
    EXPECT_EQ(w->lblProgress->text(), "");
    EXPECT_EQ(w->lblMail->text(), "");
    EXPECT_FALSE(w->txtMsg->isVisible());
    EXPECT_FALSE(w->lblMsg->isVisible());
    EXPECT_EQ(w->lstStatus->count(), 0);
    EXPECT_FALSE(w->Image1->pixmap().isNull());
    EXPECT_FALSE(w->windowIcon().isNull());
}

TEST_F(MainWindow, FixedSizeWithTheGivenClientWidth)
{
    auto w = open();
    // Equal minimum and maximum sizes are what keep the user from resizing the window.
    EXPECT_EQ(w->minimumSize(), w->maximumSize());
    EXPECT_FALSE(w->windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_FLOAT_EQ(w->clientArea().Width, 7875);
    const double dpi = w->screen()->logicalDotsPerInch();
    // At 96 dpi a pixel is 15 twips, so 7875 twips give 525 pixels.
    EXPECT_EQ(w->width(), Layout::TwipsToPixels(7875, dpi));
    EXPECT_LE(w->height(), Layout::TwipsToPixels(5700, dpi));
    // The height is computed back from whole pixels, so the layout works with the size the window
    // really has, at most 5700 twips.
    EXPECT_FLOAT_EQ(w->clientArea().Height, Layout::PixelsToTwips(w->height(), dpi));
}

TEST_F(MainWindow, ArrangedInThreeColumns)
{
    auto w = open();
    // The dereference needs a control whose position the layout knows, so a new control in the
    // lists below must have one.
    auto t = [&](const QWidget* c) { return *w->twipsOf(c); };

    for (QWidget* c : QList<QWidget*>{w->lblServer, w->lblFromName, w->lblFrom, w->lblBccList,
                       w->lblSubject, w->lblAttach, w->lblStatus, w->cmdLog, w->cmdHelp, w->cmdExit, w->Image1})
        EXPECT_FLOAT_EQ(t(c).Left, 330) << c->metaObject()->className();
    for (QWidget* c : QList<QWidget*>{w->txtServer, w->txtFromName, w->txtFrom, w->txtBccList,
                       w->txtSubject, w->txtAttach, w->lstStatus, w->lblProgress, w->lblMail}) {
        EXPECT_FLOAT_EQ(t(c).Left, 1770);
        EXPECT_FLOAT_EQ(t(c).Width, 4200);
    }
    for (QWidget* c : QList<QWidget*>{w->cmdSend, w->cmdReset, w->cmdOptions, w->cmdBccList, w->cmdTest, w->cmdBrowse,
                                      w->fraOption, w->cmdPreview}) {
        EXPECT_FLOAT_EQ(t(c).Left, 6270);
        EXPECT_FLOAT_EQ(t(c).Width, 1275);
    }
    EXPECT_FLOAT_EQ(t(w->cmdOptions).Height, t(w->cmdReset).Height);

    // The rows form a block 4745 twips high, centred in the client area. For a client height of
    // 5700 it would start at 477.5 and leave the same space below.
    const float top = (w->clientArea().Height - 4745) / 2;
    EXPECT_FLOAT_EQ(t(w->txtServer).Top, top);
    EXPECT_FLOAT_EQ(t(w->txtFromName).Top, top + 385);
    // The last row is 195 high, so its lower edge closes the block: it starts 4550 below the first
    // row.
    EXPECT_FLOAT_EQ(t(w->lblMail).Top + 195 - top, 4745);
    // Captions sit 45 lower than their field and buttons 15 higher (7.5 beside the two path
    // fields), so that each row looks centred on one line.
    EXPECT_FLOAT_EQ(t(w->lblServer).Top, top + 45);
    EXPECT_FLOAT_EQ(t(w->cmdSend).Top, top - 15);
    EXPECT_FLOAT_EQ(t(w->cmdReset).Top, t(w->txtFromName).Top - 15);
    EXPECT_FLOAT_EQ(t(w->cmdOptions).Top, t(w->txtFrom).Top - 15);
    EXPECT_EQ(w->cmdOptions->text(), "Opzioni...");
    EXPECT_FLOAT_EQ(t(w->cmdTest).Top, t(w->txtSubject).Top - 15);
    EXPECT_EQ(w->cmdTest->text(), "Prova");
    EXPECT_FLOAT_EQ(t(w->cmdBccList).Top, t(w->txtBccList).Top - 7.5f);
    EXPECT_FLOAT_EQ(t(w->cmdBrowse).Top, t(w->txtAttach).Top - 7.5f);
    const float list = t(w->lstStatus).Top;
    EXPECT_FLOAT_EQ(t(w->lblStatus).Top, list);
    EXPECT_FLOAT_EQ(t(w->fraOption).Top, list);
    // These buttons are placed from a point 750 below the top of the list, one 400 above it and
    // one 150 below, so they move with the list.
    EXPECT_FLOAT_EQ(t(w->cmdLog).Top, list + 750 - 400);
    EXPECT_FLOAT_EQ(t(w->cmdHelp).Top, list + 750 + 150);
    EXPECT_FLOAT_EQ(t(w->cmdExit).Top, list + 1500);
    // The picture (495 high) and the preview button (315 high) end at the same lower edge as the
    // last row.
    EXPECT_FLOAT_EQ(t(w->Image1).Top + 495, t(w->lblMail).Top + 195);
    EXPECT_FLOAT_EQ(t(w->cmdPreview).Top + 315, t(w->lblMail).Top + 195);
    EXPECT_GT(t(w->cmdPreview).Top, t(w->fraOption).Top + t(w->fraOption).Height);
    EXPECT_EQ(w->cmdPreview->text(), "Anteprima");

    const double dpi = w->screen()->logicalDotsPerInch();
    // The pixel positions come from the twips by the same conversion: 6270 twips are 418 pixels at
    // 96 dpi.
    EXPECT_EQ(w->cmdSend->x(), Layout::TwipsToPixels(6270, dpi));
    EXPECT_EQ(w->lstStatus->geometry(),
              QRect(Layout::TwipsToPixels(1770, dpi), Layout::TwipsToPixels(list, dpi),
                    Layout::TwipsToPixels(4200, dpi), Layout::TwipsToPixels(1815, dpi)));
    // geometry() counts from the parent widget, so these offsets, 21 and 60 pixels at 96 dpi, are
    // not window coordinates.
    EXPECT_EQ(w->txtMax->geometry().topLeft(),
              QPoint(Layout::TwipsToPixels(315, dpi), Layout::TwipsToPixels(900, dpi)));
}

TEST_F(MainWindow, FocusOrder)
{
    auto w = open();
    // The field starts disabled and Tab would pass over it, so it is enabled to take its place in
    // the order.
    w->txtMax->setEnabled(true);
    QList<QWidget*> visited;
    QWidget* c = w->txtServer;
    // Follows Qt's focus chain as the Tab key does, passing over widgets that take no Tab focus,
    // are hidden or are disabled. It stops when it is back at the server field; the limit of 40
    // ends the walk if the chain never leads back there.
    do {
        visited.append(c);
        do
            c = c->nextInFocusChain();
        while (!((c->focusPolicy() & Qt::TabFocus) && c->isVisible() && c->isEnabled()));
    } while (c != w->txtServer && visited.size() < 40);
    const QList<QWidget*> expected{w->txtServer, w->txtFromName, w->txtFrom,    w->txtSubject, w->cmdBrowse,
                                   w->cmdSend,   w->cmdReset,    w->lstStatus,  w->cmdExit,    w->cmdBccList,
                                   w->txtMax,    w->cmdHelp,     w->cmdLog,     w->cmdOptions, w->cmdTest,
                                   w->cmdPreview};
    EXPECT_EQ(visited, expected);
}

TEST_F(MainWindow, IconTooltipIsABlankAndTheVersionCaption)
{
    auto w = open();
    EXPECT_EQ(w->Image1->toolTip(), " " + OpenFile32::BuildVersionCaption());
    // The second character is not a blank, so the tooltip has exactly one in front of the caption.
    EXPECT_NE(w->Image1->toolTip().at(1), u' ');
}

TEST_F(MainWindow, NoCaptionIsClipped)
{
    auto w = open();
    // These texts change while the program runs, so the longest ones expected are put in before
    // measuring.
    w->lblProgress->setText("100% completato");
    w->lblMail->setText("Mail inviate: 32767 di 32767");
    w->lblNum->setText("32767");
    w->lblNumMail->setText("328");
    QList<QLabel*> labels = w->findChildren<QLabel*>();
    // The icon shows a picture and has no caption to measure.
    labels.removeOne(w->Image1);
    for (QLabel* label : labels) {
        const QFontMetrics metrics(label->font());
        EXPECT_LE(metrics.horizontalAdvance(label->text()), label->contentsRect().width()) << label->text().toStdString();
        EXPECT_LE(metrics.height(), label->height()) << label->text().toStdString();
    }
    // The 8 pixels leave room for the button's border on both sides together.
    for (QPushButton* button : w->findChildren<QPushButton*>())
        EXPECT_LE(QFontMetrics(button->font()).horizontalAdvance(button->text()), button->width() - 8)
            << button->text().toStdString();
}

TEST_F(MainWindow, PathFieldsShowPathsThatLookLikeHtmlLiterally)
{
    auto w = open();
    // The path is 200 characters long, so it has to be shortened, and it ends in something that Qt
    // could take for markup.
    const QString path = "/home/u/" + QString("cartella/").repeated(20) + "<b>x</b>.txt";
    for (QLabel* field : {w->txtBccList, w->txtAttach}) {
        const QString shown = OpenFile32::CompactPathToFit(field, path, OpenFile32::DT_PATH_ELLIPSIS, w.get());
        // If nothing were cut, the checks on the tooltip below would prove nothing.
        ASSERT_NE(shown, path);
        field->setText(shown);
        EXPECT_EQ(field->textFormat(), Qt::PlainText);
        EXPECT_EQ(field->text(), shown);
        QTextDocument tip;
        tip.setHtml(field->toolTip());
        // The tooltip holds the full path with its markup characters escaped. Qt has to recognise
        // it as rich text, or the user would see the escapes; decoded, it must give back the path
        // exactly.
        EXPECT_TRUE(Qt::mightBeRichText(field->toolTip()));
        EXPECT_EQ(tip.toPlainText(), path);
    }
    for (QLabel* label : w->findChildren<QLabel*>())
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
}

TEST_F(MainWindow, ResetRestoresTheRememberedServerAndClearsTheRest)
{
    auto w = open();
    clsSendMail* engine = w->SendMailEngine();
    // Validation is turned off before the host is set, so the test does not depend on that check
    // accepting the name.
    engine->setSMTPHostValidation(clsSendMail::NoHostValidation);
    engine->setSMTPHost("smtp.esempio.it");

    // The typed server differs from the engine's, so the check after the reset can tell which of
    // the two came back.
    QTest::keyClicks(w->txtServer, "altro.server");
    w->txtSubject->setText("Notizie #");
    w->txtBccList->setText("/tmp/lista.txt");
    w->txtAttach->setText("/tmp/mail.htm");
    w->txtMsg->setPlainText("testo");
    w->txtMax->setEnabled(true);
    w->txtMax->setText("7");
    w->lblNum->setText("20");
    w->lblNumMail->setText("3");
    w->lblProgress->setText("45% completato");
    w->lstStatus->addItem("Connecting...");

    QTest::mouseClick(w->cmdReset, Qt::LeftButton);

    EXPECT_EQ(w->txtServer->text(), "smtp.esempio.it");
    EXPECT_EQ(w->txtSubject->text(), "");
    EXPECT_EQ(w->txtBccList->text(), "");
    EXPECT_EQ(w->txtAttach->text(), "");
    EXPECT_EQ(w->txtMsg->toPlainText(), "");
    EXPECT_EQ(w->txtMax->text(), "0");
    EXPECT_FALSE(w->txtMax->isEnabled());
    EXPECT_EQ(w->lblNum->text(), "0");
    EXPECT_EQ(w->lblNumMail->text(), "0");
    EXPECT_EQ(w->lblProgress->text(), "");
    EXPECT_EQ(w->lstStatus->count(), 0);
}

TEST_F(MainWindow, ResetLeavesTheFieldsOfAChildWindowAlone)
{
    auto w = open();
    // The child window belongs to the main window in Qt's object tree, so a search through all
    // descendants would find its field too. The reset has to stop at the window's own controls.
    QWidget* child = new QWidget(w.get(), Qt::Window);
    QLineEdit* field = new QLineEdit("da tenere", child);
    child->show();
    w->txtFromName->setText("altro");
    QTest::mouseClick(w->cmdReset, Qt::LeftButton);
    EXPECT_EQ(field->text(), "da tenere");
    // The main window's own field was cleared, so the reset did run and the other field was spared
    // by choice.
    EXPECT_EQ(w->txtFromName->text(), "");
}

TEST_F(MainWindow, SenderFieldsComeBackAtTheNextStart)
{
    {
        auto first = open();
        clsSendMail* engine = first->SendMailEngine();
        engine->setSMTPHostValidation(clsSendMail::NoHostValidation);
        engine->setSMTPHost("smtp.esempio.it");
        engine->setFrom("redazione@esempio.it");
        engine->setFromDisplayName("Redazione");
    }
    auto second = open();
    EXPECT_EQ(second->txtServer->text(), "smtp.esempio.it");
    EXPECT_EQ(second->txtFrom->text(), "redazione@esempio.it");
    EXPECT_EQ(second->txtFromName->text(), "Redazione");
}

TEST_F(MainWindow, EngineEventsReachTheWindow)
{
    auto w = open();
    clsSendMail* engine = w->SendMailEngine();
    emit engine->Status("Connecting to SMTP Server...");
    emit engine->Status("Sending Message...");
    ASSERT_EQ(w->lstStatus->count(), 2);
    EXPECT_EQ(w->lstStatus->item(1)->text(), "Sending Message...");
    // A new line becomes the current one without being highlighted.
    EXPECT_TRUE(w->lstStatus->selectedItems().isEmpty());
    emit engine->Progress(45);
    EXPECT_EQ(w->lblProgress->text(), "45% completato");
    emit engine->SendSuccesful();
    EXPECT_EQ(w->lblProgress->text(), "");
}

TEST_F(MainWindow, TheStatusListKeepsItsNewestLinesAndSaysThatOlderOnesWent)
{
    auto w = open();
    clsSendMail* engine = w->SendMailEngine();
    // More than twice the limit, so the list has to drop old lines more than once.
    const int fed = 2 * frmMain::kMaxStatusLines + 7;
    for (int i = 1; i <= fed; ++i)
        emit engine->Status(QStringLiteral("Riga %1").arg(i));
    const int count = w->lstStatus->count();
    EXPECT_LE(count, frmMain::kMaxStatusLines);
    // The lower bound keeps the list from dropping far more than needed: at least nine tenths of
    // the limit stay.
    EXPECT_GE(count, frmMain::kMaxStatusLines * 9 / 10);
    EXPECT_EQ(w->lstStatus->item(0)->text(), frmMain::DroppedLinesText());
    EXPECT_EQ(w->lstStatus->findItems(frmMain::DroppedLinesText(), Qt::MatchExactly).size(), 1);
    // After the note, the newest lines in their order, the last one current and in view.
    for (int row = 1; row < count; ++row)
        ASSERT_EQ(w->lstStatus->item(row)->text(), QStringLiteral("Riga %1").arg(fed - count + 1 + row)) << row;
    EXPECT_EQ(w->lstStatus->currentRow(), count - 1);
    EXPECT_TRUE(w->lstStatus->selectedItems().isEmpty());
    // Emptied ("Annulla", a new run), the list starts again without the note.
    w->cmdReset_Click();
    emit engine->Status("Connecting...");
    ASSERT_EQ(w->lstStatus->count(), 1);
    EXPECT_EQ(w->lstStatus->item(0)->text(), "Connecting...");
}

TEST_F(MainWindow, HelpOpensThePageFromTheTempFolder)
{
    auto w = open();
    QTest::mouseClick(w->cmdHelp, Qt::LeftButton);
    ASSERT_EQ(desktop->opened.size(), 1);
    // The file name is appended directly, so GetTempFolder() must end with a separator.
    EXPECT_EQ(desktop->opened.constFirst(), OpenFile32::GetTempFolder() + "vandoro.htm");
    EXPECT_TRUE(messages->shown.isEmpty());
}

TEST_F(MainWindow, HelpWithoutAViewerSaysWhereThePageIs)
{
    desktop->hasViewer = false;
    auto w = open();
    QTest::mouseClick(w->cmdHelp, Qt::LeftButton);
    const QString page = OpenFile32::GetTempFolder() + "vandoro.htm";
    EXPECT_EQ(messages->shown, QStringList{"Nessun programma per aprire la guida. La guida è stata scritta in " + page
                                           + "."});
    EXPECT_TRUE(QFileInfo(page).isFile());
}

TEST_F(MainWindow, ExitClosesEveryWindowAndEnds)
{
    auto w = open();
    // This window has no parent, so it closes only if leaving the program goes through every
    // top-level window.
    QWidget history;
    history.show();
    QTest::mouseClick(w->cmdExit, Qt::LeftButton);
    EXPECT_FALSE(history.isVisible());
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(w->SendMailEngine(), nullptr);
    // Exactly one: closing the main window on the way out must not end the program a second time.
    EXPECT_EQ(ended, 1);
}

TEST_F(MainWindow, CloseRequestEndsTheProgramAndIsNeverRefused)
{
    auto w = open();
    QWidget history;
    history.show();
    // close() returns false when a window refuses, so this is the check that the request was
    // accepted.
    EXPECT_TRUE(w->close());
    EXPECT_FALSE(history.isVisible());
    EXPECT_EQ(w->SendMailEngine(), nullptr);
    EXPECT_EQ(ended, 1);
}

TEST_F(MainWindow, ResetAfterExitLeavesTheReleasedEngineAlone)
{
    auto w = open();
    w->txtSubject->setText("Notizie");
    QTest::mouseClick(w->cmdExit, Qt::LeftButton);
    ASSERT_EQ(w->SendMailEngine(), nullptr);
    // The window object still exists after the exit, but its engine is gone. The reset must manage
    // without it, and with no remembered server the field becomes empty.
    w->cmdReset_Click();
    EXPECT_EQ(w->txtSubject->text(), "");
    EXPECT_EQ(w->txtServer->text(), "");
}
