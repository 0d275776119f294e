/*
 * Tests the two steps that put refused addresses on an exclusion list: judging from a server's
 * reply that the user does not exist, and appending addresses to a text file. The first step runs
 * over a table of replies and touches no file. The second works in a temporary folder and compares
 * whole files byte by byte, then loads one back to show that the appended lines are read as
 * exclusions.
 */
#include "app/AddressLists.h"
#include "app/ExcludeRefused.h"
#include "tests/support/TempFiles.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QSet>
#include <QTemporaryDir>

namespace {

// Opens the file without text translation, so CR LF and a missing last line end stay visible to
// the comparisons. A file that does not open gives empty bytes, just as an empty file does.
QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A fixed time makes the dated comment predictable: it is written day first, as 16/12/2026.
const QDateTime kWhen(QDate(2026, 12, 16), QTime(18, 30));

}

TEST(ExcludeRefused, TellsUnknownUsersFromOtherRefusals)
{
    struct Case {
        const char* server;
        const char* reply;
        bool unknownUser;
    };
    // The words alone do not decide. "User unknown" counts after 550 or 553, in either letter
    // case, but not after 450, and "no such user" after 554 does not count. "Mailbox unavailable"
    // is true with 5.5.0 and false with 5.7.1. An empty reply is false.
    const Case cases[] = {
        {"Postfix, local user",
         "550 5.1.1 <nessuno@esempio.it>: Recipient address rejected: User unknown in local recipient table", true},
        {"Postfix, virtual mailbox",
         "550 5.1.1 <nessuno@esempio.it>: Recipient address rejected: User unknown in virtual mailbox table", true},
        {"Sendmail", "550 5.1.1 <nessuno@esempio.it>... User unknown", true},
        {"Exim (cPanel)", "550 No Such User Here", true},
        {"Exchange", "550 5.1.1 User unknown", true},
        {"Exchange, recipient not found",
         "550 5.1.10 RESOLVER.ADR.RecipientNotFound; Recipient not found by SMTP address lookup", true},
        {"Gmail",
         "550-5.1.1 The email account that you tried to reach does not exist. Please try\r\n"
         "550-5.1.1 double-checking the recipient's email address for typos or\r\n"
         "550-5.1.1 unnecessary spaces. For more information, go to\r\n"
         "550 5.1.1  https://support.google.com/mail/?p=NoSuchUser a1-20020a17 - gsmtp",
         true},
        {"Outlook.com", "550 5.5.0 Requested action not taken: mailbox unavailable (S2017062302).", true},
        {"a server without enhanced codes", "553 sorry, that USER UNKNOWN here", true},
        // Temporary: the user may exist tomorrow (a Postfix with soft bounces).
        {"Postfix, soft bounce",
         "450 4.1.1 <nessuno@esempio.it>: Recipient address rejected: User unknown in local recipient table", false},
        {"Gmail, disabled account", "550 5.2.1 The email account that you tried to reach is disabled.", false},
        {"a full mailbox", "552 5.2.2 <anna@esempio.it>: Mailbox full", false},
        // A policy refusal is about the sender, whatever words it uses.
        {"Spamhaus block",
         "550 5.7.1 Service unavailable; Client host [192.0.2.1] blocked using zen.spamhaus.org", false},
        {"policy with a misleading text", "550 5.7.1 Mailbox unavailable: message refused as spam", false},
        {"Exchange Online, banned address", "550 5.7.606 Access denied, banned sending IP [192.0.2.1]", false},
        // Exim's sender verification names the sender, and an unroutable address may be a
        // domain it cannot reach.
        {"Exim, sender verify",
         "550-Verification failed for <redazione@esempio.it>\r\n550-Unrouteable address\r\n550 Sender verify failed",
         false},
        {"Exim, unrouteable", "550 Unrouteable address", false},
        {"a refused connection", "421 4.7.0 Try again later, closing connection.", false},
        {"a 554 with the words", "554 5.0.0 no such user", false},
        {"no reply", "", false},
    };
    // A mismatch does not end the loop, and the server text tells which row failed.
    for (const Case& c : cases)
        EXPECT_EQ(IsUnknownUserRefusal(QString::fromUtf8(c.reply)), c.unknownUser) << c.server;
}

TEST(ExcludeRefused, AppendsOnlyNewAddressesUnderADatedComment)
{
    QTemporaryDir dir;
    // A new file.
    const QString created = dir.filePath("nuova.txt");
    // Three entries give two lines: the spaces around the second are trimmed, and the third
    // repeats the first in capitals.
    EXPECT_EQ(AppendToExclusionList(created, {"anna@esempio.it", " bruno@esempio.it ", "ANNA@esempio.it"}, kWhen), 2);
    EXPECT_EQ(fileBytes(created), "# aggiunti da Vandoro il 16/12/2026\nanna@esempio.it\nbruno@esempio.it\n");

    // An existing one, written by hand with CR LF and no line end at the close.
    const QString existing =
        writeFile(dir, "esclusi.txt", "# chiesto di non scrivere\r\nAnna@Esempio.it\r\n\"carla@esempio.it\"");
    // One of the three is new: the first is already there with other capitals, the last within
    // quotes.
    EXPECT_EQ(AppendToExclusionList(existing, {"anna@esempio.it", "dario@esempio.it", "carla@esempio.it"}, kWhen), 1);
    // The old bytes stay, CR LF included. The last line had no end, so a line feed is added first;
    // without it the comment would run on from the quoted address.
    EXPECT_EQ(fileBytes(existing), "# chiesto di non scrivere\r\nAnna@Esempio.it\r\n\"carla@esempio.it\"\n"
                                   "# aggiunti da Vandoro il 16/12/2026\ndario@esempio.it\n");
    QSet<QString> excluded;
    // Loading gives the addresses in lower case and without quotes, and leaves the comment lines
    // out.
    ASSERT_TRUE(LoadExclusionList(existing, excluded));
    EXPECT_EQ(excluded, (QSet<QString>{"anna@esempio.it", "carla@esempio.it", "dario@esempio.it"}));

    // Nothing new: the file is left as it is, with no empty comment.
    const QByteArray before = fileBytes(existing);
    // The later date would show up in the file if a comment were written for a repeated address.
    EXPECT_EQ(AppendToExclusionList(existing, {"DARIO@esempio.it"}, kWhen.addDays(1)), 0);
    EXPECT_EQ(fileBytes(existing), before);

    // A file that cannot be written.
    EXPECT_EQ(AppendToExclusionList(dir.filePath("manca/esclusi.txt"), {"anna@esempio.it"}, kWhen), -1);
}
