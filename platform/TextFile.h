#pragma once

#include <QString>
#include <QStringList>

// Text files as the program reads them: decoded as UTF-8 when the bytes are valid UTF-8,
// otherwise as Windows-1252; a line ends at LF, CR LF or CR.
namespace TextFile {
// False when the file cannot be opened or read.
bool readText(const QString& path, QString& text);
bool readLines(const QString& path, QStringList& lines);
QString decode(const QByteArray& bytes);
QStringList splitLines(const QString& text);
}

// Facts about paths.
namespace FileInfo {
// An existing ordinary file (no folder, no hidden file, no dangling link).
bool isOrdinaryFile(const QString& path);
qint64 size(const QString& path);
// The text after the last "/".
QString fileName(const QString& path);
// The folder of the running executable.
QString programFolder();
}
