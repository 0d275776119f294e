/*
 * Finds where an HTML message names an attached file and turns those places into "cid:"
 * references. EmbedAttachedFiles runs EmbedReferences for one file after another on the same
 * working text, so each pass reads what the earlier ones rewrote. EmbedReferences is a small tag
 * scanner: it first collects the positions of the values that isReference accepts and only then
 * builds the new text, so the positions stay valid during the scan.
 */
#include "engine/HtmlEmbedding.h"

#include "engine/HeaderText.h"
#include "engine/MessageText.h"

namespace {

bool isBlank(QChar c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\f';
}

// With the name logo.gif, "images/Logo.gif" matches: 15 characters against 8, the same ending, and
// a "/" at index 15 - 8 - 1 = 6. "mylogo.gif" fails, since its index 1 holds "y".
bool isReference(QStringView value, const QString& fileName, const QString& id)
{
    value = value.trimmed();
    if (value.compare(QStringLiteral("cid:") + id, Qt::CaseInsensitive) == 0)
        return true;
    if (value.size() == fileName.size())
        return value.compare(fileName, Qt::CaseInsensitive) == 0;
    return value.size() > fileName.size() && value.endsWith(fileName, Qt::CaseInsensitive)
           && value.at(value.size() - fileName.size() - 1) == u'/';
}

}

bool EmbedReferences(QString& text, const QString& fileName, const QString& contentId)
{
    const QString& id = contentId.isEmpty() ? fileName : contentId;
    if (fileName.isEmpty() || text.isEmpty())
        return false;
    const QString replacement = QStringLiteral("cid:") + id;
    const qsizetype n = text.size();
    // The values to replace, as start and end, in text order.
    QList<std::pair<qsizetype, qsizetype>> values;
    bool found = false;
    qsizetype i = 0;
    while ((i = text.indexOf(u'<', i)) >= 0) {
        if (QStringView(text).mid(i, 4) == u"<!--") {
            // Tags inside a comment are passed over. When the comment has no end the scan stops,
            // and the values found before it are still replaced.
            const qsizetype end = text.indexOf(QStringLiteral("-->"), i + 4);
            if (end < 0)
                break;
            i = end + 3;
            continue;
        }
        ++i;
        if (i >= n || !text.at(i).isLetter())
            continue;
        // The tag's name, then its attributes up to the ">" outside a quoted value.
        while (i < n && !isBlank(text.at(i)) && text.at(i) != u'>' && text.at(i) != u'/')
            ++i;
        while (i < n && text.at(i) != u'>') {
            if (isBlank(text.at(i)) || text.at(i) == u'/') {
                ++i;
                continue;
            }
            const qsizetype nameStart = i;
            while (i < n && !isBlank(text.at(i)) && text.at(i) != u'=' && text.at(i) != u'>' && text.at(i) != u'/')
                ++i;
            const QStringView name = QStringView(text).mid(nameStart, i - nameStart);
            qsizetype j = i;
            while (j < n && isBlank(text.at(j)))
                ++j;
            // An attribute without a value: i already stands after its name, so the loop goes on
            // with the next one.
            if (j >= n || text.at(j) != u'=')
                continue;
            ++j;
            while (j < n && isBlank(text.at(j)))
                ++j;
            qsizetype valueStart = j;
            qsizetype valueEnd = j;
            if (j < n && (text.at(j) == u'"' || text.at(j) == u'\'')) {
                valueStart = j + 1;
                // A ">" inside the quotes belongs to the value; without a closing quote the value
                // runs to the end of the text.
                valueEnd = text.indexOf(text.at(j), valueStart);
                if (valueEnd < 0)
                    valueEnd = n;
                i = std::min(valueEnd + 1, n);
            } else {
                // A "/" does not end an unquoted value, so a path such as images/logo.gif is taken
                // whole.
                while (valueEnd < n && !isBlank(text.at(valueEnd)) && text.at(valueEnd) != u'>')
                    ++valueEnd;
                i = valueEnd;
            }
            const bool attribute = name.compare(u"src", Qt::CaseInsensitive) == 0
                                   || name.compare(u"background", Qt::CaseInsensitive) == 0;
            if (attribute && isReference(QStringView(text).mid(valueStart, valueEnd - valueStart), fileName, id)) {
                found = true;
                values.append({valueStart, valueEnd});
            }
        }
    }
    if (values.isEmpty())
        return found;
    QString out;
    out.reserve(n + values.size() * replacement.size());
    qsizetype copied = 0;
    // The pairs are in text order and do not overlap, so one walk is enough. Quotes lie outside
    // the pairs and are copied as they were.
    for (const auto& [start, end] : std::as_const(values)) {
        out += QStringView(text).mid(copied, start - copied);
        out += replacement;
        copied = end;
    }
    out += QStringView(text).mid(copied);
    text = out;
    return found;
}

EmbeddedMessage EmbedAttachedFiles(const QString& message, bool asHTML, const QStringList& fileNames, QVector<bool> flags)
{
    EmbeddedMessage result;
    result.text = message;
    result.flags = flags;
    if (fileNames.isEmpty() || !asHTML)
        return result;
    QString text = message;
    // One flag for each file: flags missing at the end start as false, surplus ones are dropped.
    flags.resize(fileNames.size());
    for (qsizetype i = 0; i < fileNames.size(); ++i) {
        const QString& name = fileNames.at(i);
        const QString id = ContentIdText(name);
        // A name that is not ASCII is referred to by its encoded form too (HTML editors write
        // it so).
        const bool rewritten = EmbedReferences(text, name, id);
        // The first result has its own variable so that this pass runs whatever the first one
        // found: a message may hold both forms.
        const bool again = id != name && EmbedReferences(text, id, id);
        if (rewritten || again) {
            flags[i] = true;
            result.embedded = true;
        }
    }
    result.flags = std::move(flags);
    // "cid:" lengthens lines the setter has already broken at 998.
    if (result.embedded)
        result.text = BreakLongLines(text);
    return result;
}
