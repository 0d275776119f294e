#include "platform/EventPump.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

void QtEventPump::processOnce()
{
    if (!QCoreApplication::instance())
        return;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void QtEventPump::waitForEvents(int maxMs)
{
    if (!QCoreApplication::instance()) {
        QThread::msleep(maxMs);
        return;
    }
    // The timer bounds the wait; any socket or window event ends it sooner.
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(maxMs);
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}
