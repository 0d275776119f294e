#include "engine/clsSendMail.h"

#include "engine/Limits.h"
#include "engine/PendingMessages.h"
#include "engine/ReplyFraming.h"

#include <exception>

namespace {

// A control character in an address would end or split the command it stands in.
bool holdsControlCharacter(const QString& text)
{
    for (const QChar c : text)
        if (c.category() == QChar::Other_Control)
            return true;
    return false;
}

bool holdsControlCharacter(const QStringList& list)
{
    for (const QString& item : list)
        if (holdsControlCharacter(item))
            return true;
    return false;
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

// A refusal as one status line: the reply's lines joined by blanks.
QString oneLine(const QString& reply)
{
    QString text = reply;
    text.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
    text.replace(u'\r', u' ');
    text.replace(u'\n', u' ');
    return text.trimmed();
}

}

// The public boundary of a send: nothing the steps meet leaves it as an exception; what
// would have is reported like any other failure.
void clsSendMail::Send()
{
    m_failurePermanent = false;
    try {
        SendSteps();
    } catch (const std::exception& error) {
        AddError(QString::fromUtf8(error.what()));
        AbortWithErrors();
    } catch (...) {
        AddError(PendingMessages::UnexpectedSendFailure);
        AbortWithErrors();
    }
}

void clsSendMail::SendSteps()
{
    if (!CheckSendValues() || !PrepareDkimKey())
        return;

    bool embedded = false;
    if (m_attachments.count != 0 && !EmbedHtmlObjects(embedded)) {
        AbortWithErrors();
        return;
    }
    m_session.sizeEstimate = EstimateMessageSize(embedded);
    m_session.abort = false;
    if (sckMail->State() != TcpControl::Connected && !OpenSession())
        return;
    m_session.bytesSent = 0;

    if (!NameSender() || !NameRecipients() || !StartData())
        return;
    if (!SendMessageData(embedded) || m_session.abort)
        return;
    // The reply to the message's terminating "." (its sender has made it expected).
    if (!AwaitReply(kCommandDone, m_MessageTimeout, true))
        return;

    emit Progress(100);
    emit Status(QStringLiteral("Transmission Complete..."));
    if (!m_session.keepOpen)
        CloseSession();
    emit SendSuccesful();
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
    if (holdsControlCharacter(m_from))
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

bool clsSendMail::NameSender()
{
    emit Status(QStringLiteral("Sending Sender Information..."));
    return Command(QStringLiteral("MAIL FROM: <") + m_from + QStringLiteral(">"), kCommandDone, m_MessageTimeout, true);
}

// One RCPT TO per entry of the three lists. A recipient the server refuses (a 4xx or 5xx reply
// other than 421) is reported by Status and passed over; the send fails only when every one
// was refused. Returns false when the send has ended.
bool clsSendMail::NameRecipients()
{
    emit Status(QStringLiteral("Sending Recipient Information..."));
    const auto othersKnown = [](const QString& reply) {
        const QString code = ReplyCode(reply);
        return IsKnownReplyCode(code) && !HasCode(kCommandDone, code);
    };
    QStringList refusals;
    qsizetype accepted = 0;
    for (const QStringList* list : {&m_Recipient, &m_CcRecipient, &m_BccRecipient}) {
        for (const QString& address : *list) {
            if (!SendCommand(QStringLiteral("RCPT TO: <") + address + QStringLiteral(">")))
                return false;
            QString reply;
            if (!WaitForResponse(reply, m_MessageTimeout, true, othersKnown))
                return false;
            const QString code = ReplyCode(reply);
            if (!HasCode(kCommandDone, code) && !RefusesRecipient(code))
                return FailWithReply(reply);
            EndExchange();
            if (m_session.abort)
                return false;
            if (HasCode(kCommandDone, code)) {
                ++accepted;
                continue;
            }
            const QString refusal = HidePassword(reply, m_Password);
            refusals.append(refusal);
            emit Status(QStringLiteral("Recipient refused: ") + address + u' ' + oneLine(refusal));
        }
    }
    if (accepted == 0) {
        for (const QString& refusal : refusals)
            AddError(refusal);
        AbortWithErrors();
        return false;
    }
    return true;
}

bool clsSendMail::StartData()
{
    emit Status(QStringLiteral("Sending Message..."));
    return Command(QStringLiteral("DATA"), kDataGoAhead, m_MessageTimeout, true);
}
