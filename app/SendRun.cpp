#include "app/SendRun.h"

#include "app/ExcludeRefused.h"
#include "app/RunJournal.h"
#include "app/RunLimits.h"
#include "app/RunQueue.h"
#include "app/RunReport.h"
#include "app/SendLog.h"
#include "engine/clsSendMail.h"
#include "platform/TextFile.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>

MessageFile LoadMessageFile(const QString& path)
{
    MessageFile message;
    QString text;
    if (!TextFile::readText(path, text)) {
        message.outcome = MessageFile::Unreadable;
        return message;
    }
    for (const QChar c : std::as_const(text)) {
        if (c.unicode() < 32 && c != u'\t' && c != u'\n' && c != u'\r' && c != u'\f') {
            message.outcome = MessageFile::NotText;
            return message;
        }
    }
    for (const QString& line : TextFile::splitLines(text))
        message.text += line + QStringLiteral("\r\n");
    if (message.text.trimmed().isEmpty()) {
        message.outcome = MessageFile::Empty;
        message.text.clear();
        return message;
    }
    message.asHtml = path.endsWith(QStringLiteral(".htm"), Qt::CaseInsensitive)
                     || path.endsWith(QStringLiteral(".html"), Qt::CaseInsensitive);
    return message;
}

int ReadCount(const QString& text)
{
    qsizetype i = 0;
    while (i < text.size() && text.at(i) == u' ')
        ++i;
    int value = 0;
    for (; i < text.size() && text.at(i) >= u'0' && text.at(i) <= u'9'; ++i) {
        value = value * 10 + (text.at(i).unicode() - u'0');
        // Anything past 100 is too many; stop before the number can overflow.
        if (value > kMaxPerMail)
            return kMaxPerMail + 1;
    }
    return value;
}

int PerMailCount(const QString& text)
{
    return std::clamp(ReadCount(text), 1, kMaxPerMail);
}

int CountMails(qsizetype n, int p)
{
    p = std::clamp(p, 1, kMaxPerMail);
    if (n <= 0)
        return 0;
    return int((std::min(n, kMaxRunRecipients) + p - 1) / p);
}

QStringList BuildBatches(const QStringList& addresses, int p)
{
    p = std::clamp(p, 1, kMaxPerMail);
    // One address a mail: the batches are the addresses themselves, their texts shared.
    if (p == 1)
        return addresses;
    QStringList batches;
    for (qsizetype start = 0; start < addresses.size(); start += p)
        batches.append(addresses.mid(start, p).join(u';'));
    return batches;
}

QString MailSubject(const QString& subject, int i)
{
    if (subject.endsWith(u'#'))
        return subject.chopped(1) + QString::number(i + 1);
    return subject;
}

QString CounterText(int k, int n)
{
    return QStringLiteral("Mail inviate: %1 di %2").arg(k).arg(n);
}

bool IsRecipientRefusal(const QString& status)
{
    return status.startsWith(QStringLiteral("Recipient refused: "));
}

QString ProgressText(int percent)
{
    return QString::number(percent) + QStringLiteral("% completato");
}

namespace DeskMessages {

QString Unreadable(const QString& path)
{
    return QStringLiteral("Impossibile leggere il file \"%1\".").arg(path);
}

QString TooManyAddresses(const QString& path)
{
    return QStringLiteral("La lista \"%1\" contiene più di 1.000.000 di indirizzi e non può essere usata: "
                          "dividila in più file.")
        .arg(path);
}

QString EmptyMessage(const QString& path)
{
    return QStringLiteral("Il file \"%1\" non contiene alcun testo.").arg(path);
}

QString NotText(const QString& path)
{
    return QStringLiteral("Il file \"%1\" non è un testo: scegli un file .txt, .htm o .html.").arg(path);
}

QString InvalidExcluded(const QString& entry)
{
    // A quote left inside an entry is mostly a spreadsheet's, around part of a cell.
    if (entry.contains(u'"'))
        return QStringLiteral("Indirizzo non valido escluso (contiene virgolette): ") + entry;
    return QStringLiteral("Indirizzo non valido escluso: ") + entry;
}

QString InvalidCount(qsizetype count)
{
    if (count == 1)
        return QStringLiteral("1 indirizzo non valido è stato escluso dalla lista.");
    return QStringLiteral("%1 indirizzi non validi sono stati esclusi dalla lista.").arg(count);
}

QString NoValidAddress()
{
    return QStringLiteral("La lista non contiene alcun indirizzo valido: nessuna mail da inviare.");
}

QString EmptyList()
{
    return QStringLiteral("La lista non contiene indirizzi: nessuna mail inviata.");
}

QString RefusedRecipientsOnStandardError(int count)
{
    if (count == 1)
        return QStringLiteral("Il server ha rifiutato 1 destinatario: è elencato sullo standard error, nella riga "
                              "\"Recipient refused: ...\".");
    return QStringLiteral("Il server ha rifiutato %1 destinatari: sono elencati sullo standard error, nelle righe "
                          "\"Recipient refused: ...\".")
        .arg(count);
}

QString FailedMail(const QString& explanation)
{
    return QStringLiteral("Invio mail fallito per la seguente ragione: \n") + explanation;
}

QString PermanentFailure(const QString& explanation)
{
    QStringList lines = explanation.split(QRegularExpression(QStringLiteral("[\r\n]+")), Qt::SkipEmptyParts);
    for (QString& line : lines)
        line = line.trimmed();
    // Worded for every such failure, a certificate not trusted as much as a login refused.
    return QStringLiteral("Invio interrotto: un errore definitivo, che si ripeterebbe con ogni mail (%1). "
                          "Nessun'altra mail è stata inviata.")
        .arg(lines.join(u' '));
}

QString UnknownField(const QString& name)
{
    return QStringLiteral("Il campo {{%1}} non corrisponde ad alcuna colonna della lista.").arg(name);
}

QString UnsubscribeUrlInBatches()
{
    return QStringLiteral("Il link per la disiscrizione vale solo con una mail per destinatario: una mail in copia "
                          "nascosta a più persone non può dire chi si disiscrive.");
}

QString UnsubscribeUrlNotHttps()
{
    return QStringLiteral("Il link per la disiscrizione deve cominciare con https://.");
}

QString TestSent(const QString& address)
{
    return QStringLiteral("Mail di prova inviata a %1.").arg(address);
}

QString TestFailed(const QString& explanation)
{
    return QStringLiteral("Mail di prova non inviata per la seguente ragione: \n") + explanation;
}

QString LogNotWritten(const QString& reason)
{
    return reason.isEmpty() ? QStringLiteral("Impossibile scrivere il file di log.") : reason;
}

QString MailNotAccepted(int number, int count, const QString& explanation)
{
    QStringList lines = explanation.split(QRegularExpression(QStringLiteral("[\r\n]+")), Qt::SkipEmptyParts);
    for (QString& line : lines)
        line = line.trimmed();
    lines.removeAll(QString());
    return QStringLiteral("Mail %1 di %2: %3").arg(number).arg(count).arg(lines.join(u' '));
}

QString Interrupted(int accepted)
{
    return QStringLiteral("Invio interrotto: %1 mail accettate dal server.").arg(accepted);
}

QString RetryAt(const QDateTime& when, int recipients)
{
    return QStringLiteral("Nuovo tentativo alle %1 per %2 %3")
        .arg(when.toString(QStringLiteral("HH:mm")))
        .arg(recipients)
        .arg(recipients == 1 ? QStringLiteral("destinatario") : QStringLiteral("destinatari"));
}

QString UncertainLeftOut(const QString& address)
{
    return QStringLiteral("Esito incerto, non reinviato (il server potrebbe avere già la mail): ") + address;
}

QString UnknownUsersExcluded(int added, const QString& path)
{
    if (added < 0)
        return QStringLiteral("Impossibile aggiornare la lista di esclusione \"%1\" con i destinatari inesistenti.")
            .arg(path);
    if (added == 0)
        return QStringLiteral("Nessun destinatario inesistente da aggiungere alla lista di esclusione \"%1\": vi "
                              "erano già tutti.")
            .arg(path);
    if (added == 1)
        return QStringLiteral("1 destinatario inesistente aggiunto alla lista di esclusione \"%1\".").arg(path);
    return QStringLiteral("%1 destinatari inesistenti aggiunti alla lista di esclusione \"%2\".").arg(added).arg(path);
}

}

namespace {

// A reservation covers the next mails: 64 at first, then as many as make its sync cost about
// 1/32 of the time they take to send (as the last reservation measured), within these bounds.
// The recipients of one reservation are all that a power cut can leave uncertain.
constexpr int kFirstReserveMails = 64;
constexpr int kFewestReserveMails = 4;
constexpr int kMostReserveMails = 256;
constexpr int kMostReserveRecipients = 1024;
constexpr double kSendingPerSync = 32;

QList<int> range(int from, int count)
{
    QList<int> indexes;
    for (int i = from; i < from + count; ++i)
        indexes.append(i);
    return indexes;
}

RunQueue::Outcome queueOutcome(clsSendMail::RecipientOutcome::State state)
{
    switch (state) {
    case clsSendMail::RecipientOutcome::Accepted:
        return RunQueue::Outcome::Accepted;
    case clsSendMail::RecipientOutcome::Refused:
        return RunQueue::Outcome::Refused;
    case clsSendMail::RecipientOutcome::Failed:
        return RunQueue::Outcome::Failed;
    case clsSendMail::RecipientOutcome::Uncertain:
        return RunQueue::Outcome::Uncertain;
    case clsSendMail::RecipientOutcome::NotTried:
    case clsSendMail::RecipientOutcome::InFlight:
        break;
    }
    return RunQueue::Outcome::NotTried;
}

QString stopWord(SendRun::StopReason reason)
{
    switch (reason) {
    case SendRun::StopReason::None:
        return QStringLiteral("done");
    case SendRun::StopReason::Interrupted:
        return QStringLiteral("interrupted");
    case SendRun::StopReason::PermanentFailure:
        return QStringLiteral("permanent-failure");
    case SendRun::StopReason::DailyLimit:
        return QStringLiteral("daily-limit");
    case SendRun::StopReason::JournalFailure:
        return QStringLiteral("journal-failure");
    }
    return {};
}

}

LimitGate LimitGateOf(std::shared_ptr<RunLimits> limits)
{
    LimitGate gate;
    gate.before = [limits](int recipients, const QDateTime&) {
        const RunLimits::Decision decision = limits->Before(recipients);
        LimitDecision gateDecision;
        gateDecision.until = decision.until;
        gateDecision.why = decision.why;
        gateDecision.room = decision.room;
        switch (decision.kind) {
        case RunLimits::Decision::Go:
            gateDecision.kind = LimitDecision::Go;
            break;
        case RunLimits::Decision::Wait:
            gateDecision.kind = LimitDecision::Wait;
            break;
        case RunLimits::Decision::DailyLimit:
            gateDecision.kind = LimitDecision::Stop;
            break;
        }
        return gateDecision;
    };
    gate.charge = [limits](int recipients, const QDateTime& started) { limits->Charge(recipients, started); };
    gate.expectedEnd = [limits](int mailsLeft, int recipientsLeft, qint64 msPerMail) {
        return limits->ExpectedEnd(mailsLeft, recipientsLeft, msPerMail);
    };
    return gate;
}

SendRun::SendRun(Inputs inputs, QStringList batches) : m_inputs(std::move(inputs))
{
    batches = batches.mid(0, kMaxRunRecipients);
    QStringList addresses;
    addresses.reserve(batches.size());
    for (const QString& batch : std::as_const(batches)) {
        // A batch of one address is that address, its text shared with the list's.
        if (batch.contains(u';'))
            addresses += batch.split(u';');
        else
            addresses.append(batch);
    }
    const int perMail = batches.isEmpty() ? 1 : int(batches.constFirst().split(u';').size());
    m_queue = std::make_unique<RunQueue>(addresses, m_inputs.fields, m_inputs.personal ? 1 : perMail);
    // Each recipient holds its row: the list of rows is not kept twice.
    m_inputs.fields.clear();
}

SendRun::SendRun(Inputs inputs, const QStringList& addresses, int perMail) : m_inputs(std::move(inputs))
{
    m_queue = std::make_unique<RunQueue>(addresses.mid(0, kMaxRunRecipients), m_inputs.fields,
                                         m_inputs.personal ? 1 : std::clamp(perMail, 1, kMaxPerMail));
    m_inputs.fields.clear();
}

SendRun::SendRun(const RunRecord& record, const QString& journalPath)
    : m_inputs(record.inputs), m_started(record.started), m_resumePath(journalPath), m_mailsBefore(record.mails),
      m_acceptedBefore(record.mailsAccepted)
{
    m_queue = std::make_unique<RunQueue>(record.recipients, record.perMail);
    for (const RunRecipient& r : record.recipients)
        if (r.state == RunRecipient::Uncertain || r.state == RunRecipient::InFlight)
            m_uncertainAtStart.append(r.address);
}

SendRun::~SendRun() = default;

int SendRun::perMail() const
{
    return m_queue->perMail();
}

int SendRun::MailCount() const
{
    return m_mailsBefore + m_mailsSent + m_queue->MailsLeft();
}

QString SendRun::CounterText() const
{
    QString counter = ::CounterText(m_acceptedBefore + m_accepted, MailCount());
    if (m_failedMails > 0)
        counter += QStringLiteral(", %1 non accettate").arg(m_failedMails);
    if (m_expectedEnd.isValid()) {
        counter += QStringLiteral(", fine prevista alle ") + m_expectedEnd.toString(QStringLiteral("HH:mm"));
        // A run that goes on past today says on which day.
        if (m_expectedEnd.date() != Now().date())
            counter += m_expectedEnd.toString(QStringLiteral(" 'del' dd/MM"));
    }
    return counter;
}

void SendRun::UpdateExpectedEnd()
{
    m_expectedEnd = {};
    const int recipientsLeft = m_queue->Count(RunRecipient::Pending) + m_queue->Count(RunRecipient::InFlight);
    if (recipientsLeft == 0)
        return;
    const QDateTime now = Now();
    const qint64 msPerMail = m_mailsSent > 0 ? m_sendingMs / m_mailsSent / m_connections : 0;
    // Recipients waiting for a retry: the run lasts at least until the last of them has gone.
    const QDateTime lastRetry = m_queue->LastRetryAfter(now);
    if (lastRetry.isValid())
        m_expectedEnd = lastRetry.addMSecs(msPerMail);
    if (m_limits.expectedEnd) {
        const QDateTime end = m_limits.expectedEnd(m_queue->MailsLeft(), recipientsLeft, msPerMail);
        if (!m_expectedEnd.isValid() || end > m_expectedEnd)
            m_expectedEnd = end;
    }
}

void SendRun::setRetryPolicy(int retries, int delaySeconds)
{
    m_queue->setPolicy({retries, delaySeconds});
}

bool SendRun::OpenJournal(const RunConnection& connection, QString& error)
{
    m_lock = RunLock::Acquire(error);
    if (!m_lock)
        return false;
    const QDateTime now = Now();
    if (!m_resumePath.isEmpty()) {
        // Read again under the lock: another run may have gone on with it meanwhile.
        RunRecord record;
        if (!RunJournal::Read(m_resumePath, record, error)) {
            m_lock.reset();
            return false;
        }
        m_journal = RunJournal::Continue(m_resumePath, error);
        if (!m_journal) {
            m_lock.reset();
            return false;
        }
        *m_queue = RunQueue(record.recipients, record.perMail, m_queue->policy());
        m_mailsBefore = record.mails;
        m_acceptedBefore = record.mailsAccepted;
        m_queue->PrepareResume(now);
        QList<int> changed;
        // Reserved ones too, as this boot read them (pending or uncertain): written before the
        // resume line, which carries this boot's identity, so that no later reading takes them
        // for reserved in this boot.
        const QSet<int> reserved(record.reserved.cbegin(), record.reserved.cend());
        for (int i = 0; i < m_queue->size(); ++i)
            if (m_queue->at(i).state != record.recipients.at(i).state || m_queue->at(i).attempts != record.recipients.at(i).attempts
                || reserved.contains(i))
                changed.append(i);
        if (!m_journal->WriteStates(*m_queue, changed) || !m_journal->WriteResumed(now)) {
            error = m_journal->error();
            m_journal.reset();
            m_lock.reset();
            return false;
        }
        return true;
    }
    RunRecord record;
    record.started = m_started = now;
    record.inputs = m_inputs;
    record.inputs.password.clear();
    record.inputs.fields.clear();
    record.perMail = m_queue->perMail();
    record.connection = connection;
    record.recipients = m_queue->recipients();
    m_journal = RunJournal::Create(record, error);
    if (!m_journal) {
        m_lock.reset();
        return false;
    }
    return true;
}

QString SendRun::JournalPath() const
{
    return m_journal ? m_journal->path() : m_resumePath;
}

QString SendRun::JournalError() const
{
    return m_journal ? m_journal->error() : QString();
}

QString SendRun::SubjectOf(const QList<int>& mail) const
{
    // The number of the batch of the mail's first recipient: the mails of a run without
    // failures are numbered 1, 2, 3..., and a retried or resumed mail keeps its batch's number.
    return MailSubject(m_inputs.subject, mail.isEmpty() ? 0 : mail.constFirst() / m_queue->perMail());
}

void SendRun::SetUp(clsSendMail& engine, int i) const
{
    const int p = m_queue->perMail();
    SetUpMail(engine, range(i * p, std::min(p, m_queue->size() - i * p)));
}

void SendRun::SetUpMail(clsSendMail& engine, const QList<int>& mail) const
{
    QStringList addresses;
    for (int i : mail)
        addresses.append(m_queue->at(i).address);
    engine.setSMTPHostValidation(clsSendMail::NoHostValidation);
    engine.setEmailAddressValidation(clsSendMail::AddressSyntaxValidation);
    engine.setDelimiter(QStringLiteral(";"));
    engine.setSMTPHost(m_inputs.server);
    engine.setFrom(m_inputs.from);
    engine.setFromDisplayName(m_inputs.fromName);
    engine.setRecipient(QString());
    engine.setRecipientDisplayName(QString());
    engine.setCcRecipient(QString());
    engine.setCcDisplayName(QString());
    engine.setBccRecipient(m_inputs.personal ? QString() : addresses.join(u';'));
    engine.setReplyToAddress(m_inputs.from);
    const MergeValues recipient = Recipient(mail.value(0, -1));
    // A personal mail's letter goes to the engine merged only: preparing the letter as written
    // first would cost as much again, for every mail.
    engine.setSubject(m_inputs.personal ? MergeText(SubjectOf(mail), recipient, MergeEscape::None) : SubjectOf(mail));
    engine.setMessage(m_inputs.personal ? MergeText(m_inputs.message, recipient,
                                                    m_inputs.asHtml ? MergeEscape::Html : MergeEscape::None)
                                        : m_inputs.message);
    if (m_inputs.personal) {
        engine.setRecipient(recipient.address);
        // The engine splits names at its delimiter.
        engine.setRecipientDisplayName(recipient.displayName().replace(u';', u','));
    }
    engine.setAttachment(m_inputs.attachment);
    engine.setAsHTML(m_inputs.asHtml);
    engine.setTextAlternative(m_inputs.textPart);
    engine.setUnsubscribeMailto(m_inputs.unsubscribeMailto);
    engine.setListId(m_inputs.listId);
    engine.setUnsubscribeUrl(m_inputs.personal ? MergeText(m_inputs.unsubscribeUrl, recipient, MergeEscape::Percent)
                                               : QString());
    engine.setContentBase(QString());
    engine.setEncodeType(clsSendMail::MimeEncoding);
    engine.setPriority(clsSendMail::NormalPriority);
    engine.setReceipt(false);
    // The login is the user's, from the server options; the POP3 check stays off.
    engine.setUseAuthentication(m_inputs.useAuthentication);
    engine.setUsePopAuthentication(false);
    engine.setUsername(m_inputs.username);
    engine.setPassword(m_inputs.password);
    engine.setPOP3Host(QString());
    engine.setMaxRecipients(kMaxPerMail);
    // Personal mails are many small transactions on one connection: greeting with EHLO lets the
    // engine pipeline each one's envelope when the server offers it (one round trip a mail).
    engine.setAskServerOffers(m_inputs.personal);
}

MergeValues SendRun::Recipient(int i) const
{
    MergeValues values;
    if (i >= 0 && i < m_queue->size()) {
        values.address = m_queue->at(i).address;
        values.values = m_queue->at(i).fields;
    }
    values.addressColumn = m_inputs.addressColumn;
    values.fieldNames = m_inputs.fieldNames;
    return values;
}

bool SendRun::SendTest(const EngineCall& call, const QString& address, QString& failure) const
{
    bool sent = false;
    const bool called = call([&](clsSendMail& engine) {
        SetUp(engine, 0);
        engine.setRecipient(address);
        engine.setRecipientDisplayName(QString());
        engine.setBccRecipient(QString());
        engine.setSubject(QStringLiteral("[Prova] ") + engine.Subject());
        const QMetaObject::Connection accepted
            = QObject::connect(&engine, &clsSendMail::SendSuccesful, [&sent] { sent = true; });
        const QMetaObject::Connection failed = QObject::connect(
            &engine, &clsSendMail::SendFailed, [&failure](const QString& explanation) { failure = explanation; });
        engine.Send();
        QObject::disconnect(failed);
        QObject::disconnect(accepted);
    });
    return called && sent;
}

void SendRun::Stop()
{
    std::unique_lock<std::mutex> hold;
    if (m_shared)
        hold = std::unique_lock<std::mutex>(*m_shared);
    if (m_stopped)
        return;
    m_stopped = true;
    if (m_stopReason == StopReason::None)
        m_stopReason = StopReason::Interrupted;
    if (m_sending)
        m_sending->Interrupt();
    if (m_parallel)
        InterruptParallel();
}

void SendRun::Notice(const Events& events, const QString& line) const
{
    if (events.notice)
        events.notice(line);
}

void SendRun::Execute(const EngineCall& call, const std::function<void(clsSendMail&, int)>& afterMail)
{
    setRetryPolicy(0, 0);
    Events events;
    events.afterMail = afterMail;
    Execute(call, events);
}

void SendRun::Execute(const EngineCall& call, const Events& events)
{
    for (const QString& address : std::as_const(m_uncertainAtStart))
        Notice(events, DeskMessages::UncertainLeftOut(address));
    m_uncertainAtStart.clear();
    const bool anything = m_queue->HasPending();
    UpdateExpectedEnd();
    // Personal mails go one after another over one connection, closed when the run ends, each
    // mail's envelope right behind the last one's final ".".
    QMetaObject::Connection settled;
    if (m_inputs.personal && anything && !call([&](clsSendMail& engine) {
            engine.KeepConnection();
            settled = PipelineMails(engine, events);
        }))
        Stop();
    // The mail in flight is settled before the run waits or ends: what it says may change
    // what comes next (a retry, the limits' count).
    const auto settleInFlight = [&] {
        if (!m_inFlight.empty() && !call([](clsSendMail& engine) { engine.SettleInFlight(); }))
            Stop();
    };
    while (!m_stopped) {
        if (m_journal && m_journal->failed()) {
            m_stopped = true;
            m_stopReason = StopReason::JournalFailure;
            break;
        }
        const QDateTime now = Now();
        const QList<int> mail = m_queue->NextMail(now);
        if (mail.isEmpty() && !m_inFlight.empty()) {
            settleInFlight();
            continue;
        }
        if (mail.isEmpty()) {
            const std::optional<QDateTime> due = m_queue->NextDue();
            if (!due)
                break;
            int waiting = 0;
            for (const RunRecipient& r : m_queue->recipients())
                if (r.state == RunRecipient::Pending && r.notBefore <= *due)
                    ++waiting;
            const QString why = DeskMessages::RetryAt(*due, waiting);
            Notice(events, why);
            ReleaseBeforeWait(*due);
            if (!events.wait || !events.wait(*due, why)) {
                if (!m_stopped)
                    Stop();
                break;
            }
            continue;
        }
        QList<int> going = mail;
        if (m_limits.before) {
            // The mail in flight counts as gone until it is settled.
            const int flying = InFlightRecipients();
            const LimitDecision decision = m_limits.before(int(mail.size()) + flying, now);
            if (flying > 0
                && (decision.kind != LimitDecision::Go
                    || (decision.room > 0 && decision.room <= flying))) {
                settleInFlight();
                continue;
            }
            if (decision.kind == LimitDecision::Stop) {
                m_stopped = true;
                m_stopReason = StopReason::DailyLimit;
                if (!decision.why.isEmpty())
                    Notice(events, decision.why);
                break;
            }
            if (decision.kind == LimitDecision::Wait) {
                // The spacing of mails under a rate is the run's pace, not news: only a wait of
                // a minute or more (an hour's budget spent) is told.
                if (now.msecsTo(decision.until) >= 60 * 1000)
                    Notice(events, decision.why);
                ReleaseBeforeWait(decision.until);
                if (!events.wait || !events.wait(decision.until, decision.why)) {
                    if (!m_stopped)
                        Stop();
                    break;
                }
                continue;
            }
            if (decision.room > 0 && decision.room < mail.size() + flying)
                going = m_queue->NextMail(now, decision.room - flying);
        }
        if (!Reserve(going))
            continue;
        const bool called = call([&](clsSendMail& engine) { SendMail(engine, going, events); });
        if (!called)
            Stop();
    }
    if (m_inputs.personal && anything)
        call([&](clsSendMail& engine) {
            engine.Disconnect();
            QObject::disconnect(settled);
            SettleLeftInFlight(engine, events);
        });
    Finish(m_stopReason);
}

bool SendRun::Reserve(const QList<int>& mail, const std::function<bool(int)>& passOver)
{
    if (!m_journal || std::all_of(mail.cbegin(), mail.cend(), [this](int i) { return m_journal->Covered(i); }))
        return true;
    // Personal mails take about a millisecond each and a sync 0.5-4 ms, more on a busy disk:
    // a reservation sized by what the last one measured keeps the syncs to a few per cent of
    // the run, and a slow run (limits, retries) reserves few mails at a time.
    const int perMail = m_queue->perMail();
    int wanted = kFirstReserveMails;
    if (m_reserveClock.isValid() && m_reservedMails > 0) {
        const double msPerMail = std::max(0.01, double(m_reserveClock.elapsed()) / m_reservedMails);
        wanted = int(std::clamp(kSendingPerSync * m_reserveSyncMs / msPerMail, double(kFewestReserveMails),
                                double(kMostReserveMails)));
    }
    const int mails = std::clamp(kMostReserveRecipients / perMail, 1, wanted);
    QList<int> reserving = mail;
    reserving += m_queue->NextMails(Now(), mails, passOver);
    QElapsedTimer sync;
    sync.start();
    if (!m_journal->Reserve(reserving))
        return false;
    m_reserveSyncMs = double(sync.nsecsElapsed()) / 1e6;
    m_reservedMails = std::max(1, int(reserving.size()) / perMail);
    m_reserveClock.start();
    return true;
}

void SendRun::ReleaseBeforeWait(const QDateTime& until, const std::function<bool(int)>& passOver)
{
    // The spacing of mails under a rate is too short to matter; a wait of a second or more costs
    // more than the sync, and a power cut during it would turn the reserved ones uncertain.
    if (m_journal && Now().msecsTo(until) >= 1000)
        m_journal->Release(*m_queue, passOver);
}

void SendRun::SendMail(clsSendMail& engine, const QList<int>& mail, const Events& events)
{
    SetUpMail(engine, mail);
    // Refusals count only in a mail the server then took: a mail that failed, its refused
    // recipients included, is reported as a failure.
    int refusedHere = 0;
    // The engine's first step is when the server sees the mail begin: the pace of the limits
    // counts from there.
    QDateTime started;
    const QMetaObject::Connection refused
        = QObject::connect(&engine, &clsSendMail::Status, [this, &refusedHere, &started](const QString& status) {
              if (!started.isValid())
                  started = Now();
              if (IsRecipientRefusal(status))
                  ++refusedHere;
          });
    bool accepted = false;
    const QMetaObject::Connection acceptedConnection
        = QObject::connect(&engine, &clsSendMail::SendSuccesful, [&accepted] { accepted = true; });
    QString failure;
    const QMetaObject::Connection failed = QObject::connect(
        &engine, &clsSendMail::SendFailed, [&failure](const QString& explanation) { failure = explanation; });
    // From the final "." on the server may take the mail: that is on the disk first, so that a
    // crash leaves these recipients uncertain rather than pending. A journal that cannot record
    // it ends the send after this transaction (the "." itself is on its way) and the run.
    const QMetaObject::Connection ending = QObject::connect(
        &engine, &clsSendMail::TransactionEnding, [this, &engine, &mail](const QStringList& recipients) {
            std::unique_lock<std::mutex> hold;
            if (m_shared)
                hold = std::unique_lock<std::mutex>(*m_shared);
            QList<int> going;
            for (int i : mail)
                if (recipients.contains(m_queue->at(i).address, Qt::CaseInsensitive))
                    going.append(i);
            m_queue->MarkInFlight(going, Now());
            if (m_journal && !m_journal->WriteStates(*m_queue, going)) {
                m_stopped = true;
                m_stopReason = StopReason::JournalFailure;
                engine.Interrupt();
            }
        });
    const QDateTime sendStart = Now();
    m_sending = &engine;
    // Other connections of a parallel run go on with the run meanwhile.
    if (m_shared)
        m_shared->unlock();
    engine.Send();
    if (m_shared)
        m_shared->lock();
    m_sending = nullptr;
    m_sendingMs += std::max<qint64>(0, sendStart.msecsTo(Now()));
    QObject::disconnect(ending);
    QObject::disconnect(failed);
    QObject::disconnect(acceptedConnection);
    QObject::disconnect(refused);
    const QDateTime began = started.isValid() ? started : sendStart;
    // Left in flight: settled when its reply comes, during a later send or the disconnection.
    if (engine.HasMailInFlight()) {
        m_inFlight[&engine] = InFlightMail{mail, refusedHere, began};
        return;
    }
    SettleMail(engine, mail, accepted, failure, !accepted && engine.failureIsPermanent(),
               engine.lastRecipientOutcomes(), refusedHere, began, events);
}

void SendRun::SettleMail(clsSendMail& engine, const QList<int>& mail, bool accepted, const QString& failure,
                         bool permanent, const QList<clsSendMail::RecipientOutcome>& outcomes, int refusedHere,
                         const QDateTime& started, const Events& events)
{
    // Numbered as they end: in a parallel run another mail may have ended meanwhile.
    const int number = m_mailsBefore + m_mailsSent;
    // Repeating it mail after mail would only repeat the refusal (and lock accounts after so
    // many failed logins).
    if (!accepted && permanent && !m_stopped) {
        m_stopped = true;
        m_stopReason = StopReason::PermanentFailure;
        m_permanentFailure = failure;
    }
    const QDateTime now = Now();
    int acceptedRecipients = 0;
    for (qsizetype k = 0; k < mail.size(); ++k) {
        const int i = mail.at(k);
        // The engine reports its recipients in the order given; an address it dropped (no
        // outcome) was never tried.
        clsSendMail::RecipientOutcome outcome{m_queue->at(i).address, clsSendMail::RecipientOutcome::NotTried, {}, {}};
        if (k < outcomes.size() && outcomes.at(k).address.compare(outcome.address, Qt::CaseInsensitive) == 0)
            outcome = outcomes.at(k);
        else
            for (const clsSendMail::RecipientOutcome& o : outcomes)
                if (o.address.compare(outcome.address, Qt::CaseInsensitive) == 0)
                    outcome = o;
        m_queue->Apply(i, queueOutcome(outcome.state), outcome.code, outcome.reply, now, m_stopped);
        if (outcome.state == clsSendMail::RecipientOutcome::Accepted)
            ++acceptedRecipients;
    }
    // A mail cut short by a stop, none of its recipients decided, goes again as the same mail
    // when the run is resumed: it is neither sent nor failed, and the total stays as it was.
    bool decided = accepted;
    for (int i : mail)
        decided = decided || m_queue->at(i).state != RunRecipient::Pending;
    const bool stoppedBySettle = m_stoppedBySettle == &engine;
    if (stoppedBySettle)
        m_stoppedBySettle = nullptr;
    const bool cutShort = !decided && (m_stopReason == StopReason::Interrupted || stoppedBySettle);
    if (!cutShort)
        ++m_mailsSent;
    if (accepted) {
        ++m_accepted;
        m_refusedRecipients += refusedHere;
    } else {
        if (!cutShort)
            ++m_failedMails;
        if (!failure.isEmpty())
            Notice(events, DeskMessages::MailNotAccepted(number + 1, MailCount(), failure));
    }
    if (m_journal && !(m_journal->WriteStates(*m_queue, mail) && (cutShort || m_journal->WriteMail(number + 1, accepted)))) {
        m_stopped = true;
        m_stopReason = StopReason::JournalFailure;
    }
    if (m_limits.charge)
        m_limits.charge(acceptedRecipients, started);
    UpdateExpectedEnd();
    if (events.afterMail)
        events.afterMail(engine, number);
}

QMetaObject::Connection SendRun::PipelineMails(clsSendMail& engine, const Events& events)
{
    engine.PipelineMails();
    return QObject::connect(&engine, &clsSendMail::TransactionSettled,
                            [this, &engine, &events](const QList<clsSendMail::RecipientOutcome>& outcomes,
                                                     const QString& failure, bool permanent) {
                                SettleInFlight(engine, outcomes, failure, permanent, events);
                            });
}

void SendRun::SettleInFlight(clsSendMail& engine, const QList<clsSendMail::RecipientOutcome>& outcomes,
                             const QString& failure, bool permanent, const Events& events)
{
    std::unique_lock<std::mutex> hold;
    if (m_shared)
        hold = std::unique_lock<std::mutex>(*m_shared);
    const auto found = m_inFlight.find(&engine);
    if (found == m_inFlight.end())
        return;
    const InFlightMail flying = std::move(found->second);
    m_inFlight.erase(found);
    const bool wasStopped = m_stopped;
    SettleMail(engine, flying.mail, failure.isEmpty(), failure, permanent, outcomes, flying.refusedHere,
               flying.started, events);
    // The mail that went behind it ends at once when this one stopped the run (a failure
    // every mail would meet, the journal not written): nothing of it is taken.
    if (!wasStopped && m_stopped && m_stopReason != StopReason::DailyLimit) {
        m_stoppedBySettle = &engine;
        engine.Interrupt();
        if (m_stopReason == StopReason::PermanentFailure && m_parallel)
            InterruptParallel();
    }
    if (m_parallel)
        NotifyParallel();
}

void SendRun::SettleLeftInFlight(clsSendMail& engine, const Events& events)
{
    const auto found = m_inFlight.find(&engine);
    if (found == m_inFlight.end())
        return;
    QList<clsSendMail::RecipientOutcome> outcomes;
    for (int i : found->second.mail)
        outcomes.append({m_queue->at(i).address, clsSendMail::RecipientOutcome::Uncertain, {}, {}});
    SettleInFlight(engine, outcomes, QStringLiteral("The reply to the end of the mail was not read"), false, events);
}

int SendRun::InFlightRecipients() const
{
    int count = 0;
    for (const auto& [engine, flying] : m_inFlight)
        count += int(flying.mail.size());
    return count;
}

void SendRun::Finish(StopReason reason)
{
    if (m_journal && !m_journal->failed())
        m_journal->WriteEnd(stopWord(reason), Now());
    m_journal.reset();
    m_lock.reset();
}

const QList<RunRecipient>& SendRun::recipients() const
{
    return m_queue->recipients();
}

int SendRun::CountRecipients(int state) const
{
    int count = m_queue->Count(RunRecipient::State(state));
    if (state == RunRecipient::Uncertain)
        count += m_queue->Count(RunRecipient::InFlight);
    return count;
}

bool SendRun::AllAccepted() const
{
    return m_queue->Count(RunRecipient::Accepted) == m_queue->size();
}

QStringList SendRun::UnknownUsers() const
{
    QStringList addresses;
    QSet<QString> seen;
    for (const RunRecipient& r : m_queue->recipients()) {
        if (r.state != RunRecipient::Refused)
            continue;
        // The reply as kept starts with its code; the code goes first when it does not.
        const QString reply = r.reply.startsWith(r.code) ? r.reply : r.code + u' ' + r.reply;
        if (IsUnknownUserRefusal(reply) && !seen.contains(AddressKey(r.address))) {
            seen.insert(AddressKey(r.address));
            addresses.append(r.address);
        }
    }
    return addresses;
}

QString SendRun::SummaryText() const
{
    QString head;
    switch (m_stopReason) {
    case StopReason::None:
        head = QStringLiteral("Invio terminato.");
        break;
    case StopReason::Interrupted:
        head = QStringLiteral("Invio interrotto: i destinatari in attesa possono essere serviti riprendendo l'invio.");
        break;
    case StopReason::PermanentFailure:
        head = DeskMessages::PermanentFailure(m_permanentFailure);
        break;
    case StopReason::DailyLimit:
        head = QStringLiteral("Limite giornaliero raggiunto: l'invio si può riprendere più tardi.");
        break;
    case StopReason::JournalFailure:
        head = QStringLiteral("Invio interrotto: il registro dell'invio non si può scrivere (%1).").arg(JournalError());
        break;
    }
    return head
           + QStringLiteral("\nDestinatari: %1. Accettati: %2, rifiutati: %3, falliti: %4, incerti: %5, in attesa: %6.")
                 .arg(m_queue->size())
                 .arg(CountRecipients(RunRecipient::Accepted))
                 .arg(CountRecipients(RunRecipient::Refused))
                 .arg(CountRecipients(RunRecipient::Failed))
                 .arg(CountRecipients(RunRecipient::Uncertain))
                 .arg(CountRecipients(RunRecipient::Pending));
}

bool SendRun::WriteReport(const QString& path, QString& reason) const
{
    return WriteRunReport(path, m_queue->recipients(), reason);
}

bool SendRun::WriteLog(const QDateTime& when, QString& reason)
{
    if (m_logWritten)
        return true;
    m_logWritten = true;
    return WriteSendLog(m_accepted, m_inputs.subject, when, &reason);
}

std::optional<RunRecord> SendRun::FindUnfinished(QString& path, QString& error)
{
    for (const RunJournal::Entry& entry : RunJournal::List()) {
        // A journal that cannot be read may hold the run to resume: nothing older is offered
        // in its place.
        if (!entry.error.isEmpty()) {
            path = entry.path;
            error = entry.error;
            return std::nullopt;
        }
        if (!entry.unfinished)
            continue;
        RunRecord record;
        path = entry.path;
        if (!RunJournal::Read(entry.path, record, error))
            return std::nullopt;
        return record;
    }
    return std::nullopt;
}

QString SendRun::ResumeOffer(const RunRecord& record)
{
    return QStringLiteral("Riprendi l'invio interrotto del %1: %2 destinatari su %3 ancora da servire")
        .arg(record.started.toString(QStringLiteral("dd/MM/yyyy HH:mm")))
        .arg(record.Waiting())
        .arg(record.recipients.size());
}

bool SendRun::FailedOf(const RunRecord& previous, RunRecord& next, QString& error)
{
    next = RunRecord();
    next.inputs = previous.inputs;
    next.inputs.fields.clear();
    next.perMail = previous.perMail;
    next.connection = previous.connection;
    for (RunRecipient r : previous.recipients) {
        if (r.state != RunRecipient::Failed)
            continue;
        next.inputs.fields.append(r.fields);
        next.recipients.append(RunRecipient{r.address, r.fields, RunRecipient::Pending, {}, {}, 0, {}, {}});
    }
    if (!next.recipients.isEmpty())
        return true;
    error = QStringLiteral("L'ultimo invio non ha destinatari falliti da riprovare.");
    return false;
}
