/*
 * Checks that text and Windows-1252 bytes convert into each other without loss where the code page
 * allows it.
 */
#include "platform/Ansi.h"

#include <gtest/gtest.h>

namespace {

TEST(Ansi, Windows1252BothWays)
{
    const QString text = QString::fromUtf8("a\u00e8\u20ac\u2019\u0152\u00ff");
    const QByteArray bytes = Ansi::fromUnicode(text);
    EXPECT_EQ(bytes, QByteArray("a\xe8\x80\x92\x8c\xff"));
    EXPECT_EQ(Ansi::toUnicode(bytes), text);
    // U+1F600 is two UTF-16 units and gives two of the question marks.
    EXPECT_EQ(Ansi::fromUnicode(QString::fromUtf8("\u4e2d\U0001F600")), QByteArray("???"));

    QByteArray all(256, '\0');
    for (int i = 0; i < 256; ++i)
        all[i] = static_cast<char>(i);
    EXPECT_EQ(Ansi::fromUnicode(Ansi::toUnicode(all)), all) << "every byte survives the round trip";
}

}
