#pragma once

#include <QString>

// SPF evaluation by libspf2 (it follows include and redirect and keeps the limit of ten
// look-ups), its DNS questions asked of the servers of the resolver file, as every other
// look-up of the program, so that tests can point it at their own server.
namespace SpfCheck {

struct SpfResult {
    // "pass", "fail", "softfail", "neutral", "none", "temperror" or "permerror".
    QString result;
    // The domain's own "v=spf1" record, empty when it has none or it could not be read.
    QString record;
};

// The policy of domain for mail from address (dotted IPv4), as a receiver would judge a
// MAIL FROM in that domain. Each question waits at most lookupMs, and the whole evaluation
// stops asking after totalMs (what is not asked by then counts as a DNS failure).
SpfResult EvaluateSpf(const QString& domain, const QString& address, int lookupMs = 2000, int totalMs = 6000);

}
