#include "app/SendRun.h"

#include "app/SendLog.h"
#include "engine/clsSendMail.h"
#include "platform/TextFile.h"

#include <QDateTime>
#include <QObject>
#include <QRegularExpression>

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

qint16 CountMails(qsizetype n, int p)
{
    p = std::clamp(p, 1, kMaxPerMail);
    if (n <= 0)
        return 0;
    return static_cast<qint16>((n + p - 1) / p);
}

QStringList BuildBatches(const QStringList& addresses, int p)
{
    p = std::clamp(p, 1, kMaxPerMail);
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
    return QStringLiteral("La lista \"%1\" contiene più di 32.767 indirizzi e non può essere usata: "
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

QString RefusedRecipients(int count)
{
    if (count == 1)
        return QStringLiteral("Il server ha rifiutato 1 destinatario: è elencato in \"Stato invio\".");
    return QStringLiteral("Il server ha rifiutato %1 destinatari: sono elencati in \"Stato invio\".").arg(count);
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

QString MailFailed(int mail, int mails, const QString& explanation)
{
    QStringList lines = explanation.split(QRegularExpression(QStringLiteral("[\r\n]+")), Qt::SkipEmptyParts);
    for (QString& line : lines)
        line = line.trimmed();
    lines.removeAll(QString());
    return QStringLiteral("Mail %1 di %2: %3").arg(mail).arg(mails).arg(lines.join(u' '));
}

QString RunSummary(int accepted, int mails, int failed, int refusedRecipients)
{
    if (failed == 0)
        return RefusedRecipients(refusedRecipients);
    QString text = accepted == 1 ? QStringLiteral("Invio terminato: 1 mail accettata su %1").arg(mails)
                                 : QStringLiteral("Invio terminato: %1 mail accettate su %2").arg(accepted).arg(mails);
    text += failed == 1 ? QStringLiteral(", 1 non accettata: è elencata in \"Stato invio\".")
                        : QStringLiteral(", %1 non accettate: sono elencate in \"Stato invio\".").arg(failed);
    if (refusedRecipients == 1)
        text += QStringLiteral(" Il server ha rifiutato anche 1 destinatario delle mail accettate.");
    else if (refusedRecipients > 1)
        text += QStringLiteral(" Il server ha rifiutato anche %1 destinatari delle mail accettate.").arg(refusedRecipients);
    return text;
}

QString Interrupted(int accepted)
{
    return QStringLiteral("Invio interrotto: %1 mail accettate dal server.").arg(accepted);
}

}

SendRun::SendRun(Inputs inputs, QStringList batches) : m_inputs(std::move(inputs)), m_batches(std::move(batches))
{
    m_batches = m_batches.mid(0, kMaxListEntries);
}

void SendRun::SetUp(clsSendMail& engine, int i) const
{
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
    engine.setBccRecipient(m_inputs.personal ? QString() : m_batches.value(i));
    engine.setReplyToAddress(m_inputs.from);
    engine.setSubject(MailSubject(m_inputs.subject, i));
    engine.setMessage(m_inputs.message);
    if (m_inputs.personal) {
        const MergeValues recipient = Recipient(i);
        engine.setRecipient(recipient.address);
        // The engine splits names at its delimiter.
        engine.setRecipientDisplayName(recipient.displayName().replace(u';', u','));
        engine.setSubject(MergeText(MailSubject(m_inputs.subject, i), recipient, MergeEscape::None));
        engine.setMessage(
            MergeText(m_inputs.message, recipient, m_inputs.asHtml ? MergeEscape::Html : MergeEscape::None));
    }
    engine.setAttachment(m_inputs.attachment);
    engine.setAsHTML(m_inputs.asHtml);
    engine.setTextAlternative(m_inputs.textPart);
    engine.setUnsubscribeMailto(m_inputs.unsubscribeMailto);
    engine.setListId(m_inputs.listId);
    engine.setUnsubscribeUrl(m_inputs.personal ? MergeText(m_inputs.unsubscribeUrl, Recipient(i), MergeEscape::Percent)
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
}

MergeValues SendRun::Recipient(int i) const
{
    MergeValues values;
    values.address = m_batches.value(i);
    values.addressColumn = m_inputs.addressColumn;
    values.fieldNames = m_inputs.fieldNames;
    values.values = m_inputs.fields.value(i);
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

void SendRun::Execute(const EngineCall& call, const std::function<void(clsSendMail&, int)>& afterMail)
{
    // Personal mails go one after another over one connection, closed when the run ends.
    if (m_inputs.personal && MailCount() > 0 && !call([](clsSendMail& engine) { engine.KeepConnection(); }))
        m_stopped = true;
    for (int i = 0; i < MailCount() && !m_stopped; ++i) {
        const bool called = call([&](clsSendMail& engine) {
            SetUp(engine, i);
            // Refusals count only in a mail the server then took: a mail that failed, its
            // refused recipients included, is reported as a failure.
            int refusedHere = 0;
            const QMetaObject::Connection refused
                = QObject::connect(&engine, &clsSendMail::Status, [&refusedHere](const QString& status) {
                      if (IsRecipientRefusal(status))
                          ++refusedHere;
                  });
            const QMetaObject::Connection accepted
                = QObject::connect(&engine, &clsSendMail::SendSuccesful, [this, &refusedHere] {
                      ++m_accepted;
                      m_refusedRecipients += refusedHere;
                  });
            QString failure;
            const QMetaObject::Connection failed = QObject::connect(
                &engine, &clsSendMail::SendFailed, [&failure](const QString& explanation) { failure = explanation; });
            const qint16 acceptedBefore = m_accepted;
            engine.Send();
            QObject::disconnect(failed);
            QObject::disconnect(accepted);
            QObject::disconnect(refused);
            // Repeating it mail after mail would only repeat the refusal (and lock accounts
            // after so many failed logins).
            if (m_accepted == acceptedBefore && engine.failureIsPermanent()) {
                m_stoppedByPermanentFailure = true;
                m_permanentFailure = failure;
                m_stopped = true;
            }
            if (afterMail)
                afterMail(engine, i);
        });
        if (!called)
            m_stopped = true;
    }
    if (m_inputs.personal && MailCount() > 0)
        call([](clsSendMail& engine) { engine.Disconnect(); });
}

bool SendRun::WriteLog(const QDateTime& when, QString& reason)
{
    if (m_logWritten)
        return true;
    m_logWritten = true;
    return WriteSendLog(m_accepted, m_inputs.subject, when, &reason);
}
