#include "engine/AttachmentFacts.h"

#include "platform/TextFile.h"

bool LookUpAttachments(const QStringList& paths, AttachmentFacts& facts)
{
    facts = AttachmentFacts();
    facts.count = static_cast<int>(paths.size());
    facts.fileNames = QStringList(paths.size(), QString());
    facts.embedded = QVector<bool>(paths.size(), false);
    for (qsizetype i = 0; i < paths.size(); ++i) {
        const QString& path = paths.at(i);
        // A path holding NUL cannot name a file, and the file system would cut it short.
        if (path.contains(QChar(u'\0')) || !FileInfo::isOrdinaryFile(path))
            return false;
        facts.fileNames[i] = FileInfo::fileName(path);
        facts.totalFileSize += FileInfo::size(path);
        facts.totalNameLength += facts.fileNames.at(i).size();
    }
    return true;
}
