#include "engine/AddressValidation.h"

#include "engine/Blanks.h"
#include "platform/PublicSuffix.h"

#include <QUrl>

#include <QStringView>

#include <string>

namespace {

// Searched as one text, so a final label passes whenever its characters appear consecutively
// anywhere in it, across a blank included.
const QString kTopLevelDomains = QStringLiteral(
    "AERO BIZ COM COOP EDU GOV INFO INT MIL MUSEUM NAME NET ORG PRO AC AD AE AF AG AI AL AM AN AO "
    "AQ AR AS AT AU AW AZ BA BB BD BE BF BG BH BI BJ BM BN BO BR BS BT BV BW BY BZ CA CC CD CF CG "
    "CH CI CK CL CM CN CO CR CU CV CX CY CZ DE DJ DK DM DO DZ EC EE EG EH ER ES ET FI FJ FK FM FO "
    "FR GA GD GE GF GG GH GI GL GM GN GP GQ GR GS GT GU GW GY HK HM HN HR HT HU ID IE IL IM IN IO "
    "IQ IR IS IT JE JM JO JP KE KG KH KI KM KN KP KR KW KY KZ LA LB LC LI LK LR LS LT LU LV LY MA "
    "MC MD MG MH MK ML MM MN MO MP MQ MR MS MT MU MV MW MX MY MZ NA NC NE NF NG NI NL NO NP NR NU "
    "NZ OM PA PE PF PG PH PK PL PM PN PR PS PT PW PY QA RE RO RU RW SA SB SC SD SE SG SH SI SJ SK "
    "SL SM SN SO SR ST SV SY SZ TC TD TF TG TH TJ TK TM TN TO TP TR TT TV TW TZ UA UG UK UM US UY "
    "UZ VA VC VE VG VI VN VU WF WS YE YT YU ZA ZM ZW");

// The list is in capitals, so an ASCII label put in capitals needs no folding: the exact search
// finds what the folding one would, in a fraction of the time, for every address of every mail.
// A label with other characters keeps the folding search (a Kelvin sign matches "K" there).
bool isAscii(QStringView text)
{
    for (const QChar c : text)
        if (c.unicode() > 127)
            return false;
    return true;
}

// A numeric piece is an optional sign and decimal digits with blanks around them; its value is
// capped once it is past any bound the caller tests, so long digit runs cannot overflow.
bool readNumericPiece(QStringView piece, long& value)
{
    qsizetype i = 0;
    const qsizetype n = piece.size();
    while (i < n && piece[i] == u' ')
        ++i;
    bool negative = false;
    if (i < n && (piece[i] == u'+' || piece[i] == u'-')) {
        negative = piece[i] == u'-';
        ++i;
    }
    const qsizetype firstDigit = i;
    long magnitude = 0;
    while (i < n && piece[i] >= u'0' && piece[i] <= u'9') {
        if (magnitude < 100000)
            magnitude = magnitude * 10 + (piece[i].unicode() - u'0');
        ++i;
    }
    if (i == firstDigit)
        return false;
    while (i < n && piece[i] == u' ')
        ++i;
    if (i != n)
        return false;
    value = negative ? -magnitude : magnitude;
    return true;
}

}

bool HoldsControlCharacter(const QString& text)
{
    for (const QChar c : text)
        if (c.unicode() < 32 || (c.unicode() >= 127 && c.unicode() <= 159))
            return true;
    return false;
}

bool IsValidEmailAddress(const QString& AddressString)
{
    if (HoldsControlCharacter(AddressString))
        return false;
    const qsizetype at = AddressString.indexOf(u'@');
    if (at < 0 || AddressString.indexOf(u'@', at + 1) >= 0)
        return false;
    return IsValidDomain(AddressString.mid(at + 1));
}

namespace {

bool isAtomCharacter(QChar c)
{
    const char16_t u = c.unicode();
    if (u > 127)
        return true;
    if ((u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9'))
        return true;
    return QStringView(u"!#$%&'*+-/=?^_`{|}~").contains(c);
}

bool isDotString(QStringView text)
{
    if (text.isEmpty() || text.startsWith(u'.') || text.endsWith(u'.') || text.contains(u".."))
        return false;
    for (const QChar c : text)
        if (c != u'.' && !isAtomCharacter(c))
            return false;
    return true;
}

// A quoted local part: printable characters, a backslash escaping the next one.
bool isQuotedString(QStringView text)
{
    if (text.size() < 3 || !text.startsWith(u'"') || !text.endsWith(u'"'))
        return false;
    for (qsizetype i = 1; i + 1 < text.size(); ++i) {
        const QChar c = text[i];
        if (c == u'"' || c == u';')
            return false;
        if (c == u'\\') {
            if (++i + 1 >= text.size())
                return false;
        }
    }
    return true;
}

bool isListDomain(QStringView domain)
{
    if (domain.startsWith(u'[') && domain.endsWith(u']'))
        return IsValidIPAddress(domain.mid(1, domain.size() - 2).toString());
    if (domain.isEmpty() || domain.startsWith(u'.') || domain.endsWith(u'.') || domain.contains(u".."))
        return false;
    for (const QChar c : domain) {
        const char16_t u = c.unicode();
        const bool letterOrDigit = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9');
        if (!letterOrDigit && u != u'-' && u != u'.' && u <= 127)
            return false;
    }
    return true;
}

}

bool IsValidListAddress(const QString& address)
{
    if (!IsValidEmailAddress(address))
        return false;
    const qsizetype at = address.lastIndexOf(u'@');
    const QStringView local = QStringView(address).left(at);
    if (!isDotString(local) && !isQuotedString(local))
        return false;
    return isListDomain(QStringView(address).mid(at + 1));
}

bool IsValidDomain(const QString& domain)
{
    // Only the final label is compared, in capitals; the rest needs no change of case, since
    // none turns any character into a digit, a dot, a sign or a blank.
    const QString text = TrimBlanks(domain);
    if (text.isEmpty())
        return false;
    if (IsValidIPAddress(text))
        return true;
    const qsizetype lastDot = text.lastIndexOf(u'.');
    if (lastDot < 0)
        return false;
    const QStringView label = QStringView(text).mid(lastDot + 1);
    if (label.isEmpty())
        return true;
    if (!isAscii(label)) {
        if (kTopLevelDomains.contains(label.toString().toUpper(), Qt::CaseInsensitive))
            return true;
    } else {
        static const std::string list = kTopLevelDomains.toStdString();
        std::string upper(static_cast<size_t>(label.size()), ' ');
        for (qsizetype i = 0; i < label.size(); ++i) {
            const char16_t c = label[i].unicode();
            upper[static_cast<size_t>(i)] = static_cast<char>(c >= u'a' && c <= u'z' ? c - 32 : c);
        }
        if (list.find(upper) != std::string::npos)
            return true;
    }
    // The short list above predates most of today's endings (.shop, .app, .online, .london);
    // the public-suffix list knows them all.
    return PublicSuffix::endsInKnownSuffix(text);
}

QString AsciiDomainAddress(const QString& address)
{
    const qsizetype at = address.lastIndexOf(u'@');
    const QString domain = at < 0 ? address : address.mid(at + 1);
    if (isAscii(domain))
        return address;
    const QByteArray ace = QUrl::toAce(domain);
    if (ace.isEmpty())
        return address;
    return (at < 0 ? QString() : address.left(at + 1)) + QString::fromLatin1(ace);
}

bool HoldsNonAsciiLocalPart(const QString& address)
{
    const qsizetype at = address.lastIndexOf(u'@');
    return at > 0 && !isAscii(QStringView(address).left(at));
}

bool IsValidIPAddress(const QString& text)
{
    if (text.count(u'.') != 3)
        return false;
    qsizetype start = 0;
    for (int i = 0; i < 4; ++i) {
        qsizetype end = text.indexOf(u'.', start);
        if (end < 0)
            end = text.size();
        long value = 0;
        if (!readNumericPiece(QStringView(text).mid(start, end - start), value))
            return false;
        if (value > (i == 0 ? 239 : 255))
            return false;
        start = end + 1;
    }
    return true;
}
