#include "platform/Clock.h"

#include <QDateTime>

#include <cstdlib>
#include <ctime>

void KeepLocalTimeZone()
{
    if (std::getenv("TZ") == nullptr) {
        ::setenv("TZ", ":/etc/localtime", 0);
        ::tzset();
    }
}

// Every wait reads this clock several times per command, and a local-time conversion looks at
// the time zone file each time. The zone's offset can only change on a whole second, so it is
// looked up once per second and added to the universal time, which gives the same reading.
double SystemClock::secondsSinceMidnight() const
{
    const qint64 msecs = QDateTime::currentMSecsSinceEpoch();
    const qint64 second = msecs / 1000 - (msecs % 1000 < 0 ? 1 : 0);
    if (!m_offsetKnown || second != m_offsetSecond) {
        m_offsetSecond = second;
        m_offsetSeconds = QDateTime::fromSecsSinceEpoch(second).offsetFromUtc();
        m_offsetKnown = true;
    }
    constexpr qint64 msecsPerDay = 86400 * 1000;
    qint64 local = (msecs + m_offsetSeconds * 1000) % msecsPerDay;
    if (local < 0)
        local += msecsPerDay;
    return local / 1000.0;
}

QDateTime SystemClock::now() const
{
    return QDateTime::currentDateTime();
}

int SystemClock::zoneBiasMinutes() const
{
    return -QDateTime::currentDateTime().offsetFromUtc() / 60;
}
