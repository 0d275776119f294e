/*
 * Drives the main window as a user would, by clicks and keys, and checks its fields, counts,
 * status list, messages and focus. The fixture builds a real frmMain but gives it a message box
 * that records, a file dialog that answers from a queue, and temporary directories for settings
 * and the send log. A test writes an input file, queues its path and clicks the button that opens
 * the dialog, so loading runs through the window's own code. The options, preview and history
 * windows are reached through their buttons as well.
 */
#include "app/AddressLists.h"
#include "app/dlgOptions.h"
#include "app/dlgPreview.h"
#include "app/frmMain.h"
#include "engine/clsSendMail.h"
#include "platform/SettingsStore.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <QTextDocument>

#include <memory>

namespace {

// Returns at once instead of waiting for a click, so the test carries on. The three lists grow
// together: the same index in each describes one box.
class RecordingMessageBox : public MessageBox {
public:
    void show(QWidget*, const QString& text, Icon icon) override
    {
        shown.append(text);
        icons.append(icon);
        focusWhenShown.append(QApplication::focusWidget());
    }
    QStringList shown;
    QList<Icon> icons;
    QList<QWidget*> focusWhenShown;
};

// Answers each open dialog with the next path queued; records titles and filters.
class QueuedFileDialog : public FileDialog {
public:
    QString getOpenFileName(QWidget*, const QString& title, const QString&, const QString& filter,
                            const QString&, const QString&) override
    {
        titles.append(title);
        filters.append(filter);
        // With nothing queued the answer is an empty path, which is also what a cancelled dialog
        // returns; a test can queue an empty path to act out a cancel.
        return answers.isEmpty() ? QString() : answers.takeFirst();
    }
    QString getSaveFileName(QWidget*, const QString&, const QString&, const QString&, const QString&,
                            const QString&) override
    {
        return {};
    }
    QStringList answers;
    QStringList titles;
    QStringList filters;
};

class Desk : public ::testing::Test {
protected:
    // The log directory and the settings store must be in place before the window is built.
    // AnteprimaOfPersonalMailsMergesTheFirstRecipient calls this a second time to get a new window
    // over the same store.
    void SetUp() override
    {
        qputenv("VANDORO_SENDLOG_DIR", logDir.path().toUtf8());
        EngineServices services = EngineServices::real();
        services.settings = std::make_shared<IniSettingsStore>(store.path());
        GuiServices gui = GuiServices::real();
        gui.messageBox = messages;
        gui.fileDialog = dialogs;
        w = std::make_unique<frmMain>(services, gui);
        w->setEndProgram([this] { ++ended; });
        // The focus checks ask QApplication for the focus widget, and there is none unless a
        // window is active.
        QApplication::setActiveWindow(w.get());
    }
    // The variable belongs to the whole process, and its directory goes away with the fixture, so
    // later tests must not inherit it.
    void TearDown() override { qunsetenv("VANDORO_SENDLOG_DIR"); }

    // Writes a file under the fixture's directory and returns its path, replacing one of the same
    // name. Folders are not created: with a name in a folder that does not exist nothing is
    // written, yet the path still comes back, which one test uses to get a file that cannot be
    // read.
    QString file(const QString& name, const QByteArray& bytes)
    {
        const QString path = files.filePath(name);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        return path;
    }
    static QByteArray addresses(int n)
    {
        QStringList list;
        for (int i = 1; i <= n; ++i)
            list.append(QStringLiteral("u%1@esempio.it").arg(i));
        return list.join(';').toLatin1();
    }
    void chooseList(const QString& path)
    {
        // The path has to be queued before the click, because the dialog asks for it while the
        // click is being handled.
        dialogs->answers.append(path);
        QTest::mouseClick(w->cmdBccList, Qt::LeftButton);
    }
    void chooseMessage(const QString& path)
    {
        dialogs->answers.append(path);
        QTest::mouseClick(w->cmdBrowse, Qt::LeftButton);
    }

    QTemporaryDir store, files, logDir;
    std::shared_ptr<RecordingMessageBox> messages = std::make_shared<RecordingMessageBox>();
    std::shared_ptr<QueuedFileDialog> dialogs = std::make_shared<QueuedFileDialog>();
    // Declared after the directories, so the window is destroyed while they still exist.
    std::unique_ptr<frmMain> w;
    int ended = 0;
};

}

TEST_F(Desk, ChoosingAnAddressFileShowsItsCounts)
{
    chooseList(file("lista.txt", addresses(250)));
    EXPECT_EQ(dialogs->titles.value(0), "Seleziona la lista degli indirizzi");
    EXPECT_TRUE(dialogs->filters.value(0).startsWith("File testo (*.txt)"));
    EXPECT_TRUE(w->txtMax->isEnabled());
    EXPECT_EQ(w->lblNum->text(), "250");
    // The suggested number per mail is the size of the list, but at most 100. 250 addresses at 100
    // each need three mails, the last one partly filled.
    EXPECT_EQ(w->txtMax->text(), "100");
    EXPECT_EQ(w->lblNumMail->text(), "3");
    EXPECT_FALSE(w->txtBccList->text().isEmpty());

    // Counts beyond 16 bits.
    chooseList(file("grande.txt", addresses(40000)));
    EXPECT_EQ(w->lblNum->text(), "40000");
    EXPECT_EQ(w->lblNumMail->text(), "400");
    w->txtMax->setText("1");
    // One address per mail makes as many mails as addresses, and 40000 is more than a signed
    // 16-bit number holds.
    EXPECT_EQ(w->CountMails(), 40000);

    chooseList(file("tre.txt", "a@x.it;b@x.it;c@x.it"));
    EXPECT_EQ(w->lblNum->text(), "3");
    // Choosing a list sets the number per mail afresh: the 1 typed above is gone and three
    // addresses fit in one mail.
    EXPECT_EQ(w->txtMax->text(), "3");
    EXPECT_EQ(w->lblNumMail->text(), "1");

    // An empty file is a valid choice, not an error: the counts go to zero without a message, and
    // zero per mail must not upset the division.
    chooseList(file("vuota.txt", ""));
    EXPECT_EQ(w->lblNum->text(), "0");
    EXPECT_EQ(w->txtMax->text(), "0");
    EXPECT_EQ(w->lblNumMail->text(), "0");
    EXPECT_TRUE(w->txtMax->isEnabled());
    EXPECT_TRUE(messages->shown.isEmpty());
}

TEST_F(Desk, InvalidEntriesAreListedAndCountedOnce)
{
    // The empty entries between the two semicolons and after the last one are passed over: they
    // are neither listed nor counted as invalid.
    chooseList(file("lista.txt", "a@x.it;sbagliato;;b@x.it\nanche-questo;"));
    EXPECT_EQ(w->addressList(), QStringList({"a@x.it", "b@x.it"}));
    EXPECT_EQ(w->lblNum->text(), "2");
    ASSERT_EQ(w->lstStatus->count(), 3);
    EXPECT_EQ(w->lstStatus->item(0)->text(), "Indirizzo non valido escluso: sbagliato");
    EXPECT_EQ(w->lstStatus->item(1)->text(), "Indirizzo non valido escluso: anche-questo");
    EXPECT_EQ(w->lstStatus->item(2)->text(), "2 indirizzi, 2 esclusi, 0 doppioni rimossi");
    // One box covers both entries; the single entries are named in the status list only.
    ASSERT_EQ(messages->shown.size(), 1);
    EXPECT_TRUE(messages->shown.at(0).startsWith("2 indirizzi non validi"));
}

TEST_F(Desk, TheExclusionListOfTheOptionsFiltersTheLoadedListAndIsRemembered)
{
    chooseList(file("lista.csv", "Nome;Email\nAnna;a@x.it\nBruno;b@x.it\nAnna;A@X.IT\nCarla;c@x.it\n"));
    EXPECT_EQ(w->addressList(), QStringList({"a@x.it", "b@x.it", "c@x.it"}));
    EXPECT_EQ(w->lstStatus->item(w->lstStatus->count() - 1)->text(),
              "Colonna indirizzi: Email; 3 indirizzi, 0 esclusi, 1 doppione rimosso");

    QTest::mouseClick(w->cmdOptions, Qt::LeftButton);
    auto* options = w->findChild<dlgOptions*>();
    ASSERT_NE(options, nullptr);
    EXPECT_TRUE(options->chkTextPart->isChecked());
    // The folder manca does not exist, so this path leads to no file. The dialog must stay open,
    // and the same dialog is then given a good path.
    options->txtExclusionFile->setText(file("manca/esclusi.txt", ""));
    QTest::mouseClick(options->cmdOK, Qt::LeftButton);
    EXPECT_TRUE(options->isVisible()) << "an exclusion list that cannot be read is refused";
    options->txtExclusionFile->setText(file("esclusi.txt", "# chiesto a maggio\nB@x.it\n"));
    QTest::mouseClick(options->cmdOK, Qt::LeftButton);
    EXPECT_EQ(w->addressList(), QStringList({"a@x.it", "c@x.it"}));
    EXPECT_EQ(w->lblNum->text(), "2");
    EXPECT_EQ(w->lstStatus->item(w->lstStatus->count() - 1)->text(),
              "Colonna indirizzi: Email; 2 indirizzi, 0 esclusi, 1 doppione rimosso, 1 nella lista di esclusione");
    // Reads through a new store on the same path, which shows that the setting was saved and is
    // not just held by the window.
    EXPECT_EQ(MailingSettings::read(IniSettingsStore(store.path())).exclusionFile, files.filePath("esclusi.txt"));
}

TEST_F(Desk, AFileThatCannotBeUsedLeavesThePreviousOneInPlace)
{
    const QString good = file("lista.txt", addresses(5));
    chooseList(good);
    chooseMessage(file("mail.htm", "<p>Ciao</p>"));
    const QString shownList = w->txtBccList->text();
    const QString shownMessage = w->txtAttach->text();
    w->txtMax->setText("2");

    chooseList(files.filePath("manca.txt"));
    // One entry more than a run may hold (entries that are no address count too).
    chooseList(file("troppe.txt", QByteArray("x;").repeated(kMaxRunRecipients) + "u@esempio.it"));
    // A file holding only a line break counts as empty and is refused like a missing one.
    chooseMessage(file("vuota.txt", "\r\n"));
    chooseMessage(files.filePath("manca.htm"));

    ASSERT_EQ(messages->shown.size(), 4);
    EXPECT_TRUE(messages->shown.at(1).contains("1.000.000"));
    EXPECT_EQ(w->txtBccList->text(), shownList);
    EXPECT_EQ(w->addressList().size(), 5);
    EXPECT_EQ(w->lblNum->text(), "5");
    // A list that loads resets this number, so the 2 typed earlier also shows that the refused
    // files changed nothing.
    EXPECT_EQ(w->txtMax->text(), "2");
    EXPECT_EQ(w->txtAttach->text(), shownMessage);
    // The loaded text ends in a line break that the file itself does not have.
    EXPECT_EQ(w->txtMsg->toPlainText(), "<p>Ciao</p>\n");
    EXPECT_TRUE(w->asHtml());
}

TEST_F(Desk, MessageFileSetsTextAndHtmlFlagAndCancelKeepsThem)
{
    chooseMessage(file("mail.txt", "Ciao"));
    EXPECT_EQ(dialogs->titles.value(0), "Seleziona la mail da inviare");
    EXPECT_EQ(dialogs->filters.value(0).split(";;").mid(0, 3),
              QStringList({"Testo della mail (*.txt *.htm *.html)", "File testo (*.txt)", "File Html (*.htm *.html)"}));
    EXPECT_EQ(w->txtMsg->toPlainText(), "Ciao\n");
    EXPECT_FALSE(w->asHtml());
    chooseMessage(QString());
    EXPECT_EQ(w->txtMsg->toPlainText(), "Ciao\n");
    EXPECT_FALSE(w->txtAttach->text().isEmpty());
}

TEST_F(Desk, PerMailCountKeyRules)
{
    chooseList(file("lista.txt", addresses(20)));
    w->txtMax->setFocus();
    EXPECT_TRUE(w->txtMax->hasSelectedText());

    // A value over 100 becomes 100 and a zero becomes 1, both left selected so that the next key
    // replaces them. A point turns into a comma, and letters are dropped without touching the
    // digit before them.
    const struct {
        const char* typed;
        const char* shown;
        bool selected;
    } cases[] = {
        {"150", "100", true}, {"2.5", "2,5", false}, {"7ab", "7", false}, {"0", "1", true},
    };
    for (const auto& c : cases) {
        w->txtMax->selectAll();
        QTest::keyClicks(w->txtMax, c.typed);
        EXPECT_EQ(w->txtMax->text(), c.shown) << c.typed;
        EXPECT_EQ(w->txtMax->hasSelectedText(), c.selected) << c.typed;
    }

    w->txtMax->setText("12");
    w->txtMax->end(false);
    QTest::keyClick(w->txtMax, Qt::Key_Backspace);
    // The second Backspace would empty the field; it falls back to 1 instead, selected so that
    // typing replaces it.
    QTest::keyClick(w->txtMax, Qt::Key_Backspace);
    EXPECT_EQ(w->txtMax->text(), "1");
    EXPECT_EQ(w->txtMax->selectedText(), "1");
}

TEST_F(Desk, TypingAfterAClickIntoThePerMailCountReplacesIt)
{
    chooseList(file("lista.txt", addresses(250)));
    // Puts the focus elsewhere first: only a click that brings the focus in selects the text.
    // Otherwise typing 50 would add to the 100 already there.
    w->txtSubject->setFocus();
    QTest::mouseClick(w->txtMax, Qt::LeftButton, {}, QPoint(2, w->txtMax->height() / 2));
    ASSERT_EQ(QApplication::focusWidget(), w->txtMax);
    EXPECT_TRUE(w->txtMax->hasSelectedText());
    QTest::keyClicks(w->txtMax, "50");
    EXPECT_EQ(w->txtMax->text(), "50");
    EXPECT_EQ(w->CountMails(), 5);

    // A click into the field that already has the focus only places the cursor.
    QTest::mouseClick(w->txtMax, Qt::LeftButton, {}, QPoint(w->txtMax->width() - 2, w->txtMax->height() / 2));
    EXPECT_FALSE(w->txtMax->hasSelectedText());
}

TEST_F(Desk, EnterAndEscapeMoveTheFocusAndLeavingCountsTheMails)
{
    chooseList(file("lista.txt", addresses(20)));
    w->txtMax->setFocus();
    w->txtMax->selectAll();
    QTest::keyClicks(w->txtMax, "7");
    // Typing alone does not recount: the label still shows the one mail for 20 addresses. Leaving
    // the field with Return does, and 20 addresses at 7 each make 3.
    EXPECT_EQ(w->lblNumMail->text(), "1");
    QTest::keyClick(w->txtMax, Qt::Key_Return);
    EXPECT_EQ(QApplication::focusWidget(), w->cmdHelp);
    EXPECT_EQ(w->lblNumMail->text(), "3");
    EXPECT_EQ(w->txtMax->text(), "7");

    w->txtMax->setFocus();
    QTest::keyClick(w->txtMax, Qt::Key_Escape);
    EXPECT_EQ(QApplication::focusWidget(), w->cmdBccList);
}

TEST_F(Desk, PastedTextIsKeptWithinRange)
{
    chooseList(file("lista.txt", addresses(20)));
    w->txtMax->setFocus();
    const struct {
        const char* pasted;
        // Pasted text goes by the same limits as typed text. Characters that are not digits drop
        // out and the rest closes up, so 4x2 gives 42, and abc, with nothing left, gives 1.
        const char* shown;
    } cases[] = {{"250", "100"}, {"abc", "1"}, {"0", "1"}, {"4x2", "42"}};
    for (const auto& c : cases) {
        w->txtMax->selectAll();
        QApplication::clipboard()->setText(c.pasted);
        w->txtMax->paste();
        EXPECT_EQ(w->txtMax->text(), c.shown) << c.pasted;
    }
    w->txtMax->setText("0");
    // A zero set from code must not lead to a division by zero: it counts as one address per mail,
    // so 20 addresses make 20 mails.
    EXPECT_EQ(w->CountMails(), 20);
}

TEST_F(Desk, ValidateFieldsNamesTheFirstMissingInputAndFocusesIt)
{
    const QString list = file("lista.txt", addresses(3));
    const QString message = file("mail.txt", "Ciao");
    struct Step {
        std::function<void()> fill;
        const char* message;
        QWidget* focus;
    };
    // The steps build on each other. Each fills the field that the step before it complained
    // about, so the next message shows the order in which the fields are checked.
    const Step steps[] = {
        {[] {}, "Devi inserire un server SMTP", w->txtServer},
        {[&] { w->txtServer->setText("127.0.0.1"); }, "Devi inserire il nome del mittente", w->txtFromName},
        {[&] { w->txtFromName->setText("Redazione"); }, "Devi inserire l'indirizzo mail del mittente", w->txtFrom},
        {[&] { w->txtFrom->setText("r@esempio.it"); }, "Devi selezionare una lista di indirizzi", w->cmdBccList},
        {[&] { chooseList(list); }, "Devi inserire l'oggetto della mail", w->txtSubject},
        {[&] { w->txtSubject->setText("Notizie"); }, "Devi selezionare il testo della mail", w->cmdBrowse},
    };
    // A row put there beforehand shows that a refused send leaves the status list at its size.
    w->lstStatus->addItem("riga di prima");
    for (const Step& step : steps) {
        step.fill();
        // Cleared after the fill, so that just the messages of the click are counted.
        messages->shown.clear();
        w->cmdLog->setFocus();
        QTest::mouseClick(w->cmdSend, Qt::LeftButton);
        ASSERT_EQ(messages->shown.size(), 1) << step.message;
        EXPECT_EQ(messages->shown.at(0), QString::fromUtf8(step.message));
        EXPECT_EQ(messages->icons.at(0), MessageBox::NoIcon);
        EXPECT_EQ(QApplication::focusWidget(), step.focus) << step.message;
        EXPECT_TRUE(w->cmdSend->isEnabled());
        EXPECT_EQ(w->lstStatus->count(), 1);
    }
    chooseMessage(message);
    // Calls the check directly instead of clicking, because with all the fields filled a click
    // would start a real run.
    EXPECT_TRUE(w->ValidateFields());
}

TEST_F(Desk, AListOfOnlyInvalidEntriesIsNotRun)
{
    chooseList(file("lista.txt", "sbagliato;anche-questo"));
    chooseMessage(file("mail.txt", "Ciao"));
    w->txtServer->setText("127.0.0.1");
    w->txtFromName->setText("Redazione");
    w->txtFrom->setText("r@esempio.it");
    w->txtSubject->setText("Notizie");
    // Drops the box about invalid entries that loading this list brought up.
    messages->shown.clear();
    QTest::mouseClick(w->cmdSend, Qt::LeftButton);
    ASSERT_EQ(messages->shown.size(), 1);
    EXPECT_EQ(messages->shown.at(0), "La lista non contiene alcun indirizzo valido: nessuna mail da inviare.");
    EXPECT_EQ(QApplication::focusWidget(), w->cmdBccList);
    EXPECT_EQ(w->lstStatus->count(), 3) << "the excluded entries and the summary stay listed";
    EXPECT_TRUE(w->cmdSend->isEnabled());
}

TEST_F(Desk, NoLogFileYet)
{
    QTest::mouseClick(w->cmdLog, Qt::LeftButton);
    ASSERT_EQ(messages->shown, QStringList{"Nessun file di log presente."});
    EXPECT_EQ(messages->icons.at(0), MessageBox::Warning);
    EXPECT_TRUE(w->isVisible());
}

TEST_F(Desk, LogButtonSwapsTheMainWindowForTheHistory)
{
    // The window looks for its log in the directory that SetUp named in VANDORO_SENDLOG_DIR, so
    // the file must lie there under this name.
    QFile log(logDir.filePath("sendlog.log"));
    ASSERT_TRUE(log.open(QIODevice::WriteOnly));
    log.write("05/03/2006;09.07.02;3;Notizie\r\n");
    log.close();
    QTest::mouseClick(w->cmdLog, Qt::LeftButton);
    EXPECT_TRUE(messages->shown.isEmpty());
    EXPECT_FALSE(w->isVisible());
    // The main window hands out no pointer to the history, so it is found as the visible top-level
    // window that is not the main one.
    QWidget* history = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top != w.get() && top->isVisible())
            history = top;
    ASSERT_NE(history, nullptr);
    history->close();
    EXPECT_TRUE(w->isVisible());
}

TEST_F(Desk, RememberedFieldsShowTheirBeginning)
{
    clsSendMail* engine = w->SendMailEngine();
    // Makes a name of 150 characters, longer than the field can show. A line edit puts its cursor
    // at the end of new text and scrolls there, so the cursor must be moved back to the start for
    // the beginning to be seen.
    engine->setFromDisplayName(QString("Redazione del notiziario ").repeated(6));
    w->LoadRememberedFields();
    EXPECT_EQ(w->txtFromName->cursorPosition(), 0);
}

TEST_F(Desk, AnteprimaShowsTheMailAsItWillBeRead)
{
    QTest::mouseClick(w->cmdPreview, Qt::LeftButton);
    // The preview needs less than a send: with the server, sender and list all empty, only the
    // message text is asked for.
    EXPECT_EQ(messages->shown, QStringList{"Devi selezionare il testo della mail"});
    EXPECT_EQ(QApplication::focusWidget(), w->cmdBrowse);
    EXPECT_EQ(w->findChild<dlgPreview*>(), nullptr);

    w->txtFrom->setText("redazione@esempio.it");
    w->txtFromName->setText("Redazione");
    w->txtSubject->setText("Notizie #");
    chooseMessage(file("mail.html", "<h1>Notizie</h1><p>Il <i>mese</i> in breve.</p>"));
    QTest::mouseClick(w->cmdPreview, Qt::LeftButton);
    auto* preview = w->findChild<dlgPreview*>();
    ASSERT_NE(preview, nullptr);
    EXPECT_TRUE(preview->isVisible());
    // The preview puts the number 1 in place of the # in the subject.
    EXPECT_EQ(preview->lblSubject->text(), "Notizie 1");
    EXPECT_EQ(preview->lblFrom->text(), "Redazione <redazione@esempio.it>");
    EXPECT_EQ(preview->txtBody->document()->toPlainText().trimmed(), "Notizie\nIl mese in breve.");
    // Still the one box from the first click: the second preview raised none.
    EXPECT_EQ(messages->shown.size(), 1);
}

TEST_F(Desk, AnteprimaOfPersonalMailsMergesTheFirstRecipient)
{
    MailingSettings mailing;
    mailing.personal = true;
    IniSettingsStore settings(store.path());
    mailing.write(settings);
    // A window that reads the setting at its start.
    w.reset();
    SetUp();
    w->txtSubject->setText("Per {{Nome}}");
    chooseMessage(file("mail.txt", "Ciao {{Nome}},\nle notizie."));
    QTest::mouseClick(w->cmdPreview, Qt::LeftButton);
    // Personal mails take their text from a recipient's row, so here the preview asks for a list,
    // which the ordinary preview does without.
    EXPECT_EQ(messages->shown, QStringList{"Devi selezionare una lista di indirizzi"});

    chooseList(file("lista.csv", "Nome;Email\nMario Rossi;mario@esempio.it\nAnna;anna@esempio.it\n"));
    QTest::mouseClick(w->cmdPreview, Qt::LeftButton);
    auto* preview = w->findChild<dlgPreview*>();
    ASSERT_NE(preview, nullptr);
    // The first row fills the placeholders in subject and body, and its Nome column also supplies
    // the name shown beside the address.
    EXPECT_EQ(preview->lblTo->text(), "Mario Rossi <mario@esempio.it>");
    EXPECT_EQ(preview->lblSubject->text(), "Per Mario Rossi");
    EXPECT_TRUE(preview->txtBody->document()->toPlainText().startsWith("Ciao Mario Rossi,\nle notizie."));
}
