// vandoro-send: the window's send run from a shell, for scripts and scheduled jobs.
// Exit codes: 0 every mail accepted, 1 some mail failed (or the run stopped on a failure every
// later mail would meet too), 2 input refused (nothing sent).
// The options and their checks are in SendOptions; here the run is set up, run and reported.

#include "app/DeliveryCheck.h"
#include "app/SendOptions.h"
#include "app/SendRun.h"
#include "app/ServerOptions.h"
#include "engine/clsSendMail.h"
#include "platform/DnsConfiguration.h"
#include "platform/SettingsStore.h"
#include "platform/StopSignals.h"

#include <QCoreApplication>
#include <QDateTime>

#include <cstdio>
#include <cstdlib>

namespace {

// The whole text goes out, also past a NUL that a file's content may bring.
void write(std::FILE* stream, const QString& text)
{
    const QByteArray bytes = (text + u'\n').toLocal8Bit();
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

int run(const QStringList& arguments)
{
    // From here on SIGPIPE is ignored; a request to stop is handled once the run is under way.
    StopSignals stopSignals;
    const std::optional<QString> environmentPassword
        = qEnvironmentVariableIsSet("VANDORO_PASSWORD") ? std::optional(qEnvironmentVariable("VANDORO_PASSWORD"))
                                                        : std::nullopt;
    const SendCommandLine command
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
    engine.setPersistentSettings(true);
    applySettings(engine, command);
    if (command.check)
        return runCheck(engine, command);
    SendRun::Inputs inputs = command.inputs;
    // Without --user there is no login, and the stored user name stays as it is.
    if (!inputs.useAuthentication)
        inputs.username = engine.Username();
    SendRun sendRun(inputs, BuildBatches(command.addresses, command.perMail));

    // A refused recipient goes also to standard error: the mail was accepted, but not for them.
    QObject::connect(&engine, &clsSendMail::Status, [](const QString& status) {
        out(status);
        if (IsRecipientRefusal(status))
            err(status);
    });
    const SendRun::EngineCall callEngine = [&engine](const std::function<void(clsSendMail&)>& f) {
        f(engine);
        return true;
    };
    // The test mail: one, to the address given; no counter and no log record.
    if (command.testTo) {
        QString failure;
        if (sendRun.SendTest(callEngine, *command.testTo, failure)) {
            out(DeskMessages::TestSent(*command.testTo));
            return AllSent;
        }
        err(terminalLines(DeskMessages::TestFailed(failure)));
        return SomeFailed;
    }
    // A failure that stops the run is told once, when the run has ended.
    QObject::connect(&engine, &clsSendMail::SendFailed, [&engine](const QString& explanation) {
        if (!engine.failureIsPermanent())
            err(terminalLines(DeskMessages::FailedMail(explanation)));
    });

    // A request to stop (SIGTERM, SIGINT, SIGHUP) ends the program at once, also in the middle
    // of a mail, as "Esci" does in the window: the mails the server accepted so far are
    // recorded, so that a second run need not mail those people again. The engine is inside
    // one of its waits here and cannot be left in order, so the process ends where it is and
    // the system closes the connection; the server drops the mail it did not finish.
    QObject::connect(&stopSignals, &StopSignals::Received, [&sendRun](int) {
        err(QStringLiteral("Invio interrotto: %1 mail accettate dal server.").arg(sendRun.Accepted()));
        QString reason;
        if (sendRun.MailCount() > 0 && !sendRun.WriteLog(QDateTime::currentDateTime(), reason))
            err(DeskMessages::LogNotWritten(reason));
        std::fflush(nullptr);
        std::_Exit(SomeFailed);
    });

    out(sendRun.CounterText());
    sendRun.Execute(
        callEngine,
        [&sendRun](clsSendMail&, int) { out(sendRun.CounterText()); });

    if (sendRun.MailCount() == 0) {
        out(DeskMessages::EmptyList());
        return AllSent;
    }
    QString reason;
    if (!sendRun.WriteLog(QDateTime::currentDateTime(), reason))
        err(DeskMessages::LogNotWritten(reason));
    if (sendRun.StoppedByPermanentFailure())
        err(DeskMessages::PermanentFailure(sendRun.PermanentFailure()));
    if (sendRun.RefusedRecipients() > 0)
        err(DeskMessages::RefusedRecipientsOnStandardError(sendRun.RefusedRecipients()));
    return sendRun.Accepted() == sendRun.MailCount() && sendRun.RefusedRecipients() == 0 ? AllSent : SomeFailed;
}

}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The same name as the window's, so that both find the same send log and settings.
    QCoreApplication::setApplicationName(QStringLiteral("Vandoro"));
    ItalianParserTexts italian;
    QCoreApplication::installTranslator(&italian);
    return run(QCoreApplication::arguments());
}
