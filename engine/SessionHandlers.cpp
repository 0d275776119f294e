#include "engine/Blanks.h"
#include "engine/PendingMessages.h"
#include "engine/ReplyFraming.h"
#include "engine/SessionProgress.h"
#include "engine/clsSendMail.h"

#include <algorithm>
#include <limits>

// The TCP control's event handlers, and the answers that must be given from inside them: the
// AUTH LOGIN challenges and the POP3 check. Every other complete reply goes to the step that
// sent its command (SessionCommands.cpp).

namespace {

const QString kReplyTooLong =
    QStringLiteral("The server sent a reply of more than 64 KB; the connection was closed");
const QString kCancelAnswer = QStringLiteral("\r\n*\r\n");

qint32 clampTo32(qint64 value)
{
    if (value > std::numeric_limits<qint32>::max())
        return std::numeric_limits<qint32>::max();
    if (value < std::numeric_limits<qint32>::min())
        return std::numeric_limits<qint32>::min();
    return static_cast<qint32>(value);
}

}

void clsSendMail::sckMail_DataArrival(qint64)
{
    if (sckMail->State() != TcpControl::Connected)
        return;
    m_session.replyBuffer += sckMail->GetData();
    for (;;) {
        // Whatever came after the answer to STARTTLS came in plain text, where anyone on the
        // way could have put it: it is dropped, not read as the server's.
        if (m_session.plainTextEnds && !m_session.replyOwed) {
            m_session.clearReplies();
            return;
        }
        const qsizetype length =
            CompleteReplyLength(m_session.replyBuffer, m_session.replyLineStart, m_session.replySearched);
        if (length == 0)
            break;
        if (length > kMaxReplyLength) {
            RefuseLongReply();
            return;
        }
        const QString reply = m_session.replyBuffer.left(length);
        m_session.replyBuffer.remove(0, length);
        HandOverReply(reply);
        if (sckMail->State() != TcpControl::Connected) {
            m_session.clearReplies();
            return;
        }
    }
    if (m_session.replyBuffer.size() > kMaxReplyLength)
        RefuseLongReply();
}

void clsSendMail::HandOverReply(const QString& reply)
{
    // The connection kept from the last send has answered this one: it is alive. The reply
    // to the final "." of the mail in flight answers the last send, not this one.
    if (m_session.deferredReplyOwed && !m_session.closing)
        m_session.deferredReplyOwed = false;
    else
        m_session.mayReopen = false;
    // Whatever the server says while the session closes only ends the wait for "QUIT".
    if (m_session.closing) {
        m_session.quitAnswered = true;
        return;
    }
    // The answer to STARTTLS is the STARTTLS step's to judge, whatever it says.
    if (m_session.plainTextEnds && m_session.replyOwed) {
        m_session.replies.push_back(reply);
        m_session.replyOwed = false;
        return;
    }
    const QString code = ReplyCode(reply);
    if (code == u"334" && m_session.loginOutstanding) {
        // A "334" when no login was asked for goes on like any other reply: whoever sent it
        // gets neither the user name nor the password.
        AnswerLoginChallenge(reply);
        return;
    }
    if (code == u"+OK") {
        AdvancePop3Check();
        return;
    }
    if (code == u"-ER") {
        m_session.pop3Done = false;
        m_session.pop3Step = 0;
        m_session.abort = true;
        FailWithReply(reply);
        return;
    }
    // The login is no longer outstanding once accepted, also for challenges in the same arrival.
    if (code == u"235")
        m_session.loginOutstanding = false;
    if (m_session.replyOwed) {
        m_session.replies.push_back(reply);
        return;
    }
    LetGoOrFail(reply);
}

// A reply too long to be a server's answer is not kept, nor reported with its text.
void clsSendMail::RefuseLongReply()
{
    m_session.clearReplies();
    if (m_session.closing) {
        m_session.quitAnswered = true;
        return;
    }
    AddError(kReplyTooLong);
    AbortWithErrors();
}

// A challenge that names its word gets that answer. One that names neither, as some servers
// word it, is answered by its place after "AUTH LOGIN": user name, password, then cancel.
void clsSendMail::AnswerLoginChallenge(const QString& reply)
{
    ++m_session.challengeCount;
    QString challenge = reply.mid(3);
    challenge.remove(u'\r');
    challenge.remove(u'\n');
    const QString decoded = DecodeBase64String(TrimBlanks(challenge));
    QString answer;
    if (decoded.contains(u"username", Qt::CaseInsensitive))
        answer = LoginAnswer(m_Username);
    else if (decoded.contains(u"password", Qt::CaseInsensitive))
        answer = LoginAnswer(m_Password);
    else if (m_session.challengeCount == 1)
        answer = LoginAnswer(m_Username);
    else if (m_session.challengeCount == 2)
        answer = LoginAnswer(m_Password);
    else
        answer = kCancelAnswer;
    sckMail->SendData(answer);
}

// The server's greeting and its answers to "USER" and "PASS" are each answered with the next
// command; its answer to "QUIT" ends the check.
void clsSendMail::AdvancePop3Check()
{
    switch (m_session.pop3Step) {
    case 0:
        if (SendLine(QStringLiteral("USER ") + m_Username))
            m_session.pop3Step = 1;
        break;
    case 1:
        if (SendLine(QStringLiteral("PASS ") + m_Password))
            m_session.pop3Step = 2;
        break;
    case 2:
        SendLine(QStringLiteral("QUIT"));
        m_session.pop3Step = 3;
        break;
    default:
        m_session.pop3Done = true;
        m_session.pop3Step = 0;
        break;
    }
}

void clsSendMail::sckMail_Connect()
{
    m_session.connected = true;
    m_session.peerClosed = false;
    m_session.encrypted = false;
    m_session.clearReplies();
}

void clsSendMail::sckMail_Encrypted() { m_session.encrypted = true; }

// A server may close or reset the connection at any moment; the control reports both as a
// close. The wait that is then in progress, or the next one, ends the send at once instead of
// running into its time-out. A POP3 server closing after QUIT is the check's normal end.
void clsSendMail::sckMail_Close()
{
    m_session.connected = false;
    if (m_session.closing || m_session.pop3Step == 3)
        return;
    m_session.peerClosed = true;
}

void clsSendMail::sckMail_Error(int number, const QString& Description)
{
    // Closing never fails: a connection that breaks while it is being closed is not reported.
    if (m_session.closing)
        return;
    // A mail exchanger that cannot be reached gives way to the next; the step reports.
    if (m_session.tryingExchanger && !m_session.connected) {
        m_session.connectFailure = Description.isEmpty() ? QStringLiteral("connection failed") : Description;
        return;
    }
    // A connection kept from the last send that breaks before answering this one: the send
    // begins again on a new connection.
    if (m_session.mayReopen && number != TcpControl::TlsError && number != TcpControl::TlsNotSpoken) {
        m_session.reopen = true;
        m_session.abort = true;
        return;
    }
    // A certificate that cannot be trusted or a handshake that fails meets every later mail.
    if (number == TcpControl::TlsError || number == TcpControl::TlsNotSpoken) {
        MarkPermanentFailure();
        // A server that answers the first handshake in plain text speaks plain SMTP there.
        if (number == TcpControl::TlsNotSpoken && m_TLSMode == ImplicitTLS)
            AddError(PendingMessages::NoTlsFromFirstByte);
        else
            AddError(PendingMessages::TlsPrefix + Description);
    } else {
        AddError(Description);
    }
    AbortWithErrors();
}

void clsSendMail::sckMail_SendProgress(qint64 bytesSent, qint64 bytesRemaining)
{
    m_session.bytesSent = clampTo32(static_cast<qint64>(m_session.bytesSent) + bytesSent);
    m_session.progressSeen = true;
    // A send that learnt of further transactions halfway never shows less than it had shown.
    const int percent = std::max(ProgressPercent(m_session.bytesSent, m_session.sizeEstimate), m_session.progressFloor);
    if (percent != m_session.lastPercentage) {
        m_session.lastPercentage = percent;
        if (sckMail->State() == TcpControl::Connected)
            emit Progress(percent);
    }
    m_session.bytesRemaining = clampTo32(bytesRemaining);
}
