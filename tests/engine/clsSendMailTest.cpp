/*
 * Drives clsSendMail over temporary settings stores and compares what its getters return with the
 * text that reaches the store. A setter checks or alters its value, keeps it in the object, and
 * passes it to the store only while persistence is on. A later object on the same platform reads
 * those values at construction, provided the stored flag is on. A refused port or host name is
 * held as a pending error until a good value replaces it. The last tests cover how setMessage
 * breaks lines, doubles leading dots and flags characters from 127 up.
 */
#include "engine/clsSendMail.h"
#include "tests/support/TestPlatform.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QSignalSpy>
#include <functional>
#include <limits>

namespace {

const QString kPort = QStringLiteral("Invalid Remote Port");
const QString kSmtpHost = QStringLiteral("Invalid or Missing SMTP Host Name");

// An engine over a temporary store that has persistence switched on.
struct PersistentEngine {
    PersistentEngine()
    {
        engine = std::make_unique<clsSendMail>(tp.platform);
        // Switching persistence on also writes the flag itself, so every store made through this
        // fixture already holds PersistentSettings as "-1".
        engine->setPersistentSettings(true);
    }
    // Declared before the engine because members are destroyed in reverse order: the platform and
    // its store are still there while the engine goes away.
    TestPlatform tp;
    std::unique_ptr<clsSendMail> engine;
};

TEST(EngineObject, DefaultsWithAnEmptyStore)
{
    TestPlatform tp;
    clsSendMail mail(tp.platform);
    EXPECT_EQ(mail.SMTPPort(), 25);
    EXPECT_EQ(mail.ConnectTimeout(), 40);
    EXPECT_EQ(mail.MessageTimeout(), 60);
    EXPECT_EQ(mail.ConnectRetry(), 4);
    EXPECT_EQ(mail.MaxRecipients(), 100);
    EXPECT_EQ(mail.SMTPHostValidation(), clsSendMail::HostLookupValidation);
    EXPECT_EQ(mail.EmailAddressValidation(), clsSendMail::AddressSyntaxValidation);
    EXPECT_EQ(mail.EncodeType(), clsSendMail::MimeEncoding);
    EXPECT_EQ(mail.Priority(), clsSendMail::NormalPriority);
    // The text stays empty although the priority is already normal; it is filled in by
    // setPriority, not by the constructor.
    EXPECT_EQ(mail.priorityText(), QString());
    EXPECT_EQ(mail.Delimiter(), ";");
    for (const QString& text : {mail.from(), mail.FromDisplayName(), mail.SMTPHost(), mail.POP3Host(),
                                mail.Username(), mail.Password(), mail.Subject(), mail.Message(),
                                mail.ReplyToAddress(), mail.ContentBase(), mail.Recipient(),
                                mail.CcRecipient(), mail.BccRecipient(), mail.Attachment(),
                                mail.RecipientDisplayName(), mail.CcDisplayName()})
        EXPECT_TRUE(text.isEmpty()) << text.toStdString();
    EXPECT_FALSE(mail.AsHTML());
    EXPECT_FALSE(mail.Receipt());
    EXPECT_FALSE(mail.UseAuthentication());
    EXPECT_FALSE(mail.UsePopAuthentication());
    EXPECT_FALSE(mail.PersistentSettings());
    EXPECT_TRUE(mail.pendingErrors().isEmpty());
    EXPECT_EQ(tp.stored("PersistentSettings"), "<missing>") << "construction writes nothing";
}

// The empty first entry lets day numbers 1 to 7, with Sunday as 1, and month numbers 1 to 12 index
// the tables without subtracting one.
TEST(EngineObject, DayAndMonthTablesStartWithAnEmptyEntry)
{
    TestPlatform tp;
    clsSendMail mail(tp.platform);
    EXPECT_EQ(mail.dayNames()[0], "");
    EXPECT_EQ(mail.dayNames()[1], "Sun");
    EXPECT_EQ(mail.dayNames()[7], "Sat");
    EXPECT_EQ(mail.monthNames()[0], "");
    EXPECT_EQ(mail.monthNames()[1], "Jan");
    EXPECT_EQ(mail.monthNames()[12], "Dec");
}

TEST(EngineObject, PersistedValuesComeBackInANewObject)
{
    PersistentEngine first;
    // Host validation goes off first. The default is a look-up, and under it the next setter would
    // test the host name.
    first.engine->setSMTPHostValidation(clsSendMail::NoHostValidation);
    first.engine->setSMTPHost("mail.example.org");
    first.engine->setFrom("  sender@example.org ");
    first.engine->setFromDisplayName(" Ufficio Stampa ");
    first.engine->setSMTPPort(587);
    first.engine->setConnectTimeout(15);
    // Negative on purpose: the setter takes the absolute value before it writes, so the second
    // object reads 30. The recipient limit of -5 below comes back as 5 in the same way.
    first.engine->setMessageTimeout(-30);
    first.engine->setConnectRetry(7);
    first.engine->setEncodeType(clsSendMail::UUEncoding);
    first.engine->setEmailAddressValidation(0);
    first.engine->setUsername("utente");
    first.engine->setPassword("segreto");
    first.engine->setUseAuthentication(true);
    first.engine->setUsePopAuthentication(true);
    first.engine->setMaxRecipients(-5);
    // The first engine is destroyed but its platform stays, so whatever the second object knows
    // can only have come through the store.
    first.engine.reset();

    clsSendMail second(first.tp.platform);
    EXPECT_TRUE(second.PersistentSettings());
    EXPECT_EQ(second.SMTPHost(), "mail.example.org");
    // Loading runs no setter: the untrimmed values come back as they were written.
    EXPECT_EQ(second.from(), "  sender@example.org ");
    EXPECT_EQ(second.FromDisplayName(), " Ufficio Stampa ");
    EXPECT_EQ(second.SMTPPort(), 587);
    EXPECT_EQ(second.SMTPHostValidation(), clsSendMail::NoHostValidation);
    EXPECT_EQ(second.ConnectTimeout(), 15);
    EXPECT_EQ(second.MessageTimeout(), 30);
    EXPECT_EQ(second.ConnectRetry(), 7);
    EXPECT_EQ(second.EncodeType(), clsSendMail::UUEncoding);
    EXPECT_EQ(second.EmailAddressValidation(), 0);
    EXPECT_EQ(second.Username(), "utente");
    EXPECT_EQ(second.Password(), "") << "the password is never stored";
    EXPECT_TRUE(second.UseAuthentication());
    EXPECT_TRUE(second.UsePopAuthentication());
    EXPECT_EQ(second.MaxRecipients(), 5);
    EXPECT_TRUE(second.pendingErrors().isEmpty());
}

// Pins the exact text of each stored value. Most numbers carry a leading blank in the place of a
// minus sign, so 587 is " 587" while -2 is "-2". MaxRecipients is written without that blank, and
// booleans are "-1" and "0".
TEST(EngineObject, StoredTextForms)
{
    PersistentEngine p;
    p.engine->setSMTPPort(587);
    p.engine->setMessageTimeout(-30);
    // 40 is also the default, yet it is written: a value equal to the default still reaches the
    // store the first time it is set.
    p.engine->setConnectTimeout(40);
    p.engine->setConnectRetry(3);
    // The encoding has no range check, so even -2 is kept and written.
    p.engine->setEncodeType(-2);
    p.engine->setEmailAddressValidation(1);
    p.engine->setSMTPHostValidation(0);
    p.engine->setMaxRecipients(50);
    p.engine->setUseAuthentication(true);
    p.engine->setUsePopAuthentication(false);
    p.engine->setUsername(" u ");
    p.engine->setPassword("segreto");

    const std::pair<const char*, const char*> expected[] = {
        {"RemotePort", " 587"},     {"MessageTimeout", " 30"}, {"ConnectTimeout", " 40"},
        {"ConnectRetry", " 3"},     {"EncodeType", "-2"},      {"EmailValidation", " 1"},
        {"SMTPHostValidation", " 0"}, {"MaxRecipients", "50"}, {"UseAuthentication", "-1"},
        {"UsePopAuthentication", "0"}, {"PersistentSettings", "-1"}, {"Username", " u "},
    };
    for (const auto& [key, value] : expected)
        EXPECT_EQ(p.tp.stored(key), value) << key;

    // Searches the raw bytes of the file rather than one key, so the password would be found under
    // whatever name it had been written.
    QFile file(p.tp.store->filePath("Mercurel"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_FALSE(file.readAll().contains("segreto")) << "the password never reaches the store";
}

// Loading is lenient and separate from the setters. Blanks around a number are accepted, "True"
// counts as true beside the "-1" that the engine writes, and an unknown word such as "maybe" reads
// as false.
TEST(EngineObject, StoredFlagOnWithOddValues)
{
    TestPlatform tp;
    tp.put("PersistentSettings", "-1");
    tp.put("MaxRecipients", "0");
    tp.put("ConnectTimeout", "500");
    tp.put("RemotePort", "abc");
    tp.put("UseAuthentication", "True");
    tp.put("UsePopAuthentication", "maybe");
    tp.put("ConnectRetry", " 9 ");
    clsSendMail mail(tp.platform);
    EXPECT_EQ(mail.MaxRecipients(), 100) << "a stored 0 becomes 100";
    EXPECT_EQ(mail.ConnectTimeout(), 500) << "loading does not apply the setter's range";
    EXPECT_EQ(mail.SMTPPort(), 25) << "text where a number belongs gives the default";
    EXPECT_TRUE(mail.UseAuthentication());
    EXPECT_FALSE(mail.UsePopAuthentication());
    EXPECT_EQ(mail.ConnectRetry(), 9);
}

// The stored flag decides whether the rest is read at all: with "0" the host below stays in the
// store and the object keeps its empty default.
TEST(EngineObject, StoredFlagOffIgnoresStoredValues)
{
    TestPlatform tp;
    tp.put("PersistentSettings", "0");
    tp.put("RemoteHost", "mail.example.org");
    clsSendMail mail(tp.platform);
    EXPECT_FALSE(mail.PersistentSettings());
    EXPECT_EQ(mail.SMTPHost(), "");
}

TEST(EngineObject, BrokenOrUnwritableStoreGivesDefaults)
{
    QTemporaryDir dir;
    QFile garbage(dir.filePath("Mercurel.ini"));
    ASSERT_TRUE(garbage.open(QIODevice::WriteOnly));
    // The length is passed because the data begins with a zero byte; taken as a C string it would
    // be empty and nothing would be written.
    garbage.write("\x00\xff[[[Settings\nPersistentSettings\n=\x01\x02 binary\n", 40);
    garbage.close();

    EngineServices platform = EngineServices::real();
    platform.settings = std::make_shared<IniSettingsStore>(dir.path());
    clsSendMail fromGarbage(platform);
    EXPECT_EQ(fromGarbage.SMTPPort(), 25);

    // A folder that cannot be created: writes are ignored, reads give defaults.
    platform.settings = std::make_shared<IniSettingsStore>("/proc/vandoro-cannot-exist");
    clsSendMail unwritable(platform);
    unwritable.setPersistentSettings(true);
    unwritable.setSMTPPort(2525);
    // The setter changes the object even though the write behind it is lost. Only the next object,
    // which finds no stored flag, shows that nothing was saved.
    EXPECT_EQ(unwritable.SMTPPort(), 2525);
    clsSendMail again(platform);
    EXPECT_FALSE(again.PersistentSettings());
}

// One row of the setter table: an action on a fresh engine, a condition on its getters afterwards,
// and the text expected under one key of the store.
struct SetterCase {
    const char* name;
    std::function<void(clsSendMail&)> set;
    std::function<bool(const clsSendMail&)> holds;
    const char* key;
    const char* stored; // nullptr: nothing written
};

TEST(EngineObject, SetterRules)
{
    const SetterCase cases[] = {
        {"ConnectRetry in range", [](clsSendMail& m) { m.setConnectRetry(20); },
         [](const clsSendMail& m) { return m.ConnectRetry() == 20; }, "ConnectRetry", " 20"},
        {"ConnectRetry 21 ignored", [](clsSendMail& m) { m.setConnectRetry(21); },
         [](const clsSendMail& m) { return m.ConnectRetry() == 4; }, "ConnectRetry", nullptr},
        {"ConnectRetry 0 ignored", [](clsSendMail& m) { m.setConnectRetry(0); },
         [](const clsSendMail& m) { return m.ConnectRetry() == 4; }, "ConnectRetry", nullptr},
        {"ConnectTimeout 120", [](clsSendMail& m) { m.setConnectTimeout(120); },
         [](const clsSendMail& m) { return m.ConnectTimeout() == 120; }, "ConnectTimeout", " 120"},
        {"ConnectTimeout 121 ignored", [](clsSendMail& m) { m.setConnectTimeout(121); },
         [](const clsSendMail& m) { return m.ConnectTimeout() == 40; }, "ConnectTimeout", nullptr},
        {"MaxRecipients absolute", [](clsSendMail& m) { m.setMaxRecipients(-5); },
         [](const clsSendMail& m) { return m.MaxRecipients() == 5; }, "MaxRecipients", "5"},
        {"MaxRecipients 0 kept", [](clsSendMail& m) { m.setMaxRecipients(0); },
         [](const clsSendMail& m) { return m.MaxRecipients() == 0; }, "MaxRecipients", "0"},
        {"MaxRecipients most negative refused",
         [](clsSendMail& m) { m.setMaxRecipients(std::numeric_limits<int>::min()); },
         [](const clsSendMail& m) { return m.MaxRecipients() == 100; }, "MaxRecipients", nullptr},
        {"MessageTimeout absolute", [](clsSendMail& m) { m.setMessageTimeout(-30); },
         [](const clsSendMail& m) { return m.MessageTimeout() == 30; }, "MessageTimeout", " 30"},
        {"from trimmed, written untrimmed", [](clsSendMail& m) { m.setFrom(" a@b.it "); },
         [](const clsSendMail& m) { return m.from() == "a@b.it"; }, "From", " a@b.it "},
        {"FromDisplayName trimmed, written untrimmed", [](clsSendMail& m) { m.setFromDisplayName(" Nome\t "); },
         [](const clsSendMail& m) { return m.FromDisplayName() == "Nome\t"; }, "FromDisplayName", " Nome\t "},
        {"ReplyToAddress trimmed, never written", [](clsSendMail& m) { m.setReplyToAddress(" r@b.it "); },
         [](const clsSendMail& m) { return m.ReplyToAddress() == "r@b.it"; }, "ReplyTo", nullptr},
        {"Delimiter keeps its first character", [](clsSendMail& m) { m.setDelimiter(",;"); },
         [](const clsSendMail& m) { return m.Delimiter() == ","; }, "Delimiter", nullptr},
        {"Delimiter may be empty", [](clsSendMail& m) { m.setDelimiter(""); },
         [](const clsSendMail& m) { return m.Delimiter().isEmpty(); }, "Delimiter", nullptr},
        {"ContentBase from a relative path", [](clsSendMail& m) { m.setContentBase("img\\news"); },
         [](const clsSendMail& m) { return m.ContentBase() == "http://img/news/"; }, "ContentBase", nullptr},
        {"ContentBase with http:// inside kept", [](clsSendMail& m) { m.setContentBase("x HTTP://h/"); },
         [](const clsSendMail& m) { return m.ContentBase() == "x HTTP://h/"; }, "ContentBase", nullptr},
        {"ContentBase empty", [](clsSendMail& m) { m.setContentBase(""); },
         [](const clsSendMail& m) { return m.ContentBase().isEmpty(); }, "ContentBase", nullptr},
        {"Priority 2 keeps the text", [](clsSendMail& m) { m.setPriority(1); m.setPriority(2); },
         [](const clsSendMail& m) { return m.Priority() == 2 && m.priorityText() == "High"; }, "Priority", nullptr},
        {"Priority 3 after 1", [](clsSendMail& m) { m.setPriority(1); m.setPriority(3); },
         [](const clsSendMail& m) { return m.priorityText() == "Normal"; }, "Priority", nullptr},
        {"Priority 5", [](clsSendMail& m) { m.setPriority(5); },
         [](const clsSendMail& m) { return m.priorityText() == "Low"; }, "Priority", nullptr},
        {"SMTPHost empty accepted and written", [](clsSendMail& m) { m.setSMTPHost(QString(QChar(0))); },
         [](const clsSendMail& m) { return m.SMTPHost().isEmpty(); }, "RemoteHost", ""},
    };
    for (const SetterCase& c : cases) {
        // A new engine and store for each row, so a refused value shows up as the untouched
        // default and no key is left over from the row before.
        PersistentEngine p;
        c.set(*p.engine);
        EXPECT_TRUE(c.holds(*p.engine)) << c.name;
        // The "<missing>" text stands for a key that was never written, which keeps it apart from
        // a key written as an empty string, as the last row expects.
        EXPECT_EQ(p.tp.stored(c.key), c.stored ? QString(c.stored) : QString("<missing>")) << c.name;
        EXPECT_TRUE(p.engine->pendingErrors().isEmpty()) << c.name;
    }
}

// 0 and 65536 lie just outside the valid ports 1 to 65535. Two refusals in a row leave a single
// message, the port stays at 25, and the next valid port takes the message away again.
TEST(EngineObject, PortOutOfRangeRecordsOneMessageUntilAGoodPort)
{
    PersistentEngine p;
    p.engine->setSMTPPort(0);
    p.engine->setSMTPPort(65536);
    EXPECT_EQ(p.engine->SMTPPort(), 25);
    EXPECT_EQ(p.engine->pendingErrors(), QStringList{kPort});
    EXPECT_EQ(p.tp.stored("RemotePort"), "<missing>");
    p.engine->setSMTPPort(587);
    EXPECT_TRUE(p.engine->pendingErrors().isEmpty());
    EXPECT_EQ(p.tp.stored("RemotePort"), " 587");
}

TEST(EngineObject, PersistenceSwitch)
{
    TestPlatform tp;
    clsSendMail mail(tp.platform);
    // The port changes in memory only. Switching persistence on afterwards writes the flag but
    // does not catch up on values set earlier.
    mail.setSMTPPort(2525);
    EXPECT_EQ(tp.stored("RemotePort"), "<missing>") << "nothing is written while persistence is off";
    mail.setPersistentSettings(true);
    EXPECT_EQ(tp.stored("PersistentSettings"), "-1");
    mail.setPersistentSettings(false);
    EXPECT_EQ(tp.stored("PersistentSettings"), "-1") << "switching off writes nothing";
    mail.setConnectRetry(9);
    EXPECT_EQ(tp.stored("ConnectRetry"), "<missing>");
    // Since switching off left "-1" in the store, persistence is back on for the next object even
    // though this one ended with it off.
    clsSendMail later(tp.platform);
    EXPECT_TRUE(later.PersistentSettings()) << "a later object reads the old flag";
}

// The settings store as the engine uses it, counting the writes that reach it.
class CountingStore : public IniSettingsStore {
public:
    using IniSettingsStore::IniSettingsStore;
    void write(const QString& application, const QString& section, const QString& key, const QString& value) override
    {
        // Counts calls by key alone, before handing them on, so a write is counted whether or not
        // it changes the file.
        ++writes[key];
        IniSettingsStore::write(application, section, key, value);
    }
    QHash<QString, int> writes;
};

// A run sets the same server and sender for every mail: only a value that changed reaches the
// store, until persistence is switched on again.
TEST(EngineObject, AValueSetAgainUnchangedIsNotWrittenAgain)
{
    QTemporaryDir dir;
    auto store = std::make_shared<CountingStore>(dir.path());
    EngineServices platform = EngineServices::real();
    platform.settings = store;
    clsSendMail mail(platform);
    mail.setPersistentSettings(true);
    // Authentication off and 100 recipients are the defaults, and still each is written once. The
    // engine therefore has to compare with what it last wrote, not with the value it currently
    // holds.
    for (int i = 0; i < 3; ++i) {
        mail.setSMTPHostValidation(clsSendMail::NoHostValidation);
        mail.setSMTPHost(QStringLiteral("mail.example.org"));
        mail.setFrom(QStringLiteral("news@example.org"));
        mail.setUseAuthentication(false);
        mail.setMaxRecipients(100);
    }
    for (const char* key : {"SMTPHostValidation", "RemoteHost", "From", "UseAuthentication", "MaxRecipients"})
        EXPECT_EQ(store->writes.value(key), 1) << key;

    mail.setFrom(QStringLiteral("altro@example.org"));
    mail.setFrom(QStringLiteral("news@example.org"));
    // One write from the loop, one for the other address and one for the change back make three.
    EXPECT_EQ(store->writes.value("From"), 3);
    // Another writer in between is not overwritten by the same value set again.
    IniSettingsStore(dir.path()).write("Mercurel", "Settings", "From", "terzo@example.org");
    // The engine remembers its own last write and does not look at the store again, so it takes
    // this value as unchanged and the other writer's address survives.
    mail.setFrom(QStringLiteral("news@example.org"));
    EXPECT_EQ(store->read("Mercurel", "Settings", "From", {}), "terzo@example.org");

    // Going off and on again makes the engine forget what it wrote. The same address is then
    // written once more, which replaces the other writer's value and brings the count to four.
    mail.setPersistentSettings(false);
    mail.setPersistentSettings(true);
    mail.setFrom(QStringLiteral("news@example.org"));
    EXPECT_EQ(store->read("Mercurel", "Settings", "From", {}), "news@example.org");
    EXPECT_EQ(store->writes.value("From"), 4);
}

TEST(EngineObject, HostValidationChangeRetestsTheSmtpHostOnly)
{
    PersistentEngine p;
    p.engine->setSMTPHostValidation(clsSendMail::NoHostValidation);
    p.engine->setSMTPHost("mailserver");
    p.engine->setPOP3Host("popserver");
    EXPECT_EQ(p.engine->SMTPHost(), "mailserver") << "no test under code 0";
    EXPECT_TRUE(p.engine->pendingErrors().isEmpty());

    // Changing the validation code runs the new test on the host already set. "mailserver" fails
    // the syntax test but is kept, with a pending message. "popserver" has the same form and adds
    // no message, which shows that the POP3 host is not tested again.
    p.engine->setSMTPHostValidation(clsSendMail::HostSyntaxValidation);
    EXPECT_EQ(p.engine->pendingErrors(), QStringList{kSmtpHost});
    EXPECT_EQ(p.engine->SMTPHost(), "mailserver");

    p.engine->setSMTPHost("mail.example.it");
    EXPECT_TRUE(p.engine->pendingErrors().isEmpty());
    EXPECT_EQ(p.tp.stored("RemoteHost"), "mail.example.it");
    EXPECT_EQ(p.tp.stored("Pop3Host"), "popserver");
}

TEST(EngineObject, NulCharactersAreRemovedFromHostNames)
{
    PersistentEngine p;
    p.engine->setSMTPHostValidation(clsSendMail::NoHostValidation);
    // The zero character is cut out and the two halves close up; the name does not end at it, as a
    // C string would.
    p.engine->setSMTPHost(QString("mail") + QChar(0) + "host");
    EXPECT_EQ(p.engine->SMTPHost(), "mailhost");
}

TEST(EngineObject, MessageSetsTheEightBitFlag)
{
    TestPlatform tp;
    clsSendMail mail(tp.platform);
    // The boundary lies between "~", code 126, and code 127, which already counts as eight-bit.
    // The empty text comes last, right after a flagged one, so it also shows that each call works
    // the flag out afresh.
    const std::pair<QString, bool> cases[] = {
        {"plain ~ ascii", false}, {QString("del ") + QChar(127), true}, {"caff\u00e8", true},
        {"euro \u20ac", true},    {"", false},
    };
    for (const auto& [text, eightBit] : cases) {
        mail.setMessage(text);
        EXPECT_EQ(mail.eightBit(), eightBit) << text.toStdString();
    }
}

TEST(EngineObject, MessageTextIsPrepared)
{
    TestPlatform tp;
    clsSendMail mail(tp.platform);
    // A line holding a single dot ends the message in SMTP, so each line that starts with a dot
    // gets a second one, the last line included.
    mail.setMessage(".prima\r\nseconda\r\n.");
    EXPECT_EQ(mail.Message(), "..prima\r\nseconda\r\n..");

    // There is no blank within the first 998 characters, so the line is cut hard at 998. The two
    // characters left over start the next line: "xx fine".
    const QString longLine = QString(1000, u'x') + " fine";
    mail.setMessage(longLine);
    EXPECT_EQ(mail.Message(), QString(998, u'x') + "\r\n" + "xx fine");

    // Here the break moves back to the blank after the 990 letters. The blank stays at the end of
    // the first line, which is then 991 characters long, and the second word remains whole.
    const QString words = QString(990, u'a') + " " + QString(20, u'b');
    mail.setMessage(words);
    EXPECT_EQ(mail.Message(), QString(990, u'a') + " \r\n" + QString(20, u'b'));
}

}

namespace {

TEST(EngineObject, APlatformWithoutATcpControlStillGetsOne)
{
    TestPlatform tp;
    // With no factory in the platform the engine has to supply its own control. Disconnect then
    // runs without a connection and must leave no error behind.
    tp.platform.makeTcpControl = nullptr;
    clsSendMail mail(tp.platform);
    mail.Disconnect();
    EXPECT_TRUE(mail.pendingErrors().isEmpty());
}

TEST(EngineObject, AVeryLongLineIsBrokenIntoPieces)
{
    TestPlatform tp;
    clsSendMail mail(tp.platform);
    const QString line(5 * 1000 * 1000, u'x');
    mail.setMessage(line);
    const QStringList pieces = mail.Message().split("\r\n");
    // 5010 full pieces of 998 hold 4,999,980 characters; the remaining 20 make piece 5011.
    ASSERT_EQ(pieces.size(), 5011);
    EXPECT_EQ(pieces.first().size(), 998);
    EXPECT_EQ(pieces.last().size(), 5 * 1000 * 1000 - 5010 * 998);
}

}
