#pragma once

#include <QString>

// The engine's own pending-error messages, as the user reads them in SendFailed.
namespace PendingMessages {
inline const QString InvalidSmtpHost = QStringLiteral("Invalid or Missing SMTP Host Name");
inline const QString InvalidPop3Host = QStringLiteral("Invalid or Missing POP3 Host Name");
inline const QString InvalidPort = QStringLiteral("Invalid Remote Port");
inline const QString InvalidSender = QStringLiteral("Missing or Invalid Sender E-mail Address");
inline const QString InvalidRecipient = QStringLiteral("Missing or Invalid Recipient E-mail Address");
inline const QString InvalidCc = QStringLiteral("Invalid Cc: Recipient E-mail Address");
inline const QString InvalidBcc = QStringLiteral("Invalid Bcc: Recipient E-mail Address");
inline const QString MissingAttachment = QStringLiteral("The file you tried to attach does not exist");
inline const QString InvalidTlsMode = QStringLiteral("Invalid TLS Mode");
inline const QString InvalidTlsCaFile = QStringLiteral("Invalid TLS CA File");
inline const QString NoStartTls = QStringLiteral("The server does not offer STARTTLS");
// Every failure of the TLS layer reads "TLS: " and its reason.
inline const QString TlsPrefix = QStringLiteral("TLS: ");
inline const QString TlsHandshakeTimeout = QStringLiteral("TLS: The handshake did not complete in time");
inline const QString TlsHandshakeClosed =
    QStringLiteral("TLS: The server closed the connection during the handshake");
// A security mode that does not match the server's port: TLS from the first byte or not.
inline const QString SpeaksTlsFromFirstByte =
    QStringLiteral("The server speaks TLS from the first byte: choose SSL/TLS (usually port 465)");
inline const QString NoTlsFromFirstByte =
    QStringLiteral("The server does not speak TLS from the first byte: choose STARTTLS or none");
inline const QString Timeout = QStringLiteral("Timeout occurred: The SMTP Host did not respond to the request");
inline const QString HtmlNeedsMime = QStringLiteral("Sending HTML requires MIME encoding");
inline const QString NoRecipient = QStringLiteral("No Recipient E-mail Address Specified");
inline const QString TooManyRecipients = QStringLiteral("Too many recipients");
inline const QString ListTooLong =
    QStringLiteral("A recipient or attachment list holds more than 32767 entries and cannot be sent");
// Interrupt() ended the send.
inline const QString SendInterrupted = QStringLiteral("Send interrupted");
inline const QString ServerClosed = QStringLiteral("The server closed the connection");
inline const QString UnexpectedSendFailure = QStringLiteral("Unexpected failure while sending the message");
inline const QString SocketNotOpen = QStringLiteral("Socket not Open");
// Followed by the attachment's path and the reason.
inline const QString UnreadableAttachment = QStringLiteral("Cannot read the attachment ");
// The message's size against the SIZE the server's EHLO reply gave.
inline QString MessageTooBig(qint64 size, qint64 limit)
{
    return QStringLiteral("The message is %1 bytes, more than the %2 bytes the server takes (SIZE %2); nothing was sent")
        .arg(size)
        .arg(limit);
}
// An envelope address that only a server offering SMTPUTF8 can take.
inline QString SenderNeedsUtf8(const QString& from)
{
    return QStringLiteral("The sender address %1 holds non-ASCII characters before the \"@\", which the server "
                          "does not accept (no SMTPUTF8)")
        .arg(from);
}
inline const QString RecipientNeedsUtf8 =
    QStringLiteral("the server does not accept non-ASCII local parts (no SMTPUTF8)");
}
