#include "engine/ReplyFraming.h"
#include "engine/clsSendMail.h"

// How a step of the dialogue sends its command and takes the reply to it. Each step names the
// codes it accepts and judges what else it may get where it sent the command.

namespace {

const QString kCommandRefused =
    QStringLiteral("A command holding a line break was refused and not sent to the server");

}

bool clsSendMail::SendLine(const QString& text)
{
    if (HoldsLineBreak(text)) {
        AddError(kCommandRefused);
        AbortWithErrors();
        return false;
    }
    sckMail->SendData(text + QStringLiteral("\r\n"));
    return true;
}

void clsSendMail::ExpectReply()
{
    m_session.replies.clear();
    m_session.replyOwed = true;
}

bool clsSendMail::GoOnWithCommand()
{
    if (!m_interruptRequested || m_session.closing)
        return true;
    EndForInterrupt(true);
    return false;
}

bool clsSendMail::SendCommand(const QString& text)
{
    if (!GoOnWithCommand())
        return false;
    ExpectReply();
    return SendLine(text);
}

bool clsSendMail::AwaitReply(ReplyCodes accepted, int timeout, bool failOnTimeout, QString* reply)
{
    const auto othersKnown = [accepted](const QString& received) {
        const QString code = ReplyCode(received);
        return IsKnownReplyCode(code) && !HasCode(accepted, code);
    };
    QString received;
    if (!WaitForResponse(received, timeout, failOnTimeout, othersKnown))
        return false;
    if (!HasCode(accepted, ReplyCode(received)))
        return FailWithReply(received);
    EndExchange();
    if (reply)
        *reply = received;
    // The acceptance and a failure can come in the same pass; the failure has been reported.
    return !m_session.abort;
}

bool clsSendMail::Command(const QString& text, ReplyCodes accepted, int timeout, bool failOnTimeout, QString* reply)
{
    return SendCommand(text) && AwaitReply(accepted, timeout, failOnTimeout, reply);
}

void clsSendMail::EndExchange()
{
    m_session.replyOwed = false;
    while (!m_session.replies.empty()) {
        const QString reply = m_session.replies.front();
        m_session.replies.pop_front();
        LetGoOrFail(reply);
    }
}

// As a reply nobody waits for, a "250" during the message data is let go, a "552" ends the send
// (and will end every later one the same way: the message is too big).
void clsSendMail::LetGoOrFail(const QString& reply)
{
    if (IsKnownReplyCode(ReplyCode(reply)))
        return;
    if (RefusesForSize(reply))
        MarkPermanentFailure();
    FailWithReply(reply);
}

bool clsSendMail::FailWithReply(const QString& reply)
{
    // A login refused (535, 534) or a server that takes nothing before TLS or a login (530)
    // will answer every later mail the same way.
    static constexpr std::array<QStringView, 3> permanent{u"530", u"534", u"535"};
    if (HasCode(permanent, ReplyCode(reply)))
        MarkPermanentFailure();
    m_session.decidingReply = reply;
    AddError(ShownServerText(reply, m_Password, m_Username));
    AbortWithErrors();
    return false;
}
