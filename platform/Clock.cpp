#include "platform/Clock.h"

#include <QTime>

double SystemClock::secondsSinceMidnight() const
{
    return QTime::currentTime().msecsSinceStartOfDay() / 1000.0;
}

QDateTime SystemClock::now() const
{
    return QDateTime::currentDateTime();
}

int SystemClock::zoneBiasMinutes() const
{
    return -QDateTime::currentDateTime().offsetFromUtc() / 60;
}
