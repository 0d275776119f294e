#include "app/QtTranslation.h"
#include "app/frmMain.h"
#include "desktop/ProgramResources.h"
#include "platform/Clock.h"
#include "platform/StopSignals.h"

#include <QApplication>
#include <QTimer>

int main(int argc, char** argv)
{
    KeepLocalTimeZone();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vandoro"));
    QApplication::setWindowIcon(ProgramResources::Icon());
    // Qt's own texts (file dialogs, standard buttons, text-field menus) in the window's language.
    InstallQtTranslation();
    // The program ends only through the main window's exit, which every close request of
    // that window reaches; closing another window while the main one is hidden must not end it.
    QApplication::setQuitOnLastWindowClosed(false);
    // Taken over before the window exists, so that a request to stop is never lost; the window
    // stops its run, records it and ends the program.
    StopSignals stopSignals;
    frmMain window;
    QObject::connect(&stopSignals, &StopSignals::Received, &window, &frmMain::StopSignal_Received);
    // A run left unfinished is offered once the window shows.
    QTimer::singleShot(0, &window, &frmMain::OfferUnfinishedRun);
    return QApplication::exec();
}
