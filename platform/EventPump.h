#pragma once

#include <memory>

class QTimer;

// Lets the queued events of the one user-interface thread run.
class EventPump {
public:
    virtual ~EventPump() = default;
    // One pass over the events already queued.
    virtual void processOnce() = 0;
    // Waits at most maxMs milliseconds, returning as soon as an event has been handled.
    virtual void waitForEvents(int maxMs) = 0;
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

private:
    std::unique_ptr<QTimer> m_timer;
    bool m_waitedSinceTick = false;
};
