#include "engine/clsSendMail.h"

#include "engine/AddressValidation.h"
#include "engine/Limits.h"
#include "engine/MessageComposer.h"
#include "engine/PendingMessages.h"
#include "engine/ReplyFraming.h"
#include "engine/SessionProgress.h"

#include <QFileInfo>

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <utility>

namespace {

// A control character in an address would end or split the command it stands in.
bool holdsControlCharacter(const QStringList& list)
{
    return std::any_of(list.begin(), list.end(), [](const QString& item) { return HoldsControlCharacter(item); });
}

void resizeNames(QStringList& names, qsizetype count)
{
    if (count == 0)
        return;
    if (names.size() > count)
        names.resize(count);
    while (names.size() < count)
        names.append(QString());
}

bool isAscii(const QString& text)
{
    for (const QChar c : text)
        if (c.unicode() > 127)
            return false;
    return true;
}

}

// The public boundary of a send: nothing the steps meet leaves it as an exception; what
// would have is reported like any other failure.
void clsSendMail::Send()
{
    m_failurePermanent = false;
    m_interruptRequested = false;
    m_outcomes.clear();
    for (const QStringList* list : {&m_Recipient, &m_CcRecipient, &m_BccRecipient})
        for (const QString& address : *list)
            m_outcomes.append(RecipientOutcome{address, RecipientOutcome::NotTried, {}, {}});
    m_session.stage = SessionState::Stage::Outside;
    m_session.named.clear();
    m_session.decidingReply.clear();
    m_session.mayReopen = m_session.reopen = false;
    m_sending = true;
    const bool earlierInFlight = m_deferred.pending;
    m_deferred.ofThisSend = false;
    try {
        SendSteps();
        // Whatever way the send ended, the mail an earlier send left in flight is settled.
        if (earlierInFlight && m_deferred.pending && !m_deferred.ofThisSend)
            SettleDeferred();
    } catch (const std::exception& error) {
        AddError(QString::fromUtf8(error.what()));
        AbortWithErrors();
    } catch (...) {
        AddError(PendingMessages::UnexpectedSendFailure);
        AbortWithErrors();
    }
    m_sending = false;
    m_interruptRequested = false;
    m_session.mayReopen = m_session.reopen = false;
    m_session.stage = SessionState::Stage::Outside;
}

void clsSendMail::Interrupt()
{
    if (m_sending)
        m_interruptRequested = true;
}

void clsSendMail::SendSteps()
{
    m_session.progressFloor = 0;
    if (!CheckSendValues() || !PrepareDkimKey())
        return;

    bool embedded = false;
    if (m_attachments.count != 0 && !EmbedHtmlObjects(embedded)) {
        AbortWithErrors();
        return;
    }
    m_session.sizeEstimate = EstimateMessageSize(embedded);
    m_session.abort = false;
    // A connection kept open from the last Send may have been ended by the server since: its
    // close is taken in first, so that a new one is opened instead.
    if (m_session.keepOpen && m_platform.pump)
        m_platform.pump->processOnce();
    const bool reused = sckMail->State() == TcpControl::Connected;
    // A mail left in flight on a connection that has ended is settled by the reply it got
    // before, or else uncertain.
    if (!reused)
        SettleDeferred({}, false);
    if (!reused && !OpenSession())
        return;
    m_session.bytesSent = 0;

    // One message for every transaction of this send: recipients the server puts off to a
    // further transaction get the same bytes. Composed before MAIL FROM, which declares its size.
    ComposedMessage message;
    if (!ComposeForSend(embedded, message))
        return;
    const qint64 size = MessageWireSize(message, [](const QString& path) { return QFileInfo(path).size(); });
    if (m_session.offers.sizeLimit > 0 && size > m_session.offers.sizeLimit) {
        AddError(PendingMessages::MessageTooBig(size, m_session.offers.sizeLimit));
        MarkPermanentFailure();
        AbortWithErrors();
        return;
    }
    m_session.utf8Envelope = m_session.offers.smtpUtf8 && EnvelopeNeedsUtf8();

    // The server may also have ended the kept connection just before this send began, too
    // late to be seen above: when it turns out closed before any reply to this send came,
    // nothing of it was taken, and it starts again once on a new connection.
    m_session.mayReopen = reused;
    if (!SendTransactions(message, size)) {
        if (!m_session.reopen || !ReopenSession() || !SendTransactions(message, size))
            return;
    }
    m_session.progressFloor = 0;

    emit Progress(100);
    if (m_deferred.pending && m_deferred.ofThisSend) {
        // Settled by TransactionSettled once its reply is read.
        emit Status(QStringLiteral("Message sent; its reply is read with the next one..."));
        return;
    }
    emit Status(QStringLiteral("Transmission Complete..."));
    if (!m_session.keepOpen)
        CloseSession();
    // An interrupt that came after the last final "." had gone changes nothing: the whole mail
    // was taken.
    emit SendSuccesful();
}

bool clsSendMail::ReopenSession()
{
    m_session.reopen = m_session.mayReopen = false;
    SettleDeferred({}, false);
    emit Status(QStringLiteral("The server had closed the connection; opening a new one..."));
    m_session.forgetReplies();
    m_session.clearReplies();
    sckMail->Close();
    m_session.connected = false;
    m_session.peerClosed = false;
    m_session.abort = false;
    m_errors.clear();
    if (!OpenSession())
        return false;
    m_session.bytesSent = 0;
    m_session.utf8Envelope = m_session.offers.smtpUtf8 && EnvelopeNeedsUtf8();
    return true;
}

// A server that takes fewer recipients per transaction than the mail has answers the rest
// "452 too many recipients" (RFC 5321, 4.5.3.1.10): they go in a further transaction on the
// same connection, as many times as needed. Progress runs over all of them.
bool clsSendMail::SendTransactions(const ComposedMessage& message, qint64 size)
{
    const qint32 estimate = m_session.sizeEstimate;
    QList<qsizetype> waiting;
    for (qsizetype i = 0; i < m_outcomes.size(); ++i)
        waiting.append(i);
    for (int transaction = 1; !waiting.isEmpty(); ++transaction) {
        if (transaction > 1)
            emit Status(QStringLiteral("Sending to the remaining %1 recipients in a further transaction...")
                            .arg(waiting.size()));
        QList<qsizetype> putOff;
        m_session.named.clear();
        const bool pipelined = m_session.offers.pipelining;
        if (!pipelined)
            SettleDeferred();
        if (pipelined ? !PipelineEnvelope(size, waiting, transaction == 1, putOff)
                      : !NameSender(size) || !NameRecipients(waiting, transaction == 1, putOff, false))
            return false;
        const qsizetype accepted = m_session.named.size();
        if (accepted == 0) {
            // Only a further transaction gets here: the mail has gone to those named before.
            m_session.stage = SessionState::Stage::Outside;
            if (sckMail->State() == TcpControl::Connected
                && !Command(QStringLiteral("RSET"), kCommandDone, m_MessageTimeout, true))
                return false;
            break;
        }
        if (transaction > 1 || !putOff.isEmpty()) {
            const qint64 further = (putOff.size() + accepted - 1) / accepted;
            m_session.progressFloor =
                std::max(m_session.progressFloor, ProgressPercent(m_session.bytesSent, m_session.sizeEstimate));
            m_session.sizeEstimate = static_cast<qint32>(
                std::min<qint64>(qint64(estimate) * (transaction + further), std::numeric_limits<qint32>::max()));
        }
        if (!pipelined && !StartData())
            return false;
        if (!SendMessageData(message) || m_session.abort)
            return false;
        if (putOff.isEmpty() && MayDeferFinalReply()) {
            DeferFinalReply();
            break;
        }
        if (!AwaitFinalReply())
            return false;
        waiting = putOff;
    }
    m_session.stage = SessionState::Stage::Outside;
    return true;
}

// EHLO instead of HELO when the session needs an extension: a login, STARTTLS, BODY=8BITMIME
// for an 8-bit text, SMTPUTF8 for an address that has no ASCII form, and SIZE= for a mail
// with files, which a server can then refuse before they are uploaded. A plain 7-bit mail
// without files keeps HELO.
bool clsSendMail::NeedsExtendedGreeting() const
{
    return m_askServerOffers || m_UseAuthentication || m_TLSMode == StartTLS || m_eightBit || m_attachments.count > 0
        || EnvelopeNeedsUtf8();
}

bool clsSendMail::EnvelopeNeedsUtf8() const
{
    if (!isAscii(AsciiDomainAddress(m_from)))
        return true;
    for (const QStringList* list : {&m_Recipient, &m_CcRecipient, &m_BccRecipient})
        for (const QString& address : *list)
            if (!isAscii(AsciiDomainAddress(address)))
                return true;
    return false;
}

bool clsSendMail::SendEnvelopeCommand(const QString& text)
{
    // Without SMTPUTF8 every envelope line is ASCII; a line with a break is refused by SendLine.
    if (!m_session.utf8Envelope || HoldsLineBreak(text))
        return SendCommand(text);
    if (!GoOnWithCommand())
        return false;
    ExpectReply();
    sckMail->SendData(text.toUtf8() + QByteArrayLiteral("\r\n"));
    return true;
}

bool clsSendMail::AwaitTransactionReply(ReplyCodes accepted, bool onlyStatusPassedOver, PermanentRefusal permanent,
                                        QString* reply)
{
    const auto passOver = [accepted, onlyStatusPassedOver](const QString& received) {
        const QString code = ReplyCode(received);
        if (HasCode(accepted, code))
            return false;
        return onlyStatusPassedOver ? HasCode(kStatusReplies, code) : IsKnownReplyCode(code);
    };
    QString received;
    if (!WaitForResponse(received, m_MessageTimeout, true, passOver))
        return false;
    if (!HasCode(accepted, ReplyCode(received))) {
        if (permanent && permanent(received))
            MarkPermanentFailure();
        return FailWithReply(received);
    }
    EndExchange();
    if (reply)
        *reply = received;
    return !m_session.abort;
}

bool clsSendMail::CheckSendValues()
{
    const qsizetype recipientCount = m_Recipient.size() + m_CcRecipient.size() + m_BccRecipient.size();
    if (m_from.isEmpty())
        AddError(PendingMessages::InvalidSender);
    if (m_AsHTML && m_EncodeType == UUEncoding)
        AddError(PendingMessages::HtmlNeedsMime);
    if (recipientCount == 0)
        AddError(PendingMessages::NoRecipient);
    if (recipientCount > m_MaxRecipients)
        AddError(PendingMessages::TooManyRecipients);
    if (m_Recipient.size() > kMaxListEntries || m_CcRecipient.size() > kMaxListEntries
        || m_BccRecipient.size() > kMaxListEntries || m_Attachment.size() > kMaxListEntries)
        AddError(PendingMessages::ListTooLong);
    // Also with validation off, no control character reaches MAIL FROM or RCPT TO.
    if (HoldsControlCharacter(m_from))
        AddError(PendingMessages::InvalidSender);
    if (holdsControlCharacter(m_Recipient))
        AddError(PendingMessages::InvalidRecipient);
    if (holdsControlCharacter(m_CcRecipient))
        AddError(PendingMessages::InvalidCc);
    if (holdsControlCharacter(m_BccRecipient))
        AddError(PendingMessages::InvalidBcc);

    resizeNames(m_RecipientDisplayName, m_Recipient.size());
    resizeNames(m_CcDisplayName, m_CcRecipient.size());

    if (m_errors.count() != 0) {
        AbortWithErrors();
        return false;
    }
    return true;
}

// MAIL FROM with the parameters the server's EHLO offered: the message's size, its 8-bit
// body, and SMTPUTF8 when an address needs it. A size refusal and "530" meet every later mail.
bool clsSendMail::NameSender(qint64 size)
{
    QString command;
    return SenderCommand(size, command) && SendEnvelopeCommand(command)
        && AwaitTransactionReply(kCommandDone, false, RefusesEverySender);
}

bool clsSendMail::RefusesEverySender(const QString& reply)
{
    return RefusesForSize(reply) || RequiresAuthentication(reply);
}

bool clsSendMail::SenderCommand(qint64 size, QString& command)
{
    m_session.stage = SessionState::Stage::Envelope;
    if (!GoOnWithCommand())
        return false;
    emit Status(QStringLiteral("Sending Sender Information..."));
    const QString envelope = AsciiDomainAddress(m_from);
    if (!isAscii(envelope) && !m_session.utf8Envelope) {
        AddError(PendingMessages::SenderNeedsUtf8(m_from));
        MarkPermanentFailure();
        AbortWithErrors();
        return false;
    }
    command = QStringLiteral("MAIL FROM: <") + envelope + u'>';
    if (m_session.offers.size)
        command += QStringLiteral(" SIZE=") + QString::number(size);
    if (m_session.offers.eightBitMime && m_eightBit)
        command += QStringLiteral(" BODY=8BITMIME");
    if (m_session.utf8Envelope)
        command += QStringLiteral(" SMTPUTF8");
    return true;
}

bool clsSendMail::RefusedHere(qsizetype recipient) const
{
    return !m_session.utf8Envelope && !isAscii(AsciiDomainAddress(m_outcomes.at(recipient).address));
}

// With PIPELINING (RFC 2920) MAIL FROM, every RCPT TO and DATA go out as one group, and their
// replies, which come in the same order, are judged each as the command's own step judges it.
// Only a server that offered it gets the group; everything else keeps one command at a time.
bool clsSendMail::PipelineEnvelope(qint64 size, const QList<qsizetype>& recipients, bool firstTransaction,
                                   QList<qsizetype>& putOff)
{
    QString group;
    if (!SenderCommand(size, group))
        return false;
    group += QStringLiteral("\r\n");
    for (const qsizetype recipient : recipients)
        if (!RefusedHere(recipient))
            group += QStringLiteral("RCPT TO: <") + AsciiDomainAddress(m_outcomes.at(recipient).address)
                + QStringLiteral(">\r\n");
    group += QStringLiteral("DATA\r\n");
    // Behind the final "." of a mail in flight, whose reply, owed already, may have come.
    if (m_deferred.pending)
        m_session.replyOwed = true;
    else
        ExpectReply();
    if (m_session.utf8Envelope)
        sckMail->SendData(group.toUtf8());
    else
        sckMail->SendData(group);
    if (m_deferred.pending && !TakeDeferredReply())
        return false;

    QString reply;
    if (!WaitForResponse(reply, m_MessageTimeout, true))
        return false;
    if (!HasCode(kCommandDone, ReplyCode(reply))) {
        if (RefusesEverySender(reply))
            MarkPermanentFailure();
        return FailWithReply(reply);
    }
    if (!NameRecipients(recipients, firstTransaction, putOff, true))
        return false;
    if (m_session.named.isEmpty())
        return true;
    return AwaitDataGoAhead(true);
}

// One RCPT TO per address. A recipient the server refuses (a 4xx or 5xx reply other than 421
// and 530) is reported by Status and passed over; in the first transaction the send fails only
// when every one was refused, saying each refusal on a line of its own. The first "too many
// recipients" refusal puts that recipient and every later one off to a further transaction
// (putOff). An address that needs SMTPUTF8 from a server that does not offer it is refused
// here, without a command. Returns false when the send has ended. Pipelined, the commands
// have gone already and each reply is judged as it comes; when none was taken, the reply to
// DATA is taken here as well: it can only refuse the mail for having no recipient.
bool clsSendMail::NameRecipients(const QList<qsizetype>& recipients, bool firstTransaction, QList<qsizetype>& putOff,
                                 bool pipelined)
{
    emit Status(QStringLiteral("Sending Recipient Information..."));
    const auto othersKnown = [](const QString& reply) {
        const QString code = ReplyCode(reply);
        return IsKnownReplyCode(code) && !HasCode(kCommandDone, code);
    };
    QStringList refusals;
    QString countReply;
    m_session.named.clear();
    putOff.clear();
    for (const qsizetype recipient : recipients) {
        if (!countReply.isEmpty() && !pipelined) {
            putOff.append(recipient);
            continue;
        }
        const QString& address = m_outcomes.at(recipient).address;
        if (RefusedHere(recipient)) {
            refusals.append(address + QStringLiteral(": ") + PendingMessages::RecipientNeedsUtf8);
            RecordRefusal(recipient, {}, PendingMessages::RecipientNeedsUtf8);
            continue;
        }
        if (!pipelined
            && !SendEnvelopeCommand(QStringLiteral("RCPT TO: <") + AsciiDomainAddress(address) + QStringLiteral(">")))
            return false;
        // Pipelined, every reply answers its own command: none is passed over.
        QString reply;
        if (!WaitForResponse(reply, m_MessageTimeout, true, pipelined ? ReplyFilter{} : ReplyFilter{othersKnown}))
            return false;
        const QString code = ReplyCode(reply);
        if (RequiresAuthentication(reply)) {
            MarkPermanentFailure();
            return FailWithReply(reply);
        }
        if (!HasCode(kCommandDone, code) && !RefusesRecipient(code))
            return FailWithReply(reply);
        if (!pipelined)
            EndExchange();
        if (m_session.abort)
            return false;
        if (HasCode(kCommandDone, code)) {
            m_session.named.append(recipient);
            continue;
        }
        const QString refusal = OneLine(ShownServerText(reply, m_Password, m_Username));
        if (RefusesForRecipientCount(reply)) {
            if (countReply.isEmpty())
                countReply = reply;
            putOff.append(recipient);
            continue;
        }
        refusals.append(address + QStringLiteral(": ") + refusal);
        RecordRefusal(recipient, reply, refusal);
    }
    if (!m_session.named.isEmpty())
        return true;
    if (pipelined && !TakeRefusedData())
        return false;
    // The server takes none of the rest: they are refused like any other recipient, with the
    // reply that put the first of them off.
    const QString countRefusal = OneLine(ShownServerText(countReply, m_Password, m_Username));
    for (const qsizetype recipient : std::as_const(putOff)) {
        RecordRefusal(recipient, countReply, countRefusal);
        refusals.append(m_outcomes.at(recipient).address + QStringLiteral(": ") + countRefusal);
    }
    putOff.clear();
    if (!firstTransaction)
        return true;
    for (const QString& refusal : std::as_const(refusals))
        AddError(refusal);
    AbortWithErrors();
    return false;
}

void clsSendMail::RecordRefusal(qsizetype recipient, const QString& reply, const QString& shown)
{
    RecipientOutcome& outcome = m_outcomes[recipient];
    outcome.code = reply.isEmpty() ? QString() : ReplyCode(reply);
    outcome.state = outcome.code.startsWith(u'4') ? RecipientOutcome::Failed : RecipientOutcome::Refused;
    outcome.reply = shown;
    emit Status(QStringLiteral("Recipient refused: ") + outcome.address + u' ' + shown);
}

// Only "354" is the go-ahead: any other reply, "250" included, means the server will not take
// the data, and ends the send at once.
bool clsSendMail::StartData()
{
    emit Status(QStringLiteral("Sending Message..."));
    m_session.stage = SessionState::Stage::DataCommand;
    return SendCommand(QStringLiteral("DATA")) && AwaitDataGoAhead(false);
}

bool clsSendMail::AwaitDataGoAhead(bool pipelined)
{
    if (pipelined) {
        emit Status(QStringLiteral("Sending Message..."));
        m_session.stage = SessionState::Stage::DataCommand;
        QString reply;
        if (!WaitForResponse(reply, m_MessageTimeout, true))
            return false;
        if (!HasCode(kDataGoAhead, ReplyCode(reply))) {
            if (RequiresAuthentication(reply))
                MarkPermanentFailure();
            return FailWithReply(reply);
        }
        EndExchange();
        if (m_session.abort)
            return false;
    } else if (!AwaitTransactionReply(kDataGoAhead, true, RequiresAuthentication)) {
        return false;
    }
    // Interrupted while DATA was answered: the server waits for a message that never ends.
    if (m_interruptRequested) {
        EndForInterrupt(false);
        return false;
    }
    m_session.stage = SessionState::Stage::Data;
    return true;
}

// The reply to a pipelined DATA after every recipient was refused refuses the mail for that
// alone: it says nothing more. A server that gives the go-ahead all the same waits for a message
// that is not sent; the connection is closed instead.
bool clsSendMail::TakeRefusedData()
{
    m_session.stage = SessionState::Stage::DataCommand;
    QString reply;
    if (!WaitForResponse(reply, m_MessageTimeout, true))
        return false;
    m_session.stage = SessionState::Stage::Envelope;
    if (HasCode(kDataGoAhead, ReplyCode(reply)))
        AbandonConnection();
    else
        EndExchange();
    return !m_session.abort;
}

// Only "250" after the final "." says the server took the message.
bool clsSendMail::AwaitFinalReply()
{
    QString reply;
    const bool taken = AwaitTransactionReply(kMessageAccepted, true, RefusesForSize, &reply);
    // The reply is given also when a failure came in the same pass: the mail was taken.
    if (reply.isEmpty())
        return false;
    const QString shown = OneLine(ShownServerText(reply, m_Password, m_Username));
    for (const qsizetype recipient : std::as_const(m_session.named)) {
        RecipientOutcome& outcome = m_outcomes[recipient];
        outcome.state = RecipientOutcome::Accepted;
        outcome.code = ReplyCode(reply);
        outcome.reply = shown;
    }
    m_session.named.clear();
    m_session.stage = SessionState::Stage::Envelope;
    return taken;
}

// A mail in flight (PipelineMails): its "." has gone and its reply is read by the next send,
// right after that send's envelope group has gone behind it, or by SettleInFlight and
// Disconnect. Only the last transaction of a send on a kept connection to a server that
// offers PIPELINING is left so; an interrupt has the reply awaited as usual.
bool clsSendMail::MayDeferFinalReply() const
{
    return m_pipelineMails && m_session.keepOpen && m_session.offers.pipelining && !m_interruptRequested
        && !m_session.abort && !m_deferred.pending && sckMail->State() == TcpControl::Connected;
}

void clsSendMail::DeferFinalReply()
{
    for (const qsizetype recipient : std::as_const(m_session.named)) {
        RecipientOutcome& outcome = m_outcomes[recipient];
        outcome.state = RecipientOutcome::InFlight;
        outcome.code.clear();
        outcome.reply.clear();
    }
    m_deferred.pending = true;
    m_deferred.ofThisSend = true;
    m_deferred.awaiting = false;
    m_deferred.named = std::exchange(m_session.named, {});
    m_deferred.outcomes = m_outcomes;
    m_session.deferredReplyOwed = true;
    m_session.stage = SessionState::Stage::Outside;
}

bool clsSendMail::TakeDeferredReply()
{
    emit Status(QStringLiteral("Awaiting the reply to the last message..."));
    const auto statusOnly = [](const QString& received) { return HasCode(kStatusReplies, ReplyCode(received)); };
    m_deferred.awaiting = true;
    QString reply;
    const bool got = WaitForResponse(reply, m_MessageTimeout, true, statusOnly);
    m_deferred.awaiting = false;
    if (!got) {
        // Ended by a time-out or a close (settled then already), or to begin again on a new
        // connection: the mail in flight is uncertain.
        SettleDeferred(PendingMessages::ServerClosed + QStringLiteral("\r\n"), false);
        return false;
    }
    const QString code = ReplyCode(reply);
    if (code == u"250" || code.startsWith(u'4') || code.startsWith(u'5')) {
        JudgeDeferredReply(reply, {});
        return !m_session.abort;
    }
    // No answer to a final ".": the replies that follow cannot be told apart either.
    JudgeDeferredReply({}, ShownServerText(reply, m_Password, m_Username) + QStringLiteral("\r\n"));
    return FailWithReply(reply);
}

void clsSendMail::SettleInFlight()
{
    SettleDeferred();
}

void clsSendMail::SettleDeferred(const QString& explanation, bool mayAwait)
{
    if (!m_deferred.pending)
        return;
    const auto take = [this](QString& reply) {
        while (!m_session.replies.empty()) {
            reply = m_session.replies.front();
            m_session.replies.pop_front();
            if (!HasCode(kStatusReplies, ReplyCode(reply)))
                return true;
        }
        return false;
    };
    QString reply;
    if (take(reply)) {
        JudgeDeferredReply(reply, explanation);
        return;
    }
    if (!mayAwait || m_deferred.awaiting || sckMail->State() != TcpControl::Connected) {
        JudgeDeferredReply({}, explanation);
        return;
    }
    // Awaited whatever the session has met: its end, an interrupt or a failure of the send
    // under way do not keep the server's word on a mail it may have taken.
    const bool abort = std::exchange(m_session.abort, false);
    const bool settling = std::exchange(m_session.settling, true);
    m_deferred.awaiting = true;
    m_session.replyOwed = true;
    const bool got = WaitForCondition(
        [&] {
            // Called from the control's handler, the wait reads what came itself.
            sckMail_DataArrival(0);
            return !m_deferred.pending || !m_session.replies.empty() || sckMail->State() != TcpControl::Connected;
        },
        m_MessageTimeout, false);
    m_deferred.awaiting = false;
    m_session.settling = settling;
    m_session.abort = m_session.abort || abort;
    if (!m_deferred.pending)
        return;
    if (got && take(reply)) {
        JudgeDeferredReply(reply, explanation);
        return;
    }
    const bool timedOut = sckMail->State() == TcpControl::Connected;
    // A reply that comes after all would be read as another command's.
    if (timedOut)
        AbandonConnection();
    JudgeDeferredReply({}, explanation.isEmpty() && timedOut ? PendingMessages::Timeout + QStringLiteral("\r\n")
                                                             : explanation);
}

void clsSendMail::JudgeDeferredReply(const QString& reply, const QString& explanation)
{
    m_deferred.pending = false;
    m_deferred.ofThisSend = false;
    m_session.deferredReplyOwed = false;
    QList<RecipientOutcome> outcomes = std::exchange(m_deferred.outcomes, {});
    const QList<qsizetype> named = std::exchange(m_deferred.named, {});
    const QString code = reply.isEmpty() ? QString() : ReplyCode(reply);
    RecipientOutcome::State state = RecipientOutcome::Uncertain;
    QString failure;
    bool permanent = false;
    QString shown;
    if (code == u"250") {
        state = RecipientOutcome::Accepted;
        shown = OneLine(ShownServerText(reply, m_Password, m_Username));
    } else if (code.startsWith(u'4') || code.startsWith(u'5')) {
        state = code.startsWith(u'4') ? RecipientOutcome::Failed : RecipientOutcome::Refused;
        // As SendFailed would have said it, the send ended by this reply.
        failure = ShownServerText(reply, m_Password, m_Username) + QStringLiteral("\r\n");
        static constexpr std::array<QStringView, 3> login{u"530", u"534", u"535"};
        permanent = RefusesForSize(reply) || HasCode(login, code);
        shown = OneLine(ShownServerText(reply, m_Password, m_Username));
    } else {
        failure = explanation.isEmpty() ? PendingMessages::ServerClosed + QStringLiteral("\r\n") : explanation;
        shown = OneLine(failure);
    }
    for (const qsizetype recipient : named)
        if (recipient < outcomes.size())
            outcomes[recipient] = RecipientOutcome{outcomes.at(recipient).address, state, code, shown};
    if (state != RecipientOutcome::Accepted)
        emit Status(QStringLiteral("The last message was not taken: ") + shown);
    emit TransactionSettled(outcomes, failure, permanent);
}
