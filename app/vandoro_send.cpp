// vandoro-send: the window's send run from a shell, for scripts and scheduled jobs.
// Exit codes: 0 every mail accepted, 1 some mail failed, 2 input refused (nothing sent).

#include "app/SendRun.h"
#include "app/ServerOptions.h"
#include "engine/clsSendMail.h"
#include "platform/TlsCertificates.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QTranslator>

#include <cstdio>
#include <optional>

namespace {

enum ExitCode { AllSent = 0, SomeFailed = 1, Refused = 2 };

void out(const QString& text)
{
    std::fputs(qPrintable(text + u'\n'), stdout);
    std::fflush(stdout);
}

void err(const QString& text)
{
    std::fputs(qPrintable(text + u'\n'), stderr);
    std::fflush(stderr);
}

// Engine texts end their lines with CR LF; a terminal wants LF.
QString terminalLines(QString text)
{
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    while (text.endsWith(u'\n'))
        text.chop(1);
    return text;
}

// The parser's own words (usage line, section titles, its errors) in Italian.
class ItalianParserTexts : public QTranslator {
public:
    bool isEmpty() const override { return false; }
    QString translate(const char* context, const char* sourceText, const char* disambiguation,
                      int n) const override
    {
        Q_UNUSED(disambiguation);
        Q_UNUSED(n);
        if (qstrcmp(context, "QCommandLineParser") != 0)
            return {};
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
        return texts.value(QByteArray(sourceText));
    }
};

struct Options {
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
};

// "none", "starttls" or "tls" as the engine's TLS mode.
std::optional<int> tlsModeOf(const QString& text)
{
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
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QString line = QString::fromUtf8(file.readLine(64 * 1024));
    while (line.endsWith(u'\n') || line.endsWith(u'\r'))
        line.chop(1);
    return line;
}

// A password given as an option would be readable by every user of the machine.
bool asksForPasswordOption(const QStringList& arguments)
{
    for (const QString& argument : arguments.mid(1)) {
        if (argument == u"--")
            break;
        if (argument == u"--password" || argument.startsWith(u"--password=") || argument == u"-password")
            return true;
    }
    return false;
}

// A whole number within low..high, or nothing.
std::optional<int> numberIn(const QString& text, int low, int high)
{
    bool ok = false;
    const int value = text.trimmed().toInt(&ok);
    if (!ok || value < low || value > high)
        return std::nullopt;
    return value;
}

int run(QCoreApplication& app)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Invia una mail a una lista di indirizzi, una mail ogni N indirizzi, tutti in copia nascosta, "
        "come il pulsante \"Invia\" di Vandoro.\n"
        "Ogni invio viene registrato nel file di log di Vandoro. Il server, il mittente e le opzioni "
        "date qui vengono memorizzati come fa la finestra.\n"
        "Con --user il programma accede al server; la password si legge da VANDORO_PASSWORD o da "
        "--password-file, mai da un'opzione.\n"
        "Esce con 0 se tutte le mail sono state accettate dal server, 1 se qualche mail non è "
        "partita, 2 se i dati sono incompleti o errati (nessuna mail inviata)."));
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Mostra questa guida."));
    Options o;
    parser.addOption(help);
    parser.addOptions({o.server, o.from, o.fromName, o.list, o.subject, o.message, o.perMail, o.attach, o.port,
                       o.connectTimeout, o.messageTimeout, o.tls, o.user, o.passwordFile, o.caFile});

    if (asksForPasswordOption(app.arguments())) {
        err(QStringLiteral("La password non si passa come opzione: gli argomenti di un programma sono visibili agli "
                           "altri utenti. Usare la variabile d'ambiente VANDORO_PASSWORD o --password-file FILE."));
        return Refused;
    }

    if (!parser.parse(app.arguments())) {
        err(parser.errorText());
        err(QStringLiteral("Per l'elenco delle opzioni: vandoro-send --help"));
        return Refused;
    }
    if (parser.isSet(help)) {
        out(terminalLines(parser.helpText()));
        return AllSent;
    }
    if (!parser.positionalArguments().isEmpty()) {
        err(QStringLiteral("Argomento inatteso: %1").arg(parser.positionalArguments().constFirst()));
        return Refused;
    }

    // The same checks, in the same order and words, as the window's.
    const struct {
        const QCommandLineOption& option;
        const char* message;
    } required[] = {
        {o.server, "Devi inserire un server SMTP"},
        {o.fromName, "Devi inserire il nome del mittente"},
        {o.from, "Devi inserire l'indirizzo mail del mittente"},
        {o.list, "Devi selezionare una lista di indirizzi"},
        {o.subject, "Devi inserire l'oggetto della mail"},
        {o.message, "Devi selezionare il testo della mail"},
    };
    for (const auto& field : required) {
        if (parser.value(field.option).isEmpty()) {
            err(QString::fromUtf8(field.message) + QStringLiteral(" (--%1)").arg(field.option.names().constFirst()));
            return Refused;
        }
    }

    int perMail = kMaxPerMail;
    if (parser.isSet(o.perMail)) {
        const auto value = numberIn(parser.value(o.perMail), 1, kMaxPerMail);
        if (!value) {
            err(QStringLiteral("Gli indirizzi per mail (--per-mail) devono essere un numero da 1 a 100."));
            return Refused;
        }
        perMail = *value;
    }
    std::optional<int> port, connectTimeout, messageTimeout;
    if (parser.isSet(o.port) && !(port = numberIn(parser.value(o.port), 1, 65535))) {
        err(QStringLiteral("La porta (--port) deve essere un numero da 1 a 65535."));
        return Refused;
    }
    if (parser.isSet(o.connectTimeout) && !(connectTimeout = numberIn(parser.value(o.connectTimeout), 1, 120))) {
        err(QStringLiteral("L'attesa della connessione (--connect-timeout) deve essere un numero da 1 a 120."));
        return Refused;
    }
    if (parser.isSet(o.messageTimeout)
        && !(messageTimeout = numberIn(parser.value(o.messageTimeout), 1, std::numeric_limits<int>::max()))) {
        err(QStringLiteral("L'attesa delle risposte (--message-timeout) deve essere un numero di secondi da 1 in su."));
        return Refused;
    }

    std::optional<int> tlsMode;
    if (parser.isSet(o.tls) && !(tlsMode = tlsModeOf(parser.value(o.tls)))) {
        err(QStringLiteral("La sicurezza (--tls) deve essere none, starttls o tls."));
        return Refused;
    }
    const QString caFile = parser.value(o.caFile);
    if (parser.isSet(o.caFile) && ReadPemCertificates(caFile).isEmpty()) {
        err(QStringLiteral("Il file dei certificati (--ca-file) non esiste o non contiene certificati: %1").arg(caFile));
        return Refused;
    }
    const bool login = parser.isSet(o.user);
    QString password;
    if (parser.isSet(o.passwordFile)) {
        if (!login) {
            err(QStringLiteral("--password-file serve solo insieme a --user."));
            return Refused;
        }
        const auto line = firstLineOf(parser.value(o.passwordFile));
        if (!line) {
            err(QStringLiteral("Impossibile leggere il file della password (--password-file): %1")
                    .arg(parser.value(o.passwordFile)));
            return Refused;
        }
        password = *line;
    } else if (login) {
        if (!qEnvironmentVariableIsSet("VANDORO_PASSWORD")) {
            err(QStringLiteral("Con --user serve la password: impostare la variabile d'ambiente VANDORO_PASSWORD "
                               "o usare --password-file FILE."));
            return Refused;
        }
        password = qEnvironmentVariable("VANDORO_PASSWORD");
    }

    const QString listPath = parser.value(o.list);
    const AddressList list = LoadAddressList(listPath);
    if (list.outcome != AddressList::Loaded) {
        err(list.outcome == AddressList::TooMany ? DeskMessages::TooManyAddresses(listPath)
                                                 : DeskMessages::Unreadable(listPath));
        return Refused;
    }
    const QString messagePath = parser.value(o.message);
    const MessageFile message = LoadMessageFile(messagePath);
    if (message.outcome != MessageFile::Loaded) {
        err(message.outcome == MessageFile::Empty ? DeskMessages::EmptyMessage(messagePath)
                                                  : DeskMessages::Unreadable(messagePath));
        return Refused;
    }
    for (const QString& entry : list.invalid)
        err(DeskMessages::InvalidExcluded(entry));
    if (!list.invalid.isEmpty())
        err(DeskMessages::InvalidCount(list.invalid.size()));

    SendRun::Inputs inputs;
    inputs.server = parser.value(o.server);
    inputs.from = parser.value(o.from);
    inputs.fromName = parser.value(o.fromName);
    inputs.subject = parser.value(o.subject);
    inputs.message = message.text;
    inputs.asHtml = message.asHtml;
    inputs.attachment = parser.value(o.attach);

    clsSendMail engine;
    engine.setPersistentSettings(true);
    if (tlsMode) {
        if (!port && engine.SMTPPort() == ServerOptions::usualPort(engine.TLSMode()))
            port = ServerOptions::usualPort(*tlsMode);
        engine.setTLSMode(*tlsMode);
    }
    if (parser.isSet(o.caFile))
        engine.setTLSCAFile(caFile);
    // Without --user there is no login, and the stored user name stays as it is.
    inputs.useAuthentication = login;
    inputs.username = login ? parser.value(o.user) : engine.Username();
    inputs.password = password;
    SendRun sendRun(inputs, BuildBatches(list.addresses, perMail));
    if (port)
        engine.setSMTPPort(*port);
    if (connectTimeout)
        engine.setConnectTimeout(*connectTimeout);
    if (messageTimeout)
        engine.setMessageTimeout(*messageTimeout);
    QObject::connect(&engine, &clsSendMail::Status, [](const QString& status) { out(status); });
    QObject::connect(&engine, &clsSendMail::SendFailed,
                     [](const QString& explanation) { err(terminalLines(DeskMessages::FailedMail(explanation))); });

    out(sendRun.CounterText());
    sendRun.Execute(
        [&engine](const std::function<void(clsSendMail&)>& f) {
            f(engine);
            return true;
        },
        [&sendRun](clsSendMail&, int) { out(sendRun.CounterText()); });

    if (sendRun.MailCount() == 0) {
        out(QStringLiteral("La lista non contiene indirizzi: nessuna mail inviata."));
        return AllSent;
    }
    QString reason;
    if (!sendRun.WriteLog(QDateTime::currentDateTime(), reason))
        err(DeskMessages::LogNotWritten(reason));
    return sendRun.Accepted() == sendRun.MailCount() ? AllSent : SomeFailed;
}

}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The same name as the window's, so that both find the same send log and settings.
    QCoreApplication::setApplicationName(QStringLiteral("Vandoro"));
    ItalianParserTexts italian;
    QCoreApplication::installTranslator(&italian);
    return run(app);
}
