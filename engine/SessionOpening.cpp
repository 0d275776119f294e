#include "engine/PendingMessages.h"
#include "engine/ReplyFraming.h"
#include "engine/clsSendMail.h"
#include "platform/TlsCertificates.h"

#include <exception>

// The steps of opening a session, in their order: the settings' checks, the POP3 check, the
// connection and its greeting, HELO/EHLO, STARTTLS with its handshake, and AUTH LOGIN.

namespace {

const QString kUsernameLineBreak =
    QStringLiteral("The user name holds a line break and cannot be sent to the server");
const QString kPasswordLineBreak =
    QStringLiteral("The password holds a line break and cannot be sent to the server");
const QString kDomainLineBreak =
    QStringLiteral("The sender address holds a line break and cannot be sent to the server");

// The part of the sender address after its first "@", or all of it.
QString greetingDomain(const QString& from)
{
    const qsizetype at = from.indexOf(u'@');
    return at < 0 ? from : from.mid(at + 1);
}

}

// The public boundary of opening: nothing the steps meet leaves it as an exception.
bool clsSendMail::Connect()
{
    m_failurePermanent = false;
    m_session.keepOpen = true;
    try {
        return OpenSession();
    } catch (const std::exception& error) {
        return ConnectError(QString::fromUtf8(error.what()));
    } catch (...) {
        return ConnectError(QStringLiteral("Unexpected failure while opening the session"));
    }
}

void clsSendMail::Disconnect()
{
    m_session.keepOpen = false;
    CloseSession();
}

void clsSendMail::Shutdown() {}

bool clsSendMail::ConnectError(const QString& reason)
{
    emit Status(QStringLiteral("Connect error: ") + reason);
    return false;
}

bool clsSendMail::OpenSession()
{
    if (!sckMail)
        return ConnectError(QStringLiteral("The engine has no TCP control"));
    if (!m_platform.clock || !m_platform.pump)
        return ConnectError(QStringLiteral("The engine has no clock or event pump to wait with"));
    TcpControl& control = *sckMail;

    if (control.State() == TcpControl::Connected)
        return true;
    if (control.State() != TcpControl::Closed) {
        control.Close();
        m_platform.pump->processOnce();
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
    const QString domain = greetingDomain(m_from);
    if (!CheckSessionSettings(domain))
        return false;
    if (m_UsePopAuthentication && !Pop3Check())
        return false;
    if (!ConnectAndGreet())
        return false;

    emit Status(QStringLiteral("Initializing Communications..."));
    const bool extended = NeedsExtendedGreeting();
    QString ehloReply;
    if (!Greet(extended ? QStringLiteral("EHLO ") : QStringLiteral("HELO "), domain, ehloReply))
        return false;
    if (m_TLSMode == StartTLS) {
        QString securedReply;
        if (!StartTls(ehloReply, domain, securedReply))
            return false;
        ehloReply = securedReply;
    }
    // The EHLO reply is complete, all its lines, so the offer of AUTH LOGIN is known by now
    // and there is nothing more to wait for. Under STARTTLS only the encrypted reply counts.
    m_session.offers = ReadServerOffers(ehloReply);
    if (m_UseAuthentication && !Login(ehloReply))
        return false;
    return !m_session.abort;
}

bool clsSendMail::CheckSessionSettings(const QString& domain)
{
    // Nothing written to the server may hold a line break of its own.
    bool refused = false;
    if (HoldsLineBreak(domain)) {
        AddError(kDomainLineBreak);
        refused = true;
    }
    if (m_UseAuthentication || m_UsePopAuthentication) {
        if (HoldsLineBreak(m_Username)) {
            AddError(kUsernameLineBreak);
            refused = true;
        }
        if (HoldsLineBreak(m_Password)) {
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
    return true;
}

// The handler answers the server's "+OK" replies with USER, PASS and QUIT; this step connects,
// waits for the check's end and closes. A check that does not end in time lets the session go
// on without its success status.
bool clsSendMail::Pop3Check()
{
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
    sckMail->setRemoteHost(m_POP3Host);
    sckMail->setRemotePort(m_pop3Port);
    if (!ConnectionLoop(false))
        return false;
    WaitForCondition([this] { return m_session.pop3Done; }, m_ConnectTimeout, false);
    sckMail->Close();
    m_platform.pump->processOnce();
    m_session.pop3Step = 0;
    if (m_session.abort)
        return false;
    if (m_session.pop3Done)
        emit Status(QStringLiteral("POP3 Authentication Successful..."));
    return true;
}

bool clsSendMail::ConnectAndGreet()
{
    TcpControl& control = *sckMail;
    EventPump& pump = *m_platform.pump;
    m_session.abort = false;
    m_session.connected = false;
    m_session.closeReported = false;
    m_session.loginOutstanding = false;
    m_session.encrypted = false;
    m_session.forgetReplies();
    if (control.State() != TcpControl::Closed) {
        control.Close();
        pump.processOnce();
    }
    control.setRemoteHost(m_SMTPHost);
    control.setRemotePort(m_SMTPPort);
    pump.processOnce();
    emit Status(QStringLiteral("Connecting to SMTP Server (") + m_SMTPHost + QStringLiteral(")..."));
    // The greeting may come as soon as the connection is up, while the loop still waits.
    ExpectReply();
    if (!ConnectionLoop(true))
        return false;
    // With TLS from the first byte, the greeting comes after the handshake.
    if (m_TLSMode == ImplicitTLS && m_session.connected && control.State() == TcpControl::Connected) {
        if (!NegotiateTls())
            return false;
        ExpectReply();
    }

    pump.processOnce();
    const bool greeted = AwaitReply(kCommandDone, m_ConnectTimeout, false);
    // A server that closed instead of greeting has been reported as such, once.
    if (m_session.closeReported)
        return false;
    // A greeting that refused has been reported with its text; the time-out follows it.
    if (control.State() != TcpControl::Connected || m_session.abort || !m_session.connected || !greeted) {
        TimeoutFailure();
        return false;
    }
    return true;
}

bool clsSendMail::Greet(const QString& command, const QString& domain, QString& reply)
{
    return Command(command + domain, kCommandDone, m_ConnectTimeout, true, &reply);
}

// Never a fall-back to plain text: without STARTTLS the session ends here, and nothing more
// goes out unencrypted, not even "QUIT": the connection is dropped.
bool clsSendMail::StartTls(const QString& ehloReply, const QString& domain, QString& reply)
{
    if (!OffersExtension(ehloReply, u"STARTTLS")) {
        sckMail->Close();
        m_session.peerClosed = false;
        AddError(PendingMessages::NoStartTls);
        AbortWithErrors();
        return false;
    }
    // The answer is "220" or a refusal; nothing else goes on until it has come.
    if (!SendCommand(QStringLiteral("STARTTLS")))
        return false;
    m_session.plainTextEnds = true;
    QString answer;
    if (!WaitForResponse(answer, m_ConnectTimeout, true) || m_session.abort)
        return false;
    m_session.plainTextEnds = false;
    if (!HasCode(kTlsGoAhead, ReplyCode(answer)))
        return FailWithReply(answer);
    EndExchange();
    // What the server offered before the handshake is forgotten there; only the answer to the
    // EHLO under TLS counts.
    return NegotiateTls() && Greet(QStringLiteral("EHLO "), domain, reply);
}

// The handshake's own failures (a certificate that cannot be trusted, a broken handshake)
// arrive as the control's error and have been reported when the wait ends.
bool clsSendMail::NegotiateTls()
{
    emit Status(QStringLiteral("Starting TLS Encryption..."));
    m_session.encrypted = false;
    m_session.forgetReplies();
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
    // Whatever came in plain text before this point could have been put there by anyone on the
    // way: no reply, count or offer it gave, and nothing it left unread, is taken into the
    // encrypted session.
    m_session.loginOutstanding = false;
    m_session.challengeCount = 0;
    m_session.forgetReplies();
    m_session.clearReplies();
    return true;
}

// The handler answers the server's "334" challenges while the login is outstanding.
bool clsSendMail::Login(const QString& ehloReply)
{
    if (!OffersLogin(ehloReply)) {
        emit Status(QStringLiteral("Login Not Supported by Host, Continuing..."));
        return true;
    }
    emit Status(QStringLiteral("Sending Login Authentication..."));
    m_session.challengeCount = 0;
    m_session.loginOutstanding = true;
    if (!SendCommand(QStringLiteral("AUTH LOGIN"))) {
        m_session.loginOutstanding = false;
        return false;
    }
    // A refusal (such as "535") ends the session with its text; silence only fails the login.
    const bool accepted = AwaitReply(kLoginAccepted, m_ConnectTimeout, false);
    m_session.loginOutstanding = false;
    if (!accepted) {
        emit Status(QStringLiteral("Host Login Failed!"));
        CloseSession();
        m_session.abort = true;
        return false;
    }
    emit Status(QStringLiteral("Host Login OK!"));
    return !m_session.abort;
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
        if (WaitForCondition([this] { return m_session.connected; }, m_ConnectTimeout, false))
            break;
        if (m_session.abort)
            return false;
        if (sckMail->State() == TcpControl::Error)
            sckMail->Close();
        m_platform.pump->processOnce();
    }
    return true;
}
