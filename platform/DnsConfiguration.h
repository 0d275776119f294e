#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// The machine's DNS settings as the resolver configuration file holds them.
namespace DnsConfiguration {

struct Values {
    // IPv4 server addresses in the file's order; other entries (IPv6 servers) are left out,
    // since the questions that use them go over IPv4.
    QStringList servers;
    // The "domain" line, else the first entry of the "search" line, else the part of the
    // host's own name after its first "."; possibly empty.
    QString domain;
};

// The file read by read(): /etc/resolv.conf unless a test points elsewhere.
QString resolverFile();
void setResolverFile(const QString& path);

// Reads the resolver file; a file that cannot be read gives no servers.
Values read();

// The values of a resolver file's contents; hostName supplies the domain when the file names
// none. A "nameserver" line may list several servers separated by blanks or commas.
Values parse(const QByteArray& contents, const QString& hostName);

}
