/*
 * Joins time stamp, random characters and host into one identifier. Only the host depends on
 * earlier calls, through the cache that make fills.
 */
#include "engine/MessageId.h"

#include "engine/HeaderText.h"
#include "netutil/HostUtils.h"

#include <QRandomGenerator>

namespace {

// The first 61 characters of the base64 alphabet.
constexpr char kIdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz012345678";
constexpr int kIdCharacters = 20;

}

// An empty function tests as false, so make can call m_lookUp without checking it.
MessageIdMaker::MessageIdMaker(LookUp lookUp) : m_lookUp(lookUp ? std::move(lookUp) : LookUp(HostNameFromAddress)) {}

QString MessageIdMaker::make(const QDateTime& utc, const QString& localIP, const QString& remoteHost, const QString& from)
{
    QString id = MessageIdStamp(utc);
    auto* random = QRandomGenerator::global();
    for (int i = 0; i < kIdCharacters; ++i)
        id += QLatin1Char(kIdAlphabet[random->bounded(61)]);

    QString lookedUp;
    if (!localIP.isEmpty()) {
        const auto known = m_hosts.constFind(localIP);
        if (known != m_hosts.constEnd()) {
            lookedUp = *known;
        } else {
            lookedUp = m_lookUp(localIP);
            // Empty names are kept too, which spares a second look-up of an address that gave
            // none.
            m_hosts.insert(localIP, lookedUp);
        }
    }
    return id + u'@' + MessageIdHost(lookedUp, remoteHost, from);
}
