#include "engine/Codecs.h"

#include "platform/Ansi.h"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VANDORO_BASE64_SSSE3 1
#endif

namespace {

// The decoder searches all 65 characters; the encoder uses the first 64.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
constexpr int kPad = 64;
constexpr int kForeign = -1;

constexpr int kGroupsPerLine = 19;
constexpr qsizetype kBytesPerLine = 3 * kGroupsPerLine;

// Two output characters for every 12-bit half of a three-byte group, so that a group costs
// two table reads and no branch.
constexpr std::array<char, 2 * 4096> makePairTable()
{
    std::array<char, 2 * 4096> table{};
    for (int v = 0; v < 4096; ++v) {
        table[2 * v] = kAlphabet[v >> 6];
        table[2 * v + 1] = kAlphabet[v & 63];
    }
    return table;
}
constexpr auto kPairs = makePairTable();

constexpr std::array<int, 128> makeDecodeTable()
{
    std::array<int, 128> table{};
    for (int& v : table)
        v = kForeign;
    for (int i = 0; i < 65; ++i)
        table[static_cast<unsigned char>(kAlphabet[i])] = i;
    return table;
}
constexpr auto kDecode = makeDecodeTable();

// Value 0 is written as "`" rather than a blank, so that no line ends in blanks.
constexpr std::array<char, 64> makeUUTable()
{
    std::array<char, 64> table{};
    table[0] = '`';
    for (int v = 1; v < 64; ++v)
        table[v] = static_cast<char>(32 + v);
    return table;
}
constexpr auto kUU = makeUUTable();

inline char* encodeGroup(const unsigned char* in, char* out)
{
    const std::uint32_t v = (std::uint32_t(in[0]) << 16) | (std::uint32_t(in[1]) << 8) | in[2];
    std::memcpy(out, &kPairs[2 * (v >> 12)], 2);
    std::memcpy(out + 2, &kPairs[2 * (v & 0xFFF)], 2);
    return out + 4;
}

inline char* encodeLineEnd(char* out)
{
    *out++ = '\r';
    *out++ = '\n';
    return out;
}

// Full lines of 57 input bytes, one group at a time.
void encodeFullLinesScalar(const unsigned char*& source, const unsigned char* end, char*& target)
{
    // Local copies: the compiler cannot keep pointers that are reached through references in
    // registers across the character stores.
    const unsigned char* in = source;
    char* out = target;
    while (end - in >= kBytesPerLine) {
        for (int g = 0; g < kGroupsPerLine; ++g, in += 3)
            out = encodeGroup(in, out);
        out = encodeLineEnd(out);
    }
    source = in;
    target = out;
}

#ifdef VANDORO_BASE64_SSSE3
// Twelve input bytes to sixteen alphabet characters in one vector register. The shuffle puts
// each group b0 b1 b2 into a 32-bit lane as b1 b0 b2 b1, so that two 16-bit multiplications
// move the four 6-bit values into the lane's four bytes; a second shuffle then adds the offset
// from each value's range (A-Z, a-z, 0-9, "+", "/") to its alphabet character.
__attribute__((target("ssse3"))) inline __m128i encode12(__m128i in)
{
    const __m128i spread = _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    in = _mm_shuffle_epi8(in, spread);
    const __m128i first = _mm_mulhi_epu16(_mm_and_si128(in, _mm_set1_epi32(0x0fc0fc00)),
                                          _mm_set1_epi32(0x04000040));
    const __m128i second = _mm_mullo_epi16(_mm_and_si128(in, _mm_set1_epi32(0x003f03f0)),
                                           _mm_set1_epi32(0x01000010));
    const __m128i values = _mm_or_si128(first, second);

    // 0 for a-z (26..51), 1..12 for 0-9, "+" and "/" (52..63), 13 for A-Z (0..25).
    __m128i range = _mm_subs_epu8(values, _mm_set1_epi8(51));
    const __m128i upper = _mm_cmpgt_epi8(_mm_set1_epi8(26), values);
    range = _mm_or_si128(range, _mm_and_si128(upper, _mm_set1_epi8(13)));
    const __m128i offsets = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                          '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62,
                                          '/' - 63, 'A', 0, 0);
    return _mm_add_epi8(values, _mm_shuffle_epi8(offsets, range));
}

// Each full line: 48 bytes in four vector steps (every load stays inside the line), the last
// three groups one at a time.
__attribute__((target("ssse3"))) void encodeFullLinesSsse3(const unsigned char*& source,
                                                           const unsigned char* end, char*& target)
{
    const unsigned char* in = source;
    char* out = target;
    while (end - in >= kBytesPerLine) {
        for (int step = 0; step < 4; ++step) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 12 * step));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * step), encode12(bytes));
        }
        in += 48;
        out += 64;
        for (int g = 0; g < 3; ++g, in += 3)
            out = encodeGroup(in, out);
        out = encodeLineEnd(out);
    }
    source = in;
    target = out;
}
#endif

void encodeFullLines(const unsigned char*& in, const unsigned char* end, char*& out)
{
#ifdef VANDORO_BASE64_SSSE3
    static const bool ssse3 = __builtin_cpu_supports("ssse3");
    if (ssse3) {
        encodeFullLinesSsse3(in, end, out);
        return;
    }
#endif
    encodeFullLinesScalar(in, end, out);
}

}

QByteArray EncodeBase64Bytes(QByteArray& data)
{
    const qsizetype remainder = data.size() % 3;
    if (remainder != 0)
        data.append(3 - remainder, '\0');

    const qsizetype groups = data.size() / 3;
    const qsizetype lines = groups == 0 ? 1 : (groups + kGroupsPerLine - 1) / kGroupsPerLine;
    QByteArray result(4 * groups + 2 * lines, Qt::Uninitialized);

    const auto* in = reinterpret_cast<const unsigned char*>(data.constData());
    const unsigned char* const end = in + data.size();
    char* out = result.data();

    encodeFullLines(in, end, out);
    if (in != end) {
        for (; in != end; in += 3)
            out = encodeGroup(in, out);
        out = encodeLineEnd(out);
    } else if (groups == 0) {
        out = encodeLineEnd(out);
    }

    // The pad characters replace the last data characters, just before the final CR LF.
    if (remainder == 1)
        std::memcpy(out - 4, "==", 2);
    else if (remainder == 2)
        out[-3] = '=';

    result.truncate(out - result.constData());
    return result;
}

QString EncodeBase64String(const QString& text)
{
    if (text.isEmpty())
        return {};
    QByteArray bytes = Ansi::fromUnicode(text);
    return QString::fromLatin1(EncodeBase64Bytes(bytes));
}

QString DecodeBase64String(const QString& str2Decode)
{
    QByteArray result;
    result.reserve(str2Decode.size() / 4 * 3 + 3);
    const qsizetype length = str2Decode.size();
    for (qsizetype start = 0; start < length; start += 4) {
        int n = 4;
        int s[4] = {0, 0, 0, 0};
        for (int i = 0; i < 4; ++i) {
            const qsizetype pos = start + i;
            if (pos >= length)
                continue;
            const char16_t c = str2Decode.at(pos).unicode();
            const int value = c < kDecode.size() ? kDecode[c] : kForeign;
            if (value == kForeign)
                return {};
            if (value == kPad) {
                n = i;
                break;
            }
            s[i] = value;
        }
        const char bytes[3] = {
            static_cast<char>((s[0] << 2) | (s[1] >> 4)),
            static_cast<char>(((s[1] & 15) << 4) | (s[2] >> 2)),
            static_cast<char>(((s[2] & 3) << 6) | s[3]),
        };
        if (n > 1)
            result.append(bytes, n - 1);
    }
    return Ansi::toUnicode(result);
}

// A short last group is completed with zero bytes and written as a full group, the form that
// uudecode and Python's binascii.a2b_uu read; the length character tells the decoder where the
// data ends.
QByteArray UUEncodeBytes(QByteArrayView bytes)
{
    if (bytes.size() > 63)
        return {};
    const qsizetype groups = (bytes.size() + 2) / 3;
    QByteArray result(1 + 4 * groups, Qt::Uninitialized);
    char* out = result.data();
    *out++ = kUU[bytes.size()];
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    for (qsizetype i = 0; i < bytes.size(); i += 3) {
        const unsigned b0 = in[i];
        const unsigned b1 = i + 1 < bytes.size() ? in[i + 1] : 0;
        const unsigned b2 = i + 2 < bytes.size() ? in[i + 2] : 0;
        *out++ = kUU[b0 >> 2];
        *out++ = kUU[((b0 & 3) << 4) | (b1 >> 4)];
        *out++ = kUU[((b1 & 15) << 2) | (b2 >> 6)];
        *out++ = kUU[b2 & 63];
    }
    return result;
}

QString UUEncodeLine(const QString& line)
{
    if (line.size() > 63)
        return {};
    return QString::fromLatin1(UUEncodeBytes(Ansi::fromUnicode(line)));
}
