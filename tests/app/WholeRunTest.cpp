/*
 * Drives complete send runs against a local SMTP peer, through the main window and through the
 * vandoro-send command. Results are checked from three sides: what the peer recorded, what the
 * user was told, and what was left on disk as log, journal, report and settings. A click on the
 * send button returns when the run is over, so tests that act in mid run hook an engine signal or
 * a timer. Command tests reuse the window fixture's folders and hand them to the child process
 * through its environment. The peer must be started before the window opens or the arguments are
 * built, because both take its port.
 */
#include "app/RunJournal.h"
#include "app/dlgOptions.h"
#include "app/frmMain.h"
#include "engine/clsSendMail.h"
#include "platform/SettingsStore.h"
#include "platform/StopSignals.h"
#include "tests/support/EnvOverride.h"
#include "tests/support/SmtpPeer.h"
#include "tests/support/TempFiles.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/NumberedAddresses.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSpinBox>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace {

// Keeps message boxes from blocking a test and records them in the order shown. Queued answers are
// used up one by one, so a test lists them in the order it expects the questions, and an answer
// left over means that a question was not asked.
class RecordingMessageBox : public MessageBox {
public:
    void show(QWidget*, const QString& text, Icon) override
    {
        shown.append(text);
        // The override cursor is null once the run has taken its busy pointer back, so false means
        // the user saw the box with the normal pointer.
        busyPointer.append(QApplication::overrideCursor() != nullptr);
    }
    // Questions are shown too; each takes the next answer, "No" when none is left.
    bool ask(QWidget* owner, const QString& text, Icon icon) override
    {
        show(owner, text, icon);
        return !answers.isEmpty() && answers.takeFirst();
    }
    // takeAction is not used up as the answers are: it holds for each box of the test until it is
    // changed.
    bool showWithAction(QWidget* owner, const QString& text, const QString& action, Icon icon) override
    {
        show(owner, text, icon);
        actions.append(action);
        return takeAction;
    }
    QStringList shown;
    // Whether the busy pointer was up while each message was shown.
    QList<bool> busyPointer;
    QList<bool> answers;
    QStringList actions;
    bool takeAction = false;
};

// A save dialog that gives the path set, recording the file name it proposed.
class ChosenFileDialog : public FileDialog {
public:
    // An empty path is what a cancelled dialog gives. The tests hand their files straight to the
    // window's load methods instead.
    QString getOpenFileName(QWidget*, const QString&, const QString&, const QString&, const QString&,
                            const QString&) override
    {
        return {};
    }
    QString getSaveFileName(QWidget*, const QString&, const QString& initialFile, const QString&, const QString&,
                            const QString&) override
    {
        proposed.append(initialFile);
        return path;
    }
    QString path;
    QStringList proposed;
};

// What the server received, read with Python's email package: per message the decoded
// subject and the text of the body.
struct Received {
    QString subject;
    // The HTML part's text when there is one, otherwise the plain text's.
    QString body;
    // Taken from the envelope, not from the headers: blind copies show up nowhere else.
    QStringList recipients;
    // The plain-text part's text, and the content type of every part, depth first.
    QString plain;
    QStringList types;
};

// Gathers the recorded message files of all sessions, has one Python process parse them, and joins
// the results with the envelopes by position. Files and envelopes must therefore be appended in
// step. If Python prints no valid JSON, the list comes back empty.
QList<Received> receivedMails(const SmtpPeer& peer)
{
    QList<Received> mails;
    // The first text part of each type is kept. The payload is freed from its transfer encoding
    // and then decoded with the part's own charset, or latin-1 when it names none, so the tests
    // compare readable text whatever encoding the engine picked.
    const char* script = R"(
import email, email.header, json, sys
out = []
for path in sys.argv[1:]:
    m = email.message_from_binary_file(open(path, 'rb'))
    subject = str(email.header.make_header(email.header.decode_header(m['Subject'] or '')))
    texts = {}
    for part in m.walk():
        if part.get_content_maintype() == 'text' and part.get_content_type() not in texts:
            texts[part.get_content_type()] = part.get_payload(decode=True).decode(part.get_content_charset() or 'latin-1')
    body = texts.get('text/html', texts.get('text/plain', ''))
    out.append({'subject': subject, 'body': body, 'plain': texts.get('text/plain', ''),
                'types': [p.get_content_type() for p in m.walk()]})
print(json.dumps(out))
)";
    QStringList files;
    QList<QJsonArray> envelopes;
    for (int s = 1; s <= peer.sessionCount(); ++s) {
        // Sessions and mails count from 1, and an empty envelope marks the end of a session. A
        // session without a finished mail adds nothing.
        for (int k = 1; !peer.envelope(s, k).isEmpty(); ++k) {
            files.append(QStringLiteral("%1/message-%2-%3.eml").arg(peer.recordFolder()).arg(s).arg(k));
            envelopes.append(QJsonDocument::fromJson(peer.envelope(s, k)).object().value("rcpt_tos").toArray());
        }
    }
    if (files.isEmpty())
        return mails;
    QProcess python;
    python.start("/usr/bin/python3", QStringList{"-c", script} + files);
    python.waitForFinished(10000);
    const QJsonArray parsed = QJsonDocument::fromJson(python.readAllStandardOutput()).array();
    for (qsizetype i = 0; i < parsed.size(); ++i) {
        const QJsonObject object = parsed.at(i).toObject();
        // The braces fill the fields in the order of their declaration, leaving recipients and
        // types empty for the loops below. Swapping two fields of the same type in the struct
        // would still compile and would mix up their values.
        Received mail{object.value("subject").toString(), object.value("body").toString(), {},
                      object.value("plain").toString(), {}};
        for (const QJsonValue& type : object.value("types").toArray())
            mail.types.append(type.toString());
        for (const QJsonValue& r : envelopes.value(i))
            mail.recipients.append(r.toString());
        mails.append(mail);
    }
    return mails;
}

// Fixture of the window tests and, through SendCommand, of the command tests. Each test gets a
// peer that is not started yet and empty folders for settings, input files, log and journals. The
// window is not opened here, so that a test can write settings or set up the peer first.
class WholeRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The variables hold for the test process itself, so RunJournal::List and RunLock::Acquire
        // called from a test look in the same folder as the window.
        qputenv("VANDORO_SENDLOG_DIR", logDir.path().toUtf8());
        // The journals of the window's runs go to a folder of the test's own.
        dataHome = std::make_unique<EnvOverride>("XDG_DATA_HOME", dataDir.path());
    }
    void TearDown() override
    {
        qunsetenv("VANDORO_SENDLOG_DIR");
        dataHome.reset();
    }

    // An ASSERT inside a helper leaves the helper alone, so after a failed start the test goes on
    // and reports its later checks as well.
    void startPeer(const QStringList& refuse = {})
    {
        SmtpPeer::Options options;
        options.refuse = refuse;
        ASSERT_TRUE(peer.start(options)) << peer.error().toStdString();
    }

    // Real services, apart from settings, message boxes and file dialogs, which belong to the
    // fixture. Calling it a second time plays the program's next start: the new window finds the
    // settings and journals that the first one left. The short timeouts keep a silent peer from
    // holding up a test.
    void openWindow()
    {
        EngineServices services = EngineServices::real();
        services.settings = std::make_shared<IniSettingsStore>(store.path());
        GuiServices gui = GuiServices::real();
        gui.messageBox = messages;
        gui.fileDialog = fileDialog;
        w = std::make_unique<frmMain>(services, gui);
        // Counting takes the place of quitting, so a test can check that the program was asked to
        // end exactly once and then still read log and journal.
        w->setEndProgram([this] { ++ended; });
        clsSendMail* engine = w->SendMailEngine();
        engine->setSMTPPort(peer.port());
        engine->setConnectTimeout(2);
        engine->setMessageTimeout(2);
    }

    // An existing file of the same name is replaced. The file is closed when the function returns,
    // so its bytes are written out before anyone opens the path.
    QString file(const QString& name, const QByteArray& bytes)
    {
        const QString path = files.filePath(name);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        return path;
    }

    // Fills every input of the window; the per-mail count is typed as a user would.
    void fill(const QByteArray& list, const QString& subject, int perMail = 0)
    {
        // List and message go through the window's own loaders, without the open dialogs. A
        // perMail of 0 leaves the field as the window set it, which the test with 250 addresses
        // relies on for its mails of 100.
        w->txtServer->setText("127.0.0.1");
        w->txtFromName->setText("Redazione");
        w->txtFrom->setText("redazione@esempio.it");
        w->txtSubject->setText(subject);
        ASSERT_TRUE(w->LoadAddressList(file("lista.txt", list)));
        ASSERT_TRUE(w->LoadMessageFile(file("mail.txt", "Buongiorno,\nle notizie del mese.")));
        if (perMail > 0)
            w->txtMax->setText(QString::number(perMail));
    }

    // The log gets one line per run, ended by CRLF. Empty pieces are removed after the split, so a
    // missing log and an empty one both give an empty list, which the tests read as "no run was
    // logged".
    QStringList logLines() const
    {
        QFile log(logDir.filePath("sendlog.log"));
        if (!log.open(QIODevice::ReadOnly))
            return {};
        QStringList lines = QString::fromLatin1(log.readAll()).split("\r\n");
        lines.removeAll(QString());
        return lines;
    }

    SmtpPeer peer;
    QTemporaryDir store, files, logDir, dataDir;
    std::unique_ptr<EnvOverride> dataHome;
    std::shared_ptr<RecordingMessageBox> messages = std::make_shared<RecordingMessageBox>();
    std::shared_ptr<ChosenFileDialog> fileDialog = std::make_shared<ChosenFileDialog>();
    std::unique_ptr<frmMain> w;
    int ended = 0;
};

}

TEST_F(WholeRun, TwoHundredFiftyAddressesGoOutInThreeNumberedMails)
{
    startPeer();
    openWindow();
    fill(numbered(250).join(';').toLatin1(), "Lista #");
    QTest::mouseClick(w->cmdSend, Qt::LeftButton);

    EXPECT_TRUE(messages->shown.isEmpty()) << messages->shown.join('\n').toStdString();
    const QList<Received> mails = receivedMails(peer);
    ASSERT_EQ(mails.size(), 3);
    // 250 addresses at 100 per mail leave 50 for the third. Mail i starts at address i * 100, so
    // the slice compared below also proves the order.
    const int sizes[] = {100, 100, 50};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(mails.at(i).subject, QStringLiteral("Lista %1").arg(i + 1));
        EXPECT_EQ(mails.at(i).recipients, numbered(250).mid(i * 100, sizes[i]));
        EXPECT_EQ(mails.at(i).body.trimmed(), "Buongiorno,\nle notizie del mese.");
    }
    EXPECT_EQ(w->lblMail->text(), "Mail inviate: 3 di 3");
    EXPECT_TRUE(w->cmdSend->isEnabled());
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_GT(w->lstStatus->count(), 3);
    const QStringList log = logLines();
    ASSERT_EQ(log.size(), 1);
    // The line ends with the number of accepted mails and the subject as typed, with its "#" not
    // replaced.
    EXPECT_TRUE(log.at(0).endsWith(";3;Lista #")) << log.at(0).toStdString();
    // The run's journal is kept, finished, with every recipient accepted.
    const QList<RunJournal::Entry> runs = RunJournal::List();
    ASSERT_EQ(runs.size(), 1);
    EXPECT_FALSE(runs.at(0).unfinished);
    EXPECT_EQ(runs.at(0).accepted, 250);
}

TEST_F(WholeRun, FailedMailsAreListedWithoutABoxEachAndSummedUpOnce)
{
    // The server takes none of the recipients of the second and the fourth mail.
    startPeer(numbered(10).mid(5) + numbered(20).mid(15));
    openWindow();
    // Five mails of five: u6 to u10 form the second mail and u16 to u20 the fourth. Those two have
    // no recipient left and fail as a whole, while the other three go out.
    fill(numbered(25).join(';').toLatin1(), "Notizie", 5);
    QTest::mouseClick(w->cmdSend, Qt::LeftButton);

    EXPECT_EQ(receivedMails(peer).size(), 3);
    EXPECT_EQ(w->lblMail->text(), "Mail inviate: 3 di 5, 2 non accettate");
    const QList<QListWidgetItem*> failed = w->lstStatus->findItems("Mail ", Qt::MatchStartsWith);
    ASSERT_EQ(failed.size(), 2);
    EXPECT_TRUE(failed.at(0)->text().startsWith("Mail 2 di 5: ")) << failed.at(0)->text().toStdString();
    EXPECT_TRUE(failed.at(1)->text().startsWith("Mail 4 di 5: ")) << failed.at(1)->text().toStdString();
    for (const QListWidgetItem* line : failed) {
        // The row must stay one line even though a server's reply may span several.
        EXPECT_FALSE(line->text().contains('\n'));
        EXPECT_TRUE(line->text().contains("550")) << line->text().toStdString();
    }
    ASSERT_EQ(messages->shown.size(), 1) << messages->shown.join('\n').toStdString();
    // 25 recipients less two refused mails of five make 15 accepted and 10 refused. They count as
    // refused and not as failed, since the server answered each of these mails with a 550.
    EXPECT_EQ(messages->shown.at(0), "Invio terminato.\nDestinatari: 25. Accettati: 15, rifiutati: 10, falliti: 0, "
                                     "incerti: 0, in attesa: 0.");
    EXPECT_EQ(messages->actions, QStringList{"Salva rapporto..."});
    EXPECT_FALSE(messages->busyPointer.at(0));
    const QStringList log = logLines();
    ASSERT_EQ(log.size(), 1);
    EXPECT_TRUE(log.at(0).endsWith(";3;Notizie"));
}

TEST_F(WholeRun, ALogThatCannotBeWrittenIsReportedOnceWithTheNormalPointer)
{
    // Neither the program folder nor the data folder can take the log: in each a folder stands
    // where the log would be. The run's journal beside it can be written.
    QDir(logDir.path()).mkpath("sendlog.log");
    // A folder in the log's place makes the write fail for root as well, which a missing write
    // permission would not do.
    QDir(dataDir.path()).mkpath("Vandoro/sendlog.log");
    startPeer();
    openWindow();
    fill("a@esempio.it;b@esempio.it", "Notizie");
    QTest::mouseClick(w->cmdSend, Qt::LeftButton);

    ASSERT_EQ(messages->shown.size(), 1) << messages->shown.join('\n').toStdString();
    EXPECT_TRUE(messages->shown.at(0).contains("Impossibile scrivere il file di log"));
    EXPECT_FALSE(messages->busyPointer.at(0));
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_TRUE(w->cmdSend->isEnabled());
    // The mail had gone out before the log failed, so the counter still shows it as sent.
    EXPECT_EQ(w->lblMail->text(), "Mail inviate: 1 di 1");
}

namespace {

// A server that refuses two of six recipients and takes the mails for the rest.
SmtpPeer::Options refusingTwoRecipients()
{
    SmtpPeer::Options options;
    // With three addresses per mail, u2 falls in the first mail and u5 in the second. Each mail
    // keeps two good recipients and is accepted, which separates refused recipients from failed
    // mails.
    options.recipientReplies = {{"u2@esempio.it", "550 5.1.1 Utente sconosciuto"},
                                {"u5@esempio.it", "550 5.1.1 Utente sconosciuto"}};
    return options;
}

}

// The end-of-run box sums the recipients up and saves the report of who got the mail.
TEST_F(WholeRun, RecipientsRefusedInsideAcceptedMailsAreCountedInOneMessageWithTheReport)
{
    ASSERT_TRUE(peer.start(refusingTwoRecipients())) << peer.error().toStdString();
    openWindow();
    fill(numbered(6).join(';').toLatin1(), "Notizie", 3);
    // Answers the summary box with its action, which then asks the file dialog for a path. Both
    // have to be set before the click, because the box appears while the click is still being
    // handled.
    messages->takeAction = true;
    fileDialog->path = files.filePath("rapporto.csv");
    QTest::mouseClick(w->cmdSend, Qt::LeftButton);

    EXPECT_EQ(receivedMails(peer).size(), 2);
    // The counter speaks of mails and the box of recipients: both mails were accepted, though two
    // of the six recipients were refused.
    EXPECT_EQ(w->lblMail->text(), "Mail inviate: 2 di 2");
    EXPECT_EQ(w->lstStatus->findItems("Recipient refused: ", Qt::MatchStartsWith).size(), 2);
    ASSERT_EQ(messages->shown.size(), 1) << messages->shown.join('\n').toStdString();
    EXPECT_EQ(messages->shown.at(0), "Invio terminato.\nDestinatari: 6. Accettati: 4, rifiutati: 2, falliti: 0, "
                                     "incerti: 0, in attesa: 0.");
    EXPECT_FALSE(messages->busyPointer.at(0));
    EXPECT_EQ(fileDialog->proposed,
              QStringList{QStringLiteral("rapporto-%1.csv").arg(QDate::currentDate().toString("yyyy-MM-dd"))});
    QFile report(fileDialog->path);
    ASSERT_TRUE(report.open(QIODevice::ReadOnly));
    const QList<QByteArray> rows = report.readAll().split('\n');
    // The header and six addresses make seven rows. Splitting at LF leaves the CR at the end of
    // the header, which shows that the report's lines end in CRLF.
    ASSERT_GE(rows.size(), 7);
    EXPECT_EQ(rows.at(0), "indirizzo,esito,codice,risposta,ora\r");
    EXPECT_TRUE(rows.at(1).startsWith("u1@esempio.it,accettato,")) << rows.at(1).toStdString();
    EXPECT_TRUE(rows.at(2).startsWith("u2@esempio.it,rifiutato,550,")) << rows.at(2).toStdString();
}

TEST_F(WholeRun, EveryValidAddressGetsTheMailWhateverTheListsShape)
{
    startPeer();
    openWindow();
    // As Windows' Notepad saves "Unicode": UTF-16, little-endian, with its byte-order mark.
    const QString wide = QStringLiteral("a@esempio.it\r\nb@esempio.it\r\nc@esempio.it");
    // utf16() gives the machine's own byte order, which agrees with the FF FE mark on a
    // little-endian machine. The size is doubled because each unit takes two bytes.
    const QByteArray utf16 = QByteArray("\xff\xfe") + QByteArray(reinterpret_cast<const char*>(wide.utf16()), wide.size() * 2);
    const QByteArray lists[] = {"a@esempio.it;;sbagliato;b@esempio.it;c@esempio.it;",
                                "a@esempio.it\r\nb@esempio.it\nc@esempio.it\n", utf16};
    for (const QByteArray& list : lists) {
        messages->shown.clear();
        fill(list, "Notizie");
        QTest::mouseClick(w->cmdSend, Qt::LeftButton);
    }
    const QList<Received> mails = receivedMails(peer);
    // One mail per list: all three shapes hold the same three valid addresses, and the entry that
    // is no address neither stops the first run nor reaches the server.
    ASSERT_EQ(mails.size(), 3);
    for (const Received& mail : mails)
        EXPECT_EQ(mail.recipients, QStringList({"a@esempio.it", "b@esempio.it", "c@esempio.it"}));
    EXPECT_TRUE(messages->shown.isEmpty());
}

TEST_F(WholeRun, AnnullaDuringARunChangesNothingThatIsSent)
{
    startPeer();
    openWindow();
    fill(numbered(6).join(';').toLatin1(), "Lista #", 2);
    bool pressed = false;
    QObject::connect(w->SendMailEngine(), &clsSendMail::SendSuccesful, [&] {
        // exchange returns the old value, so the reset button is pressed once, after the first
        // accepted mail. Two mails are still to come, and they must carry the subject and text the
        // run started with.
        if (!std::exchange(pressed, true))
            QTest::mouseClick(w->cmdReset, Qt::LeftButton);
    });
    QTest::mouseClick(w->cmdSend, Qt::LeftButton);

    const QList<Received> mails = receivedMails(peer);
    ASSERT_EQ(mails.size(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(mails.at(i).subject, QStringLiteral("Lista %1").arg(i + 1));
        EXPECT_EQ(mails.at(i).body.trimmed(), "Buongiorno,\nle notizie del mese.");
    }
    EXPECT_EQ(w->lblMail->text(), "Mail inviate: 3 di 3");
}

TEST_F(WholeRun, ClicksOnTheButtonDuringARunStopItAndNeverStartAnother)
{
    startPeer();
    openWindow();
    fill(numbered(4).join(';').toLatin1(), "Notizie", 2);
    int clicks = 0;
    // The first status already calls the click handler, which asks the run to stop. Later statuses
    // repeat the call while the run is winding down, and a repeat must not be taken as the start
    // of a second run.
    QObject::connect(w->SendMailEngine(), &clsSendMail::Status, [&] {
        ++clicks;
        w->cmdSend_Click();
    });
    QTest::mouseClick(w->cmdSend, Qt::LeftButton);
    EXPECT_GT(clicks, 1);
    // The stop may come before or after the first mail is accepted, so none or one is right. The
    // single session is what proves that no other run began.
    EXPECT_LE(receivedMails(peer).size(), 1);
    EXPECT_EQ(peer.sessionCount(), 1);
    EXPECT_EQ(logLines().size(), 1);
    EXPECT_EQ(w->cmdSend->text(), "Invia");
}

TEST_F(WholeRun, InterrompiStopsASlowRunWithinASecondAndGivesTheFormBack)
{
    SmtpPeer::Options slow;
    // Stretches the first mail over several waits, so that the click lands well before the server
    // could accept it.
    slow.replyDelayMs = 150;
    ASSERT_TRUE(peer.start(slow)) << peer.error().toStdString();
    openWindow();
    fill(numbered(20).join(';').toLatin1(), "Notizie", 1);
    QElapsedTimer sinceClick;
    bool labelDuringRun = false;
    // Pressed while the first mail is under way: after the greeting, before its final ".".
    QObject::connect(w->SendMailEngine(), &clsSendMail::Status, [&](const QString& status) {
        // The running timer doubles as the mark that the stop has been asked for, so later
        // statuses change nothing. The status awaited comes after the greeting, when the session
        // is open but no message text has gone out.
        if (sinceClick.isValid() || status != "Sending Sender Information...")
            return;
        labelDuringRun = w->cmdSend->text() == "Interrompi" && w->cmdSend->isEnabled();
        sinceClick.start();
        // The click arrives as a user's would: an event handled inside the engine's wait.
        QTimer::singleShot(0, w.get(), [&] { QTest::mouseClick(w->cmdSend, Qt::LeftButton); });
    });
    QTest::mouseClick(w->cmdSend, Qt::LeftButton);

    ASSERT_TRUE(sinceClick.isValid()) << "the first mail never reached its sender";
    EXPECT_LT(sinceClick.elapsed(), 1000);
    EXPECT_TRUE(labelDuringRun);
    EXPECT_EQ(w->cmdSend->text(), "Invia");
    EXPECT_TRUE(w->cmdSend->isEnabled());
    EXPECT_TRUE(w->cmdTest->isEnabled());
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_TRUE(receivedMails(peer).isEmpty());
    EXPECT_EQ(peer.sessionCount(), 1);
    // CRLF, dot, CRLF closes a message in SMTP. Had it been sent, the server might have kept a
    // mail that the run reports as not sent.
    EXPECT_FALSE(peer.clientBytes().contains("\r\n.\r\n"));
    EXPECT_TRUE(messages->shown.isEmpty()) << messages->shown.join('\n').toStdString();
    // The mail cut short is named, and the run's end said.
    EXPECT_EQ(w->lstStatus->findItems("Mail 1 di 20: ", Qt::MatchStartsWith).size(), 1);
    EXPECT_EQ(w->lstStatus->item(w->lstStatus->count() - 1)->text(), "Invio interrotto: 0 mail accettate dal server.");
    const QStringList log = logLines();
    ASSERT_EQ(log.size(), 1);
    EXPECT_TRUE(log.at(0).endsWith(";0;Notizie")) << log.at(0).toStdString();
}

TEST_F(WholeRun, AStopSignalDuringARunStopsItLogsItAndEndsTheProgram)
{
    SmtpPeer::Options slow;
    slow.replyDelayMs = 100;
    ASSERT_TRUE(peer.start(slow)) << peer.error().toStdString();
    openWindow();
    // Must exist before the signal is raised: with the default action SIGTERM would end the test
    // program itself.
    StopSignals stopSignals;
    ASSERT_TRUE(stopSignals.ok());
    QObject::connect(&stopSignals, &StopSignals::Received, w.get(), &frmMain::StopSignal_Received);
    fill(numbered(20).join(';').toLatin1(), "Notizie", 1);
    int accepted = 0;
    bool raised = false;
    QObject::connect(w->SendMailEngine(), &clsSendMail::SendSuccesful, [&] { ++accepted; });
    QObject::connect(w->SendMailEngine(), &clsSendMail::Status, [&](const QString& status) {
        // The exchange stands last so that it runs when the other two conditions hold. The signal
        // therefore falls at the start of the second mail, with one accepted and one under way.
        if (accepted == 1 && status == "Sending Sender Information..." && !std::exchange(raised, true))
            ::kill(::getpid(), SIGTERM);
    });
    QElapsedTimer clock;
    clock.start();
    QTest::mouseClick(w->cmdSend, Qt::LeftButton);

    EXPECT_TRUE(raised);
    EXPECT_EQ(ended, 1);
    // Once the program has been told to end, the window no longer hands out an engine. The signal
    // connections made above need no clean-up of their own.
    EXPECT_EQ(w->SendMailEngine(), nullptr);
    EXPECT_LT(clock.elapsed(), 3000);
    EXPECT_TRUE(messages->shown.isEmpty()) << messages->shown.join('\n').toStdString();
    // The second mail was cut short before its final ".": only the first arrived and counts.
    EXPECT_EQ(receivedMails(peer).size(), 1);
    const QStringList log = logLines();
    ASSERT_EQ(log.size(), 1);
    EXPECT_TRUE(log.at(0).endsWith(";1;Notizie")) << log.at(0).toStdString();
}

TEST_F(WholeRun, AStopSignalWithoutARunEndsTheProgram)
{
    openWindow();
    StopSignals stopSignals;
    ASSERT_TRUE(stopSignals.ok());
    QObject::connect(&stopSignals, &StopSignals::Received, w.get(), &frmMain::StopSignal_Received);
    ::kill(::getpid(), SIGHUP);
    // No run is spinning the event loop here, and the signal reaches the window through that loop.
    // The macro keeps processing events until the count is right or two seconds have passed.
    QTRY_COMPARE_WITH_TIMEOUT(ended, 1, 2000);
    EXPECT_EQ(w->SendMailEngine(), nullptr);
    EXPECT_TRUE(logLines().isEmpty());
}

TEST_F(WholeRun, ExitDuringARunStillLogsTheMailsSentSoFar)
{
    startPeer();
    openWindow();
    fill(numbered(6).join(';').toLatin1(), "Notizie", 2);
    int accepted = 0;
    QObject::connect(w->SendMailEngine(), &clsSendMail::SendSuccesful, [&] { ++accepted; });
    QObject::connect(w->SendMailEngine(), &clsSendMail::Status, [&] {
        // Statuses still arrive while the second mail is being cut short. The check on ended keeps
        // them from pressing the exit button again.
        if (accepted == 1 && ended == 0)
            QTest::mouseClick(w->cmdExit, Qt::LeftButton);
    });
    QTest::mouseClick(w->cmdSend, Qt::LeftButton);
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(w->SendMailEngine(), nullptr);
    EXPECT_LE(receivedMails(peer).size(), 2);
    const QStringList log = logLines();
    ASSERT_EQ(log.size(), 1);
    EXPECT_TRUE(log.at(0).endsWith(";1;Notizie")) << log.at(0).toStdString();
}

TEST_F(WholeRun, AnEmptyListEndsInOrderWithoutSending)
{
    startPeer();
    openWindow();
    // An empty list loads without complaint. The run then has no mail to send, so it opens no
    // session and writes no log line, but it still gives the form back.
    fill("", "Notizie");
    QTest::mouseClick(w->cmdSend, Qt::LeftButton);
    EXPECT_EQ(peer.sessionCount(), 0);
    EXPECT_EQ(w->lblMail->text(), "Mail inviate: 0 di 0");
    EXPECT_TRUE(w->cmdSend->isEnabled());
    EXPECT_TRUE(logLines().isEmpty());
}

namespace {

struct Outcome {
    // -1 stands for a process that did not exit normally, such as one ended by a signal, and
    // cannot be confused with the exit codes 0 to 3 that the tests expect.
    int exitCode = -1;
    QString out;
    QString err;
};

}

// Runs the built programs as child processes on the fixture's folders. The peer stays in the
// test's process, so what it received is checked just as for the window.
class SendCommand : public WholeRun {
protected:
    void start(QProcess& process, const QStringList& arguments,
               const QList<std::pair<QString, QString>>& environment = {},
               const QString& program = VANDORO_SEND_PATH)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // A password set in the developer's own shell would change what the tests see, so it is
        // removed before the test's pairs go in. The folders are inserted last, so no pair can
        // point a child at the real settings or journals.
        env.remove("VANDORO_PASSWORD");
        for (const auto& [name, value] : environment)
            env.insert(name, value);
        env.insert("XDG_CONFIG_HOME", store.path());
        env.insert("VANDORO_SENDLOG_DIR", logDir.path());
        // The journals of the runs go to a folder of the test's own.
        env.insert("XDG_DATA_HOME", dataDir.path());
        process.setProcessEnvironment(env);
        process.start(program, arguments);
    }
    Outcome run(const QStringList& arguments, const QList<std::pair<QString, QString>>& environment = {})
    {
        QProcess process;
        start(process, arguments, environment);
        process.waitForFinished(60000);
        return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                QString::fromUtf8(process.readAllStandardOutput()), QString::fromUtf8(process.readAllStandardError())};
    }
    // Options and values alternate, so a test can replace a value at the option's index plus one
    // or remove the two together. Calling it writes the list and message files, and a later call
    // replaces their content, also for argument lists built earlier.
    QStringList arguments(const QByteArray& list, int perMail)
    {
        return {"--server",   "127.0.0.1",
                "--from",     "redazione@esempio.it",
                "--from-name", "Redazione",
                "--list",     file("lista.txt", list),
                "--subject",  "Lista #",
                "--message",  file("mail.html", "<p>Ciao</p>"),
                "--per-mail", QString::number(perMail),
                "--port",     QString::number(peer.port()),
                "--connect-timeout", "2",
                "--message-timeout", "2"};
    }
};

TEST_F(SendCommand, AWholeRunPrintsItsProgressAndExitsZero)
{
    startPeer();
    // Five addresses at two per mail give 2, 2 and 1, so the third mail goes to u5 alone.
    const Outcome o = run(arguments(numbered(5).join(';').toLatin1(), 2));
    EXPECT_EQ(o.exitCode, 0) << o.err.toStdString();
    EXPECT_TRUE(o.out.contains("Mail inviate: 0 di 3\n"));
    EXPECT_TRUE(o.out.contains("Mail inviate: 3 di 3\n"));
    EXPECT_TRUE(o.out.contains("Transmission Complete"));
    const QList<Received> mails = receivedMails(peer);
    ASSERT_EQ(mails.size(), 3);
    EXPECT_EQ(mails.at(2).subject, "Lista 3");
    EXPECT_EQ(mails.at(2).recipients, QStringList{"u5@esempio.it"});
    EXPECT_EQ(mails.at(0).body.trimmed(), "<p>Ciao</p>");
    const QStringList log = logLines();
    ASSERT_EQ(log.size(), 1);
    EXPECT_TRUE(log.at(0).endsWith(";3;Lista #"));
}

TEST_F(SendCommand, AnHtmlMessageGoesWithItsPlainText)
{
    startPeer();
    const QString html = file("notizie.html", "<html><head><style>p{}</style></head><body>"
                                              "<p>Ciao <b>Mario</b>,</p><p>leggi <a href=\"https://esempio.it/n\">il "
                                              "sito</a>.<br>A presto &egrave; &amp; <img src=\"img/logo.gif\" alt=\"Logo\">"
                                              "</p></body></html>");
    QStringList a = arguments("a@esempio.it", 1);
    // Replaces the value after its option and leaves the rest of the command as it was. The same
    // message is then sent three ways: as it is, with the picture attached, and without the
    // plain-text part.
    a[a.indexOf("--message") + 1] = html;
    EXPECT_EQ(run(a).exitCode, 0);
    EXPECT_EQ(run(a + QStringList{"--attach", file("logo.gif", "GIF89a")}).exitCode, 0);
    EXPECT_EQ(run(a + QStringList{"--no-text-part"}).exitCode, 0);
    const QList<Received> mails = receivedMails(peer);
    ASSERT_EQ(mails.size(), 3);
    EXPECT_EQ(mails.at(0).types, (QStringList{"multipart/alternative", "text/plain", "text/html"}));
    // The text part is made from the HTML. Styles are dropped, a link is followed by its target in
    // brackets, paragraphs are set apart by an empty line, a br ends a line, entities become
    // characters, and the picture leaves its alt text.
    EXPECT_EQ(QString(mails.at(0).plain).remove(u'\r').trimmed(),
              QString::fromUtf8("Ciao Mario,\n\nleggi il sito (https://esempio.it/n).\nA presto è & Logo"));
    EXPECT_TRUE(mails.at(0).body.contains("<b>Mario</b>"));
    // The picture turns the mail into two levels: the outer part ties it to the message, and the
    // inner one still offers text and HTML as alternatives.
    EXPECT_EQ(mails.at(1).types,
              (QStringList{"multipart/related", "multipart/alternative", "text/plain", "text/html", "image/gif"}));
    // The page names the picture as img/logo.gif and the attachment lies elsewhere, so the two are
    // matched by file name, and the page then points to the part inside the mail.
    EXPECT_TRUE(mails.at(1).body.contains("src=\"cid:logo.gif\""));
    EXPECT_EQ(mails.at(1).plain, mails.at(0).plain);
    EXPECT_EQ(mails.at(2).types, QStringList{"text/html"});
}

TEST_F(SendCommand, AFailedMailExitsOne)
{
    // u3 and u4 are the whole second mail, so it fails for want of a recipient. The first and the
    // third go out, and one failure among three is enough for exit code 1.
    startPeer({"u3@esempio.it", "u4@esempio.it"});
    const Outcome o = run(arguments(numbered(5).join(';').toLatin1(), 2));
    EXPECT_EQ(o.exitCode, 1);
    EXPECT_TRUE(o.err.contains("Invio mail fallito per la seguente ragione: "));
    EXPECT_TRUE(o.out.contains("Mail inviate: 2 di 3, 1 non accettate\n"));
    EXPECT_EQ(receivedMails(peer).size(), 2);
}

TEST_F(SendCommand, RefusedRecipientsArePrintedAsErrorsAndExitOne)
{
    ASSERT_TRUE(peer.start(refusingTwoRecipients())) << peer.error().toStdString();
    const Outcome o = run(arguments(numbered(6).join(';').toLatin1(), 3));
    // Both mails were accepted, yet the code is 1: a script that looks at the exit code alone
    // still learns that somebody did not get the mail.
    EXPECT_EQ(o.exitCode, 1);
    EXPECT_TRUE(o.out.contains("Mail inviate: 2 di 2\n"));
    EXPECT_TRUE(o.err.contains("Recipient refused: u2@esempio.it 550 5.1.1 Utente sconosciuto\n")) << o.err.toStdString();
    EXPECT_TRUE(o.err.contains("Recipient refused: u5@esempio.it "));
    EXPECT_TRUE(o.err.contains("Il server ha rifiutato 2 destinatari"));
    EXPECT_EQ(receivedMails(peer).size(), 2);
    ASSERT_EQ(logLines().size(), 1);
    EXPECT_TRUE(logLines().at(0).endsWith(";2;Lista #"));
}

TEST_F(SendCommand, AttachmentsGoWithEveryMail)
{
    startPeer();
    const QString attachment = file("listino.txt", "prezzi\n");
    // The path is followed by ";", the separator between attachments. The empty piece after it
    // must not be taken for a file name.
    const Outcome o = run(arguments(numbered(2).join(';').toLatin1(), 1) + QStringList{"--attach", attachment + ";"});
    EXPECT_EQ(o.exitCode, 0) << o.err.toStdString();
    ASSERT_EQ(receivedMails(peer).size(), 2);
    QProcess python;
    // Batch mails open a session each, so the two mails are message 1 of session 1 and message 1
    // of session 2. One printed row per mail shows that the file went with both.
    python.start("/usr/bin/python3",
                 {"-c",
                  "import email, sys\n"
                  "for p in sys.argv[1:]:\n"
                  "    print([part.get_filename() for part in email.message_from_binary_file(open(p, 'rb')).walk()"
                  " if part.get_filename()])",
                  peer.recordFolder() + "/message-1-1.eml", peer.recordFolder() + "/message-2-1.eml"});
    python.waitForFinished(10000);
    EXPECT_EQ(python.readAllStandardOutput(), "['listino.txt']\n['listino.txt']\n");
}

TEST_F(SendCommand, AStopRequestEndsTheRunAndLogsTheMailsAcceptedSoFar)
{
    SmtpPeer::Options slow;
    slow.replyDelayMs = 100;
    ASSERT_TRUE(peer.start(slow)) << peer.error().toStdString();
    // The three runs share one log folder, so the log has to grow by exactly one line per signal.
    int logged = 0;
    for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
        QProcess process;
        start(process, arguments(numbered(6).join(';').toLatin1(), 1));
        QByteArray out;
        // Reads until the first mail is counted, which puts the signal in the middle of the run.
        // waitForReadyRead returns false on a timeout or when the process ends, so the loop cannot
        // hang, and the check after it tells which way it ended.
        while (!out.contains("Mail inviate: 1 di 6\n") && process.waitForReadyRead(10000))
            out += process.readAllStandardOutput();
        ASSERT_TRUE(out.contains("Mail inviate: 1 di 6\n")) << signalNumber;
        ::kill(static_cast<pid_t>(process.processId()), signalNumber);
        ASSERT_TRUE(process.waitForFinished(10000)) << signalNumber;
        out += process.readAllStandardOutput();
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << signalNumber;
        EXPECT_EQ(process.exitCode(), 1) << signalNumber;
        EXPECT_TRUE(process.readAllStandardError().contains("Invio interrotto")) << signalNumber;
        // The record counts what the run had counted when it stopped, and the run stopped.
        const QString counted = QString::fromUtf8(out).split('\n', Qt::SkipEmptyParts).filter("Mail inviate: ").last();
        const QStringList log = logLines();
        ASSERT_EQ(log.size(), ++logged) << signalNumber;
        // Field 2 of the counter, split at blanks, is its number: "Mail inviate: 2 di 6" gives
        // "2". The log must name the same count as the last counter printed, whichever mail the
        // signal fell in.
        EXPECT_TRUE(log.last().endsWith(QStringLiteral(";%1;Lista #").arg(counted.section(' ', 2, 2))))
            << log.last().toStdString() << " / " << counted.toStdString();
        EXPECT_FALSE(counted.startsWith("Mail inviate: 6")) << signalNumber;
    }
    // Three runs of six mails would make 18. Fewer arrivals confirm from the server's side that
    // the runs were cut short.
    EXPECT_LT(receivedMails(peer).size(), 18);
}

TEST_F(SendCommand, AReaderThatGoesAwayDoesNotStopTheRun)
{
    startPeer();
    // The reader of standard output ends before the first line is written; the shell reports
    // how vandoro-send ended.
    QProcess shell;
    // bash -c puts the first argument after the command text in $0, here the program's path, and
    // the rest in $@. head -c0 ends without reading, so the program writes to a closed pipe.
    // PIPESTATUS gives the program's own status instead of head's, and it needs bash, not plain
    // sh.
    start(shell,
          QStringList{"-c", "\"$0\" \"$@\" | head -c0; echo \"status ${PIPESTATUS[0]}\" >&2", VANDORO_SEND_PATH}
              + arguments(numbered(2).join(';').toLatin1(), 1),
          {}, "/bin/bash");
    ASSERT_TRUE(shell.waitForFinished(30000));
    EXPECT_TRUE(shell.readAllStandardError().contains("status 0\n"));
    EXPECT_EQ(receivedMails(peer).size(), 2);
    EXPECT_EQ(logLines().size(), 1);
}

namespace {

// True once the process has its own handler for the signal (its stop signals are taken over).
bool catches(qint64 pid, int signalNumber)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("SigCgt:"))
            return (line.mid(7).trimmed().toULongLong(nullptr, 16) >> (signalNumber - 1)) & 1;
    return false;
}

}

// The window program itself: each stop signal ends it in order, as "Esci" does.
TEST_F(SendCommand, TheWindowEndsInOrderOnEachStopSignal)
{
    for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
        QProcess window;
        // The offscreen platform lets the window program run on a machine without a display. No
        // arguments are passed, since the window is to be ended before anything is sent.
        start(window, {}, {{"QT_QPA_PLATFORM", "offscreen"}}, VANDORO_PATH);
        ASSERT_TRUE(window.waitForStarted(10000));
        QElapsedTimer waited;
        waited.start();
        // waitForStarted says that the process exists, not that its handlers are in place. A
        // signal sent too early would take the default action and end it abnormally, so the test
        // polls the process's own mask first.
        while (!catches(window.processId(), signalNumber) && waited.elapsed() < 10000)
            QTest::qWait(20);
        ASSERT_TRUE(catches(window.processId(), signalNumber)) << signalNumber;
        ::kill(static_cast<pid_t>(window.processId()), signalNumber);
        ASSERT_TRUE(window.waitForFinished(5000)) << signalNumber;
        EXPECT_EQ(window.exitStatus(), QProcess::NormalExit) << signalNumber;
        EXPECT_EQ(window.exitCode(), 0) << signalNumber;
    }
}

TEST_F(SendCommand, AListOfOnlyInvalidEntriesIsRefusedAndEachEntryPrintedWhole)
{
    startPeer();
    // The length 13 is 9 letters, the separator and the 3 bytes "x", NUL, "y". Without it the list
    // would end at the NUL and the second entry would come out as plain "x".
    const Outcome o = run(arguments(QByteArray("sbagliato;x\0y", 13), 1));
    EXPECT_EQ(o.exitCode, 2);
    EXPECT_TRUE(o.err.contains("Indirizzo non valido escluso: sbagliato\n"));
    EXPECT_TRUE(o.err.contains(QStringLiteral("Indirizzo non valido escluso: x") + QChar(0) + QStringLiteral("y\n")));
    EXPECT_TRUE(o.err.contains("La lista non contiene alcun indirizzo valido"));
    // Input errors show before the connection: exit code 2 goes with no session and no log line,
    // unlike code 1, which stands for a run that did start.
    EXPECT_EQ(peer.sessionCount(), 0);
    EXPECT_TRUE(logLines().isEmpty());
}

TEST_F(SendCommand, AnAddressWithAControlCharacterIsExcludedAtLoadAndTheRestSent)
{
    startPeer();
    // Byte 0x81 of a Windows-1252 list, and U+0085 of a UTF-8 one: both C1 control characters.
    const struct {
        QByteArray list;
        QString excluded;
    } cases[] = {
        {"u1@esempio.it;carla\x81x@esempio.it;u2@esempio.it;u3@esempio.it", QStringLiteral("carla\u0081x@esempio.it")},
        {"u1@esempio.it;carla\xc2\x85x@esempio.it;u2@esempio.it;u3@esempio.it", QStringLiteral("carla\u0085x@esempio.it")},
    };
    for (const auto& c : cases) {
        const Outcome o = run(arguments(c.list, 100));
        // One bad entry does not refuse the list: it is named on standard error, the remaining
        // three go out in one mail, and the exit code stays 0.
        EXPECT_EQ(o.exitCode, 0) << o.err.toStdString();
        EXPECT_TRUE(o.err.contains("Indirizzo non valido escluso: " + c.excluded + "\n")) << o.err.toStdString();
        EXPECT_TRUE(o.out.contains("Mail inviate: 1 di 1\n")) << o.out.toStdString();
    }
    const QList<Received> mails = receivedMails(peer);
    ASSERT_EQ(mails.size(), 2);
    for (const Received& mail : mails)
        EXPECT_EQ(mail.recipients, QStringList({"u1@esempio.it", "u2@esempio.it", "u3@esempio.it"}));
}

TEST_F(SendCommand, RefusedInputExitsTwoAndSendsNothing)
{
    startPeer();
    const QStringList good = arguments("a@esempio.it", 1);
    auto without = [&](const QString& option) {
        QStringList a = good;
        const qsizetype at = a.indexOf(option);
        // Takes out the option together with its value. Removing the option alone would leave its
        // value behind as a stray argument, and the run would be refused for that instead.
        a.remove(at, 2);
        return a;
    };
    auto with = [&](const QString& option, const QString& value) {
        QStringList a = good;
        a[a.indexOf(option) + 1] = value;
        return a;
    };
    // The files are written while this table is built, before the first run. Rows that use the
    // same file name therefore see its last content: vuota.txt holds two line ends in both of its
    // rows, which is a message without text in one and a list without addresses in the other.
    const struct {
        QStringList arguments;
        const char* says;
    } cases[] = {
        {without("--subject"), "Devi inserire l'oggetto della mail"},
        {without("--server"), "Devi inserire un server SMTP"},
        {with("--list", files.filePath("manca.txt")), "Impossibile leggere"},
        {with("--message", file("vuota.txt", "")), "non contiene alcun testo"},
        {with("--message", file("logo.htm", QByteArray("GIF89a\0\0", 8))), "non è un testo"},
        {with("--list", file("vuota.txt", "\n\n")), "La lista non contiene indirizzi"},
        {with("--per-mail", "0"), "--per-mail"},
        {with("--per-mail", "101"), "--per-mail"},
        {good + QStringList{"--sconosciuta"}, "sconosciuta"},
        {good + QStringList{"--attach", file("ok.txt", "x") + ";" + files.filePath("manca.pdf")}, "manca.pdf"},
        {good + QStringList{"--attach", files.path()}, "Impossibile leggere"},
    };
    // The text looked for is what tells the cases apart, since they share the exit code. It
    // ensures that a row is refused for its own reason and not for another slip in the command.
    for (const auto& c : cases) {
        const Outcome o = run(c.arguments);
        EXPECT_EQ(o.exitCode, 2) << c.says;
        EXPECT_TRUE(o.err.contains(QString::fromUtf8(c.says))) << o.err.toStdString();
    }
    EXPECT_EQ(peer.sessionCount(), 0);
    EXPECT_TRUE(logLines().isEmpty());
}

namespace {

const QString kTlsPassword = QStringLiteral("solo-sotto-TLS 8812");
// All that the client may send in clear: a greeting and the request for TLS, 27 bytes in all. The
// tests compare the length, so a sender, a login or a second command sent before encryption would
// show as a larger count.
const QByteArray kBeforeTls = "EHLO esempio.it\r\nSTARTTLS\r\n";

// An aiosmtpd server for "localhost" and 127.0.0.1 that takes alice's login only under TLS.
SmtpPeer::Options tlsServer(bool implicitTls)
{
    const TestCertificates& certificates = TestCertificates::shared();
    SmtpPeer::Options options;
    options.authUser = QStringLiteral("alice");
    options.authPassword = kTlsPassword;
    options.tlsCertificate = certificates.certificate(QStringLiteral("localhost"));
    options.tlsKey = certificates.key(QStringLiteral("localhost"));
    // True means TLS from the first byte, false a clear start that STARTTLS then upgrades. The
    // login and the certificate are the same in both, so one helper serves both kinds of test.
    options.implicitTls = implicitTls;
    return options;
}

// No file under the folder holds the password, in clear or in base64.
void expectNoFileHolds(const QString& folder, const QString& password)
{
    for (QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
        QFile file(it.next());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray content = file.readAll();
        EXPECT_FALSE(content.contains(password.toUtf8())) << file.fileName().toStdString();
        // A password stored in encoded form would slip past the search for the clear text, so its
        // base64 form is searched as well.
        EXPECT_FALSE(content.contains(password.toUtf8().toBase64())) << file.fileName().toStdString();
    }
}

}

TEST_F(WholeRun, TheOptionsDialogSendsThroughStartTlsWithALogin)
{
    ASSERT_TRUE(TestCertificates::shared().ok()) << TestCertificates::shared().error().toStdString();
    ASSERT_TRUE(peer.start(tlsServer(false))) << peer.error().toStdString();
    openWindow();
    QTest::mouseClick(w->cmdOptions, Qt::LeftButton);
    // The click returns with the dialog open, so the test can fill it in like a user although it
    // is modal.
    auto* dialog = w->findChild<dlgOptions*>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isModal());
    // Security comes before the port, because choosing StartTLS puts 587 into the port field. The
    // peer listens on another port, which is therefore entered afterwards.
    dialog->cboSecurity->setCurrentIndex(clsSendMail::StartTLS);
    EXPECT_EQ(dialog->txtPort->value(), 587);
    dialog->txtPort->setValue(peer.port());
    dialog->chkLogin->setChecked(true);
    QTest::keyClicks(dialog->txtUser, "alice");
    QTest::keyClicks(dialog->txtPassword, kTlsPassword);
    // The peer's certificate comes from the tests' own authority, which the system does not know.
    // Naming it here lets verification succeed without being switched off.
    dialog->txtCAFile->setText(TestCertificates::shared().authority());
    QTest::mouseClick(dialog->cmdOK, Qt::LeftButton);
    EXPECT_EQ(w->SendMailEngine()->TLSMode(), clsSendMail::StartTLS);

    fill(numbered(3).join(';').toLatin1(), "Notizie");
    QTest::mouseClick(w->cmdSend, Qt::LeftButton);
    EXPECT_EQ(w->lblMail->text(), "Mail inviate: 1 di 1");
    EXPECT_TRUE(messages->shown.isEmpty()) << messages->shown.join('\n').toStdString();
    EXPECT_EQ(receivedMails(peer).size(), 1);
    // Exactly the permitted bytes went out in clear. Together with the AUTH found in the client's
    // bytes, this shows that the login was sent after the connection was encrypted.
    EXPECT_EQ(peer.clientBytesBeforeTls(), kBeforeTls.size());
    EXPECT_TRUE(peer.clientBytes().contains("\r\nAUTH PLAIN "));
    EXPECT_FALSE(w->lstStatus->findItems("Host Login OK!", Qt::MatchExactly).isEmpty());
    // The password stays in memory: in the next run, and in no file.
    EXPECT_EQ(w->serverOptions().password, kTlsPassword);
    expectNoFileHolds(store.path(), kTlsPassword);
}

TEST_F(SendCommand, StartTlsWithTheLoginPasswordFromTheEnvironment)
{
    ASSERT_TRUE(TestCertificates::shared().ok()) << TestCertificates::shared().error().toStdString();
    ASSERT_TRUE(peer.start(tlsServer(false))) << peer.error().toStdString();
    const Outcome o = run(arguments(numbered(3).join(';').toLatin1(), 2)
                              + QStringList{"--tls", "starttls", "--user", "alice", "--ca-file",
                                            TestCertificates::shared().authority()},
                          {{"VANDORO_PASSWORD", kTlsPassword}});
    EXPECT_EQ(o.exitCode, 0) << o.err.toStdString();
    EXPECT_TRUE(o.out.contains("Host Login OK!"));
    EXPECT_EQ(receivedMails(peer).size(), 2);
    // Three addresses at two per mail make two mails and thus two sessions. Each one starts in
    // clear again, so the count is checked for both.
    EXPECT_EQ(peer.clientBytesBeforeTls(1), kBeforeTls.size());
    EXPECT_EQ(peer.clientBytesBeforeTls(2), kBeforeTls.size());
    // Progress lines repeat parts of the dialogue with the server, so both output streams are
    // searched for the password.
    EXPECT_FALSE((o.out + o.err).contains(kTlsPassword));
    expectNoFileHolds(store.path(), kTlsPassword);
}

// A server that offers only AUTH PLAIN, as a stock Postfix with Dovecot does, with a password
// that is not ASCII: it goes as UTF-8.
TEST_F(SendCommand, AuthPlainWithAUtf8Password)
{
    const QString password = QStringLiteral("pàssw€rd");
    SmtpPeer::Options options;
    options.authUser = QStringLiteral("alice");
    options.authPassword = password;
    options.authMechanisms = QStringLiteral("PLAIN");
    ASSERT_TRUE(peer.start(options)) << peer.error().toStdString();
    const Outcome o = run(arguments(numbered(3).join(';').toLatin1(), 2) + QStringList{"--user", "alice"},
                          {{"VANDORO_PASSWORD", password}});
    EXPECT_EQ(o.exitCode, 0) << o.err.toStdString();
    EXPECT_TRUE(o.out.contains("Host Login OK!"));
    EXPECT_EQ(receivedMails(peer).size(), 2);
    // AUTH PLAIN sends an empty identity, the user name and the password with NUL between them,
    // base64 encoded. The literal starts with a NUL, so its length of 7 (1 + 5 + 1) has to be
    // given. The password's bytes are its UTF-8 form.
    EXPECT_TRUE(peer.clientBytes().contains("\r\nAUTH PLAIN " + (QByteArray("\0alice\0", 7) + password.toUtf8()).toBase64() + "\r\n"));
    EXPECT_FALSE((o.out + o.err).contains(password));
}

// A wrong password would meet every mail of the run: one AUTH, one message, and the run stops,
// instead of one failed login per mail (which is what locks accounts).
TEST_F(SendCommand, AWrongPasswordIsTriedOncePerRun)
{
    SmtpPeer::Options options;
    options.authUser = QStringLiteral("alice");
    options.authPassword = QStringLiteral("the-right-one");
    options.authMechanisms = QStringLiteral("PLAIN");
    ASSERT_TRUE(peer.start(options)) << peer.error().toStdString();
    // Six addresses at two per mail would be three mails and three logins. The single session and
    // the single AUTH below show that the other two mails were not even tried.
    const Outcome o = run(arguments(numbered(6).join(';').toLatin1(), 2) + QStringList{"--user", "alice"},
                          {{"VANDORO_PASSWORD", "a-wrong-one"}});
    EXPECT_EQ(o.exitCode, 1) << o.err.toStdString();
    EXPECT_EQ(peer.sessionCount(), 1);
    EXPECT_EQ(peer.clientBytes(1).count("AUTH "), 1);
    EXPECT_EQ(o.err.count("Invio interrotto"), 1) << o.err.toStdString();
    EXPECT_TRUE(receivedMails(peer).isEmpty());
    EXPECT_FALSE((o.out + o.err).contains("a-wrong-one"));
}

TEST_F(SendCommand, TlsFromTheFirstByteWithThePasswordFileFirstLine)
{
    ASSERT_TRUE(TestCertificates::shared().ok()) << TestCertificates::shared().error().toStdString();
    ASSERT_TRUE(peer.start(tlsServer(true))) << peer.error().toStdString();
    // The second line shows that reading stops at the first line end. Were the whole file taken as
    // the password, the login would fail.
    const QString passwordFile = file("password", (kTlsPassword + "\nnot the password\n").toUtf8());
    const Outcome o = run(arguments("a@esempio.it", 1)
                          + QStringList{"--tls", "tls", "--user", "alice", "--password-file", passwordFile,
                                        "--ca-file", TestCertificates::shared().authority()});
    EXPECT_EQ(o.exitCode, 0) << o.err.toStdString();
    EXPECT_EQ(receivedMails(peer).size(), 1);
    // No byte in clear, not even a greeting: with TLS from the start the handshake comes before
    // the first command.
    EXPECT_EQ(peer.clientBytesBeforeTls(), 0);
}

TEST_F(SendCommand, LoginAndSecurityOptionsThatCannotWorkAreRefused)
{
    startPeer();
    const QStringList good = arguments("a@esempio.it", 1);
    // Covers a password given as an option in both spellings, a user without a password, a
    // password file without a user, a password file that does not exist, an unknown kind of
    // security and an authority file with no certificate in it. Each must be refused before a
    // connection is opened.
    const struct {
        QStringList extra;
        QList<std::pair<QString, QString>> environment;
        const char* says;
    } cases[] = {
        {{"--user", "alice", "--password", "x"}, {}, "non si passa come opzione"},
        {{"--password=x"}, {}, "non si passa come opzione"},
        {{"--user", "alice"}, {}, "VANDORO_PASSWORD"},
        {{"--password-file", file("pw", "x\n")}, {{"VANDORO_PASSWORD", "x"}}, "--password-file serve solo"},
        {{"--user", "alice", "--password-file", files.filePath("manca")}, {}, "--password-file"},
        {{"--tls", "ssl"}, {}, "--tls"},
        {{"--tls", "starttls", "--ca-file", file("vuoto.pem", "")}, {}, "--ca-file"},
    };
    for (const auto& c : cases) {
        const Outcome o = run(good + c.extra, c.environment);
        EXPECT_EQ(o.exitCode, 2) << c.says;
        EXPECT_TRUE(o.err.contains(QString::fromUtf8(c.says))) << o.err.toStdString();
    }
    EXPECT_EQ(peer.sessionCount(), 0);

    const Outcome help = run({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* word : {"--tls", "--user", "--ca-file", "--password-file", "VANDORO_PASSWORD", "mai da un'opzione"})
        EXPECT_TRUE(help.out.contains(QString::fromUtf8(word))) << word;
}

namespace {

// A server that finds every mail of the run too big once it has received it.
SmtpPeer::Options takingTinyMailsOnly()
{
    SmtpPeer::Options options;
    // Less than any mail of these tests takes with its headers. The refusal comes after the
    // message has been transferred, so the run has spent one full transaction when it learns of
    // it.
    options.sizeLimit = 100;
    return options;
}

}

// A failure every later mail would meet too ends the run after the first mail: one message,
// the record of what was accepted, and no second try.
TEST_F(WholeRun, APermanentRefusalStopsTheRunWithOneMessage)
{
    ASSERT_TRUE(peer.start(takingTinyMailsOnly())) << peer.error().toStdString();
    openWindow();
    fill(numbered(6).join(';').toLatin1(), "Notizie", 2);
    QTest::mouseClick(w->cmdSend, Qt::LeftButton);

    ASSERT_EQ(messages->shown.size(), 1) << messages->shown.join('\n').toStdString();
    EXPECT_EQ(messages->shown.at(0),
        "Invio interrotto: un errore definitivo, che si ripeterebbe con ogni mail (552 Error: Too much mail data). "
        "Nessun'altra mail è stata inviata.");
    EXPECT_FALSE(messages->busyPointer.at(0));
    EXPECT_EQ(peer.sessionCount(), 1);
    // One mail was tried and refused, and the other two were not tried. They do not count as
    // refused, so the counter says 1 and not 3.
    EXPECT_EQ(w->lblMail->text(), "Mail inviate: 0 di 3, 1 non accettate");
    EXPECT_TRUE(w->cmdSend->isEnabled());
    const QStringList log = logLines();
    ASSERT_EQ(log.size(), 1);
    EXPECT_TRUE(log.at(0).endsWith(";0;Notizie")) << log.at(0).toStdString();
}

TEST_F(SendCommand, APermanentRefusalStopsTheRunAndExitsOne)
{
    ASSERT_TRUE(peer.start(takingTinyMailsOnly())) << peer.error().toStdString();
    const Outcome o = run(arguments(numbered(6).join(';').toLatin1(), 2));
    EXPECT_EQ(o.exitCode, 1);
    // The whole of standard error is compared, not just searched: one message and nothing else,
    // without a second line for the mail that was refused.
    EXPECT_EQ(o.err,
        "Invio interrotto: un errore definitivo, che si ripeterebbe con ogni mail (552 Error: Too much mail data). "
        "Nessun'altra mail è stata inviata.\n");
    EXPECT_TRUE(o.out.contains("Mail inviate: 0 di 3\n"));
    EXPECT_FALSE(o.out.contains("Mail inviate: 1 di 3\n"));
    EXPECT_EQ(peer.sessionCount(), 1);
    // DATA went out once. This would catch a second try within the same session, which the session
    // count alone would miss.
    EXPECT_EQ(peer.clientBytes().count("DATA\r\n"), 1);
    ASSERT_EQ(logLines().size(), 1);
    EXPECT_TRUE(logLines().at(0).endsWith(";0;Lista #"));
}

// A server that takes 50 recipients per transaction: 300 addresses at 100 per mail all arrive,
// each once, in two transactions per mail.
TEST_F(SendCommand, RecipientsOverTheServersCapGoInAFurtherTransaction)
{
    SmtpPeer::Options options;
    // A mail of 100 meets the cap after 50 recipients, and the rest follow in a second transaction
    // of the same session. Three mails thus make six transactions in three sessions.
    options.recipientLimit = 50;
    ASSERT_TRUE(peer.start(options)) << peer.error().toStdString();
    const QStringList addresses = numbered(300);
    const Outcome o = run(arguments(addresses.join(';').toLatin1(), 100));
    EXPECT_EQ(o.exitCode, 0) << o.err.toStdString();
    EXPECT_TRUE(o.out.contains("Mail inviate: 3 di 3\n"));
    EXPECT_EQ(peer.sessionCount(), 3);
    QStringList received;
    int transactions = 0;
    for (int s = 1; s <= peer.sessionCount(); ++s)
        for (int k = 1; !peer.envelope(s, k).isEmpty(); ++k, ++transactions)
            for (const QJsonValue& r : QJsonDocument::fromJson(peer.envelope(s, k)).object().value("rcpt_tos").toArray())
                received.append(r.toString());
    EXPECT_EQ(transactions, 6);
    // Compared as ordered lists: this rules out losses and repeats and shows that the second half
    // of a mail goes out before the next mail begins.
    EXPECT_EQ(received, addresses);
    ASSERT_EQ(logLines().size(), 1);
    EXPECT_TRUE(logLines().at(0).endsWith(";3;Lista #"));
}

namespace {

// Each received message's headers as Python's email package reads them (To, Subject,
// List-Unsubscribe, List-Unsubscribe-Post, List-Id, with "" for one left out), its decoded
// text, and the envelope's recipients; in the order received.
QList<QJsonObject> receivedHeaders(const SmtpPeer& peer)
{
    // Unlike the script of receivedMails, this one uses Python's modern policy, which gives header
    // values decoded and unfolded, so the tests can compare them as plain text. When both bodies
    // are present, the HTML one is taken.
    const char* script = R"(
import email, json, sys
from email import policy
out = []
for path in sys.argv[1:]:
    m = email.message_from_bytes(open(path, 'rb').read(), policy=policy.default)
    d = {n: str(m[n] or '') for n in ('To', 'Subject', 'List-Unsubscribe', 'List-Unsubscribe-Post', 'List-Id')}
    body = m.get_body(('html', 'plain'))
    d['body'] = body.get_content() if body is not None else ''
    out.append(d)
print(json.dumps(out))
)";
    QStringList files;
    QList<QJsonArray> envelopes;
    for (int s = 1; s <= peer.sessionCount(); ++s) {
        for (int k = 1; !peer.envelope(s, k).isEmpty(); ++k) {
            files.append(QStringLiteral("%1/message-%2-%3.eml").arg(peer.recordFolder()).arg(s).arg(k));
            envelopes.append(QJsonDocument::fromJson(peer.envelope(s, k)).object().value("rcpt_tos").toArray());
        }
    }
    QList<QJsonObject> mails;
    if (files.isEmpty())
        return mails;
    QProcess python;
    python.start("/usr/bin/python3", QStringList{"-c", script} + files);
    python.waitForFinished(10000);
    const QJsonArray parsed = QJsonDocument::fromJson(python.readAllStandardOutput()).array();
    for (qsizetype i = 0; i < parsed.size(); ++i) {
        QJsonObject mail = parsed.at(i).toObject();
        mail.insert("rcpt", envelopes.value(i));
        mails.append(mail);
    }
    return mails;
}

// A spreadsheet's export: ";" separated, quoted cells, a name that needs escaping in HTML and
// an address that needs percent-encoding in a link.
const QByteArray kPersonalList = "Nome;Email;Citt\xc3\xa0\r\n"
                                 "Mario Rossi;mario.rossi@esempio.it;Roma\r\n"
                                 "\"Bianchi & Figli\";bianchi+notizie@esempio.it;\"Reggio; Emilia\"\r\n";

}

TEST_F(SendCommand, PersonalMailsCarryEachRecipientsFieldsAndOneClickLinkOverOneConnection)
{
    startPeer();
    // The count of 100 plays no part once --personal is given: two rows make two mails with one
    // recipient each.
    QStringList a = arguments(kPersonalList, 100);
    a[a.indexOf("--subject") + 1] = "Per {{Nome}}";
    // Field names match without regard to capitals, as {{nome}} finds the column "Nome", and a
    // column name with an accent works as well. The accent is written as UTF-8 bytes, like the one
    // in the list's header.
    a[a.indexOf("--message") + 1] = file("mail.html", "<p>Ciao {{nome}} di {{Citt\xc3\xa0}} ({{email}})</p>");
    a += QStringList{"--personal", "--unsubscribe-url", "https://esempio.it/via?e={{email}}", "--unsubscribe-mailto",
                     "via@esempio.it", "--list-id", "Notizie <notizie.esempio.it>", "--no-text-part"};
    const Outcome o = run(a);
    EXPECT_EQ(o.exitCode, 0) << o.err.toStdString();
    EXPECT_TRUE(o.out.contains("Mail inviate: 2 di 2\n")) << o.out.toStdString();
    // Personal mails share one connection, whereas batches open one each. The messages are
    // therefore told apart by their number within the single session.
    EXPECT_EQ(peer.sessionCount(), 1);
    const QList<QJsonObject> mails = receivedHeaders(peer);
    ASSERT_EQ(mails.size(), 2);
    EXPECT_EQ(mails.at(0)["To"].toString(), "Mario Rossi <mario.rossi@esempio.it>");
    EXPECT_EQ(mails.at(0)["rcpt"].toArray(), QJsonArray{"mario.rossi@esempio.it"});
    EXPECT_EQ(mails.at(0)["Subject"].toString(), "Per Mario Rossi");
    EXPECT_EQ(mails.at(0)["body"].toString().trimmed(), "<p>Ciao Mario Rossi di Roma (mario.rossi@esempio.it)</p>");
    EXPECT_EQ(mails.at(0)["List-Unsubscribe"].toString(),
              "<mailto:via@esempio.it?subject=unsubscribe>, <https://esempio.it/via?e=mario.rossi%40esempio.it>");
    // This header promises that one request to the link is enough. It stands beside an https link
    // made out for this very recipient.
    EXPECT_EQ(mails.at(0)["List-Unsubscribe-Post"].toString(), "List-Unsubscribe=One-Click");
    EXPECT_EQ(mails.at(0)["List-Id"].toString(), "Notizie <notizie.esempio.it>");
    EXPECT_EQ(mails.at(1)["To"].toString(), "Bianchi & Figli <bianchi+notizie@esempio.it>");
    EXPECT_EQ(mails.at(1)["rcpt"].toArray(), QJsonArray{"bianchi+notizie@esempio.it"});
    EXPECT_EQ(mails.at(1)["Subject"].toString(), "Per Bianchi & Figli");
    // The same field is written differently by place: "&" stays as it is in the subject and
    // becomes an entity in the HTML, and the link turns "+" into %2B, since a bare plus is
    // commonly read as a blank. The quoted cell keeps its semicolon, so it was not split there.
    EXPECT_EQ(mails.at(1)["body"].toString().trimmed(),
              "<p>Ciao Bianchi &amp; Figli di Reggio; Emilia (bianchi+notizie@esempio.it)</p>");
    EXPECT_EQ(mails.at(1)["List-Unsubscribe"].toString(),
              "<mailto:via@esempio.it?subject=unsubscribe>, <https://esempio.it/via?e=bianchi%2Bnotizie%40esempio.it>");
    const QStringList log = logLines();
    ASSERT_EQ(log.size(), 1);
    // The log keeps the subject as a template. One line stands for the whole run, so no single
    // recipient's name would fit it.
    EXPECT_TRUE(log.at(0).endsWith(";2;Per {{Nome}}"));
}

// A server that ends the connection right after its "250" can still look connected when the
// next mail starts: that mail goes over a new connection.
TEST_F(SendCommand, PersonalMailsGoOnOverANewConnectionWhenTheServerEndsOne)
{
    SmtpPeer::Options options;
    options.messagesPerSession = 2;
    ASSERT_TRUE(peer.start(options)) << peer.error().toStdString();
    const Outcome o = run(arguments(numbered(5).join(';').toLatin1(), 100) + QStringList{"--personal"});
    EXPECT_EQ(o.exitCode, 0) << o.err.toStdString();
    EXPECT_TRUE(o.out.contains("Mail inviate: 5 di 5\n")) << o.out.toStdString();
    // Two mails to a connection: five mails take three sessions, of 2, 2 and 1. The loop below
    // shows that the mail which met the closed connection was neither lost nor sent twice.
    EXPECT_EQ(peer.sessionCount(), 3);
    const QList<QJsonObject> mails = receivedHeaders(peer);
    ASSERT_EQ(mails.size(), 5);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(mails.at(i)["rcpt"].toArray(), QJsonArray{QStringLiteral("u%1@esempio.it").arg(i + 1)});
}

TEST_F(SendCommand, ATestSendReachesOnlyTheTestAddressAndIsNotLogged)
{
    startPeer();
    const Outcome batches = run(arguments(numbered(5).join(';').toLatin1(), 2) + QStringList{"--test-to", "prova@esempio.it"});
    EXPECT_EQ(batches.exitCode, 0) << batches.err.toStdString();
    EXPECT_TRUE(batches.out.contains("Mail di prova inviata a prova@esempio.it.")) << batches.out.toStdString();
    QStringList personal = arguments(kPersonalList, 100);
    personal[personal.indexOf("--subject") + 1] = "Per {{Nome}}";
    EXPECT_EQ(run(personal + QStringList{"--personal", "--test-to", "prova@esempio.it"}).exitCode, 0);
    const QList<QJsonObject> mails = receivedHeaders(peer);
    // One mail per test send, whatever the list's length. Batches use the number of the first
    // mail, and personal mails take their fields from the first row of the list.
    ASSERT_EQ(mails.size(), 2);
    for (const QJsonObject& mail : mails) {
        EXPECT_EQ(mail["rcpt"].toArray(), QJsonArray{"prova@esempio.it"});
        // The address also serves as the display name, in quotes because "@" may not stand bare
        // there.
        EXPECT_EQ(mail["To"].toString(), "\"prova@esempio.it\" <prova@esempio.it>");
    }
    EXPECT_EQ(mails.at(0)["Subject"].toString(), "[Prova] Lista 1");
    EXPECT_EQ(mails.at(1)["Subject"].toString(), "[Prova] Per Mario Rossi");
    // A test send is no run: no log line may suggest that the list has been served.
    EXPECT_TRUE(logLines().isEmpty());
}

TEST_F(SendCommand, ListAndPersonalOptionsThatCannotWorkAreRefused)
{
    startPeer();
    const QStringList good = arguments(kPersonalList, 100);
    // A link with a recipient's field needs one mail per recipient, an https address and a column
    // that the list has. The last three rows cover a bad unsubscribe address, a list identifier
    // without its bracketed part and a bad test address.
    const struct {
        QStringList extra;
        const char* says;
    } cases[] = {
        {{"--unsubscribe-url", "https://esempio.it/via?e={{email}}"}, "solo con una mail per destinatario"},
        {{"--personal", "--unsubscribe-url", "http://esempio.it/via?e={{email}}"}, "https://"},
        {{"--personal", "--unsubscribe-url", "https://esempio.it/via?e={{Cognome}}"}, "{{Cognome}}"},
        {{"--unsubscribe-mailto", "non un indirizzo"}, "disiscrizione non è valido"},
        {{"--list-id", "Notizie senza identificativo"}, "List-Id non è valido"},
        {{"--test-to", "prova"}, "--test-to"},
    };
    for (const auto& c : cases) {
        const Outcome o = run(good + c.extra);
        EXPECT_EQ(o.exitCode, 2) << c.says;
        EXPECT_TRUE(o.err.contains(QString::fromUtf8(c.says))) << o.err.toStdString();
    }
    QStringList unknownInSubject = good + QStringList{"--personal"};
    // Blanks inside the braces do not count: the message names the field without them.
    unknownInSubject[unknownInSubject.indexOf("--subject") + 1] = "Per {{ Cognome }}";
    const Outcome o = run(unknownInSubject);
    EXPECT_EQ(o.exitCode, 2);
    EXPECT_TRUE(o.err.contains("Il campo {{Cognome}} non corrisponde ad alcuna colonna della lista.")) << o.err.toStdString();
    EXPECT_EQ(peer.sessionCount(), 0);
}

TEST_F(WholeRun, ProvaSendsOneMailToTheTestAddressOfTheOptions)
{
    startPeer();
    MailingSettings mailing;
    mailing.testAddress = "prova@esempio.it";
    mailing.personal = true;
    IniSettingsStore settings(store.path());
    // The settings go into the same file that the window's store uses, and they must be there
    // before it opens. The window then finds the test address and the personal mode as a user's
    // earlier choice.
    mailing.write(settings);
    openWindow();
    w->txtServer->setText("127.0.0.1");
    w->txtFromName->setText("Redazione");
    w->txtFrom->setText("redazione@esempio.it");
    w->txtSubject->setText("Per {{Nome}}");
    ASSERT_TRUE(w->LoadAddressList(file("lista.csv", kPersonalList)));
    ASSERT_TRUE(w->LoadMessageFile(file("mail.txt", "Ciao {{Nome}}")));
    EXPECT_EQ(w->lblNumMail->text(), "2");
    w->cmdTest->click();
    const QList<QJsonObject> mails = receivedHeaders(peer);
    ASSERT_EQ(mails.size(), 1);
    EXPECT_EQ(mails.at(0)["rcpt"].toArray(), QJsonArray{"prova@esempio.it"});
    EXPECT_EQ(mails.at(0)["Subject"].toString(), "[Prova] Per Mario Rossi");
    EXPECT_EQ(mails.at(0)["body"].toString().trimmed(), "Ciao Mario Rossi");
    // A test send made from the window ends with a box that names the address. It is the one box
    // shown, so no run summary follows.
    EXPECT_EQ(messages->shown, QStringList{"Mail di prova inviata a prova@esempio.it."});
    EXPECT_TRUE(logLines().isEmpty());
    EXPECT_TRUE(w->cmdSend->isEnabled());
}

namespace {

// How often each address reached the server, over every mail it kept.
QHash<QString, int> deliveries(const SmtpPeer& peer)
{
    // Addresses that did not arrive have no entry, and value() gives 0 for them. The tests use
    // this to show that a refused address got nothing.
    QHash<QString, int> count;
    for (const Received& mail : receivedMails(peer))
        for (const QString& r : mail.recipients)
            ++count[r];
    return count;
}

// The report's rows without its header: address and outcome.
QList<QStringList> reportRows(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QStringList> rows;
    const QStringList lines = QString::fromUtf8(file.readAll()).split("\r\n", Qt::SkipEmptyParts);
    // Drops the header and keeps the first two columns. Cutting at commas is enough for those,
    // since neither an address of these tests nor an outcome contains one; the server's reply
    // further on might.
    for (const QString& line : lines.mid(1))
        rows.append(line.split(',').mid(0, 2));
    return rows;
}

}

TEST_F(SendCommand, AGreylistingServerGetsEveryRecipientAfterTheRetry)
{
    SmtpPeer::Options greylisting;
    // The peer puts a recipient off with a 450 at the first try and takes it later. Such a
    // temporary refusal has to lead to a second round instead of a failure.
    greylisting.greylist = true;
    ASSERT_TRUE(peer.start(greylisting)) << peer.error().toStdString();
    const QString report = files.filePath("rapporto.csv");
    const Outcome o = run(arguments(numbered(5).join(';').toLatin1(), 2)
                          + QStringList{"--retry-delay", "1", "--report", report});
    EXPECT_EQ(o.exitCode, 0) << o.out.toStdString() << o.err.toStdString();
    EXPECT_TRUE(o.out.contains("Nuovo tentativo alle ")) << o.out.toStdString();
    EXPECT_TRUE(o.out.contains(QRegularExpression("Mail 1 di \\d: .*450")));
    const QHash<QString, int> got = deliveries(peer);
    for (const QString& address : numbered(5))
        EXPECT_EQ(got.value(address), 1) << address.toStdString();
    const QList<QStringList> rows = reportRows(report);
    ASSERT_EQ(rows.size(), 5);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(rows.at(i), (QStringList{numbered(5).at(i), "accettato"}));
    // The retry belongs to the same run, so the log gets one line and not one per round.
    ASSERT_EQ(logLines().size(), 1);
}

TEST_F(SendCommand, AConnectionDroppedAfterTheFinalDotLeavesItsRecipientsUncertainAndNotResent)
{
    SmtpPeer::Options dropping;
    // The second mail is taken in full, but the connection ends before the reply. The run cannot
    // tell whether it was kept, so it marks u3 and u4 uncertain and goes on. This peer did keep
    // it, as the deliveries below show, so a resend would have reached both twice.
    dropping.dropAfterData = 2;
    ASSERT_TRUE(peer.start(dropping)) << peer.error().toStdString();
    const QString report = files.filePath("rapporto.csv");
    const Outcome o = run(arguments(numbered(6).join(';').toLatin1(), 2) + QStringList{"--report", report});
    EXPECT_EQ(o.exitCode, 1) << o.err.toStdString();
    EXPECT_EQ(reportRows(report),
              (QList<QStringList>{{"u1@esempio.it", "accettato"}, {"u2@esempio.it", "accettato"},
                                  {"u3@esempio.it", "incerto"}, {"u4@esempio.it", "incerto"},
                                  {"u5@esempio.it", "accettato"}, {"u6@esempio.it", "accettato"}}));
    // Nothing is left to resume: the uncertain ones are never sent again.
    const Outcome resumed = run({"--resume"});
    EXPECT_EQ(resumed.exitCode, 2) << resumed.err.toStdString();
    const QHash<QString, int> got = deliveries(peer);
    for (const QString& address : numbered(6))
        EXPECT_EQ(got.value(address), 1) << address.toStdString();
}

// vandoro-send killed at a random point of a run and resumed: every address gets the mail
// once, or is listed uncertain and has it at most once.
class KilledRun : public SendCommand {
protected:
    // Starts a run, kills it at a random point, resumes it in a new process, and compares the
    // report with what the peer got over both. mostUncertain is the number of recipients whose
    // mails can have been under way at once: the whole batch for blind copies, two for pipelined
    // personal mails.
    void killAndResume(int addresses, int perMail, const QStringList& extra, const SmtpPeer::Options& options,
                       int mostUncertain)
    {
        // The point of the kill is drawn anew each time; a failure names its seed.
        const quint32 seed = QRandomGenerator::global()->generate();
        // All random values come from this generator. Putting the seed named in a failure in place
        // of the drawn one repeats the same choices, though not the exact timing of the processes.
        QRandomGenerator random(seed);
        SCOPED_TRACE("seed " + std::to_string(seed));
        ASSERT_TRUE(peer.start(options)) << peer.error().toStdString();
        // perMail must divide the addresses evenly. The counter to wait for is drawn from 1 to
        // mails - 5, since the upper bound is exclusive: 1 to 45 for 50 mails. That leaves mails
        // to send after the kill, and the number of mails must be above 5.
        const int mails = addresses / perMail;
        const QStringList list = numbered(addresses);
        QProcess process;
        start(process, arguments(list.join(';').toLatin1(), perMail) + extra);
        // After mail k, and then somewhere inside the next one.
        const QByteArray after
            = QStringLiteral("Mail inviate: %1 di %2\n").arg(random.bounded(1, mails - 4)).arg(mails).toLatin1();
        QByteArray out;
        while (!out.contains(after) && process.waitForReadyRead(10000))
            out += process.readAllStandardOutput();
        ASSERT_TRUE(out.contains(after));
        // Up to 29 ms more, so that over many test runs the kill falls on different steps of a
        // mail: the envelope, the text, or the wait for the reply.
        QTest::qWait(random.bounded(0, 30));
        ::kill(static_cast<pid_t>(process.processId()), SIGKILL);
        ASSERT_TRUE(process.waitForFinished(10000));

        const QString report = files.filePath("rapporto.csv");
        // Neither list nor message nor server is passed: these come from the journal, which must
        // therefore have been complete on disk before the kill. SIGKILL leaves a process no chance
        // to write anything at its end.
        const Outcome o = run({"--resume", "--report", report, "--message-timeout", "2"});
        EXPECT_TRUE(o.out.contains(QRegularExpression(
            QStringLiteral("Riprendi l'invio interrotto del [0-9/]+ [0-9:]+: \\d+ destinatari su %1 ancora da servire")
                .arg(addresses))))
            << o.out.toStdString();
        const QList<QStringList> rows = reportRows(report);
        // The report covers the whole list, including the addresses that were served before the
        // kill.
        ASSERT_EQ(rows.size(), addresses);
        const QHash<QString, int> got = deliveries(peer);
        int uncertain = 0;
        for (int i = 0; i < addresses; ++i) {
            const QString& address = list.at(i);
            EXPECT_EQ(rows.at(i).at(0), address);
            if (rows.at(i).at(1) == "incerto") {
                // Listed, not sent again: the server has it once or not at all.
                ++uncertain;
                EXPECT_LE(got.value(address), 1) << address.toStdString();
                EXPECT_TRUE(o.out.contains("non reinviato (il server potrebbe avere già la mail): " + address));
            } else {
                EXPECT_EQ(rows.at(i).at(1), "accettato") << address.toStdString();
                EXPECT_EQ(got.value(address), 1) << address.toStdString();
            }
        }
        // At most the mails in flight when the run was killed.
        EXPECT_LE(uncertain, mostUncertain);
        // An uncertain recipient is not a success, so one is enough for exit code 1. How many
        // there are depends on the moment of the kill, hence no fixed code.
        EXPECT_EQ(o.exitCode, uncertain == 0 ? 0 : 1) << o.err.toStdString();
        // Each mail keeps the number of its batch.
        EXPECT_EQ(receivedMails(peer).last().subject, QStringLiteral("Lista %1").arg(mails));
    }
};

TEST_F(KilledRun, BatchesOfBlindCopiesResumeWithEveryAddressOnce)
{
    SmtpPeer::Options slow;
    slow.replyDelayMs = 2;
    // The one mail in flight when the run was killed.
    killAndResume(1000, 20, {}, slow, 20);
}

// Personal mails to a server that offers PIPELINING: up to two mails in flight, the one whose
// reply is awaited behind the next one's envelope and that next one.
TEST_F(KilledRun, PersonalMailsInFlightResumeWithEveryAddressOnce)
{
    SmtpPeer::Options options;
    options.replyDelayMs = 2;
    options.pipelining = true;
    // 200 single mails over one connection. The bound is 2, and not 1 as it would be without
    // pipelining, since a second mail may have been handed over before the reply to the first is
    // read.
    killAndResume(200, 1, {"--personal"}, options, 2);
}

TEST_F(SendCommand, ARateOf120SpacesTheMailsHalfASecondApart)
{
    startPeer();
    QElapsedTimer clock;
    clock.start();
    // 120 a minute is one mail every 500 ms. The first goes at once, so three mails take at least
    // two gaps, or 1000 ms, however quick the server is.
    const Outcome o = run(arguments(numbered(3).join(';').toLatin1(), 1) + QStringList{"--rate", "120"});
    const qint64 elapsed = clock.elapsed();
    EXPECT_EQ(o.exitCode, 0) << o.err.toStdString();
    // Three mails, the second and the third each half a second after the one before.
    EXPECT_GE(elapsed, 1000);
    // The time of a mail is read from the file in which the peer stored its envelope, so it is the
    // server's view and does not depend on what the command prints.
    QList<QDateTime> arrivals;
    for (int s = 1; s <= peer.sessionCount(); ++s)
        for (int k = 1; !peer.envelope(s, k).isEmpty(); ++k)
            arrivals.append(QFileInfo(QStringLiteral("%1/message-%2-%3.json").arg(peer.recordFolder()).arg(s).arg(k))
                                .lastModified());
    ASSERT_EQ(arrivals.size(), 3);
    // The mails start on the beat; when their final "." arrives varies by the milliseconds a
    // send takes.
    for (int i = 1; i < 3; ++i)
        EXPECT_GE(arrivals.at(i - 1).msecsTo(arrivals.at(i)), 450) << i;
    // The pace is the run's rhythm, not news.
    EXPECT_FALSE(o.out.contains("In attesa")) << o.out.toStdString();
    EXPECT_TRUE(o.out.contains(QRegularExpression("Mail inviate: 1 di 3, fine prevista alle \\d\\d:\\d\\d\n")))
        << o.out.toStdString();
}

TEST_F(SendCommand, TheDailyLimitStopsTheRunAndLaterRunsUntilTheBudgetHasRoom)
{
    startPeer();
    const QStringList addresses = numbered(1000);
    const QStringList command = arguments(addresses.join(';').toLatin1(), 100) + QStringList{"--daily-limit", "250"};
    auto recipients = [this] {
        QStringList all;
        for (int s = 1; s <= peer.sessionCount(); ++s)
            for (int k = 1; !peer.envelope(s, k).isEmpty(); ++k)
                for (const QJsonValue& to :
                     QJsonDocument::fromJson(peer.envelope(s, k)).object().value("rcpt_tos").toArray())
                    all.append(to.toString());
        return all;
    };

    const Outcome first = run(command);
    // Code 3 marks a run that is in order but out of budget. It differs from 1, for mails that
    // failed, and 2, for input that was refused, so a script knows that it can resume later.
    EXPECT_EQ(first.exitCode, 3) << first.err.toStdString();
    EXPECT_TRUE(first.err.contains("limite giornaliero raggiunto: riprendere con --resume")) << first.err.toStdString();
    // Two whole mails and the 50 recipients the budget had left.
    EXPECT_EQ(recipients(), addresses.mid(0, 250));

    // The budget outlives the process: a new run on the same data folder finds it spent, and so
    // does a resumed one. Both end with code 3, and the server's total stays at 250.
    const Outcome again = run(command);
    EXPECT_EQ(again.exitCode, 3) << again.err.toStdString();
    const Outcome resumed = run({"--resume", "--daily-limit", "250"});
    EXPECT_EQ(resumed.exitCode, 3) << resumed.err.toStdString();
    EXPECT_TRUE(resumed.err.contains("limite giornaliero raggiunto: riprendere con --resume"));
    EXPECT_EQ(recipients().size(), 250);
}

TEST_F(SendCommand, RecipientsRefusedAsUnknownGoToTheExclusionListOnce)
{
    SmtpPeer::Options refusing;
    // The codes differ on purpose. 5.1.1 says that the mailbox does not exist, 5.7.1 that the
    // server refuses to pass the mail on. The address may still be good in the second case, so
    // just u2 belongs in the exclusion list.
    refusing.recipientReplies = {{"u2@esempio.it", "550 5.1.1 <u2@esempio.it>: Recipient address rejected: user unknown"},
                                 {"u3@esempio.it", "550 5.7.1 <u3@esempio.it>: Relay access denied"}};
    ASSERT_TRUE(peer.start(refusing)) << peer.error().toStdString();
    const QString exclusions = files.filePath("esclusi.txt");
    const QStringList command = arguments(numbered(4).join(';').toLatin1(), 4)
                                + QStringList{"--exclude", exclusions, "--exclude-refused"};

    const Outcome first = run(command);
    EXPECT_EQ(first.exitCode, 1) << first.err.toStdString();
    EXPECT_TRUE(first.out.contains(
        QStringLiteral("1 destinatario inesistente aggiunto alla lista di esclusione \"%1\".\n").arg(exclusions)))
        << first.out.toStdString();
    const QByteArray expected = "# aggiunti da Vandoro il " + QDate::currentDate().toString("dd/MM/yyyy").toUtf8()
                                + "\nu2@esempio.it\n";
    QFile file(exclusions);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), expected);
    // The same object opens the file again after the second run, and a QFile that is still open
    // cannot be opened anew.
    file.close();

    // The next run leaves it out at load; the refusal by policy is no unknown user.
    const Outcome second = run(command);
    // Still 1, because u3 is on no list and gets refused a second time. The unchanged file shows
    // that u2 was not entered twice and that no empty heading was added.
    EXPECT_EQ(second.exitCode, 1) << second.err.toStdString();
    EXPECT_FALSE(second.out.contains("lista di esclusione")) << second.out.toStdString();
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), expected);
    const QHash<QString, int> got = deliveries(peer);
    EXPECT_EQ(got.value("u1@esempio.it"), 2);
    EXPECT_EQ(got.value("u2@esempio.it"), 0);
    EXPECT_EQ(got.value("u4@esempio.it"), 2);
}

TEST_F(SendCommand, ACorruptJournalOrARunHoldingTheLockRefusesTheRun)
{
    startPeer();
    // Another run holds the lock: nothing is sent.
    qputenv("XDG_DATA_HOME", dataDir.path().toUtf8());
    QString error;
    // The test takes the lock in the data folder that the child will use, so the command meets it
    // just as it would meet another program's run.
    std::unique_ptr<RunLock> lock = RunLock::Acquire(error);
    qunsetenv("XDG_DATA_HOME");
    ASSERT_TRUE(lock) << error.toStdString();
    const Outcome held = run(arguments(numbered(3).join(';').toLatin1(), 1));
    EXPECT_EQ(held.exitCode, 2);
    EXPECT_TRUE(held.err.startsWith("Un altro invio è in corso")) << held.err.toStdString();
    EXPECT_EQ(peer.sessionCount(), 0);
    // Released before the second half. Otherwise that run would be refused because of the lock,
    // and the damaged journal would not be reached.
    lock.reset();

    const QString folder = dataDir.filePath("Vandoro/runs");
    QDir().mkpath(folder);
    writeFile(folder + "/20260302-090000-000-001.journal", "vandoro-journal 1\n{\"perMail\":1}\n[\"r\",0]\n");
    const Outcome corrupt = run({"--resume"});
    EXPECT_EQ(corrupt.exitCode, 2);
    // A journal that does not read properly must not be resumed on a guess: resuming wrongly could
    // mail people twice. The run ends with code 2, before a connection.
    EXPECT_TRUE(corrupt.err.contains("è danneggiato e non può essere usato")) << corrupt.err.toStdString();
    EXPECT_EQ(peer.sessionCount(), 0);
}

// The window's runs: retries, the lock of the runs, stop and resume from the journal.

TEST_F(WholeRun, AGreylistingServerGetsEveryRecipientFromTheWindowAfterTheRetry)
{
    SmtpPeer::Options greylisting;
    greylisting.greylist = true;
    ASSERT_TRUE(peer.start(greylisting)) << peer.error().toStdString();
    openWindow();
    // The second value is the wait before a retry in seconds: 1 here, and 60 in the tests that
    // break off the wait. The time check below shows that the run did wait.
    w->setRetryPolicy(5, 1);
    fill(numbered(4).join(';').toLatin1(), "Notizie", 2);
    QElapsedTimer clock;
    clock.start();
    QTest::mouseClick(w->cmdSend, Qt::LeftButton);

    EXPECT_GE(clock.elapsed(), 1000);
    const QHash<QString, int> got = deliveries(peer);
    for (const QString& address : numbered(4))
        EXPECT_EQ(got.value(address), 1) << address.toStdString();
    EXPECT_FALSE(w->lstStatus->findItems("Nuovo tentativo alle ", Qt::MatchStartsWith).isEmpty());
    EXPECT_TRUE(messages->shown.isEmpty()) << messages->shown.join('\n').toStdString();
    const QList<RunJournal::Entry> runs = RunJournal::List();
    ASSERT_EQ(runs.size(), 1);
    // The deferred recipients were served in the second round, so the journal is closed as
    // finished and nothing is offered at the next start.
    EXPECT_FALSE(runs.at(0).unfinished);
    EXPECT_EQ(runs.at(0).accepted, 4);
}

TEST_F(WholeRun, InterrompiEndsAWaitForARetryAtOnce)
{
    SmtpPeer::Options greylisting;
    greylisting.greylist = true;
    ASSERT_TRUE(peer.start(greylisting)) << peer.error().toStdString();
    openWindow();
    w->setRetryPolicy(5, 60);
    fill(numbered(2).join(';').toLatin1(), "Notizie", 2);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // The timer fires inside the run's wait, which keeps processing events. The label tells
        // that the run is between two tries and not in the middle of a mail.
        if (w->lblProgress->text().startsWith("Nuovo tentativo alle "))
            QTest::mouseClick(w->cmdSend, Qt::LeftButton);
    });
    poll.start(20);
    QElapsedTimer clock;
    clock.start();
    QTest::mouseClick(w->cmdSend, Qt::LeftButton);

    // Far less than the 60 seconds of the retry wait, so the click ended it. A wait that slept
    // through would fail here and not merely be slow.
    EXPECT_LT(clock.elapsed(), 2000);
    EXPECT_EQ(w->cmdSend->text(), "Invia");
    EXPECT_TRUE(receivedMails(peer).isEmpty());
    const QList<RunJournal::Entry> runs = RunJournal::List();
    ASSERT_EQ(runs.size(), 1);
    // The two recipients were put off and not refused for good, so they remain to be served and
    // the run can be resumed.
    EXPECT_TRUE(runs.at(0).unfinished);
}

TEST_F(WholeRun, AStopSignalDuringAWaitForARetryEndsTheRunInOrderAndTheProgram)
{
    SmtpPeer::Options greylisting;
    greylisting.greylist = true;
    ASSERT_TRUE(peer.start(greylisting)) << peer.error().toStdString();
    openWindow();
    StopSignals stopSignals;
    ASSERT_TRUE(stopSignals.ok());
    QObject::connect(&stopSignals, &StopSignals::Received, w.get(), &frmMain::StopSignal_Received);
    w->setRetryPolicy(5, 60);
    fill(numbered(2).join(';').toLatin1(), "Notizie", 2);
    bool raised = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // The timer goes on firing while the run ends, and the exchange keeps a second signal from
        // being raised.
        if (w->lblProgress->text().startsWith("Nuovo tentativo alle ") && !std::exchange(raised, true))
            ::kill(::getpid(), SIGTERM);
    });
    poll.start(20);
    QElapsedTimer clock;
    clock.start();
    QTest::mouseClick(w->cmdSend, Qt::LeftButton);

    EXPECT_TRUE(raised);
    EXPECT_LT(clock.elapsed(), 2000);
    EXPECT_EQ(ended, 1);
    // A run that is stopped while waiting is still logged once, although it has had no mail
    // accepted.
    EXPECT_EQ(logLines().size(), 1);
    const QList<RunJournal::Entry> runs = RunJournal::List();
    ASSERT_EQ(runs.size(), 1);
    EXPECT_TRUE(runs.at(0).unfinished);
}

TEST_F(WholeRun, ASecondRunIsRefusedWhileAnotherHoldsTheLockAndNothingIsSent)
{
    startPeer();
    openWindow();
    fill(numbered(3).join(';').toLatin1(), "Notizie", 1);
    QString error;
    // Held until the test ends. It is taken within the window's own process and must count all the
    // same.
    const std::unique_ptr<RunLock> lock = RunLock::Acquire(error);
    ASSERT_TRUE(lock) << error.toStdString();
    QTest::mouseClick(w->cmdSend, Qt::LeftButton);

    ASSERT_EQ(messages->shown.size(), 1);
    EXPECT_TRUE(messages->shown.at(0).startsWith("Un altro invio è in corso")) << messages->shown.at(0).toStdString();
    EXPECT_EQ(peer.sessionCount(), 0);
    EXPECT_EQ(w->cmdSend->text(), "Invia");
    EXPECT_TRUE(w->cmdSend->isEnabled());
    EXPECT_TRUE(logLines().isEmpty());
    // No journal was left behind, so the refusal comes before one is created. Otherwise the next
    // start would offer to resume a run that had not begun.
    EXPECT_TRUE(RunJournal::List().isEmpty());
}

TEST_F(WholeRun, AnInterruptedRunIsOfferedAtTheNextStartAndResumingSendsOnlyTheRest)
{
    SmtpPeer::Options slow;
    slow.replyDelayMs = 20;
    ASSERT_TRUE(peer.start(slow)) << peer.error().toStdString();
    openWindow();
    fill(numbered(6).join(';').toLatin1(), "Lista #", 1);
    int accepted = 0;
    QObject::connect(w->SendMailEngine(), &clsSendMail::SendSuccesful, [&] {
        // The click is posted and not made on the spot, so it arrives as an event after the signal
        // has been handled. The reply delay of 20 ms gives it time to take effect before the third
        // mail is complete.
        if (++accepted == 2)
            QTimer::singleShot(0, w.get(), [&] { QTest::mouseClick(w->cmdSend, Qt::LeftButton); });
    });
    QTest::mouseClick(w->cmdSend, Qt::LeftButton);
    ASSERT_EQ(receivedMails(peer).size(), 2);
    ASSERT_EQ(RunJournal::List().size(), 1);
    ASSERT_TRUE(RunJournal::List().at(0).unfinished);

    // The next start: the offer, answered "Sì", sends to the four left, with the run's inputs.
    w.reset();
    // The old window is gone, and the new one knows the run from its journal alone.
    openWindow();
    // Stands for something the user had typed before taking up the offer. The resumed run shows
    // its own subject in the field, read-only, and has to give this text back at the end.
    w->txtSubject->setText("Un altro oggetto");
    messages->answers = {true};
    bool frozenWhileRunning = false;
    QObject::connect(w->SendMailEngine(), &clsSendMail::SendSuccesful, [&] {
        frozenWhileRunning = w->txtSubject->isReadOnly() && w->txtSubject->text() == "Lista #";
    });
    w->OfferUnfinishedRun();

    ASSERT_GE(messages->shown.size(), 1);
    EXPECT_EQ(messages->shown.at(0),
              QStringLiteral("Riprendi l'invio interrotto del %1: 4 destinatari su 6 ancora da servire")
                  .arg(RunJournal::List().at(0).started.toString("dd/MM/yyyy HH:mm")));
    EXPECT_EQ(messages->shown.size(), 1) << messages->shown.join('\n').toStdString();
    const QList<Received> mails = receivedMails(peer);
    ASSERT_EQ(mails.size(), 6);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(mails.at(i).recipients, QStringList{numbered(6).at(i)});
        // Mails 3 to 6 keep the numbers they had in the first run. Counting again from the four
        // that were left would have sent "Lista 1" a second time to somebody else.
        EXPECT_EQ(mails.at(i).subject, QStringLiteral("Lista %1").arg(i + 1));
    }
    EXPECT_TRUE(frozenWhileRunning);
    EXPECT_EQ(w->txtSubject->text(), "Un altro oggetto");
    EXPECT_FALSE(w->txtSubject->isReadOnly());
    EXPECT_EQ(w->lblMail->text(), "Mail inviate: 6 di 6");
    EXPECT_FALSE(RunJournal::List().at(0).unfinished);
    // Nothing is left to offer.
    messages->shown.clear();
    w->OfferUnfinishedRun();
    EXPECT_TRUE(messages->shown.isEmpty());
}

TEST_F(WholeRun, ADamagedJournalIsSaidAndSetAsideWithoutSending)
{
    startPeer();
    openWindow();
    const QString folder = dataDir.filePath("Vandoro/runs");
    QDir().mkpath(folder);
    const QString journal = folder + "/20260302-090000-000-001.journal";
    QFile corrupt(journal);
    ASSERT_TRUE(corrupt.open(QIODevice::WriteOnly));
    corrupt.write("vandoro-journal 1\n{\"perMail\":1}\n[\"r\",0]\n");
    corrupt.close();
    messages->answers = {true};
    // The queued answer would accept an offer to resume. The checks show that nothing is sent all
    // the same.
    w->OfferUnfinishedRun();

    ASSERT_EQ(messages->shown.size(), 1);
    EXPECT_TRUE(messages->shown.at(0).contains("è danneggiato e non può essere usato")) << messages->shown.at(0).toStdString();
    EXPECT_EQ(peer.sessionCount(), 0);
    EXPECT_FALSE(QFile::exists(journal));
    // Renamed and not deleted, so its content can still be looked at. Under the new name it is no
    // longer found as a journal, which is why the second call has nothing to say.
    EXPECT_TRUE(QFile::exists(journal + ".danneggiato"));
    messages->shown.clear();
    w->OfferUnfinishedRun();
    EXPECT_TRUE(messages->shown.isEmpty());
}

TEST_F(WholeRun, AResumedRunThatLogsInNeedsThePasswordOfTheOptions)
{
    startPeer();
    openWindow();
    SendRun::Inputs inputs;
    inputs.server = "127.0.0.1";
    inputs.from = "redazione@esempio.it";
    inputs.subject = "Notizie";
    inputs.message = "Ciao\r\n";
    inputs.useAuthentication = true;
    inputs.username = "redazione";
    QString path;
    {
        // A run that ended before its first mail, as a crash would leave it.
        SendRun run(inputs, numbered(2), 1);
        QString error;
        ASSERT_TRUE(run.OpenJournal(RunConnection{}, error)) << error.toStdString();
        path = run.JournalPath();
    }

    messages->answers = {true};
    w->ResumeRun(path);
    // Two boxes: the offer, answered with yes, and then the request for the password. The run's
    // user name is known from the journal, but the new window's options hold no password.
    ASSERT_EQ(messages->shown.size(), 2) << messages->shown.join('\n').toStdString();
    EXPECT_EQ(messages->shown.at(1), "L'invio accede al server come redazione: serve la password. Scrivila in "
                                     "\"Opzioni...\", poi riprendi l'invio.");
    EXPECT_EQ(peer.sessionCount(), 0);
    // Refusing for want of a password does not use up the run: it stays open and can be resumed
    // once the password has been entered.
    EXPECT_TRUE(RunJournal::List().at(0).unfinished);
}

TEST_F(WholeRun, RecipientsRefusedAsUnknownUsersJoinTheExclusionListWhenTheOptionsSaySo)
{
    ASSERT_TRUE(peer.start(refusingTwoRecipients())) << peer.error().toStdString();
    MailingSettings mailing;
    mailing.exclusionFile = file("esclusi.txt", "gia@esempio.it\n");
    mailing.excludeRefused = true;
    IniSettingsStore settings(store.path());
    mailing.write(settings);
    openWindow();
    fill(numbered(6).join(';').toLatin1(), "Notizie", 3);
    QTest::mouseClick(w->cmdSend, Qt::LeftButton);

    QFile excluded(mailing.exclusionFile);
    ASSERT_TRUE(excluded.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = excluded.readAll().split('\n');
    // The old entry, the heading, two new addresses and the empty piece after the last line end.
    // The old content stays first, so new entries are appended.
    ASSERT_EQ(lines.size(), 5);
    EXPECT_EQ(lines.at(0), "gia@esempio.it");
    EXPECT_TRUE(lines.at(1).startsWith("# aggiunti da Vandoro il "));
    EXPECT_EQ(lines.mid(2, 2), (QList<QByteArray>{"u2@esempio.it", "u5@esempio.it"}));
    EXPECT_EQ(w->lstStatus->findItems("2 indirizzi rifiutati come utenti sconosciuti sono stati aggiunti alla lista "
                                      "di esclusione " + mailing.exclusionFile + ".",
                                      Qt::MatchExactly)
                  .size(),
              1);
}

TEST_F(WholeRun, TheDailyLimitOffersToStopAndTheRunIsLeftToResume)
{
    startPeer();
    MailingSettings mailing;
    // Two recipients a day against four mails of one: the run has to stop halfway. The single
    // queued answer agrees to stopping.
    mailing.recipientsPerDay = 2;
    IniSettingsStore settings(store.path());
    mailing.write(settings);
    openWindow();
    fill(numbered(4).join(';').toLatin1(), "Notizie", 1);
    messages->answers = {true};
    QTest::mouseClick(w->cmdSend, Qt::LeftButton);

    EXPECT_EQ(receivedMails(peer).size(), 2);
    ASSERT_GE(messages->shown.size(), 1);
    EXPECT_TRUE(messages->shown.at(0).startsWith("Limite giornaliero raggiunto: nuovi invii possibili dalle "))
        << messages->shown.at(0).toStdString();
    // The question comes up in the middle of the run, when the busy pointer is normally set, so
    // the pointer has to be taken back before it.
    EXPECT_FALSE(messages->busyPointer.at(0));
    EXPECT_EQ(w->lstStatus->findItems("Limite giornaliero raggiunto: ", Qt::MatchStartsWith).size(), 1);
    const QList<RunJournal::Entry> runs = RunJournal::List();
    ASSERT_EQ(runs.size(), 1);
    EXPECT_TRUE(runs.at(0).unfinished);
    EXPECT_EQ(runs.at(0).waiting, 2);
    // The budget is kept: resumed at once, the run sends nothing and stops again.
    messages->answers = {true, true};
    // Needs two answers: the first accepts the offer to resume, the second agrees to stop again at
    // the limit. That the queue ends up empty proves that both questions were asked.
    w->OfferUnfinishedRun();
    EXPECT_TRUE(messages->answers.isEmpty());
    EXPECT_EQ(receivedMails(peer).size(), 2);
    EXPECT_TRUE(RunJournal::List().at(0).unfinished);
}

namespace {

// A window run over the connections of "Opzioni...", batches of 4 or personal mails.
struct Connections {
    int connections;
    bool personal;
};

class ConnectionsRun : public WholeRun {
protected:
    // Must be called before openWindow, since the window reads these settings from the same store.
    // Fields that are not set here are written with their defaults.
    void remember(int connections, bool personal)
    {
        MailingSettings mailing;
        mailing.connections = connections;
        mailing.personal = personal;
        IniSettingsStore settings(store.path());
        mailing.write(settings);
    }
};

class WindowConnections : public ConnectionsRun, public ::testing::WithParamInterface<Connections> {};

}

TEST_P(WindowConnections, EveryAddressGetsOneMailAndTheRunIsCountedLoggedAndJournalledOnce)
{
    const auto [connections, personal] = GetParam();
    SmtpPeer::Options slow;
    // Slow replies keep the connections busy side by side. With instant ones, a single connection
    // could get through much of the list before the others had opened.
    slow.replyDelayMs = 10;
    ASSERT_TRUE(peer.start(slow)) << peer.error().toStdString();
    remember(connections, personal);
    openWindow();
    fill(numbered(30).join(';').toLatin1(), "Notizie", 4);
    // Personal mode ignores the 4 per mail and sends 30. In batches, 30 at 4 is seven full mails
    // and one of two, so 8.
    const int mails = personal ? 30 : 8;
    QTest::mouseClick(w->cmdSend, Qt::LeftButton);

    EXPECT_TRUE(messages->shown.isEmpty()) << messages->shown.join('\n').toStdString();
    const QHash<QString, int> got = deliveries(peer);
    EXPECT_EQ(got.size(), 30);
    for (const QString& address : numbered(30))
        EXPECT_EQ(got.value(address), 1) << address.toStdString();
    // Personal mails keep one session per connection; each batch opens its own.
    EXPECT_EQ(peer.sessionCount(), personal ? connections : mails);
    EXPECT_EQ(w->lblMail->text(), QStringLiteral("Mail inviate: %1 di %1").arg(mails));
    EXPECT_EQ(w->lblProgress->text(), "");
    EXPECT_EQ(w->cmdSend->text(), "Invia");
    EXPECT_TRUE(w->cmdSend->isEnabled());
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    const QStringList log = logLines();
    // However many connections share the work, the run is one: a single log line with the sum, and
    // a single journal.
    ASSERT_EQ(log.size(), 1);
    EXPECT_TRUE(log.at(0).endsWith(QStringLiteral(";%1;Notizie").arg(mails))) << log.at(0).toStdString();
    const QList<RunJournal::Entry> runs = RunJournal::List();
    ASSERT_EQ(runs.size(), 1);
    EXPECT_FALSE(runs.at(0).unfinished);
    EXPECT_EQ(runs.at(0).accepted, 30);
    // The steps every mail repeats are listed once: the list does not grow with the mails.
    QStringList lines;
    for (int row = 0; row < w->lstStatus->count(); ++row)
        lines.append(w->lstStatus->item(row)->text());
    // A set drops repeats, so equal sizes mean that no line occurs twice, although up to three
    // engines report the same steps.
    EXPECT_EQ(QSet<QString>(lines.begin(), lines.end()).size(), lines.size()) << lines.join('\n').toStdString();
    EXPECT_LT(lines.size(), 15) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines.contains("Sending Message...")) << lines.join('\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(OneOrThree, WindowConnections,
                         ::testing::Values(Connections{1, false}, Connections{1, true}, Connections{3, false},
                                           Connections{3, true}),
                         [](const ::testing::TestParamInfo<Connections>& info) {
                             // Gives names such as Batches1 or Personal3. GoogleTest needs them to
                             // be unique and made of letters, digits and underscores.
                             return std::string(info.param.personal ? "Personal" : "Batches")
                                    + std::to_string(info.param.connections);
                         });

namespace {

// How a run over three connections is stopped: "Interrompi" (false), or a stop signal (true).
class WindowConnectionsStop : public ConnectionsRun, public ::testing::WithParamInterface<bool> {};

}

TEST_P(WindowConnectionsStop, AStopEndsEverySessionInOrderAndResumingMailsEveryAddressOnce)
{
    const bool bySignal = GetParam();
    SmtpPeer::Options slow;
    slow.replyDelayMs = 30;
    ASSERT_TRUE(peer.start(slow)) << peer.error().toStdString();
    remember(3, false);
    openWindow();
    StopSignals stopSignals;
    ASSERT_TRUE(stopSignals.ok());
    QObject::connect(&stopSignals, &StopSignals::Received, w.get(), &frmMain::StopSignal_Received);
    fill(numbered(30).join(';').toLatin1(), "Notizie", 1);
    // Stopped once the counter has reached 3, while the other connections have mails under way.
    bool stopped = false;
    QTimer watch;
    watch.setInterval(5);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        // The counter's text is the sole source for the number here, so this works the same for
        // one engine or several. Before the first count the pattern finds no match and the timer
        // simply tries again.
        const QRegularExpressionMatch counter
            = QRegularExpression("^Mail inviate: (\\d+) di").match(w->lblMail->text());
        if (stopped || !counter.hasMatch() || counter.captured(1).toInt() < 3)
            return;
        stopped = true;
        if (bySignal)
            ::kill(::getpid(), SIGTERM);
        else
            QTest::mouseClick(w->cmdSend, Qt::LeftButton);
    });
    watch.start();
    QTest::mouseClick(w->cmdSend, Qt::LeftButton);
    watch.stop();

    ASSERT_TRUE(stopped);
    EXPECT_TRUE(messages->shown.isEmpty()) << messages->shown.join('\n').toStdString();
    // The server's own count is the yardstick. Log and journal must agree with it exactly, so
    // mails that were under way on the other connections at the stop may be neither forgotten nor
    // counted too early.
    const int accepted = int(receivedMails(peer).size());
    EXPECT_GE(accepted, 3);
    EXPECT_LT(accepted, 30);
    const QStringList log = logLines();
    ASSERT_EQ(log.size(), 1);
    EXPECT_TRUE(log.at(0).endsWith(QStringLiteral(";%1;Notizie").arg(accepted))) << log.at(0).toStdString();
    ASSERT_EQ(RunJournal::List().size(), 1);
    EXPECT_TRUE(RunJournal::List().at(0).unfinished);
    EXPECT_EQ(RunJournal::List().at(0).accepted, accepted);
    // After a signal the old window has ended and given up its engine, so a new one has to make
    // the offer. After "Interrompi" the same window stays usable and can resume the run itself.
    if (bySignal) {
        EXPECT_EQ(ended, 1);
        EXPECT_EQ(w->SendMailEngine(), nullptr);
        // The next start offers the run.
        openWindow();
    } else {
        EXPECT_EQ(w->lstStatus->item(w->lstStatus->count() - 1)->text(),
                  QStringLiteral("Invio interrotto: %1 mail accettate dal server.").arg(accepted));
        EXPECT_EQ(w->cmdSend->text(), "Invia");
        EXPECT_TRUE(w->cmdSend->isEnabled());
        EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    }

    messages->answers = {true};
    w->OfferUnfinishedRun();
    // Counts over both runs, the stopped and the resumed one. Exactly one mail per address shows
    // that the stop left no mail in doubt on any of the three sessions.
    const QHash<QString, int> got = deliveries(peer);
    for (const QString& address : numbered(30))
        EXPECT_EQ(got.value(address), 1) << address.toStdString();
    EXPECT_FALSE(RunJournal::List().at(0).unfinished);
}

INSTANTIATE_TEST_SUITE_P(InterrompiOrSignal, WindowConnectionsStop,
                         ::testing::Values(false, true), [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "StopSignal" : "Interrompi");
                         });

TEST_F(ConnectionsRun, TheDailyLimitAsksOnceOverThreeConnectionsAndTheRunIsLeftToResume)
{
    startPeer();
    MailingSettings mailing;
    mailing.connections = 3;
    // Two recipients for three connections: they draw on one common budget. With a budget each, up
    // to six mails could have gone out.
    mailing.recipientsPerDay = 2;
    IniSettingsStore settings(store.path());
    mailing.write(settings);
    openWindow();
    fill(numbered(6).join(';').toLatin1(), "Notizie", 1);
    messages->answers = {true};
    QTest::mouseClick(w->cmdSend, Qt::LeftButton);

    EXPECT_EQ(receivedMails(peer).size(), 2);
    // The question once, then the run's summary.
    ASSERT_EQ(messages->shown.size(), 2) << messages->shown.join('\n').toStdString();
    EXPECT_TRUE(messages->shown.at(0).startsWith("Limite giornaliero raggiunto: nuovi invii possibili dalle "))
        << messages->shown.at(0).toStdString();
    EXPECT_FALSE(messages->busyPointer.at(0));
    EXPECT_TRUE(messages->shown.at(1).contains("Accettati: 2, rifiutati: 0, falliti: 0, incerti: 0, in attesa: 4"))
        << messages->shown.at(1).toStdString();
    EXPECT_EQ(w->lstStatus->findItems("Limite giornaliero raggiunto: ", Qt::MatchStartsWith).size(), 1);
    EXPECT_EQ(w->cmdSend->text(), "Invia");
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    const QList<RunJournal::Entry> runs = RunJournal::List();
    ASSERT_EQ(runs.size(), 1);
    EXPECT_TRUE(runs.at(0).unfinished);
    // Six less the two sent. They remain pending in the journal and are neither failed nor
    // uncertain, so a later resume can serve them.
    EXPECT_EQ(runs.at(0).waiting, 4);
    ASSERT_EQ(logLines().size(), 1);
    EXPECT_TRUE(logLines().at(0).endsWith(";2;Notizie")) << logLines().at(0).toStdString();
}
