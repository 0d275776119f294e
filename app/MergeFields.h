#pragma once

#include <QString>
#include <QStringList>

// Merge fields of personal mails: "{{Colonna}}" in a text stands for the value of that column
// in the recipient's row. Names are compared ignoring letter case and the blanks around them;
// "email" and the header of the address column name the recipient's address.

// One recipient's values, as the list gives them.
struct MergeValues {
    QString address;
    QString addressColumn;
    QStringList fieldNames;
    QStringList values;
    // The value named, or nothing when no column has that name.
    bool lookUp(const QString& name, QString& value) const;
    // The value of a column named "nome" or "name" (any case): the name shown in To:.
    QString displayName() const;
};

// How a value is written into the text.
enum class MergeEscape { None, Html, Percent };

// The first "{{name}}" of the texts that no column of the list names; empty when each one is
// named.
QString UnknownMergeField(const QStringList& texts, const MergeValues& columns);
// The text with every "{{name}}" replaced by its value, written as escape asks.
QString MergeText(const QString& text, const MergeValues& values, MergeEscape escape);
