#include "app/RunLimits.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>

#include <algorithm>

#include <unistd.h>

namespace {

constexpr qint64 kMinute = 60 * 1000;
constexpr qint64 kHour = 60 * kMinute;
constexpr qint64 kDay = 24 * kHour;
// A line of the budget file whose count is above this is damage, not a mail.
constexpr int kMostRecipientsPerLine = 1000000;

using Entry = RunLimits::Entry;
using State = RunLimits::State;

// The first entry later than the time: entries [first, end) are inside a window that began
// then.
std::size_t firstAfter(const std::vector<Entry>& entries, qint64 time)
{
    return std::size_t(std::upper_bound(entries.begin(), entries.end(), time,
                                        [](qint64 t, const Entry& e) { return t < e.at; })
                       - entries.begin());
}

qint64 recipientsFrom(const std::vector<Entry>& entries, std::size_t first)
{
    if (first >= entries.size())
        return 0;
    return entries.back().recipientsUpTo - entries[first].recipientsUpTo + entries[first].recipients;
}

qint64 mailsFrom(const std::vector<Entry>& entries, std::size_t first)
{
    if (first >= entries.size())
        return 0;
    return entries.back().mailsUpTo - entries[first].mailsUpTo + entries[first].mails;
}

// A rolling window of `length` holding at most `limit` of something: how much room it has at
// `now`, and when it has at least one again (when the oldest entries that fill it have left).
struct Window {
    qint64 room = 0;
    qint64 freeAt = 0;
};
template <typename Count>
Window window(const std::vector<Entry>& entries, qint64 now, qint64 length, qint64 limit, Count count)
{
    const std::size_t first = firstAfter(entries, now - length);
    Window result;
    result.room = limit - count(entries, first);
    result.freeAt = now;
    if (result.room > 0)
        return result;
    // Entries leave one by one from the oldest; the window has room once what is left after
    // entry k holds at most limit - 1.
    for (std::size_t k = first; k < entries.size(); ++k) {
        if (count(entries, k + 1) <= limit - 1) {
            result.freeAt = entries[k].at + length;
            break;
        }
    }
    return result;
}

QString clockText(qint64 msecs, const QString& format)
{
    return QDateTime::fromMSecsSinceEpoch(msecs).toLocalTime().toString(format);
}

// The next whole minute at or after the time: "riprende alle 14:06" is never earlier than the
// run goes on.
qint64 roundedUpToMinute(qint64 msecs)
{
    return (msecs + kMinute - 1) / kMinute * kMinute;
}

RunLimits::Decision decide(const State& state, qint64 now, int recipients)
{
    RunLimits::Decision decision;
    const LimitSettings& limits = state.settings;
    const qint64 wanted = std::max(recipients, 1);
    qint64 room = wanted;
    if (!limits.any()) {
        decision.room = int(room);
        return decision;
    }

    // The 24-hour budget first: once it is spent the run stops rather than waits.
    qint64 dayFree = now;
    if (limits.recipientsPerDay > 0) {
        const Window day = window(state.entries, now, kDay, limits.recipientsPerDay, recipientsFrom);
        room = std::min(room, day.room);
        dayFree = std::max(dayFree, day.freeAt);
    }
    if (limits.mailsPerDay > 0) {
        const Window day = window(state.entries, now, kDay, limits.mailsPerDay, mailsFrom);
        if (day.room <= 0) {
            room = 0;
            dayFree = std::max(dayFree, day.freeAt);
        }
    }
    if (room <= 0) {
        decision.kind = RunLimits::Decision::DailyLimit;
        decision.until = QDateTime::fromMSecsSinceEpoch(dayFree);
        decision.why = QStringLiteral("Limite giornaliero raggiunto: nuovi invii possibili dalle %1")
                           .arg(clockText(roundedUpToMinute(dayFree), QStringLiteral("HH:mm 'del' dd/MM/yyyy")));
        return decision;
    }

    qint64 until = now;
    QString why;
    if (limits.mailsPerMinute > 0 && state.lastStart >= 0) {
        const qint64 spacing = (kMinute + limits.mailsPerMinute - 1) / limits.mailsPerMinute;
        const qint64 next = state.lastStart + spacing;
        if (next > until) {
            until = next;
            why = QStringLiteral("In attesa del limite al minuto: riprende alle %1")
                      .arg(clockText(next, QStringLiteral("HH:mm:ss")));
        }
    }
    if (limits.recipientsPerHour > 0) {
        const Window hour = window(state.entries, now, kHour, limits.recipientsPerHour, recipientsFrom);
        if (hour.room <= 0) {
            if (hour.freeAt >= until) {
                until = hour.freeAt;
                why = QStringLiteral("In attesa del limite orario: riprende alle %1")
                          .arg(clockText(roundedUpToMinute(hour.freeAt), QStringLiteral("HH:mm")));
            }
        } else {
            room = std::min(room, hour.room);
        }
    }
    if (until > now) {
        decision.kind = RunLimits::Decision::Wait;
        decision.until = QDateTime::fromMSecsSinceEpoch(until);
        decision.why = why;
        return decision;
    }
    decision.room = int(room);
    return decision;
}

void append(State& state, qint64 at, int recipients, int mails)
{
    Entry entry;
    entry.at = state.entries.empty() ? at : std::max(at, state.entries.back().at);
    entry.recipients = recipients;
    entry.mails = mails;
    entry.recipientsUpTo = (state.entries.empty() ? 0 : state.entries.back().recipientsUpTo) + recipients;
    entry.mailsUpTo = (state.entries.empty() ? 0 : state.entries.back().mailsUpTo) + mails;
    state.entries.push_back(entry);
}

// Drops what left the 24-hour window once it is most of what is held, so that a run of
// days keeps a day's worth.
void prune(State& state, qint64 now)
{
    const std::size_t first = firstAfter(state.entries, now - kDay);
    if (first < 64 || first < state.entries.size() / 2)
        return;
    std::vector<Entry> kept(state.entries.begin() + std::ptrdiff_t(first), state.entries.end());
    state.entries.clear();
    for (const Entry& e : kept)
        append(state, e.at, e.recipients, e.mails);
}

QByteArray lineOf(const Entry& entry)
{
    return QByteArray::number(entry.at) + ' ' + QByteArray::number(entry.recipients) + '\n';
}

}

bool IsKnownProvider(const QString& provider)
{
    return provider == u"gmail" || provider == u"microsoft365" || provider == u"custom";
}

LimitSettings ProviderPreset(const QString& provider)
{
    LimitSettings preset;
    if (provider == u"gmail") {
        preset.recipientsPerDay = 10000;
        preset.mailsPerDay = 2000;
    } else if (provider == u"microsoft365") {
        preset.mailsPerMinute = 30;
        preset.recipientsPerDay = 10000;
    }
    return preset;
}

LimitSettings EffectiveLimits(const QString& provider, const LimitSettings& given)
{
    LimitSettings limits = ProviderPreset(provider);
    if (given.mailsPerMinute > 0)
        limits.mailsPerMinute = given.mailsPerMinute;
    if (given.recipientsPerHour > 0)
        limits.recipientsPerHour = given.recipientsPerHour;
    if (given.recipientsPerDay > 0)
        limits.recipientsPerDay = given.recipientsPerDay;
    if (given.mailsPerDay > 0)
        limits.mailsPerDay = given.mailsPerDay;
    return limits;
}

QString BudgetPath()
{
    const QString folder =
        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Vandoro");
    QDir().mkpath(folder);
    return folder + QStringLiteral("/budget");
}

RunLimits::RunLimits(LimitSettings settings, QString budgetPath, std::function<QDateTime()> now)
    : m_budgetPath(std::move(budgetPath)), m_now(std::move(now))
{
    m_state.settings = settings;
    // Without a limit there is nothing to keep: runs without limits leave the file alone.
    if (settings.any() && !m_budgetPath.isEmpty())
        load();
}

// The file: one line per mail, "<milliseconds since 1970 UTC> <recipients>". A line that does
// not read so (a crash in the middle of a write, an edit) is skipped; the file is written
// afresh when it held such lines or lines older than a day.
void RunLimits::load()
{
    QFile file(m_budgetPath);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QByteArray bytes = file.readAll();
    file.close();
    const qint64 now = m_now().toMSecsSinceEpoch();
    std::vector<std::pair<qint64, int>> read;
    bool clean = bytes.isEmpty() || bytes.endsWith('\n');
    for (const QByteArray& line : bytes.split('\n')) {
        if (line.isEmpty())
            continue;
        const QList<QByteArray> fields = line.trimmed().split(' ');
        bool timeOk = false;
        bool countOk = false;
        const qint64 at = fields.size() == 2 ? fields[0].toLongLong(&timeOk) : 0;
        const int recipients = fields.size() == 2 ? fields[1].toInt(&countOk) : 0;
        if (!timeOk || !countOk || recipients < 0 || recipients > kMostRecipientsPerLine || at <= 0) {
            clean = false;
            continue;
        }
        if (at <= now - kDay) {
            clean = false;
            continue;
        }
        // A time ahead of the clock (the clock was set back) counts as now.
        read.emplace_back(std::min(at, now), recipients);
    }
    std::stable_sort(read.begin(), read.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [at, recipients] : read)
        append(m_state, at, recipients, 1);
    if (!m_state.entries.empty())
        m_state.lastStart = m_state.entries.back().at;
    if (!clean)
        rewrite();
}

bool RunLimits::rewrite() const
{
    QSaveFile file(m_budgetPath);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray bytes;
    for (const Entry& entry : m_state.entries)
        bytes += lineOf(entry);
    file.write(bytes);
    // QSaveFile syncs the new file to disk before it takes the old one's place.
    return file.commit();
}

RunLimits::Decision RunLimits::Before(int recipients) const
{
    const qint64 now = m_now().toMSecsSinceEpoch();
    Decision decision = decide(m_state, now, recipients);
    if (decision.kind == Decision::Go)
        m_goAt = now;
    // The run waits or stops: the charges written since the last sync go to the disk now
    // rather than after the wait.
    else if (m_unsynced)
        sync(-1);
    return decision;
}

bool RunLimits::Charge(int recipients, const QDateTime& started)
{
    // Without a limit nothing is counted, so a long run holds nothing per mail.
    if (!m_state.settings.any())
        return true;
    const qint64 now = m_now().toMSecsSinceEpoch();
    m_state.lastStart = m_goAt >= 0 ? m_goAt : now;
    // The mail began to go out later than the Go (the front end's own set-up took time): the
    // next one is spaced from when the server saw it begin.
    if (started.isValid())
        m_state.lastStart = std::clamp(started.toMSecsSinceEpoch(), m_state.lastStart, std::max(m_state.lastStart, now));
    m_goAt = -1;
    append(m_state, now, std::max(recipients, 0), 1);
    prune(m_state, now);
    if (m_budgetPath.isEmpty())
        return true;

    // Each charge is written before the next mail, so a crash of the process forgets nothing
    // and the next run, of either program, reads it. The disk is waited for at most once a
    // second (and when the object goes): a power cut forgets at most the last second's mails.
    // The file is opened for each line: another program may have written it afresh meanwhile.
    QFile file(m_budgetPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return false;
    const QByteArray line = lineOf(m_state.entries.back());
    if (file.write(line) != line.size() || !file.flush())
        return false;
    m_unsynced = true;
    if (m_lastSync && std::chrono::steady_clock::now() - *m_lastSync < kSyncEvery)
        return true;
    return sync(file.handle());
}

bool RunLimits::sync(int handle) const
{
    m_lastSync = std::chrono::steady_clock::now();
    m_unsynced = false;
    if (handle >= 0)
        return ::fdatasync(handle) == 0;
    // Through a handle of its own: the lines are the file's, whichever handle wrote them.
    QFile file(m_budgetPath);
    return file.open(QIODevice::WriteOnly | QIODevice::Append) && ::fdatasync(file.handle()) == 0;
}

RunLimits::~RunLimits()
{
    if (m_unsynced)
        sync(-1);
}

QDateTime RunLimits::ExpectedEnd(int mailsLeft, int recipientsLeft, qint64 msPerMail) const
{
    qint64 time = m_now().toMSecsSinceEpoch();
    msPerMail = std::max<qint64>(msPerMail, 0);
    if (mailsLeft <= 0 || recipientsLeft <= 0)
        return QDateTime::fromMSecsSinceEpoch(time);
    if (!m_state.settings.any())
        return QDateTime::fromMSecsSinceEpoch(time + mailsLeft * msPerMail);

    // The run played forward on a copy of the budget, mail by mail. Mails that go one after
    // the other with nothing in the way are played as a group of at most a minute, so a long run
    // costs one decision per simulated minute or wait, and one entry per mail.
    State state = m_state;
    const LimitSettings& limits = state.settings;
    const qint64 spacing = limits.mailsPerMinute > 0 ? (kMinute + limits.mailsPerMinute - 1) / limits.mailsPerMinute : 0;
    const qint64 period = std::max(spacing, msPerMail);
    // The mails left share the recipients evenly; a mail cut short by a budget leaves the rest
    // to the next mails, as the run does.
    const qint64 perMail = std::min<qint64>((qint64(recipientsLeft) + mailsLeft - 1) / mailsLeft, kMostRecipientsPerLine);
    qint64 recipients = recipientsLeft;
    for (int step = 0; recipients > 0 && step < 10000000; ++step) {
        const qint64 size = std::min(perMail, recipients);
        const Decision decision = decide(state, time, int(size));
        if (decision.kind != Decision::Go) {
            time = std::max(decision.until.toMSecsSinceEpoch(), time + 1);
            continue;
        }
        const qint64 each = decision.room;
        qint64 group = 1;
        if (each == size) {
            group = recipients / each;
            if (period > 0)
                group = std::min(group, std::max<qint64>(1, kMinute / period));
            if (limits.recipientsPerHour > 0) {
                const qint64 hourRoom =
                    limits.recipientsPerHour - recipientsFrom(state.entries, firstAfter(state.entries, time - kHour));
                group = std::min(group, hourRoom / each);
            }
            if (limits.recipientsPerDay > 0) {
                const qint64 dayRoom =
                    limits.recipientsPerDay - recipientsFrom(state.entries, firstAfter(state.entries, time - kDay));
                group = std::min(group, dayRoom / each);
            }
            if (limits.mailsPerDay > 0)
                group = std::min(group, limits.mailsPerDay - mailsFrom(state.entries, firstAfter(state.entries, time - kDay)));
            group = std::max<qint64>(group, 1);
        }
        const qint64 start = time;
        for (qint64 g = 0; g < group && recipients > 0; ++g) {
            state.lastStart = start + g * period;
            time = state.lastStart + msPerMail;
            append(state, time, int(std::min(each, recipients)), 1);
            recipients -= std::min(each, recipients);
        }
    }
    return QDateTime::fromMSecsSinceEpoch(time);
}
