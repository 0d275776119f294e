// A send run over several connections at once: one engine per thread, each taking the run's
// next mail that no other thread has, sending it, and settling it like a run of one connection
// does. The run's state (queue, counts, journal, limits) is the SendRun's own, changed only
// under one lock; a thread lets go of it while its engine talks to the server.

#include "app/RunJournal.h"
#include "app/RunQueue.h"
#include "app/SendRun.h"
#include "engine/clsSendMail.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

class ParallelRun {
public:
    ParallelRun(SendRun& run, const SendRun::Events& events)
        : m_run(run), m_events(events), m_taken(size_t(run.m_queue->size()), false)
    {
    }

    std::mutex& lock() { return m_lock; }

    // One connection's thread, from its engine's making to its end.
    void Work(const SendRun::EngineMaker& makeEngine);

    // Under the lock: every engine's send under way is interrupted and every waiting thread
    // looks again.
    void InterruptAll()
    {
        m_stopping = true;
        for (clsSendMail* engine : m_engines)
            engine->Interrupt();
        m_changed.notify_all();
    }
    // Under the lock: the run changed (a mail in flight was settled); waiting threads look again.
    void Changed() { m_changed.notify_all(); }

private:
    void Loop(clsSendMail& engine, std::unique_lock<std::mutex>& hold);
    // The recipients of the next mail that no thread has taken, as RunQueue::NextMail chooses;
    // at most `most` of them when it is more than 0.
    QList<int> NextMail(const QDateTime& now, int most = 0) const;
    // The earliest time a recipient no thread has taken may go; nothing when there is none.
    std::optional<QDateTime> NextDue() const;
    void Take(const QList<int>& mail, bool taken);
    // Settles this connection's mail in flight, the lock let go meanwhile.
    void SettleInFlight(clsSendMail& engine, std::unique_lock<std::mutex>& hold);
    // Waits, the lock let go, until the time or until another thread changed the run.
    void WaitUntil(const QDateTime& until, std::unique_lock<std::mutex>& hold);
    // A line said once while threads wait on the same thing.
    void NoticeOnce(const QString& line);
    // Ends the run after the mails under way; the threads that wait look again.
    void StopWith(SendRun::StopReason reason);

    SendRun& m_run;
    const SendRun::Events& m_events;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<clsSendMail*> m_engines;
    std::vector<bool> m_taken;
    // Mails being sent, and their recipients: not yet charged to the limits.
    int m_sending = 0;
    int m_sendingRecipients = 0;
    QString m_lastNotice;
    // Set with the stop: a send that began just as it came is interrupted from its own thread.
    std::atomic<bool> m_stopping = false;
};

void ParallelRun::Work(const SendRun::EngineMaker& makeEngine)
{
    std::unique_ptr<clsSendMail> engine = makeEngine ? makeEngine() : nullptr;
    std::unique_lock<std::mutex> hold(m_lock);
    if (!engine) {
        StopWith(SendRun::StopReason::Interrupted);
        return;
    }
    m_engines.push_back(engine.get());
    const bool personal = m_run.m_inputs.personal;
    hold.unlock();

    clsSendMail* e = engine.get();
    const auto checkStop = [this, e] {
        if (m_stopping)
            e->Interrupt();
    };
    QObject::connect(e, &clsSendMail::Status, e, checkStop);
    QObject::connect(e, &clsSendMail::Progress, e, checkStop);
    // Personal mails go one after another over the connection, closed when the thread ends,
    // each mail's envelope right behind the last one's final ".".
    QMetaObject::Connection settled;
    if (personal) {
        e->KeepConnection();
        hold.lock();
        settled = m_run.PipelineMails(*e, m_events);
        hold.unlock();
    }

    hold.lock();
    Loop(*e, hold);
    m_engines.erase(std::find(m_engines.begin(), m_engines.end(), e));
    m_changed.notify_all();
    hold.unlock();
    if (personal) {
        // The mail still in flight is settled as the connection closes.
        e->Disconnect();
        QObject::disconnect(settled);
        m_run.SettleLeftInFlight(*e, m_events);
    }
}

void ParallelRun::SettleInFlight(clsSendMail& engine, std::unique_lock<std::mutex>& hold)
{
    hold.unlock();
    engine.SettleInFlight();
    hold.lock();
    // Left unsettled (the engine could not tell): uncertain.
    if (m_run.HasInFlight(engine)) {
        hold.unlock();
        m_run.SettleLeftInFlight(engine, m_events);
        hold.lock();
    }
}

void ParallelRun::Loop(clsSendMail& engine, std::unique_lock<std::mutex>& hold)
{
    while (!m_run.m_stopped) {
        if (m_run.m_journal && m_run.m_journal->failed()) {
            StopWith(SendRun::StopReason::JournalFailure);
            break;
        }
        const QDateTime now = m_run.Now();
        QList<int> mail = NextMail(now);
        // This connection's mail in flight is settled before it waits: its reply may put a
        // recipient back to wait, or free room under the limits.
        if (mail.isEmpty() && m_run.HasInFlight(engine)) {
            SettleInFlight(engine, hold);
            continue;
        }
        if (mail.isEmpty()) {
            const std::optional<QDateTime> due = NextDue();
            if (!due) {
                // Settled, unless a mail under way (or in flight) puts some recipient back to wait.
                if (m_sending == 0 && m_run.m_inFlight.empty())
                    break;
                m_changed.wait(hold);
                continue;
            }
            int waiting = 0;
            for (const RunRecipient& r : m_run.m_queue->recipients())
                if (r.state == RunRecipient::Pending && r.notBefore <= *due)
                    ++waiting;
            const QString why = DeskMessages::RetryAt(*due, waiting);
            NoticeOnce(why);
            if (!m_events.wait) {
                StopWith(SendRun::StopReason::Interrupted);
                break;
            }
            WaitUntil(*due, hold);
            continue;
        }
        if (m_run.m_limits.before) {
            // The mails under way and in flight count as gone: the limits hold for the sum of the
            // connections.
            const int busy = m_sendingRecipients + m_run.InFlightRecipients();
            const LimitDecision decision = m_run.m_limits.before(int(mail.size()) + busy, now);
            if (m_run.HasInFlight(engine)
                && (decision.kind != LimitDecision::Go || (decision.room > 0 && decision.room <= busy))) {
                SettleInFlight(engine, hold);
                continue;
            }
            if (decision.kind == LimitDecision::Stop) {
                if (!decision.why.isEmpty())
                    NoticeOnce(decision.why);
                StopWith(SendRun::StopReason::DailyLimit);
                break;
            }
            if (decision.kind == LimitDecision::Wait) {
                // The spacing of mails under a rate is the run's pace, not news: only a wait of
                // a minute or more (an hour's budget spent) is told.
                if (now.msecsTo(decision.until) >= 60 * 1000)
                    NoticeOnce(decision.why);
                if (!m_events.wait) {
                    StopWith(SendRun::StopReason::Interrupted);
                    break;
                }
                WaitUntil(decision.until, hold);
                continue;
            }
            // The limits have room for part of what was asked: the mails under way take theirs
            // first, this mail the rest, and what does not fit goes in a later mail.
            if (decision.room > 0 && decision.room < int(mail.size()) + busy) {
                const int room = decision.room - busy;
                if (room <= 0) {
                    m_changed.wait(hold);
                    continue;
                }
                mail = NextMail(now, room);
            }
        }
        // The reservation covers mails any connection may take next; not those taken already.
        if (!m_run.Reserve(mail, [this](int i) { return bool(m_taken[size_t(i)]); }))
            continue;
        m_lastNotice.clear();
        Take(mail, true);
        ++m_sending;
        m_sendingRecipients += int(mail.size());
        // Lets go of the lock while the engine sends, and takes it again to settle the mail.
        m_run.SendMail(engine, mail, m_events);
        Take(mail, false);
        --m_sending;
        m_sendingRecipients -= int(mail.size());
        // A failure every mail would meet ends the other connections' mails too. Other stops
        // (the daily limit) let the mails under way end: they were let go within the limits.
        if (m_run.m_stopReason == SendRun::StopReason::PermanentFailure)
            InterruptAll();
        m_changed.notify_all();
    }
}

QList<int> ParallelRun::NextMail(const QDateTime& now, int most) const
{
    return m_run.m_queue->NextMail(now, most, [this](int i) { return m_taken[size_t(i)]; });
}

std::optional<QDateTime> ParallelRun::NextDue() const
{
    // The recipients another connection is sending to are not waiting.
    return m_run.m_queue->NextDue([this](int i) { return m_taken[size_t(i)]; });
}

void ParallelRun::Take(const QList<int>& mail, bool taken)
{
    for (int i : mail)
        m_taken[size_t(i)] = taken;
}

void ParallelRun::WaitUntil(const QDateTime& until, std::unique_lock<std::mutex>& hold)
{
    m_run.ReleaseBeforeWait(until, [this](int i) { return bool(m_taken[size_t(i)]); });
    // Looked at again at least every second: the run's clock may not be the system's.
    const qint64 ms = std::clamp<qint64>(m_run.Now().msecsTo(until), 1, 1000);
    m_changed.wait_for(hold, std::chrono::milliseconds(ms));
}

void ParallelRun::NoticeOnce(const QString& line)
{
    if (line == m_lastNotice)
        return;
    m_lastNotice = line;
    m_run.Notice(m_events, line);
}

void ParallelRun::StopWith(SendRun::StopReason reason)
{
    if (!m_run.m_stopped) {
        m_run.m_stopped = true;
        if (m_run.m_stopReason == SendRun::StopReason::None)
            m_run.m_stopReason = reason;
    }
    m_changed.notify_all();
}

void SendRun::InterruptParallel()
{
    m_parallel->InterruptAll();
}

void SendRun::NotifyParallel()
{
    m_parallel->Changed();
}

void SendRun::ExecuteParallel(int connections, const EngineMaker& makeEngine, const Events& events)
{
    for (const QString& address : std::as_const(m_uncertainAtStart))
        Notice(events, DeskMessages::UncertainLeftOut(address));
    m_uncertainAtStart.clear();
    // No more connections than mails to send.
    connections = std::clamp(connections, 1, std::max(1, m_queue->MailsLeft()));
    m_connections = connections;

    ParallelRun parallel(*this, events);
    {
        std::lock_guard<std::mutex> hold(parallel.lock());
        m_shared = &parallel.lock();
        m_parallel = &parallel;
    }
    std::vector<std::unique_ptr<QThread>> threads;
    QEventLoop loop;
    int running = connections;
    for (int k = 0; k < connections; ++k) {
        threads.emplace_back(QThread::create([&parallel, &makeEngine] { parallel.Work(makeEngine); }));
        QObject::connect(threads.back().get(), &QThread::finished, &loop, [&running, &loop] {
            if (--running == 0)
                loop.quit();
        });
        threads.back()->start();
    }
    // The calling thread's events run meanwhile: a request to stop comes through them.
    if (QCoreApplication::instance())
        loop.exec();
    for (const std::unique_ptr<QThread>& thread : threads)
        thread->wait();
    {
        std::lock_guard<std::mutex> hold(parallel.lock());
        m_shared = nullptr;
        m_parallel = nullptr;
    }
    Finish(m_stopReason);
}

EngineConnectionSettings EngineConnectionSettings::Of(const clsSendMail& engine)
{
    return {ServerOptions::fromEngine(engine), engine.ConnectTimeout(), engine.MessageTimeout(), engine.ConnectRetry()};
}

void EngineConnectionSettings::ApplyTo(clsSendMail& engine) const
{
    server.applyConnection(engine);
    engine.setConnectTimeout(connectTimeout);
    engine.setMessageTimeout(messageTimeout);
    engine.setConnectRetry(connectRetry);
}
