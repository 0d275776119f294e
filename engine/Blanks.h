#pragma once

#include <QString>

// Removes the space characters at both ends; tabs and line breaks stay.
inline QString TrimBlanks(const QString& text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && text.at(start) == u' ')
        ++start;
    while (end > start && text.at(end - 1) == u' ')
        --end;
    return (start == 0 && end == text.size()) ? text : text.mid(start, end - start);
}
