#pragma once

#include <QDateTime>
#include <QHash>
#include <QString>
#include <functional>

// Makes the identifiers of the Message-ID header: the UTC time stamp, 20 characters drawn from
// the first 61 of the base64 alphabet, "@" and a host name. The host of each local address is
// looked up once, for the maker's life.
class MessageIdMaker {
public:
    using LookUp = std::function<QString(const QString& address)>;
    // Without a look-up of its own, the maker asks the system's resolver (HostNameFromAddress).
    explicit MessageIdMaker(LookUp lookUp = {});

    // The text between "<" and ">". The host is the name found for localIP, else remoteHost,
    // else the sender's domain, else "localhost".
    QString make(const QDateTime& utc, const QString& localIP, const QString& remoteHost, const QString& from);
    int cachedHosts() const { return static_cast<int>(m_hosts.size()); }

private:
    LookUp m_lookUp;
    QHash<QString, QString> m_hosts;
};
