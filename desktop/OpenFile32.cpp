#include "desktop/OpenFile32.h"

#include "desktop/ProgramResources.h"
#include "desktop/Desktop.h"
#include "desktop/FileDialog.h"
#include "platform/TextFile.h"
#include "resources/version.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QImage>
#include <QStringList>
#include <QTemporaryFile>
#include <QVariant>
#include <QWidget>

#include <algorithm>

#include <cmath>

namespace OpenFile32 {

namespace {

const QString kEllipsis = QStringLiteral("...");

// Turns NUL-separated pairs of description and pattern into Qt's filter form; a filter
// already in Qt's form passes unchanged.
QString qtFilter(const QString& filter)
{
    if (!filter.contains(QChar(u'\0')))
        return filter;
    QStringList parts = filter.split(QChar(u'\0'));
    while (!parts.isEmpty() && parts.constLast().isEmpty())
        parts.removeLast();
    QStringList entries;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        const QString description = parts.at(i);
        const QString patterns = parts.at(i + 1).split(u';', Qt::SkipEmptyParts).join(u' ');
        // Qt takes the patterns from the parentheses at the end of the entry, separated by
        // blanks: a description that lists them with commas ("(*.txt,*.htm)") would filter
        // out every file, so the real patterns replace whatever it shows there.
        const qsizetype open = description.lastIndexOf(u'(');
        const QString shown = (open >= 0 ? description.left(open) : description).trimmed();
        entries.append(shown + QStringLiteral(" (") + patterns + u')');
    }
    return entries.join(QStringLiteral(";;"));
}

// The longest form of the path that fits: the head of the folders shrinks first, then the
// front of the file name, so that the end of the name stays visible. A shorter part never
// makes the text wider, so each part's length is found by a binary search: a few
// measurements instead of one per character.
QString shortenInTheMiddle(const QString& path, const QFontMetrics& metrics, int maxWidth)
{
    auto fits = [&](const QString& text) { return metrics.horizontalAdvance(text) <= maxWidth; };
    if (fits(path))
        return path;
    const qsizetype slash = path.lastIndexOf(u'/');
    const QString tail = slash >= 0 ? path.mid(slash) : path;
    const QString head = slash >= 0 ? path.left(slash) : QString();

    // The largest n in [low, high] for which keep(n) fits, or low - 1 when none does.
    auto longestFitting = [&](qsizetype low, qsizetype high, auto keep) {
        qsizetype best = low - 1;
        while (low <= high) {
            const qsizetype n = low + (high - low) / 2;
            if (fits(keep(n))) {
                best = n;
                low = n + 1;
            } else {
                high = n - 1;
            }
        }
        return best;
    };

    auto withHead = [&](qsizetype n) { return head.left(n) + kEllipsis + tail; };
    qsizetype n = longestFitting(0, head.size() - 1, withHead);
    if (n >= 0) {
        // Never keep half of a surrogate pair.
        if (n > 0 && head.at(n - 1).isHighSurrogate())
            --n;
        return withHead(n);
    }
    auto withTailEnd = [&](qsizetype m) { return kEllipsis + tail.right(m); };
    qsizetype m = longestFitting(1, tail.size() - 1, withTailEnd);
    if (m >= 1) {
        if (tail.at(tail.size() - m).isLowSurrogate())
            --m;
        if (m >= 1)
            return withTailEnd(m);
    }
    return kEllipsis;
}

// The temp folder may be shared and the file's name is known in advance, so someone else
// may have put a symbolic link there. The bytes go into a new file with a name of its own,
// which then replaces whatever is at the path: a link is replaced, its target never written.
// (QSaveFile would write through the link.)
void writeWithoutFollowingLinks(const QString& path, const QByteArray& bytes)
{
    QTemporaryFile file(path + QStringLiteral(".XXXXXX"));
    if (!file.open() || file.write(bytes) != bytes.size() || !file.flush())
        return;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                        | QFileDevice::ReadOther);
    // Removing a link removes only the link; a folder in the way stays, and the rename fails.
    QFile::remove(path);
    if (file.rename(path))
        file.setAutoRemove(false);
}

}

QString ShowFileDialog(QWidget* owner, qint16 mode, const QString& title, const QString& initialFile,
                       const QString& filter, const QString& initialFolder, const QString& defaultExtension,
                       FileDialog* dialogs)
{
    QtFileDialog realDialogs;
    FileDialog& d = dialogs ? *dialogs : realDialogs;
    const QString qtForm = qtFilter(filter);
    const QString chosen = mode == 1
                               ? d.getOpenFileName(owner, title, initialFile, qtForm, initialFolder, defaultExtension)
                               : d.getSaveFileName(owner, title, initialFile, qtForm, initialFolder, defaultExtension);
    // A path cut at a NUL, as the dialog's fixed buffer would return it.
    const qsizetype nul = chosen.indexOf(QChar(u'\0'));
    return nul >= 0 ? chosen.left(nul) : chosen;
}

QString CompactPathToFit(QWidget* control, const QString& path, quint32 flags, QWidget* form)
{
    if (!control)
        return path;
    control->setProperty("tag", path);
    QString result = path;
    if (flags & DT_PATH_ELLIPSIS) {
        const int maxWidth = static_cast<int>(std::nearbyint(control->width() * 0.97));
        const QFontMetrics metrics((form ? form : control)->font());
        result = shortenInTheMiddle(path, metrics, maxWidth);
    }
    // A tooltip is shown as rich text when it looks like HTML: the path is escaped inside a
    // paragraph that keeps its blanks, so that every path shows exactly as it is.
    const QString full = control->property("tag").toString();
    if (full != result)
        control->setToolTip(QStringLiteral("<p style='white-space:pre'>") + full.toHtmlEscaped()
                            + QStringLiteral("</p>"));
    return result;
}

QString GetFileExtension(const QString& fileName)
{
    const qsizetype dot = fileName.lastIndexOf(u'.');
    return dot >= 0 ? fileName.mid(dot) : fileName;
}

QString TempFolderFrom(const QString& tempPath, const QString& programFolder)
{
    QString folder = tempPath.isEmpty() ? programFolder : tempPath;
    while (folder.size() > 1 && folder.endsWith(u'/'))
        folder.chop(1);
    if (!folder.endsWith(u'/'))
        folder.append(u'/');
    return folder;
}

QString GetTempFolder()
{
    const QString programFolder = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QString();
    return TempFolderFrom(QDir::tempPath(), programFolder);
}

bool ShowHelpPage(const QString& fileName, qint32 resourceId, Desktop* desktop)
{
    const QByteArray page = ProgramResources::Html(resourceId);
    const QString path = GetTempFolder() + fileName;
    writeWithoutFollowingLinks(path, page);
    QtDesktop realDesktop;
    return (desktop ? *desktop : realDesktop).openFile(path);
}

QString BuildVersionCaption(const QString& executableName, const QString& copyright)
{
    QString caption = executableName + QStringLiteral(" - Versione ") + QString::number(VersionRecord::Major) + u'.'
                      + QString::number(VersionRecord::Minor) + u'.' + QString::number(VersionRecord::Revision)
                      + QStringLiteral(" - ");
    const qsizetype mark = copyright.indexOf(QChar(0x00A9));
    caption += mark >= 0 ? copyright.mid(mark + 1) : copyright;
    return caption;
}

QString BuildVersionCaption()
{
    QString name;
    if (QCoreApplication::instance())
        name = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
    if (name.isEmpty())
        name = QStringLiteral("Vandoro");
    return BuildVersionCaption(name, QString::fromUtf16(VersionRecord::Copyright));
}

bool FileExists(const QString& path)
{
    return FileInfo::isOrdinaryFile(path);
}

quint32 ShadeColor(quint32 color, double factor)
{
    auto shade = [factor](quint32 v) -> quint32 {
        const double value = std::nearbyint(static_cast<double>(v) + static_cast<double>(v) * factor);
        if (std::isnan(value))
            return v;
        return static_cast<quint32>(std::clamp(value, 0.0, 255.0));
    };
    const quint32 red = shade(color & 0xFF);
    const quint32 green = shade((color >> 8) & 0xFF);
    const quint32 blue = shade((color >> 16) & 0xFF);
    return red + 256 * green + 65536 * blue;
}

namespace {

// Reads one pixel of the image, shades it and writes it back; pixels outside are skipped.
void shadePixel(QImage& image, int x, int y, double factor)
{
    if (x < 0 || y < 0 || x >= image.width() || y >= image.height())
        return;
    const QRgb rgb = image.pixel(x, y);
    const quint32 color = static_cast<quint32>(qRed(rgb)) | static_cast<quint32>(qGreen(rgb)) << 8
                          | static_cast<quint32>(qBlue(rgb)) << 16;
    const quint32 shaded = ShadeColor(color, factor);
    image.setPixel(x, y, qRgba(shaded & 0xFF, (shaded >> 8) & 0xFF, (shaded >> 16) & 0xFF, qAlpha(rgb)));
}

// Whole-number division rounded towards zero, as the frame's twips become pixels.
int toPixel(qint64 twips, int twipsPerPixel)
{
    return static_cast<int>(twips / twipsPerPixel);
}

}

void DrawBevelFrame(QImage& target, int left, int top, int width, int height, double factor, int twipsPerPixelX,
                    int twipsPerPixelY)
{
    if (target.isNull() || twipsPerPixelX <= 0 || twipsPerPixelY <= 0)
        return;
    // A palette image cannot take an arbitrary shade.
    if (target.format() == QImage::Format_Mono || target.format() == QImage::Format_MonoLSB
        || target.format() == QImage::Format_Indexed8)
        target.convertTo(QImage::Format_ARGB32);
    const qint64 right = static_cast<qint64>(left) + width;
    const qint64 bottom = static_cast<qint64>(top) + height;
    for (qint64 x = left; x <= right; x += twipsPerPixelX) {
        const int column = toPixel(x, twipsPerPixelX);
        if (column >= target.width())
            break;
        shadePixel(target, column, toPixel(top, twipsPerPixelY), factor);
        shadePixel(target, column, toPixel(bottom, twipsPerPixelY), -factor);
    }
    for (qint64 y = top; y <= bottom; y += twipsPerPixelY) {
        const int row = toPixel(y, twipsPerPixelY);
        if (row >= target.height())
            break;
        shadePixel(target, toPixel(left, twipsPerPixelX), row, factor);
        shadePixel(target, toPixel(right, twipsPerPixelX), row, -factor);
    }
}

}
