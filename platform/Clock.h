#pragma once

#include <QDateTime>

// Local time as the engine reads it.
class Clock {
public:
    virtual ~Clock() = default;
    // Seconds, with fractions, since local midnight.
    virtual double secondsSinceMidnight() const = 0;
    virtual QDateTime now() const = 0;
    // Minutes that, added to local time, give UTC (negative east of Greenwich), as in force now.
    virtual int zoneBiasMinutes() const = 0;
};

class SystemClock : public Clock {
public:
    double secondsSinceMidnight() const override;
    QDateTime now() const override;
    int zoneBiasMinutes() const override;

private:
    // The local time zone's offset from UTC in force during one second.
    mutable qint64 m_offsetSecond = 0;
    mutable qint64 m_offsetSeconds = 0;
    mutable bool m_offsetKnown = false;
};
