#include "engine/MessageText.h"

#include <QStringList>

namespace {

constexpr qsizetype kMaxLine = 998;

QString breakLongLine(const QString& line, const QString& separator)
{
    QString rest = line;
    QString out;
    while (rest.size() > kMaxLine) {
        qsizetype cut = rest.lastIndexOf(u' ', kMaxLine - 1) + 1;
        if (cut <= 0)
            cut = kMaxLine;
        out += rest.left(cut) + separator;
        rest = rest.mid(cut);
    }
    return out + rest;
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
