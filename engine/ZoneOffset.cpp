/*
 * Formats a bias in minutes as an offset of opposite sign: 300 gives "-0500", -330 gives "+0530",
 * 0 gives "+0000".
 */
#include "engine/ZoneOffset.h"

#include <cstdlib>

QString ZoneOffsetText(int biasMinutes)
{
    const QChar sign = biasMinutes > 0 ? u'-' : u'+';
    const long magnitude = std::labs(static_cast<long>(biasMinutes));
    return sign + QStringLiteral("%1%2")
                      .arg(magnitude / 60, 2, 10, QChar(u'0'))
                      .arg(magnitude % 60, 2, 10, QChar(u'0'));
}
