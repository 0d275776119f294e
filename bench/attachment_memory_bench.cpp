// Sends one mail with the file given as its attachment to an SMTP server on 127.0.0.1, for
// bench/attachment_memory.sh, which measures the peak resident size of this process. The file
// goes out in chunks, so the figure must not grow with the file. With a key file as third
// argument the mail is DKIM-signed: the file is then read twice, once for the body hash.
#include "engine/clsSendMail.h"
#include "platform/SettingsStore.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <memory>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int port = argc > 2 ? std::atoi(argv[1]) : 0;
    if (port < 1 || port > 65535) {
        std::fprintf(stderr, "usage: %s PORT FILE [DKIM-KEY]  (an SMTP server on 127.0.0.1; see bench/attachment_memory.sh)\n", argv[0]);
        return 2;
    }
    QTemporaryDir settings;
    EngineServices platform = EngineServices::real();
    platform.settings = std::make_shared<IniSettingsStore>(settings.path());
    clsSendMail mail(platform);
    mail.setSMTPHostValidation(clsSendMail::NoHostValidation);
    mail.setEmailAddressValidation(clsSendMail::NoAddressValidation);
    mail.setSMTPHost(QStringLiteral("127.0.0.1"));
    mail.setSMTPPort(port);
    mail.setConnectTimeout(5);
    mail.setConnectRetry(1);
    mail.setMessageTimeout(60);
    mail.setFrom(QStringLiteral("bench@example.org"));
    mail.setBccRecipient(QStringLiteral("sink@example.org"));
    mail.setSubject(QStringLiteral("Attachment memory"));
    mail.setMessage(QStringLiteral("One large attachment follows."));
    mail.setAttachment(QString::fromLocal8Bit(argv[2]));
    if (argc > 3) {
        mail.setDKIMDomain(QStringLiteral("example.org"));
        mail.setDKIMSelector(QStringLiteral("bench"));
        mail.setDKIMKeyFile(QString::fromLocal8Bit(argv[3]));
    }

    QString failure;
    bool sent = false;
    QObject::connect(&mail, &clsSendMail::SendFailed, [&failure](const QString& text) { failure = text; });
    QObject::connect(&mail, &clsSendMail::SendSuccesful, [&sent] { sent = true; });
    QElapsedTimer timer;
    timer.start();
    mail.Send();
    if (!sent) {
        std::fprintf(stderr, "send failed: %s\n", qPrintable(failure));
        return 1;
    }
    std::printf("sent %lld bytes of attachment in %.1f s\n", static_cast<long long>(mail.totalFileSize()),
                timer.elapsed() / 1000.0);
    return 0;
}
