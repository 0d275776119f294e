#pragma once

#include "app/AddressLists.h"
#include "app/MergeFields.h"
#include "app/ServerOptions.h"
#include "engine/Limits.h"
#include "engine/clsSendMail.h"

#include <QString>
#include <QStringList>

#include <QDateTime>
#include <QElapsedTimer>

#include <QMetaObject>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

class ParallelRun;
class RunJournal;
class RunLock;
class RunLimits;
class RunQueue;
struct RunConnection;
struct RunRecord;
struct RunRecipient;

// The mailing's inputs as read from their files, and the send run over the engine: batches,
// numbered subjects, the engine's set-up per mail, counter texts and the run's log record.
// No widgets: the window drives it, and so does vandoro-send.

// A run holds at most kMaxRunRecipients recipients; its counts are ints.
inline constexpr int kMaxPerMail = 100;


// The message text: every line of the file followed by CR LF. A file whose text is only
// blanks and line ends counts as empty; one holding NUL or another control character than tab,
// line end and form feed is no text (a binary file picked by mistake). HTML when the name ends
// in ".htm" or ".html", any letter case; plain text otherwise.
struct MessageFile {
    enum Outcome { Loaded, Unreadable, Empty, NotText };
    Outcome outcome = Loaded;
    QString text;
    bool asHtml = false;
};
MessageFile LoadMessageFile(const QString& path);

// The per-mail count written in a text: leading blanks skipped, then the leading digits.
// No digits read as 0.
int ReadCount(const QString& text);
// The per-mail count as a run uses it, always within 1..100.
int PerMailCount(const QString& text);
// Mails needed for n addresses, p to a mail (p is forced into 1..100).
int CountMails(qsizetype n, int p);
// One text per mail: the addresses of the mail joined with ";".
QStringList BuildBatches(const QStringList& addresses, int p);
// The subject of mail i (from 0): a final "#" becomes the mail's number.
QString MailSubject(const QString& subject, int i);
// "Mail inviate: k di n".
QString CounterText(int k, int n);
// True for the engine's Status text about a recipient the server refused inside a mail that
// went on to the others ("Recipient refused: <address> <reply>").
bool IsRecipientRefusal(const QString& status);
// "45% completato".
QString ProgressText(int percent);

// The user's messages about the inputs, shared by the window and vandoro-send.
namespace DeskMessages {
QString Unreadable(const QString& path);
QString TooManyAddresses(const QString& path);
QString EmptyMessage(const QString& path);
QString NotText(const QString& path);
QString InvalidExcluded(const QString& entry);
QString InvalidCount(qsizetype count);
QString NoValidAddress();
// The end of a run over a list without entries.
QString EmptyList();
// vandoro-send lists the refusals on standard error.
QString RefusedRecipientsOnStandardError(int count);
QString FailedMail(const QString& explanation);
// The run stopped on a failure that every later mail would meet too; the engine's explanation
// on one line.
QString PermanentFailure(const QString& explanation);
// A merge field of the subject, message or unsubscribe link that no column of the list names.
QString UnknownField(const QString& name);
// An unsubscribe link for blind-copy batches, or one that is not https.
QString UnsubscribeUrlInBatches();
QString UnsubscribeUrlNotHttps();
// The test send's outcome.
QString TestSent(const QString& address);
QString TestFailed(const QString& explanation);
QString LogNotWritten(const QString& reason);
// A mail of the run that the server did not take: "Mail 3 di 26: <explanation on one line>".
QString MailNotAccepted(int number, int count, const QString& explanation);
// Recipients that wait for another try: "Nuovo tentativo alle hh:mm per N destinatari".
QString RetryAt(const QDateTime& when, int recipients);
// A recipient that a resumed run leaves out: the server may have the mail already.
QString UncertainLeftOut(const QString& address);
// A run stopped by the user, with the mails the server accepted before.
QString Interrupted(int accepted);
// The recipients refused as unknown users that went to the exclusion list (added: how many were
// new, -1 when the list could not be written).
QString UnknownUsersExcluded(int added, const QString& path);
}

// What the sending limits say before a mail: go, wait until a time (saying why), or stop the
// run (the daily budget is spent).
struct LimitDecision {
    enum Kind { Go, Wait, Stop };
    Kind kind = Go;
    QDateTime until;
    QString why;
    // Go: how many of the mail's recipients may go now; 0 or more than the mail holds: all. The
    // rest stay due and go in the next mail.
    int room = 0;
};
// The limits consulted before each mail with the recipients about to go, and charged after it
// with the recipients the server took and when the mail began to go out (the engine's first
// step, which may come a while after the decision); expectedEnd gives when the recipients left will have
// gone under the limits, each mail taking msPerMail (it may be costly: the run asks it once
// per mail). Any may be empty.
struct LimitGate {
    std::function<LimitDecision(int recipients, const QDateTime& now)> before;
    std::function<void(int recipients, const QDateTime& started)> charge;
    std::function<QDateTime(int mailsLeft, int recipientsLeft, qint64 msPerMail)> expectedEnd;
};
// The gate of a run kept within these limits. RunLimits reads its own clock, which should be
// the run's; the times the gate is given are not used.
LimitGate LimitGateOf(std::shared_ptr<RunLimits> limits);

// The connection settings of an engine, as every engine of a parallel run takes them from the
// front end's own: the server options' connection part (port, security, certificates, DKIM),
// the time-outs and the connection tries. The login is set for each mail by the run.
struct EngineConnectionSettings {
    ServerOptions server;
    int connectTimeout = 0, messageTimeout = 0, connectRetry = 0;

    static EngineConnectionSettings Of(const clsSendMail& engine);
    void ApplyTo(clsSendMail& engine) const;
};

class SendRun {
public:
    // What every mail of the run is made of, read once when the run starts.
    struct Inputs {
        QString server;
        QString from;
        QString fromName;
        QString subject;
        QString message;
        bool asHtml = false;
        // An HTML message also goes as plain text (multipart/alternative).
        bool textPart = false;
        // The list headers of every mail; empty for none.
        QString unsubscribeMailto;
        QString listId;
        // One mail per recipient (each batch one address): the recipient in To:, with the name
        // of the list's "nome" or "name" column, and the merge fields of subject and message
        // replaced by the values of its row. Batches of blind copies otherwise.
        bool personal = false;
        // Personal mails: an https link that unsubscribes the recipient with one click; merge
        // fields allowed, their values percent-encoded.
        QString unsubscribeUrl;
        // Personal mails: the list's columns and, for each address in order, its row's values
        // (the run hands the values to its recipients: its own inputs() keep no rows).
        QString addressColumn;
        QStringList fieldNames;
        QList<QStringList> fields;
        QString attachment;
        // The login of the server options; the password is held in memory only.
        bool useAuthentication = false;
        QString username;
        QString password;
    };

    // What the front end learns while the run goes on. Any may be empty.
    struct Events {
        // Once each Send has returned, with the engine and the mail's number (from 0).
        std::function<void(clsSendMail&, int mail)> afterMail;
        // A ready Italian line for "Stato invio" or standard output.
        std::function<void(const QString& line)> notice;
        // The run has nothing to send before `until` (why says what it waits for): the front end
        // waits, letting events run, and answers false when the run must stop instead. Without
        // it the run does not wait: the recipients it would wait for stay pending.
        std::function<bool(const QDateTime& until, const QString& why)> wait;
    };

    enum class StopReason { None, Interrupted, PermanentFailure, DailyLimit, JournalFailure };

    // The recipients of the batches (";"-joined texts, as BuildBatches makes them), as many to
    // a mail as the first batch holds.
    SendRun(Inputs inputs, QStringList batches);
    // The addresses of the list in order, perMail to a mail (1 for personal mails).
    SendRun(Inputs inputs, const QStringList& addresses, int perMail);
    // A run resumed from its journal (see FindUnfinished): only pending and failed recipients
    // are sent; uncertain ones are told through notice when it starts. The password, never
    // journalled, is set with setPassword; OpenJournal goes on with the same journal.
    SendRun(const RunRecord& record, const QString& journalPath);
    ~SendRun();
    SendRun(const SendRun&) = delete;
    SendRun& operator=(const SendRun&) = delete;

    const Inputs& inputs() const { return m_inputs; }
    void setPassword(const QString& password) { m_inputs.password = password; }
    int perMail() const;
    // Mails of the run: those gone so far and those still needed for the recipients left.
    // Before the run, the number of batches.
    int MailCount() const;
    // Mails the server accepted in this run (a resumed run: since it resumed).
    int Accepted() const { return m_accepted; }
    // Mails the server did not take.
    int FailedMails() const { return m_failedMails; }
    // Recipients the server refused inside mails it then accepted.
    int RefusedRecipients() const { return m_refusedRecipients; }
    // "Mail inviate: 23 di 26", with ", 3 non accettate" once some mail failed, and ", fine
    // prevista alle 16:40" while there is an expected end worth saying.
    QString CounterText() const;
    // When the recipients left will have gone, while limits or waits for retries make it worth
    // saying (invalid otherwise): reckoned when the run starts and after each mail.
    QDateTime ExpectedEnd() const { return m_expectedEnd; }

    void setRetryPolicy(int retries, int delaySeconds);
    void setLimits(LimitGate limits) { m_limits = std::move(limits); }
    // The clock of the run's decisions (retries, limits, journal times); tests give a fake one.
    void setClock(std::function<QDateTime()> now) { m_now = std::move(now); }

    // Takes the lock of the runs and writes the journal's head (a resumed run: goes on with its
    // journal) before anything is sent. False with the Italian reason: another run holds the
    // lock, or the journal cannot be written; then the run must not start. Without it the run
    // keeps no journal.
    bool OpenJournal(const RunConnection& connection, QString& error);
    // The journal's file; empty without one.
    QString JournalPath() const;

    // The engine's properties for mail i of the batches, assigned in their fixed order.
    void SetUp(clsSendMail& engine, int i) const;
    // The merge values of the list's recipient i in personal mails.
    MergeValues Recipient(int i) const;

    // Calls f with the engine; false when there is no engine any more and the run must stop.
    using EngineCall = std::function<bool(const std::function<void(clsSendMail&)>&)>;
    // Sends a mail to the due recipients in list order until every one is decided, waiting
    // (through events.wait) for retries and limits. Stops early when Stop() was called, the
    // engine went away, a mail failed in a way the engine marks permanent, the daily limit is
    // spent or the journal cannot be written; the undecided recipients then stay pending.
    void Execute(const EngineCall& call, const Events& events);
    // Makes one engine of a parallel run, in the thread that will use it: the connection's
    // settings given, the front end's slots connected (they run in that thread).
    using EngineMaker = std::function<std::unique_ptr<clsSendMail>()>;
    // Execute over `connections` engines at once, each in a thread of its own sending its own
    // mails of the run (ParallelRun.cpp). Counts, journal, retries and limits stay the run's
    // one set, changed under one lock; events.notice and events.afterMail are called under it
    // too, one at a time, from the sending threads. Waits happen inside (events.wait only says
    // whether the run may wait at all). Returns once every thread has ended.
    void ExecuteParallel(int connections, const EngineMaker& makeEngine, const Events& events);
    // The run as before retries: each failed recipient fails at once.
    void Execute(const EngineCall& call, const std::function<void(clsSendMail&, int)>& afterMail);
    // Sends mail 0 as the run would build it (in personal mails, with the first recipient's
    // merge fields) to address alone, in To:, its subject prefixed "[Prova] ". Nothing is
    // counted and nothing logged. False, with the engine's explanation, when the server did
    // not take it.
    bool SendTest(const EngineCall& call, const QString& address, QString& failure) const;
    // Ends the run: a mail under way is interrupted cleanly (no half mail is left accepted).
    // Safe to call from a slot while Execute waits in the engine.
    void Stop();
    bool Stopped() const { return m_stopped; }
    StopReason stopReason() const { return m_stopReason; }
    // The run stopped after a mail whose failure would meet every later one the same way (a
    // login refused, a message too big); PermanentFailure is the engine's explanation.
    bool StoppedByPermanentFailure() const { return m_stopReason == StopReason::PermanentFailure; }
    const QString& PermanentFailure() const { return m_permanentFailure; }
    // The journal could not be written; its reason.
    QString JournalError() const;

    // Recipients of the whole run in list order, with their states.
    const QList<RunRecipient>& recipients() const;
    int CountRecipients(int state) const;
    // Every recipient accepted.
    bool AllAccepted() const;
    // The recipients the server refused as unknown users, in list order, each once.
    QStringList UnknownUsers() const;
    // The end of the run in a few lines: why it ended and the recipients by outcome.
    QString SummaryText() const;
    // The CSV of every recipient's outcome; false with the reason when it could not be written.
    bool WriteReport(const QString& path, QString& reason) const;

    // Appends the run's record (mails accepted so far, subject as typed, the time given) to the
    // send log, once per run: a later call does nothing and succeeds. False, with the reason,
    // when the log could not be written.
    bool WriteLog(const QDateTime& when, QString& reason);
    bool LogWritten() const { return m_logWritten; }

    // The most recent unfinished run's journal, read, and its path; nothing when there is none.
    // A journal that cannot be read, more recent than any unfinished one, gives its reason in
    // error, its path in path, and nothing: the run it held cannot be accounted for.
    static std::optional<RunRecord> FindUnfinished(QString& path, QString& error);
    // "Riprendi l'invio interrotto del <data>: <n> destinatari su <N> ancora da servire".
    static QString ResumeOffer(const RunRecord& record);
    // The record of a new run to the recipients the journal's run gave up on (temporary
    // failures), with that run's inputs; false with the reason when there are none.
    static bool FailedOf(const RunRecord& previous, RunRecord& next, QString& error);

private:
    friend class ParallelRun;
    QString SubjectOf(const QList<int>& mail) const;
    void SetUpMail(clsSendMail& engine, const QList<int>& mail) const;
    void SendMail(clsSendMail& engine, const QList<int>& mail, const Events& events);
    // Before a mail goes: when its recipients are not all covered by a reservation on the disk,
    // reserves them with those of the next mails (passOver: recipients another connection has
    // taken), at the cost of one sync. False when the journal could not be written.
    bool Reserve(const QList<int>& mail, const std::function<bool(int)>& passOver = {});
    // Before the run waits until `until` (a retry, the limits): the reservations left end (but
    // those of recipients passOver names), so that a power cut during the wait leaves none of
    // them uncertain. A failed write is found before the next mail.
    void ReleaseBeforeWait(const QDateTime& until, const std::function<bool(int)>& passOver = {});
    // What the engine said of a mail, applied to the run: queue, counts, notices, journal,
    // limits, afterMail. accepted: the server took it; failure: the engine's explanation
    // otherwise; permanent: every later mail would meet it.
    void SettleMail(clsSendMail& engine, const QList<int>& mail, bool accepted, const QString& failure,
                    bool permanent, const QList<clsSendMail::RecipientOutcome>& outcomes, int refusedHere,
                    const QDateTime& started, const Events& events);
    // Personal mails leave each mail in flight on the engine until the next one has gone behind
    // it (clsSendMail::PipelineMails): the run settles it when the engine's TransactionSettled
    // comes. Returns the connection to that signal.
    QMetaObject::Connection PipelineMails(clsSendMail& engine, const Events& events);
    // The engine's TransactionSettled, under the run's lock in a parallel run.
    void SettleInFlight(clsSendMail& engine, const QList<clsSendMail::RecipientOutcome>& outcomes, const QString& failure,
                        bool permanent, const Events& events);
    // A mail the engine still holds in flight when it can no longer tell: uncertain.
    void SettleLeftInFlight(clsSendMail& engine, const Events& events);
    // Recipients of the mails in flight on every engine, and whether this engine holds one.
    int InFlightRecipients() const;
    bool HasInFlight(const clsSendMail& engine) const { return m_inFlight.count(&engine) != 0; }
    // A parallel run's threads look again at the run; under its lock.
    void NotifyParallel();
    void Finish(StopReason reason);
    void UpdateExpectedEnd();
    // Interrupts every engine of a parallel run; under its lock.
    void InterruptParallel();
    void Notice(const Events& events, const QString& line) const;
    QDateTime Now() const { return m_now ? m_now() : QDateTime::currentDateTime(); }

    Inputs m_inputs;
    std::unique_ptr<RunQueue> m_queue;
    LimitGate m_limits;
    std::function<QDateTime()> m_now;
    std::unique_ptr<RunLock> m_lock;
    std::unique_ptr<RunJournal> m_journal;
    // The journal's head: when the run began and where its journal is (a resumed run).
    QDateTime m_started;
    QString m_resumePath;
    // Mails gone before this run resumed, and those the server took then.
    int m_mailsBefore = 0;
    int m_acceptedBefore = 0;
    int m_mailsSent = 0;
    // Time spent sending the mails of this run, by the run's clock, for the expected end.
    qint64 m_sendingMs = 0;
    // Connections sending at once: the mails' sending times overlap that many times.
    int m_connections = 1;
    QDateTime m_expectedEnd;
    int m_accepted = 0;
    int m_failedMails = 0;
    int m_refusedRecipients = 0;
    bool m_stopped = false;
    StopReason m_stopReason = StopReason::None;
    QString m_permanentFailure;
    bool m_logWritten = false;
    // The engine while a Send is under way, for Stop.
    clsSendMail* m_sending = nullptr;
    QStringList m_uncertainAtStart;
    // The mail each engine holds in flight (see PipelineMails): its recipients, those refused
    // inside it and when it began, kept until it is settled.
    struct InFlightMail {
        QList<int> mail;
        int refusedHere = 0;
        QDateTime started;
    };
    std::map<const clsSendMail*, InFlightMail> m_inFlight;
    // The journal's last reservation (Reserve): since when it holds, the mails it covered and
    // how long its sync took; they size the next one.
    QElapsedTimer m_reserveClock;
    int m_reservedMails = 0;
    double m_reserveSyncMs = 0;
    // The engine whose mail under way was interrupted because settling its mail in flight
    // stopped the run: that mail is cut short, not failed.
    const clsSendMail* m_stoppedBySettle = nullptr;
    // A parallel run: the lock over the run's state, let go by a thread while its engine sends,
    // and the threads' engines for Stop.
    std::mutex* m_shared = nullptr;
    ParallelRun* m_parallel = nullptr;
};
