#pragma once

#include <QDateTime>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

// The pace of a run and the providers' limits, counted the way providers count them: mails
// per minute, recipients per rolling hour, recipients per rolling 24 hours. What went out in
// the last 24 hours is kept in a small file shared by both front ends, so that a second run,
// from either program, sees what the first one spent.

// 0 means no limit.
struct LimitSettings {
    int mailsPerMinute = 0;
    int recipientsPerHour = 0;
    int recipientsPerDay = 0;
    // Mails per rolling 24 hours: no option sets it; the presets of providers that count
    // mails a day as well as recipients do.
    int mailsPerDay = 0;

    bool any() const { return mailsPerMinute > 0 || recipientsPerHour > 0 || recipientsPerDay > 0 || mailsPerDay > 0; }
};

// The providers with presets, as the options and the settings name them; "custom" is the
// user's own limits.
bool IsKnownProvider(const QString& provider);
// The limits a provider publishes for mail submitted over SMTP by one account:
// - "gmail": Google Workspace, from Google's help page "Gmail sending limits in Google
//   Workspace" (support.google.com/a/answer/166852, as read in December 2026): 10,000 recipients
//   and 2,000 messages per rolling 24 hours, 100 recipients per message sent over SMTP (already
//   the program's largest batch).
// - "microsoft365": Exchange Online, from Microsoft's page "Exchange Online limits", section
//   "Sending limits" (learn.microsoft.com, as read in December 2026): 30 messages a minute and
//   10,000 recipients a day.
// - "custom" and anything else: no limits.
LimitSettings ProviderPreset(const QString& provider);
// A provider's preset with each limit the user gave (non-zero) in place of the preset's.
LimitSettings EffectiveLimits(const QString& provider, const LimitSettings& given);

// "<user's data folder>/Vandoro/budget" (~/.local/share/Vandoro/budget), the folder created
// when needed.
QString BudgetPath();

class RunLimits {
public:
    // budgetPath empty: nothing is read or written (the budget of this object only).
    RunLimits(LimitSettings settings, QString budgetPath, std::function<QDateTime()> now);
    // The charges not yet on the disk go there.
    ~RunLimits();
    RunLimits(const RunLimits&) = delete;
    RunLimits& operator=(const RunLimits&) = delete;

    struct Decision {
        enum Kind { Go, Wait, DailyLimit } kind = Go;
        // Wait: when the mail may go. DailyLimit: when the 24-hour budget has room again.
        QDateTime until;
        // Wait and DailyLimit: the line for the user ("In attesa del limite orario: riprende
        // alle 14:05").
        QString why;
        // Go: how many of the mail's recipients may go now, at least 1. Fewer than asked when
        // the hour's or the day's budget has less room left than the mail holds: the caller
        // sends that many and keeps the rest for the next mail, so that the budget is used to
        // the last recipient and a mail bigger than a whole limit never waits for ever.
        int room = 0;
    };
    // Before a mail of that many recipients: go now, wait until a time, or the daily budget
    // is spent. The mail that goes after a Go is spaced from the next one from that moment.
    Decision Before(int recipients) const;
    // After a mail went: the recipients the server took, and when the mail began to go out when
    // that was later than the Go (invalid: at the Go). False when the budget file could not be
    // written (the charge still counts for this run).
    bool Charge(int recipients, const QDateTime& started = {});
    // When the last of the mails left will have gone, waiting as the limits make the run
    // wait, each mail taking msPerMail to send; across a spent daily budget as if the run went
    // on as soon as the budget allows. It plays the rest of the run forward, so its cost grows
    // with the mails left: ask it for a display, not before every mail.
    QDateTime ExpectedEnd(int mailsLeft, int recipientsLeft, qint64 msPerMail = 0) const;

    // One mail or a group of mails at one time, with the sums of everything up to it.
    struct Entry {
        qint64 at = 0;
        int recipients = 0;
        int mails = 0;
        qint64 recipientsUpTo = 0;
        qint64 mailsUpTo = 0;
    };
    struct State {
        LimitSettings settings;
        std::vector<Entry> entries;
        // When the latest mail started, for the spacing of the next one.
        qint64 lastStart = -1;
    };

private:
    void load();
    bool rewrite() const;
    // The charges written so far to the disk, through that handle of the file (or one of its
    // own when -1).
    bool sync(int handle) const;

    State m_state;
    QString m_budgetPath;
    std::function<QDateTime()> m_now;
    // When the last Go was given: the start of the mail the next Charge counts.
    mutable qint64 m_goAt = -1;
    // The budget file waits for the disk at most this often while mails go one after the other;
    // the charges between are written, and go to the disk with the next sync, before a wait and
    // when the object goes.
    static constexpr std::chrono::seconds kSyncEvery{1};
    mutable std::optional<std::chrono::steady_clock::time_point> m_lastSync;
    mutable bool m_unsynced = false;
};
