#pragma once

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

// Address lists as read from their files: a plain list of addresses, or a table exported from
// a spreadsheet, with repeats removed and the addresses of an exclusion list left out.

// The addresses of an address file, each once.
//
// A plain list: entries separated by ";" and by line ends; blanks around an entry and double
// quotes wrapped round a whole entry are no part of it; blank entries are dropped.
//
// A table: a file whose first line holds a column named like an address (email, e-mail, mail,
// indirizzo, posta, any letter case). The separator (";", "," or tab, the most frequent in the
// first line) and the quoting are those of CSV; the address column gives the addresses, every
// other column a merge field named by its header.
//
// Entries that are no address go to `invalid`; an address met before (letter case aside) goes
// to `duplicates`.
// Entries (addresses and entries that are none) a list may hold: a run of a million
// recipients keeps well under a gigabyte in memory and its journal around a hundred megabytes,
// and every count of the run stays far within an int. A larger file is most likely not an
// address list at all. The engine's own lists, one mail's recipients, keep their smaller limit.
inline constexpr qsizetype kMaxRunRecipients = 1000000;

struct AddressList {
    enum Outcome { Loaded, Unreadable, TooMany };
    Outcome outcome = Loaded;
    QStringList addresses;
    QStringList invalid;
    QStringList duplicates;
    // Left out by ApplyExclusions.
    QStringList excluded;
    // A table: the header of the address column; empty for a plain list.
    QString addressColumn;
    // A table: the headers of the other columns, and for each address its row's values of them.
    QStringList fieldNames;
    QList<QStringList> fields;
};
AddressList LoadAddressList(const QString& path);
// The same from the file's text.
AddressList ParseAddressList(const QString& text);

// The addresses of an exclusion file in the form they are compared in: one per line, blanks
// and wrapping double quotes removed, lines that begin with "#" and blank lines skipped. False
// when the file cannot be read.
bool LoadExclusionList(const QString& path, QSet<QString>& addresses);
// Moves the addresses of the list found in `excluded` (as LoadExclusionList gives them) to
// list.excluded, with their merge fields.
void ApplyExclusions(AddressList& list, const QSet<QString>& excluded);
// The form two addresses are compared in: letter case does not tell addresses apart.
QString AddressKey(const QString& address);

// The list's messages, shared by the window and vandoro-send.
namespace DeskMessages {
QString DuplicateRemoved(const QString& entry);
// What the load found: "Colonna indirizzi: Email; 4.980 indirizzi, 12 esclusi, 500 doppioni
// rimossi", the column only for a table, the exclusion list's count when it left some out.
QString ListSummary(const AddressList& list);
// Whether the load has something to say beyond the count of addresses.
bool ListNeedsSummary(const AddressList& list);
}
