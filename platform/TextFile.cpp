#include "platform/TextFile.h"

#include "platform/Ansi.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

QString TextFile::decode(const QByteArray& bytes)
{
    // A byte-order mark names its encoding (UTF-8, UTF-16 or UTF-32, either byte order) and is
    // no part of the text. A UTF-8 mark before bytes that are not UTF-8 is dropped all the same.
    QByteArrayView rest = bytes;
    if (const auto marked = QStringConverter::encodingForData(bytes)) {
        if (*marked != QStringConverter::Utf8) {
            QStringDecoder decoder(*marked);
            return decoder.decode(bytes);
        }
        rest = rest.sliced(3);
    }
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8.decode(rest);
    if (utf8.hasError())
        return Ansi::toUnicode(rest.toByteArray());
    return text;
}

QStringList TextFile::splitLines(const QString& text)
{
    QStringList lines;
    qsizetype start = 0;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        if (c != u'\n' && c != u'\r')
            continue;
        lines.append(text.mid(start, i - start));
        if (c == u'\r' && i + 1 < n && text.at(i + 1) == u'\n')
            ++i;
        start = i + 1;
    }
    if (start < n)
        lines.append(text.mid(start));
    return lines;
}

namespace {

// QFileInfo and QFile read a path that starts with ":" from the program's own resources.
QString onDisk(const QString& path)
{
    return path.startsWith(u':') ? QStringLiteral("./") + path : path;
}

}

bool TextFile::readText(const QString& path, QString& text)
{
    // A pipe or a device would block or never end: only regular files are read.
    if (!QFileInfo(onDisk(path)).isFile())
        return false;
    QFile file(onDisk(path));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return false;
    text = decode(bytes);
    return true;
}

bool TextFile::readLines(const QString& path, QStringList& lines)
{
    QString text;
    if (!readText(path, text))
        return false;
    lines = splitLines(text);
    return true;
}

bool FileInfo::isOrdinaryFile(const QString& path)
{
    if (path.isEmpty())
        return false;
    const QFileInfo info(onDisk(path));
    return info.exists() && info.isFile() && !info.fileName().startsWith(u'.');
}

qint64 FileInfo::size(const QString& path)
{
    return QFileInfo(onDisk(path)).size();
}

QString FileInfo::fileName(const QString& path)
{
    return path.mid(path.lastIndexOf(u'/') + 1);
}

QString FileInfo::programFolder()
{
    return QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QString(".");
}
