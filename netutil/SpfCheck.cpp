/*
 * Judges whether an address may send mail for a domain by running libspf2 over the program's own
 * DNS look-ups. EvaluateSpf first reads the domain's TXT records itself, then starts libspf2,
 * which calls back into lookup for the names it needs. The Layer on EvaluateSpf's stack ties the
 * two together: it holds the time limits and the one clock that the first look-up and the
 * callbacks all draw on.
 */
#include "netutil/SpfCheck.h"

#include "netutil/TxtQuery.h"

#include <QElapsedTimer>

#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

extern "C" {
#include <spf2/spf.h>
#include <spf2/spf_dns_zone.h>
}

#include <algorithm>
#include <memory>

namespace SpfCheck {

namespace {

// The layer libspf2 asks: each question goes through LookupRecords, and its answer is put in a
// zone of libspf2's own for that one question, which builds the record set libspf2 expects.
struct Layer {
    // Zeroed, so the callbacks EvaluateSpf does not set stay null.
    SPF_dns_server_t server{};
    int lookupMs = 2000;
    int totalMs = 6000;
    QElapsedTimer clock;
};

SPF_dns_rr_t* lookup(SPF_dns_server_t* server, const char* domain, ns_type type, int shouldCache)
{
    auto* layer = static_cast<Layer*>(server->hook);
    // Once the total is used up, the answer keeps its default outcome, Failed, and libspf2 gets
    // TRY_AGAIN without a question being sent. With the default limits and 300 ms left, a question
    // still gets 1000 ms, because LookupRecords waits no less than a second.
    const int left = layer->totalMs - int(layer->clock.elapsed());
    TxtQuery::TxtLookup answer;
    if (left > 0 && (type == ns_t_a || type == ns_t_mx || type == ns_t_ptr || type == ns_t_txt))
        answer = TxtQuery::LookupRecords(QString::fromUtf8(domain), type, std::min(layer->lookupMs, std::max(1000, left)));
    else if (left > 0)
        answer.outcome = TxtQuery::TxtLookup::NoRecord; // IPv6 and other types: none here
    SPF_dns_server_t* zone = SPF_dns_zone_new(nullptr, "vandoro-answer", 0);
    if (!zone)
        return nullptr;
    if (answer.outcome == TxtQuery::TxtLookup::Found) {
        for (const QString& record : answer.records)
            SPF_dns_zone_add_str(zone, domain, type, NETDB_SUCCESS, record.toUtf8().constData());
    } else {
        SPF_dns_zone_add_str(zone, domain, type,
                             answer.outcome == TxtQuery::TxtLookup::NoRecord ? NO_DATA : TRY_AGAIN, nullptr);
    }
    SPF_dns_rr_t* result = zone->lookup(zone, domain, type, shouldCache);
    // The result is returned after its zone is gone, so it must be a set of its own and not point
    // into the zone.
    SPF_dns_free(zone);
    return result;
}

QString resultName(SPF_result_t result)
{
    switch (result) {
    case SPF_RESULT_PASS: return QStringLiteral("pass");
    case SPF_RESULT_FAIL: return QStringLiteral("fail");
    case SPF_RESULT_SOFTFAIL: return QStringLiteral("softfail");
    case SPF_RESULT_NEUTRAL: return QStringLiteral("neutral");
    case SPF_RESULT_NONE: return QStringLiteral("none");
    case SPF_RESULT_TEMPERROR: return QStringLiteral("temperror");
    default: return QStringLiteral("permerror");
    }
}

}

SpfResult EvaluateSpf(const QString& domain, const QString& address, int lookupMs, int totalMs)
{
    SpfResult outcome;
    Layer layer;
    layer.lookupMs = lookupMs;
    layer.totalMs = totalMs;
    layer.clock.start();
    layer.server.lookup = lookup;
    layer.server.name = "vandoro";
    layer.server.hook = &layer;

    // The domain's own record, shown beside the result.
    const TxtQuery::TxtLookup txt = TxtQuery::LookupTxt(domain, lookupMs);
    // The seventh character must be a space or missing, so "v=spf10" does not count. If several
    // records match, the last one is kept.
    for (const QString& record : txt.records)
        if (record.startsWith(QLatin1String("v=spf1"), Qt::CaseInsensitive)
            && (record.size() == 6 || record.at(6) == u' '))
            outcome.record = record;
    // Only a failed look-up ends here; a domain without TXT records goes on to libspf2, which
    // settles the result.
    if (txt.outcome == TxtQuery::TxtLookup::Failed) {
        outcome.result = QStringLiteral("temperror");
        return outcome;
    }

    // No destroy function: the layer lives on this stack and the server must not free it.
    std::unique_ptr<SPF_server_t, void (*)(SPF_server_t*)> server(SPF_server_new_dns(&layer.server, 0), SPF_server_free);
    if (!server) {
        outcome.result = QStringLiteral("temperror");
        return outcome;
    }
    // Declared after the server it is made from, so it is freed first.
    std::unique_ptr<SPF_request_t, void (*)(SPF_request_t*)> request(SPF_request_new(server.get()), SPF_request_free);
    SPF_response_t* response = nullptr;
    if (SPF_request_set_ipv4_str(request.get(), address.toLatin1().constData()) != SPF_E_SUCCESS
        || SPF_request_set_env_from(request.get(), ("postmaster@" + domain).toUtf8().constData()) != 0) {
        outcome.result = QStringLiteral("permerror");
        return outcome;
    }
    // A response still null after this call is what counts as a temporary error.
    SPF_request_query_mailfrom(request.get(), &response);
    outcome.result = response ? resultName(SPF_response_result(response)) : QStringLiteral("temperror");
    if (response)
        SPF_response_free(response);
    return outcome;
}

}
