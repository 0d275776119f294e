#pragma once

#include <QString>

class Desktop;
class QImage;
class FileDialog;
class QWidget;

// Desktop services of the main window: file dialogs, a path shortened to fit a control, the
// extension of a file name, the temp folder, the help page, the version caption and the bevel
// drawing of the history window.
namespace OpenFile32 {

// Path-ellipsis mode of CompactPathToFit: the middle of the path gives way to "...".
inline constexpr quint32 DT_PATH_ELLIPSIS = 0x4000;

// Shows the open dialog (mode 1) or the save dialog (any other mode) and returns the chosen
// full path, or empty text when the user cancels. The filter is either Qt's form
// ("File testo (*.txt)") or pairs of description and pattern separated by NUL characters.
// Without `dialogs` the desktop's own dialogs are used.
QString ShowFileDialog(QWidget* owner, qint16 mode, const QString& title, const QString& initialFile,
                       const QString& filter, const QString& initialFolder, const QString& defaultExtension,
                       FileDialog* dialogs = nullptr);

// Returns the path shortened, with DT_PATH_ELLIPSIS, so that it fits into 97% of the control's
// width in the form's font: "..." replaces characters in its middle and as much as possible of
// the text after the last "/" is kept. The full path is kept in the control's "tag" property;
// the tooltip becomes the full path, shown literally, only when it had to be shortened. The
// caller shows the result in a control that takes its text as plain text.
QString CompactPathToFit(QWidget* control, const QString& path, quint32 flags, QWidget* form);

// The text from the last "." to the end, the "." included; the whole name when it holds none.
// Folders are searched too: "/dati.2006/lista" gives ".2006/lista".
QString GetFileExtension(const QString& fileName);

// The temp folder, ending in exactly one "/"; the program folder when there is no temp folder.
QString GetTempFolder();
// GetTempFolder's rule applied to given answers of the platform.
QString TempFolderFrom(const QString& tempPath, const QString& programFolder);

// Writes the HTML resource with that id, byte for byte, to the temp folder under fileName and
// opens it with the desktop's viewer (`desktop`, or the real one). The file is replaced, never
// written through: a symbolic link at that path does not lead to another file. Every step runs
// even when an earlier one failed; nothing is reported here. Returns whether a viewer took the
// page, so that the caller can tell the user where it is when none did.
bool ShowHelpPage(const QString& fileName, qint32 resourceId, Desktop* desktop = nullptr);

// "<executable name> - Versione <major>.<minor>.<revision> - " followed by the copyright text
// after its first "©".
QString BuildVersionCaption();
QString BuildVersionCaption(const QString& executableName, const QString& copyright);

// True for an existing ordinary file that is not hidden; folders, hidden files, missing paths
// and every error give false. The path is taken literally: no wildcards.
bool FileExists(const QString& path);

// Colours are 0x00BBGGRR: red in bits 0-7, green in 8-15, blue in 16-23. Each channel becomes
// v + v * factor, rounded to the nearest integer with halves to even, kept within 0..255.
quint32 ShadeColor(quint32 color, double factor);

// Shades the one-pixel outline of a rectangle given in twips: the top and left edges are
// brightened by factor, the bottom and right edges darkened by it, each pixel read from the
// image and written back. twipsPerPixel is the screen's, as a whole number (15 at 96 dpi).
void DrawBevelFrame(QImage& target, int left, int top, int width, int height, double factor,
                    int twipsPerPixelX = 15, int twipsPerPixelY = 15);

}
