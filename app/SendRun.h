#pragma once

#include "app/AddressLists.h"
#include "app/MergeFields.h"
#include "engine/Limits.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class clsSendMail;
class QDateTime;

// The mailing's inputs as read from their files, and the send run over the engine: batches,
// numbered subjects, the engine's set-up per mail, counter texts and the run's log record.
// No widgets: the window drives it, and so does vandoro-send.

// Entry and mail counts are 16-bit, as the window shows them (kMaxListEntries).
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
qint16 CountMails(qsizetype n, int p);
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
// The window lists the refusals in "Stato invio"; vandoro-send on standard error.
QString RefusedRecipients(int count);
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
// A failed mail of a run, as "Stato invio" lists it: "Mail 3 di 26: " and the explanation on
// one line.
QString MailFailed(int mail, int mails, const QString& explanation);
// The window's one message at the end of a run with failed mails or refused recipients.
QString RunSummary(int accepted, int mails, int failed, int refusedRecipients);
// A run stopped by the user, with the mails the server accepted before.
QString Interrupted(int accepted);
}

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
        // Personal mails: the list's columns and, for each address in order, its row's values.
        QString addressColumn;
        QStringList fieldNames;
        QList<QStringList> fields;
        QString attachment;
        // The login of the server options; the password is held in memory only.
        bool useAuthentication = false;
        QString username;
        QString password;
    };

    SendRun(Inputs inputs, QStringList batches);

    const Inputs& inputs() const { return m_inputs; }
    const QStringList& batches() const { return m_batches; }
    qint16 MailCount() const { return static_cast<qint16>(m_batches.size()); }
    qint16 Accepted() const { return m_accepted; }
    // Recipients the server refused inside mails it then accepted.
    int RefusedRecipients() const { return m_refusedRecipients; }
    QString CounterText() const { return ::CounterText(m_accepted, MailCount()); }

    // The engine's properties for mail i, assigned in their fixed order.
    void SetUp(clsSendMail& engine, int i) const;
    // The merge values of mail i's recipient in personal mails.
    MergeValues Recipient(int i) const;

    // Calls f with the engine; false when there is no engine any more and the run must stop.
    using EngineCall = std::function<bool(const std::function<void(clsSendMail&)>&)>;
    // Sends every mail in order, counting those the server accepted and the recipients it
    // refused. afterMail runs with the engine once each Send has returned. Stops early when
    // Stop() was called, the engine went away, or a mail failed in a way the engine marks
    // permanent (see PermanentFailure).
    void Execute(const EngineCall& call, const std::function<void(clsSendMail&, int)>& afterMail);
    // Sends mail 0 as the run would build it (in personal mails, with the first recipient's
    // merge fields) to address alone, in To:, its subject prefixed "[Prova] ". Nothing is
    // counted and nothing logged. False, with the engine's explanation, when the server did
    // not take it.
    bool SendTest(const EngineCall& call, const QString& address, QString& failure) const;
    void Stop() { m_stopped = true; }
    bool Stopped() const { return m_stopped; }
    // The run stopped after a mail whose failure would meet every later one the same way (a
    // login refused, a message too big); PermanentFailure is the engine's explanation.
    bool StoppedByPermanentFailure() const { return m_stoppedByPermanentFailure; }
    const QString& PermanentFailure() const { return m_permanentFailure; }

    // Appends the run's record (mails accepted so far, subject as typed, the time given) to the
    // send log, once per run: a later call does nothing and succeeds. False, with the reason,
    // when the log could not be written.
    bool WriteLog(const QDateTime& when, QString& reason);
    bool LogWritten() const { return m_logWritten; }

private:
    Inputs m_inputs;
    QStringList m_batches;
    qint16 m_accepted = 0;
    int m_refusedRecipients = 0;
    bool m_stopped = false;
    bool m_stoppedByPermanentFailure = false;
    QString m_permanentFailure;
    bool m_logWritten = false;
};
