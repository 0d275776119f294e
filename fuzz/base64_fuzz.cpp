// Base64 of any bytes: lines of 76 characters ending in CR LF, only alphabet characters and
// final padding, and decoding gives the bytes back, by Qt's decoder and by the engine's own.
#include "engine/Codecs.h"
#include "fuzz/FuzzCheck.h"
#include "platform/Ansi.h"

namespace {

bool isAlphabet(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The encoded lines, each checked for its layout; returns the characters without line ends.
QByteArray checkLayout(const QByteArray& encoded, qsizetype inputSize)
{
    FUZZ_CHECK(encoded.endsWith("\r\n"));
    const qsizetype expectedChars = (inputSize + 2) / 3 * 4;
    QByteArray joined;
    qsizetype start = 0;
    while (start < encoded.size()) {
        const qsizetype end = encoded.indexOf("\r\n", start);
        FUZZ_CHECK(end >= 0);
        const QByteArray line = encoded.mid(start, end - start);
        start = end + 2;
        const bool last = start == encoded.size();
        // Every line but the last is full; an empty input gives one empty line.
        FUZZ_CHECK(last ? line.size() <= 76 : line.size() == 76);
        FUZZ_CHECK(line.size() % 4 == 0);
        FUZZ_CHECK(!line.contains('\r') && !line.contains('\n'));
        joined += line;
    }
    FUZZ_CHECK(joined.size() == expectedChars);
    const qsizetype pads = joined.size() - QByteArray(joined).replace("=", "").size();
    FUZZ_CHECK(pads == (3 - inputSize % 3) % 3);
    for (qsizetype i = 0; i < joined.size() - pads; ++i)
        FUZZ_CHECK(isAlphabet(joined.at(i)));
    return joined;
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray input = fuzz::bytes(data, size);
    if (!input.isEmpty()) {
        QByteArray padded = input;
        const QByteArray encoded = EncodeBase64Bytes(padded);
        // The caller's array is lengthened with zero bytes to whole groups of three.
        FUZZ_CHECK(padded.size() % 3 == 0 && padded.startsWith(input));
        FUZZ_CHECK(padded.mid(input.size()).count('\0') == padded.size() - input.size());
        const QByteArray joined = checkLayout(encoded, input.size());
        FUZZ_CHECK(QByteArray::fromBase64(joined, QByteArray::AbortOnBase64DecodingErrors) == input);
        FUZZ_CHECK(DecodeBase64String(QString::fromLatin1(joined)) == Ansi::toUnicode(input));
        // Line ends are not base64: the decoder refuses the encoder's output as it stands.
        FUZZ_CHECK(DecodeBase64String(QString::fromLatin1(encoded)).isEmpty());
    }

    // Text: its Windows-1252 bytes are encoded; a character the code page lacks becomes "?".
    const QString text = fuzz::utf16(data, size);
    const QString encodedText = EncodeBase64String(text);
    if (text.isEmpty()) {
        FUZZ_CHECK(encodedText.isEmpty());
        return 0;
    }
    const QByteArray ansi = Ansi::fromUnicode(text);
    const QByteArray joined = checkLayout(encodedText.toLatin1(), ansi.size());
    FUZZ_CHECK(DecodeBase64String(QString::fromLatin1(joined)) == Ansi::toUnicode(ansi));
    return 0;
}
