/*
 * Checks an INI-backed settings store by writing values and reading them back, inside temporary
 * folders that vanish with each test. One test covers values whose characters have a meaning in
 * INI files, then a file written by hand. The other lets two stores share one folder and deletes
 * the file between writes.
 */
#include "platform/SettingsStore.h"

#include <gtest/gtest.h>
#include <QFile>
#include <QTemporaryDir>

namespace {

TEST(IniStore, RoundTripAndOddFiles)
{
    QTemporaryDir dir;
    IniSettingsStore store(dir.path());
    EXPECT_EQ(store.read("Mercurel", "Settings", "RemotePort", "none"), "none");
    const QString values[] = {" 25", "-1", "a,b;c", "@ByteArray(x)", " spaced ", "", "caff\u00e8", "x=y"};
    for (const QString& value : values) {
        store.write("Mercurel", "Settings", "Key", value);
        EXPECT_EQ(store.read("Mercurel", "Settings", "Key", "none"), value) << value.toStdString();
    }

    QFile handEdited(store.filePath("Other"));
    ASSERT_TRUE(handEdited.open(QIODevice::WriteOnly));
    // The line without an equals sign must not keep List from being read, and the blank after its
    // comma is expected to be gone.
    handEdited.write("[Settings]\nList=a, b\nBroken\n");
    handEdited.close();
    EXPECT_EQ(store.read("Other", "Settings", "List", "none"), "a,b");
}

// A value written again is skipped only while the file is as the store left it: a change made
// by someone else in between is overwritten, and a removed file is written anew.
TEST(IniStore, SameValueAgainAfterTheFileChanged)
{
    QTemporaryDir dir;
    IniSettingsStore store(dir.path());
    store.write("Mercurel", "Settings", "RemoteHost", "smtp.example.it");
    store.write("Mercurel", "Settings", "RemoteHost", "smtp.example.it");
    EXPECT_EQ(store.read("Mercurel", "Settings", "RemoteHost", "none"), "smtp.example.it");

    IniSettingsStore other(dir.path());
    other.write("Mercurel", "Settings", "RemoteHost", "mail.example.org");
    // This store wrote the same host last, but the file now holds mail.example.org, so skipping
    // the write would leave that in place.
    store.write("Mercurel", "Settings", "RemoteHost", "smtp.example.it");
    EXPECT_EQ(store.read("Mercurel", "Settings", "RemoteHost", "none"), "smtp.example.it");

    ASSERT_TRUE(QFile::remove(store.filePath("Mercurel")));
    store.write("Mercurel", "Settings", "RemoteHost", "smtp.example.it");
    EXPECT_EQ(store.read("Mercurel", "Settings", "RemoteHost", "none"), "smtp.example.it");
}

}
