#include "app/ExcludeRefused.h"

#include "app/AddressLists.h"

#include <QFile>
#include <QRegularExpression>
#include <QSet>

bool IsUnknownUserRefusal(const QString& reply)
{
    // The basic code of the reply and, when the server gives one, the enhanced code after it.
    static const QRegularExpression codes(QStringLiteral("^\\s*([2-5]\\d\\d)[ -]\\s*(?:([245])\\.(\\d{1,3})\\.(\\d{1,3})(?!\\d))?"));
    const QRegularExpressionMatch match = codes.match(reply);
    if (!match.hasMatch() || !match.captured(1).startsWith(u'5'))
        return false;
    const QString basic = match.captured(1);
    if (match.hasCaptured(2)) {
        const int subject = match.captured(3).toInt();
        const int detail = match.captured(4).toInt();
        if (subject == 1 && (detail == 1 || detail == 10))
            return true;
        if (subject == 7)
            return false;
    }
    if (basic != u"550" && basic != u"551" && basic != u"553")
        return false;
    // Continuation lines repeat the code; the words may be split only by blanks.
    QString text = reply.simplified();
    static const QRegularExpression phrases(
        QStringLiteral("user\\s+unknown|unknown\\s+user|no\\s+such\\s+user|mailbox\\s+unavailable|does\\s+not\\s+exist"),
        QRegularExpression::CaseInsensitiveOption);
    return phrases.match(text).hasMatch();
}

int AppendToExclusionList(const QString& path, const QStringList& addresses, const QDateTime& when)
{
    QSet<QString> known;
    if (QFile::exists(path) && !LoadExclusionList(path, known))
        return -1;
    QStringList added;
    for (const QString& entry : addresses) {
        const QString address = entry.trimmed();
        if (address.isEmpty() || known.contains(AddressKey(address)))
            continue;
        known.insert(AddressKey(address));
        added.append(address);
    }
    if (added.isEmpty())
        return 0;

    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        return -1;
    // A last line without its line end is finished first, so the comment starts a line.
    QByteArray bytes;
    if (file.size() > 0 && file.seek(file.size() - 1) && file.read(1) != "\n")
        bytes += '\n';
    bytes += "# aggiunti da Vandoro il " + when.toString(QStringLiteral("dd/MM/yyyy")).toUtf8() + '\n';
    for (const QString& address : std::as_const(added))
        bytes += address.toUtf8() + '\n';
    if (!file.seek(file.size()) || file.write(bytes) != bytes.size() || !file.flush())
        return -1;
    return int(added.size());
}
