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

}
