/*
 * Turns resolver configuration text into a list of IPv4 servers and one domain. read() loads the
 * file at the configured path and hands its bytes, with the machine's host name, to parse(), which
 * itself touches no file. The path is one value for the whole process, so setResolverFile()
 * affects every later read().
 */
#include "platform/DnsConfiguration.h"

#include "platform/NameLookup.h"

#include <QFile>
#include <QRegularExpression>

#include <arpa/inet.h>

namespace DnsConfiguration {

namespace {

QString& configuredPath()
{
    static QString path = QStringLiteral("/etc/resolv.conf");
    return path;
}

// Four decimal numbers joined by "." and nothing else.
bool isIPv4(const QString& text)
{
    in_addr address {};
    return inet_pton(AF_INET, text.toLatin1().constData(), &address) == 1;
}

QString withoutFinalDot(QString name)
{
    if (name.endsWith(u'.'))
        name.chop(1);
    return name;
}

}

QString resolverFile() { return configuredPath(); }

void setResolverFile(const QString& path) { configuredPath() = path; }

// Servers add up over all "nameserver" lines, duplicates included, while a later "domain" or
// "search" line replaces an earlier one.
Values parse(const QByteArray& contents, const QString& hostName)
{
    static const QRegularExpression separators(QStringLiteral("[\\s,]+"));
    Values values;
    QString domain;
    QString search;
    for (const QByteArray& rawLine : contents.split('\n')) {
        const QString line = QString::fromLatin1(rawLine).trimmed();
        if (line.isEmpty() || line.startsWith(u'#') || line.startsWith(u';'))
            continue;
        QStringList words = line.split(separators, Qt::SkipEmptyParts);
        const QString keyword = words.takeFirst();
        // Text after a comment sign is no part of the value.
        for (qsizetype i = 0; i < words.size(); ++i) {
            if (words.at(i).startsWith(u'#') || words.at(i).startsWith(u';')) {
                words.resize(i);
                break;
            }
        }
        if (keyword == QLatin1String("nameserver")) {
            for (const QString& word : words)
                if (isIPv4(word))
                    values.servers << word;
        } else if (keyword == QLatin1String("domain") && !words.isEmpty()) {
            domain = withoutFinalDot(words.constFirst());
        } else if (keyword == QLatin1String("search") && !words.isEmpty()) {
            search = withoutFinalDot(words.constFirst());
        }
    }
    values.domain = !domain.isEmpty() ? domain : search;
    if (values.domain.isEmpty()) {
        // For the host "pc.example.org" the dot is at 2 and the domain becomes "example.org"; a
        // name without a dot leaves it empty.
        const qsizetype dot = hostName.indexOf(u'.');
        if (dot >= 0)
            values.domain = withoutFinalDot(hostName.mid(dot + 1));
    }
    return values;
}

Values read()
{
    QFile file(configuredPath());
    // At most 1 MiB is read. An unreadable file counts as empty, so the domain can still come from
    // the host name.
    const QByteArray contents = file.open(QIODevice::ReadOnly) ? file.read(1 << 20) : QByteArray();
    return parse(contents, NameLookup::localHostName());
}

}
