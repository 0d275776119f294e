/*
 * Checks the send log from the text of one record to the place of its file. A record is made from
 * a time, a count and a subject, WriteSendLog adds it to a file, and SendLogPath picks that file
 * from the folders given by two environment variables. The tests that touch the disk point those
 * variables at temporary folders first, so the override has to come before the call.
 */
#include "app/SendLog.h"
#include "tests/support/EnvOverride.h"
#include "tests/support/TempFiles.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <unistd.h>

namespace {

// Gives an empty array for a file that cannot be opened too, so a match with non-empty bytes also
// proves that the file is there.
QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QDateTime at(int y, int mo, int d, int h, int mi, int s)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s));
}

}

TEST(FormatSendLogRecord, FixedFormFromOneTime)
{
    struct Case {
        QDateTime when;
        int count;
        QString subject;
        QString expected;
    };
    // The subject is the last field, so its own semicolon needs no escape. CR, LF and tab each
    // become one space: the CR LF after a gives two spaces, the lone CR after b gives one.
    const Case cases[] = {
        {at(2006, 3, 5, 9, 7, 2), 3, "Notizie di marzo", "05/03/2006;09.07.02;3;Notizie di marzo"},
        {at(2025, 12, 31, 0, 0, 0), 328, "", "31/12/2025;00.00.00;328;"},
        {at(2025, 1, 1, 23, 59, 59), 1, "Offerte; saldi", "01/01/2025;23.59.59;1;Offerte; saldi"},
        {at(2025, 1, 1, 12, 0, 0), 3, "Lista #", "01/01/2025;12.00.00;3;Lista #"},
        {at(2025, 1, 1, 12, 0, 0), 2, "a\r\nb\rc\nd\te", "01/01/2025;12.00.00;2;a  b c d e"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FormatSendLogRecord(c.when, c.count, c.subject), c.expected) << c.expected.toStdString();
}

TEST(WriteSendLog, CreatesThenAppendsLinesEndedByCrLfInWindows1252)
{
    QTemporaryDir folder;
    EnvOverride dir("VANDORO_SENDLOG_DIR", folder.path());
    const QString path = folder.path() + "/sendlog.log";
    // Stops the test here if the override did not take, before WriteSendLog could add lines to
    // another log.
    ASSERT_EQ(SendLogPath(), path);
    ASSERT_FALSE(QFileInfo::exists(path));

    QString error;
    EXPECT_TRUE(WriteSendLog(3, "Novità", at(2006, 3, 5, 9, 7, 2), &error)) << error.toStdString();
    // In Windows-1252 the à is the single byte E0, where UTF-8 would take two.
    EXPECT_EQ(fileBytes(path), QByteArray("05/03/2006;09.07.02;3;Novit\xE0\r\n"));

    EXPECT_TRUE(WriteSendLog(0, "", at(2006, 3, 6, 0, 0, 0), &error)) << error.toStdString();
    EXPECT_EQ(fileBytes(path), QByteArray("05/03/2006;09.07.02;3;Novit\xE0\r\n06/03/2006;00.00.00;0;\r\n"));
}

TEST(WriteSendLog, LogThatCannotBeWrittenGivesFalseAndAText)
{
    QTemporaryDir folder;
    // A folder in the way of the log in the program folder, and a data folder that cannot be
    // made because a file stands where it would go.
    ASSERT_TRUE(QDir(folder.path()).mkpath("program/sendlog.log"));
    writeFile(folder.path() + "/data", "not a folder");
    EnvOverride dir("VANDORO_SENDLOG_DIR", folder.path() + "/program");
    EnvOverride data("XDG_DATA_HOME", folder.path() + "/data");

    QString error;
    EXPECT_FALSE(WriteSendLog(3, "Notizie", QDateTime::currentDateTime(), &error));
    EXPECT_TRUE(error.startsWith("Impossibile scrivere il file di log")) << error.toStdString();
    EXPECT_TRUE(error.contains("sendlog.log")) << error.toStdString();
    EXPECT_FALSE(WriteSendLog(3, "Notizie", QDateTime::currentDateTime())) << "no text asked for";
}

TEST(SendLogPath, ProgramFolderWhenWritableOtherwiseTheUsersDataFolder)
{
    QTemporaryDir folder;
    const QString data = folder.path() + "/data";
    EnvOverride xdg("XDG_DATA_HOME", data);
    ASSERT_TRUE(QDir(folder.path()).mkpath("program"));
    ASSERT_TRUE(QDir(folder.path()).mkpath("readonly"));
    ASSERT_TRUE(QFile::setPermissions(folder.path() + "/readonly", QFileDevice::ReadOwner | QFileDevice::ExeOwner));

    {
        // The block ends this override before the loop below sets the same variable for other
        // folders.
        EnvOverride dir("VANDORO_SENDLOG_DIR", folder.path() + "/program");
        EXPECT_EQ(SendLogPath(), folder.path() + "/program/sendlog.log");
    }
    // The folder of an installed program is not used, even by root who could write there.
    QStringList unusable{folder.path() + "/missing", "/usr/bin"};
    // Root passes over permission bits, so for root a folder without the write bit would still be
    // writable and the case would prove nothing.
    if (geteuid() != 0)
        unusable.append(folder.path() + "/readonly");
    for (const QString& programFolder : unusable) {
        EnvOverride dir("VANDORO_SENDLOG_DIR", programFolder);
        const QString path = SendLogPath();
        EXPECT_EQ(path, data + "/Vandoro/sendlog.log");
        EXPECT_TRUE(QFileInfo(QFileInfo(path).path()).isDir()) << "the data folder is created";
        EXPECT_TRUE(WriteSendLog(1, "x", QDateTime::currentDateTime()));
        EXPECT_TRUE(QFileInfo(path).isFile());
        // Each pass must create the log anew, or the isFile check could be met by the file of the
        // pass before.
        QFile::remove(path);
    }
    QFile::setPermissions(folder.path() + "/readonly", QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                            | QFileDevice::ExeOwner);
}
