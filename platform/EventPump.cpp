/*
 * Runs Qt's events in short passes for code that has to wait. waitForArrival() tries the control's
 * socket first and falls back to waitForEvents(); each pass restarts m_sinceEvents, which tells
 * when the other events are due again.
 */
#include "platform/EventPump.h"

#include "platform/TcpControl.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <algorithm>

QtEventPump::QtEventPump() = default;
QtEventPump::~QtEventPump() = default;

void QtEventPump::processOnce()
{
    if (!QCoreApplication::instance())
        return;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    m_sinceEvents.start();
}

void QtEventPump::waitForEvents(int maxMs)
{
    if (maxMs < 1)
        maxMs = 1;
    // Without an application object there is no event loop to wait in, so the thread just sleeps.
    if (!QCoreApplication::instance()) {
        QThread::msleep(static_cast<unsigned long>(maxMs));
        return;
    }
    if (!m_timer) {
        m_timer = std::make_unique<QTimer>();
        QObject::connect(m_timer.get(), &QTimer::timeout, m_timer.get(), [this] {
            if (!m_waitedSinceTick)
                m_timer->stop();
            m_waitedSinceTick = false;
        });
    }
    m_waitedSinceTick = true;
    // Restarting on every call would undo the saving; only a stopped timer or a new interval needs
    // it.
    if (!m_timer->isActive() || m_timer->interval() != maxMs)
        m_timer->start(maxMs);
    // Returns once a socket, window or timer event has been handled.
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    m_sinceEvents.start();
}

void QtEventPump::waitForArrival(int maxMs, TcpControl& control)
{
    // Long enough for a reply over loopback or a local network, short enough not to be felt.
    constexpr int kSocketWaitMs = 1;
    if (maxMs < 1)
        maxMs = 1;
    if (!QCoreApplication::instance() || !control.WaitForArrival(std::min(kSocketWaitMs, maxMs))) {
        waitForEvents(maxMs);
        return;
    }
    // With maxMs 10, hasExpired(9) turns true once 10 ms have passed.
    if (!m_sinceEvents.isValid() || m_sinceEvents.hasExpired(maxMs - 1))
        processOnce();
}
