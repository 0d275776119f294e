// The history window's reading of any send log: one row per line, always four columns, and
// nothing of the line lost but its tabs, which become blanks.
#include "desktop/SendLogRow.h"
#include "fuzz/FuzzCheck.h"
#include "platform/TextFile.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QString text = TextFile::decode(fuzz::bytes(data, size));
    const QStringList lines = TextFile::splitLines(text);
    for (const QString& line : lines) {
        FUZZ_CHECK(!line.contains(u'\r') && !line.contains(u'\n'));
        const QString row = SendLogRow(line);
        FUZZ_CHECK(row.count(u'\t') == 3);
        // The columns read back with ";" give the line, padded with the separators it lacked.
        QString expected = line;
        expected.replace(u'\t', u' ');
        expected += QString(std::max<qsizetype>(0, 3 - expected.count(u';')), u';');
        QString joined = row;
        joined.replace(u'\t', u';');
        FUZZ_CHECK(joined == expected);
    }
    return 0;
}
