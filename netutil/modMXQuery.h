#pragma once

#include "platform/DnsConfiguration.h"
#include "netutil/MXReply.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>

// The DNS module: which servers and domain this machine uses, and the MX question sent
// straight to the first server.
namespace modMXQuery {

// Kept for the program's life. Discovery fills the first four fields; it runs again only while
// no server has been found.
struct State {
    QStringList servers;
    qint32 serverCount = 0;
    QString localDomain;
    // Where a query climbing towards the root stops: the registrable part of the local domain.
    QString baseDomain;
    QString queryDomain;
    QString bestExchanger;
};
const State& state();

// Where discovery reads from. The defaults are the resolver configuration and the system's
// reverse look-up; tests put their own in and start over.
struct Sources {
    std::function<DnsConfiguration::Values()> configuration;
    std::function<QString(const QString& address)> hostNameFromAddress;
};
void setSources(Sources sources);
void resetState();
// How long one question waits for its answer in all, 5 seconds unless a test shortens it.
void setReceiveLimit(int milliseconds);

// Fills the servers, the local domain and the base domain. Blanks and commas separate servers.
void DiscoverDnsServers();

// The messages of the look-up's failures (error number 20000, source "MXQuery").
inline const QString kNoDnsServers = QStringLiteral("No DNS entries found, MX Query cannot contine.");
inline const QString kNoValidDomain = QStringLiteral("No Valid Domain Specified");
inline const QString kSendProblem = QStringLiteral("Problem sending MX query");
inline const QString kReceiveProblem = QStringLiteral("Problem receiving MX query");
inline const QString kUnqueryableDomain =
    QStringLiteral("The domain cannot be asked for: labels hold 1 to 63 characters, names at most 253");

struct MXLookup {
    QString exchanger;
    // Empty, or the failure's message. A failure without a message of its own (no server
    // address, no socket, no usable answer) is an empty exchanger with an empty error.
    QString error;
    // Every exchanger the answer names, by preference; the first is exchanger.
    QStringList exchangers;
};

// The mail exchanger of the domain (empty: the local domain) with the lowest preference, and
// the others after it.
// A domain without answers climbs to its parent while the base domain is still found after
// its first character.
MXLookup LookupMX(const QString& domain);

// A dotted address, or else the first IPv4 address of a host name; all bits set on failure.
std::uint32_t ResolveHostAddress(const QString& host);

}
