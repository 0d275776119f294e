/*
 * Opens a path as a local-file URL, so "#" stays literal.
 */
#include "desktop/Desktop.h"

#include <QDesktopServices>
#include <QUrl>

bool QtDesktop::openFile(const QString& path)
{
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}
