/*
 * Lists the stored run journals in a table and lets the user resume the selected run, save its
 * report or delete its journal. Reload fills m_entries and the table in the same order, so a row
 * number is also an index into m_entries; Selected relies on this, and UpdateButtons sets the
 * buttons from what it returns. The list is a snapshot: saving and removing read the journal file
 * again before acting. Resuming is left to the hook given at construction.
 */
#include "app/dlgRuns.h"

#include "app/RunReport.h"
#include "desktop/Archivio.h"

#include <QDialogButtonBox>
#include <QFileInfo>
#include <QHeaderView>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStandardPaths>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {

// The order fixes the column numbers written out in Reload, and the size sets the column count and
// the span of an error row.
const QStringList kHeadings{QStringLiteral("Data"),      QStringLiteral("Oggetto"),   QStringLiteral("Destinatari"),
                            QStringLiteral("Accettati"), QStringLiteral("Rifiutati"), QStringLiteral("Falliti"),
                            QStringLiteral("Incerti"),   QStringLiteral("In attesa"), QStringLiteral("Stato")};

QString dateOf(const RunJournal::Entry& entry)
{
    return entry.started.toString(QStringLiteral("dd/MM/yyyy HH.mm"));
}

// The item is made without an owner; setItem then hands it to the table, so each cell needs a new
// one.
QTableWidgetItem* cell(const QString& text, Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignVCenter)
{
    auto* item = new QTableWidgetItem(text);
    item->setTextAlignment(alignment);
    return item;
}

QTableWidgetItem* count(int value)
{
    return cell(QString::number(value), Qt::AlignRight | Qt::AlignVCenter);
}

// "No" is the default button, so a stray Enter does not confirm; anything but "Yes" counts as a
// refusal.
bool askWithQt(QWidget* owner, const QString& question)
{
    return QMessageBox::question(owner, QStringLiteral("Vandoro"), question, QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No)
           == QMessageBox::Yes;
}

}

dlgRuns::dlgRuns(const GuiServices& gui, ResumeHook resume, QWidget* parent)
    : QDialog(parent), Confirm(askWithQt), m_gui(gui), m_resume(std::move(resume))
{
    setObjectName(QStringLiteral("dlgRuns"));
    setWindowTitle(QStringLiteral("Invii registrati"));

    tblRuns = new QTableWidget(0, int(kHeadings.size()), this);
    tblRuns->setObjectName(QStringLiteral("tblRuns"));
    tblRuns->setHorizontalHeaderLabels(kHeadings);
    tblRuns->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tblRuns->setSelectionBehavior(QAbstractItemView::SelectRows);
    tblRuns->setSelectionMode(QAbstractItemView::SingleSelection);
    tblRuns->verticalHeader()->hide();
    tblRuns->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    connect(tblRuns, &QTableWidget::itemSelectionChanged, this, &dlgRuns::UpdateButtons);

    auto* buttons = new QDialogButtonBox(this);
    // An ActionRole button only emits its click and leaves the dialog open; "Chiudi", with
    // RejectRole, closes it through rejected.
    cmdResume = buttons->addButton(QStringLiteral("&Riprendi"), QDialogButtonBox::ActionRole);
    cmdSaveReport = buttons->addButton(QStringLiteral("&Salva rapporto..."), QDialogButtonBox::ActionRole);
    cmdRemove = buttons->addButton(QStringLiteral("&Elimina"), QDialogButtonBox::ActionRole);
    cmdClose = buttons->addButton(QStringLiteral("&Chiudi"), QDialogButtonBox::RejectRole);
    cmdResume->setVisible(bool(m_resume));
    connect(cmdResume, &QPushButton::clicked, this, &dlgRuns::cmdResume_Click);
    connect(cmdSaveReport, &QPushButton::clicked, this, &dlgRuns::cmdSaveReport_Click);
    connect(cmdRemove, &QPushButton::clicked, this, &dlgRuns::cmdRemove_Click);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tblRuns);
    layout->addWidget(buttons);
    resize(900, 360);
    // Last, because selecting the first row calls UpdateButtons, which needs the buttons to exist.
    Reload();
}

void dlgRuns::AttachTo(Archivio* history, const GuiServices& gui, ResumeHook resume)
{
    if (!history)
        return;
    // The callbacks may run after the history window is gone: the QPointer then reads null, and
    // they test it before use.
    const QPointer<Archivio> owner(history);
    history->SetRunsButton([owner, gui, resume] {
        if (!owner)
            return;
        // Stays empty when there is no resume hook, so that the constructor hides "Riprendi"; a
        // wrapper around an empty hook would count as set.
        ResumeHook closeThenResume;
        if (resume)
            closeThenResume = [owner, resume](const QString& path) {
                // The run goes on in the main window, which the history window hides.
                if (owner)
                    owner->close();
                resume(path);
            };
        auto* dialog = new dlgRuns(gui, closeThenResume, owner);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setWindowModality(Qt::WindowModal);
        dialog->show();
    });
}

void dlgRuns::Reload()
{
    // Replaces the whole list, so a pointer obtained earlier from Selected is no longer valid.
    m_entries = RunJournal::List();
    // Spans belong to the table, not to its items: one left from an earlier load would cover the
    // numbers of a readable journal now in that row.
    tblRuns->clearSpans();
    tblRuns->setRowCount(int(m_entries.size()));
    for (int row = 0; row < m_entries.size(); ++row) {
        const RunJournal::Entry& e = m_entries.at(row);
        if (!e.error.isEmpty()) {
            // What cannot be read is said, in place of its numbers, so the user can remove it.
            tblRuns->setItem(row, 0, cell(QFileInfo(e.path).completeBaseName()));
            QTableWidgetItem* why = cell(e.error);
            why->setToolTip(e.error);
            tblRuns->setItem(row, 1, why);
            for (int column = 2; column < kHeadings.size(); ++column)
                tblRuns->setItem(row, column, cell(QString()));
            // With nine headings the message covers eight columns, 1 to 8, beside the file name in
            // column 0.
            tblRuns->setSpan(row, 1, 1, int(kHeadings.size()) - 1);
            continue;
        }
        tblRuns->setItem(row, 0, cell(dateOf(e)));
        tblRuns->setItem(row, 1, cell(e.subject));
        tblRuns->setItem(row, 2, count(e.total));
        tblRuns->setItem(row, 3, count(e.accepted));
        tblRuns->setItem(row, 4, count(e.refused));
        tblRuns->setItem(row, 5, count(e.failed));
        tblRuns->setItem(row, 6, count(e.uncertain));
        tblRuns->setItem(row, 7, count(e.waiting));
        tblRuns->setItem(row, 8, cell(e.unfinished ? QStringLiteral("da riprendere") : QStringLiteral("concluso")));
    }
    tblRuns->resizeColumnsToContents();
    if (!m_entries.isEmpty())
        tblRuns->selectRow(0);
    // Called directly as well, since an empty list or an unchanged selection gives no selection
    // signal.
    UpdateButtons();
}

// The pointer leads into m_entries: it holds until the next Reload, and callers must test it for
// null.
const RunJournal::Entry* dlgRuns::Selected() const
{
    const QList<QTableWidgetItem*> items = tblRuns->selectedItems();
    if (items.isEmpty())
        return nullptr;
    const int row = items.first()->row();
    return row >= 0 && row < m_entries.size() ? &m_entries.at(row) : nullptr;
}

void dlgRuns::UpdateButtons()
{
    const RunJournal::Entry* entry = Selected();
    const bool readable = entry && entry->error.isEmpty();
    // The order matters: readable is false for a null entry, so unfinished is not reached without
    // one.
    cmdResume->setEnabled(readable && entry->unfinished && m_resume);
    cmdSaveReport->setEnabled(readable);
    // An unreadable journal can still be removed, though neither resumed nor reported.
    cmdRemove->setEnabled(entry != nullptr);
}

// Without a message box service the text is dropped.
void dlgRuns::Warn(const QString& text)
{
    if (m_gui.messageBox)
        m_gui.messageBox->show(this, text, MessageBox::Warning);
}

void dlgRuns::cmdResume_Click()
{
    const RunJournal::Entry* entry = Selected();
    if (!entry || !entry->unfinished || !m_resume)
        return;
    // Path and hook are copied before accept(), because both live in this dialog, which AttachTo
    // sets to delete itself on closing.
    const QString path = entry->path;
    const ResumeHook resume = m_resume;
    accept();
    resume(path);
}

void dlgRuns::cmdSaveReport_Click()
{
    const RunJournal::Entry* entry = Selected();
    if (!entry || !m_gui.fileDialog)
        return;
    // Read again: a run under way may have moved on since the list was made.
    RunRecord record;
    QString error;
    if (!RunJournal::Read(entry->path, record, error)) {
        Warn(error);
        return;
    }
    // A run started on 5 March 2024 at 14:07 suggests "rapporto-20240305-1407.csv".
    const QString name = QStringLiteral("rapporto-%1.csv").arg(record.started.toString(QStringLiteral("yyyyMMdd-HHmm")));
    const QString chosen = m_gui.fileDialog->getSaveFileName(
        this, QStringLiteral("Salva rapporto"), name, QStringLiteral("File CSV (*.csv);;Tutti i file (*)"),
        QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation), QStringLiteral("csv"));
    if (chosen.isEmpty())
        return;
    if (!WriteRunReport(chosen, record.recipients, error))
        Warn(error);
}

void dlgRuns::cmdRemove_Click()
{
    const RunJournal::Entry* entry = Selected();
    if (!entry)
        return;
    // A copy, because the question runs an event loop, and a Reload during it would leave the
    // pointer dangling.
    const RunJournal::Entry chosen = *entry;
    const QString question
        = chosen.error.isEmpty()
              ? QStringLiteral("Eliminare il registro dell'invio del %1 (\"%2\")? L'invio non si potrà più riprendere "
                               "e il suo rapporto non si potrà più salvare.")
                    .arg(dateOf(chosen), chosen.subject)
              : QStringLiteral("Eliminare il registro danneggiato \"%1\"?").arg(QFileInfo(chosen.path).fileName());
    // With an empty Confirm the removal goes ahead unasked.
    if (Confirm && !Confirm(this, question))
        return;
    // A journal that never recorded its end may belong to the run under way, which holds the
    // lock: it stays until that run ends. The lock is held while the file goes, so that no run
    // starts on it meanwhile.
    std::unique_ptr<RunLock> lock;
    RunRecord record;
    QString error;
    // The lock is taken only for a journal that reads well and has no end reason; a finished or
    // unreadable one is removed without it.
    if (RunJournal::Read(chosen.path, record, error) && record.endReason.isEmpty()) {
        lock = RunLock::Acquire(error);
        if (!lock) {
            Warn(QStringLiteral("Un invio è in corso e questo registro potrebbe essere il suo: si potrà eliminare "
                                "quando l'invio sarà finito."));
            return;
        }
    }
    if (!RunJournal::Remove(chosen.path, error))
        Warn(error);
    // Runs after a failed removal too, so the table shows what is still stored; the lock, if
    // taken, is released when the method returns.
    Reload();
}
