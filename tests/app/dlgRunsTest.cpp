/*
 * Runs the dialog of recorded runs against real journal files in a temporary data folder. Before
 * each test the fixture writes two journals, one with its end and one without. The tests build the
 * dialog over them, select rows and click buttons, then check the table, the files on disk and
 * what the substitute message box and file dialog were given. Those two substitutes are shared
 * between fixture and dialog, so a test can change an answer between two clicks. The last test
 * reaches the same dialog through the history window.
 */
#include "app/dlgRuns.h"
#include "desktop/Archivio.h"
#include "tests/support/EnvOverride.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

class NotingMessageBox : public MessageBox {
public:
    // Returns at once with no window to dismiss, so a click that ends in a message does not hold
    // up the test.
    void show(QWidget*, const QString& text, Icon) override { shown.append(text); }
    QStringList shown;
};

// Hands back a chosen path, as a user who picks it in the save dialog.
class ChosenFile : public FileDialog {
public:
    // A null string is what Qt's own dialog returns when the user cancels.
    QString getOpenFileName(QWidget*, const QString&, const QString&, const QString&, const QString&,
                            const QString&) override
    {
        return {};
    }
    // The title is noted on each call, so the list also tells how often the dialog was asked.
    QString getSaveFileName(QWidget*, const QString& title, const QString&, const QString&, const QString&,
                            const QString&) override
    {
        titles.append(title);
        return path;
    }
    QString path;
    QStringList titles;
};

const QDateTime kEarlier = QDateTime(QDate(2026, 3, 2), QTime(9, 5));
const QDateTime kLater = QDateTime(QDate(2026, 3, 9), QTime(16, 40));

// Gives each test its own data folder with the two journals in it.
class Runs : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The rest of the services stay real. The fixture keeps its own pointers to these two, so
        // it sees what the dialog does with them.
        gui.messageBox = messages;
        gui.fileDialog = files;
        // Finished: two accepted, one refused with a reply the CSV must quote.
        finished = journal(kEarlier, "Notizie di marzo", {"anna@esempio.it", "bruno@esempio.it", "carla@esempio.it"},
                           [](RunQueue& q) {
                               q.Apply(0, RunQueue::Outcome::Accepted, "250", "2.0.0 Ok", kEarlier, false);
                               q.Apply(1, RunQueue::Outcome::Accepted, "250", "2.0.0 Ok", kEarlier, false);
                               q.Apply(2, RunQueue::Outcome::Refused, "550", "5.1.1 <carla@esempio.it>: unknown, sorry",
                                       kEarlier, false);
                           },
                           true);
        // Stopped after one mail of two: one accepted, one still pending.
        unfinished = journal(kLater, "Notizie di aprile", {"dario@esempio.it", "elena@esempio.it"},
                             [](RunQueue& q) { q.Apply(0, RunQueue::Outcome::Accepted, "250", "Ok", kLater, false); },
                             false);
    }

    // Writes one run to disk and returns the path of its journal. The order counts: Create gets
    // the recipients before they have an outcome, the callback changes the queue in memory, and
    // WriteStates then puts the results in the file. With ended false no end is written, which is
    // what makes the run one to resume.
    QString journal(const QDateTime& started, const QString& subject, const QStringList& addresses,
                    const std::function<void(RunQueue&)>& outcomes, bool ended)
    {
        RunRecord record;
        record.started = started;
        record.perMail = 1;
        record.inputs.subject = subject;
        record.inputs.server = "smtp.esempio.it";
        record.inputs.from = "redazione@esempio.it";
        RunQueue queue(addresses, {}, 1);
        record.recipients = queue.recipients();
        QString error;
        const std::unique_ptr<RunJournal> j = RunJournal::Create(record, error);
        EXPECT_TRUE(j) << error.toStdString();
        outcomes(queue);
        // Every position goes in, also those the callback left alone: for two addresses the list
        // is 0, 1, and the second is written as still pending.
        QList<int> all;
        for (int i = 0; i < queue.size(); ++i)
            all.append(i);
        EXPECT_TRUE(j->WriteStates(queue, all));
        if (ended) {
            EXPECT_TRUE(j->WriteEnd("done", started));
        }
        return j->path();
    }

    // Finds the row by path, so a test need not know the sort order. It relies on Entries() and
    // the table rows having the same order, and gives -1 for a path that is not listed.
    int rowOf(const dlgRuns& dialog, const QString& path)
    {
        for (int row = 0; row < dialog.Entries().size(); ++row)
            if (dialog.Entries().at(row).path == path)
                return row;
        return -1;
    }

    // The order of these members matters: the folder must exist before the variable is pointed at
    // it, and both come before SetUp, so the journals land in the temporary folder.
    QTemporaryDir data;
    EnvOverride home{"XDG_DATA_HOME", data.path()};
    std::shared_ptr<NotingMessageBox> messages = std::make_shared<NotingMessageBox>();
    std::shared_ptr<ChosenFile> files = std::make_shared<ChosenFile>();
    GuiServices gui = GuiServices::real();
    QString finished;
    QString unfinished;
};

}

TEST_F(Runs, ListsTheJournalsNewestFirstAndADamagedOneSaysSo)
{
    // A journal cut down to garbage, named as the oldest.
    const QString damaged = QDir(RunJournal::Folder()).filePath("20260101-080000-000-001.journal");
    QFile bad(damaged);
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    // The first line looks like a journal's header, but the second is not valid JSON, so the
    // reading fails after a good start.
    bad.write("vandoro-journal 1\n{not json\n");
    bad.close();

    QStringList resumed;
    dlgRuns dialog(gui, [&](const QString& path) { resumed.append(path); });
    const QTableWidget& table = *dialog.tblRuns;
    ASSERT_EQ(table.rowCount(), 3);
    // The counts follow from SetUp: the March run has 3 recipients, 2 accepted, 1 refused and 0
    // pending; the April run has 2 recipients, 1 accepted and 1 pending.
    const QStringList expected[] = {
        {"09/03/2026 16.40", "Notizie di aprile", "2", "1", "0", "0", "0", "1", "da riprendere"},
        {"02/03/2026 09.05", "Notizie di marzo", "3", "2", "1", "0", "0", "0", "concluso"},
    };
    for (int row = 0; row < 2; ++row)
        for (int column = 0; column < table.columnCount(); ++column)
            EXPECT_EQ(table.item(row, column)->text(), expected[row].at(column)) << row << "," << column;
    // With no record to read, the first column shows the file name without its extension, and the
    // message spans the remaining columns.
    EXPECT_EQ(table.item(2, 0)->text(), "20260101-080000-000-001");
    EXPECT_TRUE(table.item(2, 1)->text().contains("danneggiato")) << table.item(2, 1)->text().toStdString();
    EXPECT_EQ(table.columnSpan(2, 1), table.columnCount() - 1);

    // "Riprendi" only for the run still to finish; the damaged one can only go.
    const struct {
        int row;
        bool resume, report, remove;
    } buttons[] = {{0, true, true, true}, {1, false, true, true}, {2, false, false, true}};
    for (const auto& b : buttons) {
        dialog.tblRuns->selectRow(b.row);
        EXPECT_EQ(dialog.cmdResume->isEnabled(), b.resume) << b.row;
        EXPECT_EQ(dialog.cmdSaveReport->isEnabled(), b.report) << b.row;
        EXPECT_EQ(dialog.cmdRemove->isEnabled(), b.remove) << b.row;
    }
    dialog.tblRuns->selectRow(0);
    // Shown before the click, since a dialog that was never visible would pass the last check
    // without having been closed.
    dialog.show();
    QTest::mouseClick(dialog.cmdResume, Qt::LeftButton);
    EXPECT_EQ(resumed, QStringList{unfinished});
    EXPECT_FALSE(dialog.isVisible());

    // Without a way to resume there is no "Riprendi".
    dlgRuns plain(gui);
    // This dialog is not shown, so isVisible() would be false for every button; isHidden() tells
    // that this one was hidden on purpose.
    EXPECT_TRUE(plain.cmdResume->isHidden());
}

TEST_F(Runs, RemovesAJournalOnlyWhenConfirmedAndNeverTheOneOfARunUnderWay)
{
    dlgRuns dialog(gui);
    QStringList asked;
    bool answer = false;
    // Takes the place of the question box. It reads answer by reference, so the same dialog can be
    // refused first and confirmed later.
    dialog.Confirm = [&](QWidget*, const QString& question) {
        asked.append(question);
        return answer;
    };
    dialog.tblRuns->selectRow(rowOf(dialog, finished));
    QTest::mouseClick(dialog.cmdRemove, Qt::LeftButton);
    ASSERT_EQ(asked.size(), 1);
    EXPECT_TRUE(asked.first().startsWith("Eliminare il registro dell'invio del 02/03/2026 09.05 (\"Notizie di marzo\")?"))
        << asked.first().toStdString();
    EXPECT_TRUE(QFileInfo::exists(finished));

    answer = true;
    // The row is not selected again: a refused question has to leave the selection as it was.
    QTest::mouseClick(dialog.cmdRemove, Qt::LeftButton);
    EXPECT_FALSE(QFileInfo::exists(finished));
    ASSERT_EQ(dialog.tblRuns->rowCount(), 1);
    EXPECT_EQ(dialog.Entries().first().path, unfinished);

    // A journal without its end may be the running one's: while a run holds the lock it stays.
    QString error;
    std::unique_ptr<RunLock> running = RunLock::Acquire(error);
    ASSERT_TRUE(running) << error.toStdString();
    dialog.tblRuns->selectRow(0);
    // The answer is still yes, so it is the lock alone that keeps the file here.
    QTest::mouseClick(dialog.cmdRemove, Qt::LeftButton);
    EXPECT_TRUE(QFileInfo::exists(unfinished));
    ASSERT_EQ(messages->shown.size(), 1);
    EXPECT_TRUE(messages->shown.first().startsWith("Un invio è in corso")) << messages->shown.first().toStdString();
    // With the lock released the same click on the same row goes through, which shows that the
    // refusal changed nothing in the dialog.
    running.reset();
    QTest::mouseClick(dialog.cmdRemove, Qt::LeftButton);
    EXPECT_FALSE(QFileInfo::exists(unfinished));
    EXPECT_EQ(dialog.tblRuns->rowCount(), 0);
    EXPECT_FALSE(dialog.cmdRemove->isEnabled());
}

TEST_F(Runs, SavesTheReportThatPythonsCsvReads)
{
    QTemporaryDir out;
    files->path = out.filePath("rapporto.csv");
    dlgRuns dialog(gui);
    dialog.tblRuns->selectRow(rowOf(dialog, finished));
    QTest::mouseClick(dialog.cmdSaveReport, Qt::LeftButton);
    EXPECT_EQ(files->titles, QStringList{"Salva rapporto"});
    EXPECT_TRUE(messages->shown.isEmpty()) << messages->shown.join("\n").toStdString();

    // Python's csv module serves as an independent reader, so python3 must be on the path. The
    // refused reply holds a comma: without quotes it would split, and the fourth field would end
    // at "unknown".
    QProcess python;
    python.start("python3", {"-c",
                             "import csv, sys\n"
                             "rows = list(csv.reader(open(sys.argv[1], newline='', encoding='utf-8')))\n"
                             "print('|'.join(rows[0]))\n"
                             "for r in rows[1:]: print('|'.join(r[:4]))\n",
                             files->path});
    ASSERT_TRUE(python.waitForFinished(10000));
    EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    EXPECT_EQ(QString::fromUtf8(python.readAllStandardOutput()),
              "indirizzo|esito|codice|risposta|ora\n"
              "anna@esempio.it|accettato|250|2.0.0 Ok\n"
              "bruno@esempio.it|accettato|250|2.0.0 Ok\n"
              "carla@esempio.it|rifiutato|550|5.1.1 <carla@esempio.it>: unknown, sorry\n");

    // A place that cannot be written is said.
    files->path = out.filePath("manca/rapporto.csv");
    QTest::mouseClick(dialog.cmdSaveReport, Qt::LeftButton);
    ASSERT_EQ(messages->shown.size(), 1);
    EXPECT_TRUE(messages->shown.first().contains("manca/rapporto.csv"));
}

TEST_F(Runs, TheHistoryWindowOpensTheRunsAndRiprendiGoesBackToTheMainWindow)
{
    QTemporaryDir logFolder;
    const QString log = logFolder.filePath("sendlog.log");
    QFile file(log);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("02/03/2026;09.05.00;3;Notizie di marzo\n");
    file.close();

    QWidget mainWindow;
    mainWindow.show();
    // The window deletes itself after closing; a QPointer turns null then, which the last check
    // uses.
    QPointer<Archivio> history = Archivio::Open(&mainWindow, log, gui);
    ASSERT_TRUE(history);
    EXPECT_TRUE(history->cmdRuns->isHidden());
    QStringList resumed;
    dlgRuns::AttachTo(history, gui, [&](const QString& path) {
        // The main window must already be back when the callback runs, not just after it.
        EXPECT_TRUE(mainWindow.isVisible());
        resumed.append(path);
    });
    ASSERT_TRUE(history->cmdRuns->isVisible());
    EXPECT_EQ(history->cmdRuns->text(), "Invii registrati...");
    // Beside "Chiudi", inside the window.
    EXPECT_GT(history->cmdRuns->geometry().left(), history->Command3->geometry().right());
    EXPECT_LE(history->cmdRuns->geometry().right(), history->width());

    QTest::mouseClick(history->cmdRuns, Qt::LeftButton);
    // The dialog is a child of the history window and is destroyed with it, so runs must not be
    // used after the deferred deletion below.
    auto* runs = history->findChild<dlgRuns*>();
    ASSERT_TRUE(runs);
    ASSERT_EQ(runs->tblRuns->rowCount(), 2);
    runs->tblRuns->selectRow(rowOf(*runs, unfinished));
    QTest::mouseClick(runs->cmdResume, Qt::LeftButton);
    EXPECT_EQ(resumed, QStringList{unfinished});
    // At this point the window may be closed and waiting for deletion or already gone; both are
    // accepted.
    EXPECT_FALSE(history && history->isVisible());
    // No event loop runs in the test, so the pending deletion has to be delivered by hand.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(history);
}
