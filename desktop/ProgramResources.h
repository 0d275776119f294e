#pragma once

#include <QByteArray>
#include <QFont>
#include <QIcon>

// The program's own resources, compiled into it: the help page, the icon and the windows' font.
namespace ProgramResources {

// The HTML document stored under the given resource id (101 is the help page), with the
// version record filled in; empty when there is none.
QByteArray Html(int resourceId);

// A UTF-8 page with "{{VERSIONE}}" replaced by major.minor.revision and "{{COPYRIGHT}}" by the
// copyright text, so that the version record is kept in one place only.
QByteArray FillVersionRecord(const QByteArray& page);

// The program's icon, in its 32x32 and 16x16 forms.
QIcon Icon();

// The font of the program's windows. "MS Sans Serif" 8.25 pt is not there on Linux; DejaVu Sans
// at 7 pt is the largest size at which every caption of the main window fits its control.
QFont WindowFont();

}
