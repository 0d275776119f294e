#include "netutil/TxtQuery.h"
#include "tests/support/DnsPeers.h"
#include "tests/support/QtPrinters.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>

namespace {

using TxtQuery::LookupTxt;
using TxtQuery::TxtLookup;

QByteArray resolverFile(const QString& address) { return "nameserver " + address.toLatin1() + "\n"; }

TEST(TxtQuery, ReadsTheRecordsOfARealServer)
{
    // A DKIM key longer than one string of 255 bytes is given as several strings.
    const QString longKey = QString(300, u'A');
    Dnsmasq server;
    // dnsmasq takes no quotes here (no shell between), and a comma starts the next string.
    if (!server.start({QStringLiteral("--txt-record=esempio.it,v=spf1 ip4:192.0.2.1 -all"),
                       QStringLiteral("--txt-record=esempio.it,altro record"),
                       QStringLiteral("--txt-record=_dmarc.esempio.it,v=DMARC1; p=none"),
                       QStringLiteral("--txt-record=sel._domainkey.esempio.it,v=DKIM1; k=rsa; p=,") + longKey.left(200)
                           + u',' + longKey.mid(200),
                       QStringLiteral("--mx-host=solo-mx.esempio.it,mx.esempio.it,10"),
                       // The domain is dnsmasq's own: a name it does not hold gets "no such name",
                       // not a refusal.
                       QStringLiteral("--local=/esempio.it/")}))
        GTEST_SKIP() << server.error().toStdString();
    ResolverSetup setup(resolverFile(server.address()));

    const TxtLookup spf = LookupTxt(QStringLiteral("esempio.it"), 2000);
    ASSERT_EQ(spf.outcome, TxtLookup::Found) << spf.error.toStdString();
    QStringList records = spf.records;
    records.sort();
    EXPECT_EQ(shown(records), shown(QStringList{"altro record", "v=spf1 ip4:192.0.2.1 -all"}));

    const TxtLookup dkim = LookupTxt(QStringLiteral("sel._domainkey.esempio.it"), 2000);
    ASSERT_EQ(dkim.outcome, TxtLookup::Found) << dkim.error.toStdString();
    EXPECT_EQ(shown(dkim.records), shown(QStringList{QStringLiteral("v=DKIM1; k=rsa; p=") + longKey}));

    EXPECT_EQ(LookupTxt(QStringLiteral("_dmarc.esempio.it"), 2000).records, QStringList{"v=DMARC1; p=none"});
    // A name with other records only, and a name dnsmasq knows nothing of.
    for (const char* name : {"solo-mx.esempio.it", "assente.esempio.it"})
        EXPECT_EQ(LookupTxt(QString::fromLatin1(name), 2000).outcome, TxtLookup::NoRecord) << name;
}

TEST(TxtQuery, ASilentServerCostsNoMoreThanTheLimit)
{
    ScriptedDnsPeer peer;
    if (!peer.start([](const QByteArray&) { return QList<ScriptedDnsPeer::Datagram>{}; }))
        GTEST_SKIP() << peer.error().toStdString();
    ResolverSetup setup(resolverFile(peer.address()));
    QElapsedTimer timer;
    timer.start();
    const TxtLookup lookup = LookupTxt(QStringLiteral("esempio.it"), 2000);
    EXPECT_LT(timer.elapsed(), 3500);
    EXPECT_EQ(lookup.outcome, TxtLookup::Failed);
    EXPECT_FALSE(lookup.error.isEmpty());
    EXPECT_FALSE(peer.questions().isEmpty());
}

}
