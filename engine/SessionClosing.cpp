#include "engine/PendingMessages.h"
#include "engine/ReplyFraming.h"
#include "engine/clsSendMail.h"

#include <algorithm>
#include <utility>

// How a session ends: reporting a failure with every pending error, and saying goodbye.

namespace {

constexpr int kQuitWaitSeconds = 2;

}

void clsSendMail::AbortWithErrors()
{
    const QString explanation = m_errors.explanation();
    // The mail left in flight by an earlier send is settled first, its reply awaited when
    // nothing has gone since.
    SettleDeferred(explanation);
    SettleOutcomes(explanation);
    emit SendFailed(explanation);
    m_session.forgetReplies();
    if (sckMail->State() != TcpControl::Closed)
        CloseSession();
    m_session.abort = true;
    m_errors.clear();
}

// The recipients named in the transaction under way take the reply that ended it when it was
// the server's answer to DATA or to the final "."; after the final "." anything else leaves
// them uncertain. Every recipient still undecided keeps NotTried, with the reply or the
// explanation that ended the send.
void clsSendMail::SettleOutcomes(const QString& explanation)
{
    if (!m_sending)
        return;
    using Stage = SessionState::Stage;
    const QString reply = std::exchange(m_session.decidingReply, QString());
    // Only a reply of three digits has a code: anything else the server sent is no answer.
    QString code = reply.isEmpty() ? QString() : ReplyCode(reply);
    if (code.size() != 3 || !std::all_of(code.begin(), code.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
        code.clear();
    const QString text = OneLine(reply.isEmpty() ? explanation : ShownServerText(reply, m_Password, m_Username));
    const bool refusal = code.startsWith(u'4') || code.startsWith(u'5');
    RecipientOutcome::State named = RecipientOutcome::NotTried;
    if ((m_session.stage == Stage::DataCommand && refusal) || m_session.stage == Stage::AfterDot)
        named = !refusal ? RecipientOutcome::Uncertain
            : code.startsWith(u'4') ? RecipientOutcome::Failed
                                    : RecipientOutcome::Refused;
    for (const qsizetype recipient : std::as_const(m_session.named))
        m_outcomes[recipient] = RecipientOutcome{m_outcomes.at(recipient).address, named, code, text};
    m_session.named.clear();
    m_session.stage = Stage::Outside;
    for (RecipientOutcome& outcome : m_outcomes) {
        if (outcome.state == RecipientOutcome::NotTried && outcome.code.isEmpty() && outcome.reply.isEmpty()) {
            outcome.code = code;
            outcome.reply = text;
        }
    }
}

void clsSendMail::EndForInterrupt(bool sayGoodbye)
{
    // Closed here, the connection is not said goodbye to: a "QUIT" in the message data would
    // be read as part of it, and a server still owing a reply would hold the interrupt up.
    if (!sayGoodbye)
        AbandonConnection();
    AddError(PendingMessages::SendInterrupted);
    AbortWithErrors();
}

void clsSendMail::AbandonConnection()
{
    if (sckMail->State() == TcpControl::Closed)
        return;
    m_session.forgetReplies();
    sckMail->Close();
    m_session.clearReplies();
    m_session.connected = false;
}

// Closing never fails, and each of its steps runs whatever the one before it met.
void clsSendMail::CloseSession()
{
    // A mail in flight has its reply awaited before the goodbye.
    if (!m_session.closing)
        SettleDeferred();
    const bool alreadyClosing = m_session.closing;
    m_session.closing = true;
    m_session.forgetReplies();
    if (sckMail->State() != TcpControl::Closed)
        emit Status(QStringLiteral("Closing Connection..."));
    if (!alreadyClosing && sckMail->State() == TcpControl::Connected) {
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
    }
    sckMail->Close();
    m_session.clearReplies();
    if (m_platform.pump)
        m_platform.pump->processOnce();
    m_session.closing = alreadyClosing;
}
