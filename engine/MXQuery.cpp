/*
 * Two mail exchanger lookups that report progress and errors through Status and give an empty
 * result on failure. One asks for a given domain and returns a single exchanger. The other asks
 * with no domain, returns the whole list, and hands back the local domain held in the lookup's
 * shared state.
 */
#include "engine/clsSendMail.h"

#include "engine/AddressValidation.h"
#include "engine/Blanks.h"
#include "netutil/modMXQuery.h"

QString clsSendMail::MXQuery(const QString& IPDomain)
{
    try {
        const QString domain = TrimBlanks(IPDomain);
        emit Status(domain.isEmpty() ? QStringLiteral("Performing MX Query")
                                     : QStringLiteral("Performing MX Query, Domain: ") + domain);
        // DNS carries an international domain in its ASCII form.
        const modMXQuery::MXLookup found = modMXQuery::LookupMX(AsciiDomainAddress(domain));
        if (!found.error.isEmpty()) {
            emit Status(found.error);
            return {};
        }
        return found.exchanger;
    } catch (...) {
        return {};
    }
}

QStringList clsSendMail::MailExchangers(QString& mailDomain)
{
    emit Status(QStringLiteral("Performing MX Query"));
    const modMXQuery::MXLookup found = modMXQuery::LookupMX({});
    mailDomain = modMXQuery::state().localDomain;
    // A name written with the root dot loses it: "example.com." becomes "example.com", which is
    // also the host returned when no exchanger is found.
    if (mailDomain.endsWith(u'.'))
        mailDomain.chop(1);
    if (!found.error.isEmpty()) {
        emit Status(found.error);
        return {};
    }
    if (!found.exchangers.isEmpty())
        return found.exchangers;
    if (mailDomain.isEmpty())
        return {};
    // A domain without MX records takes its mail itself.
    emit Status(QStringLiteral("No mail exchanger named, trying the domain itself: ") + mailDomain + QStringLiteral("..."));
    return {mailDomain};
}
