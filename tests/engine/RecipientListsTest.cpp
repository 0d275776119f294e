/*
 * Sets the list properties of clsSendMail and checks how their text is split, cleaned, counted and
 * validated, without sending a mail. A table drives the address and name cases: a row runs its
 * setters on a new Engine, then compares one getter and the complete pendingErrors() list. The
 * attachment tests share a fixture that lays out real files, links and a folder on disk, since
 * names and sizes are read from there. The message constants must match the engine's text letter
 * for letter.
 */
#include "engine/clsSendMail.h"
#include "platform/SettingsStore.h"
#include "tests/support/TestPlatform.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <functional>
#include <memory>

namespace {

const QString kRecipient = QStringLiteral("Missing or Invalid Recipient E-mail Address");
const QString kCc = QStringLiteral("Invalid Cc: Recipient E-mail Address");
const QString kBcc = QStringLiteral("Invalid Bcc: Recipient E-mail Address");
const QString kSender = QStringLiteral("Missing or Invalid Sender E-mail Address");
const QString kAttach = QStringLiteral("The file you tried to attach does not exist");

// The real platform with its settings store in a temporary folder.
struct Engine {
    Engine()
    {
        EngineServices platform = EngineServices::real();
        platform.settings = std::make_shared<IniSettingsStore>(store.path());
        mail = std::make_unique<clsSendMail>(platform);
    }
    // Declared before mail, so it is destroyed after it: the folder outlives the engine that keeps
    // its settings there.
    QTemporaryDir store;
    std::unique_ptr<clsSendMail> mail;
};

QString repeated(const QString& item, int count, const QString& delimiter)
{
    QStringList items;
    for (int i = 0; i < count; ++i)
        items << item;
    return items.join(delimiter);
}

TEST(RecipientLists, SettersAndGetters)
{
    using Read = std::function<QString(const clsSendMail&)>;
    const Read recipient = [](const clsSendMail& m) { return m.Recipient(); };
    const Read cc = [](const clsSendMail& m) { return m.CcRecipient(); };
    const Read bcc = [](const clsSendMail& m) { return m.BccRecipient(); };
    const Read names = [](const clsSendMail& m) { return m.RecipientDisplayName(); };
    const Read ccNames = [](const clsSendMail& m) { return m.CcDisplayName(); };

    const struct {
        const char* name;
        std::function<void(clsSendMail&)> act;
        Read read;
        QString expected;
        QStringList errors;
    } cases[] = {
        {"blanks around items", [](clsSendMail& m) { m.setRecipient(" a@b.com ;  c@d.it;e@f.org  "); },
         recipient, "a@b.com;c@d.it;e@f.org", {}},
        {"trailing delimiter, validation on", [](clsSendMail& m) { m.setRecipient("a@b.com;c@d.com;"); },
         recipient, "a@b.com;c@d.com;", {kRecipient}},
        {"trailing delimiter, validation off",
         [](clsSendMail& m) {
             m.setEmailAddressValidation(clsSendMail::NoAddressValidation);
             m.setRecipient("a@b.com;c@d.com;");
         },
         recipient, "a@b.com;c@d.com;", {}},
        {"CR LF before the delimiter", [](clsSendMail& m) { m.setRecipient("a@b.com\r\n;c@d.com"); },
         recipient, "a@b.com;c@d.com", {kRecipient}},
        // Validation sees the raw item, and an address holding a control character is refused.
        {"CR LF after the delimiter", [](clsSendMail& m) { m.setRecipient("a@b.com;\r\nc@d.com"); },
         recipient, "a@b.com;c@d.com", {kRecipient}},
        {"lone CR and LF stay, tabs go", [](clsSendMail& m) { m.setBccRecipient("\ta@b.com\r;\nc@d.com"); },
         bcc, "a@b.com\r;\nc@d.com", {kBcc}},
        {"Cc fixed after an invalid one",
         [](clsSendMail& m) {
             // The second call replaces the list and takes back the message the first one left.
             m.setCcRecipient("nobody");
             m.setCcRecipient("x@y.com");
         },
         cc, "x@y.com", {}},
        {"invalid Cc stays stored", [](clsSendMail& m) { m.setCcRecipient("x@y.com;nobody"); }, cc,
         "x@y.com;nobody", {kCc}},
        {"delimiter change reads back with the new one",
         [](clsSendMail& m) {
             // The list set with ";" reads back with ",", so a getter's text follows the delimiter
             // in force when it is read.
             m.setRecipient("a@b.com;c@d.com");
             m.setDelimiter(",");
         },
         recipient, "a@b.com,c@d.com", {}},
        {"letter delimiter splits in both cases",
         [](clsSendMail& m) {
             // Set as "q" but matched without regard to case: the text splits at "Q" and at "q"
             // into three addresses, and the getter joins them with the "q" that was set.
             m.setDelimiter("q");
             m.setRecipient("a@b.itQc@d.itqe@f.it");
         },
         recipient, "a@b.itqc@d.itqe@f.it", {}},
        {"empty delimiter keeps one item",
         [](clsSendMail& m) {
             m.setDelimiter("");
             m.setRecipient(" a@b.com;c@d.com ");
         },
         recipient, "a@b.com;c@d.com", {kRecipient}},
        {"empty text clears list and message",
         [](clsSendMail& m) {
             m.setRecipient("bad");
             m.setRecipient("");
         },
         recipient, "", {}},
        {"delimiters only", [](clsSendMail& m) { m.setRecipient(";;;"); }, recipient, ";;;", {kRecipient}},
        {"display names are cleaned, not validated",
         [](clsSendMail& m) { m.setRecipientDisplayName(" Anna ;Bob \r\n; \tCarla\t "); }, names,
         "Anna;Bob ;Carla", {}},
        {"Cc display names keep empty items", [](clsSendMail& m) { m.setCcDisplayName(";x;"); }, ccNames,
         ";x;", {}},
        {"sender list with a trailing delimiter", [](clsSendMail& m) { m.setFrom("me@here.com;"); },
         [](const clsSendMail& m) { return m.from(); }, "me@here.com;", {kSender}},
        {"32767 items are taken", [](clsSendMail& m) { m.setRecipient(repeated("a@b.com", 32767, ";")); },
         [](const clsSendMail& m) { return QString::number(m.Recipient().count(u';') + 1); }, "32767", {}},
        {"32768 items keep the previous list",
         [](clsSendMail& m) {
             // Stored first so that the refusal can be seen to leave it alone. 32767 items pass in
             // the row above; with 32768 the new list is dropped as a whole and the message is
             // recorded, although the stored address is valid.
             m.setRecipient("keep@b.com");
             m.setRecipient(repeated("a@b.com", 32768, ";"));
         },
         recipient, "keep@b.com", {kRecipient}},
        {"32768 items refused also without validation",
         [](clsSendMail& m) {
             // Turning address validation off does not lift the item limit. Bcc reads back empty
             // because nothing was stored before.
             m.setEmailAddressValidation(clsSendMail::NoAddressValidation);
             m.setBccRecipient(repeated("", 32768, ";"));
         },
         bcc, "", {kBcc}},
    };
    for (const auto& c : cases) {
        // A new engine for each row, so no list, delimiter, validation setting or message carries
        // over.
        Engine e;
        c.act(*e.mail);
        EXPECT_EQ(c.read(*e.mail), c.expected) << c.name;
        EXPECT_EQ(e.mail->pendingErrors(), c.errors) << c.name;
    }
}

TEST(RecipientLists, BinaryTextIsHandledInOrder)
{
    QRandomGenerator random(7);
    // The contents are undefined until the loop below has written each character. bounded(0x10000)
    // yields 0 to 0xFFFF, so NULs, control characters and lone surrogates can occur.
    QString text(200000, Qt::Uninitialized);
    for (QChar& c : text)
        c = QChar(static_cast<char16_t>(random.bounded(0x10000)));
    // Makes sure of at least one delimiter, hence of at least two items in each list.
    text[10] = u';';
    Engine e;
    e.mail->setRecipient(text);
    e.mail->setCcRecipient(text);
    e.mail->setBccRecipient(text);
    e.mail->setRecipientDisplayName(text);
    e.mail->setCcDisplayName(text);
    e.mail->setAttachment(text);
    e.mail->setFrom(text);
    // The messages stand in the order of the setter calls; the two display name calls between Bcc
    // and attachment add none.
    EXPECT_EQ(e.mail->pendingErrors(), (QStringList{kRecipient, kCc, kBcc, kAttach, kSender}));
    EXPECT_EQ(e.mail->attachmentCount(), e.mail->Attachment().count(u';') + 1);
}

class Attachments : public ::testing::Test {
protected:
    // Runs before each test, in a folder of its own. The sizes 10 and 25 differ, so a total shows
    // which files were counted.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        write("one.txt", QByteArray(10, 'x'));
        write("second.bin", QByteArray(25, 'y'));
        write(".hidden", "z");
        write("locked.txt", "abc");
        // Done after writing, as it takes away all permissions: the file exists, but an ordinary
        // user cannot read its bytes.
        QFile::setPermissions(path("locked.txt"), QFileDevice::Permissions());
        QDir(dir.path()).mkdir("folder");
        // link() takes the target first. gone.txt is never created, so this link points at
        // nothing.
        QFile::link(path("gone.txt"), path("dangling.txt"));
        QFile::link(path("second.bin"), path("link.bin"));
    }
    void write(const QString& name, const QByteArray& bytes)
    {
        QFile file(path(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    QString path(const QString& name) const { return dir.filePath(name); }

    QTemporaryDir dir;
};

TEST_F(Attachments, DerivedData)
{
    // Names and sizes are gathered up to the first bad item and no further. Two good files give 10
    // + 25 = 35 bytes and 7 + 10 = 17 name characters; a missing first file gives 0 and 0 though
    // second.bin exists. The count covers all items either way, with an empty name for each one
    // not gathered. Paths are not trimmed, so a blank after the delimiter spoils the second path.
    const struct {
        const char* name;
        QString value;
        int count;
        QStringList fileNames;
        qint64 size;
        qint64 nameLength;
        QStringList errors;
    } cases[] = {
        {"two files", path("one.txt") + ";" + path("second.bin"), 2, {"one.txt", "second.bin"}, 35, 17, {}},
        {"missing first", path("gone.txt") + ";" + path("second.bin"), 2, {"", ""}, 0, 0, {kAttach}},
        {"blank after the delimiter", path("one.txt") + "; " + path("second.bin"), 2, {"one.txt", ""}, 10, 7,
         {kAttach}},
        {"folder", path("folder"), 1, {""}, 0, 0, {kAttach}},
        {"hidden file", path(".hidden"), 1, {""}, 0, 0, {kAttach}},
        {"dangling link", path("dangling.txt"), 1, {""}, 0, 0, {kAttach}},
        {"link to a file", path("link.bin"), 1, {"link.bin"}, 25, 8, {}},
        {"unreadable file exists", path("locked.txt"), 1, {"locked.txt"}, 3, 10, {}},
        {"empty item", ";" + path("one.txt"), 2, {"", ""}, 0, 0, {kAttach}},
    };
    for (const auto& c : cases) {
        Engine e;
        e.mail->setAttachment(c.value);
        EXPECT_EQ(e.mail->Attachment(), c.value) << c.name;
        EXPECT_EQ(e.mail->attachmentCount(), c.count) << c.name;
        EXPECT_EQ(e.mail->attachmentFileNames(), c.fileNames) << c.name;
        EXPECT_EQ(e.mail->embeddedFlags(), QVector<bool>(c.count, false)) << c.name;
        EXPECT_EQ(e.mail->totalFileSize(), c.size) << c.name;
        EXPECT_EQ(e.mail->totalNameLength(), c.nameLength) << c.name;
        EXPECT_EQ(e.mail->pendingErrors(), c.errors) << c.name;
    }
}

TEST_F(Attachments, EmptyTextClearsCountAndMessage)
{
    Engine e;
    e.mail->setAttachment(path("folder"));
    e.mail->setAttachment("");
    EXPECT_EQ(e.mail->attachmentCount(), 0);
    EXPECT_EQ(e.mail->totalFileSize(), 0);
    EXPECT_TRUE(e.mail->pendingErrors().isEmpty());
}

TEST_F(Attachments, TooManyItemsKeepThePreviousList)
{
    Engine e;
    e.mail->setAttachment(path("one.txt"));
    // One item over the limit: text, count and size stay those of the first call, yet the
    // attachment message is recorded.
    e.mail->setAttachment(repeated(path("one.txt"), 32768, ";"));
    EXPECT_EQ(e.mail->Attachment(), path("one.txt"));
    EXPECT_EQ(e.mail->attachmentCount(), 1);
    EXPECT_EQ(e.mail->totalFileSize(), 10);
    EXPECT_EQ(e.mail->pendingErrors(), QStringList{kAttach});
}

}

namespace {

TEST(DisplayNames, TooManyNamesKeepThePreviousList)
{
    TestPlatform tp;
    clsSendMail mail(tp.platform);
    mail.setRecipientDisplayName("Anna;Bruno");
    // 40000 semicolons make 40001 empty items, over the limit. Unlike the address and attachment
    // lists, display names are refused without a message.
    mail.setRecipientDisplayName(QString(40000, u';'));
    EXPECT_EQ(mail.RecipientDisplayName(), "Anna;Bruno");
    EXPECT_TRUE(mail.pendingErrors().isEmpty());
}

}
