#include "platform/EventPump.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

QtEventPump::QtEventPump() = default;
QtEventPump::~QtEventPump() = default;

void QtEventPump::processOnce()
{
    if (!QCoreApplication::instance())
        return;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void QtEventPump::waitForEvents(int maxMs)
{
    if (maxMs < 1)
        maxMs = 1;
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
    if (!m_timer->isActive() || m_timer->interval() != maxMs)
        m_timer->start(maxMs);
    // Returns once a socket, window or timer event has been handled.
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}
