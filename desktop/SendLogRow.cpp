/*
 * Splits a log line with one moving start position, so each row gets four fields however many
 * semicolons the line holds.
 */
#include "desktop/SendLogRow.h"

#include <QStringList>

QString SendLogRow(const QString& line)
{
    QStringList fields;
    qsizetype start = 0;
    for (int i = 0; i < 3; ++i) {
        const qsizetype semicolon = line.indexOf(u';', start);
        if (semicolon < 0) {
            fields.append(line.mid(start));
            // The remaining rounds now add empty pieces: "a;b" gives "a", "b", "" and "".
            start = line.size();
            continue;
        }
        fields.append(line.mid(start, semicolon - start));
        start = semicolon + 1;
    }
    fields.append(line.mid(start));
    // Tabs in a hand-edited field would move the following columns.
    for (QString& field : fields)
        field.replace(u'\t', u' ');
    return fields.join(u'\t');
}
