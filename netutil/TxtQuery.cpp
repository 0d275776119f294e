/*
 * Asks DNS questions through the C resolver library and turns the answers into text. LookupRecords
 * does the work: it points a resolver state of its own at the configured servers, sends one query,
 * then walks the answer section and converts each record by type. LookupTxt is the same call for
 * TXT records, and ReverseName only builds the name for a PTR question. Calls share no state here.
 */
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
    // Bytes are joined before decoding, so a UTF-8 character split across two strings survives.
    // For 3 a b c 2 d e the position goes 0, 4, 7 and the text is "abcde". A string that claims
    // more bytes than remain ends the loop, keeping those before it.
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

TxtLookup LookupTxt(const QString& name, int timeoutMs) { return LookupRecords(name, ns_t_txt, timeoutMs); }

QString ReverseName(const QString& address)
{
    in_addr parsed{};
    if (inet_pton(AF_INET, address.toLatin1().constData(), &parsed) != 1)
        return {};
    const auto* bytes = reinterpret_cast<const unsigned char*>(&parsed.s_addr);
    return QStringLiteral("%1.%2.%3.%4.in-addr.arpa").arg(bytes[3]).arg(bytes[2]).arg(bytes[1]).arg(bytes[0]);
}

TxtLookup LookupRecords(const QString& name, int type, int timeoutMs)
{
    // Starts out as Failed, so the early returns below need to set only the error text.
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
    // This must follow res_ninit, which fills the same list from the system's configuration.
    // Entries that are not dotted IPv4 are skipped without using up a slot.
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
    // The resolver counts in whole seconds: 6000 ms and three servers give a retrans of 2. The
    // inner floor avoids dividing by zero, the outer one a wait of zero.
    const int seconds = std::max(1, timeoutMs / 1000);
    state.retrans = std::max(1, seconds / std::max(1, count));
    state.retry = 1;

    // 65535 bytes is the largest message DNS can carry over TCP.
    std::vector<unsigned char> answer(65535);
    const int length = res_nquery(&state, name.toUtf8().constData(), ns_c_in, type, answer.data(), int(answer.size()));
    // Read before the state is closed, since the code lives in it.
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
        // An answer can also hold records of other types, such as the CNAME that led to the name;
        // these are passed over.
        if (ns_parserr(&message, ns_s_an, i, &record) != 0 || ns_rr_type(record) != type)
            continue;
        const unsigned char* data = ns_rr_rdata(record);
        // The record's own length, hiding the outer one, which is the whole message's.
        const int length = ns_rr_rdlen(record);
        if (type == ns_t_txt) {
            result.records.append(joinedStrings(data, length));
        } else if (type == ns_t_a) {
            char text[INET_ADDRSTRLEN] = {};
            if (length == 4 && inet_ntop(AF_INET, data, text, sizeof text))
                result.records.append(QString::fromLatin1(text));
        } else if (type == ns_t_mx || type == ns_t_ptr) {
            // An MX record's name follows its two bytes of preference.
            const unsigned char* at = type == ns_t_mx ? data + 2 : data;
            // Names may be compressed with pointers to earlier parts of the message, so the
            // expansion needs the bounds of the whole message, not just the record.
            char host[NS_MAXDNAME] = {};
            if (length > (type == ns_t_mx ? 2 : 0)
                && ns_name_uncompress(ns_msg_base(message), ns_msg_end(message), at, host, sizeof host) >= 0)
                result.records.append(QString::fromLatin1(host));
        }
    }
    // An answer whose records were all skipped counts as no record, not as a failure.
    result.outcome = result.records.isEmpty() ? TxtLookup::NoRecord : TxtLookup::Found;
    return result;
}

}
