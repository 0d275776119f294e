#pragma once

#include <QString>
#include <QStringList>

// TXT records (SPF, DMARC, DKIM keys) through the system's resolver library, asked of the
// servers of the resolver file DnsConfiguration reads, so that tests can point it at their own
// server. Each question is bounded in time: a dead server costs at most the limit given.
namespace TxtQuery {

struct TxtLookup {
    enum Outcome {
        // The name has TXT records; records holds each one, its strings joined.
        Found,
        // The name does not exist, or has no TXT record.
        NoRecord,
        // No answer: no server, a time-out or a server failure; error says which.
        Failed
    };
    Outcome outcome = Failed;
    QStringList records;
    QString error;
};

// The TXT records of name, waiting at most timeoutMs (at least one second) in all.
TxtLookup LookupTxt(const QString& name, int timeoutMs = 3000);

// The records of one type (ns_t_a, ns_t_mx, ns_t_ptr, ns_t_txt) of name, asked the same way:
// A records as dotted addresses, MX and PTR records as host names (an MX record's preference
// left out, in the answer's order), TXT records with their strings joined.
TxtLookup LookupRecords(const QString& name, int type, int timeoutMs = 3000);

// The name a reverse look-up asks for: "4.3.2.1.in-addr.arpa" for 1.2.3.4; empty text for
// anything that is no dotted IPv4 address.
QString ReverseName(const QString& address);

}
