/*
 * Turns a run's recipients into CSV text in memory, one row each after a fixed header, and writes
 * it through QSaveFile, which replaces the target only at commit(), so a failed write leaves an
 * earlier report as it was.
 */
#include "app/RunReport.h"

#include <QSaveFile>

namespace {

// A field quoted when it holds a comma, a quote or a line end, its quotes doubled.
QByteArray field(const QString& text)
{
    QByteArray bytes = text.toUtf8();
    if (!bytes.contains(',') && !bytes.contains('"') && !bytes.contains('\r') && !bytes.contains('\n'))
        return bytes;
    // The inner quotes are doubled before the outer pair goes on, so a"b becomes "a""b"; in the
    // other order the enclosing ones would be doubled too.
    bytes.replace("\"", "\"\"");
    return '"' + bytes + '"';
}

}

QByteArray RunReportCsv(const QList<RunRecipient>& recipients)
{
    QByteArray csv = "indirizzo,esito,codice,risposta,ora\r\n";
    for (const RunRecipient& r : recipients) {
        const QString time = r.changed.isValid() ? r.changed.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                                                 : QString();
        csv += field(r.address) + ',' + field(StateWord(r.state)) + ',' + field(r.code) + ',' + field(r.reply) + ','
               + field(time) + "\r\n";
    }
    return csv;
}

bool WriteRunReport(const QString& path, const QList<RunRecipient>& recipients, QString& reason)
{
    QSaveFile file(path);
    const QByteArray csv = RunReportCsv(recipients);
    if (file.open(QIODevice::WriteOnly) && file.write(csv) == csv.size() && file.commit())
        return true;
    reason = QStringLiteral("Impossibile scrivere il rapporto %1: %2").arg(path, file.errorString());
    return false;
}
