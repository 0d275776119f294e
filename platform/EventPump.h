#pragma once

// Lets the queued events of the one user-interface thread run.
class EventPump {
public:
    virtual ~EventPump() = default;
    // One pass over the events already queued.
    virtual void processOnce() = 0;
    // Waits at most maxMs milliseconds, returning as soon as an event has been handled.
    virtual void waitForEvents(int maxMs) = 0;
};

class QtEventPump : public EventPump {
public:
    void processOnce() override;
    void waitForEvents(int maxMs) override;
};
