/*
 * Pins down how text is split at CR LF, LF or a lone CR, how its encoding is found from a byte
 * order mark or from the bytes themselves, and which paths count as ordinary files. The decoding
 * cases pass bytes directly, while the file cases build what they need in a temporary folder.
 */
#include "platform/TextFile.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

namespace {

TEST(TextFileReading, LineEndsAndEncodings)
{
    EXPECT_EQ(TextFile::splitLines("a\r\nb\nc\rd"), (QStringList{"a", "b", "c", "d"}));
    // The empty line in the middle is kept, but the final LF only ends "b" and adds no fourth
    // entry.
    EXPECT_EQ(TextFile::splitLines("a\n\nb\n"), (QStringList{"a", "", "b"}));
    EXPECT_EQ(TextFile::splitLines(""), QStringList{});
    EXPECT_EQ(TextFile::decode("caff\xc3\xa8"), QString::fromUtf8("caff\u00e8"));
    EXPECT_EQ(TextFile::decode("caff\xe8"), QString::fromUtf8("caff\u00e8")) << "not UTF-8: Windows-1252";
    EXPECT_EQ(TextFile::decode("\xef\xbb\xbfok"), "ok");

    QTemporaryDir dir;
    QString text;
    EXPECT_FALSE(TextFile::readText(dir.filePath("missing.txt"), text));
    EXPECT_FALSE(TextFile::readText(dir.path(), text)) << "a folder is no text file";
}

// The bytes of a literal, NULs included.
template <std::size_t N>
QByteArray bytesOf(const char (&literal)[N])
{
    // N counts the NUL that ends the literal, so N - 1 drops just that one; measuring with strlen
    // would stop at the first zero byte inside the UTF-16 and UTF-32 cases.
    return QByteArray(literal, N - 1);
}

TEST(TextFileReading, AByteOrderMarkNamesTheEncoding)
{
    const QString expected = QString::fromUtf8("caff\u00e8\r\n\u20ac");
    // The UTF-32LE mark starts with the same two bytes as the UTF-16LE mark, so the longer one has
    // to be recognised first.
    const struct {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"UTF-16LE", bytesOf("\xff\xfe" "c\0a\0f\0f\0\xe8\0\r\0\n\0\xac\x20")},
        {"UTF-16BE", bytesOf("\xfe\xff" "\0c\0a\0f\0f\0\xe8\0\r\0\n\x20\xac")},
        {"UTF-32LE", bytesOf("\xff\xfe\0\0" "c\0\0\0a\0\0\0f\0\0\0f\0\0\0\xe8\0\0\0\r\0\0\0\n\0\0\0\xac\x20\0\0")},
        {"UTF-32BE", bytesOf("\0\0\xfe\xff" "\0\0\0c\0\0\0a\0\0\0f\0\0\0f\0\0\0\xe8\0\0\0\r\0\0\0\n\0\0\x20\xac")},
        {"UTF-8", bytesOf("\xef\xbb\xbf" "caff\xc3\xa8\r\n\xe2\x82\xac")},
        {"UTF-8 mark before Windows-1252", bytesOf("\xef\xbb\xbf" "caff\xe8\r\n\x80")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TextFile::decode(c.bytes), expected) << c.name;
}

TEST(FileInfoFacts, OrdinaryFiles)
{
    QTemporaryDir dir;
    QFile plain(dir.filePath("lista.txt"));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.write("12345");
    plain.close();
    QFile hidden(dir.filePath(".nascosto"));
    ASSERT_TRUE(hidden.open(QIODevice::WriteOnly));
    hidden.close();
    // The link's target is never created, so the link exists but leads nowhere.
    QFile::link(dir.filePath("gone"), dir.filePath("dangling"));

    EXPECT_TRUE(FileInfo::isOrdinaryFile(plain.fileName()));
    EXPECT_EQ(FileInfo::size(plain.fileName()), 5);
    EXPECT_FALSE(FileInfo::isOrdinaryFile(hidden.fileName()));
    EXPECT_FALSE(FileInfo::isOrdinaryFile(dir.path()));
    EXPECT_FALSE(FileInfo::isOrdinaryFile(dir.filePath("dangling")));
    EXPECT_FALSE(FileInfo::isOrdinaryFile(""));
    EXPECT_EQ(FileInfo::fileName("/home/u/lista.txt"), "lista.txt");
    EXPECT_EQ(FileInfo::fileName("lista.txt"), "lista.txt");
}

}
