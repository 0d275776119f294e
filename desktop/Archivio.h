#pragma once

#include "desktop/GuiServices.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

class QLabel;
class QListWidget;
class QPushButton;

// The history window: the runs recorded in the send log, one row per run under four column
// headings with raised frames. It reads the log once, when it is created, and never writes it.
// Closing it, by "Chiudi" or by the title bar, shows the main window again.
class Archivio : public QWidget {
    Q_OBJECT
public:
    // Hides the main window and shows a new history window on the send log at logPath that
    // deletes itself when closed. When the log cannot be read (it vanished after the main
    // window looked for it), the user is told, the main window is shown again and nothing is
    // returned.
    static Archivio* Open(QWidget* mainWindow, const QString& logPath, const GuiServices& gui = GuiServices::real());

    // Builds the window and reads the log at logPath; Loaded() says whether that worked.
    Archivio(QWidget* mainWindow, const GuiServices& gui, const QString& logPath);

    bool Loaded() const { return m_loaded; }

    // The four columns' left edges in pixels from the list's text start: the tab stops
    // 0, 80, 150 and 190 dialogue units in the list's font.
    QList<int> ColumnPositions() const;

    // Shows "Invii registrati..." beside "Chiudi", which calls open. The window of the runs'
    // journals belongs to the program above this one, which gives the button its work.
    void SetRunsButton(std::function<void()> open);

    QListWidget* List1 = nullptr;
    QPushButton* Command3 = nullptr;
    // Hidden until SetRunsButton.
    QPushButton* cmdRuns = nullptr;
    QLabel* Label1[4] = {};

protected:
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void Command3_Click();
    void SetListTabStops();
    void ShowMainWindow();
    double dotsPerInch() const;
    void place(QWidget* control, int left, int top, int width, int height);

    QPointer<QWidget> m_mainWindow;
    GuiServices m_gui;
    bool m_loaded = false;
    QList<int> m_tabStops;
    std::function<void()> m_openRuns;
};
