// One UUencoded line of any text up to 63 characters: a length character, then whole groups of
// four printable characters that are never blanks, which decode back to the text's bytes.
#include "engine/Codecs.h"
#include "fuzz/FuzzCheck.h"
#include "platform/Ansi.h"

namespace {

int uuValue(QChar c)
{
    const char16_t u = c.unicode();
    FUZZ_CHECK(u > 32 && u <= 96);
    return (u - 32) & 63;
}

// The reading of uudecode: the length character, then four characters to three bytes.
QByteArray decodeLine(const QString& line)
{
    FUZZ_CHECK(!line.isEmpty());
    const int length = uuValue(line.at(0));
    FUZZ_CHECK((line.size() - 1) % 4 == 0);
    FUZZ_CHECK((line.size() - 1) / 4 == (length + 2) / 3);
    QByteArray bytes;
    for (qsizetype i = 1; i + 3 < line.size(); i += 4) {
        const int v0 = uuValue(line.at(i)), v1 = uuValue(line.at(i + 1));
        const int v2 = uuValue(line.at(i + 2)), v3 = uuValue(line.at(i + 3));
        bytes.append(static_cast<char>((v0 << 2) | (v1 >> 4)));
        bytes.append(static_cast<char>(((v1 & 15) << 4) | (v2 >> 2)));
        bytes.append(static_cast<char>(((v2 & 3) << 6) | v3));
    }
    return bytes.left(length);
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // As a text file's line reaches the encoder: one character per byte of the code page.
    const QString line = Ansi::toUnicode(fuzz::bytes(data, size));
    const QString encoded = UUEncodeLine(line);
    if (line.size() > 63) {
        FUZZ_CHECK(encoded.isEmpty());
        return 0;
    }
    FUZZ_CHECK(decodeLine(encoded) == Ansi::fromUnicode(line));

    // Any text: characters the code page lacks go as "?".
    const QString text = fuzz::utf16(data, size);
    if (text.size() <= 63)
        FUZZ_CHECK(decodeLine(UUEncodeLine(text)) == Ansi::fromUnicode(text));
    return 0;
}
