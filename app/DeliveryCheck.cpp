/*
 * Works out how a run's mail would be received and returns the findings as rows in the order they
 * were checked. Run takes sender, server and DKIM settings from the engine, then goes through
 * domain, SPF, DKIM, DMARC, server and reverse DNS. The order matters: the sending address found
 * early feeds SPF and the reverse look-up, and the SPF and DKIM results decide DMARC alignment.
 * One Resolver carries the direct DNS questions and remembers the first failure, while SPF is
 * evaluated by its own call. The engine is borrowed: login and time-out are changed around a
 * single connection and put back.
 */
#include "app/DeliveryCheck.h"

#include "engine/DkimSigner.h"
#include "engine/clsSendMail.h"
#include "netutil/SpfCheck.h"
#include "netutil/TxtQuery.h"
#include "platform/PublicSuffix.h"

#include <QElapsedTimer>
#include <QHostAddress>

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace DeliveryCheck {

namespace {

using TxtQuery::TxtLookup;

// The longest the server may take to answer during the check, whatever the run's setting.
constexpr int kCheckConnectSeconds = 6;

// The address this machine's mail leaves from: the one the system picks for a route to the
// outside. Connecting a UDP socket sends nothing.
QString OutgoingAddress()
{
    // Connecting a datagram socket makes the system choose a route and bind a source address;
    // getsockname then reads that address back. IPv4 only, like the A look-ups in Run.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return {};
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(53);
    inet_pton(AF_INET, "192.0.2.1", &remote.sin_addr);
    QString result;
    sockaddr_in local{};
    socklen_t size = sizeof local;
    // Without a route connect fails and the result stays empty, which Run treats as an unknown
    // address. The socket is closed on this path too.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0
        && getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0) {
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &local.sin_addr, text, sizeof text))
            result = QString::fromLatin1(text);
    }
    ::close(fd);
    return result;
}

// A record's tags ("v=DMARC1; p=none") by name, names in lower case.
QString Tag(const QString& record, const QString& name)
{
    // Gives the value of the first tag with this name. In "v=DMARC1; p=none" the second part is "
    // p=none": the equals sign is at 2, the name trims to "p" and the value is "none". The cut is
    // at the first equals sign, so the "=" padding that ends a base64 key stays in the value.
    // Parts without a name before the sign are passed over.
    for (const QString& part : record.split(u';')) {
        const qsizetype equals = part.indexOf(u'=');
        if (equals > 0 && part.left(equals).trimmed().compare(name, Qt::CaseInsensitive) == 0)
            return part.mid(equals + 1).trimmed();
    }
    // A missing tag and one with an empty value look the same to the caller.
    return {};
}

// Asks the DNS, unless it has already failed to answer during this check.
class Resolver {
public:
    explicit Resolver(int lookupMs) : m_lookupMs(lookupMs) {}
    // The first Failed outcome is kept together with its reason, and from then on questions return
    // at once with that reason instead of waiting for another time-out. Any other outcome, even
    // one without records, leaves the resolver in use.
    TxtLookup ask(const QString& name, int type)
    {
        if (m_dead) {
            TxtLookup skipped;
            skipped.error = m_deadReason;
            return skipped;
        }
        TxtLookup answer = TxtQuery::LookupRecords(name, type, m_lookupMs);
        if (answer.outcome == TxtLookup::Failed) {
            m_dead = true;
            m_deadReason = answer.error;
        }
        return answer;
    }
    bool dead() const { return m_dead; }
    QString deadReason() const { return m_deadReason; }
    int lookupMs() const { return m_lookupMs; }

private:
    int m_lookupMs;
    // Not reset once set: each Run makes its own Resolver, so a new check asks the DNS afresh.
    bool m_dead = false;
    // Has a meaning only while m_dead is true.
    QString m_deadReason;
};

// The row for a check that could not be made because of the DNS; the technical reason goes into
// the detail. The reverse DNS check builds its own row, since its severity depends on whether a
// server is set.
Row DnsFailure(const QString& name, const QString& reason)
{
    return {name, Outcome::Error, QStringLiteral("Il server DNS non risponde: controllare la rete e riprovare."), reason};
}

// A name may hold TXT records for other purposes, so the record is picked by how it begins. An
// empty result means that none matched.
QString First(const TxtLookup& lookup, const QString& prefix)
{
    for (const QString& record : lookup.records)
        if (record.startsWith(prefix, Qt::CaseInsensitive))
            return record;
    return {};
}

}

QString OutcomeText(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Ok: return QStringLiteral("ok");
    case Outcome::Attention: return QStringLiteral("attenzione");
    // Error leaves the switch for the return below it, which also gives a value outside the enum a
    // text.
    case Outcome::Error: break;
    }
    return QStringLiteral("errore");
}

bool HasError(const QList<Row>& rows)
{
    // Attention rows do not count, and an empty list has no error.
    return std::any_of(rows.begin(), rows.end(), [](const Row& row) { return row.outcome == Outcome::Error; });
}

EngineServices CheckServices()
{
    EngineServices services = EngineServices::real();
    services.settings = nullptr;
    return services;
}

QList<Row> Run(clsSendMail& engine, const Options& options)
{
    const int lookupMs = options.lookupMs;
    QList<Row> rows;
    Resolver dns(lookupMs);
    const QString from = engine.from().trimmed();
    const QString domain = from.mid(from.lastIndexOf(u'@') + 1).toLower();
    const QString server = engine.SMTPHost().trimmed();
    // An empty host means delivery straight to the recipients' exchangers. This choice steers the
    // sending address, the wording of the DKIM advice, the server check and the severity of the
    // reverse DNS row.
    const bool relay = !server.isEmpty();

    // An index of -1 is a missing "@", 0 is nothing before it, and an empty domain is "nome@". The
    // later checks build on the domain, so this row is then the whole result.
    if (from.indexOf(u'@') <= 0 || domain.isEmpty()) {
        rows.append({QStringLiteral("Mittente"), Outcome::Error,
                     QStringLiteral("Indicare l'indirizzo del mittente nella forma nome@dominio."), from});
        return rows;
    }

    // The sender's domain must receive replies and bounces.
    {
        const QString name = QStringLiteral("Dominio del mittente");
        // Both questions are put before either is judged. If the first fails, the second costs no
        // wait and one row reports the failure.
        const TxtLookup mx = dns.ask(domain, ns_t_mx);
        const TxtLookup a = dns.ask(domain, ns_t_a);
        if (dns.dead())
            rows.append(DnsFailure(name, dns.deadReason()));
        else {
            const QString detail = QStringLiteral("MX: %1; A: %2")
                                       .arg(mx.records.isEmpty() ? QStringLiteral("nessuno") : mx.records.join(u' '),
                                            a.records.isEmpty() ? QStringLiteral("nessuno") : a.records.join(u' '));
            // Mail falls back to the A record where a domain has no MX, so either one alone still
            // lets replies arrive: that is Attention, and only the lack of both is an Error.
            if (!mx.records.isEmpty() && !a.records.isEmpty())
                rows.append({name, Outcome::Ok, QStringLiteral("Il dominio del mittente riceve posta."), detail});
            else if (!mx.records.isEmpty() || !a.records.isEmpty())
                rows.append({name, Outcome::Attention,
                             mx.records.isEmpty()
                                 ? QStringLiteral("Aggiungere un record MX al dominio: molti destinatari lo richiedono.")
                                 : QStringLiteral("Aggiungere un record A al dominio, se il suo sito deve essere raggiungibile."),
                             detail});
            else
                rows.append({name, Outcome::Error,
                             QStringLiteral("Il dominio del mittente non ha record MX né A: le risposte e i rifiuti andrebbero persi."),
                             detail});
        }
    }

    // The address the receivers see the mail come from.
    QString sendingAddress = options.sendingAddress;
    // An address given in the options wins and skips this block, the loopback test included.
    if (sendingAddress.isEmpty() && relay) {
        if (!QHostAddress(server).isNull())
            sendingAddress = server;
        else {
            const TxtLookup a = dns.ask(server, ns_t_a);
            if (!a.records.isEmpty())
                sendingAddress = a.records.first();
        }
        // A server on this machine hands the mail on from this machine's own address (and
        // libspf2 passes any loopback address without asking).
        if (QHostAddress(sendingAddress).isLoopback())
            sendingAddress.clear();
    }
    // Reached with an empty address for direct delivery, and for a server on loopback after the
    // clearing above: in both cases the mail leaves from this machine.
    if (sendingAddress.isEmpty())
        sendingAddress = OutgoingAddress();

    // SPF.
    bool spfPass = false;
    {
        const QString name = QStringLiteral("SPF");
        if (dns.dead())
            rows.append(DnsFailure(name, dns.deadReason()));
        else if (sendingAddress.isEmpty())
            rows.append({name, Outcome::Attention,
                         QStringLiteral("L'indirizzo del server non è noto: controllare il nome del server."), server});
        else {
            // This evaluation does not go through the Resolver, so its failure does not stop the
            // later look-ups. With the default lookupMs of 2000 the last two arguments are 2000
            // and 6000.
            const SpfCheck::SpfResult spf = SpfCheck::EvaluateSpf(domain, sendingAddress, lookupMs, 3 * lookupMs);
            const QString detail = QStringLiteral("%1 per %2; record: %3")
                                       .arg(spf.result, sendingAddress,
                                            spf.record.isEmpty() ? QStringLiteral("nessuno") : spf.record);
            // DMARC accepts nothing short of "pass", so softfail and neutral leave this false.
            // Results not named in the chain below, such as temperror and permerror, end in its
            // last branch.
            spfPass = spf.result == QLatin1String("pass");
            if (spfPass)
                rows.append({name, Outcome::Ok, QStringLiteral("Il record SPF autorizza l'indirizzo di invio."), detail});
            else if (spf.result == QLatin1String("fail"))
                rows.append({name, Outcome::Error,
                             QStringLiteral("Aggiungere l'indirizzo di invio al record SPF del dominio: ora lo esclude."), detail});
            else if (spf.result == QLatin1String("softfail") || spf.result == QLatin1String("neutral"))
                rows.append({name, Outcome::Attention,
                             QStringLiteral("Aggiungere l'indirizzo di invio al record SPF del dominio: ora non lo autorizza."), detail});
            else if (spf.result == QLatin1String("none"))
                rows.append({name, Outcome::Attention,
                             QStringLiteral("Pubblicare un record SPF (\"v=spf1 ...\") che autorizzi l'indirizzo di invio."), detail});
            else
                rows.append({name, Outcome::Error,
                             QStringLiteral("Il record SPF non si può valutare: correggerlo o riprovare più tardi."), detail});
        }
    }

    // DKIM.
    bool dkimGood = false;
    // Declared outside the DKIM block because the DMARC check compares it with the sender's
    // domain.
    const QString dkimDomain = engine.DKIMDomain().trimmed().toLower();
    {
        const QString name = QStringLiteral("DKIM");
        const QString selector = engine.DKIMSelector().trimmed();
        // One missing setting of the three is enough to count as no signature. The outcome is the
        // same with and without a server; only the advice differs.
        if (dkimDomain.isEmpty() || selector.isEmpty() || engine.DKIMKeyFile().isEmpty()) {
            rows.append({name, Outcome::Attention,
                         relay ? QStringLiteral("La firma DKIM non è configurata: il server potrebbe firmare, ma l'invio diretto agli scambiatori ne ha bisogno.")
                               : QStringLiteral("Configurare la firma DKIM: con l'invio diretto agli scambiatori nessun altro firma."),
                         {}});
        } else {
            // Selector "s1" and domain "example.com" give "s1._domainkey.example.com".
            const QString recordName = selector + QStringLiteral("._domainkey.") + dkimDomain;
            QString error;
            bool readableByOthers = false;
            const DkimKey key = DkimKey::load(engine.DKIMKeyFile(), error, readableByOthers);
            const TxtLookup txt = dns.ask(recordName, ns_t_txt);
            const QString record = txt.records.join(u' ');
            QString published;
            // Records without a key are passed over; if several have one, the last is compared.
            // Blanks inside the value are removed because a long key may be published in pieces,
            // and the comparison below is exact.
            for (const QString& entry : txt.records)
                if (!Tag(entry, QStringLiteral("p")).isEmpty())
                    published = Tag(entry, QStringLiteral("p")).remove(u' ');
            // The order ranks the causes: an unreadable private key comes first, as nothing can be
            // compared without it, then a failed look-up, then a missing record. A record whose
            // key is empty leaves `published` empty and ends as a mismatch.
            if (key.isNull())
                rows.append({name, Outcome::Error, QStringLiteral("La chiave privata DKIM non si può leggere: controllare il file."), error});
            else if (txt.outcome == TxtLookup::Failed)
                rows.append(DnsFailure(name, txt.error));
            else if (txt.records.isEmpty())
                rows.append({name, Outcome::Error,
                             QStringLiteral("Pubblicare la chiave pubblica DKIM nel record TXT %1.").arg(recordName), {}});
            else if (published != QString::fromLatin1(key.publicKeyRecordValue()))
                rows.append({name, Outcome::Error,
                             QStringLiteral("La chiave pubblicata non corrisponde alla chiave privata configurata: aggiornare il record TXT."),
                             recordName + QStringLiteral(": ") + record});
            else {
                // Set even when the file's permissions lower the row to Attention, since the
                // signature itself still matches the published key.
                dkimGood = true;
                rows.append({name, readableByOthers ? Outcome::Attention : Outcome::Ok,
                             readableByOthers ? QStringLiteral("Il file della chiave privata è leggibile da altri utenti: limitarne i permessi.")
                                              : QStringLiteral("La chiave pubblicata corrisponde alla chiave privata."),
                             recordName + QStringLiteral(": ") + record});
            }
        }
    }

    // DMARC: a published policy, and SPF or DKIM aligned with From.
    {
        const QString name = QStringLiteral("DMARC");
        const TxtLookup txt = dns.ask(QStringLiteral("_dmarc.") + domain, ns_t_txt);
        const QString record = First(txt, QStringLiteral("v=DMARC1"));
        const QString base = PublicSuffix::registrableDomain(domain);
        // Alignment is judged on registrable domains, so a signature by mail.example.com fits a
        // sender at example.com. The test for an empty base keeps two domains without a
        // registrable part from matching as equal empty strings.
        const bool dkimAligned = dkimGood && !base.isEmpty() && PublicSuffix::registrableDomain(dkimDomain) == base;
        QStringList aligned;
        // No domain comparison is needed here: SPF was evaluated for the From domain itself.
        if (spfPass)
            aligned.append(QStringLiteral("SPF"));
        if (dkimAligned)
            aligned.append(QStringLiteral("DKIM"));
        // Tested before the empty record, because a failed look-up finds no record either and
        // would be reported as one not published.
        if (txt.outcome == TxtLookup::Failed)
            rows.append(DnsFailure(name, txt.error));
        else if (record.isEmpty())
            rows.append({name, Outcome::Attention,
                         QStringLiteral("Pubblicare un record DMARC in _dmarc.%1, almeno \"v=DMARC1; p=none\".").arg(domain), {}});
        else {
            const QString policy = Tag(record, QStringLiteral("p")).toLower();
            const QString detail = QStringLiteral("criterio %1; allineati: %2; record: %3")
                                       .arg(policy.isEmpty() ? QStringLiteral("?") : policy,
                                            aligned.isEmpty() ? QStringLiteral("nessuno") : aligned.join(QStringLiteral(", ")), record);
            // One aligned method is enough for DMARC. With none, the policy sets the severity:
            // p=none asks receivers for no action, so it is Attention, while quarantine, reject or
            // a missing policy make it an Error.
            if (!aligned.isEmpty())
                rows.append({name, Outcome::Ok, QStringLiteral("Il record DMARC c'è e SPF o DKIM sono allineati con il mittente."), detail});
            else
                rows.append({name, policy == QLatin1String("none") ? Outcome::Attention : Outcome::Error,
                             QStringLiteral("Né SPF né DKIM sono allineati con il dominio del mittente: correggere SPF o configurare DKIM per il dominio."),
                             detail});
        }
    }

    // The server: it answers, with the security chosen, and what it offers.
    if (!relay) {
        rows.append({QStringLiteral("Server"), Outcome::Attention,
                     QStringLiteral("Nessun server indicato: la posta va direttamente agli scambiatori dei destinatari, che sono più severi."),
                     sendingAddress});
    } else {
        // Keeps the latest status text, used as the reason for a failed connection when the engine
        // has no pending errors.
        QString lastStatus;
        const auto statusConnection =
            QObject::connect(&engine, &clsSendMail::Status, [&lastStatus](const QString& text) { lastStatus = text; });
        // The user's values are read before they are changed, as they are needed for the restore
        // below. `login` also decides later whether the login methods are reported.
        const bool login = engine.UseAuthentication();
        const int connectTimeout = engine.ConnectTimeout();
        engine.setUseAuthentication(false);
        engine.setAskServerOffers(true);
        // A setting of 30 becomes 6, 0 becomes 1, and 4 stays 4.
        engine.setConnectTimeout(std::clamp(connectTimeout, 1, kCheckConnectSeconds));
        const bool connected = engine.Connect();
        // Copied before the disconnect, so the rows below do not depend on the engine's state
        // after it.
        const ServerOffers offers = engine.lastServerOffers();
        engine.Disconnect();
        engine.setUseAuthentication(login);
        engine.setAskServerOffers(false);
        engine.setConnectTimeout(connectTimeout);
        // The lambda holds a reference to lastStatus, so it must be cut off before that variable
        // goes out of scope; the engine outlives this block.
        QObject::disconnect(statusConnection);
        const QString where = QStringLiteral("%1:%2").arg(server).arg(engine.SMTPPort());
        if (!connected) {
            QString reason = engine.pendingErrors().join(u' ');
            if (reason.isEmpty())
                reason = lastStatus;
            rows.append({QStringLiteral("Server"), Outcome::Error,
                         QStringLiteral("Il server non risponde come previsto: controllare nome, porta e sicurezza."),
                         where + QStringLiteral(": ") + reason});
        } else {
            if (engine.TLSMode() == clsSendMail::NoTLS)
                rows.append({QStringLiteral("Server"), Outcome::Attention,
                             offers.startTls ? QStringLiteral("Il server offre STARTTLS: sceglierlo come sicurezza.")
                                             : QStringLiteral("La connessione non è cifrata: usare un server che offra STARTTLS o TLS."),
                             where});
            else
                rows.append({QStringLiteral("Server"), Outcome::Ok,
                             QStringLiteral("Il server risponde con la connessione cifrata e un certificato valido."), where});
            // Reported only if the run is to log in. A server that offers just CRAM-MD5 gives an
            // Error, since PLAIN and LOGIN are the methods looked for.
            if (login) {
                const bool spoken = offers.authMechanisms.contains(QStringLiteral("PLAIN"))
                                    || offers.authMechanisms.contains(QStringLiteral("LOGIN"));
                const QString detail = offers.authMechanisms.isEmpty() ? QStringLiteral("AUTH: nessuno")
                                                                       : QStringLiteral("AUTH: ") + offers.authMechanisms.join(u' ');
                rows.append({QStringLiteral("Accesso"), spoken ? Outcome::Ok : Outcome::Error,
                             spoken ? QStringLiteral("Il server offre un metodo di accesso che il programma usa.")
                                    : QStringLiteral("Il server non offre PLAIN né LOGIN: scegliere un'altra sicurezza o un altro server."),
                             detail});
            }
            // In SMTP a SIZE of 0 or without a number sets no fixed limit. Such a server gets the
            // advice for no declared limit, while the detail still shows "SIZE 0".
            rows.append({QStringLiteral("Dimensione massima"), Outcome::Ok,
                         offers.size && offers.sizeLimit > 0
                             ? QStringLiteral("Il server accetta messaggi fino a %1 byte: tenerne conto per gli allegati.").arg(offers.sizeLimit)
                             : QStringLiteral("Il server non dichiara un limite alla dimensione dei messaggi."),
                         offers.size ? QStringLiteral("SIZE %1").arg(offers.sizeLimit) : QStringLiteral("SIZE non offerto")});
        }
    }

    // Reverse DNS of the sending address, and the name resolving back to it.
    {
        const QString name = QStringLiteral("DNS inverso");
        // With a server set, the reverse name is the business of whoever runs it, hence Attention.
        // In direct delivery receivers judge this machine's own address, so the same lack is an
        // Error.
        const Outcome missing = relay ? Outcome::Attention : Outcome::Error;
        const QString reverse = TxtQuery::ReverseName(sendingAddress);
        if (dns.dead())
            rows.append({name, missing, QStringLiteral("Il server DNS non risponde: controllare la rete e riprovare."), dns.deadReason()});
        else if (reverse.isEmpty())
            rows.append({name, missing, QStringLiteral("L'indirizzo di invio non è noto."), {}});
        else {
            const TxtLookup ptr = dns.ask(reverse, ns_t_ptr);
            // The first name is used if there are several; value(0) gives an empty string when
            // there is none.
            const QString host = ptr.records.value(0);
            const bool back = !host.isEmpty() && dns.ask(host, ns_t_a).records.contains(sendingAddress);
            const QString detail = sendingAddress + QStringLiteral(" → ") + (host.isEmpty() ? QStringLiteral("nessun nome") : host);
            if (back)
                rows.append({name, Outcome::Ok, QStringLiteral("L'indirizzo di invio ha un nome che riporta a esso."), detail});
            else
                rows.append({name, missing,
                             relay ? QStringLiteral("L'indirizzo del server non ha un nome che riporti a esso: conta per chi lo gestisce.")
                                   : QStringLiteral("Chiedere al fornitore di rete un nome inverso per l'indirizzo di invio che riporti a esso."),
                             detail});
        }
    }
    return rows;
}

}
