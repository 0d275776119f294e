#pragma once

#include <QDateTime>

// Makes the C library read the local time zone once for the whole process: with TZ unset it
// looks at /etc/localtime again on every local-time conversion (a dozen a mail). Naming that
// file in TZ keeps what was read; its rules still give summer time, and a zone chosen for the
// machine while the program runs applies from its next start. A TZ already set is kept.
void KeepLocalTimeZone();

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
