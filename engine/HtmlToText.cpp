/*
 * Turns an HTML message into readable plain text in one walk from left to right. HtmlToPlainText
 * cuts the input into text and tags; text goes through decodeReferences into a TextBuilder, while
 * a tag is sorted by TagName and kindOf and may then ask the builder for a break, a blank or some
 * text. The builder holds breaks and blanks back until text follows, so its pending state carries
 * over from one piece or tag to the next. Open links wait on a stack until their closing tag,
 * where the address may be added after the text written since.
 */
#include "engine/HtmlToText.h"

#include <QHash>
#include <QStringView>
#include <cstring>

namespace {

// The named references a mail's HTML uses, Italian letters among them.
const QHash<QString, char32_t>& namedReferences()
{
    // Built once, at the first call. The keys are case-sensitive, as they must be: "egrave" and
    // "Egrave" stand for different letters.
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

// The reference that begins at text[i] ("&"): the character it stands for, 0 when there is
// none (an unknown name, a number out of range, no ";" near enough); end is its ";".
char32_t referenceAt(QStringView text, qsizetype i, qsizetype& end)
{
    const qsizetype semicolon = text.indexOf(u';', i + 1);
    // The ";" may stand at most 10 places after the "&", which leaves nine characters between
    // them; the highest code point, "#x10ffff", takes eight.
    if (semicolon < 0 || semicolon - i > 10)
        return 0;
    const QStringView name = text.mid(i + 1, semicolon - i - 1);
    char32_t code = 0;
    if (name.startsWith(u'#')) {
        bool ok = false;
        const bool hex = name.size() > 1 && (name[1] == u'x' || name[1] == u'X');
        code = name.mid(hex ? 2 : 1).toUInt(&ok, hex ? 16 : 10);
        // Zero and the surrogate range are no characters of their own, so such a number counts as
        // no reference and stays as written.
        if (!ok || code == 0 || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
            code = 0;
    } else {
        code = namedReferences().value(name.toString(), 0);
    }
    end = semicolon;
    return code;
}

// Hands the text to sink in pieces, its character references decoded; an unknown one stays as
// written. A text without "&" is one piece, copied nowhere.
template <typename Sink>
void decodeReferences(QStringView text, Sink&& sink)
{
    qsizetype done = 0;
    // After a failed "&" the search goes on at the very next one: in "a & b &lt; c" the first "&"
    // reaches the ";" with the unknown name " b &lt", and the second still decodes to "<".
    for (qsizetype i = text.indexOf(u'&'); i >= 0; i = text.indexOf(u'&', i + 1)) {
        qsizetype end = i;
        const char32_t code = referenceAt(text, i, end);
        if (code == 0)
            continue;
        if (i > done)
            sink(text.mid(done, i - done));
        if (QChar::requiresSurrogates(code)) {
            // The view points at a local array, so sink must use or copy the characters before it
            // returns.
            const QChar pair[2] = {QChar(QChar::highSurrogate(code)), QChar(QChar::lowSurrogate(code))};
            sink(QStringView(pair, 2));
        } else {
            const QChar one{char16_t(code)};
            sink(QStringView(&one, 1));
        }
        done = end + 1;
        // Going on after the ";" keeps a decoded "&" from being read again: "&amp;lt;" gives
        // "&lt;", not "<".
        i = end;
    }
    if (done < text.size())
        sink(text.mid(done));
}

QString decodeReferences(QStringView text)
{
    QString out;
    out.reserve(text.size());
    decodeReferences(text, [&out](QStringView piece) { out += piece; });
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
    // The text is written into a buffer grown ahead of it, not appended to piece by piece.
    explicit TextBuilder(qsizetype expected) : m_out(expected + 16, Qt::Uninitialized) {}

    void text(QStringView piece, bool preformatted)
    {
        const QChar* const end = piece.data() + piece.size();
        for (const QChar* p = piece.data(); p != end;) {
            const QChar c = *p;
            if (preformatted) {
                if (c == u'\n') {
                    // A line end in preformatted text is written at once and replaces the breaks
                    // still pending. So "A" followed by a pre block that starts with a line end
                    // and "B" gives two adjoining lines, with no empty one between.
                    put(u'\n');
                    m_pendingBreaks = 0;
                    m_pendingBlank = false;
                    m_lineStart = true;
                    ++p;
                    continue;
                }
                if (c == u'\r') {
                    ++p;
                    continue;
                }
            } else if (isBlank(c)) {
                // Only noted here; flush writes it once text follows. Blanks at the start of a
                // line are not even noted.
                if (!m_lineStart)
                    m_pendingBlank = true;
                ++p;
                continue;
            }
            flush();
            m_lineStart = false;
            // A no-break space comes out as a plain space but counts as text: it is not collapsed,
            // and it brings out the breaks pending before it.
            if (c == QChar(0x00a0)) {
                put(u' ');
                ++p;
                continue;
            }
            // The characters up to the next one that needs a look of its own go in at once; so
            // does a single space between two of them, which the collapsing would keep as it is.
            const QChar* run = p + 1;
            // For "a b  c" the run takes "a b" and stops at the two spaces, which the outer loop
            // collapses. A space at the end of the piece stops it too, as only a later piece can
            // tell whether text follows.
            while (run != end) {
                if (!special(*run, preformatted))
                    ++run;
                else if (!preformatted && *run == u' ' && run + 1 != end && !special(run[1], preformatted))
                    run += 2;
                else
                    break;
            }
            put(p, run - p);
            p = run;
        }
    }
    // A line break (1) or an empty line (2) before the next text.
    void lineBreak(int breaks)
    {
        m_pendingBlank = false;
        if (m_size == 0)
            return;
        // The larger request holds, not the sum: a closing and an opening paragraph tag in a row
        // still ask for one empty line.
        m_pendingBreaks = std::max(m_pendingBreaks, breaks);
        m_lineStart = true;
    }
    // A <br>: every one counts, so two give an empty line.
    void hardBreak()
    {
        m_pendingBlank = false;
        // The count can pass 2, but flush writes two line ends at the most, so three in a row also
        // give a single empty line.
        if (m_size != 0)
            ++m_pendingBreaks;
        m_lineStart = true;
    }
    // The text so far.
    QStringView written() const { return QStringView(m_out.constData(), m_size); }
    qsizetype size() const { return m_size; }
    QString take()
    {
        m_out.resize(m_size);
        return std::move(m_out);
    }

private:
    static bool special(QChar c, bool preformatted)
    {
        return c == QChar(0x00a0) || (preformatted ? c == u'\n' || c == u'\r' : isBlank(c));
    }
    void flush()
    {
        // Asking for a break drops a pending blank and marks a line start, where no blank is
        // noted, so the two never wait together.
        if (m_pendingBreaks > 0) {
            put(u'\n');
            if (m_pendingBreaks > 1)
                put(u'\n');
        } else if (m_pendingBlank) {
            put(u' ');
        }
        m_pendingBreaks = 0;
        m_pendingBlank = false;
    }
    void reserve(qsizetype more)
    {
        if (m_size + more > m_out.size())
            m_out.resize(std::max(m_out.size() * 2, m_size + more));
    }
    void put(QChar c)
    {
        reserve(1);
        m_out.data()[m_size++] = c;
    }
    // The source must not lie in m_out itself: reserve may move the buffer before the copy.
    void put(const QChar* from, qsizetype count)
    {
        reserve(count);
        std::copy(from, from + count, m_out.data() + m_size);
        m_size += count;
    }
    QString m_out;
    // The characters written so far. The size of m_out is only the room; what lies beyond m_size
    // is uninitialized.
    qsizetype m_size = 0;
    int m_pendingBreaks = 0;
    bool m_pendingBlank = false;
    bool m_lineStart = true;
};

// The tags the reading knows, by what they do.
enum class TagKind { Other, Hidden, Paragraph, Pre, Line, ListItem, Break, Cell, Image, Link };

// The name must be in lower case, as the comparison is byte for byte. A length with no table, such
// as 8, is Other at once.
TagKind kindOf(QLatin1StringView name)
{
    struct Known {
        const char* name;
        TagKind kind;
    };
    // By length, so that a name is compared only with those of its own length.
    static constexpr Known kOne[] = {{"p", TagKind::Paragraph}, {"a", TagKind::Link}};
    static constexpr Known kTwo[] = {{"h1", TagKind::Paragraph}, {"h2", TagKind::Paragraph}, {"h3", TagKind::Paragraph},
                                     {"h4", TagKind::Paragraph}, {"h5", TagKind::Paragraph}, {"h6", TagKind::Paragraph},
                                     {"ul", TagKind::Paragraph}, {"ol", TagKind::Paragraph}, {"hr", TagKind::Paragraph},
                                     {"dl", TagKind::Paragraph}, {"tr", TagKind::Line},      {"li", TagKind::ListItem},
                                     {"dt", TagKind::Line},      {"dd", TagKind::Line},      {"br", TagKind::Break},
                                     {"td", TagKind::Cell},      {"th", TagKind::Cell}};
    static constexpr Known kThree[] = {{"pre", TagKind::Pre}, {"div", TagKind::Line}, {"img", TagKind::Image}};
    static constexpr Known kFour[] = {{"head", TagKind::Hidden}, {"form", TagKind::Line}};
    static constexpr Known kFive[] = {{"style", TagKind::Hidden}, {"title", TagKind::Hidden}, {"table", TagKind::Paragraph}};
    static constexpr Known kSix[] = {{"script", TagKind::Hidden}, {"header", TagKind::Line}, {"footer", TagKind::Line},
                                     {"center", TagKind::Line}};
    static constexpr Known kSeven[] = {{"section", TagKind::Line}, {"article", TagKind::Line}, {"address", TagKind::Line},
                                       {"caption", TagKind::Line}};
    static constexpr Known kTen[] = {{"blockquote", TagKind::Paragraph}};
    // Compares name.size() bytes of an entry, so a tag must stand in the table of its own length:
    // a shorter entry would be read past its end.
    const auto find = [&name](const auto& known) {
        for (const Known& k : known)
            if (std::memcmp(k.name, name.data(), std::size_t(name.size())) == 0)
                return k.kind;
        return TagKind::Other;
    };
    switch (name.size()) {
    case 1:
        return find(kOne);
    case 2:
        return find(kTwo);
    case 3:
        return find(kThree);
    case 4:
        return find(kFour);
    case 5:
        return find(kFive);
    case 6:
        return find(kSix);
    case 7:
        return find(kSeven);
    case 10:
        return find(kTen);
    default:
        return TagKind::Other;
    }
}

// The tag's name in lower case. An ASCII name is lowered in place, with no string made; any
// other goes through the full Unicode lowering, which may turn a letter into an ASCII one.
struct TagName {
    explicit TagName(QStringView name)
    {
        bool ascii = name.size() <= qsizetype(sizeof(m_ascii));
        for (qsizetype k = 0; ascii && k < name.size(); ++k) {
            const char16_t c = name[k].unicode();
            if (c >= 0x80)
                ascii = false;
            else
                m_ascii[k] = char(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
        }
        if (ascii) {
            m_size = name.size();
            return;
        }
        m_lowered = name.toString().toLower();
        // Marks that the name is in m_lowered and not in m_ascii; an ASCII name of more than 16
        // characters ends up here too.
        m_size = -1;
    }
    TagKind kind() const
    {
        if (m_size >= 0)
            return kindOf(QLatin1StringView(m_ascii, m_size));
        // The Kelvin sign, for example, lowers to a plain "k", so a name written with it can still
        // match; a name that keeps a character outside ASCII cannot.
        for (const QChar c : m_lowered)
            if (c.unicode() >= 0x80)
                return TagKind::Other;
        return m_lowered.size() > qsizetype(sizeof(m_ascii)) ? TagKind::Other : kindOf(QLatin1StringView(m_lowered.toLatin1()));
    }
    QString text() const { return m_size >= 0 ? QString::fromLatin1(m_ascii, m_size) : m_lowered; }

private:
    char m_ascii[16];
    qsizetype m_size = 0;
    QString m_lowered;
};

struct Link {
    QString url;
    // The builder's size when the link opened. A break or blank still pending at that moment is
    // written after this point, so the link's text has to be trimmed.
    qsizetype textStart = 0;
};

}

QString HtmlToPlainText(const QString& html)
{
    TextBuilder out(html.size());
    const auto textOf = [&out](QStringView piece, bool preformatted) {
        decodeReferences(piece, [&out, preformatted](QStringView decoded) { out.text(decoded, preformatted); });
    };
    QList<Link> links;
    // A depth and not a flag, so that the outer block still holds after an inner one closes.
    int preformatted = 0;
    qsizetype i = 0;
    const qsizetype n = html.size();
    const QStringView all(html);
    while (i < n) {
        const qsizetype lt = html.indexOf(u'<', i);
        const qsizetype textEnd = lt < 0 ? n : lt;
        if (textEnd > i)
            textOf(all.mid(i, textEnd - i), preformatted > 0);
        if (lt < 0)
            break;
        if (all.mid(lt, 4) == u"<!--") {
            const qsizetype end = html.indexOf(QStringLiteral("-->"), lt + 4);
            i = end < 0 ? n : end + 3;
            continue;
        }
        // A "<" that opens no tag is text.
        const qsizetype nameStart = lt + 1 + (lt + 1 < n && html.at(lt + 1) == u'/' ? 1 : 0);
        // In "a < b" a blank follows, so "<" is written as text and reading goes on right after
        // it. "<!" is let through for declarations such as a doctype, which are then sorted as
        // Other.
        if (nameStart >= n || !(html.at(nameStart).isLetter() || html.at(lt + 1) == u'!')) {
            out.text(u"<", preformatted > 0);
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
        const QStringView tag = all.mid(lt + 1, gt - lt - 1);
        // With no ">" found, gt is n and the tag is all that remains; i becomes n + 1 and the
        // outer loop ends.
        i = gt + 1;
        const bool closing = tag.startsWith(u'/');
        qsizetype nameEnd = closing ? 1 : 0;
        while (nameEnd < tag.size() && !isBlank(tag[nameEnd]) && tag[nameEnd] != u'/')
            ++nameEnd;
        const TagName name(tag.mid(closing ? 1 : 0, nameEnd - (closing ? 1 : 0)));

        switch (name.kind()) {
        case TagKind::Hidden:
            if (closing)
                break;
            // Up to its closing tag; a <head> without one hides nothing.
            if (const qsizetype end = html.indexOf(QStringLiteral("</") + name.text(), i, Qt::CaseInsensitive); end >= 0) {
                // The contents are jumped over unparsed, so a "<" in a script or style is not
                // taken for a tag.
                const qsizetype endGt = html.indexOf(u'>', end);
                i = endGt < 0 ? n : endGt + 1;
            }
            break;
        case TagKind::Break:
            out.hardBreak();
            break;
        case TagKind::Paragraph:
            out.lineBreak(2);
            break;
        case TagKind::Pre:
            out.lineBreak(2);
            // Never below 0, so a stray closing tag cannot cancel a later opening one.
            preformatted = std::max(0, preformatted + (closing ? -1 : 1));
            break;
        case TagKind::Line:
            out.lineBreak(1);
            break;
        case TagKind::ListItem:
            out.lineBreak(1);
            // Passed as preformatted so that the blank after the dash is written at once and not
            // held back as pending.
            if (!closing)
                out.text(u"- ", true);
            break;
        case TagKind::Cell:
            // The blank is asked for, not written: the first cell of a row gets none, since the
            // row has just begun a line, and the cells a and b come out as "a b".
            if (!closing)
                out.text(u" ", false);
            break;
        case TagKind::Image:
            // The value comes from attribute already decoded; sending it through textOf would
            // decode it twice.
            if (!closing)
                out.text(attribute(tag, u"alt"), false);
            break;
        case TagKind::Link:
            if (!closing) {
                links.append({attribute(tag, u"href"), out.size()});
            } else if (!links.isEmpty()) {
                const Link link = links.takeLast();
                const QString url = link.url;
                // A copy, since out.text below may move the buffer that written looks into. After
                // "See" and a pending blank, textStart is 3 and the text since then is " here",
                // trimmed to "here".
                const QString shown = out.written().mid(link.textStart).trimmed().toString();
                QString target = url;
                if (target.startsWith(QStringLiteral("mailto:"), Qt::CaseInsensitive))
                    target = target.mid(7);
                const bool web = url.startsWith(QStringLiteral("http://"), Qt::CaseInsensitive)
                                 || url.startsWith(QStringLiteral("https://"), Qt::CaseInsensitive)
                                 || url.startsWith(QStringLiteral("mailto:"), Qt::CaseInsensitive);
                // The address is added only where the text does not already show it, with or
                // without "mailto:". A link with no text, such as one around an image without alt,
                // gives the address alone. Other targets, such as "#top", add nothing.
                if (web && shown != url && shown != target)
                    out.text(shown.isEmpty() ? url : QStringLiteral(" (") + url + u')', false);
            }
            break;
        case TagKind::Other:
            break;
        }
    }
    // Breaks or a blank still pending are dropped here, as no text follows them.
    return out.take();
}
