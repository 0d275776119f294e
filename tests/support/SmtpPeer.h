#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <utility>

// A real SMTP server (aiosmtpd, started from smtp_peer.py with Debian's /usr/bin/python3) on a
// free loopback port, recording every session to a temporary folder: the client's bytes, the
// server's bytes, and each accepted message with its envelope.
class SmtpPeer {
public:
    struct Options {
        // With a user, AUTH is offered over plain TCP and this user and password are accepted.
        QString authUser;
        QString authPassword;
        QString authMechanisms = QStringLiteral("LOGIN PLAIN");
        // Addresses refused in MAIL FROM and RCPT TO with a 550 reply.
        QStringList refuse;
        // Replies given to RCPT TO for these addresses instead of accepting them ("421 ...").
        QList<std::pair<QString, QString>> recipientReplies;
        // A reply given to DATA instead of "354" ("503 ...").
        QString dataReply;
        // Milliseconds the server waits before each of its replies, the greeting included.
        int replyDelayMs = 0;
        // Recipients taken per transaction; the next get "452 4.5.3 Error: too many recipients".
        int recipientLimit = 0;
        // The reply to the message's final "." instead of "250 ..." (the message is not kept).
        QString finalReply;
        // The reply to the final "." of a message whose first recipient is the address, instead
        // of "250 ..." (that message is not kept).
        QList<std::pair<QString, QString>> finalReplies;
        // The SIZE offered in the EHLO reply; a larger declared or sent message is refused with 552.
        qint64 sizeLimit = 0;
        // Offer SMTPUTF8 (addresses with non-ASCII local parts).
        bool smtpUtf8 = false;
        // Offer PIPELINING in the EHLO reply (the server reads commands in turn either way).
        bool pipelining = false;
        // Messages accepted per connection; the server ends it after the last one.
        int messagesPerSession = 0;
        // With a certificate and its key, TLS is offered by STARTTLS (mail refused before it,
        // AUTH offered only under it), or spoken from the first byte with implicitTls.
        QString tlsCertificate;
        QString tlsKey;
        bool implicitTls = false;
        // Greylisting: the first RCPT TO of every recipient is answered "450 4.7.1 ... Greylisted".
        bool greylist = false;
        // The Nth message (from 1, over all sessions) is kept, then the connection closed without
        // a reply to its final ".".
        int dropAfterData = 0;
    };

    SmtpPeer() = default;
    ~SmtpPeer();
    SmtpPeer(const SmtpPeer&) = delete;
    SmtpPeer& operator=(const SmtpPeer&) = delete;

    // Starts the server and waits until it listens; false (see error()) when it could not.
    bool start(const Options& options);
    bool start() { return start(Options()); }
    void stop();

    int port() const { return m_port; }
    QString error() const { return m_error; }
    QString recordFolder() const { return m_records.path(); }

    // Sessions are numbered from 1 in the order the server accepted them.
    int sessionCount() const;
    QByteArray clientBytes(int session = 1) const;
    QByteArray serverBytes(int session = 1) const;
    // How many of the client's bytes came before the TLS handshake; -1 without TLS.
    int clientBytesBeforeTls(int session = 1) const;
    // The client's lines without their CR LF.
    QList<QByteArray> clientLines(int session = 1) const;
    // Lets events run until the client's bytes of the session contain the text, or maxMs pass.
    bool waitForClientBytes(const QByteArray& text, int session = 1, int maxMs = 3000) const;
    // Message K (from 1) of a session: its content and its envelope as JSON.
    QByteArray message(int session, int number) const;
    QByteArray envelope(int session, int number) const;

private:
    QByteArray readRecord(const QString& name) const;

    QTemporaryDir m_records;
    QProcess m_process;
    int m_port = 0;
    QString m_error;
};
