// Times SMTP command round trips through the engine's own reply wait against a real server
// (aiosmtpd on loopback, started by smtp_roundtrip.sh), and whole sessions through the public
// Connect and Disconnect. A wait that slept a blind 10 ms per pass would need at least 2 s for
// 200 round trips.
#include "engine/clsSendMail.h"
#include "platform/SettingsStore.h"
#include "tests/support/SessionProbe.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kRoundTrips = 200;
constexpr int kSessions = 200;

void configure(clsSendMail& mail, int port)
{
    mail.setSMTPHostValidation(clsSendMail::NoHostValidation);
    mail.setSMTPHost(QStringLiteral("127.0.0.1"));
    mail.setSMTPPort(port);
    mail.setConnectTimeout(2);
    mail.setConnectRetry(1);
    mail.setFrom(QStringLiteral("bench@example.org"));
}

// One command and its "250", the way every command of a send waits for its reply.
bool noop(SessionProbe& probe)
{
    return probe.command(QStringLiteral("NOOP"), kCommandDone, 2);
}

void report(const char* what, int count, qint64 nanoseconds)
{
    std::printf("%-34s %4d in %8.1f ms  = %7.1f us each\n", what, count, nanoseconds / 1e6,
                nanoseconds / 1e3 / count);
}

}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int port = argc > 1 ? std::atoi(argv[1]) : 0;
    if (port < 1 || port > 65535) {
        std::fprintf(stderr, "usage: %s PORT  (an SMTP server on 127.0.0.1; see bench/smtp_roundtrip.sh)\n", argv[0]);
        return 2;
    }
    QTemporaryDir settings;
    EngineServices platform = EngineServices::real();
    platform.settings = std::make_shared<IniSettingsStore>(settings.path());

    clsSendMail mail(platform);
    configure(mail, port);
    SessionProbe probe(mail);
    QObject::connect(&mail, &clsSendMail::SendFailed, [](const QString& explanation) {
        std::fprintf(stderr, "send failed: %s", qPrintable(explanation));
    });
    if (!mail.Connect())
        return 1;
    for (int i = 0; i < 10; ++i)
        if (!noop(probe))
            return 1;
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < kRoundTrips; ++i)
        if (!noop(probe))
            return 1;
    report("NOOP round trips (reply wait):", kRoundTrips, timer.nsecsElapsed());
    mail.Disconnect();

    timer.restart();
    for (int i = 0; i < kSessions; ++i) {
        if (!mail.Connect())
            return 1;
        mail.Disconnect();
    }
    report("sessions (connect, 220, HELO, QUIT):", kSessions, timer.nsecsElapsed());
    std::printf("blind 10 ms polling would need at least %d ms for the round trips\n", kRoundTrips * 10);
    return 0;
}
