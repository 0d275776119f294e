#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <string>

// Qt texts as plain strings with visible line breaks, for comparisons whose failure output
// must be readable. (A PrintTo overload would not do: other test files instantiate
// GoogleTest's printers for the same Qt types without seeing it.)
inline std::string shown(const QString& text)
{
    QString visible = text;
    visible.replace(u'\r', QStringLiteral("\\r")).replace(u'\n', QStringLiteral("\\n"));
    return visible.toStdString();
}
inline std::string shown(const QByteArray& bytes) { return shown(QString::fromLatin1(bytes)); }
inline std::string shown(const QStringList& list)
{
    std::string text = "{";
    for (qsizetype i = 0; i < list.size(); ++i)
        text += (i ? "\", \"" : "\"") + shown(list.at(i)) + (i + 1 == list.size() ? "\"" : "");
    return text + "}";
}
