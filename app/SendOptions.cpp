/*
 * Turns the program's arguments into a SendCommandLine: a run to start, a help text, or a refusal
 * with its Italian reason. Options holds the option names and texts, used by the parser and by the
 * refusals that name an option. ReadSendCommandLine returns at the first problem it meets: it
 * checks the options, then takes one of three ways out, for a journalled run, for the check, or
 * for a new run whose list, message and attachments are loaded. Remembered settings stand in for
 * several options not given. ItalianParserTexts translates the parser's own messages, so it has to
 * be installed before the arguments are read.
 */
#include "app/SendOptions.h"

#include "app/RunChecks.h"
#include "engine/AddressValidation.h"
#include "engine/DkimSigner.h"
#include "engine/clsSendMail.h"
#include "platform/TextFile.h"
#include "platform/TlsCertificates.h"

#include <QCommandLineParser>
#include <QFile>
#include <QHash>

#include <limits>

namespace {

// Each member is both registered with the parser and later passed to isSet() and value(), so an
// option's name is written once. Members with a last text such as "HOST" or "N" take a value;
// those without one are plain switches, and asking for their value would give nothing useful.
struct Options {
    // To the parser this is an option like the others: parse() just records it, and
    // ReadSendCommandLine then fills helpText for its caller instead of printing and ending the
    // program.
    QCommandLineOption help{QStringList{QStringLiteral("h"), QStringLiteral("help")},
                            QStringLiteral("Mostra questa guida.")};
    QCommandLineOption server{QStringLiteral("server"), QStringLiteral("Server SMTP a cui inviare le mail."),
                              QStringLiteral("HOST")};
    QCommandLineOption from{QStringLiteral("from"),
                            QStringLiteral("Indirizzo mail del mittente (anche indirizzo di risposta)."),
                            QStringLiteral("INDIRIZZO")};
    QCommandLineOption fromName{QStringLiteral("from-name"), QStringLiteral("Nome del mittente."),
                                QStringLiteral("NOME")};
    QCommandLineOption list{QStringLiteral("list"),
                            QStringLiteral("File di testo con gli indirizzi, separati da \";\" o uno per riga."),
                            QStringLiteral("FILE")};
    QCommandLineOption subject{QStringLiteral("subject"),
                               QStringLiteral("Oggetto della mail; un \"#\" finale diventa il numero della mail."),
                               QStringLiteral("TESTO")};
    QCommandLineOption message{QStringLiteral("message"),
                               QStringLiteral("File con il testo della mail: .txt come testo semplice, "
                                              ".htm o .html come HTML."),
                               QStringLiteral("FILE")};
    // The 100 in this text and in the refusal is written by hand, while the check uses
    // kMaxPerMail: a change of the constant has to be carried to both texts. Without the option,
    // perMail keeps the value SendCommandLine starts with.
    QCommandLineOption perMail{QStringLiteral("per-mail"),
                               QStringLiteral("Indirizzi per mail, da 1 a 100 (predefinito 100); "
                                              "ogni indirizzo va in copia nascosta."),
                               QStringLiteral("N")};
    QCommandLineOption attach{QStringLiteral("attach"),
                              QStringLiteral("File da allegare a ogni mail, separati da \";\"."),
                              QStringLiteral("FILE[;FILE...]")};
    QCommandLineOption port{QStringLiteral("port"),
                            QStringLiteral("Porta del server, da 1 a 65535 (se manca vale quella memorizzata, "
                                           "altrimenti 25)."),
                            QStringLiteral("N")};
    QCommandLineOption connectTimeout{QStringLiteral("connect-timeout"),
                                      QStringLiteral("Secondi di attesa per la connessione, da 1 a 120 "
                                                     "(se manca vale quella memorizzata, altrimenti 40)."),
                                      QStringLiteral("S")};
    QCommandLineOption messageTimeout{QStringLiteral("message-timeout"),
                                      QStringLiteral("Secondi di attesa per le risposte del server, almeno 1 "
                                                     "(se manca vale quella memorizzata, altrimenti 60)."),
                                      QStringLiteral("S")};
    // The change of port described here is not made while reading the options: tlsMode and port
    // are filled separately, and port stays unset without --port, so whoever applies the command
    // line can tell a port that was asked for from one that may follow the security.
    QCommandLineOption tls{QStringLiteral("tls"),
                           QStringLiteral("Sicurezza della connessione: none (nessuna), starttls (STARTTLS, di solito "
                                          "porta 587) o tls (SSL/TLS dal primo byte, di solito porta 465). Se manca "
                                          "vale quella memorizzata. Senza --port, la porta abituale della sicurezza "
                                          "memorizzata passa a quella della nuova, come nella finestra."),
                           QStringLiteral("none|starttls|tls")};
    QCommandLineOption user{QStringLiteral("user"),
                            QStringLiteral("Utente per l'accesso al server. La password non si passa mai come "
                                           "opzione (gli argomenti di un programma sono visibili agli altri utenti): "
                                           "si legge dalla variabile d'ambiente VANDORO_PASSWORD o dalla prima riga "
                                           "del file indicato con --password-file."),
                            QStringLiteral("NOME")};
    QCommandLineOption passwordFile{QStringLiteral("password-file"),
                                    QStringLiteral("File la cui prima riga è la password di --user (vale più di "
                                                   "VANDORO_PASSWORD)."),
                                    QStringLiteral("FILE")};
    QCommandLineOption caFile{QStringLiteral("ca-file"),
                              QStringLiteral("File PEM di certificati di autorità fidati oltre a quelli del sistema, "
                                             "per un server con una propria autorità (se manca vale quello "
                                             "memorizzato)."),
                              QStringLiteral("FILE")};
    QCommandLineOption exclude{QStringLiteral("exclude"),
                               QStringLiteral("File di indirizzi a cui non scrivere mai, uno per riga (le righe che "
                                              "cominciano con \"#\" sono commenti). Se manca vale la lista di "
                                              "esclusione scelta in \"Opzioni...\" della finestra."),
                               QStringLiteral("FILE")};
    QCommandLineOption noTextPart{QStringLiteral("no-text-part"),
                                  QStringLiteral("Manda un messaggio HTML senza la versione in testo semplice che "
                                                 "altrimenti lo accompagna.")};
    QCommandLineOption unsubscribeMailto{QStringLiteral("unsubscribe-mailto"),
                                         QStringLiteral("Indirizzo a cui scrivere per non ricevere più le mail: ogni "
                                                        "mail porta \"List-Unsubscribe: <mailto:INDIRIZZO?subject="
                                                        "unsubscribe>\" (se manca vale quello scelto in "
                                                        "\"Opzioni...\")."),
                                         QStringLiteral("INDIRIZZO")};
    QCommandLineOption listId{QStringLiteral("list-id"),
                              QStringLiteral("Identificativo della lista per l'intestazione List-Id, come \"Notizie "
                                             "<notizie.esempio.it>\" (se manca vale quello scelto in "
                                             "\"Opzioni...\")."),
                              QStringLiteral("TESTO")};
    QCommandLineOption personal{QStringLiteral("personal"),
                                QStringLiteral("Una mail per destinatario invece delle copie nascoste: il destinatario "
                                               "è in A: (con il nome della colonna nome o name, se c'è) e i campi "
                                               "{{Colonna}} dell'oggetto e del messaggio diventano i valori della sua "
                                               "riga; --per-mail non conta.")};
    QCommandLineOption unsubscribeUrl{QStringLiteral("unsubscribe-url"),
                                      QStringLiteral("Solo con --personal: link https per disiscriversi con un clic "
                                                     "(List-Unsubscribe e List-Unsubscribe-Post); può contenere campi "
                                                     "come {{email}}, i cui valori vengono codificati per l'URL."),
                                      QStringLiteral("URL")};
    QCommandLineOption testTo{QStringLiteral("test-to"),
                              QStringLiteral("Manda una sola mail di prova a INDIRIZZO, come la prima dell'invio, con "
                                             "l'oggetto preceduto da \"[Prova] \"; non registra nulla nel file di "
                                             "log."),
                              QStringLiteral("INDIRIZZO")};
    QCommandLineOption dkimDomain{QStringLiteral("dkim-domain"),
                                  QStringLiteral("Dominio della firma DKIM (d=), di solito quello del mittente; "
                                                 "con --dkim-selector e --dkim-key ogni mail parte firmata (se "
                                                 "mancano valgono quelli memorizzati)."),
                                  QStringLiteral("DOMINIO")};
    QCommandLineOption dkimSelector{QStringLiteral("dkim-selector"),
                                    QStringLiteral("Selettore DKIM (s=): la chiave pubblica è nel record TXT "
                                                   "SELETTORE._domainkey.DOMINIO."),
                                    QStringLiteral("SELETTORE")};
    QCommandLineOption dkimKey{QStringLiteral("dkim-key"),
                               QStringLiteral("File PEM della chiave privata DKIM, RSA di almeno 2048 bit o Ed25519, "
                                              "senza password e leggibile solo dal proprietario."),
                               QStringLiteral("FILE")};
    QCommandLineOption check{QStringLiteral("check"),
                             QStringLiteral("Verifica invio: controlla il dominio del mittente (MX, SPF, DMARC, "
                                            "DKIM), il server e il DNS inverso senza mandare nulla, e stampa una "
                                            "riga per controllo (esito, nome, cosa fare). Servono solo --server e "
                                            "--from. Esce con 0 se nessun controllo dà errore, con 1 altrimenti.")};

    QCommandLineOption resume{QStringLiteral("resume"),
                              QStringLiteral("Riprende l'invio interrotto più recente dal suo registro: manda la "
                                             "mail solo ai destinatari che non l'hanno ancora avuta (mai a quelli "
                                             "dall'esito incerto, che vengono elencati). Lista, messaggio, oggetto, "
                                             "mittente, server e allegati sono quelli dell'invio interrotto: le loro "
                                             "opzioni non si danno.")};
    QCommandLineOption resendFailed{QStringLiteral("resend-failed"),
                                    QStringLiteral("Comincia un nuovo invio, con la mail dell'invio più recente, ai "
                                                   "soli destinatari per cui quell'invio non è riuscito per errori "
                                                   "temporanei (non a quelli rifiutati dal server).")};
    QCommandLineOption report{QStringLiteral("report"),
                              QStringLiteral("Alla fine scrive in FILE un CSV (UTF-8) con una riga per destinatario: "
                                             "indirizzo,esito,codice,risposta,ora; l'esito è accettato, rifiutato, "
                                             "fallito, incerto o in attesa. Per un invio ripreso, tutti i "
                                             "destinatari dal suo inizio."),
                              QStringLiteral("FILE")};
    QCommandLineOption retries{QStringLiteral("retries"),
                               QStringLiteral("Nuovi tentativi, da 0 a 20, per un destinatario che ha avuto un errore "
                                              "temporaneo (4xx o connessione caduta prima della fine della mail; "
                                              "se manca vale quello scelto in \"Opzioni...\", all'inizio 5); poi "
                                              "resta fallito. Un errore 5xx non si ritenta."),
                               QStringLiteral("N")};
    // With 60 seconds and 5 retries the waits are 60, 120, 240, 480 and 960 seconds, 31 minutes in
    // all, so a recipient that keeps failing can hold a run open much longer than this number
    // suggests.
    QCommandLineOption retryDelay{QStringLiteral("retry-delay"),
                                  QStringLiteral("Secondi di attesa prima del primo nuovo tentativo, da 1 a 86400 "
                                                 "(se manca vale quella scelta in \"Opzioni...\", all'inizio "
                                                 "60); ogni attesa seguente è doppia."),
                                  QStringLiteral("SECONDI")};
    QCommandLineOption connections{QStringLiteral("connections"),
                                   QStringLiteral("Connessioni al server aperte insieme, da 1 a 8 (se manca vale "
                                                  "quello scelto in \"Opzioni...\", all'inizio 1): ognuna invia "
                                                  "una parte delle mail; contatore, registro dell'invio, nuovi "
                                                  "tentativi e limiti valgono per tutte insieme."),
                                   QStringLiteral("N")};
    QCommandLineOption provider{QStringLiteral("provider"),
                                QStringLiteral("Limiti di invio del fornitore: gmail (Google Workspace: 10.000 "
                                               "destinatari e 2.000 mail ogni 24 ore), microsoft365 (Exchange "
                                               "Online: 30 mail al minuto e 10.000 destinatari al giorno) o custom "
                                               "(solo i limiti dati con --rate, --hourly-limit e --daily-limit). "
                                               "I limiti sono quelli delle pagine \"Gmail sending limits in Google "
                                               "Workspace\" di Google e \"Exchange Online limits\" di Microsoft, "
                                               "lette a dicembre 2026. Se manca vale quello scelto in "
                                               "\"Opzioni...\"."),
                                QStringLiteral("gmail|microsoft365|custom")};
    QCommandLineOption rate{QStringLiteral("rate"),
                            QStringLiteral("Al più N mail al minuto, distanziate in modo uniforme; 0 per nessun "
                                           "limite oltre a quello del fornitore (se manca vale quello scelto in "
                                           "\"Opzioni...\")."),
                            QStringLiteral("N")};
    QCommandLineOption hourlyLimit{QStringLiteral("hourly-limit"),
                                   QStringLiteral("Al più N destinatari in ogni ora (finestra mobile): raggiunto il "
                                                  "limite l'invio attende; 0 per nessun limite (se manca vale "
                                                  "quello scelto in \"Opzioni...\")."),
                                   QStringLiteral("N")};
    QCommandLineOption dailyLimit{QStringLiteral("daily-limit"),
                                  QStringLiteral("Al più N destinatari in 24 ore (finestra mobile), contando anche gli "
                                                 "invii precedenti di entrambi i programmi; 0 per nessun limite (se "
                                                 "manca vale quello scelto in \"Opzioni...\")."),
                                  QStringLiteral("N")};
    QCommandLineOption excludeRefused{QStringLiteral("exclude-refused"),
                                      QStringLiteral("Aggiunge alla lista di esclusione (--exclude o quella scelta in "
                                                     "\"Opzioni...\") i destinatari che il server rifiuta come "
                                                     "utenti inesistenti (5.1.1, 550 \"user unknown\").")};

    // Gives the option that fills a required field, so that a refusal can name it. The reference
    // points into this Options object, which must outlive it.
    const QCommandLineOption& required(RequiredField field) const
    {
        switch (field) {
        case RequiredField::Server:
            return server;
        case RequiredField::SenderName:
            return fromName;
        case RequiredField::SenderAddress:
            return from;
        case RequiredField::AddressList:
            return list;
        case RequiredField::Subject:
            return subject;
        case RequiredField::MessageFile:
            return message;
        }
        // Reached only by a value that none of the cases names; it keeps a path without a return
        // out of the function. A new required field needs its own case, or it would be checked and
        // reported as --server.
        return server;
    }
};

// Shown by helpText() ahead of the option list. The exit codes promised here are plain words with
// no link to the constants, so a change to either has to be made in both.
const QString kDescription = QStringLiteral(
    "Invia una mail a una lista di indirizzi, una mail ogni N indirizzi, tutti in copia nascosta, "
    "come il pulsante \"Invia\" di Vandoro.\n"
    "Ogni invio viene registrato nel file di log di Vandoro. Il server, il mittente e le opzioni della "
    "connessione (--port, --connect-timeout, --message-timeout, --tls, --user, --ca-file) e la firma DKIM "
    "(--dkim-domain, --dkim-selector, --dkim-key) dati qui diventano "
    "le impostazioni memorizzate di entrambi i programmi: valgono anche per i prossimi invii della finestra "
    "di Vandoro.\n"
    "Con --user il programma accede al server; la password si legge da VANDORO_PASSWORD o da "
    "--password-file, mai da un'opzione.\n"
    "Esce con 0 se il server ha accettato la mail per tutti i destinatari, 1 se qualche destinatario non "
    "l'ha avuta (rifiutato, fallito, incerto o ancora in attesa) o se l'invio è stato interrotto, 2 se i "
    "dati sono incompleti o errati (nessuna mail inviata), 3 se il limite giornaliero ha fermato l'invio "
    "(da riprendere più tardi con --resume).\n"
    "Ogni invio ha un registro nella cartella dei dati dell'utente (Vandoro/runs): dopo un'interruzione, "
    "anche brusca, --resume lo riprende senza mandare la mail due volte a nessuno.\n"
    "Ogni destinatario rifiutato dal server compare anche sullo standard error, in una riga "
    "\"Recipient refused: ...\".\n"
    "Interrotto (Ctrl+C, SIGTERM, SIGHUP), il programma chiude in ordine la mail in corso (il server non ne "
    "tiene una a metà), registra nel registro dell'invio e nel file di log quello che il server ha accettato "
    "ed esce con 1.");

// "none", "starttls" or "tls" as the engine's TLS mode.
std::optional<int> tlsModeOf(const QString& text)
{
    // Blanks around the word and capitals do not matter: " StartTLS " is read as starttls. An
    // unknown word gives nothing instead of falling back on a mode, because a typing error must
    // not quietly choose how the connection is protected.
    const QString word = text.trimmed().toLower();
    if (word == u"none")
        return clsSendMail::NoTLS;
    if (word == u"starttls")
        return clsSendMail::StartTLS;
    if (word == u"tls")
        return clsSendMail::ImplicitTLS;
    return std::nullopt;
}

// The first line of the file, without its line end; nothing when the file cannot be read.
std::optional<QString> firstLineOf(const QString& path)
{
    // Opened without QIODevice::Text, so a CR before the LF arrives as it is and is taken off
    // below. An unreadable file gives nothing, while an empty one gives an empty line: callers
    // refuse the first and accept the second.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Reads at most 64 KB, so a file without line ends, given by mistake, is not loaded whole.
    QString line = QString::fromUtf8(file.readLine(64 * 1024));
    // Takes off CR and LF only, in whatever order they end the line: "abc \r\n" becomes "abc "
    // with its blank, since a blank may belong to the password.
    while (line.endsWith(u'\n') || line.endsWith(u'\r'))
        line.chop(1);
    return line;
}

// A password given as an option would be readable by every user of the machine.
bool asksForPasswordOption(const QStringList& arguments)
{
    // Position 0 is the program's name. The arguments are looked at one by one, without knowing
    // which are values, so the word is also found when it stands as the value of another option.
    // After "--" the rest are positional and the search stops.
    for (const QString& argument : arguments.mid(1)) {
        if (argument == u"--")
            break;
        // --password-file gets through: it is not the bare word, and a "-" rather than "=" follows
        // "--password".
        if (argument == u"--password" || argument.startsWith(u"--password=") || argument == u"-password")
            return true;
    }
    return false;
}

// The attachments of --attach without empty entries (a trailing ";"), or the first that
// cannot be sent: every mail would fail on it, so the run does not start.
struct Attachments {
    // The accepted paths joined again by ";", in the order given; empty when there are none or
    // when one was refused.
    QString list;
    // The first path that cannot be sent, empty when there is none. It has to be looked at before
    // list, which is empty in both cases and does not tell them apart.
    QString unreadable;
};
// Tries each file by really opening it for reading; the QFile closes it again at the end of its
// turn. A text such as "a.pdf;;b.pdf;" gives "a.pdf;b.pdf". The ";" always separates, so a path
// that contains one cannot be given.
Attachments checkAttachments(const QString& text)
{
    Attachments result;
    QStringList kept;
    for (const QString& path : text.split(u';', Qt::SkipEmptyParts)) {
        QFile file(path);
        // The engine takes only ordinary, non-hidden files.
        if (!FileInfo::isOrdinaryFile(path) || !file.open(QIODevice::ReadOnly)) {
            // Stops at the first bad file without filling list, so a partial set of attachments
            // never reaches a run.
            result.unreadable = path;
            return result;
        }
        kept.append(path);
    }
    result.list = kept.join(u';');
    return result;
}

// A whole number within low..high, or nothing.
std::optional<int> numberIn(const QString& text, int low, int high)
{
    // toInt() clears ok for an empty text, for anything that is not wholly a number and for a
    // value too large for an int. With 1..100, " 25 " gives 25, while "25x", "2.5", "0" and "101"
    // give nothing. Both bounds are included.
    bool ok = false;
    const int value = text.trimmed().toInt(&ok);
    if (!ok || value < low || value > high)
        return std::nullopt;
    return value;
}

// Beyond these a limit is no limit a provider sets: a typing error.
constexpr int kMostMailsPerMinute = MailingSettings::kMostMailsPerMinute;
// The same constant serves as the bound of the check and as the number put in the refusal's %1, so
// the two cannot drift apart.
constexpr int kMostRecipientsPerWindow = MailingSettings::kMostRecipientsPerWindow;

// Takes the command by value and hands back the copy marked as refused. Whatever was read before
// the problem, notices included, stays in it, so a caller has to look at outcome before using the
// other fields.
SendCommandLine refusal(SendCommandLine command, const QString& text)
{
    command.outcome = SendCommandLine::Refusal;
    command.exitCode = Refused;
    command.refusal = text;
    return command;
}

}

// environmentPassword holds nothing when there is no such variable, which differs from an empty
// one. Missing options are treated in two ways: retries, connections, provider, limits, list
// headers and exclusion list take the remembered value here, while port, timeouts, TLS mode,
// certificate file and DKIM fields are left as SendCommandLine starts them, so the caller can see
// that they were not given.
SendCommandLine ReadSendCommandLine(const QStringList& arguments, const std::optional<QString>& environmentPassword,
                                    const MailingSettings& remembered)
{
    SendCommandLine command;
    QCommandLineParser parser;
    parser.setApplicationDescription(kDescription);
    // Has to live as long as the function: limitOptions, asked and frozen refer to its members.
    const Options o;
    parser.addOption(o.help);
    // An option is known to the parser only once it is added here or in the lists that follow. A
    // new member of Options also belongs in the frozen list below when a journalled run already
    // fixes its value.
    parser.addOptions({o.server, o.from, o.fromName, o.list, o.subject, o.message, o.perMail, o.attach, o.port,
                       o.connectTimeout, o.messageTimeout, o.tls, o.user, o.passwordFile, o.caFile,
                       o.exclude, o.noTextPart, o.unsubscribeMailto, o.listId, o.personal, o.unsubscribeUrl, o.testTo, o.dkimDomain, o.dkimSelector, o.dkimKey});
    parser.addOptions({o.provider, o.rate, o.hourlyLimit, o.dailyLimit, o.excludeRefused});
    parser.addOption(o.check);
    parser.addOptions({o.resume, o.resendFailed, o.report, o.retries, o.retryDelay, o.connections});

    // Comes before parse(), which knows no such option and would answer with its general text
    // about unknown ones instead of naming the two ways a password can be given.
    if (asksForPasswordOption(arguments))
        return refusal(command, QStringLiteral("La password non si passa come opzione: gli argomenti di un programma "
                                               "sono visibili agli altri utenti. Usare la variabile d'ambiente "
                                               "VANDORO_PASSWORD o --password-file FILE."));
    // parse() reports a problem and returns, where process() would print it and end the program;
    // the caller keeps control of output and exit code. Its errorText() is in Italian when
    // ItalianParserTexts is installed.
    if (!parser.parse(arguments))
        return refusal(command, parser.errorText() + QStringLiteral("\nPer l'elenco delle opzioni: vandoro-send --help"));
    // Comes before the checks for required fields, so --help works alone, but after parse(), so an
    // unknown option beside it is still refused.
    if (parser.isSet(o.help)) {
        command.outcome = SendCommandLine::Help;
        command.exitCode = AllSent;
        command.helpText = parser.helpText();
        return command;
    }
    // No option takes a free argument, so one left over is usually a value that was not quoted:
    // "--list my list.txt" reads "my" as the list and leaves "list.txt" here. Going on would use
    // the wrong file name.
    if (!parser.positionalArguments().isEmpty())
        return refusal(command, QStringLiteral("Argomento inatteso: %1").arg(parser.positionalArguments().constFirst()));

    // The run after an interruption: its inputs are in its journal, and nothing may change them.
    if (parser.isSet(o.resume) || parser.isSet(o.resendFailed)) {
        // Only for the texts below. With both options given it would name --resume, but the next
        // check returns before it is used.
        const QCommandLineOption& asked = parser.isSet(o.resume) ? o.resume : o.resendFailed;
        if (parser.isSet(o.resume) && parser.isSet(o.resendFailed))
            return refusal(command, QStringLiteral("--resume e --resend-failed non vanno insieme."));
        // The options left out of this list can still change how a journalled run goes on:
        // timeouts, password file, provider and limits, retries, connections, report and
        // --exclude-refused. The list holds pointers because an initializer list of options would
        // copy each one.
        for (const QCommandLineOption* frozen :
             {&o.server, &o.from, &o.fromName, &o.list, &o.subject, &o.message, &o.perMail, &o.attach, &o.port,
              &o.tls, &o.user, &o.caFile, &o.exclude, &o.noTextPart, &o.unsubscribeMailto, &o.listId, &o.personal,
              &o.unsubscribeUrl, &o.testTo, &o.dkimDomain, &o.dkimSelector, &o.dkimKey, &o.check}) {
            if (parser.isSet(*frozen))
                return refusal(command, QStringLiteral("Con --%1 la lista, il messaggio, l'oggetto, il mittente, il "
                                                       "server e gli allegati sono quelli dell'invio registrato: "
                                                       "--%2 non si può dare.")
                                            .arg(asked.names().constFirst(), frozen->names().constFirst()));
        }
        // Set only after the frozen options are ruled out. From here on the two flags let the
        // required fields be skipped and lead to the earlier return that loads no list and no
        // message.
        command.resume = parser.isSet(o.resume);
        command.resendFailed = parser.isSet(o.resendFailed);
    }
    if (parser.isSet(o.report)) {
        // An option can be set and still have an empty value, as with --report "". The path is
        // kept without being tried here, so a file that cannot be written is not noticed at this
        // point.
        if (parser.value(o.report).isEmpty())
            return refusal(command, QStringLiteral("Il rapporto (--report) vuole il nome di un file."));
        command.reportFile = parser.value(o.report);
    }
    // The remembered values go in first and an option replaces them one by one. Only values from
    // the command line are checked against the ranges; the remembered ones are taken as they are.
    command.retries = remembered.retries;
    command.retryDelay = remembered.retryDelaySeconds;
    if (parser.isSet(o.retries)) {
        // 0 is a valid answer and means no further try. The test below asks whether the optional
        // holds a value, not whether the number is zero, so --retries 0 is accepted.
        const auto value = numberIn(parser.value(o.retries), 0, MailingSettings::kMostRetries);
        if (!value)
            return refusal(command, QStringLiteral("I nuovi tentativi (--retries) devono essere un numero da 0 a 20."));
        command.retries = *value;
    }
    if (parser.isSet(o.retryDelay)) {
        const auto value = numberIn(parser.value(o.retryDelay), 1, MailingSettings::kMostRetryDelaySeconds);
        if (!value)
            return refusal(command, QStringLiteral("L'attesa prima di un nuovo tentativo (--retry-delay) deve essere "
                                                   "un numero di secondi da 1 a 86400."));
        command.retryDelay = *value;
    }
    command.connections = remembered.connections;
    if (parser.isSet(o.connections)) {
        const auto value = numberIn(parser.value(o.connections), 1, MailingSettings::kMostConnections);
        if (!value)
            return refusal(command, QStringLiteral("Le connessioni (--connections) devono essere un numero da 1 a 8."));
        command.connections = *value;
    }

    // The check sends nothing: it needs the server and the sender, not the list or the message.
    const bool check = parser.isSet(o.check);
    // Kept in the command as well, because a check and a sending run both leave with the outcome
    // Run: this flag is what tells them apart.
    command.check = check;
    // The order of kRequiredFields decides which missing field is named when there are several,
    // since the first one found ends the reading.
    for (RequiredField field : kRequiredFields) {
        const QCommandLineOption& option = o.required(field);
        if (check && field != RequiredField::Server && field != RequiredField::SenderAddress)
            continue;
        // A journalled run has these fields in its journal, and the frozen list above has already
        // refused those given here, so asking for them would make --resume impossible.
        if (command.resume || command.resendFailed)
            continue;
        // value() is empty both for an option not given and for one given with an empty text, so
        // --subject "" counts as missing too.
        if (parser.value(option).isEmpty())
            return refusal(command,
                           MissingFieldText(field) + QStringLiteral(" (--%1)").arg(option.names().constFirst()));
    }

    if (parser.isSet(o.perMail)) {
        // Checked even with --personal, which later sets perMail to 1: a wrong number is refused
        // rather than ignored.
        const auto value = numberIn(parser.value(o.perMail), 1, kMaxPerMail);
        if (!value)
            return refusal(command, QStringLiteral("Gli indirizzi per mail (--per-mail) devono essere un numero da 1 "
                                                   "a 100."));
        command.perMail = *value;
    }
    // The assignment inside the condition is meant: the result is stored and then tested for
    // holding a value. Without --port the first half is false and port stays unset; with "--port
    // 70000" it holds nothing and the command is refused. The timeouts and --tls below follow the
    // same pattern.
    if (parser.isSet(o.port) && !(command.port = numberIn(parser.value(o.port), 1, 65535)))
        return refusal(command, QStringLiteral("La porta (--port) deve essere un numero da 1 a 65535."));
    if (parser.isSet(o.connectTimeout)
        && !(command.connectTimeout = numberIn(parser.value(o.connectTimeout), 1, 120)))
        return refusal(command, QStringLiteral("L'attesa della connessione (--connect-timeout) deve essere un numero "
                                               "da 1 a 120."));
    // The only upper bound is what an int can hold: 3000000000 does not fit, so toInt() fails and
    // the number is refused like a word would be.
    if (parser.isSet(o.messageTimeout)
        && !(command.messageTimeout = numberIn(parser.value(o.messageTimeout), 1, std::numeric_limits<int>::max())))
        return refusal(command, QStringLiteral("L'attesa delle risposte (--message-timeout) deve essere un numero di "
                                               "secondi da 1 in su."));

    command.provider = remembered.provider;
    if (parser.isSet(o.provider)) {
        // Brought to lower case before the check, so "Gmail" is accepted and the rest of the
        // program meets one spelling.
        command.provider = parser.value(o.provider).trimmed().toLower();
        if (!IsKnownProvider(command.provider))
            return refusal(command, QStringLiteral("Il fornitore (--provider) deve essere gmail, microsoft365 o custom."));
    }
    // Starts from the remembered limits, so an option changes its own limit only: with --rate 30
    // the mails per minute become 30 and the hourly and daily limits stay as remembered.
    LimitSettings given;
    given.mailsPerMinute = remembered.mailsPerMinute;
    given.recipientsPerHour = remembered.recipientsPerHour;
    given.recipientsPerDay = remembered.recipientsPerDay;
    // Each row ties an option to the field of given that it fills, by reference, so given must be
    // declared before the table and outlive it. The %1 in problem is filled with most when a value
    // is refused.
    const struct {
        const QCommandLineOption& option;
        int& value;
        int most;
        QString problem;
    } limitOptions[] = {
        {o.rate, given.mailsPerMinute, kMostMailsPerMinute,
         QStringLiteral("Il ritmo (--rate) deve essere un numero di mail al minuto da 0 (nessun limite) a %1.")},
        {o.hourlyLimit, given.recipientsPerHour, kMostRecipientsPerWindow,
         QStringLiteral("Il limite orario (--hourly-limit) deve essere un numero di destinatari da 0 (nessun limite) "
                        "a %1.")},
        {o.dailyLimit, given.recipientsPerDay, kMostRecipientsPerWindow,
         QStringLiteral("Il limite giornaliero (--daily-limit) deve essere un numero di destinatari da 0 (nessun "
                        "limite) a %1.")},
    };
    // The rows are const, yet limit.value can be written: it is a reference, and the constness of
    // the row does not reach the int in given behind it.
    for (const auto& limit : limitOptions) {
        if (!parser.isSet(limit.option))
            continue;
        // The lower bound is 0 here, not 1, since 0 is how a limit is turned off; --rate 0
        // therefore replaces a remembered rate instead of falling back on it.
        const auto value = numberIn(parser.value(limit.option), 0, limit.most);
        if (!value)
            return refusal(command, limit.problem.arg(limit.most));
        limit.value = *value;
    }
    // Has to come after the loop, because it works from the provider and the finished set of
    // limits. It also precedes the return for a journalled run, which can so be given other
    // limits.
    command.limits = EffectiveLimits(command.provider, given);

    if (parser.isSet(o.tls) && !(command.tlsMode = tlsModeOf(parser.value(o.tls))))
        return refusal(command, QStringLiteral("La sicurezza (--tls) deve essere none, starttls o tls."));
    if (parser.isSet(o.caFile)) {
        const QString caFile = parser.value(o.caFile);
        // The answer is empty for a missing file as well as for one without certificates, so one
        // text covers both. Found here, the problem stops the run before the first connection.
        if (ReadPemCertificates(caFile).isEmpty())
            return refusal(command, QStringLiteral("Il file dei certificati (--ca-file) non esiste o non contiene "
                                                   "certificati: %1")
                                        .arg(caFile));
        command.caFile = caFile;
    }
    // Counts the three options instead of testing each: 0 leaves the fields to the remembered
    // settings, 3 goes on, and 1 or 2 is refused. A selector given alone is not completed from the
    // remembered domain and key, because the mix could sign with a key that does not match the
    // published record.
    const int dkimGiven = int(parser.isSet(o.dkimDomain)) + int(parser.isSet(o.dkimSelector)) + int(parser.isSet(o.dkimKey));
    if (dkimGiven != 0) {
        if (dkimGiven != 3 || parser.value(o.dkimDomain).trimmed().isEmpty()
            || parser.value(o.dkimSelector).trimmed().isEmpty())
            return refusal(command, QStringLiteral("La firma DKIM vuole insieme --dkim-domain, --dkim-selector e "
                                                   "--dkim-key."));
        QString error;
        bool readableByOthers = false;
        // Loaded only to learn whether it can be used, and with which error if not; the key is
        // dropped and just its path goes on. Without this try a bad key would come to light when
        // the run needs its first signature.
        if (DkimKey::load(parser.value(o.dkimKey), error, readableByOthers).isNull())
            return refusal(command, QStringLiteral("La chiave DKIM (--dkim-key) non si può usare: serve una chiave "
                                                   "privata PEM senza password, RSA di almeno 2048 bit o Ed25519.\n")
                                        + error);
        // Domain and selector lose the blanks around them, but the path is kept as given, since
        // blanks can be part of a file name.
        command.dkimDomain = parser.value(o.dkimDomain).trimmed();
        command.dkimSelector = parser.value(o.dkimSelector).trimmed();
        command.dkimKeyFile = parser.value(o.dkimKey);
    }

    // A journalled run leaves from here with outcome Run but no addresses, server, subject or
    // message in the command: the caller has to take them from the journal and must look at resume
    // and resendFailed first. The block stands after the limits, retries and connections so that
    // those reach the run.
    if (command.resume || command.resendFailed) {
        // The journal says whether the run logs in; the password, never journalled, comes as it
        // does with --user.
        if (parser.isSet(o.passwordFile)) {
            // The file is looked at before the environment, so it wins when both are there, and an
            // unreadable one is refused rather than replaced by the variable.
            const auto line = firstLineOf(parser.value(o.passwordFile));
            if (!line)
                return refusal(command, QStringLiteral("Impossibile leggere il file della password (--password-file): %1")
                                            .arg(parser.value(o.passwordFile)));
            command.inputs.password = *line;
        } else if (environmentPassword) {
            // Having neither source is no reason to refuse here, unlike with --user below: only
            // the journal knows whether a password is needed.
            command.inputs.password = *environmentPassword;
        }
        // The exclusion list itself is not given with these (--exclude is frozen): unknown users
        // go to the one chosen in "Opzioni...".
        command.excludeRefused = parser.isSet(o.excludeRefused);
        command.exclusionFile = remembered.exclusionFile;
        // Without a file there would be nowhere to write the unknown users, so the option is
        // refused at once instead of being dropped silently during the run.
        if (command.excludeRefused && command.exclusionFile.isEmpty())
            return refusal(command, QStringLiteral("--exclude-refused vuole una lista di esclusione: --exclude FILE o "
                                                   "quella scelta in \"Opzioni...\"."));
        command.outcome = SendCommandLine::Run;
        command.exitCode = AllSent;
        return command;
    }

    // A reference into command, so what is written through it is already part of the command that
    // each return hands back.
    SendRun::Inputs& inputs = command.inputs;
    // What counts is whether the option was given, not whether it has a text: --unsubscribe-mailto
    // "" replaces the remembered address with an empty one instead of falling back on it.
    // --list-id works in the same way.
    inputs.unsubscribeMailto = (parser.isSet(o.unsubscribeMailto) ? parser.value(o.unsubscribeMailto)
                                                                   : remembered.unsubscribeMailto).trimmed();
    inputs.listId = (parser.isSet(o.listId) ? parser.value(o.listId) : remembered.listId).trimmed();
    // Checks the values that will be used, whichever source they come from, so a remembered one
    // with a problem is refused here as well.
    const QString listProblem = MailingSettings::ListHeadersProblem(inputs.unsubscribeMailto, inputs.listId);
    if (!listProblem.isEmpty())
        return refusal(command, listProblem);
    inputs.personal = parser.isSet(o.personal);
    // Has no remembered value: without the option it is empty. It is checked together with
    // personal because the link may hold fields of a recipient's row, which exist only when each
    // mail has one recipient.
    inputs.unsubscribeUrl = parser.value(o.unsubscribeUrl).trimmed();
    const QString personalProblem = MailingSettings::PersonalProblem(inputs.personal, inputs.unsubscribeUrl);
    if (!personalProblem.isEmpty())
        return refusal(command, personalProblem + QStringLiteral(" (--unsubscribe-url)"));
    if (parser.isSet(o.testTo)) {
        // Holding a value is what marks the command as a test. The address does not take the place
        // of the list: the required fields were already asked for, and the list and message are
        // loaded below as for a full run.
        command.testTo = parser.value(o.testTo).trimmed();
        if (!IsValidListAddress(*command.testTo))
            return refusal(command, QStringLiteral("L'indirizzo della prova (--test-to) non è valido: %1").arg(*command.testTo));
    }
    // Only --user turns the login on for a new run; a user name in the remembered settings is not
    // looked at here.
    inputs.useAuthentication = parser.isSet(o.user);
    if (parser.isSet(o.passwordFile)) {
        if (!inputs.useAuthentication)
            return refusal(command, QStringLiteral("--password-file serve solo insieme a --user."));
        const auto line = firstLineOf(parser.value(o.passwordFile));
        if (!line)
            return refusal(command, QStringLiteral("Impossibile leggere il file della password (--password-file): %1")
                                        .arg(parser.value(o.passwordFile)));
        inputs.password = *line;
    } else if (inputs.useAuthentication && !check) {
        // Refuses only when there is no variable at all; one that is set but empty is taken as an
        // empty password. The check does not get here, so --check with --user needs no password,
        // though it reads one from --password-file when given.
        if (!environmentPassword)
            return refusal(command, QStringLiteral("Con --user serve la password: impostare la variabile d'ambiente "
                                                   "VANDORO_PASSWORD o usare --password-file FILE."));
        inputs.password = *environmentPassword;
    }
    if (inputs.useAuthentication)
        inputs.username = parser.value(o.user);
    // The check leaves before any list or message is opened, so those options are not looked into
    // even when given. fromName was not required for it and may be empty.
    if (check) {
        inputs.server = parser.value(o.server);
        inputs.from = parser.value(o.from);
        inputs.fromName = parser.value(o.fromName);
        command.outcome = SendCommandLine::Run;
        command.exitCode = AllSent;
        return command;
    }

    const QString listPath = parser.value(o.list);
    // Not const, because the exclusions below are applied to this same list.
    AddressList list = LoadAddressList(listPath);
    if (list.outcome != AddressList::Loaded)
        return refusal(command, list.outcome == AddressList::TooMany ? DeskMessages::TooManyAddresses(listPath)
                                                                     : DeskMessages::Unreadable(listPath));
    // --exclude replaces the remembered list for this run; the two are not joined.
    const QString exclusionPath = parser.isSet(o.exclude) ? parser.value(o.exclude) : remembered.exclusionFile;
    command.excludeRefused = parser.isSet(o.excludeRefused);
    // With --exclude-refused a list that does not exist yet is begun by the run.
    const bool newExclusionList = command.excludeRefused && !exclusionPath.isEmpty() && !QFile::exists(exclusionPath);
    // Three cases pass here: no path, so nothing is excluded; a path that does not exist yet, with
    // --exclude-refused, so there is nothing to read; otherwise the list is loaded. Without
    // --exclude-refused a missing file is not skipped but goes to the loading.
    if (!exclusionPath.isEmpty() && !newExclusionList) {
        QSet<QString> excluded;
        // A failure has to end the reading: going on without the list would write to the very
        // people it is there to spare.
        if (!LoadExclusionList(exclusionPath, excluded))
            return refusal(command, DeskMessages::Unreadable(exclusionPath) + QStringLiteral(" (--exclude)"));
        // Comes before the notices and the checks for an empty list, so both see the list as it
        // will be sent, and one left without addresses is refused below.
        ApplyExclusions(list, excluded);
    }
    // Kept even when the file does not exist yet, since the run needs the path to begin it.
    command.exclusionFile = exclusionPath;
    if (command.excludeRefused && exclusionPath.isEmpty())
        return refusal(command, QStringLiteral("--exclude-refused vuole una lista di esclusione: --exclude FILE o "
                                               "quella scelta in \"Opzioni...\"."));
    const QString messagePath = parser.value(o.message);
    const MessageFile message = LoadMessageFile(messagePath);
    if (message.outcome == MessageFile::NotText)
        return refusal(command, DeskMessages::NotText(messagePath));
    // Anything that is neither text nor loaded ends here, so message.text is used below only after
    // a complete load.
    if (message.outcome != MessageFile::Loaded)
        return refusal(command, message.outcome == MessageFile::Empty ? DeskMessages::EmptyMessage(messagePath)
                                                                      : DeskMessages::Unreadable(messagePath));
    // Without --attach the value is empty, the split gives no paths and both fields stay empty: no
    // attachments and no refusal.
    const Attachments attachments = checkAttachments(parser.value(o.attach));
    if (!attachments.unreadable.isEmpty())
        return refusal(command, DeskMessages::Unreadable(attachments.unreadable) + QStringLiteral(" (--attach)"));
    // The notices wait until the files have been accepted, so a refusal for one of them is not
    // buried under a long list of entries. The refusals that follow carry them along, because
    // refusal() copies the command: with no valid address, the user also sees which entries were
    // invalid.
    for (const QString& entry : list.invalid)
        command.notices.append(DeskMessages::InvalidExcluded(entry));
    if (!list.invalid.isEmpty())
        command.notices.append(DeskMessages::InvalidCount(list.invalid.size()));
    for (const QString& entry : list.duplicates)
        command.notices.append(DeskMessages::DuplicateRemoved(entry));
    if (DeskMessages::ListNeedsSummary(list))
        command.notices.append(DeskMessages::ListSummary(list));
    // The narrower case has to come first: a list that had entries, all unusable, gets its own
    // text, and the test after it would otherwise catch it as merely empty.
    if (list.addresses.isEmpty() && !list.invalid.isEmpty())
        return refusal(command, DeskMessages::NoValidAddress());
    // A list without entries sends nothing: as with any input that cannot make a run.
    if (list.addresses.isEmpty())
        return refusal(command, DeskMessages::EmptyList());

    inputs.server = parser.value(o.server);
    inputs.from = parser.value(o.from);
    inputs.fromName = parser.value(o.fromName);
    inputs.subject = parser.value(o.subject);
    inputs.message = message.text;
    // Decided by the loaded file, not by an option, so there is no switch that could contradict
    // the message.
    inputs.asHtml = message.asHtml;
    // The option is a negative: leaving it out gives true, and the plain text version goes along.
    inputs.textPart = !parser.isSet(o.noTextPart);
    inputs.attachment = attachments.list;
    if (inputs.personal) {
        MergeValues columns;
        columns.addressColumn = list.addressColumn;
        columns.fieldNames = list.fieldNames;
        // The subject, the message and the link are searched before anything is sent, so a
        // misspelt field is refused once here instead of going wrong in the mail of each
        // recipient. Without --personal no fields are looked for.
        const QString unknown = UnknownMergeField({inputs.subject, inputs.message, inputs.unsubscribeUrl}, columns);
        if (!unknown.isEmpty())
            return refusal(command, DeskMessages::UnknownField(unknown));
        inputs.addressColumn = list.addressColumn;
        inputs.fieldNames = list.fieldNames;
        // RunQueue takes one row per address, matched by position, so these rows and the addresses
        // below must both come from the list as it stands after the exclusions; changing one alone
        // would give people the values of others.
        inputs.fields = list.fields;
        // Overrides --per-mail, so that even --per-mail 50 gives one address to a mail: its text
        // holds the values of a single row and would be wrong for a second recipient.
        command.perMail = 1;
    }
    command.addresses = list.addresses;
    command.outcome = SendCommandLine::Run;
    // A starting value that says only that the command line was accepted; how the sending ends is
    // not known yet.
    command.exitCode = AllSent;
    return command;
}

// Qt asks an installed translator for the texts of the whole program, not just the parser's. An
// empty answer means no translation, and Qt goes on to another translator or shows the source
// text.
QString ItalianParserTexts::translate(const char* context, const char* sourceText, const char* disambiguation,
                                      int n) const
{
    Q_UNUSED(disambiguation);
    Q_UNUSED(n);
    // Compared by content with qstrcmp, as two equal contexts need not be the same pointer.
    // Without this test a text such as "Options:" from another class would be translated too.
    if (qstrcmp(context, "QCommandLineParser") != 0)
        return {};
    // Built at the first call and kept. The keys must match Qt's English texts to the letter: one
    // that differs is not found, and that message appears in English. The %1 stays in the
    // translation because the parser fills it in afterwards.
    static const QHash<QByteArray, QString> texts{
        {"Usage: %1", QStringLiteral("Uso: %1")},
        {"Options:", QStringLiteral("Opzioni:")},
        {"Arguments:", QStringLiteral("Argomenti:")},
        {"[options]", QStringLiteral("[opzioni]")},
        {"Displays help on commandline options.", QStringLiteral("Mostra questa guida.")},
        {"Displays help, including generic Qt options.",
         QStringLiteral("Mostra questa guida con le opzioni generali di Qt.")},
        {"Unknown option '%1'.", QStringLiteral("Opzione sconosciuta: '%1'.")},
        {"Unknown options: %1.", QStringLiteral("Opzioni sconosciute: %1.")},
        {"Missing value after '%1'.", QStringLiteral("Manca il valore dopo '%1'.")},
        {"Unexpected value after '%1'.", QStringLiteral("Valore inatteso dopo '%1'.")},
    };
    // A text that is not in the table gives a null QString, which Qt takes as untranslated.
    return texts.value(QByteArray(sourceText));
}
