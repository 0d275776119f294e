#pragma once

#include "app/RunQueue.h"
#include "app/SendRun.h"

#include <QDateTime>
#include <QFile>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

// The journal of a run: one file per run in "<user's data folder>/Vandoro/runs/", holding the
// run's frozen inputs and, line by line, every change of a recipient's state. After a crash it
// tells who has the mail, who does not and who may (in flight: uncertain), so that a resumed run
// mails nobody twice.
//
// Every line is written at once (a crash of the process loses none: what write(2) handed to the
// system is read back by every later reader until the machine restarts, synced or not), but
// only what must be on the disk before the server may take a mail waits for the disk
// (fdatasync). Before a mail's final "." goes, its recipients are covered by a reservation on
// the disk: one line, synced, covering that mail and the next ones the run would send
// (SendRun::Reserve sizes it), so that one sync serves many mails. The "in flight"
// line written before the "." then waits for the disk only for recipients no reservation covers.
// Outcomes and "m" lines reach the disk with the next sync: a reservation, the end line or the
// journal's closing.
//
// Read back, a recipient whose last line is a reservation never had its "." if the journal was
// last written in the boot that reads it (its in-flight line would be there): pending. After a
// restart (a power cut, a kernel crash) the in-flight line may have been lost with the page
// cache: uncertain. A power cut thus leaves uncertain at most the recipients of the last
// reservation, never one accepted without the server's word and never one to be sent again.
// The end line voids the reservations left: no "." goes after it.
//
// The file: a version line, one line of the inputs as JSON, then one JSON array per line:
//   ["b", boot]                             the boot of the process that writes from here on
//                                           (BootId), with the head and the resume line;
//                                           journals without it: boot unknown
//   ["r", index, state, attempts, code, reply, changed (ms), not before (ms or -1)]
//   ["v", [first, last], ...]               recipients reserved (ranges of indexes, inclusive)
//   ["m", mail number, accepted (0/1)]      a mail that went (or failed)
//   ["s", time (ms)]                        the run resumed
//   ["e", reason, time (ms)]                the run ended (it may still have pending ones)
// A last line without its line end is a write a crash cut short and is ignored.

// The engine's settings a run was made with, beyond the inputs of every mail; the password is
// never among them.
struct RunConnection {
    int port = 25;
    int tlsMode = 0;
    QString caFile;
    QString dkimDomain;
    QString dkimSelector;
    QString dkimKeyFile;
    QString username;
};

// Everything a journal holds, as read back.
struct RunRecord {
    QDateTime started;
    // Without the password; the fields are in the recipients.
    SendRun::Inputs inputs;
    int perMail = 1;
    RunConnection connection;
    QList<RunRecipient> recipients;
    // Mails gone out so far (the next mail's number is mails + 1), and those the server took.
    int mails = 0;
    int mailsAccepted = 0;
    // The reason of the last end line; empty while the run has not ended in order.
    QString endReason;
    // The boot the journal was last written in; empty when unknown (older journals).
    QString boot;
    // Recipients whose last line is a reservation, read as pending (reserved in this boot) or
    // uncertain: a run that goes on with the journal writes their state again.
    QList<int> reserved;

    // Recipients still to be served: pending, in flight (uncertain once read back) aside.
    int Waiting() const;
    int Count(RunRecipient::State state) const;
    // Some recipient still waits for the mail: a run to resume.
    bool Unfinished() const;
};

// One run at a time: the exclusive lock on "runs/lock", held as long as the object lives. The
// system drops it when the process ends, however it ends.
class RunLock {
public:
    // The lock, or nothing with the Italian reason (another run holds it).
    static std::unique_ptr<RunLock> Acquire(QString& error);
    ~RunLock();
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;

private:
    explicit RunLock(int fd) : m_fd(fd) {}
    int m_fd = -1;
};

class RunJournal {
public:
    static constexpr int kVersion = 1;

    // "<data folder>/Vandoro/runs", made when missing.
    static QString Folder();

    // A new journal for a run, its inputs and the boot line on the disk before it returns; nothing, with the
    // Italian reason, when it cannot be written.
    static std::unique_ptr<RunJournal> Create(const RunRecord& record, QString& error);
    // An existing journal to go on with (a resumed run); the caller has read it. Its boot line
    // comes with WriteResumed (or the first reservation), after the lines that restate what the
    // journal held: the states read under another process's boot line are this boot's reading.
    static std::unique_ptr<RunJournal> Continue(const QString& path, QString& error);
    // Reads a journal; false with the Italian reason when it cannot be used (unreadable,
    // corrupt, another version). Never used to send then.
    static bool Read(const QString& path, RunRecord& record, QString& error);

    struct Entry {
        QString path;
        // Invalid when the journal could not be read; error says why.
        QDateTime started;
        QString subject;
        int total = 0;
        int accepted = 0;
        int refused = 0;
        int failed = 0;
        int uncertain = 0;
        int waiting = 0;
        bool unfinished = false;
        QString error;
    };
    // Every journal, the most recent first.
    static QList<Entry> List();
    // Removes a journal; false with the Italian reason when it could not be removed.
    static bool Remove(const QString& path, QString& error);
    // The most recent journal, read: nothing when there is none, a journal that cannot be read
    // with its error.
    static std::optional<Entry> MostRecent();

    ~RunJournal();

    const QString& path() const { return m_path; }
    // A write failed (a full disk): the run must stop before its next mail.
    bool failed() const { return !m_error.isEmpty(); }
    const QString& error() const { return m_error; }

    // The recipients' states as they are now, one line each; on the disk before it returns
    // when one of them is in flight and not covered by a reservation (or sync is asked), else
    // written for the next sync. A line written for a recipient ends its reservation.
    bool WriteStates(const RunQueue& queue, const QList<int>& indexes, bool sync = false);
    // Reserves the recipients not yet covered, on the disk before it returns: their final "."
    // may go then without waiting for the disk.
    bool Reserve(const QList<int>& indexes);
    // Ends the reservations left (but those passOver names), the recipients' states on the
    // disk before it returns: a run about to wait leaves nothing reserved that a power cut
    // meanwhile would turn uncertain.
    bool Release(const RunQueue& queue, const std::function<bool(int)>& passOver = {});
    bool Covered(int index) const { return index >= 0 && size_t(index) < m_covered.size() && m_covered[size_t(index)]; }
    // Written for the next sync.
    bool WriteMail(int number, bool accepted);
    // On the disk before they return; the resume line with this boot's line.
    bool WriteResumed(const QDateTime& when);
    bool WriteEnd(const QString& reason, const QDateTime& when);

private:
    // Written: handed to the system, on the disk with the next sync. Synced: on the disk, with
    // everything written before, when Append returns.
    enum class Durability { Written, Synced };

    RunJournal(const QString& path, std::unique_ptr<QFile> file) : m_path(path), m_file(std::move(file)) {}
    bool Append(const QByteArray& lines, Durability durability);

    QString m_path;
    std::unique_ptr<QFile> m_file;
    QString m_error;
    // Lines were written since the last sync.
    bool m_unsynced = false;
    // This process wrote its boot line.
    bool m_bootWritten = false;
    // By index: reserved on the disk, and no line written for it since.
    std::vector<bool> m_covered;
};
