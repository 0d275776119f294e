#include "engine/HtmlEmbedding.h"

#include "engine/HeaderText.h"
#include "engine/MessageText.h"

namespace {

// The marks the rewrite depends on, kept up to date while the rewritten text grows, so that
// no search ever walks back over the text.
struct Marks {
    qsizetype lastLt = -1;       // last "<"
    qsizetype gtAfterLt = -1;    // first ">" after it
    qsizetype lastEq = -1;       // last "="
    qsizetype quoteAfterEq = -1; // first double quote after it

    void scan(const QString& out, qsizetype from)
    {
        for (qsizetype i = from; i < out.size(); ++i) {
            const QChar c = out.at(i);
            if (c == u'<') {
                lastLt = i;
                gtAfterLt = -1;
            } else if (c == u'>') {
                if (lastLt >= 0 && gtAfterLt < 0)
                    gtAfterLt = i;
            } else if (c == u'=') {
                lastEq = i;
                quoteAfterEq = -1;
            } else if (c == u'"') {
                if (lastEq >= 0 && quoteAfterEq < 0)
                    quoteAfterEq = i;
            }
        }
    }
};

}

bool EmbedReferences(QString& text, const QString& fileName, bool& rewritten, const QString& contentId)
{
    const QString& id = contentId.isEmpty() ? fileName : contentId;
    rewritten = false;
    if (fileName.isEmpty() || text.isEmpty())
        return true;
    QString out;
    Marks marks;
    qsizetype copied = 0;
    // The first ">" at or after a position of the text; -1 once none is left.
    qsizetype nextGt = -2;
    for (qsizetype p = text.indexOf(fileName, 0, Qt::CaseInsensitive); p >= 0;) {
        const qsizetype mark = out.size();
        out += QStringView(text).mid(copied, p - copied);
        marks.scan(out, mark);
        copied = p;
        if (nextGt != -1 && nextGt < p)
            nextGt = text.indexOf(u'>', p);
        const bool insideTag = marks.lastLt >= 0 && marks.gtAfterLt < 0 && nextGt > p;
        if (!insideTag) {
            p = text.indexOf(fileName, p + 1, Qt::CaseInsensitive);
            continue;
        }
        // An "=" before the tag's own "<" belongs to other text: rewriting from there would
        // delete everything in between.
        if (marks.lastEq < marks.lastLt)
            return false;
        const qsizetype start = marks.quoteAfterEq >= 0 ? marks.quoteAfterEq + 1 : marks.lastEq + 1;
        // The rewrite starts after the tag's "<", so the marks of the tag stay valid.
        out.truncate(start);
        const qsizetype inserted = out.size();
        out += QStringLiteral("cid:");
        out += id;
        marks.scan(out, inserted);
        rewritten = true;
        copied = p + fileName.size();
        p = text.indexOf(fileName, copied, Qt::CaseInsensitive);
    }
    if (rewritten) {
        out += QStringView(text).mid(copied);
        text = out;
    }
    return true;
}

EmbeddedMessage EmbedAttachedFiles(const QString& message, bool asHTML, const QStringList& fileNames, QVector<bool> flags)
{
    EmbeddedMessage result;
    result.text = message;
    result.flags = flags;
    if (fileNames.isEmpty() || !asHTML)
        return result;
    QString text = message;
    flags.resize(fileNames.size());
    for (qsizetype i = 0; i < fileNames.size(); ++i) {
        const QString& name = fileNames.at(i);
        const QString id = ContentIdText(name);
        bool rewritten = false;
        bool again = false;
        // A name that is not ASCII is referred to by its encoded form once rewritten (and HTML
        // editors write it so): a second run over the text finds it there.
        if (!EmbedReferences(text, name, rewritten, id) || (id != name && !EmbedReferences(text, id, again, id))) {
            result.refused = true;
            result.refusedName = name;
            return result;
        }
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
