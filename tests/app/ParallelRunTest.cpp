// vandoro-send with --connections: several sessions share one run against the recording peer.

#include "app/RunJournal.h"
#include "app/SendRun.h"
#include "engine/clsSendMail.h"
#include "platform/EngineServices.h"
#include "platform/SettingsStore.h"
#include "tests/support/SmtpPeer.h"
#include "tests/support/TempFiles.h"
#include "tests/support/NumberedAddresses.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <sys/types.h>

namespace {

// The exit code is -1 when the program crashed, so it matches none of the codes the tests expect.
struct Outcome {
    int exitCode = -1;
    QString out;
    QString err;
};

// One kept message: its envelope's recipients and its subject.
struct Kept {
    QStringList recipients;
    QString subject;
};

// Runs the real program as a child process and judges it from outside: by its output, by what the
// peer kept, by the send log and by the run's journal. Each test has its own peer and folders, so
// nothing carries over from one test to the next.
class ParallelSend : public ::testing::Test {
protected:
    // The variables point settings, log and journal at this fixture's folders, and a password set
    // on the machine is kept out. Two starts within one test share these folders, which is how a
    // resumed run finds the journal of the stopped one.
    void start(QProcess& process, const QStringList& arguments)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("VANDORO_PASSWORD");
        env.insert("XDG_CONFIG_HOME", store.path());
        env.insert("VANDORO_SENDLOG_DIR", logDir.path());
        env.insert("XDG_DATA_HOME", dataDir.path());
        process.setProcessEnvironment(env);
        process.start(VANDORO_SEND_PATH, arguments);
    }
    Outcome run(const QStringList& arguments)
    {
        QProcess process;
        start(process, arguments);
        process.waitForFinished(60000);
        return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                QString::fromUtf8(process.readAllStandardOutput()), QString::fromUtf8(process.readAllStandardError())};
    }
    // The peer must be started before this is called, since its port goes into the arguments. The
    // "#" in the subject becomes the mail's number, which lets a test tell the batches apart. The
    // short timeouts are in seconds.
    QStringList arguments(int recipients, int perMail, int connections)
    {
        return {"--server",       "127.0.0.1",
                "--from",         "redazione@esempio.it",
                "--from-name",    "Redazione",
                "--list",         writeFile(files, "lista.txt", numbered(recipients).join(';').toLatin1()),
                "--subject",      "Lista #",
                "--message",      writeFile(files, "mail.txt", "Le notizie del mese."),
                "--per-mail",     QString::number(perMail),
                "--port",         QString::number(peer.port()),
                "--connections",  QString::number(connections),
                "--connect-timeout", "2",
                "--message-timeout", "2"};
    }
    // Every message the peer kept, over all its sessions.
    QList<Kept> kept() const
    {
        QList<Kept> messages;
        // Sessions and their messages are numbered from 1, and an empty envelope marks the end of
        // a session.
        for (int s = 1; s <= peer.sessionCount(); ++s) {
            for (int k = 1; !peer.envelope(s, k).isEmpty(); ++k) {
                Kept message;
                for (const QJsonValue& r :
                     QJsonDocument::fromJson(peer.envelope(s, k)).object().value("rcpt_tos").toArray())
                    message.recipients.append(r.toString());
                // Header lines end in CR LF, so the CR is matched outside the group and stays out
                // of the captured subject.
                const QRegularExpressionMatch subject
                    = QRegularExpression("(?m)^Subject: (.*)\r$").match(QString::fromUtf8(peer.message(s, k)));
                message.subject = subject.captured(1);
                messages.append(message);
            }
        }
        return messages;
    }
    // Counts how often each address appears in the envelopes of kept messages, over all sessions
    // since the peer started. An address that was never served has no entry, and value() then
    // gives 0.
    QHash<QString, int> deliveries() const
    {
        QHash<QString, int> count;
        for (const Kept& message : kept())
            for (const QString& r : message.recipients)
                ++count[r];
        return count;
    }
    // A log that does not open gives an empty list, so a check for one line fails rather than
    // crashes.
    QStringList logLines() const
    {
        QFile log(logDir.filePath("sendlog.log"));
        if (!log.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(log.readAll()).split(QRegularExpression("\r?\n"), Qt::SkipEmptyParts);
    }
    // The most recent run's journal, read back.
    RunRecord journal()
    {
        // The journal is looked up in this process, not in the child, so the variable must name
        // the child's data folder during the search. The entry found carries its own path, so
        // reading it no longer needs the variable.
        qputenv("XDG_DATA_HOME", dataDir.path().toUtf8());
        const std::optional<RunJournal::Entry> latest = RunJournal::MostRecent();
        qunsetenv("XDG_DATA_HOME");
        RunRecord record;
        QString error;
        // If there is no entry, Read is not called and the path is not touched; the failure is
        // noted and an empty record goes back to the test.
        EXPECT_TRUE(latest && RunJournal::Read(latest->path, record, error)) << error.toStdString();
        return record;
    }

    SmtpPeer peer;
    QTemporaryDir files;
    QTemporaryDir store;
    QTemporaryDir logDir;
    QTemporaryDir dataDir;
};

}

TEST_F(ParallelSend, FourConnectionsServeEveryRecipientOnceAndCountEveryMail)
{
    SmtpPeer::Options slow;
    slow.replyDelayMs = 2;
    ASSERT_TRUE(peer.start(slow)) << peer.error().toStdString();
    // 400 recipients at 10 per mail make 40 mails, shared among four connections.
    const Outcome o = run(arguments(400, 10, 4));
    ASSERT_EQ(o.exitCode, 0) << o.err.toStdString();
    EXPECT_TRUE(o.out.contains("Mail inviate: 0 di 40\n"));
    EXPECT_TRUE(o.out.contains("Mail inviate: 40 di 40\n"));
    // One counter line per mail, each count once.
    const QStringList counters = o.out.split('\n').filter(QRegularExpression("^Mail inviate: "));
    // The counter runs from 0 to 40, which is 41 lines. The set below has the same size only if no
    // count was printed twice, as could happen if two sessions reported the same number.
    EXPECT_EQ(counters.size(), 41);
    EXPECT_EQ(QSet<QString>(counters.begin(), counters.end()).size(), 41);

    const QList<Kept> messages = kept();
    ASSERT_EQ(messages.size(), 40);
    QSet<QString> subjects;
    for (const Kept& message : messages) {
        EXPECT_EQ(message.recipients.size(), 10);
        subjects.insert(message.subject);
    }
    // Each batch went once, under its own number.
    EXPECT_EQ(subjects.size(), 40);
    EXPECT_TRUE(subjects.contains("Lista 1") && subjects.contains("Lista 40"));
    const QHash<QString, int> got = deliveries();
    EXPECT_EQ(got.size(), 400);
    for (const QString& address : numbered(400))
        EXPECT_EQ(got.value(address), 1) << address.toStdString();

    // The four sessions share one log line. It carries the number of mails accepted and the
    // subject as it was given, with "#" still in place.
    const QStringList log = logLines();
    ASSERT_EQ(log.size(), 1);
    EXPECT_TRUE(log.at(0).endsWith(";40;Lista #")) << log.at(0).toStdString();
    const RunRecord record = journal();
    EXPECT_EQ(record.endReason, "done");
    EXPECT_EQ(record.mails, 40);
    EXPECT_EQ(record.mailsAccepted, 40);
    EXPECT_EQ(record.Count(RunRecipient::Accepted), 400);
}

TEST_F(ParallelSend, PersonalMailsKeepOneConnectionPerSession)
{
    ASSERT_TRUE(peer.start()) << peer.error().toStdString();
    const Outcome o = run(arguments(24, 1, 3) + QStringList{"--personal"});
    ASSERT_EQ(o.exitCode, 0) << o.err.toStdString();
    EXPECT_TRUE(o.out.contains("Mail inviate: 24 di 24\n"));
    // 24 mails over at most three sessions means that connections are reused from mail to mail; a
    // session for each mail would give 24.
    EXPECT_LE(peer.sessionCount(), 3);
    const QHash<QString, int> got = deliveries();
    EXPECT_EQ(got.size(), 24);
    for (const QString& address : numbered(24))
        EXPECT_EQ(got.value(address), 1) << address.toStdString();
}

TEST_F(ParallelSend, RefusalsAndGreylistingAreSettledExactlyForEachRecipient)
{
    SmtpPeer::Options options;
    options.greylist = true;
    options.refuse = QStringList{"u3@esempio.it", "u17@esempio.it", "u40@esempio.it"};
    ASSERT_TRUE(peer.start(options)) << peer.error().toStdString();
    const QString report = files.filePath("rapporto.csv");
    // Mails of five mix refused and accepted recipients, so one refusal must not decide the fate
    // of the others in its mail. The delay of one second keeps the retry after greylisting short.
    const Outcome o = run(arguments(40, 5, 4) + QStringList{"--retry-delay", "1", "--report", report});
    EXPECT_EQ(o.exitCode, 1) << o.err.toStdString();
    EXPECT_TRUE(o.out.contains("Nuovo tentativo alle ")) << o.out.toStdString();

    QFile file(report);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The first row of the report is its header and is dropped, which leaves one row for each
    // recipient.
    const QStringList rows = QString::fromUtf8(file.readAll()).split("\r\n", Qt::SkipEmptyParts).mid(1);
    ASSERT_EQ(rows.size(), 40);
    const QHash<QString, int> got = deliveries();
    for (int i = 0; i < 40; ++i) {
        const QString address = numbered(40).at(i);
        const bool refused = options.refuse.contains(address);
        // Rows follow the order of the list, whichever connection served the address. The first
        // two columns are the address and its final state; a temporary refusal that later
        // succeeded shows as accepted.
        EXPECT_EQ(rows.at(i).section(',', 0, 1), address + (refused ? ",rifiutato" : ",accettato"));
        EXPECT_EQ(got.value(address), refused ? 0 : 1) << address.toStdString();
    }
    const RunRecord record = journal();
    EXPECT_EQ(record.endReason, "done");
    EXPECT_EQ(record.Count(RunRecipient::Accepted), 37);
    EXPECT_EQ(record.Count(RunRecipient::Refused), 3);
}

TEST_F(ParallelSend, AStopSignalEndsEverySessionAndTheRunResumesWithEveryAddressOnce)
{
    SmtpPeer::Options slow;
    // The slow replies leave most of the 60 mails still to go when the signal arrives.
    slow.replyDelayMs = 30;
    ASSERT_TRUE(peer.start(slow)) << peer.error().toStdString();
    QProcess process;
    start(process, arguments(60, 1, 4));
    QByteArray out;
    // Gathers output until six mails are counted, so the signal lands in the middle of the run.
    // The line end in the text makes sure the whole line has arrived. If no output comes for ten
    // seconds the loop ends and the check below fails.
    while (!out.contains("Mail inviate: 6 di 60\n") && process.waitForReadyRead(10000))
        out += process.readAllStandardOutput();
    ASSERT_TRUE(out.contains("Mail inviate: 6 di 60\n"));
    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    ASSERT_TRUE(process.waitForFinished(10000));
    // A process killed by the signal itself would report a crash; a normal exit shows that the
    // program handled SIGTERM and closed the run on its own.
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 1);
    EXPECT_TRUE(process.readAllStandardError().contains("Invio interrotto"));

    // Every session ended without a half mail: what the server kept is journalled as accepted,
    // and nothing journalled waiting reached it.
    const RunRecord stopped = journal();
    EXPECT_EQ(stopped.endReason, "interrupted");
    const QHash<QString, int> before = deliveries();
    int accepted = 0;
    for (const RunRecipient& r : stopped.recipients) {
        EXPECT_NE(r.state, RunRecipient::InFlight) << r.address.toStdString();
        // Any state other than pending must match exactly one kept message. A pending address that
        // had been delivered would get a second copy on resuming.
        EXPECT_EQ(before.value(r.address), r.state == RunRecipient::Pending ? 0 : 1) << r.address.toStdString();
        if (r.state == RunRecipient::Accepted)
            ++accepted;
    }
    // Six mails were already counted before the signal, and fewer than 60 shows that the stop took
    // effect. With one recipient per mail, accepted recipients and accepted mails are the same
    // number.
    EXPECT_GE(accepted, 6);
    EXPECT_LT(accepted, 60);
    EXPECT_EQ(stopped.mailsAccepted, accepted);
    ASSERT_EQ(logLines().size(), 1);
    EXPECT_TRUE(logLines().at(0).endsWith(QStringLiteral(";%1;Lista #").arg(accepted)));

    // No list, server or subject is given here, so they have to come from the journal. The peer
    // was never restarted and its counts cover both runs: a count of 1 for every address rules out
    // both a loss and a repeat.
    const Outcome resumed = run({"--resume", "--connections", "4", "--message-timeout", "2"});
    EXPECT_EQ(resumed.exitCode, 0) << resumed.err.toStdString();
    const QHash<QString, int> got = deliveries();
    for (const QString& address : numbered(60))
        EXPECT_EQ(got.value(address), 1) << address.toStdString();
    const RunRecord finished = journal();
    EXPECT_EQ(finished.endReason, "done");
    EXPECT_EQ(finished.Count(RunRecipient::Accepted), 60);
    EXPECT_EQ(finished.mailsAccepted, 60);
}

// Personal mails to a server that offers PIPELINING leave each mail in flight until the next
// one has gone behind it: a refused ".", a temporary failure retried, a recipient refused and a
// connection dropped after a ".", each settled exactly.
class PersonalInFlight : public ParallelSend {
protected:
    // The expected totals do not depend on the number of connections. Of 12 recipients, two are
    // refused, one fails after its retry and one ends uncertain, which leaves 8 accepted.
    void check(int connections)
    {
        SmtpPeer::Options options;
        options.pipelining = true;
        options.finalReplies = {{"u2@esempio.it", "554 5.7.1 Rejected"}, {"u5@esempio.it", "451 4.3.0 Try later"}};
        options.refuse = {"u7@esempio.it"};
        // The ninth message kept, and the connection dropped before its reply.
        options.dropAfterData = 9;
        ASSERT_TRUE(peer.start(options)) << peer.error().toStdString();
        const QString report = files.filePath("rapporto.csv");
        const Outcome o = run(arguments(12, 1, connections)
                              + QStringList{"--personal", "--retries", "1", "--retry-delay", "1", "--report", report});
        EXPECT_EQ(o.exitCode, 1) << o.err.toStdString();
        // The total in the line is 12 until the retry adds a mail and makes it 13, and the refusal
        // may be printed on either side of that moment.
        EXPECT_TRUE(o.out.contains(QRegularExpression("Mail \\d+ di 1[23]: 554 5.7.1 Rejected"))) << o.out.toStdString();
        // The same temporary reply appears twice: for the first attempt and for the single retry
        // allowed.
        EXPECT_EQ(o.out.count(QRegularExpression("Mail \\d+ di 1[23]: 451 4.3.0 Try later")), 2) << o.out.toStdString();

        QFile file(report);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QStringList rows = QString::fromUtf8(file.readAll()).split("\r\n", Qt::SkipEmptyParts).mid(1);
        ASSERT_EQ(rows.size(), 12);
        const QHash<QString, int> got = deliveries();
        int uncertain = 0;
        for (int i = 0; i < 12; ++i) {
            const QString address = numbered(12).at(i);
            const QString state = rows.at(i).section(',', 1, 1);
            if (address == "u2@esempio.it" || address == "u7@esempio.it")
                EXPECT_EQ(state, "rifiutato");
            else if (address == "u5@esempio.it")
                EXPECT_EQ(state, "fallito");
            else if (state == "incerto")
                ++uncertain;
            else
                EXPECT_EQ(state, "accettato") << address.toStdString();
            // Kept once when accepted or uncertain (the dropped one was kept), never otherwise.
            EXPECT_EQ(got.value(address), state == "accettato" || state == "incerto" ? 1 : 0) << address.toStdString();
        }
        EXPECT_EQ(uncertain, 1);
        const RunRecord record = journal();
        EXPECT_EQ(record.endReason, "done");
        EXPECT_EQ(record.Count(RunRecipient::Accepted), 8);
        // The lost reply may be journalled under either state, so the two counts are added.
        EXPECT_EQ(record.Count(RunRecipient::Uncertain) + record.Count(RunRecipient::InFlight), 1);
        // Every mail counted once, the retry of u5 as a mail of its own.
        EXPECT_EQ(record.mails, 13);
        EXPECT_EQ(record.mailsAccepted, 8);
        ASSERT_EQ(logLines().size(), 1);
        EXPECT_TRUE(logLines().at(0).endsWith(";8;Lista #")) << logLines().at(0).toStdString();
    }
};

TEST_F(PersonalInFlight, OverOneConnection)
{
    check(1);
}

// With three sessions the mails settle in no fixed order, yet the same totals must come out.
TEST_F(PersonalInFlight, OverThreeConnections)
{
    check(3);
}

// The mails in flight count against the daily budget until they are settled: exactly the
// budget goes, over one connection and over three.
TEST_F(PersonalInFlight, TheDailyLimitLetsExactlyItsBudgetGo)
{
    SmtpPeer::Options options;
    options.pipelining = true;
    ASSERT_TRUE(peer.start(options)) << peer.error().toStdString();
    // Both runs go to the same peer, whose counts keep growing, so the expected total is 7 after
    // the first run and 14 after the second.
    int sent = 0;
    for (const int connections : {1, 3}) {
        SCOPED_TRACE(connections);
        // Each run has a day of its own.
        QDir(dataDir.path()).removeRecursively();
        QDir(store.path()).removeRecursively();
        const Outcome o = run(arguments(20, 1, connections) + QStringList{"--personal", "--daily-limit", "7"});
        // Exit code 3 marks a run ended by the daily limit, apart from the 1 seen for refusals and
        // interruptions.
        EXPECT_EQ(o.exitCode, 3) << o.err.toStdString();
        sent += 7;
        const QHash<QString, int> got = deliveries();
        int total = 0;
        for (const int n : got)
            total += n;
        EXPECT_EQ(total, sent);
        const RunRecord record = journal();
        EXPECT_EQ(record.endReason, "daily-limit");
        EXPECT_EQ(record.Count(RunRecipient::Accepted), 7);
        // 20 recipients less the 7 sent leave 13 waiting, none of them marked as refused or
        // failed.
        EXPECT_EQ(record.Count(RunRecipient::Pending), 13);
    }
}

// A size refusal of a mail in flight stops the run: the mail whose envelope went behind it
// ends without its data and stays pending, as do the rest.
TEST_F(PersonalInFlight, APermanentRefusalOfAMailInFlightStopsTheRun)
{
    SmtpPeer::Options options;
    options.pipelining = true;
    options.finalReplies = {{"u3@esempio.it", "552 5.3.4 Message size exceeds fixed limit"}};
    ASSERT_TRUE(peer.start(options)) << peer.error().toStdString();
    const Outcome o = run(arguments(6, 1, 1) + QStringList{"--personal"});
    EXPECT_EQ(o.exitCode, 1) << o.err.toStdString();
    // The refusal ends the run, so its text reaches the error output once and is not repeated for
    // the mails behind it.
    EXPECT_EQ(o.err.count("552 5.3.4 Message size exceeds fixed limit"), 1) << o.err.toStdString();
    const QHash<QString, int> got = deliveries();
    EXPECT_EQ(got.size(), 2);
    EXPECT_EQ(got.value("u1@esempio.it"), 1);
    EXPECT_EQ(got.value("u2@esempio.it"), 1);
    const RunRecord record = journal();
    EXPECT_EQ(record.endReason, "permanent-failure");
    EXPECT_EQ(record.Count(RunRecipient::Accepted), 2);
    EXPECT_EQ(record.Count(RunRecipient::Refused), 1);
    // The fourth to sixth recipients stay pending. The count of mails below is 3, two accepted and
    // one refused, so the one whose envelope had already gone is not among them.
    EXPECT_EQ(record.Count(RunRecipient::Pending), 3);
    EXPECT_EQ(record.mails, 3);
    EXPECT_EQ(record.mailsAccepted, 2);
}

// The limits see the mails under way on every connection: a budget of 25 recipients lets
// exactly 25 go, in five mails of five, however the four connections overlap.
TEST(ParallelRunLimits, TheLimitsHoldForTheSumOfTheConnections)
{
    SmtpPeer peer;
    SmtpPeer::Options slow;
    // Slow enough that the connections' mails overlap however late their threads start.
    slow.replyDelayMs = 20;
    ASSERT_TRUE(peer.start(slow)) << peer.error().toStdString();
    QTemporaryDir store;
    SendRun::Inputs inputs;
    inputs.server = QStringLiteral("127.0.0.1");
    inputs.from = QStringLiteral("redazione@esempio.it");
    inputs.subject = QStringLiteral("Lista #");
    inputs.message = QStringLiteral("Le notizie del mese.\r\n");
    // 60 recipients at 5 per mail make 12 mails, more than the budget allows.
    SendRun run(inputs, numbered(60), 5);

    int charged = 0;
    int mostAsked = 0;
    LimitGate gate;
    // The number asked about includes mails still under way on other connections. With 15 charged
    // and one mail of 5 in flight, the next asks for 10 and passes, as 15 + 10 = 25. One more asks
    // for 15, and 30 is over the budget, so the run stops.
    gate.before = [&](int recipients, const QDateTime&) {
        mostAsked = std::max(mostAsked, recipients);
        LimitDecision decision;
        if (charged + recipients > 25)
            decision.kind = LimitDecision::Stop;
        return decision;
    };
    gate.charge = [&](int recipients, const QDateTime&) { charged += recipients; };
    run.setLimits(gate);

    // The counter is atomic, so it stays exact even if engines are made on several threads at
    // once.
    std::atomic<int> made = 0;
    const int port = peer.port();
    // Each call builds a separate engine with its own settings store object, all over the same
    // temporary folder, so the connections share no engine.
    const SendRun::EngineMaker makeEngine = [&made, &store, port] {
        ++made;
        EngineServices services = EngineServices::real();
        services.settings = std::make_shared<IniSettingsStore>(store.path());
        auto engine = std::make_unique<clsSendMail>(services);
        engine->setSMTPPort(port);
        engine->setConnectTimeout(2);
        engine->setMessageTimeout(2);
        return engine;
    };
    run.ExecuteParallel(4, makeEngine, SendRun::Events());

    EXPECT_EQ(made, 4);
    EXPECT_EQ(run.stopReason(), SendRun::StopReason::DailyLimit);
    EXPECT_EQ(charged, 25);
    EXPECT_EQ(run.CountRecipients(RunRecipient::Accepted), 25);
    // Mails already let through are finished after the stop, which is why exactly 25 are accepted
    // and 60 - 25 = 35 wait.
    EXPECT_EQ(run.CountRecipients(RunRecipient::Pending), 35);
    EXPECT_EQ(run.Accepted(), 5);
    // Asked with the recipients of the mails under way.
    EXPECT_GT(mostAsked, 5);
    // Counts again from the peer's side, so the result does not rest on the run's own figures
    // alone.
    int kept = 0;
    for (int s = 1; s <= peer.sessionCount(); ++s)
        for (int k = 1; !peer.envelope(s, k).isEmpty(); ++k)
            ++kept;
    EXPECT_EQ(kept, 5);
}
