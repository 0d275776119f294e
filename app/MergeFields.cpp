/*
 * Finds the "{{name}}" fields of a text and fills them from one recipient's row. UnknownMergeField
 * searches with a pattern and MergeText with a scan by hand, so a change to the syntax must be
 * made in both. Both resolve names through MergeValues::lookUp, so a field reported as unknown is
 * one that MergeText leaves in the text.
 */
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
    // The address is tried first, so a list column that is itself called "email" never supplies
    // the value.
    if (sameName(name, QStringLiteral("email")) || (!addressColumn.isEmpty() && sameName(name, addressColumn))) {
        value = address;
        return true;
    }
    for (qsizetype i = 0; i < fieldNames.size(); ++i) {
        if (sameName(name, fieldNames.at(i))) {
            // A row shorter than the header gives an empty value here, yet the field still counts
            // as found. Of two columns with the same name the first wins.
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
    // The fields as the pattern above finds them, leftmost first: "{{", a name without braces,
    // "}}". Searched by hand: the text is a whole letter, merged once for every recipient.
    const QStringView all(text);
    QString out;
    qsizetype last = 0;
    // A letter holds few braces: each "{" is found, and only then its neighbour looked at.
    const auto nextOpening = [&all](qsizetype from) {
        for (qsizetype i = all.indexOf(u'{', from); i >= 0; i = all.indexOf(u'{', i + 1))
            if (i + 1 < all.size() && all[i + 1] == u'{')
                return i;
        return qsizetype(-1);
    };
    for (qsizetype open = nextOpening(0); open >= 0;) {
        qsizetype close = open + 2;
        while (close < all.size() && all[close] != u'{' && all[close] != u'}')
            ++close;
        if (close + 1 >= all.size() || all[close] != u'}' || all[close + 1] != u'}') {
            // Moves on by one character only: in "{{{nome}}" the try at 0 fails on the third
            // brace, and the one at 1 finds the field.
            open = nextOpening(open + 1);
            continue;
        }
        const qsizetype end = close + 2;
        QString value;
        if (values.lookUp(all.sliced(open + 2, close - open - 2).toString(), value)) {
            if (out.isEmpty())
                out.reserve(text.size() + 64);
            out += all.sliced(last, open - last);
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
            // Moves only after a replacement, so an unknown field is copied as it stands with the
            // text that follows.
            last = end;
        }
        // The search goes on in the original text, so braces inside an inserted value are never
        // expanded.
        open = nextOpening(end);
    }
    out += all.sliced(last);
    return out;
}
