/*
 * Pins the CSV text of a run's report to the byte, then checks that the file on disk holds that
 * same text. One list of six recipients, each in a different state, goes through both RunReportCsv
 * and WriteRunReport, so the file check leans on the literal compared before it.
 */
#include "app/RunReport.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <QTimeZone>

TEST(RunReport, OneRowPerRecipientQuotedAsRfc4180)
{
    const QDateTime at = QDateTime(QDate(2026, 3, 2), QTime(9, 5, 7));
    auto recipient = [&](const QString& address, RunRecipient::State state, const QString& code,
                         const QString& reply, bool changed = true) {
        RunRecipient r;
        r.address = address;
        r.state = state;
        r.code = code;
        r.reply = reply;
        // Without this the time stays as RunRecipient sets it up, and elena's row must then end in
        // an empty last column.
        if (changed)
            r.changed = at;
        return r;
    };
    const QList<RunRecipient> recipients{
        recipient("anna@esempio.it", RunRecipient::Accepted, "250", "2.0.0 Ok: queued as 4F2"),
        recipient("bruno@esempio.it", RunRecipient::Refused, "550", "5.1.1 <bruno@esempio.it>: User unknown, sorry"),
        recipient("carla@esempio.it", RunRecipient::Failed, "450", "4.7.1 \"greylisted\"\r\nsecond line"),
        recipient("dario@esempio.it", RunRecipient::Uncertain, "", ""),
        recipient("elena@città.it", RunRecipient::Pending, "", "", false),
        recipient("f@esempio.it", RunRecipient::InFlight, "", ""),
    };
    // Only fields that need it are quoted: bruno's for its comma, carla's for its quotes and line
    // break, with the inner quotes doubled. InFlight and Uncertain share the word incerto.
    EXPECT_EQ(RunReportCsv(recipients),
              "indirizzo,esito,codice,risposta,ora\r\n"
              "anna@esempio.it,accettato,250,2.0.0 Ok: queued as 4F2,2026-03-02 09:05:07\r\n"
              "bruno@esempio.it,rifiutato,550,\"5.1.1 <bruno@esempio.it>: User unknown, sorry\",2026-03-02 09:05:07\r\n"
              "carla@esempio.it,fallito,450,\"4.7.1 \"\"greylisted\"\"\r\nsecond line\",2026-03-02 09:05:07\r\n"
              "dario@esempio.it,incerto,,,2026-03-02 09:05:07\r\n"
              "elena@citt\xc3\xa0.it,in attesa,,,\r\n"
              "f@esempio.it,incerto,,,2026-03-02 09:05:07\r\n");

    QTemporaryDir dir;
    QString reason;
    ASSERT_TRUE(WriteRunReport(dir.filePath("rapporto.csv"), recipients, reason)) << reason.toStdString();
    QFile written(dir.filePath("rapporto.csv"));
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), RunReportCsv(recipients));
    // Nothing creates the folder manca, so the file cannot be opened.
    EXPECT_FALSE(WriteRunReport(dir.filePath("manca/rapporto.csv"), recipients, reason));
    EXPECT_TRUE(reason.contains("manca/rapporto.csv"));
}
