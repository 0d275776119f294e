#include "netutil/TxtQuery.h"

#include "platform/DnsConfiguration.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace TxtQuery {

namespace {

// One TXT record's strings, each a length byte and that many bytes, joined into one text.
QString joinedStrings(const unsigned char* data, int length)
{
    QByteArray joined;
    for (int at = 0; at < length;) {
        const int size = data[at];
        if (at + 1 + size > length)
            break;
        joined.append(reinterpret_cast<const char*>(data + at + 1), size);
        at += 1 + size;
    }
    return QString::fromUtf8(joined);
}

}

TxtLookup LookupTxt(const QString& name, int timeoutMs)
{
    TxtLookup result;
    const QStringList servers = DnsConfiguration::read().servers;
    if (servers.isEmpty()) {
        result.error = QStringLiteral("No DNS server is configured");
        return result;
    }
    struct __res_state state;
    std::memset(&state, 0, sizeof state);
    if (res_ninit(&state) != 0) {
        result.error = QStringLiteral("The resolver library could not start");
        return result;
    }
    // The servers of the configured file, not of the system's own, and one try of the whole
    // time-out each round: res_nquery then gives up within the limit.
    int count = 0;
    for (const QString& server : servers) {
        if (count == MAXNS)
            break;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        if (inet_pton(AF_INET, server.toLatin1().constData(), &address.sin_addr) != 1)
            continue;
        state.nsaddr_list[count++] = address;
    }
    state.nscount = count;
    const int seconds = std::max(1, timeoutMs / 1000);
    state.retrans = std::max(1, seconds / std::max(1, count));
    state.retry = 1;

    std::vector<unsigned char> answer(65535);
    const int length = res_nquery(&state, name.toUtf8().constData(), ns_c_in, ns_t_txt, answer.data(), int(answer.size()));
    const int herror = state.res_h_errno;
    res_nclose(&state);
    if (length < 0) {
        if (herror == HOST_NOT_FOUND || herror == NO_DATA) {
            result.outcome = TxtLookup::NoRecord;
            return result;
        }
        result.error = herror == TRY_AGAIN ? QStringLiteral("The DNS server did not answer in time")
                                           : QStringLiteral("The DNS server failed to answer");
        return result;
    }
    ns_msg message;
    if (ns_initparse(answer.data(), length, &message) != 0) {
        result.error = QStringLiteral("The DNS answer could not be read");
        return result;
    }
    for (int i = 0; i < ns_msg_count(message, ns_s_an); ++i) {
        ns_rr record;
        if (ns_parserr(&message, ns_s_an, i, &record) != 0 || ns_rr_type(record) != ns_t_txt)
            continue;
        result.records.append(joinedStrings(ns_rr_rdata(record), ns_rr_rdlen(record)));
    }
    result.outcome = result.records.isEmpty() ? TxtLookup::NoRecord : TxtLookup::Found;
    return result;
}

}
