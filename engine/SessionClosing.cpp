#include "engine/clsSendMail.h"

// How a session ends: reporting a failure with every pending error, and saying goodbye.

namespace {

constexpr int kQuitWaitSeconds = 2;

}

void clsSendMail::AbortWithErrors()
{
    const QString explanation = m_errors.explanation();
    emit SendFailed(explanation);
    m_session.forgetReplies();
    if (sckMail->State() != TcpControl::Closed)
        CloseSession();
    m_session.abort = true;
    m_errors.clear();
}

// Closing never fails, and each of its steps runs whatever the one before it met.
void clsSendMail::CloseSession()
{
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
