/*
 * Serves the compiled-in page and icons, registering them before each lookup because Qt finds
 * their ":/" paths only after that. A page goes from its resource through FillVersionRecord before
 * it is returned.
 */
#include "desktop/ProgramResources.h"

#include "resources/version.h"

#include <QFile>
#include <QPixmap>
#include <QString>

// The resources live in a static library: nothing would pull them into the program unless
// they are registered explicitly. The registration must sit outside every namespace.
static void registerResources()
{
    // The static's initializer runs once, however often this is called, even from several threads.
    static const bool registered = [] {
        Q_INIT_RESOURCE(resources);
        return true;
    }();
    (void)registered;
}

namespace ProgramResources {

QByteArray Html(int resourceId)
{
    registerResources();
    // Id 101 becomes ":/html/101"; an id without a resource fails to open and gives an empty page.
    QFile file(QStringLiteral(":/html/%1").arg(resourceId));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return FillVersionRecord(file.readAll());
}

QByteArray FillVersionRecord(const QByteArray& page)
{
    const QString version = QStringLiteral("%1.%2.%3")
                                .arg(VersionRecord::Major)
                                .arg(VersionRecord::Minor)
                                .arg(VersionRecord::Revision);
    // The text goes into HTML, so characters such as "&" and "<" must be escaped.
    const QString copyright = QString::fromUtf16(VersionRecord::Copyright).toHtmlEscaped();
    QByteArray filled = page;
    filled.replace("{{VERSIONE}}", version.toUtf8());
    filled.replace("{{COPYRIGHT}}", copyright.toUtf8());
    return filled;
}

QIcon Icon()
{
    registerResources();
    QIcon icon;
    // With both sizes present, Qt can pick the closer one instead of scaling.
    icon.addPixmap(QPixmap(QStringLiteral(":/icons/vandoro-32.png")));
    icon.addPixmap(QPixmap(QStringLiteral(":/icons/vandoro-16.png")));
    return icon;
}

QFont WindowFont()
{
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPointSizeF(7);
    return font;
}

}
