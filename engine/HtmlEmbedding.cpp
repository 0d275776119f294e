#include "engine/HtmlEmbedding.h"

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

bool EmbedReferences(QString& text, const QString& fileName, bool& rewritten)
{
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
        if (marks.lastEq < 0)
            return false;
        const qsizetype start = marks.quoteAfterEq >= 0 ? marks.quoteAfterEq + 1 : marks.lastEq + 1;
        out.truncate(start);
        if (marks.lastLt >= start) {
            marks.lastLt = out.lastIndexOf(u'<');
            marks.gtAfterLt = marks.lastLt >= 0 ? out.indexOf(u'>', marks.lastLt + 1) : -1;
        }
        const qsizetype inserted = out.size();
        out += QStringLiteral("cid:");
        out += fileName;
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
