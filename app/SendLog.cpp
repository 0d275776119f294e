#include "app/SendLog.h"

#include "platform/Ansi.h"
#include "platform/TextFile.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace {

const QString kSendLogName = QStringLiteral("sendlog.log");

// A folder the log may live in: the log there can be appended to, or a new one can be made.
bool logFitsIn(const QString& folder)
{
    if (folder.isEmpty())
        return false;
    const QFileInfo dir(folder);
    if (!dir.isDir())
        return false;
    const QFileInfo log(QDir(folder).filePath(kSendLogName));
    if (log.exists())
        return log.isFile() && log.isWritable();
    return dir.isWritable();
}

// The folders an installed program runs from. Root may write there, but a log does not belong
// among the system's programs: an installed program keeps its log in the user's data folder.
bool isSystemProgramFolder(const QString& folder)
{
    const QString path = QFileInfo(folder).canonicalFilePath();
    return path == u"/bin" || path == u"/sbin" || path.startsWith(u"/usr/");
}

}

QString SendLogPath()
{
    QString programFolder = qEnvironmentVariable("VANDORO_SENDLOG_DIR");
    if (programFolder.isEmpty())
        programFolder = FileInfo::programFolder();
    if (logFitsIn(programFolder) && !isSystemProgramFolder(programFolder))
        return QDir(programFolder).filePath(kSendLogName);
    // The program's data folder named for the program, not for the running executable, so
    // that both front ends keep one log.
    const QString dataHome = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (dataHome.isEmpty())
        return QDir(programFolder).filePath(kSendLogName);
    const QString dataFolder = dataHome + QStringLiteral("/Vandoro");
    QDir().mkpath(dataFolder);
    return QDir(dataFolder).filePath(kSendLogName);
}

QString FormatSendLogRecord(const QDateTime& when, int count, const QString& subject)
{
    QString oneLine = subject;
    for (QChar& c : oneLine)
        if (c == u'\r' || c == u'\n' || c == u'\t')
            c = u' ';
    // Fixed forms: the history window shows what is stored, so the record never follows the
    // locale of the machine that writes it.
    return when.toString(QStringLiteral("dd/MM/yyyy")) + u';' + when.toString(QStringLiteral("HH.mm.ss")) + u';'
           + QString::number(count) + u';' + oneLine;
}

bool WriteSendLog(int count, const QString& subject, const QDateTime& when, QString* errorText)
{
    const QString path = SendLogPath();
    const QByteArray bytes = Ansi::fromUnicode(FormatSendLogRecord(when, count, subject) + QStringLiteral("\r\n"));
    QString reason;
    if (QFileInfo(path).isDir()) {
        reason = QStringLiteral("al suo posto c'è una cartella");
    } else {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
            reason = file.errorString();
        else if (file.write(bytes) != bytes.size() || !file.flush())
            reason = file.errorString();
        file.close();
        if (reason.isEmpty() && file.error() != QFileDevice::NoError)
            reason = file.errorString();
    }
    if (reason.isEmpty())
        return true;
    if (errorText)
        *errorText = QStringLiteral("Impossibile scrivere il file di log %1: %2").arg(path, reason);
    return false;
}
