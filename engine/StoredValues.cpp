/*
 * Turns numbers and flags into stored text and back. The readers trim the text first, so the blank
 * that signedNumber puts in front does no harm.
 */
#include "engine/StoredValues.h"

QString StoredValues::signedNumber(int value)
{
    return value < 0 ? QString::number(value) : QStringLiteral(" ") + QString::number(value);
}

QString StoredValues::plainNumber(int value)
{
    return QString::number(value);
}

QString StoredValues::flag(bool value)
{
    return value ? QStringLiteral("-1") : QStringLiteral("0");
}

int StoredValues::readNumber(const QString& text, int defaultValue)
{
    bool ok = false;
    // A number too large for int fails to parse as well and gives the default.
    const int value = text.trimmed().toInt(&ok, 10);
    return ok ? value : defaultValue;
}

bool StoredValues::readFlag(const QString& text, bool defaultValue)
{
    const QString word = text.trimmed();
    if (word.compare(QStringLiteral("True"), Qt::CaseInsensitive) == 0)
        return true;
    if (word.compare(QStringLiteral("False"), Qt::CaseInsensitive) == 0)
        return false;
    bool ok = false;
    // Any non-zero value counts as true, which covers the "-1" written by flag.
    const qlonglong value = word.toLongLong(&ok, 10);
    return ok ? value != 0 : defaultValue;
}
