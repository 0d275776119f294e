/*
 * Turns delimited text into the mail object's address, name and attachment lists, and joins those
 * lists back into text for reading. A setter first counts the items, then splits the text;
 * addresses and names are also trimmed and cleaned. Text over the entry limit leaves the previous
 * list standing. Address setters validate the raw text last and attachment setters look the files
 * up; both clear their pending error beforehand, so it describes the latest assignment.
 */
#include "engine/clsSendMail.h"

#include "engine/AddressValidation.h"
#include "engine/AttachmentFacts.h"
#include "engine/Blanks.h"
#include "engine/Limits.h"
#include "engine/PendingMessages.h"

namespace {

// Finds the delimiter without regard to letter case. Nothing folds onto an ASCII character that
// is not a letter, so such a delimiter (the usual ";" or ",") is found by plain comparison.
class DelimiterFinder {
public:
    explicit DelimiterFinder(const QString& delimiter)
        : m_delimiter(delimiter.isEmpty() ? QChar() : delimiter.at(0)),
          m_folded(QChar::toCaseFolded(char32_t(m_delimiter.unicode()))),
          m_plain(m_delimiter.unicode() < 128 && !m_delimiter.isLetter())
    {
    }

    qsizetype indexIn(const QString& text, qsizetype from) const
    {
        // The general loop below folds each character, which a delimiter such as ";" does not
        // need.
        if (m_plain)
            return text.indexOf(m_delimiter, from);
        const qsizetype n = text.size();
        const QChar* data = text.constData();
        for (qsizetype i = from; i < n; ++i) {
            const char16_t c = data[i].unicode();
            if (c == m_delimiter.unicode() || QChar::toCaseFolded(char32_t(c)) == m_folded)
                return i;
        }
        return -1;
    }

private:
    QChar m_delimiter;
    char32_t m_folded;
    bool m_plain;
};

// Removes every CR LF pair, then every TAB; a lone CR or LF stays.
QString removeBreaksAndTabs(const QString& item)
{
    // A lone LF does not call for a copy: only a TAB or a pair beginning with CR is removed.
    if (!item.contains(u'\r') && !item.contains(u'\t'))
        return item;
    QString out(item.size(), Qt::Uninitialized);
    QChar* dst = out.data();
    const qsizetype n = item.size();
    for (qsizetype i = 0; i < n; ++i) {
        if (item.at(i) == u'\r' && i + 1 < n && item.at(i + 1) == u'\n') {
            ++i;
            continue;
        }
        *dst++ = item.at(i);
    }
    // The distance from the buffer's start is the number of characters kept; it must be taken
    // before anything resizes the string.
    out.truncate(dst - out.constData());
    out.remove(u'\t');
    return out;
}

}

// The leading "::" picks the free function; without it the member would call itself without end.
bool clsSendMail::IsValidEmailAddress(const QString& AddressString) { return ::IsValidEmailAddress(AddressString); }

QString clsSendMail::Attachment() const { return JoinList(m_Attachment); }
QString clsSendMail::BccRecipient() const { return JoinList(m_BccRecipient); }
QString clsSendMail::CcDisplayName() const { return JoinList(m_CcDisplayName); }
QString clsSendMail::CcRecipient() const { return JoinList(m_CcRecipient); }
QString clsSendMail::Recipient() const { return JoinList(m_Recipient); }
QString clsSendMail::RecipientDisplayName() const { return JoinList(m_RecipientDisplayName); }

void clsSendMail::setBccRecipient(const QString& NewValue) { SetAddressList(m_BccRecipient, NewValue, PendingMessages::InvalidBcc); }
void clsSendMail::setCcRecipient(const QString& NewValue) { SetAddressList(m_CcRecipient, NewValue, PendingMessages::InvalidCc); }
void clsSendMail::setRecipient(const QString& NewValue) { SetAddressList(m_Recipient, NewValue, PendingMessages::InvalidRecipient); }
void clsSendMail::setCcDisplayName(const QString& NewValue) { SetDisplayNames(m_CcDisplayName, NewValue); }
void clsSendMail::setRecipientDisplayName(const QString& NewValue) { SetDisplayNames(m_RecipientDisplayName, NewValue); }

void clsSendMail::setAttachment(const QString& NewValue)
{
    // Counting comes before any assignment, so a refused text leaves both attachment members as
    // they were.
    if (CountItems(NewValue) > kMaxListEntries) {
        AddError(PendingMessages::MissingAttachment);
        return;
    }
    m_Attachment = SplitAtDelimiter(NewValue);
    RemoveError(PendingMessages::MissingAttachment);
    if (!LookUpAttachments(m_Attachment, m_attachments))
        AddError(PendingMessages::MissingAttachment);
}

// Counts without building a list, by the same rule as SplitAtDelimiter: with ";" as delimiter,
// "a;;b" is 3 items and "a;" is 2.
qsizetype clsSendMail::CountItems(const QString& text) const
{
    if (text.isEmpty())
        return 0;
    if (m_Delimiter.isEmpty())
        return 1;
    const DelimiterFinder finder(m_Delimiter);
    qsizetype count = 1;
    for (qsizetype at = finder.indexIn(text, 0); at >= 0; at = finder.indexIn(text, at + 1))
        ++count;
    return count;
}

// Empty items are kept, so positions hold: with ";" as delimiter, "a;;b" gives "a", "" and "b". An
// empty text gives no items rather than one empty item.
QStringList clsSendMail::SplitAtDelimiter(const QString& text) const
{
    if (text.isEmpty())
        return {};
    if (m_Delimiter.isEmpty())
        return {text};
    const DelimiterFinder finder(m_Delimiter);
    QStringList items;
    qsizetype start = 0;
    for (qsizetype at = finder.indexIn(text, 0); at >= 0; at = finder.indexIn(text, start)) {
        items.append(text.mid(start, at - start));
        start = at + 1;
    }
    items.append(text.mid(start));
    return items;
}

// The list takes the new items whatever the validation finds; the validation sees the text as
// passed, so a line break or blank inside an item still makes it invalid.
void clsSendMail::SetAddressList(QStringList& list, const QString& NewValue, const QString& message)
{
    // This limit applies even when address validation is switched off.
    if (CountItems(NewValue) > kMaxListEntries) {
        AddError(message);
        return;
    }
    list = SplitAtDelimiter(NewValue);
    SplitList(list);
    ValidateAddressList(NewValue, message);
}

// Names pair with addresses by position; Send resizes each name list to its address list.
void clsSendMail::SetDisplayNames(QStringList& list, const QString& NewValue)
{
    // Unlike an address list, too long a name list records no error; the earlier names stay.
    if (CountItems(NewValue) > kMaxListEntries)
        return;
    list = SplitAtDelimiter(NewValue);
    SplitList(list);
}

// Cleans items in place and drops none, even one that becomes empty, because names and addresses
// pair by position.
void clsSendMail::SplitList(QStringList& list) const
{
    for (QString& item : list)
        item = removeBreaksAndTabs(TrimBlanks(item));
}

void clsSendMail::ValidateAddressList(const QString& listText, const QString& message)
{
    // Done before the mode test, so an earlier complaint also goes when validation is off.
    RemoveError(message);
    if (m_EmailAddressValidation != AddressSyntaxValidation)
        return;
    if (CountItems(listText) > kMaxListEntries) {
        AddError(message);
        return;
    }
    // An empty text has no items and passes. The first invalid item ends the check, as one message
    // stands for the whole list.
    for (const QString& item : SplitAtDelimiter(listText))
        if (!::IsValidEmailAddress(item)) {
            AddError(message);
            return;
        }
}

QString clsSendMail::JoinList(const QStringList& list) const { return list.join(m_Delimiter); }
