#include "engine/AddressValidation.h"
#include "engine/PendingMessages.h"
#include "engine/ReplyFraming.h"
#include "engine/clsSendMail.h"

#include "platform/TlsCertificates.h"

#include <algorithm>
#include <exception>
#include <memory>

// The steps of opening a session, in their order: the settings' checks, the POP3 check, the
// connection and its greeting, HELO/EHLO, STARTTLS with its handshake, and the login.

namespace {

const QString kUsernameLineBreak =
    QStringLiteral("The user name holds a line break and cannot be sent to the server");
const QString kPasswordLineBreak =
    QStringLiteral("The password holds a line break and cannot be sent to the server");
const QString kDomainLineBreak =
    QStringLiteral("The sender address holds a line break and cannot be sent to the server");
const QString kNoLoginMethod = QStringLiteral("The server offers no login method we support (offered: %1)");

// Seconds a connected server may stay silent before it is asked whether it speaks TLS.
constexpr int kGreetingPatience = 5;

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
    m_pipelineMails = false;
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
    // Without a host, the mail exchangers of this machine's domain stand in, tried by
    // preference; the one reached is kept as the host for later sends but neither validated
    // nor saved. Finding none is reported at once, so a Send never ends without a word.
    QStringList exchangers;
    QString mailDomain;
    if (m_SMTPHost.isEmpty()) {
        exchangers = MailExchangers(mailDomain);
        if (exchangers.isEmpty()) {
            AddError(PendingMessages::InvalidSmtpHost);
            AbortWithErrors();
            return false;
        }
        m_SMTPHost = exchangers.constFirst();
    }
    // The greeting names the sender's domain as the DNS knows it: an accented one in its
    // ASCII form.
    const QString domain = AsciiDomainAddress(greetingDomain(m_from));
    if (!CheckSessionSettings(domain))
        return false;
    // A plain session never loads the TLS layer.
    control.SetTlsWanted(m_TLSMode != NoTLS);
    if (m_UsePopAuthentication && !Pop3Check())
        return false;
    if (!ConnectAndGreet(exchangers, mailDomain))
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
    // The EHLO reply is complete, all its lines, so the login methods offered are known by now
    // and there is nothing more to wait for. Under STARTTLS only the encrypted reply counts.
    m_session.offers = ReadServerOffers(ehloReply);
    if (m_UseAuthentication && !Login())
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
            AddError(PendingMessages::InvalidTlsCaFile + QStringLiteral(": ") + m_TLSCAFile);
            refused = true;
        }
    }
    // Settings are the same for every later mail: so is their refusal.
    if (refused) {
        MarkPermanentFailure();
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

bool clsSendMail::ConnectAndGreet(const QStringList& exchangers, const QString& mailDomain)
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
    if (exchangers.isEmpty()) {
        control.setRemoteHost(m_SMTPHost);
        control.setRemotePort(m_SMTPPort);
        pump.processOnce();
        emit Status(QStringLiteral("Connecting to SMTP Server (") + m_SMTPHost + QStringLiteral(")..."));
        // The greeting may come as soon as the connection is up, while the loop still waits.
        ExpectReply();
        if (!ConnectionLoop(true))
            return false;
    } else if (!ReachExchanger(exchangers, mailDomain)) {
        return false;
    }
    // With TLS from the first byte, the greeting comes after the handshake.
    if (m_TLSMode == ImplicitTLS && m_session.connected && control.State() == TcpControl::Connected) {
        if (!NegotiateTls())
            return false;
        ExpectReply();
    }

    pump.processOnce();
    const bool greeted = AwaitGreeting();
    // A failure met on the way (a refusing greeting, a close, a server that speaks TLS) has
    // been reported with its own words, once; a time-out after it would be false.
    if (m_session.abort)
        return false;
    if (control.State() != TcpControl::Connected || !m_session.connected || !greeted) {
        TimeoutFailure();
        return false;
    }
    return true;
}

bool clsSendMail::ReachExchanger(const QStringList& exchangers, const QString& mailDomain)
{
    TcpControl& control = *sckMail;
    EventPump& pump = *m_platform.pump;
    m_session.peerClosed = false;
    QString lastFailure;
    for (qsizetype i = 0; i < exchangers.size(); ++i) {
        const QString& exchanger = exchangers.at(i);
        if (i > 0) {
            emit Status(QStringLiteral("Trying the next mail exchanger: ") + exchanger + QStringLiteral("..."));
            control.Close();
            pump.processOnce();
        }
        m_SMTPHost = exchanger;
        control.setRemoteHost(exchanger);
        control.setRemotePort(m_SMTPPort);
        emit Status(QStringLiteral("Connecting to SMTP Server (") + exchanger + QStringLiteral(")..."));
        m_session.connected = false;
        m_session.connectFailure.clear();
        m_session.tryingExchanger = true;
        ExpectReply();
        control.Connect();
        WaitForCondition([this] { return m_session.connected || !m_session.connectFailure.isEmpty(); },
                         m_ConnectTimeout, false);
        m_session.tryingExchanger = false;
        if (m_session.abort)
            return false;
        if (m_session.connected && control.State() == TcpControl::Connected)
            return true;
        lastFailure = m_session.connectFailure.isEmpty()
            ? QStringLiteral("no connection within %1 seconds").arg(m_ConnectTimeout)
            : m_session.connectFailure;
    }
    control.Close();
    pump.processOnce();
    // None is kept as the host: the next send asks DNS again.
    m_SMTPHost.clear();
    AddError(QStringLiteral("No mail exchanger of %1 could be reached: %2").arg(mailDomain, lastFailure));
    AbortWithErrors();
    return false;
}

// A server that speaks TLS from its first byte waits, silent, for a handshake that a client
// expecting a plain greeting never starts. After a few seconds without a greeting a second
// connection asks it for a handshake, so the mismatch is told at once rather than after the
// whole time-out. The greeting is still taken if it comes meanwhile.
bool clsSendMail::AwaitGreeting()
{
    const int patience = std::min(m_ConnectTimeout, kGreetingPatience);
    if (AwaitReply(kCommandDone, patience, false))
        return true;
    if (m_session.abort)
        return false;
    if (m_TLSMode != ImplicitTLS && m_platform.makeTlsProbe && sckMail->State() == TcpControl::Connected) {
        std::unique_ptr<TlsProbe> probe = m_platform.makeTlsProbe();
        probe->start(sckMail->RemoteHost(), sckMail->RemotePort());
        WaitForCondition([&] { return probe->outcome() != TlsProbe::Pending || !m_session.replies.empty(); },
                         patience, false);
        if (m_session.abort)
            return false;
        if (probe->outcome() == TlsProbe::SpeaksTls && m_session.replies.empty()) {
            MarkPermanentFailure();
            AddError(PendingMessages::SpeaksTlsFromFirstByte);
            AbortWithErrors();
            return false;
        }
    }
    // What is left of ConnectTimeout; a greeting that came during the probe is taken at once.
    const int rest = m_session.replies.empty() ? m_ConnectTimeout - patience : std::max(1, m_ConnectTimeout - patience);
    return AwaitReply(kCommandDone, rest, false);
}

bool clsSendMail::Greet(const QString& command, const QString& domain, QString& reply)
{
    return Command(command + domain, kCommandDone, m_ConnectTimeout, true, &reply);
}

// Never a fall-back to plain text: without STARTTLS the session ends here, and nothing more
// goes out unencrypted, not even "QUIT": the connection is dropped. A server that does not
// offer STARTTLS, or refuses it, or a handshake that fails, will do so for every later mail.
bool clsSendMail::StartTls(const QString& ehloReply, const QString& domain, QString& reply)
{
    if (!OffersExtension(ehloReply, u"STARTTLS")) {
        MarkPermanentFailure();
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
    if (!HasCode(kTlsGoAhead, ReplyCode(answer))) {
        MarkPermanentFailure();
        return FailWithReply(answer);
    }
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
        MarkPermanentFailure();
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

// AUTH PLAIN when the server offers it, in one line with its initial response; otherwise
// AUTH LOGIN, whose "334" challenges the handler answers while the login is outstanding. One
// attempt per session: a refusal ends it, and a login that cannot work is not tried at all,
// since sending without it would only have every recipient refused.
bool clsSendMail::Login()
{
    const QStringList& offered = m_session.offers.authMechanisms;
    const bool plain = offered.contains(QStringLiteral("PLAIN"));
    if (!plain && !offered.contains(QStringLiteral("LOGIN"))) {
        MarkPermanentFailure();
        AddError(kNoLoginMethod.arg(offered.isEmpty() ? QStringLiteral("none") : offered.join(u' ')));
        AbortWithErrors();
        return false;
    }
    emit Status(QStringLiteral("Sending Login Authentication..."));
    m_session.challengeCount = 0;
    m_session.loginOutstanding = !plain;
    const bool sent = plain ? SendCommand(QStringLiteral("AUTH PLAIN ") + PlainLoginResponse(m_Username, m_Password))
                            : SendCommand(QStringLiteral("AUTH LOGIN"));
    if (!sent) {
        m_session.loginOutstanding = false;
        return false;
    }
    // A refusal (such as "535") ends the session with its text; silence ends it as a time-out,
    // so that a send never ends without saying that it failed.
    const bool accepted = AwaitReply(kLoginAccepted, m_ConnectTimeout, false);
    m_session.loginOutstanding = false;
    if (!accepted) {
        emit Status(QStringLiteral("Host Login Failed!"));
        if (m_session.abort) {
            CloseSession();
            return false;
        }
        TimeoutFailure();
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
