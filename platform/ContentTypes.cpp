/*
 * Looks an extension up in Qt's MIME database through a made-up file name and returns the first
 * match that is not the catch-all type.
 */
#include "platform/ContentTypes.h"

#include <QMimeDatabase>
#include <QMimeType>

QString ContentTypeForExtension(const QString& extension)
{
    if (!extension.startsWith(u'.') || extension.size() < 2 || extension.contains(u'/'))
        return {};
    static const QMimeDatabase database;
    const QList<QMimeType> types = database.mimeTypesForFileName(QStringLiteral("x") + extension);
    for (const QMimeType& type : types)
        if (type.isValid() && !type.isDefault())
            return type.name();
    return {};
}
