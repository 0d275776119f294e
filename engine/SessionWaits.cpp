#include "engine/PendingMessages.h"
#include "engine/clsSendMail.h"

// The waits of the dialogue: for the reply to a command, for any condition, and the time-out.

namespace {

constexpr double kSecondsPerDay = 86400.0;
constexpr int kPassMilliseconds = 10;
// How long an interrupted wait still lets a reply owed before the message data come, so that
// the session can be left in order: well within the second an interrupt may take.
constexpr double kInterruptGraceSeconds = 0.5;

}

bool clsSendMail::WaitForResponse(QString& reply, int timeout, bool failOnTimeout, const ReplyFilter& passOver)
{
    return WaitForCondition(
        [&] {
            while (!m_session.replies.empty()) {
                QString next = std::move(m_session.replies.front());
                m_session.replies.pop_front();
                if (!passOver || !passOver(next)) {
                    reply = std::move(next);
                    return true;
                }
            }
            return false;
        },
        timeout, failOnTimeout);
}

// Each pass tests the condition, then the clock, then the abort flag, and otherwise lets events
// run for at most 10 ms: the pump returns as soon as the connection's data or another event
// has been handled, so a reply is seen at once. The clock counts seconds since midnight, so the
// wait adds up the time that passes between two readings: a fall of more than half a day is the
// clock passing midnight, and any other fall (summer time ending, the clock being set back)
// counts as no time at all.
bool clsSendMail::WaitForCondition(const std::function<bool()>& done, int timeout, bool failOnTimeout)
{
    if (timeout < 1 || !m_platform.clock || !m_platform.pump)
        return false;
    double last = m_platform.clock->secondsSinceMidnight();
    double elapsed = 0;
    double interruptSeen = -1;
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
        if (m_session.abort && !m_session.settling)
            return false;
        if (m_interruptRequested && !m_session.closing && !m_session.settling
            && InterruptEndsWait(elapsed, interruptSeen))
            return false;
        if (m_session.peerClosed && !m_session.closing && !m_session.settling) {
            m_session.peerClosed = false;
            if (m_session.mayReopen) {
                // Nothing of this send was taken: it begins again on a new connection.
                m_session.reopen = true;
                m_session.abort = true;
                return false;
            }
            m_session.closeReported = true;
            AddError(PendingMessages::ServerClosed);
            AbortWithErrors();
            return false;
        }
        m_platform.pump->waitForArrival(kPassMilliseconds, *sckMail);
    }
}

// Once the final "." has gone, the mail is decided by its reply: the wait goes on. Before
// the message data a reply owed may still come for a moment, and the session then ends with
// "QUIT" at the next command; otherwise the connection is closed at once, which during the
// message data leaves the server an unfinished mail it drops.
bool clsSendMail::InterruptEndsWait(double elapsed, double& since)
{
    using Stage = SessionState::Stage;
    if (m_session.stage == Stage::AfterDot || m_deferred.awaiting)
        return false;
    if (m_session.replyOwed && m_session.stage != Stage::DataCommand && m_session.stage != Stage::Data) {
        if (since < 0)
            since = elapsed;
        if (elapsed - since < kInterruptGraceSeconds)
            return false;
    }
    EndForInterrupt(false);
    return true;
}

void clsSendMail::TimeoutFailure()
{
    AddError(PendingMessages::Timeout);
    AbortWithErrors();
}
