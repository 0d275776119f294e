#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <array>
#include <functional>
#include <optional>
#include <set>

// The recipients of one run in list order, each with where it stands, and the choice of who
// goes into the next mail. No engine and no clock of its own: every call that depends on the
// time is given it, so a run's retries can be followed on a fake clock.

struct RunRecipient {
    enum State {
        // Not yet decided: waiting for its first mail, or for another try after a temporary
        // failure (notBefore says when).
        Pending,
        // In a mail whose final "." is going out: the server may take it from now on.
        InFlight,
        Accepted,
        // A permanent refusal (5xx): never tried again.
        Refused,
        // Temporary failures until the last try: the run gave up on it.
        Failed,
        // The connection ended after the final "." and before the reply: the server may have the
        // mail. Never sent again.
        Uncertain,
    };

    QString address;
    // The values of the recipient's row of the list (personal mails); dropped by the run's
    // queue once the recipient is decided.
    QStringList fields;
    State state = Pending;
    // The server's reply that decided the state last (a 450 for a waiting recipient); empty
    // when there was none (a dropped connection).
    QString code;
    QString reply;
    // Mails this recipient was in that ended without deciding it for good.
    int attempts = 0;
    // A waiting recipient is not tried before this time; invalid: at once.
    QDateTime notBefore;
    // When the state last changed; invalid while it never has.
    QDateTime changed;

    bool decided() const { return state == Accepted || state == Refused || state == Failed || state == Uncertain; }
};

struct RunRetryPolicy {
    // Tries after the first one; then the recipient stays failed.
    int retries = 5;
    // The wait before the first retry, doubling for each later one.
    int delaySeconds = 60;
};

class RunQueue {
public:
    // How the engine ended a recipient's part in one mail.
    enum class Outcome { NotTried, Accepted, Refused, Failed, Uncertain };

    using RetryPolicy = RunRetryPolicy;

    RunQueue() = default;
    // fields: one row per address (may be shorter or empty for batches without fields).
    RunQueue(const QStringList& addresses, const QList<QStringList>& fields, int perMail, RetryPolicy policy = {});
    // A queue as a journal left it.
    RunQueue(QList<RunRecipient> recipients, int perMail, RetryPolicy policy = {});

    const QList<RunRecipient>& recipients() const { return m_recipients; }
    const RunRecipient& at(int i) const { return m_recipients.at(i); }
    int size() const { return int(m_recipients.size()); }
    int perMail() const { return m_perMail; }
    const RetryPolicy& policy() const { return m_policy; }
    void setPolicy(RetryPolicy policy) { m_policy = policy; }

    // The recipients (their indexes, in list order) of the next mail: those pending and due at
    // `now`, up to perMail, or up to `most` when that is smaller (a limit leaves room for fewer;
    // the rest go in the next mail). With no failures and no such cut the mails are the list cut
    // into perMail pieces. Recipients for which passOver is true (by position) are left out.
    // Costs what the mail holds, not what the list holds: it looks at the recipients waiting for
    // a retry and at those never tried from the first of them on, not at the decided ones.
    QList<int> NextMail(const QDateTime& now, int most = 0, const std::function<bool(int)>& passOver = {}) const;
    // The recipients of the next `mails` mails as NextMail would form them one after another at
    // `now`, none of them taken: those pending and due, in list order, up to mails * perMail.
    // Recipients for which passOver is true (by position) are left out.
    QList<int> NextMails(const QDateTime& now, int mails, const std::function<bool(int)>& passOver = {}) const;
    // The earliest time a pending recipient may go (an invalid time: at once); nothing when none
    // is pending. Recipients for which passOver is true (by position) are not looked at.
    std::optional<QDateTime> NextDue(const std::function<bool(int)>& passOver = {}) const;
    // The latest time a recipient waiting for a retry may go, when it is after `now`; an
    // invalid time when none waits that long. Looks only at the recipients waiting.
    QDateTime LastRetryAfter(const QDateTime& now) const;
    bool HasPending() const { return Count(RunRecipient::Pending) + Count(RunRecipient::InFlight) > 0; }
    // Mails still needed for the pending recipients, perMail to a mail.
    int MailsLeft() const;

    // Marks the recipients InFlight.
    void MarkInFlight(const QList<int>& mail, const QDateTime& now);
    // Applies the engine's word on recipient i. With runStops (the run ends after this mail: a
    // stop asked for, a failure every mail would meet), a recipient the mail never reached stays
    // pending without counting a try. Otherwise a 5xx (or a refusal) is final, and any other
    // failure puts the recipient back to wait delay, 2 delay, 4 delay... until its last try.
    void Apply(int i, Outcome outcome, const QString& code, const QString& reply, const QDateTime& now,
               bool runStops);
    // Sets the state as read back from a journal.
    void Restore(int i, const RunRecipient& recipient);
    // A resumed run: in-flight ones become uncertain (the server may have them), failed ones get
    // their tries again, and every pending one is due at once.
    void PrepareResume(const QDateTime& now);

    int Count(RunRecipient::State state) const { return m_counts[std::size_t(state)]; }

private:
    // Every change of a state goes through here, keeping the counts and the first pending.
    void setState(int i, RunRecipient::State state);
    void recount();
    void passDecided();
    // Pending and due at once (no time to wait for).
    bool fresh(int i) const;
    // Files recipient i among the waiting or the fresh ones after its state or time changed.
    void track(int i);
    void passStale();
    void apply(int i, Outcome outcome, const QString& code, const QString& reply, const QDateTime& now, bool runStops);
    const QDateTime& stamp(const QDateTime& now);
    // The text given, or an equal one kept before: see Apply.
    static const QString& shared(QString& kept, const QString& text);

    QList<RunRecipient> m_recipients;
    int m_perMail = 1;
    RetryPolicy m_policy;
    // Recipients by state, kept as the states change: a run asks for them after every mail,
    // and counting a long list each time would cost more than the mail.
    std::array<int, 6> m_counts{};
    // No recipient before this one is pending: the choice of the next mail starts here rather
    // than at the top of a list mostly sent.
    int m_firstPending = 0;
    // The pending recipients with a time to wait for, by position, and the first pending one
    // without (none before it): the next mail is chosen from these two, so that a recipient
    // waiting near the top of a long list does not make every mail look through all the
    // decided ones after it.
    std::set<int> m_waiting;
    int m_firstFresh = 0;
    // The last time given and the same instant in UTC (see stamp()).
    QDateTime m_stampOf;
    QDateTime m_stamp;
    // The last code and reply applied: the recipients of a mail, and often of a whole run, get
    // the same ones, kept once rather than once a recipient.
    QString m_code;
    QString m_reply;
};

// "accettato", "rifiutato", "fallito", "incerto", "in attesa"; in flight counts as uncertain, since
// the server may have taken it.
QString StateWord(RunRecipient::State state);
