#pragma once

#include <QString>

// "+hhmm" or "-hhmm" for a zone whose bias, in minutes, added to local time gives UTC.
QString ZoneOffsetText(int biasMinutes);
