#include "engine/HtmlToText.h"

#include <QHash>
#include <QStringView>

namespace {

// The named references a mail's HTML uses, Italian letters among them.
const QHash<QString, char32_t>& namedReferences()
{
    static const QHash<QString, char32_t> names{
        {"amp", U'&'},       {"lt", U'<'},        {"gt", U'>'},        {"quot", U'"'},      {"apos", U'\''},
        {"nbsp", U'\u00a0'}, {"copy", U'\u00a9'}, {"reg", U'\u00ae'},  {"trade", U'\u2122'}, {"euro", U'\u20ac'},
        {"hellip", U'\u2026'}, {"mdash", U'\u2014'}, {"ndash", U'\u2013'}, {"laquo", U'\u00ab'}, {"raquo", U'\u00bb'},
        {"lsquo", U'\u2018'}, {"rsquo", U'\u2019'}, {"ldquo", U'\u201c'}, {"rdquo", U'\u201d'}, {"bull", U'\u2022'},
        {"middot", U'\u00b7'}, {"deg", U'\u00b0'}, {"times", U'\u00d7'}, {"shy", U'\u00ad'},
        {"agrave", U'\u00e0'}, {"aacute", U'\u00e1'}, {"egrave", U'\u00e8'}, {"eacute", U'\u00e9'},
        {"igrave", U'\u00ec'}, {"iacute", U'\u00ed'}, {"ograve", U'\u00f2'}, {"oacute", U'\u00f3'},
        {"ugrave", U'\u00f9'}, {"uacute", U'\u00fa'}, {"Agrave", U'\u00c0'}, {"Egrave", U'\u00c8'},
        {"Eacute", U'\u00c9'}, {"Igrave", U'\u00cc'}, {"Ograve", U'\u00d2'}, {"Ugrave", U'\u00d9'},
        {"auml", U'\u00e4'}, {"ouml", U'\u00f6'}, {"uuml", U'\u00fc'}, {"szlig", U'\u00df'}, {"ccedil", U'\u00e7'},
        {"ntilde", U'\u00f1'},
    };
    return names;
}

// The text with its character references decoded; an unknown one stays as written.
QString decodeReferences(QStringView text)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        const qsizetype semicolon = c == u'&' ? text.indexOf(u';', i + 1) : -1;
        if (semicolon < 0 || semicolon - i > 10) {
            out += c;
            continue;
        }
        const QStringView name = text.mid(i + 1, semicolon - i - 1);
        char32_t code = 0;
        if (name.startsWith(u'#')) {
            bool ok = false;
            const bool hex = name.size() > 1 && (name[1] == u'x' || name[1] == u'X');
            code = name.mid(hex ? 2 : 1).toUInt(&ok, hex ? 16 : 10);
            if (!ok || code == 0 || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
                code = 0;
        } else {
            code = namedReferences().value(name.toString(), 0);
        }
        if (code == 0) {
            out += c;
            continue;
        }
        out += QString::fromUcs4(&code, 1);
        i = semicolon;
    }
    return out;
}

bool isBlank(QChar c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\f';
}

// The value of an attribute of a tag's text (what lies between "<" and ">"), decoded.
QString attribute(QStringView tag, QStringView name)
{
    qsizetype i = 0;
    while (i < tag.size() && !isBlank(tag[i]))
        ++i;
    while (i < tag.size()) {
        while (i < tag.size() && (isBlank(tag[i]) || tag[i] == u'/'))
            ++i;
        const qsizetype start = i;
        while (i < tag.size() && !isBlank(tag[i]) && tag[i] != u'=')
            ++i;
        const QStringView key = tag.mid(start, i - start);
        while (i < tag.size() && isBlank(tag[i]))
            ++i;
        if (i >= tag.size() || tag[i] != u'=')
            continue;
        ++i;
        while (i < tag.size() && isBlank(tag[i]))
            ++i;
        qsizetype end = i;
        QStringView value;
        if (i < tag.size() && (tag[i] == u'"' || tag[i] == u'\'')) {
            end = tag.indexOf(tag[i], i + 1);
            if (end < 0)
                end = tag.size();
            value = tag.mid(i + 1, end - i - 1);
            i = end + 1;
        } else {
            while (end < tag.size() && !isBlank(tag[end]))
                ++end;
            value = tag.mid(i, end - i);
            i = end;
        }
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return decodeReferences(value).trimmed();
    }
    return {};
}

// Builds the text: blanks collapse, line breaks are asked for and given only once text
// follows, so that no run of empty lines or trailing blanks is left.
class TextBuilder {
public:
    void text(const QString& piece, bool preformatted)
    {
        for (const QChar c : piece) {
            if (preformatted) {
                if (c == u'\n') {
                    m_out += u'\n';
                    m_pendingBreaks = 0;
                    m_pendingBlank = false;
                    m_lineStart = true;
                    continue;
                }
                if (c == u'\r')
                    continue;
            } else if (isBlank(c)) {
                if (!m_lineStart)
                    m_pendingBlank = true;
                continue;
            }
            flush();
            m_out += c == QChar(0x00a0) ? QChar(u' ') : c;
            m_lineStart = false;
        }
    }
    // A line break (1) or an empty line (2) before the next text.
    void lineBreak(int breaks)
    {
        m_pendingBlank = false;
        if (m_out.isEmpty())
            return;
        m_pendingBreaks = std::max(m_pendingBreaks, breaks);
        m_lineStart = true;
    }
    // A <br>: every one counts, so two give an empty line.
    void hardBreak()
    {
        m_pendingBlank = false;
        if (!m_out.isEmpty())
            ++m_pendingBreaks;
        m_lineStart = true;
    }
    QString result() const { return m_out; }

private:
    void flush()
    {
        if (m_pendingBreaks > 0)
            m_out += QString(std::min(m_pendingBreaks, 2), u'\n');
        else if (m_pendingBlank)
            m_out += u' ';
        m_pendingBreaks = 0;
        m_pendingBlank = false;
    }
    QString m_out;
    int m_pendingBreaks = 0;
    bool m_pendingBlank = false;
    bool m_lineStart = true;
};

struct Link {
    QString url;
    qsizetype textStart = 0;
};

}

QString HtmlToPlainText(const QString& html)
{
    static const QStringList paragraphs{"p", "h1", "h2", "h3", "h4", "h5", "h6", "blockquote", "table", "ul", "ol",
                                        "pre", "hr", "dl"};
    static const QStringList lines{"div", "tr", "li", "dt", "dd", "section", "article", "header", "footer",
                                   "center", "address", "form", "caption"};
    static const QStringList hidden{"head", "style", "script", "title"};
    TextBuilder out;
    QList<Link> links;
    int preformatted = 0;
    qsizetype i = 0;
    const qsizetype n = html.size();
    while (i < n) {
        const qsizetype lt = html.indexOf(u'<', i);
        const qsizetype textEnd = lt < 0 ? n : lt;
        if (textEnd > i)
            out.text(decodeReferences(QStringView(html).mid(i, textEnd - i)), preformatted > 0);
        if (lt < 0)
            break;
        if (QStringView(html).mid(lt, 4) == u"<!--") {
            const qsizetype end = html.indexOf(QStringLiteral("-->"), lt + 4);
            i = end < 0 ? n : end + 3;
            continue;
        }
        // A "<" that opens no tag is text.
        const qsizetype nameStart = lt + 1 + (lt + 1 < n && html.at(lt + 1) == u'/' ? 1 : 0);
        if (nameStart >= n || !(html.at(nameStart).isLetter() || html.at(lt + 1) == u'!')) {
            out.text(QStringLiteral("<"), preformatted > 0);
            i = lt + 1;
            continue;
        }
        // The tag runs to the ">" outside a quoted value.
        qsizetype gt = lt + 1;
        QChar quote;
        for (; gt < n; ++gt) {
            const QChar c = html.at(gt);
            if (!quote.isNull()) {
                if (c == quote)
                    quote = QChar();
            } else if (c == u'"' || c == u'\'') {
                quote = c;
            } else if (c == u'>') {
                break;
            }
        }
        const QStringView tag = QStringView(html).mid(lt + 1, gt - lt - 1);
        i = gt + 1;
        const bool closing = tag.startsWith(u'/');
        qsizetype nameEnd = closing ? 1 : 0;
        while (nameEnd < tag.size() && !isBlank(tag[nameEnd]) && tag[nameEnd] != u'/')
            ++nameEnd;
        const QString name = tag.mid(closing ? 1 : 0, nameEnd - (closing ? 1 : 0)).toString().toLower();

        if (!closing && hidden.contains(name)) {
            // Up to its closing tag; a <head> without one hides nothing.
            const qsizetype end = html.indexOf(QStringLiteral("</") + name, i, Qt::CaseInsensitive);
            if (end >= 0) {
                const qsizetype endGt = html.indexOf(u'>', end);
                i = endGt < 0 ? n : endGt + 1;
            }
            continue;
        }
        if (name == u"br") {
            out.hardBreak();
        } else if (paragraphs.contains(name)) {
            out.lineBreak(2);
            if (name == u"pre")
                preformatted = std::max(0, preformatted + (closing ? -1 : 1));
        } else if (lines.contains(name)) {
            out.lineBreak(1);
            if (name == u"li" && !closing)
                out.text(QStringLiteral("- "), true);
        } else if (name == u"td" || name == u"th") {
            if (!closing)
                out.text(QStringLiteral(" "), false);
        } else if (name == u"img" && !closing) {
            out.text(attribute(tag, u"alt"), false);
        } else if (name == u"a") {
            if (!closing) {
                links.append({attribute(tag, u"href"), out.result().size()});
            } else if (!links.isEmpty()) {
                const Link link = links.takeLast();
                const QString url = link.url;
                const QString shown = out.result().mid(link.textStart).trimmed();
                QString target = url;
                if (target.startsWith(QStringLiteral("mailto:"), Qt::CaseInsensitive))
                    target = target.mid(7);
                const bool web = url.startsWith(QStringLiteral("http://"), Qt::CaseInsensitive)
                                 || url.startsWith(QStringLiteral("https://"), Qt::CaseInsensitive)
                                 || url.startsWith(QStringLiteral("mailto:"), Qt::CaseInsensitive);
                if (web && shown != url && shown != target)
                    out.text(shown.isEmpty() ? url : QStringLiteral(" (") + url + u')', false);
            }
        }
    }
    return out.result();
}
