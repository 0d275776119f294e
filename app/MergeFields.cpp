#include "app/MergeFields.h"

#include <QRegularExpression>
#include <QUrl>

namespace {

const QRegularExpression& fieldPattern()
{
    static const QRegularExpression pattern(QStringLiteral("\\{\\{([^{}]*)\\}\\}"));
    return pattern;
}

bool sameName(const QString& a, const QString& b)
{
    return a.trimmed().compare(b.trimmed(), Qt::CaseInsensitive) == 0;
}

}

bool MergeValues::lookUp(const QString& name, QString& value) const
{
    if (sameName(name, QStringLiteral("email")) || (!addressColumn.isEmpty() && sameName(name, addressColumn))) {
        value = address;
        return true;
    }
    for (qsizetype i = 0; i < fieldNames.size(); ++i) {
        if (sameName(name, fieldNames.at(i))) {
            value = values.value(i);
            return true;
        }
    }
    return false;
}

QString MergeValues::displayName() const
{
    for (qsizetype i = 0; i < fieldNames.size(); ++i)
        if (sameName(fieldNames.at(i), QStringLiteral("nome")) || sameName(fieldNames.at(i), QStringLiteral("name")))
            return values.value(i).trimmed();
    return {};
}

QString UnknownMergeField(const QStringList& texts, const MergeValues& columns)
{
    for (const QString& text : texts) {
        for (auto it = fieldPattern().globalMatch(text); it.hasNext();) {
            const QString name = it.next().captured(1);
            QString value;
            if (!columns.lookUp(name, value))
                return name.trimmed();
        }
    }
    return {};
}

QString MergeText(const QString& text, const MergeValues& values, MergeEscape escape)
{
    QString out;
    qsizetype last = 0;
    for (auto it = fieldPattern().globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        QString value;
        if (!values.lookUp(match.captured(1), value))
            continue;
        out += QStringView(text).sliced(last, match.capturedStart() - last);
        switch (escape) {
        case MergeEscape::None:
            out += value;
            break;
        case MergeEscape::Html:
            out += value.toHtmlEscaped();
            break;
        case MergeEscape::Percent:
            out += QString::fromLatin1(QUrl::toPercentEncoding(value));
            break;
        }
        last = match.capturedEnd();
    }
    out += QStringView(text).sliced(last);
    return out;
}
