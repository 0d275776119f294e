#include "engine/MessageText.h"
#include "tests/support/QtPrinters.h"

#include <gtest/gtest.h>

namespace {

TEST(MessageText, LineEndsDotsAndBreaking)
{
    const QString x998(998, u'x');
    struct Case {
        QString text, expected;
    } cases[] = {
        {".hidden\r\nok", "..hidden\r\nok"},
        // Bare LF and bare CR become CR LF, so every line is seen and dot-stuffed.
        {"uno\n.due\rtre\r\n.quattro", "uno\r\n..due\r\ntre\r\n..quattro"},
        {"\n\n", "\r\n\r\n"},
        {".", ".."},
        {QString(2500, u'y'), QString(998, u'y') + "\r\n" + QString(998, u'y') + "\r\n" + QString(504, u'y')},
        {QString(989, u'a') + " " + QString(210, u'b'), QString(989, u'a') + " \r\n" + QString(210, u'b')},
        // A piece cut off that begins with "." gets its second "." too, within 998 characters.
        {x998 + ".banner{color:red}", x998 + "\r\n..banner{color:red}"},
        {x998 + "." + QString(1200, u'z'), x998 + "\r\n.." + QString(996, u'z') + "\r\n" + QString(204, u'z')},
        // The doubled dot of a line's start counts towards its first piece.
        {"." + QString(998, u'q'), ".." + QString(996, u'q') + "\r\n" + "qq"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shown(PrepareMessageText(c.text)), shown(c.expected)) << shown(c.text.left(40));
        for (const QString& line : PrepareMessageText(c.text).split("\r\n"))
            EXPECT_LE(line.size(), 998);
    }
}

TEST(MessageText, BytesAndCharsetLabel)
{
    struct Case {
        QString text;
        QByteArray bytes;
        QString charset;
        bool eightBit;
    } cases[] = {
        {"plain", "plain", "iso-8859-1", false},
        {QStringLiteral("citt\u00e0"), "citt\xe0", "iso-8859-1", true},
        {QStringLiteral("5 \u20ac l\u2019anno"), "5 \x80 l\x92" "anno", "windows-1252", true},
        {QStringLiteral("a \u2192 b"), "a \xe2\x86\x92 b", "utf-8", true},
    };
    for (const Case& c : cases) {
        const EncodedMessageText encoded = EncodeMessageText(c.text);
        EXPECT_EQ(shown(encoded.bytes.toHex()), shown(c.bytes.toHex()));
        EXPECT_EQ(shown(encoded.charset), shown(c.charset));
        EXPECT_EQ(encoded.eightBit, c.eightBit);
    }

    // UTF-8 lines are broken again so that none passes 998 bytes, never inside a character.
    const QString text = PrepareMessageText(QString(600, QChar(0x4e2d)) + QStringLiteral("\U0001F600") + ".x"
                                            + QString(800, QChar(0x00e8)));
    const EncodedMessageText encoded = EncodeMessageText(text);
    QByteArray rejoined;
    for (const QByteArray& line : encoded.bytes.split('\n')) {
        EXPECT_LE(line.size(), 999);
        EXPECT_FALSE(QString::fromUtf8(line).contains(QChar::ReplacementCharacter));
        rejoined += QByteArray(line).replace("\r", "");
    }
    EXPECT_EQ(QString::fromUtf8(rejoined), QString(text).remove("\r\n"));

    // A forced cut that would fall inside a surrogate pair is made before it.
    const QString straddling = QString(997, u'a') + QStringLiteral("\U0001F600") + QString(10, u'b');
    const QString prepared = PrepareMessageText(straddling);
    EXPECT_EQ(shown(prepared), shown(QString(997, u'a') + "\r\n" + QStringLiteral("\U0001F600") + QString(10, u'b')));
    EXPECT_EQ(shown(QString::fromUtf8(EncodeMessageText(prepared).bytes).remove("\r\n")), shown(straddling));
}

}
