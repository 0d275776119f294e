/*
 * Runs the delivery check against a local DNS server and a local SMTP peer and compares the
 * outcome of its rows: ok, attenzione or errore. The fixture makes two DKIM keys, publishes the
 * public half of one in DNS, and points the resolver at that server before a test configures an
 * engine and calls Run. The same check is then driven through the options dialog and through the
 * vandoro-send program, which must show the same kind of rows. One test stands outside the fixture
 * because it needs a name server that gives no answers at all.
 */
#include "app/DeliveryCheck.h"
#include "app/dlgOptions.h"
#include "engine/DkimSigner.h"
#include "engine/clsSendMail.h"
#include "tests/support/DnsPeers.h"
#include "tests/support/SmtpPeer.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHeaderView>
#include <QProcess>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using DeliveryCheck::Outcome;
using DeliveryCheck::Row;

// Gives the outcome text of the first row with this name. A row that is absent yields a text no
// outcome has, so a comparison fails readably instead of stopping the test.
QString outcomeOf(const QList<Row>& rows, const QString& name)
{
    for (const Row& row : rows)
        if (row.name == name)
            return DeliveryCheck::OutcomeText(row.outcome);
    return QStringLiteral("(no row)");
}

// Puts one row on each line as outcome, name, advice and detail. Besides explaining failures, the
// text is searched by the test of the SPF and server rows, so changing this layout can affect what
// it finds.
QString shown(const QList<Row>& rows)
{
    QString text;
    for (const Row& row : rows)
        text += DeliveryCheck::OutcomeText(row.outcome) + u' ' + row.name + QStringLiteral(": ") + row.advice
                + QStringLiteral(" [") + row.detail + QStringLiteral("]\n");
    return text;
}

// Domains set up in dnsmasq. The server listens on 127.0.0.1, but the receivers see the mail
// come from 192.0.2.25 (named posta.esempio.it both ways), as a relay's public address:
// esempio.it passes through an include, rinvio.it through a redirect to it, escluso.it's SPF
// leaves the server out, senzadmarc.it has no DMARC record.
class DeliveryCheckTest : public ::testing::Test {
protected:
    // The steps depend on each other: the keys must exist before the DNS records that carry the
    // public half, and the DNS server must be running before its address can go into the resolver
    // setup.
    void SetUp() override
    {
        published = makeKey(QStringLiteral("pubblicata.pem"));
        other = makeKey(QStringLiteral("altra.pem"));
        QString error;
        bool readable = false;
        const QByteArray publicKey = DkimKey::load(published, error, readable).publicKeyRecordValue();
        ASSERT_FALSE(publicKey.isEmpty()) << error.toStdString();
        QStringList records{QStringLiteral("--local=/it/"), QStringLiteral("--local=/in-addr.arpa/"),
                            QStringLiteral("--host-record=posta.esempio.it,192.0.2.25"),
                            QStringLiteral("--txt-record=_spf.esempio.it,v=spf1 ip4:192.0.2.25 -all"),
                            // Any address passes: for vandoro-send, which works out its own.
                            QStringLiteral("--txt-record=tutti.it,v=spf1 +all"),
                            QStringLiteral("--txt-record=sel._domainkey.tutti.it,v=DKIM1; k=ed25519; p=")
                                + QString::fromLatin1(publicKey),
                            QStringLiteral("--txt-record=esempio.it,v=spf1 include:_spf.esempio.it -all"),
                            QStringLiteral("--txt-record=rinvio.it,v=spf1 redirect=esempio.it"),
                            QStringLiteral("--txt-record=escluso.it,v=spf1 ip4:192.0.2.1 -all"),
                            QStringLiteral("--txt-record=senzadmarc.it,v=spf1 include:_spf.esempio.it -all"),
                            QStringLiteral("--txt-record=sel._domainkey.esempio.it,v=DKIM1; k=ed25519; p=")
                                + QString::fromLatin1(publicKey)};
        for (const char* domain : {"esempio.it", "rinvio.it", "escluso.it", "senzadmarc.it", "tutti.it"}) {
            const QString name = QString::fromLatin1(domain);
            records << QStringLiteral("--mx-host=%1,mx.%1,10").arg(name)
                    << QStringLiteral("--host-record=%1,192.0.2.10").arg(name);
            if (name != QLatin1String("senzadmarc.it"))
                records << QStringLiteral("--txt-record=_dmarc.%1,v=DMARC1; p=quarantine").arg(name);
        }
        // Without a working dnsmasq the fixture's tests are skipped, not failed.
        if (!dns.start(records))
            GTEST_SKIP() << dns.error().toStdString();
        resolver = std::make_unique<ResolverSetup>("nameserver " + dns.address().toLatin1() + "\n");
        ASSERT_TRUE(smtp.start()) << smtp.error().toStdString();
    }
    // Makes an Ed25519 private key with the openssl tool and returns its path. The failure is
    // recorded without stopping, because a fatal gtest assertion cannot be used in a function that
    // returns a value.
    QString makeKey(const QString& name)
    {
        const QString path = dir.filePath(name);
        QProcess tool;
        tool.start(QStringLiteral("openssl"), {"genpkey", "-algorithm", "ED25519", "-out", path});
        if (!tool.waitForFinished(30000) || tool.exitCode() != 0)
            ADD_FAILURE() << "openssl genpkey failed";
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
        return path;
    }
    // Differs from the fixture's SetUp only in the case of one letter, and is called by the tests
    // themselves. With no key given it leaves the DKIM settings alone, so the mail goes unsigned;
    // with one, the signing domain is esempio.it whatever the sender's domain.
    void setUp(clsSendMail& engine, const QString& from, const QString& key = {})
    {
        engine.setSMTPHost(QStringLiteral("127.0.0.1"));
        engine.setSMTPPort(smtp.port());
        engine.setConnectTimeout(2);
        engine.setMessageTimeout(2);
        engine.setFrom(from);
        if (!key.isEmpty()) {
            engine.setDKIMDomain(QStringLiteral("esempio.it"));
            engine.setDKIMSelector(QStringLiteral("sel"));
            engine.setDKIMKeyFile(key);
        }
    }

    QTemporaryDir dir;
    QString published;
    QString other;
    Dnsmasq dns;
    // Created only once the server's address is known. Being declared after dns, it is destroyed
    // before the server stops.
    std::unique_ptr<ResolverSetup> resolver;
    SmtpPeer smtp;
};

TEST_F(DeliveryCheckTest, EachRowForEachDomain)
{
    struct Case {
        const char* from;
        bool signs;
        bool matchingKey;
        // Outcomes of "Dominio del mittente", SPF, DKIM, DMARC, Server, DNS inverso.
        QStringList expected;
    };
    // DMARC needs just one of SPF and DKIM to pass. The last case has a key that does not match
    // its record, yet DMARC stays ok through SPF; escluso.it fails SPF and does not sign, so DMARC
    // is an error there. A missing DMARC record, as for senzadmarc.it, is only a warning.
    const QList<Case> cases{
        {"redazione@esempio.it", true, true, {"ok", "ok", "ok", "ok", "attenzione", "ok"}},
        {"redazione@rinvio.it", true, true, {"ok", "ok", "ok", "ok", "attenzione", "ok"}},
        {"redazione@escluso.it", false, true, {"ok", "errore", "attenzione", "errore", "attenzione", "ok"}},
        {"redazione@senzadmarc.it", false, true, {"ok", "ok", "attenzione", "attenzione", "attenzione", "ok"}},
        {"redazione@esempio.it", true, false, {"ok", "ok", "errore", "ok", "attenzione", "ok"}},
    };
    const QStringList names{"Dominio del mittente", "SPF", "DKIM", "DMARC", "Server", "DNS inverso"};
    for (const Case& c : cases) {
        clsSendMail engine(DeliveryCheck::CheckServices());
        setUp(engine, QString::fromLatin1(c.from), c.signs ? (c.matchingKey ? published : other) : QString());
        const QList<Row> rows = DeliveryCheck::Run(engine, {2000, QStringLiteral("192.0.2.25")});
        QStringList outcomes;
        // Asking by name in a fixed order keeps the six positions in place even if a row is
        // missing or the rows are reordered.
        for (const QString& name : names)
            outcomes << outcomeOf(rows, name);
        EXPECT_EQ(outcomes, c.expected) << c.from << " matching key " << c.matchingKey << "\n" << shown(rows).toStdString();
        // Warnings alone do not count: senzadmarc.it has three rows with attenzione and HasError
        // must still be false.
        EXPECT_EQ(DeliveryCheck::HasError(rows), c.expected.contains("errore")) << c.from;
    }
}

TEST_F(DeliveryCheckTest, TheSpfRowShowsTheRecordAndTheServerRowsItsOffers)
{
    SmtpPeer::Options login;
    login.authUser = QStringLiteral("redazione");
    login.authPassword = QStringLiteral("segreta");
    login.sizeLimit = 1000000;
    SmtpPeer withLogin;
    ASSERT_TRUE(withLogin.start(login)) << withLogin.error().toStdString();
    clsSendMail engine(DeliveryCheck::CheckServices());
    setUp(engine, QStringLiteral("redazione@escluso.it"));
    // Has to come after setUp, which sets the port of the fixture's own peer, one that was started
    // without a login.
    engine.setSMTPPort(withLogin.port());
    engine.setUseAuthentication(true);
    const QList<Row> rows = DeliveryCheck::Run(engine, {2000, QStringLiteral("192.0.2.25")});
    const QString text = shown(rows);
    EXPECT_TRUE(text.contains("fail per 192.0.2.25; record: v=spf1 ip4:192.0.2.1 -all")) << text.toStdString();
    EXPECT_EQ(outcomeOf(rows, "Accesso"), "ok") << text.toStdString();
    EXPECT_TRUE(text.contains("AUTH: LOGIN PLAIN")) << text.toStdString();
    EXPECT_EQ(outcomeOf(rows, "Dimensione massima"), "ok");
    EXPECT_TRUE(text.contains("SIZE 1000000")) << text.toStdString();
    EXPECT_FALSE(withLogin.waitForClientBytes("AUTH", 1, 100));
    // The check logs in nowhere (the server saw no AUTH above) and leaves the setting as it was.
    EXPECT_TRUE(engine.UseAuthentication());
}

TEST_F(DeliveryCheckTest, TheOptionsButtonShowsTheTableWithTheDialogsValues)
{
    ServerOptions options;
    options.port = smtp.port();
    options.dkimDomain = QStringLiteral("esempio.it");
    options.dkimSelector = QStringLiteral("sel");
    options.dkimKeyFile = other;
    dlgOptions dialog(options);
    // The server and the sender are not part of ServerOptions, so the dialog is told them
    // separately.
    dialog.setCheckTarget(QStringLiteral("127.0.0.1"), QStringLiteral("redazione@esempio.it"));
    dialog.show();
    ASSERT_TRUE(dialog.cmdCheck->focusPolicy() & Qt::TabFocus);
    QTest::mouseClick(dialog.cmdCheck, Qt::LeftButton);
    // The result is looked up as a child of the options dialog as soon as the click returns, so it
    // must be open by then without blocking the caller.
    auto* result = dialog.findChild<QDialog*>(QStringLiteral("dlgVerificaInvio"));
    ASSERT_NE(result, nullptr);
    auto* table = result->findChild<QTableWidget*>(QStringLiteral("tblVerifica"));
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->horizontalHeaderItem(0)->text(), "Esito");
    EXPECT_EQ(table->horizontalHeaderItem(2)->text(), "Cosa fare");
    EXPECT_EQ(table->rowCount(), 7);
    bool dkimError = false;
    for (int i = 0; i < table->rowCount(); ++i)
        if (table->item(i, 1)->text() == "DKIM")
            dkimError = table->item(i, 0)->text() == "errore";
    // The dialog's key, not a remembered one: the other key does not match the record.
    EXPECT_TRUE(dkimError);
    // A busy cursor left behind would stay over the whole application, so the check has to take
    // off any it sets.
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

TEST(DeliveryCheckDeadResolver, FinishesWellWithinFifteenSeconds)
{
    ScriptedDnsPeer silent;
    // The peer takes each query and sends nothing back, so lookups end by running out of time and
    // not by a quick refusal.
    if (!silent.start([](const QByteArray&) { return QList<ScriptedDnsPeer::Datagram>{}; }))
        GTEST_SKIP() << silent.error().toStdString();
    ResolverSetup resolver("nameserver " + silent.address().toLatin1() + "\n");
    SmtpPeer smtp;
    ASSERT_TRUE(smtp.start()) << smtp.error().toStdString();
    clsSendMail engine(DeliveryCheck::CheckServices());
    engine.setSMTPHost(QStringLiteral("127.0.0.1"));
    engine.setSMTPPort(smtp.port());
    engine.setConnectTimeout(2);
    engine.setFrom(QStringLiteral("redazione@esempio.it"));
    QElapsedTimer timer;
    timer.start();
    // Called without limits of its own, so the defaults are what must keep the whole run under
    // fifteen seconds.
    const QList<Row> rows = DeliveryCheck::Run(engine);
    EXPECT_LT(timer.elapsed(), 15000);
    EXPECT_EQ(outcomeOf(rows, "Dominio del mittente"), "errore") << shown(rows).toStdString();
    EXPECT_EQ(outcomeOf(rows, "Server"), "attenzione");
    // Through a relay a missing reverse name is never an error.
    EXPECT_EQ(outcomeOf(rows, "DNS inverso"), "attenzione");
}

TEST_F(DeliveryCheckTest, VandoroSendCheckPrintsARowPerLineAndExitsByErrors)
{
    // The program runs as a separate process, so it is told its name server through this file,
    // whose path goes into VANDORO_RESOLV_CONF.
    QFile resolv(dir.filePath("resolv.conf"));
    ASSERT_TRUE(resolv.open(QIODevice::WriteOnly));
    resolv.write("nameserver " + dns.address().toLatin1() + "\n");
    resolv.close();
    // The key that matches the record, and the other one.
    for (const auto& [key, exitCode] : {std::pair{published, 0}, std::pair{other, 1}}) {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Keeps the program away from the settings of whoever runs the tests.
        env.insert("XDG_CONFIG_HOME", dir.filePath("config"));
        env.insert("VANDORO_RESOLV_CONF", resolv.fileName());
        process.setProcessEnvironment(env);
        // The sender is at tutti.it because no public address is passed here: its SPF record
        // accepts any address, which leaves the DKIM key as the one difference between the two
        // runs.
        process.start(VANDORO_SEND_PATH, {"--check", "--server", "127.0.0.1", "--port", QString::number(smtp.port()),
                                          "--from", "redazione@tutti.it", "--connect-timeout", "2", "--dkim-domain",
                                          "tutti.it", "--dkim-selector", "sel", "--dkim-key", key});
        ASSERT_TRUE(process.waitForFinished(30000));
        const QString out = QString::fromUtf8(process.readAllStandardOutput());
        EXPECT_EQ(process.exitCode(), exitCode) << out.toStdString() << process.readAllStandardError().toStdString();
        EXPECT_TRUE(out.contains(exitCode == 0 ? "ok\tDKIM\t" : "errore\tDKIM\t")) << out.toStdString();
        // Seven rows and nothing else: an added heading, or a line break inside an advice, would
        // change the count.
        EXPECT_EQ(out.count(u'\n'), 7) << out.toStdString();
    }
}

}
