// vandoro-send: the window's send run from a shell, for scripts and scheduled jobs.
// Exit codes: 0 every recipient accepted, 1 some recipient not accepted or the run stopped, 2
// input refused (nothing sent), 3 the daily limit stopped the run (to resume later).
// The options and their checks are in SendOptions; here the run is set up, run and reported.

#include "app/DeliveryCheck.h"
#include "app/ExcludeRefused.h"
#include "app/RunJournal.h"
#include "app/RunLimits.h"
#include "app/SendOptions.h"
#include "app/SendRun.h"
#include "app/ServerOptions.h"
#include "engine/clsSendMail.h"
#include "platform/Clock.h"
#include "platform/DnsConfiguration.h"
#include "platform/EngineServices.h"
#include "platform/SettingsStore.h"
#include "platform/StopSignals.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

#include <unistd.h>

namespace {

// The whole text goes out, also past a NUL that a file's content may bring. One line at a time
// from the connections of a parallel run.
std::recursive_mutex outputLock;

void write(std::FILE* stream, const QString& text)
{
    const QByteArray bytes = (text + u'\n').toLocal8Bit();
    std::lock_guard<std::recursive_mutex> hold(outputLock);
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fflush(stream);
}

void out(const QString& text)
{
    write(stdout, text);
}

void err(const QString& text)
{
    write(stderr, text);
}

// Engine texts end their lines with CR LF; a terminal wants LF.
QString terminalLines(QString text)
{
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    while (text.endsWith(u'\n'))
        text.chop(1);
    return text;
}

// The engine's remembered settings, changed by what the command line gives: the engine keeps
// them, so they become the window's too.
void applySettings(clsSendMail& engine, const SendCommandLine& command)
{
    std::optional<int> port = command.port;
    if (command.tlsMode) {
        if (!port && engine.SMTPPort() == ServerOptions::usualPort(engine.TLSMode()))
            port = ServerOptions::usualPort(*command.tlsMode);
        engine.setTLSMode(*command.tlsMode);
    }
    if (command.caFile)
        engine.setTLSCAFile(*command.caFile);
    if (command.dkimDomain) {
        engine.setDKIMDomain(*command.dkimDomain);
        engine.setDKIMSelector(*command.dkimSelector);
        engine.setDKIMKeyFile(*command.dkimKeyFile);
    }
    if (port)
        engine.setSMTPPort(*port);
    if (command.connectTimeout)
        engine.setConnectTimeout(*command.connectTimeout);
    if (command.messageTimeout)
        engine.setMessageTimeout(*command.messageTimeout);
}

// "Verifica invio": one line per check (outcome, name, what to do, then what was found), exit 0
// when no check gives an error. The settings given are remembered as for a send; the server and
// sender checked are not.
int runCheck(const clsSendMail& remembered, const SendCommandLine& command)
{
    // Tests point the DNS look-ups at a server of their own.
    if (qEnvironmentVariableIsSet("VANDORO_RESOLV_CONF"))
        DnsConfiguration::setResolverFile(qEnvironmentVariable("VANDORO_RESOLV_CONF"));
    clsSendMail engine(DeliveryCheck::CheckServices());
    ServerOptions::fromEngine(remembered).applyConnection(engine);
    engine.setConnectTimeout(remembered.ConnectTimeout());
    engine.setSMTPHost(command.inputs.server);
    engine.setFrom(command.inputs.from);
    engine.setFromDisplayName(command.inputs.fromName);
    engine.setUseAuthentication(command.inputs.useAuthentication);
    const QList<DeliveryCheck::Row> rows = DeliveryCheck::Run(engine);
    for (const DeliveryCheck::Row& row : rows)
        out(QStringLiteral("%1\t%2\t%3%4")
                .arg(DeliveryCheck::OutcomeText(row.outcome), row.name, row.advice,
                     row.detail.isEmpty() ? QString() : QStringLiteral(" (") + row.detail + u')'));
    return DeliveryCheck::HasError(rows) ? SomeFailed : AllSent;
}

// The settings of the engines of a parallel run beyond the first: they take the first one's
// connection settings and remember nothing.
class NoSettings : public SettingsStore {
public:
    QString read(const QString&, const QString&, const QString&, const QString& defaultValue) const override
    {
        return defaultValue;
    }
    void write(const QString&, const QString&, const QString&, const QString&) override {}
};

// On a terminal the run's progress is one line that keeps being rewritten; every other line
// (a notice, a failure) clears it first. Elsewhere, plain lines as ever.
class Progress {
public:
    Progress() : m_terminal(::isatty(STDOUT_FILENO) == 1) {}
    bool terminal() const { return m_terminal; }
    void line(const QString& text)
    {
        std::lock_guard<std::recursive_mutex> hold(outputLock);
        clear();
        out(text);
    }
    void error(const QString& text)
    {
        std::lock_guard<std::recursive_mutex> hold(outputLock);
        clear();
        err(text);
    }
    void update(const QString& text)
    {
        if (!m_terminal)
            return;
        std::lock_guard<std::recursive_mutex> hold(outputLock);
        const QByteArray bytes = ("\r\x1b[K" + text).toLocal8Bit();
        std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
        std::fflush(stdout);
        m_shown = true;
    }
    void clear()
    {
        std::lock_guard<std::recursive_mutex> hold(outputLock);
        if (!m_shown)
            return;
        std::fputs("\r\x1b[K", stdout);
        std::fflush(stdout);
        m_shown = false;
    }

private:
    bool m_terminal;
    bool m_shown = false;
};

// Waits until the time, letting events run, so that a request to stop ends the wait at once.
bool waitUntil(const QDateTime& until, const bool& stopRequested)
{
    if (stopRequested)
        return false;
    const qint64 ms = QDateTime::currentDateTime().msecsTo(until);
    if (ms > 0) {
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        timer.start(int(std::min<qint64>(ms, 24LL * 3600 * 1000)));
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (stopRequested)
                loop.quit();
        });
        poll.start(50);
        loop.exec();
    }
    return !stopRequested;
}

// The most recent run's journal for --resume or --resend-failed, as a run to send; nothing,
// with the refusal told, when there is none to use.
std::unique_ptr<SendRun> runFromJournal(const SendCommandLine& command, RunConnection& connection)
{
    QString error;
    if (command.resume) {
        QString path;
        const std::optional<RunRecord> record = SendRun::FindUnfinished(path, error);
        if (!record) {
            err(error.isEmpty() ? QStringLiteral("Nessun invio interrotto da riprendere.") : error);
            return nullptr;
        }
        connection = record->connection;
        out(SendRun::ResumeOffer(*record));
        return std::make_unique<SendRun>(*record, path);
    }
    const std::optional<RunJournal::Entry> latest = RunJournal::MostRecent();
    RunRecord record;
    if (!latest) {
        err(QStringLiteral("Nessun invio registrato: non ci sono destinatari falliti da riprovare."));
        return nullptr;
    }
    RunRecord next;
    if (!RunJournal::Read(latest->path, record, error) || !SendRun::FailedOf(record, next, error)) {
        err(error);
        return nullptr;
    }
    connection = next.connection;
    QStringList addresses;
    for (const RunRecipient& r : std::as_const(next.recipients))
        addresses.append(r.address);
    return std::make_unique<SendRun>(next.inputs, addresses, next.perMail);
}

int run(const QStringList& arguments)
{
    // From here on SIGPIPE is ignored; a request to stop is handled once the run is under way.
    StopSignals stopSignals;
    const std::optional<QString> environmentPassword
        = qEnvironmentVariableIsSet("VANDORO_PASSWORD") ? std::optional(qEnvironmentVariable("VANDORO_PASSWORD"))
                                                        : std::nullopt;
    SendCommandLine command
        = ReadSendCommandLine(arguments, environmentPassword, MailingSettings::read(IniSettingsStore()));
    for (const QString& notice : command.notices)
        err(notice);
    if (command.outcome == SendCommandLine::Help) {
        out(terminalLines(command.helpText));
        return command.exitCode;
    }
    if (command.outcome == SendCommandLine::Refusal) {
        err(command.refusal);
        return command.exitCode;
    }

    clsSendMail engine;
    std::unique_ptr<SendRun> sendRun;
    RunConnection connection;
    if (command.resume || command.resendFailed) {
        // The journal's settings are the run's, not new remembered ones.
        engine.setPersistentSettings(false);
        sendRun = runFromJournal(command, connection);
        if (!sendRun)
            return Refused;
        if (sendRun->inputs().useAuthentication && command.inputs.password.isEmpty()) {
            err(QStringLiteral("L'invio accede al server come %1: serve la password, dalla variabile d'ambiente "
                               "VANDORO_PASSWORD o da --password-file FILE.")
                    .arg(sendRun->inputs().username));
            return Refused;
        }
        sendRun->setPassword(command.inputs.password);
        engine.setSMTPPort(connection.port);
        engine.setTLSMode(connection.tlsMode);
        engine.setTLSCAFile(connection.caFile);
        engine.setDKIMDomain(connection.dkimDomain);
        engine.setDKIMSelector(connection.dkimSelector);
        engine.setDKIMKeyFile(connection.dkimKeyFile);
        if (command.connectTimeout)
            engine.setConnectTimeout(*command.connectTimeout);
        if (command.messageTimeout)
            engine.setMessageTimeout(*command.messageTimeout);
    } else {
        engine.setPersistentSettings(true);
        applySettings(engine, command);
        if (command.check)
            return runCheck(engine, command);
        // The list goes to the run and is not kept here too: a long one is most of the memory used.
        SendRun::Inputs inputs = command.inputs;
        command.inputs.fields.clear();
        // Without --user there is no login, and the stored user name stays as it is.
        if (!inputs.useAuthentication)
            inputs.username = engine.Username();
        sendRun = std::make_unique<SendRun>(std::move(inputs), std::exchange(command.addresses, {}), command.perMail);
        connection.port = engine.SMTPPort();
        connection.tlsMode = engine.TLSMode();
        connection.caFile = engine.TLSCAFile();
        connection.dkimDomain = engine.DKIMDomain();
        connection.dkimSelector = engine.DKIMSelector();
        connection.dkimKeyFile = engine.DKIMKeyFile();
        connection.username = inputs.username;
    }
    sendRun->setRetryPolicy(command.retries, command.retryDelay);

    Progress progress;
    // A refused recipient goes also to standard error: the mail was accepted, but not for them.
    // On a terminal the updating line stands for the engine's steps.
    QObject::connect(&engine, &clsSendMail::Status, [&progress](const QString& status) {
        if (!progress.terminal())
            out(status);
        if (IsRecipientRefusal(status))
            progress.error(status);
    });
    const SendRun::EngineCall callEngine = [&engine](const std::function<void(clsSendMail&)>& f) {
        f(engine);
        return true;
    };
    // The test mail: one, to the address given; no counter, no journal and no log record.
    if (command.testTo) {
        QString failure;
        if (sendRun->SendTest(callEngine, *command.testTo, failure)) {
            out(DeskMessages::TestSent(*command.testTo));
            return AllSent;
        }
        err(terminalLines(DeskMessages::TestFailed(failure)));
        return SomeFailed;
    }
    if (sendRun->MailCount() == 0) {
        out(DeskMessages::EmptyList());
        return AllSent;
    }
    // The limits count what both programs sent in the last 24 hours; a run without limits
    // leaves that count alone.
    if (command.limits.any())
        sendRun->setLimits(LimitGateOf(std::make_shared<RunLimits>(command.limits, BudgetPath(),
                                                                   [] { return QDateTime::currentDateTime(); })));
    QString error;
    if (!sendRun->OpenJournal(connection, error)) {
        err(error);
        return Refused;
    }

    // A request to stop (SIGTERM, SIGINT, SIGHUP) ends the mail under way before its final ".",
    // so that the server keeps no half of it; the run then records where it stands and ends.
    bool stopRequested = false;
    QObject::connect(&stopSignals, &StopSignals::Received, [&sendRun, &stopRequested](int) {
        stopRequested = true;
        sendRun->Stop();
    });

    const QDateTime started = QDateTime::currentDateTime();
    int mailsDone = 0;
    // withCounter: the run's counter follows, saying the expected end under limits itself.
    auto progressText = [&](int percent, bool withCounter = false) {
        const int total = sendRun->MailCount();
        const int recipients = int(sendRun->recipients().size());
        const int served = recipients - sendRun->CountRecipients(RunRecipient::Pending);
        QString text = QStringLiteral("Mail %1 di %2, destinatari %3 di %4, mail in corso %5%")
                           .arg(std::min(mailsDone + 1, total))
                           .arg(total)
                           .arg(served)
                           .arg(recipients)
                           .arg(percent);
        if (sendRun->ExpectedEnd().isValid()) {
            if (!withCounter)
                text += QStringLiteral(", fine prevista alle %1")
                            .arg(sendRun->ExpectedEnd().toString(QStringLiteral("HH:mm")));
        } else if (mailsDone > 0) {
            const qint64 each = started.msecsTo(QDateTime::currentDateTime()) / mailsDone;
            const QDateTime end = QDateTime::currentDateTime().addMSecs(each * std::max(0, total - mailsDone));
            text += QStringLiteral(", fine prevista alle %1").arg(end.toString(QStringLiteral("HH:mm")));
        }
        return withCounter ? text + QStringLiteral(" - ") + sendRun->CounterText() : text;
    };
    if (progress.terminal())
        QObject::connect(&engine, &clsSendMail::Progress, [&](int percent) { progress.update(progressText(percent)); });

    // Every failure on standard error as ever, but one that stops the run: that is told once,
    // when the run has ended.
    QObject::connect(&engine, &clsSendMail::SendFailed, [&engine, &progress](const QString& explanation) {
        if (!engine.failureIsPermanent())
            progress.error(terminalLines(DeskMessages::FailedMail(explanation)));
    });
    // A personal mail left in flight fails when the reply to its end is read, with the next.
    const auto settledFailure = [&progress](const QList<clsSendMail::RecipientOutcome>&, const QString& failure,
                                            bool permanent) {
        if (!failure.isEmpty() && !permanent)
            progress.error(terminalLines(DeskMessages::FailedMail(failure)));
    };
    QObject::connect(&engine, &clsSendMail::TransactionSettled, settledFailure);

    SendRun::Events events;
    events.notice = [&progress](const QString& line) { progress.line(line); };
    events.afterMail = [&](clsSendMail&, int) {
        ++mailsDone;
        if (progress.terminal())
            progress.update(progressText(0, true));
        else
            out(sendRun->CounterText());
    };
    events.wait = [&stopRequested](const QDateTime& until, const QString&) { return waitUntil(until, stopRequested); };
    if (progress.terminal())
        progress.update(progressText(0));
    else
        out(sendRun->CounterText());
    if (command.connections > 1) {
        // Each connection's engine is made in its own thread, with the first engine's
        // connection settings; its steps and failures are told as the first engine's are.
        const EngineConnectionSettings settings = EngineConnectionSettings::Of(engine);
        const SendRun::EngineMaker makeEngine = [settings, &progress, settledFailure] {
            EngineServices services = EngineServices::real();
            services.settings = std::make_shared<NoSettings>();
            auto made = std::make_unique<clsSendMail>(services);
            clsSendMail* e = made.get();
            settings.ApplyTo(*e);
            QObject::connect(e, &clsSendMail::Status, e, [&progress](const QString& status) {
                if (!progress.terminal())
                    out(status);
                if (IsRecipientRefusal(status))
                    progress.error(status);
            });
            QObject::connect(e, &clsSendMail::SendFailed, e, [e, &progress](const QString& explanation) {
                if (!e->failureIsPermanent())
                    progress.error(terminalLines(DeskMessages::FailedMail(explanation)));
            });
            QObject::connect(e, &clsSendMail::TransactionSettled, e, settledFailure);
            return made;
        };
        sendRun->ExecuteParallel(command.connections, makeEngine, events);
    } else {
        sendRun->Execute(callEngine, events);
    }
    progress.clear();

    if (stopRequested)
        err(QStringLiteral("Invio interrotto: %1 mail accettate dal server.").arg(sendRun->Accepted()));
    QString reason;
    if (!sendRun->WriteLog(QDateTime::currentDateTime(), reason))
        err(DeskMessages::LogNotWritten(reason));
    if (command.reportFile && !sendRun->WriteReport(*command.reportFile, reason))
        err(reason);
    // Addresses the server said do not exist are left out of later runs.
    if (command.excludeRefused) {
        const QStringList unknown = sendRun->UnknownUsers();
        if (!unknown.isEmpty()) {
            const int added = AppendToExclusionList(command.exclusionFile, unknown, QDateTime::currentDateTime());
            (added < 0 ? err : out)(DeskMessages::UnknownUsersExcluded(added, command.exclusionFile));
        }
    }
    if (sendRun->stopReason() == SendRun::StopReason::PermanentFailure)
        err(DeskMessages::PermanentFailure(sendRun->PermanentFailure()));
    if (sendRun->stopReason() == SendRun::StopReason::JournalFailure)
        err(sendRun->JournalError());
    if (sendRun->RefusedRecipients() > 0)
        err(DeskMessages::RefusedRecipientsOnStandardError(sendRun->RefusedRecipients()));
    if (!sendRun->AllAccepted())
        out(sendRun->SummaryText());
    if (sendRun->stopReason() == SendRun::StopReason::DailyLimit) {
        err(QStringLiteral("limite giornaliero raggiunto: riprendere con --resume"));
        return DailyLimitReached;
    }
    return sendRun->AllAccepted() && sendRun->RefusedRecipients() == 0 ? AllSent : SomeFailed;
}

}

int main(int argc, char** argv)
{
    KeepLocalTimeZone();
    QCoreApplication app(argc, argv);
    // The same name as the window's, so that both find the same send log and settings.
    QCoreApplication::setApplicationName(QStringLiteral("Vandoro"));
    ItalianParserTexts italian;
    QCoreApplication::installTranslator(&italian);
    return run(QCoreApplication::arguments());
}
