#include "app/frmMain.h"
#include "desktop/ProgramResources.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vandoro"));
    QApplication::setWindowIcon(ProgramResources::Icon());
    frmMain window;
    return QApplication::exec();
}
