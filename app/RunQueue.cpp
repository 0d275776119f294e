/*
 * Keeps the recipients of a run and picks who goes into the next mail, moving each one through its
 * states as results come in. A caller takes indices from NextMail, passes them to MarkInFlight,
 * then gives each one's result to Apply, which settles it or puts it back with a retry time. The
 * counts per state, m_firstPending, m_firstFresh and m_waiting are all derived from m_recipients
 * and spare a search from the start of the list. setState and track keep them in step for one
 * index; recount rebuilds them after bulk changes.
 */
#include "app/RunQueue.h"

#include <algorithm>

// At least one recipient per mail, since MailsLeft divides by m_perMail.
RunQueue::RunQueue(const QStringList& addresses, const QList<QStringList>& fields, int perMail, RetryPolicy policy)
    : m_perMail(std::max(1, perMail)), m_policy(policy)
{
    m_recipients.reserve(addresses.size());
    for (qsizetype i = 0; i < addresses.size(); ++i) {
        RunRecipient recipient;
        recipient.address = addresses.at(i);
        // An address without a matching entry in fields gets an empty list.
        recipient.fields = fields.value(i);
        m_recipients.append(recipient);
    }
    recount();
}

RunQueue::RunQueue(QList<RunRecipient> recipients, int perMail, RetryPolicy policy)
    : m_recipients(std::move(recipients)), m_perMail(std::max(1, perMail)), m_policy(policy)
{
    for (RunRecipient& r : m_recipients)
        if (r.decided())
            r.fields = QStringList();
    recount();
}

void RunQueue::recount()
{
    m_counts.fill(0);
    for (const RunRecipient& r : std::as_const(m_recipients))
        ++m_counts[std::size_t(r.state)];
    m_firstPending = 0;
    passDecided();
    m_waiting.clear();
    // Indices come in ascending order, so the end is the right place to insert each one.
    for (int i = 0; i < size(); ++i)
        if (m_recipients.at(i).state == RunRecipient::Pending && m_recipients.at(i).notBefore.isValid())
            m_waiting.insert(m_waiting.end(), i);
    m_firstFresh = 0;
    passStale();
}

// Pending with no retry time. One that has a time belongs to m_waiting instead, so no index is in
// both groups and NextMail can merge them without duplicates.
bool RunQueue::fresh(int i) const
{
    const RunRecipient& r = m_recipients.at(i);
    return r.state == RunRecipient::Pending && !r.notBefore.isValid();
}

void RunQueue::passStale()
{
    while (m_firstFresh < size() && !fresh(m_firstFresh))
        ++m_firstFresh;
}

// Call this once both state and notBefore have their final values: it reads them to decide whether
// the index belongs to m_waiting, to the fresh ones or to neither.
void RunQueue::track(int i)
{
    const RunRecipient& r = m_recipients.at(i);
    if (r.state == RunRecipient::Pending && r.notBefore.isValid())
        m_waiting.insert(i);
    else
        m_waiting.erase(i);
    if (fresh(i))
        m_firstFresh = std::min(m_firstFresh, i);
    else if (i == m_firstFresh)
        passStale();
}

// Moves past everything not Pending, so recipients in flight are passed too; setState brings the
// index back down if one of them returns to Pending.
void RunQueue::passDecided()
{
    while (m_firstPending < size() && m_recipients.at(m_firstPending).state != RunRecipient::Pending)
        ++m_firstPending;
}

// Updates the counts and m_firstPending only. The caller still has to call track, after any change
// to notBefore.
void RunQueue::setState(int i, RunRecipient::State state)
{
    RunRecipient& r = m_recipients[i];
    --m_counts[std::size_t(r.state)];
    ++m_counts[std::size_t(state)];
    r.state = state;
    // A decided recipient gets no more mail: its merge fields go, and with them most of what it
    // held (the journal's head keeps them for a later run). The server's reply that takes their
    // place is kept, so a long run's memory does not grow as it goes.
    if (r.decided())
        r.fields = QStringList();
    if (state == RunRecipient::Pending)
        m_firstPending = std::min(m_firstPending, i);
    else if (i == m_firstPending)
        passDecided();
}

// The journal writes every recipient's time of change as milliseconds since the epoch, and
// turning a local time into those looks the time zone up (its file included) each time: once
// per recipient of every mail. The same instant is kept in UTC instead, converted once for all
// the recipients given the same time.
const QDateTime& RunQueue::stamp(const QDateTime& now)
{
    if (now.timeSpec() == Qt::UTC || !now.isValid())
        return now;
    if (!m_stampOf.isValid() || m_stampOf.timeSpec() != now.timeSpec() || !(m_stampOf == now)) {
        m_stampOf = now;
        m_stamp = now.toUTC();
    }
    return m_stamp;
}

// QString copies share their buffer, so giving out the kept string lets recipients with the same
// consecutive reply hold one text between them.
const QString& RunQueue::shared(QString& kept, const QString& text)
{
    if (kept != text)
        kept = text;
    return kept;
}

void RunQueue::Restore(int i, const RunRecipient& recipient)
{
    const RunRecipient::State state = recipient.state;
    RunRecipient& r = m_recipients[i];
    const RunRecipient::State was = r.state;
    r = recipient;
    // The old state goes back first, because setState takes one off the count of the state it
    // finds here; otherwise the restored state's count would be lowered instead.
    r.state = was;
    setState(i, state);
    track(i);
}

// Changes no state, so asking again before MarkInFlight gives the same recipients. With three per
// mail, fresh 2, 5 and 6 and a due retry at 4, the result is 2, 4, 5. A `most` of zero or less
// means a full mail.
QList<int> RunQueue::NextMail(const QDateTime& now, int most, const std::function<bool(int)>& passOver) const
{
    const int wanted = most > 0 ? std::min(most, m_perMail) : m_perMail;
    QList<int> mail;
    // The fresh ones and the due waiting ones, merged in list order.
    int i = m_firstFresh;
    auto w = m_waiting.cbegin();
    while (mail.size() < wanted) {
        while (i < size() && (!fresh(i) || (passOver && passOver(i))))
            ++i;
        while (w != m_waiting.cend() && (m_recipients.at(*w).notBefore > now || (passOver && passOver(*w))))
            ++w;
        if (w != m_waiting.cend() && (i >= size() || *w < i))
            mail.append(*w++);
        else if (i < size())
            mail.append(i++);
        else
            break;
    }
    return mail;
}

QList<int> RunQueue::NextMails(const QDateTime& now, int mails, const std::function<bool(int)>& passOver) const
{
    const qsizetype wanted = qsizetype(std::max(0, mails)) * m_perMail;
    QList<int> recipients;
    for (int i = m_firstPending; i < size() && recipients.size() < wanted; ++i) {
        const RunRecipient& r = m_recipients.at(i);
        if (r.state == RunRecipient::Pending && (!r.notBefore.isValid() || r.notBefore <= now)
            && !(passOver && passOver(i)))
            recipients.append(i);
    }
    return recipients;
}

// Invalid when no retry is later than now.
QDateTime RunQueue::LastRetryAfter(const QDateTime& now) const
{
    QDateTime last;
    for (int i : m_waiting) {
        const QDateTime& notBefore = m_recipients.at(i).notBefore;
        if (notBefore > now && (!last.isValid() || notBefore > last))
            last = notBefore;
    }
    return last;
}

// Three answers: no value when nobody eligible is pending, an invalid time when a fresh recipient
// can go at once, otherwise the earliest retry time, which may already have passed.
std::optional<QDateTime> RunQueue::NextDue(const std::function<bool(int)>& passOver) const
{
    for (int i = m_firstFresh; i < size(); ++i)
        if (fresh(i) && !(passOver && passOver(i)))
            return QDateTime();
    std::optional<QDateTime> due;
    for (int i : m_waiting) {
        const QDateTime& notBefore = m_recipients.at(i).notBefore;
        if (!(passOver && passOver(i)) && (!due || notBefore < *due))
            due = notBefore;
    }
    return due;
}

int RunQueue::MailsLeft() const
{
    const int left = Count(RunRecipient::Pending) + Count(RunRecipient::InFlight);
    // Rounded up: 7 recipients at 3 per mail make 3 mails.
    return (left + m_perMail - 1) / m_perMail;
}

void RunQueue::MarkInFlight(const QList<int>& mail, const QDateTime& now)
{
    const QDateTime changed = stamp(now);
    for (int i : mail) {
        setState(i, RunRecipient::InFlight);
        m_recipients[i].changed = changed;
        track(i);
    }
}

// apply returns from several places and sets notBefore after setState, so track runs once here,
// when both are final.
void RunQueue::Apply(int i, Outcome outcome, const QString& code, const QString& reply, const QDateTime& now,
                     bool runStops)
{
    apply(i, outcome, code, reply, now, runStops);
    track(i);
}

void RunQueue::apply(int i, Outcome outcome, const QString& code, const QString& reply, const QDateTime& now,
                     bool runStops)
{
    RunRecipient& r = m_recipients[i];
    r.changed = stamp(now);
    switch (outcome) {
    case Outcome::Accepted:
        setState(i, RunRecipient::Accepted);
        r.code = shared(m_code, code);
        r.reply = shared(m_reply, reply);
        r.notBefore = {};
        return;
    case Outcome::Uncertain:
        setState(i, RunRecipient::Uncertain);
        r.code = shared(m_code, code);
        r.reply = shared(m_reply, reply);
        return;
    case Outcome::NotTried:
        // The mail never reached it, because the run is ending: it waits for the next run.
        if (runStops) {
            setState(i, RunRecipient::Pending);
            return;
        }
        break;
    case Outcome::Refused:
    case Outcome::Failed:
        break;
    }
    r.code = shared(m_code, code);
    r.reply = shared(m_reply, reply);
    // A code starting with 5 is final whatever the outcome; without a code only Refused is.
    // Everything else that gets here uses up an attempt.
    const bool permanent = code.startsWith(u'5') || (code.isEmpty() && outcome == Outcome::Refused);
    if (permanent) {
        setState(i, RunRecipient::Refused);
        return;
    }
    ++r.attempts;
    // With 2 retries the first two failures go back to Pending and the third ends as Failed.
    if (r.attempts > m_policy.retries) {
        setState(i, RunRecipient::Failed);
        return;
    }
    setState(i, RunRecipient::Pending);
    // The delay doubles with each attempt: 60 seconds gives 60, 120, 240. Capping the shift at 30
    // keeps even the largest int delay within 64 bits.
    const qint64 wait = qint64(std::max(0, m_policy.delaySeconds)) << std::min(r.attempts - 1, 30);
    r.notBefore = now.addSecs(wait);
}

// A recipient still in flight may or may not have been reached, so it becomes Uncertain and is not
// mailed again. Failed ones start over with all their attempts, and pending ones lose their retry
// time, so both can go at once. States are written directly here, which is why recount must
// follow.
void RunQueue::PrepareResume(const QDateTime& now)
{
    for (RunRecipient& r : m_recipients) {
        if (r.state == RunRecipient::InFlight) {
            r.state = RunRecipient::Uncertain;
            r.changed = now;
        } else if (r.state == RunRecipient::Failed) {
            r.state = RunRecipient::Pending;
            r.attempts = 0;
            r.notBefore = {};
        } else if (r.state == RunRecipient::Pending) {
            r.notBefore = {};
        }
    }
    recount();
}

QString StateWord(RunRecipient::State state)
{
    switch (state) {
    case RunRecipient::Accepted:
        return QStringLiteral("accettato");
    case RunRecipient::Refused:
        return QStringLiteral("rifiutato");
    case RunRecipient::Failed:
        return QStringLiteral("fallito");
    case RunRecipient::Uncertain:
    // One still in flight has no known result, so it reads the same as Uncertain.
    case RunRecipient::InFlight:
        return QStringLiteral("incerto");
    case RunRecipient::Pending:
        break;
    }
    return QStringLiteral("in attesa");
}
