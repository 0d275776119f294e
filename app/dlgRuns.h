#pragma once

#include "app/RunJournal.h"
#include "desktop/GuiServices.h"

#include <QDialog>
#include <QList>
#include <QString>

#include <functional>

class Archivio;
class QPushButton;
class QTableWidget;

// The window of the runs kept in journals ("Invii registrati"): one row per journal, the most
// recent first, with its date, subject, recipients and how they stand; a journal that cannot be
// read is a row that says why. From here an unfinished run is resumed, a run's report saved as
// CSV, and a journal removed.
class dlgRuns : public QDialog {
    Q_OBJECT
public:
    // Goes on with the run of the journal at that path; the window that owns the run does it.
    using ResumeHook = std::function<void(const QString& journalPath)>;

    // Without a resume hook there is no "Riprendi".
    explicit dlgRuns(const GuiServices& gui = GuiServices::real(), ResumeHook resume = {}, QWidget* parent = nullptr);

    // Gives the history window its "Invii registrati..." button, which opens this window over
    // it. "Riprendi" closes the history window (the main window shows again) before resuming.
    static void AttachTo(Archivio* history, const GuiServices& gui, ResumeHook resume);

    // Reads the journals again and fills the table.
    void Reload();
    // The journals shown, in the table's order.
    const QList<RunJournal::Entry>& Entries() const { return m_entries; }

    // Asks the user a yes-or-no question; Qt's question box unless a test puts its own.
    std::function<bool(QWidget* owner, const QString& question)> Confirm;

    QTableWidget* tblRuns = nullptr;
    QPushButton* cmdResume = nullptr;
    QPushButton* cmdSaveReport = nullptr;
    QPushButton* cmdRemove = nullptr;
    QPushButton* cmdClose = nullptr;

private:
    void cmdResume_Click();
    void cmdSaveReport_Click();
    void cmdRemove_Click();
    void UpdateButtons();
    // The journal of the selected row; nothing when no row is selected.
    const RunJournal::Entry* Selected() const;
    void Warn(const QString& text);

    GuiServices m_gui;
    ResumeHook m_resume;
    QList<RunJournal::Entry> m_entries;
};
