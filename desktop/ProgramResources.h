#pragma once

#include <QByteArray>
#include <QIcon>

// The program's own resources, compiled into it: the help page and the icon.
namespace ProgramResources {

// The HTML document stored under the given resource id (101 is the help page); empty when
// there is none.
QByteArray Html(int resourceId);

// The program's icon, in its 32x32 and 16x16 forms.
QIcon Icon();

}
