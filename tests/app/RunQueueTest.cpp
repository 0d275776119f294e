#include "app/RunQueue.h"
#include "app/SendRun.h"
#include "tests/support/NumberedAddresses.h"

#include <gtest/gtest.h>

#include <QTimeZone>

#include <array>
#include <algorithm>

namespace {

const QDateTime kStart(QDate(2026, 3, 2), QTime(9, 0), QTimeZone::utc());

QStringList addressesOf(const RunQueue& queue, const QList<int>& mail)
{
    QStringList out;
    for (int i : mail)
        out.append(queue.at(i).address);
    return out;
}

// Sends every due mail at `now` with every recipient accepted, and gives the mails as
// ";"-joined texts.
QStringList acceptAllDue(RunQueue& queue, const QDateTime& now)
{
    QStringList mails;
    for (QList<int> mail = queue.NextMail(now); !mail.isEmpty(); mail = queue.NextMail(now)) {
        mails.append(addressesOf(queue, mail).join(u';'));
        queue.MarkInFlight(mail, now);
        for (int i : mail)
            queue.Apply(i, RunQueue::Outcome::Accepted, "250", "OK", now, false);
    }
    return mails;
}

}

TEST(RunQueue, WithoutFailuresTheMailsAreTheBatchesInOrder)
{
    for (const int perMail : {1, 7, 100}) {
        RunQueue queue(numbered(250), {}, perMail);
        EXPECT_EQ(queue.MailsLeft(), CountMails(250, perMail));
        EXPECT_EQ(acceptAllDue(queue, kStart), BuildBatches(numbered(250), perMail)) << perMail;
        EXPECT_EQ(queue.Count(RunRecipient::Accepted), 250);
        EXPECT_FALSE(queue.HasPending());
        EXPECT_FALSE(queue.NextDue().has_value());
    }
}

TEST(RunQueue, TheNextMailsAreThoseNextMailWouldFormOneAfterAnotherNoneTaken)
{
    RunQueue queue(numbered(9), {}, 2, {5, 60});
    queue.MarkInFlight({1}, kStart);
    queue.Apply(1, RunQueue::Outcome::Failed, "450", "", kStart, false);
    // 1 waits for its retry, 0 is being sent by another connection.
    EXPECT_EQ(queue.NextMails(kStart, 2), (QList<int>{0, 2, 3, 4}));
    EXPECT_EQ(queue.NextMails(kStart, 2, [](int i) { return i == 0; }), (QList<int>{2, 3, 4, 5}));
    EXPECT_EQ(queue.NextMails(kStart.addSecs(60), 1), (QList<int>{0, 1}));
    EXPECT_EQ(queue.NextMails(kStart, 100).size(), 8);
    EXPECT_EQ(queue.NextMail(kStart), (QList<int>{0, 2}));
}

TEST(RunQueue, AMailCutShortLeavesTheRestForTheNextMail)
{
    RunQueue queue(numbered(7), {}, 3);
    // Room for 2 of the 3: the third waits for the next mail, which fills up from the list.
    const QList<int> first = queue.NextMail(kStart, 2);
    EXPECT_EQ(addressesOf(queue, first), (QStringList{"u1@esempio.it", "u2@esempio.it"}));
    queue.MarkInFlight(first, kStart);
    for (int i : first)
        queue.Apply(i, RunQueue::Outcome::Accepted, "250", "OK", kStart, false);
    // A room larger than a mail changes nothing.
    EXPECT_EQ(addressesOf(queue, queue.NextMail(kStart, 50)),
              (QStringList{"u3@esempio.it", "u4@esempio.it", "u5@esempio.it"}));
    EXPECT_EQ(acceptAllDue(queue, kStart),
              (QStringList{"u3@esempio.it;u4@esempio.it;u5@esempio.it", "u6@esempio.it;u7@esempio.it"}));
}

TEST(RunQueue, TemporaryFailuresWaitDoublingThenStayFailed)
{
    RunQueue queue(numbered(3), {}, 2, {3, 60});
    QDateTime now = kStart;
    // u1 meets a greylisting 450 every time, u2 is accepted, u3 waits behind them.
    QList<int> mail = queue.NextMail(now);
    ASSERT_EQ(mail, (QList<int>{0, 1}));
    queue.Apply(0, RunQueue::Outcome::Failed, "450", "4.7.1 greylisted", now, false);
    queue.Apply(1, RunQueue::Outcome::Accepted, "250", "OK", now, false);
    EXPECT_EQ(queue.NextMail(now), QList<int>{2});
    queue.Apply(2, RunQueue::Outcome::Accepted, "250", "OK", now, false);

    for (const int wait : {60, 120, 240}) {
        ASSERT_TRUE(queue.NextDue().has_value());
        EXPECT_EQ(*queue.NextDue(), now.addSecs(wait));
        EXPECT_EQ(queue.LastRetryAfter(now), now.addSecs(wait));
        EXPECT_FALSE(queue.LastRetryAfter(now.addSecs(wait)).isValid());
        EXPECT_TRUE(queue.NextMail(now.addSecs(wait - 1)).isEmpty());
        now = now.addSecs(wait);
        ASSERT_EQ(queue.NextMail(now), QList<int>{0});
        EXPECT_EQ(queue.at(0).code, wait == 60 ? "450" : "451");
        queue.Apply(0, RunQueue::Outcome::Failed, "451", "try later", now, false);
    }
    EXPECT_EQ(queue.at(0).state, RunRecipient::Failed);
    EXPECT_EQ(queue.at(0).attempts, 4);
    EXPECT_EQ(queue.at(0).code, "451");
    EXPECT_FALSE(queue.HasPending());
}

TEST(RunQueue, EachOutcomeAndCodeLeadsToItsState)
{
    using O = RunQueue::Outcome;
    const struct {
        O outcome;
        const char* code;
        bool runStops;
        RunRecipient::State state;
        int attempts;
    } cases[] = {
        {O::Accepted, "250", false, RunRecipient::Accepted, 0},
        {O::Refused, "550", false, RunRecipient::Refused, 0},
        {O::Refused, "", false, RunRecipient::Refused, 0},
        {O::Failed, "452", false, RunRecipient::Pending, 1},
        {O::Failed, "554", false, RunRecipient::Refused, 0},
        {O::Uncertain, "", false, RunRecipient::Uncertain, 0},
        // A 550 to MAIL FROM or a 421 to the mail, seen by recipients the mail never reached.
        {O::NotTried, "550", false, RunRecipient::Refused, 0},
        {O::NotTried, "421", false, RunRecipient::Pending, 1},
        // A connection that failed or dropped before the final ".".
        {O::NotTried, "", false, RunRecipient::Pending, 1},
        // The run ends with this mail (stop asked for, login refused): nothing is decided.
        {O::NotTried, "535", true, RunRecipient::Pending, 0},
        {O::NotTried, "", true, RunRecipient::Pending, 0},
        {O::Failed, "450", true, RunRecipient::Pending, 1},
    };
    for (const auto& c : cases) {
        RunQueue queue(numbered(1), {{"Anna"}}, 1);
        queue.MarkInFlight({0}, kStart);
        queue.Apply(0, c.outcome, c.code, "reply", kStart, c.runStops);
        EXPECT_EQ(queue.at(0).state, c.state) << int(c.outcome) << c.code << c.runStops;
        EXPECT_EQ(queue.at(0).attempts, c.attempts) << int(c.outcome) << c.code << c.runStops;
        // The merge fields stay while another mail may go to the recipient, and only then.
        EXPECT_EQ(queue.at(0).fields, c.state == RunRecipient::Pending ? QStringList{"Anna"} : QStringList())
            << int(c.outcome) << c.code << c.runStops;
        // A recipient left to wait because the run ends may go again at once in the next run.
        if (c.state == RunRecipient::Pending && c.attempts == 0) {
            EXPECT_EQ(queue.NextMail(kStart), QList<int>{0});
        }
    }
}

TEST(RunQueue, AResumedRunSendsPendingAndFailedButNeverUncertainOnes)
{
    RunQueue queue(numbered(5), {}, 100, {0, 60});
    queue.MarkInFlight({0, 1, 2, 3, 4}, kStart);
    queue.Apply(0, RunQueue::Outcome::Accepted, "250", "", kStart, false);
    queue.Apply(1, RunQueue::Outcome::Failed, "450", "", kStart, false);
    queue.Apply(2, RunQueue::Outcome::Uncertain, "", "", kStart, false);
    queue.Apply(3, RunQueue::Outcome::Refused, "550", "", kStart, false);
    // 4 stays in flight, as a crash leaves it.
    EXPECT_EQ(queue.at(1).state, RunRecipient::Failed);
    queue.PrepareResume(kStart);
    EXPECT_EQ(queue.at(4).state, RunRecipient::Uncertain);
    EXPECT_EQ(queue.NextMail(kStart), QList<int>{1});
}

// The counts and the start of the search for the next mail are kept as states change, not
// worked out again: after any mix of outcomes (failures sending recipients back to wait ahead
// of the ones being sent, a resume in the middle) they agree with the list itself.
TEST(RunQueue, CountsAndNextMailFollowEveryChangeOfState)
{
    using O = RunQueue::Outcome;
    RunQueue queue(numbered(60), {}, 4, {2, 0});
    const auto checkAgainstTheList = [&](const QDateTime& now, int step) {
        std::array<int, 6> counts{};
        QList<int> due;
        for (int i = 0; i < queue.size(); ++i) {
            const RunRecipient& r = queue.at(i);
            ++counts[std::size_t(r.state)];
            if (r.state == RunRecipient::Pending && due.size() < 4 && (!r.notBefore.isValid() || r.notBefore <= now))
                due.append(i);
        }
        for (int s = 0; s < 6; ++s)
            ASSERT_EQ(queue.Count(RunRecipient::State(s)), counts[std::size_t(s)]) << "step " << step << " state " << s;
        ASSERT_EQ(queue.NextMail(now), due) << "step " << step;
    };
    const O outcomes[] = {O::Accepted, O::Failed, O::Accepted, O::Refused, O::NotTried, O::Accepted, O::Uncertain};
    int turn = 0;
    for (int step = 0; step < 80 && queue.HasPending(); ++step) {
        const QList<int> mail = queue.NextMail(kStart);
        checkAgainstTheList(kStart, step);
        if (mail.isEmpty())
            break;
        queue.MarkInFlight(mail, kStart);
        checkAgainstTheList(kStart, step);
        for (int i : mail) {
            const O outcome = outcomes[turn++ % std::size(outcomes)];
            queue.Apply(i, outcome, outcome == O::Failed ? "450" : "", "", kStart, step % 9 == 8);
        }
        checkAgainstTheList(kStart, step);
        if (step == 5) {
            queue.MarkInFlight(queue.NextMail(kStart), kStart);
            queue.PrepareResume(kStart);
            checkAgainstTheList(kStart, step);
        }
    }
    EXPECT_FALSE(queue.HasPending());
    EXPECT_GT(queue.Count(RunRecipient::Failed), 0);
}

// The counts are kept as the states change, not counted on demand: after every kind of change
// they must agree with the recipients themselves. The time of change, given in local time, is
// the same instant however it is kept.
TEST(RunQueue, TheCountsFollowEveryChange)
{
    const auto expectCounts = [](const RunQueue& queue, const char* step) {
        for (int s = RunRecipient::Pending; s <= RunRecipient::Uncertain; ++s) {
            const auto state = RunRecipient::State(s);
            const auto counted = std::count_if(queue.recipients().cbegin(), queue.recipients().cend(),
                                               [state](const RunRecipient& r) { return r.state == state; });
            EXPECT_EQ(queue.Count(state), counted) << step << " state " << s;
        }
    };
    const QDateTime local = kStart.toLocalTime();
    RunQueue queue(numbered(6), {}, 100, {1, 60});
    expectCounts(queue, "new");
    queue.MarkInFlight({0, 1, 2, 3, 4}, local);
    expectCounts(queue, "in flight");
    queue.Apply(0, RunQueue::Outcome::Accepted, "250", "", local, false);
    queue.Apply(1, RunQueue::Outcome::Failed, "450", "", local, false);
    queue.Apply(2, RunQueue::Outcome::Uncertain, "", "", local, false);
    queue.Apply(3, RunQueue::Outcome::Refused, "550", "", local, false);
    expectCounts(queue, "applied");
    queue.MarkInFlight({1}, local);
    queue.Apply(1, RunQueue::Outcome::Failed, "450", "", local, false);
    expectCounts(queue, "failed for good");
    EXPECT_EQ(queue.at(1).state, RunRecipient::Failed);
    RunRecipient restored = queue.at(5);
    restored.state = RunRecipient::Accepted;
    queue.Restore(5, restored);
    expectCounts(queue, "restored");
    queue.PrepareResume(local);
    expectCounts(queue, "resumed");
    RunQueue fromJournal(queue.recipients(), 100);
    expectCounts(fromJournal, "from a journal");
    EXPECT_EQ(queue.at(0).changed, kStart);
    EXPECT_EQ(queue.at(0).changed.toMSecsSinceEpoch(), kStart.toMSecsSinceEpoch());
}
