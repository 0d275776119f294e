#include "engine/SessionReplies.h"

#include "engine/Blanks.h"
#include "engine/Codecs.h"
#include "engine/PendingMessages.h"
#include "engine/clsSendMail.h"

#include <QList>
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace {

const QString kReplyTooLong =
    QStringLiteral("The server sent a reply of more than 64 KB; the connection was closed");
const QString kCommandRefused =
    QStringLiteral("A command holding a line break was refused and not sent to the server");
const QString kCancelAnswer = QStringLiteral("\r\n*\r\n");
const QString kHidden = QStringLiteral("********");

constexpr double kSecondsPerDay = 86400.0;
constexpr int kQuitWaitSeconds = 2;
constexpr int kPassMilliseconds = 10;

bool isDigit(QChar c) { return c >= u'0' && c <= u'9'; }

// The first three characters of a reply in capitals, for every reply of a mail. Codes are
// compared with ASCII texts, so folding ASCII letters does the work of a full change of case;
// any other character still gets the full one.
QString replyCode(const QString& reply)
{
    QString code = reply.left(3);
    for (QChar& c : code) {
        const char16_t u = c.unicode();
        if (u > 127)
            return code.toUpper();
        if (u >= u'a' && u <= u'z')
            c = QChar(char16_t(u - 32));
    }
    return code;
}

bool isContinuationLine(QStringView line)
{
    return line.size() >= 4 && isDigit(line[0]) && isDigit(line[1]) && isDigit(line[2]) && line[3] == u'-';
}

// A 4xx or 5xx reply to RCPT TO refuses that recipient only; 421 says the server is closing.
// Whether a 250 reply names "auth" and "login", in any case. Most replies are short ASCII
// texts ("250 2.1.5 Ok") that are searched without case folding; any other text takes Qt's
// case-blind search.
bool offersLogin(const QString& reply)
{
    std::string lower;
    lower.reserve(static_cast<size_t>(reply.size()));
    for (const QChar c : reply) {
        const char16_t u = c.unicode();
        if (u > 127)
            return reply.contains(u"auth", Qt::CaseInsensitive) && reply.contains(u"login", Qt::CaseInsensitive);
        lower += static_cast<char>(u >= u'A' && u <= u'Z' ? u + 32 : u);
    }
    return lower.find("auth") != std::string::npos && lower.find("login") != std::string::npos;
}

bool refusesRecipient(const QString& code)
{
    return code.size() == 3 && (code[0] == u'4' || code[0] == u'5') && isDigit(code[1]) && isDigit(code[2])
        && code != u"421";
}

bool holdsLineBreak(const QString& text) { return text.contains(u'\r') || text.contains(u'\n'); }

// Whether a line of an EHLO reply names the extension ("250-STARTTLS", "250 STARTTLS").
bool offersExtension(const QString& reply, QStringView keyword)
{
    for (QStringView line : QStringView(reply).split(u'\n')) {
        const QStringView words = line.mid(4).trimmed();
        const qsizetype blank = words.indexOf(u' ');
        const QStringView first = blank < 0 ? words : words.left(blank);
        if (first.compare(keyword, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

qint32 clampTo32(qint64 value)
{
    if (value > std::numeric_limits<qint32>::max())
        return std::numeric_limits<qint32>::max();
    if (value < std::numeric_limits<qint32>::min())
        return std::numeric_limits<qint32>::min();
    return static_cast<qint32>(value);
}

// A server may echo what it was sent; its text is reported without the password. The base64
// form is hidden wherever it stands, the plain form only where it stands as a word of its own
// (no letter or digit right before or after it), so a short password does not garble the text.
QString hidePassword(const QString& text, const QString& password)
{
    if (password.isEmpty())
        return text;
    QString encoded = LoginAnswer(password);
    encoded.chop(2);
    // Ranges [first, second) of the original text, replaced together so the forms cannot interfere.
    QList<std::pair<qsizetype, qsizetype>> hidden;
    if (!encoded.isEmpty())
        for (qsizetype at = text.indexOf(encoded); at >= 0; at = text.indexOf(encoded, at + encoded.size()))
            hidden.append({at, at + encoded.size()});
    const auto inWord = [&text](qsizetype i) { return i >= 0 && i < text.size() && text[i].isLetterOrNumber(); };
    for (qsizetype at = text.indexOf(password); at >= 0; at = text.indexOf(password, at + 1))
        if (!inWord(at - 1) && !inWord(at + password.size()))
            hidden.append({at, at + password.size()});
    if (hidden.isEmpty())
        return text;
    std::sort(hidden.begin(), hidden.end());
    QString result;
    qsizetype copied = 0;
    for (qsizetype i = 0; i < hidden.size();) {
        const qsizetype from = hidden[i].first;
        qsizetype to = hidden[i].second;
        for (++i; i < hidden.size() && hidden[i].first <= to; ++i)
            to = std::max(to, hidden[i].second);
        result += QStringView(text).mid(copied, from - copied);
        result += kHidden;
        copied = to;
    }
    result += QStringView(text).mid(copied);
    return result;
}

// The steps of closing and of the handlers must not stop each other, nor let anything escape.
template <typename Step>
void runIgnoringFailure(Step&& step)
{
    try {
        step();
    } catch (...) {
    }
}

}

qsizetype CompleteReplyLength(const QString& received, qsizetype& lineStart, qsizetype& searched)
{
    for (;;) {
        const qsizetype lineEnd = received.indexOf(u'\n', std::max(lineStart, searched));
        if (lineEnd < 0) {
            searched = received.size();
            return 0;
        }
        if (!isContinuationLine(QStringView(received).mid(lineStart, lineEnd - lineStart))) {
            lineStart = searched = 0;
            return lineEnd + 1;
        }
        lineStart = searched = lineEnd + 1;
    }
}

int ProgressPercent(qint32 bytesSent, qint32 sizeEstimate)
{
    if (sizeEstimate < 1)
        return 0;
    const float quotient = static_cast<float>(static_cast<double>(bytesSent) / static_cast<double>(sizeEstimate));
    const float percent = std::nearbyint(quotient * 100.0f);
    return percent > 100.0f ? 100 : static_cast<int>(percent);
}

QString LoginAnswer(const QString& text)
{
    QString encoded = EncodeBase64String(text);
    encoded.remove(u'\r');
    encoded.remove(u'\n');
    return encoded + QStringLiteral("\r\n");
}

void clsSendMail::sckMail_DataArrival(qint64)
{
    runIgnoringFailure([this] {
        if (sckMail->State() != TcpControl::Connected)
            return;
        m_session.replyBuffer += sckMail->GetData();
        for (;;) {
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
            // Whatever the server says while the session closes only ends the wait for "QUIT".
            if (m_session.closing)
                m_session.quitAnswered = true;
            else
                HandleReply(reply);
            // Whatever came after the go-ahead for TLS came in plain text, where anyone on
            // the way could have put it: it is dropped, not read as the server's.
            if (m_session.tlsGo) {
                m_session.clearReplies();
                return;
            }
            if (sckMail->State() != TcpControl::Connected) {
                m_session.clearReplies();
                return;
            }
        }
        if (m_session.replyBuffer.size() > kMaxReplyLength)
            RefuseLongReply();
    });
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
    runIgnoringFailure([&] {
        AddError(number == TcpControl::TlsError ? PendingMessages::TlsPrefix + Description : Description);
        AbortWithErrors();
    });
}

void clsSendMail::sckMail_SendProgress(qint64 bytesSent, qint64 bytesRemaining)
{
    runIgnoringFailure([&] {
        m_session.bytesSent = clampTo32(static_cast<qint64>(m_session.bytesSent) + bytesSent);
        m_session.progressSeen = true;
        const int percent = ProgressPercent(m_session.bytesSent, m_session.sizeEstimate);
        if (percent != m_session.lastPercentage) {
            m_session.lastPercentage = percent;
            if (sckMail->State() == TcpControl::Connected)
                emit Progress(percent);
        }
        m_session.bytesRemaining = clampTo32(bytesRemaining);
    });
}

void clsSendMail::HandleReply(const QString& reply)
{
    const QString code = replyCode(reply);
    // The answer to STARTTLS is "220" or a refusal; nothing else goes on until it has come.
    if (m_session.startTlsSent) {
        m_session.startTlsSent = false;
        if (code == u"220") {
            m_session.tlsGo = true;
            return;
        }
        AddError(hidePassword(reply, m_Password));
        AbortWithErrors();
        return;
    }
    if (code == u"220" || code == u"221" || code == u"251") {
        m_session.reply = true;
    } else if (code == u"250") {
        m_session.reply = true;
        if (offersLogin(reply))
            m_session.authLogin = true;
        if (offersExtension(reply, u"STARTTLS"))
            m_session.startTlsOffered = true;
    } else if (code == u"235") {
        m_session.loginAccepted = true;
        m_session.loginOutstanding = false;
    } else if (code == u"334" && m_session.loginOutstanding) {
        // A "334" when no login was asked for falls through to the unknown replies below:
        // whoever sent it gets neither the user name nor the password.
        AnswerLoginChallenge(reply);
    } else if (code == u"354") {
        m_session.data = true;
    } else if (code == u"211" || code == u"214") {
    } else if (code == u"+OK") {
        AdvancePop3Check();
    } else if (code == u"-ER") {
        m_session.pop3Done = false;
        m_session.pop3Step = 0;
        m_session.abort = true;
        AddError(hidePassword(reply, m_Password));
        AbortWithErrors();
    } else if (m_session.namingRecipient && refusesRecipient(code)) {
        m_session.recipientRefused = true;
        m_session.refusal = hidePassword(reply, m_Password);
    } else {
        AddError(hidePassword(reply, m_Password));
        AbortWithErrors();
    }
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

bool clsSendMail::SendLine(const QString& text)
{
    if (holdsLineBreak(text)) {
        AddError(kCommandRefused);
        AbortWithErrors();
        return false;
    }
    sckMail->SendData(text + QStringLiteral("\r\n"));
    return true;
}

bool clsSendMail::WaitForResponse(bool& flag, int timeout, bool failOnTimeout)
{
    return WaitForCondition([&flag] { return flag; }, timeout, failOnTimeout);
}

// Each pass tests the condition, then the clock, then the abort flag, and otherwise lets events
// run for at most 10 ms: the pump returns as soon as the connection's data or another event
// has been handled, so a reply is seen at once. The clock counts seconds since midnight, so the wait adds up the time that passes
// between two readings: a fall of more than half a day is the clock passing midnight, and any
// other fall (summer time ending, the clock being set back) counts as no time at all.
bool clsSendMail::WaitForCondition(const std::function<bool()>& done, int timeout, bool failOnTimeout)
{
    if (timeout < 1 || !m_platform.clock || !m_platform.pump)
        return false;
    double last = m_platform.clock->secondsSinceMidnight();
    double elapsed = 0;
    for (;;) {
        if (done())
            return true;
        const double now = m_platform.clock->secondsSinceMidnight();
        double step = now - last;
        if (step < -kSecondsPerDay / 2)
            step += kSecondsPerDay;
        else if (step < 0)
            step = 0;
        elapsed += step;
        last = now;
        if (elapsed >= timeout) {
            if (failOnTimeout)
                TimeoutFailure();
            return false;
        }
        if (m_session.abort)
            return false;
        if (m_session.peerClosed && !m_session.closing) {
            m_session.peerClosed = false;
            m_session.closeReported = true;
            AddError(PendingMessages::ServerClosed);
            AbortWithErrors();
            return false;
        }
        m_platform.pump->waitForArrival(kPassMilliseconds, *sckMail);
    }
}

void clsSendMail::TimeoutFailure()
{
    AddError(PendingMessages::Timeout);
    AbortWithErrors();
}

void clsSendMail::AbortWithErrors()
{
    const QString explanation = m_errors.explanation();
    runIgnoringFailure([&] { emit SendFailed(explanation); });
    if (sckMail->State() != TcpControl::Closed)
        CloseSession();
    m_session.abort = true;
    m_errors.clear();
}

void clsSendMail::CloseSession()
{
    const bool alreadyClosing = m_session.closing;
    m_session.closing = true;
    runIgnoringFailure([this] {
        if (sckMail->State() != TcpControl::Closed)
            emit Status(QStringLiteral("Closing Connection..."));
    });
    runIgnoringFailure([&] {
        if (alreadyClosing || sckMail->State() != TcpControl::Connected)
            return;
        m_session.reply = false;
        m_session.quitAnswered = false;
        sckMail->SendData(QStringLiteral("QUIT\r\n"));
        // The control does not raise DataArrival again while its handler is still running,
        // as it is when a reply made the session fail, so the wait reads what came itself.
        // A peer that hangs up instead of answering ends the wait as well.
        WaitForCondition(
            [this] {
                sckMail_DataArrival(0);
                return m_session.quitAnswered || sckMail->State() != TcpControl::Connected;
            },
            kQuitWaitSeconds, false);
    });
    runIgnoringFailure([this] {
        sckMail->Close();
        m_session.clearReplies();
    });
    runIgnoringFailure([this] {
        if (m_platform.pump)
            m_platform.pump->processOnce();
    });
    m_session.closing = alreadyClosing;
}
