#pragma once

#include <QElapsedTimer>

#include <memory>

class QTimer;
class TcpControl;

// Lets the queued events of the one user-interface thread run.
class EventPump {
public:
    virtual ~EventPump() = default;
    // One pass over the events already queued.
    virtual void processOnce() = 0;
    // Waits at most maxMs milliseconds, returning as soon as an event has been handled.
    virtual void waitForEvents(int maxMs) = 0;
    // Like waitForEvents, for a wait whose end is expected from the control's connection: the
    // pump may let the control wait on its socket, as long as the other events still run at
    // least every maxMs milliseconds.
    virtual void waitForArrival(int maxMs, TcpControl&) { waitForEvents(maxMs); }
};

// A wait is a run of waitForEvents calls. A repeating timer bounds each pass; it keeps running
// while the calls follow each other and stops itself at the first tick without one, so a wait
// costs no timer set-up per pass and an idle program is not woken.
class QtEventPump : public EventPump {
public:
    QtEventPump();
    ~QtEventPump() override;
    void processOnce() override;
    void waitForEvents(int maxMs) override;
    // The control first waits on its own socket for a moment; what comes in that time costs no
    // pass of the event loop, and the other events then run once maxMs milliseconds have gone
    // by since they last ran. A reply that takes longer is waited for in the event loop, so
    // the window and a peer in this thread are never kept waiting more than that moment.
    void waitForArrival(int maxMs, TcpControl& control) override;

private:
    std::unique_ptr<QTimer> m_timer;
    bool m_waitedSinceTick = false;
    // Since the events last ran; invalid before the first time.
    QElapsedTimer m_sinceEvents;
};
