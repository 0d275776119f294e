/*
 * Frames and interprets the server's side of the dialogue and builds the login texts sent to it.
 * CompleteReplyLength finds where a reply ends in the received text, ReplyCode takes the code from
 * its last line, and the predicates below it mostly work from that code. Most functions keep no
 * state; the scan position belongs to the caller and is passed in by reference. Text meant for
 * display goes through HidePassword and then through escaping of control characters.
 */
#include "engine/ReplyFraming.h"

#include <QList>
#include <algorithm>
#include <string>

namespace {

// The mask has a fixed length, so it does not show how long the hidden text was.
const QString kHidden = QStringLiteral("********");

bool isDigit(QChar c) { return c >= u'0' && c <= u'9'; }

// The size test must come first, as the indexing needs four characters. A bare "250" or a "+OK"
// line is therefore a final line.
bool isContinuationLine(QStringView line)
{
    return line.size() >= 4 && isDigit(line[0]) && isDigit(line[1]) && isDigit(line[2]) && line[3] == u'-';
}

}

// For "250-a" and "250 b", each with CR LF, the first LF at 6 moves both positions to 7; the
// second, at 13, ends the reply and gives 14.
qsizetype CompleteReplyLength(const QString& received, qsizetype& lineStart, qsizetype& searched)
{
    for (;;) {
        const qsizetype lineEnd = received.indexOf(u'\n', std::max(lineStart, searched));
        if (lineEnd < 0) {
            // The next call resumes here instead of scanning a long unfinished line again.
            searched = received.size();
            return 0;
        }
        if (!isContinuationLine(QStringView(received).mid(lineStart, lineEnd - lineStart))) {
            lineStart = searched = 0;
            return lineEnd + 1;
        }
        lineStart = searched = lineEnd + 1;
    }
}

// Codes are compared with ASCII texts, so folding ASCII letters does the work of a full change
// of case; any other character still gets the full one.
QString ReplyCode(const QString& reply)
{
    // Only the line end of the final line goes: an empty final line ("250-ok", then "") has an
    // empty code and is no 250.
    qsizetype end = reply.size();
    if (end > 0 && reply[end - 1] == u'\n')
        --end;
    if (end > 0 && reply[end - 1] == u'\r')
        --end;
    // With a single line lastIndexOf gives -1, and adding 1 makes the start 0. The test for an
    // empty rest is needed because Qt reads a start of -1 as the last character.
    const qsizetype lastLine = end > 0 ? reply.lastIndexOf(u'\n', end - 1) + 1 : 0;
    QString code = reply.mid(lastLine, std::min<qsizetype>(3, end - lastLine));
    for (QChar& c : code) {
        const char16_t u = c.unicode();
        if (u > 127)
            return code.toUpper();
        if (u >= u'a' && u <= u'z')
            c = QChar(char16_t(u - 32));
    }
    return code;
}

bool HasCode(ReplyCodes codes, const QString& code)
{
    // The comparison is exact, so codes must come in the capitals that ReplyCode produces.
    return std::find(codes.begin(), codes.end(), QStringView(code)) != codes.end();
}

bool IsKnownReplyCode(const QString& code)
{
    // This is the union of the code lists in the header; a code added to one of them must be added
    // here too, or it counts as unknown.
    static constexpr std::array<QStringView, 8> known{u"211", u"214", u"220", u"221",
                                                       u"235", u"250", u"251", u"354"};
    return HasCode(known, code);
}

bool RefusesRecipient(const QString& code)
{
    return code.size() == 3 && (code[0] == u'4' || code[0] == u'5') && isDigit(code[1]) && isDigit(code[2])
        && code != u"421";
}

// Most replies are short ASCII texts ("250 2.1.5 Ok") that are searched without case folding;
// any other text takes Qt's case-blind search.
bool OffersLogin(const QString& reply)
{
    if (ReplyCode(reply) != u"250")
        return false;
    std::string lower;
    lower.reserve(static_cast<size_t>(reply.size()));
    for (const QChar c : reply) {
        const char16_t u = c.unicode();
        // One such character drops the copy made so far and searches the whole reply again.
        if (u > 127)
            return reply.contains(u"auth", Qt::CaseInsensitive) && reply.contains(u"login", Qt::CaseInsensitive);
        lower += static_cast<char>(u >= u'A' && u <= u'Z' ? u + 32 : u);
    }
    return lower.find("auth") != std::string::npos && lower.find("login") != std::string::npos;
}

bool OffersExtension(const QString& reply, QStringView keyword)
{
    if (ReplyCode(reply) != u"250")
        return false;
    for (QStringView line : QStringView(reply).split(u'\n')) {
        // Skips the code and its "-" or blank; trimming also takes off the CR left by splitting at
        // LF.
        const QStringView words = line.mid(4).trimmed();
        const qsizetype blank = words.indexOf(u' ');
        const QStringView first = blank < 0 ? words : words.left(blank);
        // The whole first word must match, so "AUTH" does not find a line "AUTH=LOGIN".
        if (first.compare(keyword, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

ServerOffers ReadServerOffers(const QString& ehloReply)
{
    ServerOffers offers;
    if (ReplyCode(ehloReply) != u"250")
        return offers;
    // The first line is the server's greeting to us; each later line names one extension and
    // its parameters. Some servers still write "AUTH=LOGIN" as older clients read it.
    const QList<QStringView> lines = QStringView(ehloReply).split(u'\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QStringList words = lines[i].mid(4).trimmed().toString().toUpper().split(u' ', Qt::SkipEmptyParts);
        if (words.isEmpty())
            continue;
        const QString& keyword = words.first();
        if (keyword == u"AUTH" || keyword.startsWith(u"AUTH=")) {
            // "AUTH PLAIN LOGIN" followed by "AUTH=LOGIN" gives PLAIN and LOGIN, each once, in the
            // order first named.
            QStringList named = words.mid(1);
            if (keyword.startsWith(u"AUTH="))
                named.prepend(keyword.mid(5));
            for (const QString& mechanism : named)
                if (!offers.authMechanisms.contains(mechanism))
                    offers.authMechanisms.append(mechanism);
        } else if (keyword == u"STARTTLS") {
            offers.startTls = true;
        } else if (keyword == u"SIZE") {
            offers.size = true;
            bool ok = false;
            // A missing, unreadable or overflowing number fails to convert and, like a negative
            // one, leaves the limit at 0.
            const qint64 limit = words.value(1).toLongLong(&ok);
            offers.sizeLimit = ok && limit > 0 ? limit : 0;
        } else if (keyword == u"8BITMIME") {
            offers.eightBitMime = true;
        } else if (keyword == u"SMTPUTF8") {
            offers.smtpUtf8 = true;
        } else if (keyword == u"PIPELINING") {
            offers.pipelining = true;
        }
    }
    return offers;
}

bool HoldsLineBreak(const QString& text) { return text.contains(u'\r') || text.contains(u'\n'); }

QString LoginAnswer(const QString& text)
{
    return QString::fromLatin1(text.toUtf8().toBase64()) + QStringLiteral("\r\n");
}

QString PlainLoginResponse(const QString& username, const QString& password)
{
    // The NULs are added as single characters, since a C string would end at the first one. User
    // "u" and password "p" give "AHUAcA==".
    const QByteArray line = '\0' + username.toUtf8() + '\0' + password.toUtf8();
    return QString::fromLatin1(line.toBase64());
}

QString HidePassword(const QString& text, const QString& password, const QString& username)
{
    // An empty password would give an empty search form, which matches without advancing, and the
    // loop below would never end.
    if (password.isEmpty())
        return text;
    QString encoded = LoginAnswer(password);
    // Drops the CR LF, so that the form is also found in the middle of a line.
    encoded.chop(2);
    const QString plainLogin = PlainLoginResponse(username, password);
    // Ranges [first, second) of the original text, replaced together so the forms cannot interfere.
    QList<std::pair<qsizetype, qsizetype>> hidden;
    for (const QString& form : {encoded, plainLogin})
        for (qsizetype at = text.indexOf(form); at >= 0; at = text.indexOf(form, at + form.size()))
            hidden.append({at, at + form.size()});
    const auto inWord = [&text](qsizetype i) { return i >= 0 && i < text.size() && text[i].isLetterOrNumber(); };
    // Advancing by one finds overlapping matches: "a-a" stands in "a-a-a" at 0 and at 2, and both
    // must go.
    for (qsizetype at = text.indexOf(password); at >= 0; at = text.indexOf(password, at + 1))
        if (!inWord(at - 1) && !inWord(at + password.size()))
            hidden.append({at, at + password.size()});
    if (hidden.isEmpty())
        return text;
    std::sort(hidden.begin(), hidden.end());
    QString result;
    qsizetype copied = 0;
    for (qsizetype i = 0; i < hidden.size();) {
        const qsizetype from = hidden[i].first;
        qsizetype to = hidden[i].second;
        // Merges ranges that overlap or touch, which relies on the sort: [0, 3) and [2, 5) become
        // [0, 5) under one mask.
        for (++i; i < hidden.size() && hidden[i].first <= to; ++i)
            to = std::max(to, hidden[i].second);
        result += QStringView(text).mid(copied, from - copied);
        result += kHidden;
        copied = to;
    }
    result += QStringView(text).mid(copied);
    return result;
}

QString ShownServerText(const QString& text, const QString& password, const QString& username)
{
    // Hiding must precede escaping: a password holding a control character would no longer match
    // once that was rewritten.
    const QString hidden = HidePassword(text, password, username);
    const auto control = [](char16_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); };
    if (std::none_of(hidden.begin(), hidden.end(), [&](QChar c) { return control(c.unicode()); }))
        return hidden;
    QString shown;
    shown.reserve(hidden.size() + 16);
    for (qsizetype i = 0; i < hidden.size(); ++i) {
        const char16_t c = hidden.at(i).unicode();
        if (c == u'\r' && i + 1 < hidden.size() && hidden.at(i + 1) == u'\n') {
            shown += QStringLiteral("\r\n");
            ++i;
        } else if (control(c)) {
            // Padding keeps two digits, so BEL becomes "\x07"; a CR without its LF becomes "\x0d".
            shown += QStringLiteral("\\x") + QString::number(c, 16).rightJustified(2, u'0');
        } else {
            shown += hidden.at(i);
        }
    }
    return shown;
}

QString EnhancedStatusCode(const QString& reply)
{
    qsizetype end = reply.size();
    // Takes off every trailing line end, unlike ReplyCode, so blank lines after the last text line
    // are passed over.
    while (end > 0 && (reply[end - 1] == u'\n' || reply[end - 1] == u'\r'))
        --end;
    const qsizetype lastLine = end > 0 ? reply.lastIndexOf(u'\n', end - 1) + 1 : 0;
    const QStringView rest = QStringView(reply).mid(lastLine, end - lastLine).mid(4).trimmed();
    const qsizetype blank = rest.indexOf(u' ');
    const QStringView word = blank < 0 ? rest : rest.left(blank);
    // class "." subject "." detail: one digit, then one to three, then one to three.
    const QList<QStringView> pieces = word.split(u'.');
    if (pieces.size() != 3 || pieces[0].size() != 1)
        return {};
    for (qsizetype i = 0; i < 3; ++i) {
        // Catches empty parts as in "5..4", which the split keeps as a piece.
        if (pieces[i].isEmpty() || pieces[i].size() > 3)
            return {};
        for (const QChar c : pieces[i])
            if (!isDigit(c))
                return {};
    }
    return word.toString();
}

bool RefusesForSize(const QString& reply)
{
    // Either sign is enough: a bare 552, or another code such as 550 followed by 5.3.4.
    return ReplyCode(reply) == u"552" || EnhancedStatusCode(reply) == u"5.3.4";
}

bool RefusesForRecipientCount(const QString& reply)
{
    return ReplyCode(reply) == u"452" || EnhancedStatusCode(reply) == u"4.5.3";
}

bool RequiresAuthentication(const QString& reply) { return ReplyCode(reply) == u"530"; }

QString OneLine(const QString& text)
{
    QStringList lines;
    for (const QStringView line : QStringView(text).tokenize(u'\n')) {
        // Trimming removes the CR and outer blanks, so a line of blanks alone counts as blank.
        const QStringView trimmed = line.trimmed();
        if (!trimmed.isEmpty())
            lines << trimmed.toString();
    }
    return lines.join(u' ');
}
