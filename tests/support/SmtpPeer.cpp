/*
 * Runs a Python mail server as a child process and reads back what it recorded. start() turns the
 * options into command-line arguments and waits for the server to print its port; stop() ends the
 * process and resets the port to 0. The other methods read the files the server writes to the
 * record folder, so they work while it runs and after it has stopped.
 */
#include "SmtpPeer.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTest>

namespace {
const QString kPython = QStringLiteral("/usr/bin/python3");
const QString kScript = QStringLiteral(VANDORO_SUPPORT_DIR "/smtp_peer.py");
}

SmtpPeer::~SmtpPeer() { stop(); }

bool SmtpPeer::start(const Options& options)
{
    stop();
    // Port 0 lets the system pick a free port, which is why the number has to be read from the
    // server's output below.
    QStringList arguments{kScript, QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--record"),
                          m_records.path(), QStringLiteral("--watch-stdin")};
    if (!options.authUser.isEmpty()) {
        arguments << QStringLiteral("--auth-user") << options.authUser << QStringLiteral("--auth-password")
                  << options.authPassword << QStringLiteral("--auth-mechanisms") << options.authMechanisms;
    }
    // With a certificate, exactly one of the two modes is passed: TLS from the first byte, or
    // STARTTLS required.
    if (!options.tlsCertificate.isEmpty()) {
        arguments << QStringLiteral("--tls-cert") << options.tlsCertificate << QStringLiteral("--tls-key")
                  << options.tlsKey << (options.implicitTls ? QStringLiteral("--implicit-tls")
                                                             : QStringLiteral("--require-starttls"));
    }
    for (const QString& address : options.refuse)
        arguments << QStringLiteral("--refuse") << address;
    for (const auto& [address, reply] : options.recipientReplies)
        arguments << QStringLiteral("--rcpt-reply") << address + u'=' + reply;
    if (!options.dataReply.isEmpty())
        arguments << QStringLiteral("--data-reply") << options.dataReply;
    // The option is in milliseconds and the argument in seconds: 250 becomes "0.25".
    if (options.replyDelayMs > 0)
        arguments << QStringLiteral("--reply-delay") << QString::number(options.replyDelayMs / 1000.0);
    if (options.recipientLimit > 0)
        arguments << QStringLiteral("--rcpt-limit") << QString::number(options.recipientLimit);
    if (!options.finalReply.isEmpty())
        arguments << QStringLiteral("--final-reply") << options.finalReply;
    for (const auto& [address, reply] : options.finalReplies)
        arguments << QStringLiteral("--final-reply-for") << address + u'=' + reply;
    if (options.sizeLimit > 0)
        arguments << QStringLiteral("--size-limit") << QString::number(options.sizeLimit);
    if (options.smtpUtf8)
        arguments << QStringLiteral("--smtputf8");
    if (options.pipelining)
        arguments << QStringLiteral("--pipelining");
    if (options.messagesPerSession > 0)
        arguments << QStringLiteral("--messages-per-session") << QString::number(options.messagesPerSession);

    // Keeps error output apart from the text searched for the port, and leaves it readable for the
    // message when the start fails.
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    if (options.greylist)
        arguments << QStringLiteral("--greylist");
    if (options.dropAfterData > 0)
        arguments << QStringLiteral("--drop-after-data") << QString::number(options.dropAfterData);
    m_process.start(kPython, arguments);
    if (!m_process.waitForStarted(5000)) {
        m_error = QStringLiteral("cannot start %1: %2").arg(kPython, m_process.errorString());
        return false;
    }
    // Output is collected over several reads because the port line may come in pieces.
    QByteArray output;
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        if (!m_process.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
            // A failed wait only ends the loop early when the process is gone; otherwise the
            // deadline decides.
            if (m_process.state() != QProcess::Running)
                break;
            continue;
        }
        output += m_process.readAllStandardOutput();
        const qsizetype at = output.indexOf("PORT ");
        const qsizetype end = output.indexOf('\n', at);
        // The line end must be there too, or a number cut in half would pass for the port. For
        // "PORT 40123\n", at is 0 and end is 10, so the five characters from position 5 are taken.
        if (at >= 0 && end > at) {
            m_port = output.mid(at + 5, end - at - 5).trimmed().toInt();
            return m_port > 0;
        }
    }
    // The error output is read before stop().
    m_error = QStringLiteral("aiosmtpd did not start listening: %1")
                  .arg(QString::fromLocal8Bit(m_process.readAllStandardError()));
    stop();
    return false;
}

void SmtpPeer::stop()
{
    // Each step is harsher than the last: closing the input gets one second, terminate three, and
    // kill three more.
    if (m_process.state() != QProcess::NotRunning) {
        // The server ends by itself when its standard input closes; a signal is the fallback.
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(1000))
            m_process.terminate();
        if (m_process.state() != QProcess::NotRunning && !m_process.waitForFinished(3000)) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }
    m_port = 0;
}

// A file that can't be opened gives empty bytes, so a session or message that doesn't exist looks
// the same as an empty one.
QByteArray SmtpPeer::readRecord(const QString& name) const
{
    QFile file(m_records.filePath(name));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

int SmtpPeer::sessionCount() const
{
    return static_cast<int>(QDir(m_records.path()).entryList({QStringLiteral("session-*.client")}).size());
}

QByteArray SmtpPeer::clientBytes(int session) const
{
    return readRecord(QStringLiteral("session-%1.client").arg(session));
}

QByteArray SmtpPeer::serverBytes(int session) const
{
    return readRecord(QStringLiteral("session-%1.server").arg(session));
}

// The conversion's success flag tells a recorded 0 from a missing file, whose empty text is no
// number and gives -1.
int SmtpPeer::clientBytesBeforeTls(int session) const
{
    bool ok = false;
    const int count = readRecord(QStringLiteral("session-%1.tls").arg(session)).trimmed().toInt(&ok);
    return ok ? count : -1;
}

QList<QByteArray> SmtpPeer::clientLines(int session) const
{
    // Text that ends with a line end splits into one empty piece too many, which is dropped:
    // "QUIT\r\n" gives the single line "QUIT". Empty input gives an empty list, and an unfinished
    // last line is kept.
    QList<QByteArray> lines = clientBytes(session).split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    for (QByteArray& line : lines)
        if (line.endsWith('\r'))
            line.chop(1);
    return lines;
}

// The file is read afresh on each check, and events run in between, so a client in the test's own
// thread can go on sending.
bool SmtpPeer::waitForClientBytes(const QByteArray& text, int session, int maxMs) const
{
    return QTest::qWaitFor([&] { return clientBytes(session).contains(text); }, maxMs);
}

QByteArray SmtpPeer::message(int session, int number) const
{
    return readRecord(QStringLiteral("message-%1-%2.eml").arg(session).arg(number));
}

QByteArray SmtpPeer::envelope(int session, int number) const
{
    return readRecord(QStringLiteral("message-%1-%2.json").arg(session).arg(number));
}
