#pragma once

#include <QList>
#include <QString>

#include "platform/EngineServices.h"

class clsSendMail;

// "Verifica invio": what a receiver will think of the mail before a run sends it. The sender's
// domain (MX and A records, SPF, DMARC, the DKIM key), the server (connection, security, login
// methods, size limit) and the reverse look-up of the sending address, each a row with what to do.
// No widgets: both front ends show the rows.
namespace DeliveryCheck {

enum class Outcome { Ok, Attention, Error };

struct Row {
    QString name;
    Outcome outcome = Outcome::Ok;
    // What to do, one Italian sentence.
    QString advice;
    // What was found: records, replies, addresses.
    QString detail;
};

// "ok", "attenzione" or "errore".
QString OutcomeText(Outcome outcome);
bool HasError(const QList<Row>& rows);

// The real platform without the settings store: an engine made for the check neither reads
// nor changes what is remembered.
EngineServices CheckServices();

// The address the receivers see the mail come from, when the check should not work it out
// (empty: the server's address resolved from its name; this machine's outgoing address for
// the MX path or for a server on a loopback address).
struct Options {
    int lookupMs = 2000;
    QString sendingAddress;
};

// Runs the check with the engine's settings (server, port, security, sender, DKIM). The
// engine connects once, without logging in, and is disconnected after. Each DNS question waits
// at most lookupMs; once the DNS server has failed to answer, the look-ups still to come are not
// asked, so a dead resolver costs one time-out, and the whole check stays within 15 seconds.
QList<Row> Run(clsSendMail& engine, const Options& options = {});

}
