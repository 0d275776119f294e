#include "app/RunLimits.h"
#include "tests/support/EnvOverride.h"
#include "tests/support/TempFiles.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimeZone>

#include <algorithm>
#include <limits>

namespace {

const QDateTime kStart(QDate(2026, 12, 16), QTime(10, 0), QTimeZone::utc());

struct Sent {
    QDateTime at;
    int recipients;
};
struct Driven {
    std::vector<Sent> mails;
    int sent = 0;
    bool dailyLimit = false;
};

// Drives the limits as a run does: asks before each mail, waits on the clock as told, sends
// as many recipients as there is room for, charges them. With `overDays` a spent daily budget
// is waited out too, as a run resumed at once would.
Driven drive(RunLimits& limits, QDateTime& clock, int recipients, int perMail, qint64 msPerMail = 0,
             bool overDays = false)
{
    Driven result;
    int left = recipients;
    for (int guard = 0; left > 0 && guard < 100000; ++guard) {
        const RunLimits::Decision decision = limits.Before(std::min(perMail, left));
        if (decision.kind != RunLimits::Decision::Go) {
            EXPECT_GT(decision.until, clock);
            if (decision.kind == RunLimits::Decision::DailyLimit && !overDays) {
                result.dailyLimit = true;
                break;
            }
            clock = decision.until;
            continue;
        }
        EXPECT_GE(decision.room, 1);
        EXPECT_LE(decision.room, std::min(perMail, left));
        result.mails.push_back({clock, decision.room});
        clock = clock.addMSecs(msPerMail);
        EXPECT_TRUE(limits.Charge(decision.room));
        left -= decision.room;
        result.sent += decision.room;
    }
    return result;
}

// The most recipients any rolling window of that length held.
int busiestWindow(const std::vector<Sent>& mails, qint64 lengthMs)
{
    int most = 0;
    for (std::size_t i = 0; i < mails.size(); ++i) {
        int sum = 0;
        for (std::size_t j = i; j < mails.size() && mails[i].at.msecsTo(mails[j].at) < lengthMs; ++j)
            sum += mails[j].recipients;
        most = std::max(most, sum);
    }
    return most;
}

qint64 closestSpacing(const std::vector<Sent>& mails)
{
    qint64 closest = std::numeric_limits<qint64>::max();
    for (std::size_t i = 1; i < mails.size(); ++i)
        closest = std::min(closest, mails[i - 1].at.msecsTo(mails[i].at));
    return closest;
}

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray line(const QDateTime& at, int recipients)
{
    return QByteArray::number(at.toMSecsSinceEpoch()) + ' ' + QByteArray::number(recipients) + '\n';
}

LimitSettings limits(int perMinute, int perHour, int perDay)
{
    LimitSettings settings;
    settings.mailsPerMinute = perMinute;
    settings.recipientsPerHour = perHour;
    settings.recipientsPerDay = perDay;
    return settings;
}

}

TEST(RunLimits, RunsKeepWithinEveryLimit)
{
    struct Case {
        const char* name;
        LimitSettings settings;
        int recipients;
        int perMail;
        qint64 msPerMail;
        int sent;
        bool dailyLimit;
        qint64 closestSpacingMs;  // between the starts of mails; 0: not judged
        int mostPerHour;          // 0: not judged
        qint64 lastStartMs;       // after the first mail's start
    };
    const Case cases[] = {
        // --rate 120: a mail every half second, counted from the start of the one before.
        {"rate 120", limits(120, 0, 0), 10, 1, 10, 10, false, 500, 0, 9 * 500},
        // A mail slower than the spacing is not held back further.
        {"rate 120, slow mails", limits(120, 0, 0), 5, 1, 800, 5, false, 800, 0, 4 * 800},
        {"Exchange Online's 30 a minute", ProviderPreset("microsoft365"), 31, 1, 0, 31, false, 2000, 0, 60000},
        // 250 an hour at 100 a mail: 100, 100, 50, then an hour's wait, and so on.
        {"hourly rolling window", limits(0, 250, 0), 1000, 100, 0, 1000, false, 0, 250, 3 * 3600 * 1000},
        // A mail bigger than the whole hourly limit goes in parts, never waits for ever.
        {"mail bigger than the hour", limits(0, 50, 0), 200, 100, 0, 200, false, 0, 50, 3 * 3600 * 1000},
        // --daily-limit 250 on 1,000 recipients at 100 a mail.
        {"daily budget spent", limits(0, 0, 250), 1000, 100, 0, 250, true, 0, 0, 0},
        {"no limits", LimitSettings{}, 1000, 100, 5, 1000, false, 5, 0, 9 * 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        QDateTime clock = kStart;
        RunLimits runLimits(c.settings, dir.filePath("budget"), [&] { return clock; });
        const Driven run = drive(runLimits, clock, c.recipients, c.perMail, c.msPerMail);
        EXPECT_EQ(run.sent, c.sent);
        EXPECT_EQ(run.dailyLimit, c.dailyLimit);
        ASSERT_FALSE(run.mails.empty());
        if (c.closestSpacingMs > 0) {
            EXPECT_GE(closestSpacing(run.mails), c.closestSpacingMs);
        }
        if (c.mostPerHour > 0) {
            EXPECT_LE(busiestWindow(run.mails, 3600 * 1000), c.mostPerHour);
        }
        EXPECT_EQ(run.mails.front().at.msecsTo(run.mails.back().at), c.lastStartMs);
    }
}

TEST(RunLimits, DailyBudgetIsCarriedToTheNextRun)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("budget");
    QDateTime clock = kStart;
    {
        RunLimits first(limits(0, 0, 250), path, [&] { return clock; });
        const Driven run = drive(first, clock, 1000, 100);
        ASSERT_EQ(run.sent, 250);
        ASSERT_TRUE(run.dailyLimit);
    }
    // A second run at once, by either program: nothing goes.
    clock = clock.addSecs(5);
    RunLimits second(limits(0, 0, 250), path, [&] { return clock; });
    const RunLimits::Decision decision = second.Before(100);
    EXPECT_EQ(decision.kind, RunLimits::Decision::DailyLimit);
    EXPECT_EQ(decision.until, kStart.addDays(1));
    EXPECT_EQ(decision.why, "Limite giornaliero raggiunto: nuovi invii possibili dalle "
                                + kStart.addDays(1).toLocalTime().toString("HH:mm 'del' dd/MM/yyyy"));
    // A day after the first mail the budget is whole again.
    clock = kStart.addDays(1);
    EXPECT_EQ(second.Before(100).kind, RunLimits::Decision::Go);
    EXPECT_EQ(second.Before(100).room, 100);

    // The hour and the minute are carried as well: the provider counts them whichever run sent.
    QTemporaryDir other;
    QDateTime otherClock = kStart;
    RunLimits hourly(limits(0, 100, 0), other.filePath("budget"), [&] { return otherClock; });
    // The second charge comes within the second of the first: it waits for the disk with a
    // later one, but is in the file at once for the next run, the first one still going.
    ASSERT_TRUE(hourly.Charge(60));
    ASSERT_TRUE(hourly.Charge(40));
    otherClock = otherClock.addSecs(60);
    RunLimits nextHourly(limits(0, 100, 0), other.filePath("budget"), [&] { return otherClock; });
    EXPECT_EQ(nextHourly.Before(1).kind, RunLimits::Decision::Wait);
    EXPECT_EQ(nextHourly.Before(1).until, kStart.addSecs(3600));
}

TEST(RunLimits, SaysWhyAndUntilWhenItWaits)
{
    QTemporaryDir dir;
    QDateTime clock = kStart.addSecs(5 * 60 + 30);
    RunLimits hourly(limits(0, 100, 0), dir.filePath("budget"), [&] { return clock; });
    hourly.Charge(100);
    clock = clock.addSecs(10);
    const RunLimits::Decision hour = hourly.Before(1);
    EXPECT_EQ(hour.kind, RunLimits::Decision::Wait);
    EXPECT_EQ(hour.until, kStart.addSecs(3600 + 5 * 60 + 30));
    // The minute shown is never before the run goes on.
    EXPECT_EQ(hour.why, "In attesa del limite orario: riprende alle "
                            + kStart.addSecs(3600 + 6 * 60).toLocalTime().toString("HH:mm"));

    QDateTime minuteClock = kStart;
    RunLimits perMinute(limits(2, 0, 0), QString(), [&] { return minuteClock; });
    ASSERT_EQ(perMinute.Before(1).kind, RunLimits::Decision::Go);
    perMinute.Charge(1);
    const RunLimits::Decision minute = perMinute.Before(1);
    EXPECT_EQ(minute.kind, RunLimits::Decision::Wait);
    EXPECT_EQ(minute.until, kStart.addSecs(30));
    EXPECT_EQ(minute.why, "In attesa del limite al minuto: riprende alle "
                              + kStart.addSecs(30).toLocalTime().toString("HH:mm:ss"));
}

TEST(RunLimits, TheRateCountsFromWhenTheMailBeganToGoOut)
{
    QDateTime clock = kStart;
    RunLimits perMinute(limits(120, 0, 0), QString(), [&] { return clock; });
    ASSERT_EQ(perMinute.Before(1).kind, RunLimits::Decision::Go);
    // The mail reached the server 200 ms after the Go and was done at 300 ms.
    clock = kStart.addMSecs(300);
    perMinute.Charge(1, kStart.addMSecs(200));
    EXPECT_EQ(perMinute.Before(1).until, kStart.addMSecs(700));
    // A start given before the Go (a clock set back) counts as the Go.
    clock = kStart.addMSecs(700);
    ASSERT_EQ(perMinute.Before(1).kind, RunLimits::Decision::Go);
    perMinute.Charge(1, kStart);
    EXPECT_EQ(perMinute.Before(1).until, kStart.addMSecs(1200));
}

TEST(RunLimits, DamagedBudgetFileReadsAsWhatItCanParse)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("budget");
    const QByteArray good = line(kStart.addSecs(-3600), 40) + line(kStart.addSecs(-60), 30);
    writeFile(path, line(kStart.addDays(-2), 500)   // older than a day: no longer counts
                        + "garbage\n" + line(kStart.addSecs(-3600), 40) + "12345\n-7 10\n"
                        + QByteArray::number(kStart.addSecs(-30).toMSecsSinceEpoch()) + " -3\n"
                        + QByteArray("\x00\xff\x13 9\n", 7) + "1 2 3\n" + line(kStart.addSecs(-60), 30)
                        + "99999999999999999999999 5\n" + "17650");   // a write cut short
    QDateTime clock = kStart;
    RunLimits budget(limits(0, 0, 100), path, [&] { return clock; });
    const RunLimits::Decision decision = budget.Before(100);
    ASSERT_EQ(decision.kind, RunLimits::Decision::Go);
    EXPECT_EQ(decision.room, 30);
    // The file is written afresh with what could be read, and charges follow on clean lines.
    EXPECT_EQ(fileBytes(path), good);
    ASSERT_TRUE(budget.Charge(30));
    EXPECT_EQ(fileBytes(path), good + line(kStart, 30));
    EXPECT_EQ(budget.Before(1).kind, RunLimits::Decision::DailyLimit);

    // An empty file, and one that is no text at all, are an unspent budget.
    for (const QByteArray& bytes : {QByteArray(), sample(4096, 3)}) {
        writeFile(path, bytes);
        RunLimits fresh(limits(0, 0, 100), path, [&] { return clock; });
        EXPECT_EQ(fresh.Before(100).room, 100);
    }
}

TEST(RunLimits, ChargeThatCannotBeWrittenIsToldAndStillCounts)
{
    QTemporaryDir dir;
    QDateTime clock = kStart;
    // A folder where the file should be.
    RunLimits budget(limits(0, 0, 100), dir.path(), [&] { return clock; });
    EXPECT_FALSE(budget.Charge(60));
    EXPECT_EQ(budget.Before(100).room, 40);

    // Without a limit nothing is written at all.
    const QString path = dir.filePath("budget");
    RunLimits unlimited(LimitSettings{}, path, [&] { return clock; });
    EXPECT_TRUE(unlimited.Charge(100));
    EXPECT_FALSE(QFile::exists(path));
}

TEST(RunLimits, ExpectedEndAgreesWithTheRun)
{
    struct Case {
        const char* name;
        LimitSettings settings;
        int recipients;
        int perMail;
        qint64 msPerMail;
    };
    const Case cases[] = {
        {"no limits", LimitSettings{}, 1000, 100, 150},
        {"rate 30", limits(30, 0, 0), 10, 1, 0},
        {"rate 120, mails of 300 ms", limits(120, 0, 0), 500, 1, 300},
        {"hourly 250", limits(0, 250, 0), 1000, 100, 0},
        {"daily 250, over four days", limits(0, 0, 250), 1000, 100, 0},
        {"Workspace preset, 3,000 personal mails", ProviderPreset("gmail"), 3000, 1, 0},
        {"all three", limits(60, 500, 1200), 3000, 50, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDateTime clock = kStart;
        RunLimits runLimits(c.settings, QString(), [&] { return clock; });
        const int mails = (c.recipients + c.perMail - 1) / c.perMail;
        const QDateTime expected = runLimits.ExpectedEnd(mails, c.recipients, c.msPerMail);
        drive(runLimits, clock, c.recipients, c.perMail, c.msPerMail, true);
        EXPECT_EQ(expected, clock);
    }
}

TEST(RunLimits, ProvidersPresets)
{
    struct Case {
        QString provider;
        bool known;
        int perMinute, perHour, perDay, mailsPerDay;
    };
    const Case cases[] = {
        {"gmail", true, 0, 0, 10000, 2000},
        {"microsoft365", true, 30, 0, 10000, 0},
        {"custom", true, 0, 0, 0, 0},
        {"yahoo", false, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.provider.toStdString());
        EXPECT_EQ(IsKnownProvider(c.provider), c.known);
        const LimitSettings preset = ProviderPreset(c.provider);
        EXPECT_EQ(preset.mailsPerMinute, c.perMinute);
        EXPECT_EQ(preset.recipientsPerHour, c.perHour);
        EXPECT_EQ(preset.recipientsPerDay, c.perDay);
        EXPECT_EQ(preset.mailsPerDay, c.mailsPerDay);
    }
    // A limit the user gives takes the preset's place; the others stay.
    const LimitSettings given = EffectiveLimits("microsoft365", limits(0, 800, 5000));
    EXPECT_EQ(given.mailsPerMinute, 30);
    EXPECT_EQ(given.recipientsPerHour, 800);
    EXPECT_EQ(given.recipientsPerDay, 5000);
    EXPECT_EQ(EffectiveLimits("custom", limits(120, 0, 0)).mailsPerMinute, 120);
}

TEST(RunLimits, BudgetLivesInTheUsersDataFolder)
{
    QTemporaryDir dir;
    EnvOverride dataHome("XDG_DATA_HOME", dir.path());
    EXPECT_EQ(BudgetPath(), dir.path() + "/Vandoro/budget");
    EXPECT_TRUE(QFileInfo(dir.path() + "/Vandoro").isDir());
}
