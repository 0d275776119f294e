/*
 * Tests the journal that records a run on disk, so that a run that stopped can be read back and
 * resumed. RunQueue holds the recipients' states, RunJournal appends them as lines after a head
 * with the inputs, and Read replays those lines over the head. The fixture gives each test its own
 * data folder and a made-up boot identity; the one derived from it adds a journal abandoned in
 * mid-run. The boot matters because a reserved recipient without an outcome reads as pending or
 * uncertain depending on which boot wrote the reservation.
 */
#include "app/RunJournal.h"
#include "platform/BootId.h"
#include "tests/support/TempFiles.h"
#include "tests/support/NumberedAddresses.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <csignal>
#include <sys/resource.h>

namespace {

// The 123 milliseconds are there on purpose: a journal that kept whole seconds would not read back
// an equal start time.
const QDateTime kStart = QDateTime::fromMSecsSinceEpoch(1772442000123);

class Journal : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Journals are created below this folder, so it has to be set before a test creates or
        // lists them.
        qputenv("XDG_DATA_HOME", data.path().toUtf8());
        bootIs("boot-A");
    }
    void TearDown() override
    {
        qunsetenv("XDG_DATA_HOME");
        // The source is shared by the whole program, so the made-up identity must not outlast the
        // test.
        SetBootIdSource({});
    }
    // The machine as if restarted: another boot's identity from here on.
    void bootIs(const QString& boot)
    {
        SetBootIdSource([boot] { return boot; });
    }

    // Builds a run of n recipients, two to a mail. The quotes, line breaks, braces and accented
    // letter in the inputs are there to test the escaping of the head. Equal arguments give equal
    // records, so some tests call it again for the recipients instead of keeping the first one.
    RunRecord record(int n, const QDateTime& started = kStart)
    {
        RunRecord r;
        r.started = started;
        r.perMail = 2;
        r.inputs.server = "smtp.esempio.it";
        r.inputs.from = "redazione@esempio.it";
        r.inputs.fromName = "Redazione \"Notizie\"";
        r.inputs.subject = "Lista #";
        r.inputs.message = "Ciao {{nome}},\r\nè marzo.\r\n";
        r.inputs.personal = true;
        r.inputs.addressColumn = "email";
        r.inputs.fieldNames = {"nome"};
        r.inputs.attachment = "/tmp/a.pdf;/tmp/b.pdf";
        r.inputs.useAuthentication = true;
        r.inputs.username = "alice";
        r.inputs.password = "segreta";
        r.connection.port = 587;
        r.connection.tlsMode = 1;
        r.connection.dkimDomain = "esempio.it";
        r.connection.username = "alice";
        // The queue serves to turn plain addresses into recipients in their starting state; it is
        // dropped once they are copied out.
        RunQueue queue(numbered(n), {}, r.perMail);
        for (int i = 0; i < n; ++i) {
            RunRecipient recipient = queue.at(i);
            // One value for each recipient, to match the single name in fieldNames.
            recipient.fields = {QStringLiteral("Nome %1").arg(i)};
            r.recipients.append(recipient);
        }
        return r;
    }
    QString journalText(const QString& path)
    {
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        return QString::fromUtf8(file.readAll());
    }
    void append(const QString& path, const QByteArray& bytes)
    {
        QFile file(path);
        // ASSERT_TRUE needs a function that returns void, and it leaves this helper, not the test
        // that called it.
        ASSERT_TRUE(file.open(QIODevice::Append));
        file.write(bytes);
    }

    QTemporaryDir data;
};

}

TEST_F(Journal, InputsAndStatesReadBackAsWrittenWithoutThePassword)
{
    const RunRecord original = record(3);
    QString error;
    std::unique_ptr<RunJournal> journal = RunJournal::Create(original, error);
    ASSERT_TRUE(journal) << error.toStdString();
    EXPECT_TRUE(journal->path().startsWith(data.path() + "/Vandoro/runs/"));

    RunQueue queue(original.recipients, original.perMail);
    // Follows the order of a run: the recipients are marked and written as in flight before their
    // outcome is known, so a stop in between leaves a trace.
    queue.MarkInFlight({0, 1}, kStart);
    ASSERT_TRUE(journal->WriteStates(queue, {0, 1}));
    queue.Apply(0, RunQueue::Outcome::Accepted, "250", "Ok", kStart, false);
    // A 450 is a temporary refusal. Despite the Failed outcome the recipient goes back to Pending,
    // with one attempt counted and its next try 60 seconds after kStart, as read back below.
    queue.Apply(1, RunQueue::Outcome::Failed, "450", "4.7.1 \"later\", please", kStart, false);
    ASSERT_TRUE(journal->WriteStates(queue, {0, 1}));
    ASSERT_TRUE(journal->WriteMail(1, true));
    // Outcomes wait for the next sync to reach the disk, but are in the file at once: a crash of
    // the process before the next mail loses none of them.
    RunRecord meanwhile;
    ASSERT_TRUE(RunJournal::Read(journal->path(), meanwhile, error)) << error.toStdString();
    EXPECT_EQ(meanwhile.recipients.at(0).state, RunRecipient::Accepted);
    EXPECT_EQ(meanwhile.mails, 1);
    queue.MarkInFlight({2}, kStart);
    ASSERT_TRUE(journal->WriteStates(queue, {2}));
    // Looks at the raw text, since a password on disk could go unnoticed if Read merely left it
    // out.
    EXPECT_FALSE(journalText(journal->path()).contains("segreta"));

    RunRecord read;
    ASSERT_TRUE(RunJournal::Read(journal->path(), read, error)) << error.toStdString();
    EXPECT_EQ(read.started, kStart);
    EXPECT_EQ(read.perMail, 2);
    EXPECT_EQ(read.inputs.fromName, original.inputs.fromName);
    EXPECT_EQ(read.inputs.message, original.inputs.message);
    EXPECT_EQ(read.inputs.attachment, original.inputs.attachment);
    EXPECT_EQ(read.inputs.fieldNames, original.inputs.fieldNames);
    // Written with the recipients, the fields come back as one row for each recipient, in the
    // recipients' order.
    EXPECT_EQ(read.inputs.fields, (QList<QStringList>{{"Nome 0"}, {"Nome 1"}, {"Nome 2"}}));
    EXPECT_TRUE(read.inputs.personal);
    EXPECT_EQ(read.inputs.username, "alice");
    EXPECT_EQ(read.inputs.password, "");
    EXPECT_EQ(read.connection.port, 587);
    EXPECT_EQ(read.connection.tlsMode, 1);
    EXPECT_EQ(read.connection.dkimDomain, "esempio.it");
    EXPECT_EQ(read.mails, 1);
    EXPECT_EQ(read.mailsAccepted, 1);
    ASSERT_EQ(read.recipients.size(), 3);
    EXPECT_EQ(read.recipients.at(0).state, RunRecipient::Accepted);
    EXPECT_EQ(read.recipients.at(1).state, RunRecipient::Pending);
    EXPECT_EQ(read.recipients.at(1).reply, "4.7.1 \"later\", please");
    EXPECT_EQ(read.recipients.at(1).attempts, 1);
    EXPECT_EQ(read.recipients.at(1).notBefore, kStart.addSecs(60));
    // Crashed with the third in flight: a resumed run counts it as uncertain.
    EXPECT_EQ(read.recipients.at(2).state, RunRecipient::InFlight);
    // No end line was written, and recipients 1 and 2 have no final outcome.
    EXPECT_TRUE(read.Unfinished());
}

// The head of a long list is written in pieces: it reads back whole, on one line, with every
// recipient and field, names that need escaping and cut across pieces included.
TEST_F(Journal, AHeadLongerThanOneWriteReadsBackWhole)
{
    RunRecord original = record(5000);
    // Changes recipients 0, 7, 14 and so on up to 4998, 715 names in all. Their quotes,
    // backslashes and two-byte letters fall at many different offsets, which gives the cuts
    // between pieces something to break.
    for (int i = 0; i < original.recipients.size(); i += 7)
        original.recipients[i].fields = {QStringLiteral("D'Annunzio \"Gabriele\" %1 \\ è").arg(i)};
    QString error;
    std::unique_ptr<RunJournal> journal = RunJournal::Create(original, error);
    ASSERT_TRUE(journal) << error.toStdString();
    const QString text = journalText(journal->path());
    // Makes sure that the test still tests something: a head that fitted in one write would pass
    // without being cut.
    ASSERT_GT(text.size(), 2 * 64 * 1024);
    EXPECT_EQ(text.count(u'\n'), 3) << "the version line, the head, the boot line";

    RunRecord read;
    ASSERT_TRUE(RunJournal::Read(journal->path(), read, error)) << error.toStdString();
    ASSERT_EQ(read.recipients.size(), original.recipients.size());
    // ASSERT stops at the first difference, where EXPECT could print thousands.
    for (int i = 0; i < original.recipients.size(); ++i) {
        ASSERT_EQ(read.recipients.at(i).address, original.recipients.at(i).address) << i;
        ASSERT_EQ(read.inputs.fields.at(i), original.recipients.at(i).fields) << i;
    }
    EXPECT_EQ(read.inputs.subject, original.inputs.subject);
}

TEST_F(Journal, ALineACrashCutShortIsIgnoredAndTheJournalGoesOn)
{
    QString error;
    std::unique_ptr<RunJournal> journal = RunJournal::Create(record(2), error);
    ASSERT_TRUE(journal);
    const QString path = journal->path();
    journal.reset();
    // The line has neither its end nor a newline, as when the process dies in the middle of a
    // write.
    append(path, "[\"r\",0,\"acc");
    RunRecord read;
    ASSERT_TRUE(RunJournal::Read(path, read, error)) << error.toStdString();
    // The cut line began to say "accepted", but recipient 0 keeps the state it had before it.
    EXPECT_EQ(read.recipients.at(0).state, RunRecipient::Pending);

    // What is written from here on must not be joined to the cut line, or the two would make one
    // damaged line in the middle of the file. The Accepted read back below shows that they stay
    // apart.
    journal = RunJournal::Continue(path, error);
    ASSERT_TRUE(journal) << error.toStdString();
    RunQueue queue(read.recipients, read.perMail);
    queue.Apply(0, RunQueue::Outcome::Accepted, "250", "Ok", kStart, false);
    ASSERT_TRUE(journal->WriteStates(queue, {0}));
    ASSERT_TRUE(RunJournal::Read(path, read, error)) << error.toStdString();
    EXPECT_EQ(read.recipients.at(0).state, RunRecipient::Accepted);
}

TEST_F(Journal, ACorruptUnreadableOrOtherVersionJournalIsRefused)
{
    QString error;
    std::unique_ptr<RunJournal> journal = RunJournal::Create(record(2), error);
    ASSERT_TRUE(journal);
    const QString path = journal->path();
    journal.reset();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    file.close();
    // The version line and the head, both intact, with the newlines that split() took away. In the
    // cases built on it the fault therefore lies in the line that follows.
    const QByteArray head = lines.at(0) + '\n' + lines.at(1) + '\n';
    // With two recipients the valid indexes are 0 and 1, so 5 is out of range; "delivered" is no
    // known state and "x" no known kind of line. The garbage ends in a newline and has another
    // line after it, so it cannot pass for a tail cut short by a crash, which would be ignored.
    const struct {
        QByteArray bytes;
        const char* says;
    } cases[] = {
        {head + "[\"r\",5,\"accepted\",0,\"250\",\"\",0,-1]\n", "danneggiato"},
        {head + "[\"r\",0,\"delivered\",0,\"250\",\"\",0,-1]\n", "danneggiato"},
        {head + "garbage\n[\"e\",\"done\",0]\n", "danneggiato"},
        {head + "[\"x\"]\n", "danneggiato"},
        {"vandoro-journal 2\n" + lines.at(1) + '\n', "un'altra versione"},
        {"vandoro-journal 1\n{\"perMail\":2}\n", "danneggiato"},
        {"", "danneggiato"},
        {"\x89PNG\r\n", "danneggiato"},
    };
    for (const auto& c : cases) {
        writeFile(path, c.bytes);
        RunRecord read;
        EXPECT_FALSE(RunJournal::Read(path, read, error)) << c.bytes.constData();
        // Another version has its own message, so that a sound journal of a different format is
        // not reported as damaged.
        EXPECT_TRUE(error.contains(c.says)) << error.toStdString();
    }
    RunRecord read;
    EXPECT_FALSE(RunJournal::Read(data.filePath("manca.journal"), read, error));
    EXPECT_TRUE(error.startsWith("Impossibile leggere il registro"));
}

TEST_F(Journal, OnlyOneRunHoldsTheLock)
{
    QString error;
    std::unique_ptr<RunLock> first = RunLock::Acquire(error);
    ASSERT_TRUE(first) << error.toStdString();
    // The lock is refused within the same process too, so it goes by holder and not by process.
    EXPECT_FALSE(RunLock::Acquire(error));
    EXPECT_TRUE(error.startsWith("Un altro invio è in corso"));
    // Destroying the lock object is what releases it.
    first.reset();
    EXPECT_TRUE(RunLock::Acquire(error));
}

TEST_F(Journal, JournalsAreListedNewestFirstWithTheirCountsAndCanBeRemoved)
{
    QString error;
    RunRecord older = record(4, kStart);
    // One recipient for each final state, so that each of these counts below is 1 and none is
    // waiting.
    older.recipients[0].state = RunRecipient::Accepted;
    older.recipients[1].state = RunRecipient::Refused;
    older.recipients[2].state = RunRecipient::Failed;
    older.recipients[3].state = RunRecipient::Uncertain;
    std::unique_ptr<RunJournal> a = RunJournal::Create(older, error);
    ASSERT_TRUE(a);
    RunQueue queue(older.recipients, 2);
    ASSERT_TRUE(a->WriteStates(queue, {0, 1, 2, 3}));
    ASSERT_TRUE(a->WriteEnd("done", kStart));
    std::unique_ptr<RunJournal> b = RunJournal::Create(record(3, kStart.addSecs(3600)), error);
    ASSERT_TRUE(b);
    // Same start as the journal before it, so the time alone cannot tell the two apart: the paths
    // must still differ, and the one created last is listed first.
    std::unique_ptr<RunJournal> c = RunJournal::Create(record(3, kStart.addSecs(3600)), error);
    ASSERT_TRUE(c);
    EXPECT_NE(b->path(), c->path());
    // The start time inside is gone now, yet the journal must keep its place in the list, with an
    // error instead of its counts.
    writeFile(c->path(), "broken");

    const QList<RunJournal::Entry> entries = RunJournal::List();
    ASSERT_EQ(entries.size(), 3);
    EXPECT_EQ(entries.at(0).path, c->path());
    EXPECT_TRUE(entries.at(0).error.contains("danneggiato"));
    EXPECT_EQ(entries.at(1).path, b->path());
    EXPECT_TRUE(entries.at(1).unfinished);
    EXPECT_EQ(entries.at(1).waiting, 3);
    const RunJournal::Entry& done = entries.at(2);
    EXPECT_EQ(done.subject, "Lista #");
    EXPECT_EQ(done.started, kStart);
    EXPECT_FALSE(done.unfinished);
    EXPECT_EQ((QList<int>{done.total, done.accepted, done.refused, done.failed, done.uncertain, done.waiting}),
              (QList<int>{4, 1, 1, 1, 1, 0}));

    ASSERT_TRUE(RunJournal::Remove(c->path(), error));
    EXPECT_EQ(RunJournal::List().size(), 2);
    // Removing a journal that is no longer there is reported as a failure.
    EXPECT_FALSE(RunJournal::Remove(c->path(), error));
}

TEST_F(Journal, AWriteThatFailsIsToldAndLaterWritesRefused)
{
    QString error;
    std::unique_ptr<RunJournal> journal = RunJournal::Create(record(200), error);
    ASSERT_TRUE(journal);
    RunQueue queue(record(200).recipients, 2);
    QList<int> all;
    for (int i = 0; i < 200; ++i)
        all.append(i);
    // A file that may not grow, as on a full disk.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    // Writing past RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process. With the signal
    // ignored the write fails with an error instead, and the journal can report it.
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    // Room for 100 more bytes, far less than 200 state lines take. Lowering the soft limit alone
    // leaves the hard one as it was, so the old value can be put back without privileges.
    small.rlim_cur = rlim_t(QFileInfo(journal->path()).size() + 100);
    ::setrlimit(RLIMIT_FSIZE, &small);
    // The result is kept and checked later, because the limit holds for the whole process: a
    // failed expectation could itself need to write to a file.
    const bool written = journal->WriteStates(queue, all);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);
    EXPECT_FALSE(written);
    EXPECT_TRUE(journal->failed());
    EXPECT_TRUE(journal->error().startsWith("Impossibile scrivere il registro"));
    // The limit is lifted by now, but the journal stays failed: the last line may be incomplete,
    // and a new one would be appended to it.
    EXPECT_FALSE(journal->WriteMail(1, true));
}

// A journal left by a run that reserved recipients 0-4 and 6, had mail {0, 1} accepted and mail
// {2, 3} in flight when it stopped: 4 and 6 reserved and never given their ".", 5 never reserved.
class Reserved : public Journal {
protected:
    QString crashedRun()
    {
        QString error;
        std::unique_ptr<RunJournal> journal = RunJournal::Create(record(8), error);
        EXPECT_TRUE(journal) << error.toStdString();
        RunQueue queue(record(8).recipients, 2);
        // Leaves out 5, so that the indexes form two ranges, 0 to 4 and 6 alone.
        EXPECT_TRUE(journal->Reserve({0, 1, 2, 3, 4, 6}));
        for (int i : {0, 4, 6})
            EXPECT_TRUE(journal->Covered(i));
        // Covered tells whether an index has a reservation still open; an index between two
        // reserved ones does not count.
        EXPECT_FALSE(journal->Covered(5));
        queue.MarkInFlight({0, 1}, kStart);
        EXPECT_TRUE(journal->WriteStates(queue, {0, 1}));
        // The in-flight line ends the reservation: a retry of it needs another one.
        EXPECT_FALSE(journal->Covered(0));
        queue.Apply(0, RunQueue::Outcome::Accepted, "250", "Ok", kStart, false);
        queue.Apply(1, RunQueue::Outcome::Accepted, "250", "Ok", kStart, false);
        EXPECT_TRUE(journal->WriteStates(queue, {0, 1}));
        EXPECT_TRUE(journal->WriteMail(1, true));
        queue.MarkInFlight({2, 3}, kStart);
        EXPECT_TRUE(journal->WriteStates(queue, {2, 3}));
        // One line, the indexes as ranges.
        EXPECT_TRUE(journalText(journal->path()).contains("[\"v\",[0,4],[6,6]]\n"));
        // The journal object goes away here with no end line written, as when a run is killed.
        return journal->path();
    }
    // Fails the test if the journal cannot be read, but still returns a record, so callers need no
    // check of their own.
    RunRecord read(const QString& path)
    {
        RunRecord r;
        QString error;
        EXPECT_TRUE(RunJournal::Read(path, r, error)) << error.toStdString();
        return r;
    }
};

TEST_F(Reserved, ReservedReadPendingInTheBootThatWroteThemAndUncertainAfterARestartOrWhenUnknown)
{
    const QString path = crashedRun();
    QString text = journalText(path);
    // The name ends in .journal and the file lies beside the first one, so that List() finds both.
    const QString old = path + ".old.journal";
    // A journal of before the boot line: the boot is unknown.
    writeFile(old, text.remove(QRegularExpression("\\[\"b\",[^\\n]*\\n")).toUtf8());
    ASSERT_FALSE(journalText(old).contains("[\"b\""));
    // Lines not yet synced outlive the process but may be lost when the machine restarts. In the
    // boot that wrote the reservation, a missing in-flight line thus means that the mail was not
    // begun; in another boot, or when the journal names none, the line may have been lost and the
    // recipient is uncertain.
    const struct {
        const char* boot;
        const char* path;
        RunRecipient::State reserved;
    } cases[] = {
        {"boot-A", "new", RunRecipient::Pending},
        {"boot-B", "new", RunRecipient::Uncertain},
        {"", "new", RunRecipient::Uncertain},
        {"boot-A", "old", RunRecipient::Uncertain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.boot) + " " + c.path);
        bootIs(c.boot);
        const QString file = QString::fromLatin1(c.path) == "new" ? path : old;
        const RunRecord r = read(file);
        EXPECT_EQ(r.recipients.at(0).state, RunRecipient::Accepted);
        EXPECT_EQ(r.recipients.at(2).state, RunRecipient::InFlight);
        EXPECT_EQ(r.recipients.at(4).state, c.reserved);
        EXPECT_EQ(r.recipients.at(6).state, c.reserved);
        // Never reserved, so it could not have been sent, and no change of boot makes it doubtful.
        EXPECT_EQ(r.recipients.at(5).state, RunRecipient::Pending);
        // Lists the open reservations whatever state they read as; 0 to 3 left the list with their
        // in-flight lines.
        EXPECT_EQ(r.reserved, (QList<int>{4, 6}));
        // The runs window and the resume offer count the same.
        const int uncertain = 2 + (c.reserved == RunRecipient::Uncertain ? 2 : 0);
        // Of the 8 recipients 2 are accepted, which leaves 6. The 2 in flight always count as
        // uncertain, and 4 and 6 join them when their reservation is in doubt: 4 waiting in the
        // first case, 2 in the others.
        EXPECT_EQ(r.Waiting(), 6 - uncertain);
        for (const RunJournal::Entry& entry : RunJournal::List())
            if (entry.path == file) {
                EXPECT_EQ(entry.uncertain, uncertain);
                EXPECT_EQ(entry.waiting, 6 - uncertain);
            }
    }
}

TEST_F(Reserved, TheEndOfTheRunOrAWaitLeavesTheReservedPendingInAnyBoot)
{
    const QString path = crashedRun();
    QString error;
    std::unique_ptr<RunJournal> journal = RunJournal::Continue(path, error);
    ASSERT_TRUE(journal) << error.toStdString();
    // The end line closes the reservations: the run got as far as saying that it stopped, so what
    // has no in-flight line was not sent.
    ASSERT_TRUE(journal->WriteEnd("interrupted", kStart));
    journal.reset();
    bootIs("boot-B");
    RunRecord r = read(path);
    EXPECT_EQ(r.recipients.at(4).state, RunRecipient::Pending);
    EXPECT_EQ(r.recipients.at(6).state, RunRecipient::Pending);
    EXPECT_TRUE(r.reserved.isEmpty());

    // A run about to wait ends its reservations, but those of mails another connection took.
    journal = RunJournal::Create(record(4), error);
    ASSERT_TRUE(journal) << error.toStdString();
    ASSERT_TRUE(journal->Reserve({0, 1, 2}));
    // The function picks the indexes whose reservation stays open, here 1; those of 0 and 2 end.
    ASSERT_TRUE(journal->Release(RunQueue(record(4).recipients, 2), [](int i) { return i == 1; }));
    EXPECT_FALSE(journal->Covered(0));
    EXPECT_TRUE(journal->Covered(1));
    // The journal was written in boot-B, so the reservation still open on 1 is now in doubt, while
    // the released 0 and 2 stay pending.
    bootIs("boot-C");
    r = read(journal->path());
    EXPECT_EQ(r.recipients.at(0).state, RunRecipient::Pending);
    EXPECT_EQ(r.recipients.at(1).state, RunRecipient::Uncertain);
    EXPECT_EQ(r.recipients.at(2).state, RunRecipient::Pending);
}

// A resumed run writes the reserved ones again as it read them: read later in its own boot,
// those it found uncertain stay so, and those it found pending stay pending after a restart.
TEST_F(Reserved, AResumedRunWritesTheReservedAgainAsItReadThem)
{
    // The first pass resumes after a restart and finds 4 and 6 uncertain; the second resumes in
    // the same boot and finds them pending. Each starts from a newly crashed journal.
    for (const char* boot : {"boot-B", "boot-A"}) {
        SCOPED_TRACE(boot);
        bootIs("boot-A");
        const QString path = crashedRun();
        bootIs(boot);
        const RunRecord before = read(path);
        QString error;
        {
            // No mail is sent: opening the journal is enough to write the states again. The inner
            // scope ends the run before its file is read.
            SendRun run(before, path);
            ASSERT_TRUE(run.OpenJournal(before.connection, error)) << error.toStdString();
        }
        // Before the resumed run's boot line: a kill between them must not read it pending.
        const QString text = journalText(path);
        EXPECT_LT(text.lastIndexOf("[\"r\",4,"), text.lastIndexOf("[\"b\","));
        const RunRecord after = read(path);
        EXPECT_EQ(after.recipients.at(4).state, before.recipients.at(4).state);
        // The states are now written out line by line, so nothing is left that depends on the
        // boot.
        EXPECT_TRUE(after.reserved.isEmpty());
        bootIs("boot-C");
        // Read in a third boot, where an open reservation would turn uncertain: the state must be
        // the one that the resumed run wrote.
        EXPECT_EQ(read(path).recipients.at(6).state, before.recipients.at(6).state);
    }
}
