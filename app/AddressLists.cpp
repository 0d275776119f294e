#include "app/AddressLists.h"

#include "engine/AddressValidation.h"
#include "platform/TextFile.h"

#include <QLocale>

#include <utility>

namespace {

// An entry wholly wrapped in double quotes, as spreadsheets write their cells, stands for
// what is inside.
QString unwrapped(const QString& piece)
{
    QString entry = piece.trimmed();
    if (entry.size() >= 2 && entry.startsWith(u'"') && entry.endsWith(u'"'))
        entry = entry.mid(1, entry.size() - 2).trimmed();
    return entry;
}

bool namesAnAddress(const QString& header)
{
    static const QStringList names{QStringLiteral("email"), QStringLiteral("e-mail"), QStringLiteral("mail"),
                                   QStringLiteral("indirizzo"), QStringLiteral("posta")};
    return names.contains(header.trimmed().toCaseFolded());
}

// The first line's separator: the most frequent of ";", "," and tab outside quotes (";" on a
// tie, as Italian spreadsheets write it).
QChar separatorOf(const QString& text)
{
    int semicolons = 0, commas = 0, tabs = 0;
    bool quoted = false;
    for (const QChar c : text) {
        if (c == u'"')
            quoted = !quoted;
        else if (!quoted && (c == u'\n' || c == u'\r'))
            break;
        else if (!quoted && c == u';')
            ++semicolons;
        else if (!quoted && c == u',')
            ++commas;
        else if (!quoted && c == u'\t')
            ++tabs;
    }
    if (commas > semicolons && commas >= tabs)
        return u',';
    if (tabs > semicolons && tabs > commas)
        return u'\t';
    return u';';
}

// CSV records: fields split at the separator, records at line ends, both only outside double
// quotes; a doubled quote inside quotes is one quote. Text after a closing quote is kept, so a
// malformed cell loses nothing. Empty records are dropped.
// A long list's cells are most of a run's memory: each is kept at its own size (the field is
// built in one reused buffer), and so is each record.
QList<QStringList> readRecords(const QString& text, QChar separator)
{
    QList<QStringList> records;
    QStringList record;
    QString field;
    bool quoted = false;
    bool any = false;
    auto endField = [&] {
        record.append(QString(field.constData(), field.size()));
        field.resize(0);
    };
    auto endRecord = [&] {
        endField();
        const qsizetype cells = record.size();
        if (any || cells > 1 || !record.constFirst().isEmpty())
            records.append(std::move(record));
        record = QStringList();
        record.reserve(cells);
        any = false;
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (quoted) {
            if (c != u'"')
                field += c;
            else if (i + 1 < text.size() && text.at(i + 1) == u'"')
                field += text.at(++i);
            else
                quoted = false;
        } else if (c == u'"') {
            quoted = true;
            any = true;
        } else if (c == separator) {
            endField();
        } else if (c == u'\n' || c == u'\r') {
            if (c == u'\r' && i + 1 < text.size() && text.at(i + 1) == u'\n')
                ++i;
            endRecord();
        } else {
            field += c;
        }
    }
    if (!field.isEmpty() || !record.isEmpty() || any)
        endRecord();
    return records;
}

// Files one entry: a new address, a repeat of one, or no address. False once the list holds
// more entries than a run can count.
bool addEntry(AddressList& list, QSet<QString>& seen, const QString& entry, const QStringList& fields, bool table)
{
    if (!IsValidListAddress(entry)) {
        list.invalid.append(entry);
    } else if (seen.contains(AddressKey(entry))) {
        list.duplicates.append(entry);
        return true;
    } else {
        seen.insert(AddressKey(entry));
        list.addresses.append(entry);
        if (table)
            list.fields.append(fields);
    }
    return list.addresses.size() + list.invalid.size() <= kMaxRunRecipients;
}

}

static AddressList tooMany()
{
    AddressList list;
    list.outcome = AddressList::TooMany;
    return list;
}

QString AddressKey(const QString& address)
{
    return address.toCaseFolded();
}

static AddressList parseAddressList(QString text);

AddressList LoadAddressList(const QString& path)
{
    QString text;
    if (!TextFile::readText(path, text)) {
        AddressList list;
        list.outcome = AddressList::Unreadable;
        return list;
    }
    return parseAddressList(std::move(text));
}

AddressList ParseAddressList(const QString& text)
{
    return parseAddressList(QString(text));
}

static AddressList parseAddressList(QString text)
{
    AddressList list;
    QSet<QString> seen;
    const QChar separator = separatorOf(text);
    QList<QStringList> records = readRecords(text, separator);
    qsizetype column = -1;
    if (!records.isEmpty()) {
        const QStringList& header = records.constFirst();
        for (qsizetype i = 0; i < header.size() && column < 0; ++i)
            if (namesAnAddress(header.at(i)))
                column = i;
    }
    if (column >= 0) {
        // The cells are in the records now: the text goes before the list is built.
        text = QString();
        const QStringList header = records.takeFirst();
        list.addressColumn = header.at(column).trimmed();
        for (qsizetype i = 0; i < header.size(); ++i)
            if (i != column)
                list.fieldNames.append(header.at(i).trimmed());
        // At their final size from the start: grown one by one they would keep up to twice the
        // room, for as long as the run.
        list.addresses.reserve(records.size());
        list.fields.reserve(records.size());
        for (QStringList& record : records) {
            // The record, its address taken out, becomes the row of fields in place.
            QStringList fields = std::move(record);
            fields.resize(header.size());
            const QString entry = fields.takeAt(column).trimmed();
            if (entry.isEmpty())
                continue;
            if (!addEntry(list, seen, entry, fields, true))
                return tooMany();
        }
        return list;
    }
    for (const QString& line : TextFile::splitLines(text)) {
        for (const QString& piece : line.split(u';')) {
            const QString entry = unwrapped(piece);
            if (entry.isEmpty())
                continue;
            if (!addEntry(list, seen, entry, {}, false))
                return tooMany();
        }
    }
    return list;
}

bool LoadExclusionList(const QString& path, QSet<QString>& addresses)
{
    QStringList lines;
    if (!TextFile::readLines(path, lines))
        return false;
    addresses.clear();
    for (const QString& line : std::as_const(lines)) {
        const QString entry = unwrapped(line);
        if (!entry.isEmpty() && !entry.startsWith(u'#'))
            addresses.insert(AddressKey(entry));
    }
    return true;
}

void ApplyExclusions(AddressList& list, const QSet<QString>& excluded)
{
    if (excluded.isEmpty())
        return;
    QStringList kept;
    QList<QStringList> keptFields;
    for (qsizetype i = 0; i < list.addresses.size(); ++i) {
        const QString& address = list.addresses.at(i);
        if (excluded.contains(AddressKey(address))) {
            list.excluded.append(address);
            continue;
        }
        kept.append(address);
        if (i < list.fields.size())
            keptFields.append(list.fields.at(i));
    }
    list.addresses = kept;
    list.fields = keptFields;
}

namespace DeskMessages {

QString DuplicateRemoved(const QString& entry)
{
    return QStringLiteral("Indirizzo doppio rimosso: ") + entry;
}

QString ListSummary(const AddressList& list)
{
    const QLocale italian(QLocale::Italian, QLocale::Italy);
    auto count = [&italian](qsizetype n, const QString& one, const QString& many) {
        return italian.toString(n) + u' ' + (n == 1 ? one : many);
    };
    QString text;
    if (!list.addressColumn.isEmpty())
        text = QStringLiteral("Colonna indirizzi: ") + list.addressColumn + QStringLiteral("; ");
    text += count(list.addresses.size(), QStringLiteral("indirizzo"), QStringLiteral("indirizzi"));
    text += QStringLiteral(", ") + count(list.invalid.size(), QStringLiteral("escluso"), QStringLiteral("esclusi"));
    text += QStringLiteral(", ")
            + count(list.duplicates.size(), QStringLiteral("doppione rimosso"), QStringLiteral("doppioni rimossi"));
    if (!list.excluded.isEmpty())
        text += QStringLiteral(", ") + italian.toString(list.excluded.size())
                + QStringLiteral(" nella lista di esclusione");
    return text;
}

bool ListNeedsSummary(const AddressList& list)
{
    return !list.addressColumn.isEmpty() || !list.invalid.isEmpty() || !list.duplicates.isEmpty()
           || !list.excluded.isEmpty();
}

}
