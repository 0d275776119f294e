/*
 * Checks the base64 and UU encoders and the base64 decoder, first against fixed tables and then
 * against independent programs. Text functions pass through the ANSI code page, while byte
 * functions take the data as it is. The last test writes random data and its encoded forms to a
 * temporary folder, lets Python and uudecode read them, and compares what they produce with the
 * original bytes. It needs both programs installed.
 */
#include "engine/Codecs.h"
#include "platform/Ansi.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

namespace {

// Makes failure messages readable: a character outside 32 to 126 becomes its hex code, so a line
// feed shows as \x0a.
QString show(const QString& text)
{
    QString out;
    for (const QChar c : text)
        out += (c.unicode() < 32 || c.unicode() > 126) ? QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QChar(u'0')) : QString(c);
    return out;
}

// Text is turned into ANSI bytes first, so the euro sign becomes the single byte 0x80 and gives
// "gA==". Output that is not empty ends in a line break, even after one group.
TEST(Codecs, EncodeBase64String)
{
    const struct {
        QString text;
        QString expected;
    } cases[] = {
        {"abc", "YWJj\r\n"},
        {"", ""},
        {"a", "YQ==\r\n"},
        {"ab", "YWI=\r\n"},
        {"Username:", "VXNlcm5hbWU6\r\n"},
        {QString(QChar(0xE9)), "6Q==\r\n"},
        {QString(QChar(0x20AC)), "gA==\r\n"},
        {QString(57, u'x'), QString("eHh4").repeated(19) + "\r\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EncodeBase64String(c.text), c.expected) << show(c.text).toStdString();
}

// The encoder also changes its argument, adding zero bytes up to a multiple of three. For 58 bytes
// the buffer grows to 60, which makes 20 groups or 80 characters; two lines with two bytes of line
// break each bring the output to 84.
TEST(Codecs, EncodeBase64BytesLinesAndPadding)
{
    const struct {
        qsizetype length;
        qsizetype outputLength;
        qsizetype paddedLength;
    } cases[] = {
        {1, 6, 3}, {2, 6, 3}, {3, 6, 3}, {4, 10, 6}, {56, 78, 57}, {57, 78, 57}, {58, 84, 60}, {114, 156, 114}, {115, 162, 117},
    };
    for (const auto& c : cases) {
        QByteArray data(c.length, Qt::Uninitialized);
        for (qsizetype i = 0; i < c.length; ++i)
            data[i] = static_cast<char>(0x80 + i * 7);
        const QByteArray original = data;
        const QByteArray encoded = EncodeBase64Bytes(data);
        SCOPED_TRACE(c.length);
        EXPECT_EQ(encoded.size(), c.outputLength);
        EXPECT_EQ(data.size(), c.paddedLength);
        EXPECT_EQ(data.left(c.length), original);
        EXPECT_EQ(data.mid(c.length), QByteArray(c.paddedLength - c.length, '\0'));
        EXPECT_TRUE(encoded.endsWith("\r\n"));
        // Without the final line break, splitting at "\n" leaves a "\r" on each line but the last,
        // hence 77 for a full line of 76 characters.
        const QList<QByteArray> lines = encoded.chopped(2).split('\n');
        for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
            EXPECT_EQ(lines[i].size(), 77) << i;
            EXPECT_TRUE(lines[i].endsWith('\r')) << i;
        }
        EXPECT_TRUE(lines.last().size() > 0 && lines.last().size() <= 76 && lines.last().size() % 4 == 0);
        QByteArray joined = encoded;
        joined.replace("\r\n", "");
        EXPECT_EQ(joined, original.toBase64());
    }
}

TEST(Codecs, FiftyEightBytesGiveTwoLines)
{
    QByteArray data(58, 'z');
    const QByteArray encoded = EncodeBase64Bytes(data);
    ASSERT_EQ(encoded.size(), 84);
    EXPECT_EQ(encoded.mid(76, 2), "\r\n");
    EXPECT_EQ(encoded.mid(78), "eg==\r\n");
}

// Input is read in groups of four. Characters missing at the end count as zero bits, so "YWJ"
// gives "ab@": the last two bits of "J" are 01, which makes 0x40. A "=" cuts short only its own
// group, and decoding goes on after it. A character outside the alphabet empties the whole result,
// even the line break that the encoder adds.
TEST(Codecs, DecodeBase64String)
{
    const struct {
        QString text;
        QString expected;
    } cases[] = {
        {"YWJj", "abc"},
        {"QQ==", "A"},
        {"QQ", QString("A") + QChar(0) + QChar(0)},
        {"YWJ", "ab@"},
        {"QQ==YWJj", "Aabc"},
        {"=AAAYWJj", "abc"},
        {"Q=AAYWJj", "abc"},
        {"YW=j", "a"},
        {"", ""},
        {"YWJj\r\n", ""},
        {"YW Jj", ""},
        {"YWJj\n", ""},
        {"YW-j", ""},
        {QString("YW") + QChar(0xE4) + "j", ""},
        {"VXNlcm5hbWU6", "Username:"},
        {"UGFzc3dvcmQ6", "Password:"},
        {"6Q==", QString(QChar(0xE9))},
        {"gA==", QString(QChar(0x20AC))},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DecodeBase64String(c.text), c.expected) << show(c.text).toStdString();
}

// The first character is 32 plus the byte count, so 3 gives "#" and 45 gives "M"; zero is written
// as a backtick. The count goes up to 63, and 64 bytes give an empty result. An incomplete group
// is filled with zeros: "a" becomes "!80``".
TEST(Codecs, UUEncodeLine)
{
    const struct {
        QString line;
        QString expected;
    } cases[] = {
        {"abc", "#86)C"},
        {"a", "!80``"},
        {"ab", "\"86(`"},
        {"", "`"},
        {QString(64, u'a'), ""},
        {QString(63, u'a'), "_" + QString("86%A").repeated(21)},
        {QString(45, u'a'), "M" + QString("86%A").repeated(15)},
        {QString(3, QChar(0)), "#````"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UUEncodeLine(c.line), c.expected) << show(c.line).toStdString();
        EXPECT_EQ(UUEncodeBytes(Ansi::fromUnicode(c.line)), c.expected.toLatin1()) << show(c.line).toStdString();
    }
    // Every byte value goes in as it is, with no code page on the way.
    EXPECT_EQ(UUEncodeBytes(QByteArray("\x81\x8d\x8f\x90\x9d\xff\x80", 7)), QByteArray("'@8V/D)W_@```"));
}

// Python reads what we wrote: b64decode of the base64 body, the reference encodebytes of the
// same bytes, and a2b_uu of every UU line.
const char* const kPythonCheck = R"(
import base64, binascii, sys
folder = sys.argv[1]
for name in sys.argv[2:]:
    path = folder + "/" + name
    with open(path + ".b64", "rb") as f:
        text = f.read()
    with open(path + ".b64.out", "wb") as f:
        f.write(base64.b64decode(text))
    with open(path, "rb") as f:
        data = f.read()
    with open(path + ".b64.ref", "wb") as f:
        f.write(base64.encodebytes(data).replace(b"\n", b"\r\n"))
    with open(path + ".uu", "rb") as f:
        lines = f.read().split(b"\n")[:-1]
    with open(path + ".uu.out", "wb") as f:
        f.write(b"".join(binascii.a2b_uu(line) for line in lines))
)";

// The marker text keeps a missing file from passing as an empty one, which matters for the test
// data of length 0.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

bool writeAll(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The body as the composer sends it: base64 in pieces of 11400 bytes.
QByteArray base64InPieces(const QByteArray& data)
{
    QByteArray body;
    // 11400 is 200 times 57, so each piece before the last fills whole lines and needs no padding.
    // That is why the joined pieces equal the data encoded in one go.
    for (qsizetype at = 0; at < data.size(); at += 11400) {
        QByteArray piece = data.mid(at, 11400);
        body += EncodeBase64Bytes(piece);
    }
    return body;
}

// UU lines of 45 bytes each, straight from the bytes; the text form through the code page and
// back gives the same lines.
QByteArray uuLines(const QByteArray& data)
{
    QByteArray lines;
    for (qsizetype at = 0; at < data.size(); at += 45) {
        const QByteArray line = UUEncodeBytes(data.mid(at, 45));
        EXPECT_EQ(line, Ansi::fromUnicode(UUEncodeLine(Ansi::toUnicode(data.mid(at, 45))))) << at;
        lines += line + '\n';
    }
    return lines;
}

// The lengths lie on and around the limits of a UU line (45), a base64 line (57) and a piece
// (11400). The fixed seed gives the same bytes on each run.
TEST(Codecs, RealDecodersReadWhatWeEncode)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const qsizetype lengths[] = {0, 1, 2, 44, 45, 46, 56, 57, 58, 11400, 11401, 57 * 300, 57 * 300 + 1, 204800};
    QStringList names;
    QRandomGenerator random(20260101);
    for (const qsizetype length : lengths) {
        QByteArray data(length, Qt::Uninitialized);
        for (qsizetype i = 0; i < length; ++i)
            data[i] = static_cast<char>(random.bounded(256));
        const QString name = QStringLiteral("f%1").arg(length);
        const QString path = dir.filePath(name);
        names << name;

        const QByteArray body = base64InPieces(data);
        if (length > 0) {
            // Encoding pads its argument, so it gets a copy; data is still written to disk below
            // and must keep its length.
            QByteArray whole = data;
            EXPECT_EQ(body, EncodeBase64Bytes(whole)) << length;
        }
        const QByteArray uu = uuLines(data);
        ASSERT_TRUE(writeAll(path, data));
        ASSERT_TRUE(writeAll(path + ".b64", body));
        ASSERT_TRUE(writeAll(path + ".uu", uu));
        // uudecode needs the full frame: a header with mode and name, the lines, a line of zero
        // length and "end".
        ASSERT_TRUE(writeAll(path + ".uue", "begin 644 " + name.toLatin1() + "\n" + uu + "`\nend\n"));
    }

    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"), QStringList{"-c", kPythonCheck, dir.path()} + names);
    ASSERT_TRUE(python.waitForFinished(60000));
    ASSERT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();

    for (const QString& name : names) {
        const QString path = dir.filePath(name);
        const QByteArray data = readAll(path);
        EXPECT_EQ(readAll(path + ".b64.out"), data) << name.toStdString();
        EXPECT_EQ(readAll(path + ".uu.out"), data) << name.toStdString();
        if (!data.isEmpty()) {
            // Python's decoder skips line breaks, so only this comparison with its own encoder
            // shows that the lines are cut at the right places.
            EXPECT_EQ(readAll(path + ".b64"), readAll(path + ".b64.ref")) << name.toStdString();
        }

        QProcess uudecode;
        uudecode.start(QStringLiteral("uudecode"), {"-o", path + ".uudecoded", path + ".uue"});
        ASSERT_TRUE(uudecode.waitForFinished(30000));
        EXPECT_EQ(uudecode.exitCode(), 0) << name.toStdString() << uudecode.readAllStandardError().toStdString();
        EXPECT_EQ(readAll(path + ".uudecoded"), data) << name.toStdString();
    }
}

}
