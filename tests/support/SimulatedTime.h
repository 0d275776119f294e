#pragma once

#include "platform/Clock.h"
#include "platform/EventPump.h"

#include <QCoreApplication>
#include <functional>
#include <memory>

// A seconds-since-midnight clock that moves only when told to.
class SimulatedClock : public Clock {
public:
    double seconds = 12 * 3600.0;
    double secondsSinceMidnight() const override { return seconds; }
    QDateTime now() const override { return {}; }
    int zoneBiasMinutes() const override { return 0; }
};

// Lets queued events run without waiting, and counts each wait's pass as its full length on
// the simulated clock: a wait of many seconds then takes no real time, and its length can be
// read off the clock.
class SimulatedPump : public EventPump {
public:
    explicit SimulatedPump(std::shared_ptr<SimulatedClock> clock) : m_clock(std::move(clock)) {}
    void processOnce() override { QCoreApplication::processEvents(); }
    void waitForEvents(int maxMs) override
    {
        QCoreApplication::processEvents();
        m_clock->seconds += maxMs / 1000.0;
        if (onPass)
            onPass();
    }

    // Runs after each pass, once the clock has moved on.
    std::function<void()> onPass;

private:
    std::shared_ptr<SimulatedClock> m_clock;
};
