#include "engine/MessageText.h"

#include <QStringList>

namespace {

constexpr qsizetype kMaxLine = 998;

// Walks the line with an index, so that a line of many megabytes is broken in linear time.
QString breakLongLine(const QString& line, const QString& separator)
{
    QString out;
    out.reserve(line.size() + (line.size() / kMaxLine + 1) * separator.size());
    qsizetype pos = 0;
    while (line.size() - pos > kMaxLine) {
        // Only the next 998 characters are searched, never the text already written.
        const qsizetype blank = QStringView(line).mid(pos, kMaxLine).lastIndexOf(u' ');
        const qsizetype cut = blank >= 0 ? blank + 1 : kMaxLine;
        out += QStringView(line).mid(pos, cut);
        out += separator;
        pos += cut;
    }
    out += QStringView(line).mid(pos);
    return out;
}

}

QString PrepareMessageText(const QString& text)
{
    if (text.isEmpty())
        return text;
    QString separator;
    if (text.contains(QStringLiteral("\r\n")))
        separator = QStringLiteral("\r\n");
    else if (text.contains(u'\r'))
        separator = QStringLiteral("\r");
    QStringList lines = separator.isEmpty() ? QStringList{text} : text.split(separator);
    const QString breakSeparator = separator.isEmpty() ? QStringLiteral("\r\n") : separator;
    for (QString& line : lines) {
        if (line.startsWith(u'.'))
            line.prepend(u'.');
        if (line.size() > kMaxLine)
            line = breakLongLine(line, breakSeparator);
    }
    return lines.join(separator);
}
