#include "engine/clsSendMail.h"
#include "engine/PendingMessages.h"
#include "platform/TlsCertificates.h"

#include <exception>
#include <stdexcept>

namespace {

const QString kUsernameLineBreak =
    QStringLiteral("The user name holds a line break and cannot be sent to the server");
const QString kPasswordLineBreak =
    QStringLiteral("The password holds a line break and cannot be sent to the server");
const QString kDomainLineBreak =
    QStringLiteral("The sender address holds a line break and cannot be sent to the server");

// A step that cannot go on; OpenSession turns it into its "Connect error: " status.
class SessionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

bool holdsLineBreak(const QString& text) { return text.contains(u'\r') || text.contains(u'\n'); }

// The part of the sender address after its first "@", or all of it.
QString greetingDomain(const QString& from)
{
    const qsizetype at = from.indexOf(u'@');
    return at < 0 ? from : from.mid(at + 1);
}

}

bool clsSendMail::Connect()
{
    m_session.keepOpen = true;
    return OpenSession();
}

void clsSendMail::Disconnect()
{
    m_session.keepOpen = false;
    CloseSession();
}

void clsSendMail::Shutdown() {}

bool clsSendMail::OpenSession()
{
    QString failure;
    try {
        return OpenSessionSteps();
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    } catch (...) {
        failure = QStringLiteral("Unexpected failure while opening the session");
    }
    try {
        emit Status(QStringLiteral("Connect error: ") + failure);
    } catch (...) {
    }
    return false;
}

bool clsSendMail::OpenSessionSteps()
{
    if (!sckMail)
        throw SessionError("The engine has no TCP control");
    if (!m_platform.clock || !m_platform.pump)
        throw SessionError("The engine has no clock or event pump to wait with");
    TcpControl& control = *sckMail;
    EventPump& pump = *m_platform.pump;

    if (control.State() == TcpControl::Connected)
        return true;
    if (control.State() != TcpControl::Closed) {
        control.Close();
        pump.processOnce();
    }
    if (m_SMTPHost.isEmpty()) {
        // The mail exchanger of this machine's domain stands in, kept as the host for later
        // sends but neither validated nor saved.
        m_SMTPHost = MXQuery();
        if (m_SMTPHost.isEmpty()) {
            AddError(PendingMessages::InvalidSmtpHost);
            return false;
        }
    }

    // Nothing written to the server may hold a line break of its own.
    const QString domain = greetingDomain(m_from);
    bool refused = false;
    if (holdsLineBreak(domain)) {
        AddError(kDomainLineBreak);
        refused = true;
    }
    if (m_UseAuthentication || m_UsePopAuthentication) {
        if (holdsLineBreak(m_Username)) {
            AddError(kUsernameLineBreak);
            refused = true;
        }
        if (holdsLineBreak(m_Password)) {
            AddError(kPasswordLineBreak);
            refused = true;
        }
    }
    // A secured session that cannot be set up as asked is not opened at all: nothing goes out.
    m_session.tlsCertificates.clear();
    if (m_TLSMode != NoTLS && m_TLSMode != StartTLS && m_TLSMode != ImplicitTLS) {
        AddError(PendingMessages::InvalidTlsMode);
        refused = true;
    } else if (m_TLSMode != NoTLS && !m_TLSCAFile.isEmpty()) {
        // Read for each session, so a file that went away since it was set is noticed.
        m_session.tlsCertificates = ReadPemCertificates(m_TLSCAFile);
        if (m_session.tlsCertificates.isEmpty()) {
            AddError(PendingMessages::InvalidTlsCaFile);
            refused = true;
        }
    }
    if (refused) {
        AbortWithErrors();
        return false;
    }

    if (m_UsePopAuthentication) {
        emit Status(QStringLiteral("Connecting to POP3 Server (") + m_POP3Host + QStringLiteral(")..."));
        m_session.abort = false;
        m_session.connected = false;
        m_session.pop3Done = false;
        m_session.pop3Step = 0;
        if (m_POP3Host.isEmpty()) {
            AddError(PendingMessages::InvalidPop3Host);
            AbortWithErrors();
            return false;
        }
        control.setRemoteHost(m_POP3Host);
        control.setRemotePort(m_pop3Port);
        if (!ConnectionLoop(false))
            return false;
        WaitForResponse(m_session.pop3Done, m_ConnectTimeout, false);
        control.Close();
        pump.processOnce();
        m_session.pop3Step = 0;
        if (m_session.abort)
            return false;
        if (m_session.pop3Done)
            emit Status(QStringLiteral("POP3 Authentication Successful..."));
    }

    m_session.reply = false;
    m_session.data = false;
    m_session.authLogin = false;
    m_session.loginAccepted = false;
    m_session.abort = false;
    m_session.connected = false;
    m_session.startTlsOffered = false;
    m_session.startTlsSent = false;
    m_session.tlsGo = false;
    m_session.encrypted = false;
    if (control.State() != TcpControl::Closed) {
        control.Close();
        pump.processOnce();
    }
    control.setRemoteHost(m_SMTPHost);
    control.setRemotePort(m_SMTPPort);
    pump.processOnce();
    emit Status(QStringLiteral("Connecting to SMTP Server (") + m_SMTPHost + QStringLiteral(")..."));
    if (!ConnectionLoop(true))
        return false;
    // With TLS from the first byte, the greeting comes after the handshake.
    if (m_TLSMode == ImplicitTLS && m_session.connected && control.State() == TcpControl::Connected
        && !NegotiateTls())
        return false;

    pump.processOnce();
    const bool greeted = WaitForResponse(m_session.reply, m_ConnectTimeout, false);
    if (control.State() != TcpControl::Connected || m_session.abort || !m_session.connected || !greeted) {
        TimeoutFailure();
        return false;
    }

    emit Status(QStringLiteral("Initializing Communications..."));
    const bool extended = m_UseAuthentication || m_TLSMode == StartTLS;
    if (!Greet(extended ? QStringLiteral("EHLO ") : QStringLiteral("HELO "), domain))
        return false;

    if (m_TLSMode == StartTLS) {
        // Never a fall-back to plain text: without STARTTLS the session ends here.
        if (!m_session.startTlsOffered) {
            AddError(PendingMessages::NoStartTls);
            AbortWithErrors();
            return false;
        }
        m_session.tlsGo = false;
        m_session.startTlsSent = true;
        if (!SendLine(QStringLiteral("STARTTLS")))
            return false;
        if (!WaitForResponse(m_session.tlsGo, m_ConnectTimeout, true) || m_session.abort)
            return false;
        if (!NegotiateTls())
            return false;
        // What the server offered before the handshake is forgotten; only the answer to the
        // EHLO under TLS counts.
        m_session.authLogin = false;
        m_session.startTlsOffered = false;
        if (!Greet(QStringLiteral("EHLO "), domain))
            return false;
    }

    // The reply flag is set only once the whole EHLO reply, all its lines, has been read, so
    // the offer of AUTH LOGIN is known by now and there is nothing more to wait for.
    if (m_UseAuthentication) {
        if (!m_session.authLogin) {
            emit Status(QStringLiteral("Login Not Supported by Host, Continuing..."));
        } else {
            emit Status(QStringLiteral("Sending Login Authentication..."));
            m_session.challengeCount = 0;
            if (!SendLine(QStringLiteral("AUTH LOGIN")))
                return false;
            WaitForResponse(m_session.loginAccepted, m_ConnectTimeout, false);
            if (!m_session.loginAccepted) {
                emit Status(QStringLiteral("Host Login Failed!"));
                CloseSession();
                m_session.abort = true;
                return false;
            }
            emit Status(QStringLiteral("Host Login OK!"));
            if (m_session.abort)
                return false;
        }
    }
    return !m_session.abort;
}

bool clsSendMail::Greet(const QString& command, const QString& domain)
{
    m_session.reply = false;
    if (!SendLine(command + domain))
        return false;
    if (!WaitForResponse(m_session.reply, m_ConnectTimeout, true))
        return false;
    // The acceptance and a failure can come in the same pass; the failure has been reported.
    return !m_session.abort;
}

// The handshake's own failures (a certificate that cannot be trusted, a broken handshake)
// arrive as the control's error and have been reported when the wait ends.
bool clsSendMail::NegotiateTls()
{
    emit Status(QStringLiteral("Starting TLS Encryption..."));
    m_session.tlsGo = false;
    m_session.encrypted = false;
    m_session.clearReplies();
    sckMail->StartEncryption(TlsPeerName(), m_session.tlsCertificates);
    const bool ended = WaitForCondition(
        [this] { return m_session.encrypted || !m_session.connected || sckMail->State() != TcpControl::Connected; },
        m_ConnectTimeout, false);
    if (m_session.abort)
        return false;
    if (!m_session.encrypted || sckMail->State() != TcpControl::Connected) {
        // A handshake left halfway has no room for a goodbye: the connection is dropped, and
        // a close by the server is reported here, in words of the handshake.
        sckMail->Close();
        m_session.peerClosed = false;
        AddError(ended ? PendingMessages::TlsHandshakeClosed : PendingMessages::TlsHandshakeTimeout);
        AbortWithErrors();
        return false;
    }
    return true;
}

// Up to ConnectRetry attempts of ConnectTimeout seconds. An attempt that times out while the
// control is still connecting does not connect again; the next one only waits once more.
bool clsSendMail::ConnectionLoop(bool clearEachAttempt)
{
    // A close of an earlier connection says nothing about this one.
    m_session.peerClosed = false;
    for (int attempt = 1; attempt <= m_ConnectRetry; ++attempt) {
        if (sckMail->State() == TcpControl::Connected) {
            m_session.connected = true;
            break;
        }
        if (clearEachAttempt)
            m_session.connected = false;
        if (sckMail->State() == TcpControl::Closed)
            sckMail->Connect();
        if (WaitForResponse(m_session.connected, m_ConnectTimeout, false))
            break;
        if (m_session.abort)
            return false;
        if (sckMail->State() == TcpControl::Error)
            sckMail->Close();
        m_platform.pump->processOnce();
    }
    return true;
}
