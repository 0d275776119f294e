#pragma once

#include "app/RunQueue.h"

#include <QByteArray>
#include <QList>
#include <QString>

// The report of who got the mail: a CSV file (RFC 4180, UTF-8) with one row per recipient of
// the whole run, "indirizzo,esito,codice,risposta,ora", the outcome in words ("accettato",
// "rifiutato", "fallito", "incerto", "in attesa") and the time of its last change.

QByteArray RunReportCsv(const QList<RunRecipient>& recipients);
// Writes the report to the file, replacing it; false with the Italian reason when it could not.
bool WriteRunReport(const QString& path, const QList<RunRecipient>& recipients, QString& reason);
