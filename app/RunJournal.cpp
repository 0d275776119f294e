/*
 * Writes the journal of a send run line by line and replays it later to tell where each recipient
 * stands. Create and Continue return an object whose writers build JSON lines and pass them to
 * Append, which alone adds lines, syncs them and records a failure. Read goes the other way:
 * readInputs takes the head, applyLine replays the changes in order, and the reservations still
 * open are settled last, by comparing boots. m_covered mirrors in memory the reservations this
 * object has synced and decides whether an in-flight line must wait for the disk. RunLock stands
 * apart: no journal method takes or checks it.
 */
#include "app/RunJournal.h"

#include "platform/BootId.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

#include <algorithm>

#include <cerrno>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

const QByteArray kVersionLine = QByteArrayLiteral("vandoro-journal ");
const QString kSuffix = QStringLiteral(".journal");

// A name's position is the numeric value of its state, both in writing and in reading back, so the
// order must follow RunRecipient::State. The words are stored in the files: after a change to one,
// applyLine refuses the lines that hold the old word.
const char* const kStateNames[] = {"pending", "inflight", "accepted", "refused", "failed", "uncertain"};

QString stateName(RunRecipient::State state)
{
    return QString::fromLatin1(kStateNames[int(state)]);
}

// Turns the position of the name back into the enum. An unknown name gives nullopt, on which
// applyLine refuses the line and Read the whole journal.
std::optional<RunRecipient::State> stateOf(const QString& name)
{
    for (int i = 0; i < int(std::size(kStateNames)); ++i)
        if (name == QLatin1String(kStateNames[i]))
            return RunRecipient::State(i);
    return std::nullopt;
}

// -1 stands for no time. timeOf turns it, like other negative numbers and values that are not
// numbers, back into an invalid QDateTime.
qint64 msOf(const QDateTime& time)
{
    return time.isValid() ? time.toMSecsSinceEpoch() : -1;
}

QDateTime timeOf(const QJsonValue& value)
{
    const qint64 ms = qint64(value.toDouble(-1));
    return ms < 0 ? QDateTime() : QDateTime::fromMSecsSinceEpoch(ms);
}

// JSON escapes a line end inside a string, so a server reply of several lines still takes one line
// of the file and Read can split the file at its line ends.
QByteArray line(const QJsonArray& array)
{
    return QJsonDocument(array).toJson(QJsonDocument::Compact) + '\n';
}

QJsonArray strings(const QStringList& list)
{
    return QJsonArray::fromStringList(list);
}

// A value that is no array gives an empty list. An element that is no string becomes an empty one
// instead of being dropped, so the elements after it keep their positions.
QStringList stringsOf(const QJsonValue& value)
{
    QStringList list;
    for (const QJsonValue& v : value.toArray())
        list.append(v.toString());
    return list;
}

// The head without its recipients: their array is written on its own (see headLine).
QJsonObject inputsObject(const RunRecord& record)
{
    const SendRun::Inputs& in = record.inputs;
    QJsonObject inputs{
        {"server", in.server},
        {"from", in.from},
        {"fromName", in.fromName},
        {"subject", in.subject},
        {"message", in.message},
        {"asHtml", in.asHtml},
        {"textPart", in.textPart},
        {"unsubscribeMailto", in.unsubscribeMailto},
        {"listId", in.listId},
        {"personal", in.personal},
        {"unsubscribeUrl", in.unsubscribeUrl},
        {"addressColumn", in.addressColumn},
        {"fieldNames", strings(in.fieldNames)},
        {"attachment", in.attachment},
        {"useAuthentication", in.useAuthentication},
        {"username", in.username},
    };
    const RunConnection& c = record.connection;
    const QJsonObject connection{
        {"port", c.port},
        {"tlsMode", c.tlsMode},
        {"caFile", c.caFile},
        {"dkimDomain", c.dkimDomain},
        {"dkimSelector", c.dkimSelector},
        {"dkimKeyFile", c.dkimKeyFile},
        {"username", c.username},
    };
    // The empty "recipients" array must stay: writeHeadLine searches for its text to find the
    // place where the list goes.
    return QJsonObject{{"started", msOf(record.started)}, {"perMail", record.perMail}, {"inputs", inputs},
                       {"connection", connection}, {"recipients", QJsonArray()}};
}

// The version line and the head's line, as QJsonDocument would write the whole head, with each
// recipient's [address, fields] written straight into the line: a document holding every
// recipient at once costs several times the list in memory, for a moment, at a run's start. The
// line is handed to write in pieces of about 64 KB, so that it is never held whole either.
bool writeHeadLine(const RunRecord& record, const std::function<bool(const QByteArray&)>& write)
{
    constexpr qsizetype kPieceBytes = 64 * 1024;
    const QByteArray head = QJsonDocument(inputsObject(record)).toJson(QJsonDocument::Compact);
    static const QByteArray empty = QByteArrayLiteral("\"recipients\":[]");
    // Index of the closing bracket of the empty array. The searched text is 15 bytes long, so a
    // match at byte 900 gives 914: first(914) ends with "[" and sliced(914) goes on from "]" with
    // the rest of the head.
    const qsizetype at = head.lastIndexOf(empty) + empty.size() - 1;
    QByteArray piece;
    piece.reserve(kPieceBytes + 1024);
    piece += kVersionLine + QByteArray::number(RunJournal::kVersion) + '\n';
    piece.append(QByteArrayView(head).first(at));
    bool first = true;
    for (const RunRecipient& r : record.recipients) {
        // Tracked apart from piece, which is emptied between writes: a recipient that opens a new
        // piece still needs the comma before it.
        if (!first)
            piece += ',';
        first = false;
        piece += QJsonDocument(QJsonArray{r.address, strings(r.fields)}).toJson(QJsonDocument::Compact);
        if (piece.size() >= kPieceBytes) {
            if (!write(piece))
                return false;
            piece.clear();
        }
    }
    // The rest of the head closes the array even when there are no recipients, and the last write
    // carries whatever had not yet reached the size of a piece.
    piece.append(QByteArrayView(head).sliced(at));
    piece += '\n';
    return write(piece);
}

// Refuses a head whose inputs or connection are missing or empty, whose perMail is not between 1
// and kMaxPerMail, or that has a recipient without an address. Other missing keys do not refuse
// it: they read as empty, false, zero or, for the port, 25. On false the record may be partly
// filled.
bool readInputs(const QJsonObject& object, RunRecord& record)
{
    const QJsonObject in = object.value("inputs").toObject();
    const QJsonObject c = object.value("connection").toObject();
    const QJsonValue recipients = object.value("recipients");
    if (in.isEmpty() || c.isEmpty() || !recipients.isArray() || !object.value("perMail").isDouble())
        return false;
    record.started = timeOf(object.value("started"));
    record.perMail = object.value("perMail").toInt();
    SendRun::Inputs& inputs = record.inputs;
    inputs.server = in.value("server").toString();
    inputs.from = in.value("from").toString();
    inputs.fromName = in.value("fromName").toString();
    inputs.subject = in.value("subject").toString();
    inputs.message = in.value("message").toString();
    inputs.asHtml = in.value("asHtml").toBool();
    inputs.textPart = in.value("textPart").toBool();
    inputs.unsubscribeMailto = in.value("unsubscribeMailto").toString();
    inputs.listId = in.value("listId").toString();
    inputs.personal = in.value("personal").toBool();
    inputs.unsubscribeUrl = in.value("unsubscribeUrl").toString();
    inputs.addressColumn = in.value("addressColumn").toString();
    inputs.fieldNames = stringsOf(in.value("fieldNames"));
    inputs.attachment = in.value("attachment").toString();
    inputs.useAuthentication = in.value("useAuthentication").toBool();
    inputs.username = in.value("username").toString();
    RunConnection& connection = record.connection;
    connection.port = c.value("port").toInt(25);
    connection.tlsMode = c.value("tlsMode").toInt();
    connection.caFile = c.value("caFile").toString();
    connection.dkimDomain = c.value("dkimDomain").toString();
    connection.dkimSelector = c.value("dkimSelector").toString();
    connection.dkimKeyFile = c.value("dkimKeyFile").toString();
    connection.username = c.value("username").toString();
    for (const QJsonValue& value : recipients.toArray()) {
        const QJsonArray pair = value.toArray();
        if (pair.size() != 2 || !pair.at(0).isString() || pair.at(0).toString().isEmpty())
            return false;
        RunRecipient r;
        r.address = pair.at(0).toString();
        r.fields = stringsOf(pair.at(1));
        record.recipients.append(r);
    }
    // The head keeps the fields with their recipient only, so the inputs get them back here, in
    // the recipients' order.
    for (const RunRecipient& r : std::as_const(record.recipients))
        inputs.fields.append(r.fields);
    return record.perMail >= 1 && record.perMail <= kMaxPerMail;
}

// One change line applied to the record, reserved telling by index whose last line is a
// reservation; false when it makes no sense.
bool applyLine(const QJsonArray& a, RunRecord& record, std::vector<bool>& reserved)
{
    // A line must match both a kind and its length ("v" takes a varying number of ranges); what
    // fits no branch reaches the final false. Later lines override earlier ones, so they must be
    // applied in the order of the file.
    const QString kind = a.at(0).toString();
    if (kind == u"r" && a.size() == 8) {
        const int i = a.at(1).toInt(-1);
        const auto state = stateOf(a.at(2).toString());
        if (i < 0 || i >= record.recipients.size() || !state)
            return false;
        // Whatever state the line carries, it ends the reservation for this recipient; a later "v"
        // line can open a new one.
        reserved[size_t(i)] = false;
        RunRecipient& r = record.recipients[i];
        r.state = *state;
        r.attempts = a.at(3).toInt();
        r.code = a.at(4).toString();
        r.reply = a.at(5).toString();
        r.changed = timeOf(a.at(6));
        r.notBefore = timeOf(a.at(7));
        return true;
    }
    if (kind == u"m" && a.size() == 3) {
        // The highest mail number counts, while acceptances add up line by line: ["m",3,1] and
        // then ["m",4,0] on a fresh record give mails 4 and mailsAccepted 1.
        record.mails = std::max(record.mails, a.at(1).toInt());
        record.mailsAccepted += a.at(2).toInt() ? 1 : 0;
        return true;
    }
    if (kind == u"s" && a.size() == 2) {
        // The run is under way again, so the earlier end no longer holds until another end line
        // follows.
        record.endReason.clear();
        return true;
    }
    if (kind == u"e" && a.size() == 3) {
        record.endReason = a.at(1).toString();
        // Every mail was settled before the end: what is still reserved never went.
        std::fill(reserved.begin(), reserved.end(), false);
        return true;
    }
    if (kind == u"b" && a.size() == 2 && a.at(1).isString()) {
        // The last boot line speaks for the whole file, even for reservations written before it;
        // WriteResumed tells what order this asks of a resumed run.
        record.boot = a.at(1).toString();
        return true;
    }
    if (kind == u"v") {
        for (qsizetype k = 1; k < a.size(); ++k) {
            const QJsonArray range = a.at(k).toArray();
            const int first = range.at(0).toInt(-1);
            const int last = range.at(1).toInt(-1);
            // Reading before the size is checked is fine: at() past the end of a QJsonArray gives
            // an undefined value, which toInt turns into -1.
            if (range.size() != 2 || first < 0 || last < first || last >= record.recipients.size())
                return false;
            // The last index is inclusive in the file but std::fill stops before its end, hence
            // the + 1: ["v",[0,2],[5,5]] marks 0, 1, 2 and 5.
            std::fill(reserved.begin() + first, reserved.begin() + last + 1, true);
        }
        return true;
    }
    return false;
}

QByteArray bootLine()
{
    return line(QJsonArray{"b", BootId()});
}

// The reservation line: the indexes, ascending, as ranges.
QByteArray reserveLine(QList<int> indexes)
{
    // Sorting puts neighbours side by side, and the <= below lets a repeated index join its range:
    // 7, 3, 4, 5 becomes 3, 4, 5, 7 and gives ["v",[3,5],[7,7]].
    std::sort(indexes.begin(), indexes.end());
    QJsonArray a{"v"};
    for (qsizetype k = 0; k < indexes.size();) {
        qsizetype last = k;
        while (last + 1 < indexes.size() && indexes.at(last + 1) <= indexes.at(last) + 1)
            ++last;
        a.append(QJsonArray{indexes.at(k), indexes.at(last)});
        k = last + 1;
    }
    return line(a);
}

QString corrupt(const QString& path)
{
    return QStringLiteral("Il registro dell'invio \"%1\" è danneggiato e non può essere usato: nessuna mail è "
                          "stata inviata in base a esso. Si può cominciare un nuovo invio.")
        .arg(path);
}

// Makes the file's name in its folder durable too.
void syncFolder(const QString& folder)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}

int RunRecord::Count(RunRecipient::State state) const
{
    return int(std::count_if(recipients.cbegin(), recipients.cend(),
                             [state](const RunRecipient& r) { return r.state == state; }));
}

// Failed recipients count here but not in Unfinished: 2 pending and 3 failed give 5, while 3
// failed alone give 3 and a run that is not unfinished. Entry::waiting in List is the pending ones
// alone.
int RunRecord::Waiting() const
{
    return Count(RunRecipient::Pending) + Count(RunRecipient::Failed);
}

bool RunRecord::Unfinished() const
{
    return Count(RunRecipient::Pending) > 0;
}

std::unique_ptr<RunLock> RunLock::Acquire(QString& error)
{
    const QString path = QDir(RunJournal::Folder()).filePath(QStringLiteral("lock"));
    // O_CLOEXEC keeps the descriptor out of programs this process may start; one that inherited it
    // would hold the lock on after the run. The file stays in place afterwards, since the lock and
    // not the file's existence marks a run.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = QStringLiteral("Impossibile aprire il file di blocco degli invii %1: %2")
                    .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return nullptr;
    }
    // LOCK_NB makes a second run fail at once with a message instead of waiting for the first to
    // end.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        error = QStringLiteral("Un altro invio è in corso (in una finestra di Vandoro o con vandoro-send): se ne può "
                               "fare uno alla volta. Riprova quando è finito.");
        return nullptr;
    }
    return std::unique_ptr<RunLock>(new RunLock(fd));
}

RunLock::~RunLock()
{
    // Closing the descriptor releases the lock, so the object must outlive the last write of the
    // run it protects.
    if (m_fd >= 0)
        ::close(m_fd);
}

QString RunJournal::Folder()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
                           + QStringLiteral("/Vandoro/runs");
    QDir().mkpath(folder);
    return folder;
}

std::unique_ptr<RunJournal> RunJournal::Create(const RunRecord& record, QString& error)
{
    const QString folder = Folder();
    const QString stem = record.started.toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
    // Two runs begun in the same millisecond (one after the other) keep the order of their names.
    QString path;
    // The empty path forces a first pass, so names start at -001 and move to -002 when that one is
    // taken. The padding with zeros keeps them in order when List sorts by name.
    for (int n = 1; path.isEmpty() || QFileInfo::exists(path); ++n)
        path = QDir(folder).filePath(QStringLiteral("%1-%2").arg(stem).arg(n, 3, 10, QChar(u'0')) + kSuffix);
    auto file = std::make_unique<QFile>(path);
    // NewOnly refuses a file that appeared since the check above, so no existing journal is
    // overwritten.
    if (!file->open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        error = QStringLiteral("Impossibile creare il registro dell'invio %1: %2").arg(path, file->errorString());
        return nullptr;
    }
    std::unique_ptr<RunJournal> journal(new RunJournal(path, std::move(file)));
    // Set because the boot line is written below, together with the head; otherwise the first
    // Reserve would write it again.
    journal->m_bootWritten = true;
    // The head goes out in pieces and reaches the disk with the boot line: a crash before that
    // leaves a journal that does not read, written before anything was sent.
    const auto write = [&journal](const QByteArray& piece) { return journal->Append(piece, Durability::Written); };
    if (!writeHeadLine(record, write) || !journal->Append(bootLine(), Durability::Synced)) {
        error = journal->error();
        return nullptr;
    }
    // fdatasync covers the content of the file, not its entry in the folder. Without this step a
    // power cut could leave the new journal's bytes on the disk with no name to find them by.
    syncFolder(folder);
    return journal;
}

std::unique_ptr<RunJournal> RunJournal::Continue(const QString& path, QString& error)
{
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::ReadWrite)) {
        error = QStringLiteral("Impossibile scrivere il registro dell'invio %1: %2").arg(path, file->errorString());
        return nullptr;
    }
    // A line a crash cut short is dropped, so that the next one starts on a line of its own.
    const QByteArray bytes = file->readAll();
    // For the bytes "A\nB\nC" the last line end is at 3, so end is 4 and "C" goes. The seek is
    // needed because readAll left the position behind the dropped part.
    const qsizetype end = bytes.lastIndexOf('\n') + 1;
    if (!file->resize(end) || !file->seek(end)) {
        error = QStringLiteral("Impossibile scrivere il registro dell'invio %1: %2").arg(path, file->errorString());
        return nullptr;
    }
    // The new object starts with m_covered empty and no boot line written: reservations found in
    // the file do not count as covered here, so the run has to reserve again.
    return std::unique_ptr<RunJournal>(new RunJournal(path, std::move(file)));
}

bool RunJournal::Read(const QString& path, RunRecord& record, QString& error)
{
    record = RunRecord();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("Impossibile leggere il registro dell'invio %1: %2").arg(path, file.errorString());
        return false;
    }
    QList<QByteArray> lines = file.readAll().split('\n');
    // The part after the last line end: empty, or a line a crash cut short.
    lines.removeLast();
    // An empty file ends here too: split gives one empty part, which removeLast has just taken
    // away.
    if (lines.isEmpty() || !lines.first().startsWith(kVersionLine)) {
        error = corrupt(path);
        return false;
    }
    // The prefix matched, so this is a journal, and only the number differs. It gets a message of
    // its own and is refused before its head is parsed, as the layout may not be the one known
    // here.
    if (lines.first() != kVersionLine + QByteArray::number(kVersion)) {
        error = QStringLiteral("Il registro dell'invio \"%1\" è di un'altra versione di Vandoro e non può essere "
                               "usato. Si può cominciare un nuovo invio.")
                    .arg(path);
        return false;
    }
    QJsonParseError parse;
    // With the version line alone the document stays empty, is no object and counts as corrupt
    // below.
    const QJsonDocument head = lines.size() > 1 ? QJsonDocument::fromJson(lines.at(1), &parse) : QJsonDocument();
    if (!head.isObject() || !readInputs(head.object(), record)) {
        error = corrupt(path);
        return false;
    }
    std::vector<bool> reserved(size_t(record.recipients.size()), false);
    for (qsizetype n = 2; n < lines.size(); ++n) {
        const QJsonDocument change = QJsonDocument::fromJson(lines.at(n), &parse);
        // Only the unfinished last part is forgiven. A whole line that does not parse or apply
        // refuses the journal, since skipping it could hide that a recipient already has the mail.
        if (!change.isArray() || !applyLine(change.array(), record, reserved)) {
            error = corrupt(path);
            return false;
        }
    }
    // A reservation without a later line: in the boot that wrote it, the "." never went (its
    // in-flight line, written before it, would be read). After a restart that line may have
    // been lost unsynced: the server may have the mail.
    const bool sameBoot = !record.boot.isEmpty() && record.boot == BootId();
    for (int i = 0; i < int(reserved.size()); ++i) {
        if (!reserved[size_t(i)])
            continue;
        // Listed in either case, so that the caller can write the state again before going on. In
        // the same boot the state stays what the last "r" line made it, or what a new RunRecipient
        // starts with.
        record.reserved.append(i);
        if (!sameBoot)
            record.recipients[i].state = RunRecipient::Uncertain;
    }
    return true;
}

QList<RunJournal::Entry> RunJournal::List()
{
    QList<Entry> entries;
    const QDir folder(Folder());
    // The names begin with the start time: by name, newest first.
    const QStringList names = folder.entryList({QStringLiteral("*") + kSuffix}, QDir::Files, QDir::Name | QDir::Reversed);
    for (const QString& name : names) {
        Entry entry;
        entry.path = folder.filePath(name);
        RunRecord record;
        // A journal that cannot be read keeps its place in the list with its path and error, so
        // one damaged file does not hide the others.
        if (!Read(entry.path, record, entry.error)) {
            entries.append(entry);
            continue;
        }
        entry.started = record.started;
        entry.subject = record.inputs.subject;
        entry.total = int(record.recipients.size());
        entry.accepted = record.Count(RunRecipient::Accepted);
        entry.refused = record.Count(RunRecipient::Refused);
        entry.failed = record.Count(RunRecipient::Failed);
        // Read leaves a recipient InFlight when no outcome follows that line. Nobody can tell then
        // whether the server took the mail, so it counts as uncertain: 1 uncertain and 2 in flight
        // give 3.
        entry.uncertain = record.Count(RunRecipient::Uncertain) + record.Count(RunRecipient::InFlight);
        entry.waiting = record.Count(RunRecipient::Pending);
        entry.unfinished = record.Unfinished();
        entries.append(entry);
    }
    return entries;
}

std::optional<RunJournal::Entry> RunJournal::MostRecent()
{
    const QList<Entry> entries = List();
    if (entries.isEmpty())
        return std::nullopt;
    return entries.first();
}

bool RunJournal::Remove(const QString& path, QString& error)
{
    QFile file(path);
    if (file.remove())
        return true;
    error = QStringLiteral("Impossibile eliminare il registro dell'invio %1: %2").arg(path, file.errorString());
    return false;
}

// The body runs before m_file is destroyed, so the handle is still open for the sync.
RunJournal::~RunJournal()
{
    // Closing the journal makes what it holds durable, whichever way the run ended.
    if (m_unsynced && !failed())
        ::fdatasync(m_file->handle());
}

// The first failure stays in m_error and makes each later call return false at once, so nothing is
// added behind a line that may have been cut short.
bool RunJournal::Append(const QByteArray& lines, Durability durability)
{
    if (failed())
        return false;
    // One write: a crash leaves whole lines and at most one cut short. The lines are in the
    // system's hands then (a crash of the process loses nothing); on the disk only when asked,
    // with everything written before them.
    bool ok = m_file->write(lines) == lines.size() && m_file->flush();
    if (ok)
        m_unsynced = true;
    if (ok && durability == Durability::Synced) {
        // The sync works on the file, not on this call's bytes: outcomes and "m" lines left
        // waiting by earlier calls reach the disk with it.
        ok = ::fdatasync(m_file->handle()) == 0;
        m_unsynced = !ok;
    }
    if (!ok) {
        // QFile knows of a failed write or flush, but fdatasync goes past it and leaves its reason
        // in errno alone.
        const QString reason = m_file->error() != QFileDevice::NoError ? m_file->errorString()
                                                                       : QString::fromLocal8Bit(std::strerror(errno));
        m_error = QStringLiteral("Impossibile scrivere il registro dell'invio %1: %2").arg(m_path, reason);
        return false;
    }
    return true;
}

bool RunJournal::WriteStates(const RunQueue& queue, const QList<int>& indexes, bool sync)
{
    QByteArray lines;
    // One flag for the whole batch, since the lines go out in a single Append: if 4 is covered and
    // 9 is not, both in flight, the two lines are synced together.
    bool inFlight = sync;
    for (int i : indexes) {
        const RunRecipient& r = queue.at(i);
        // In flight without a reservation on the disk: the line itself must be there before
        // the "." goes.
        inFlight = inFlight || (r.state == RunRecipient::InFlight && !Covered(i));
        // Must come after the test above, which needs to know whether the reservation still held;
        // cleared earlier, each in-flight line would wait for the disk.
        if (Covered(i))
            m_covered[size_t(i)] = false;
        lines += line(QJsonArray{"r", i, stateName(r.state), r.attempts, r.code, r.reply, msOf(r.changed),
                                 msOf(r.notBefore)});
    }
    // An empty list succeeds without a write or a sync, even when sync is set.
    return lines.isEmpty() || Append(lines, inFlight ? Durability::Synced : Durability::Written);
}

// Negative, repeated and already covered indexes are left out; when none remains, nothing is
// written and the disk is not waited for.
bool RunJournal::Reserve(const QList<int>& indexes)
{
    QList<int> reserving;
    for (int i : indexes)
        if (i >= 0 && !Covered(i) && !reserving.contains(i))
            reserving.append(i);
    if (reserving.isEmpty())
        return true;
    // A reservation is read against the boot line before it: this process's.
    const QByteArray boot = m_bootWritten ? QByteArray() : bootLine();
    m_bootWritten = true;
    // The boot line, when needed, goes first and in the same write, so one sync serves both.
    // m_covered changes only after it succeeds: a recipient marked before that could have its "."
    // sent with no reservation on the disk.
    if (!Append(boot + reserveLine(reserving), Durability::Synced))
        return false;
    for (int i : reserving) {
        // Grows on demand, with the gap uncovered: index 7 on an empty vector makes it 8 long,
        // with 0 to 6 false.
        if (size_t(i) >= m_covered.size())
            m_covered.resize(size_t(i) + 1, false);
        m_covered[size_t(i)] = true;
    }
    return true;
}

bool RunJournal::Release(const RunQueue& queue, const std::function<bool(int)>& passOver)
{
    // Collected first because WriteStates clears m_covered as it goes. If 10 to 19 were reserved
    // and 10 to 12 have had their lines since, 13 to 19 are written here. An empty passOver spares
    // none.
    QList<int> releasing;
    for (int i = 0; i < int(m_covered.size()); ++i)
        if (m_covered[size_t(i)] && !(passOver && passOver(i)))
            releasing.append(i);
    return releasing.isEmpty() || WriteStates(queue, releasing, true);
}

// The line feeds only the counters of the record; who has the mail is told by the "r" lines, so
// losing this one in a power cut changes no recipient's state.
bool RunJournal::WriteMail(int number, bool accepted)
{
    return Append(line(QJsonArray{"m", number, accepted ? 1 : 0}), Durability::Written);
}

bool RunJournal::WriteResumed(const QDateTime& when)
{
    // From this line on Read judges earlier reservations by this boot. The states of the
    // recipients in RunRecord::reserved must therefore be written before this call: after a
    // restart, those read as uncertain would otherwise pass for never sent.
    m_bootWritten = true;
    return Append(bootLine() + line(QJsonArray{"s", msOf(when)}), Durability::Synced);
}

bool RunJournal::WriteEnd(const QString& reason, const QDateTime& when)
{
    // Call it only when every mail is settled: on the strength of this line Read drops the
    // reservations still open, even after a restart. The sync also takes along the last outcomes.
    return Append(line(QJsonArray{"e", reason, msOf(when)}), Durability::Synced);
}
