/*
 * Checks how the arguments of vandoro-send, the password from the environment and the settings
 * remembered from the window turn into a SendCommandLine. The fixture writes small input files and
 * builds a complete argument list, which most tests bend by adding, dropping or replacing options.
 * ReadSendCommandLine then gives a run, a help text or a refusal, and its fields are compared with
 * the expected ones. The tests stop at the values a run would start from.
 */
#include "app/SendOptions.h"
#include "engine/clsSendMail.h"
#include "tests/support/TestCertificates.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

namespace {

class SendOptions : public ::testing::Test {
protected:
    // Writes the bytes in the temporary folder and gives the full path. WriteOnly truncates, so a
    // second call with the same name replaces the content. The file is closed on return, before
    // the caller uses the path.
    QString file(const QString& name, const QByteArray& bytes)
    {
        const QString path = folder.filePath(name);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        return path;
    }
    // Every required option, with a list of two addresses and a text message.
    QStringList required()
    {
        // The first entry is the program name, as in argv. Every call writes lista.txt and
        // notizie.txt again, so a test that wants other content has to pick another name, or its
        // file would be overwritten before it is read.
        return {"vandoro-send",
                "--server", "smtp.esempio.it",
                "--from", "redazione@esempio.it",
                "--from-name", "Redazione",
                "--list", file("lista.txt", "anna@esempio.it;bruno@esempio.it\n"),
                "--subject", "Notizie #",
                "--message", file("notizie.txt", "Buongiorno\n")};
    }
    QStringList without(const QString& option)
    {
        // Two entries go, the option and its value. The option must be one of those in required():
        // for another one indexOf gives -1, which is no position to remove from.
        QStringList a = required();
        a.remove(a.indexOf(option), 2);
        return a;
    }
    QStringList with(const QString& option, const QString& value)
    {
        QStringList a = required();
        // The option must already be in required(). Otherwise indexOf gives -1 and the value would
        // replace entry 0, the program name.
        a[a.indexOf(option) + 1] = value;
        return a;
    }

    QTemporaryDir folder;
};

}

TEST_F(SendOptions, EachRefusalSaysWhyAndExitsTwo)
{
    // Rows spoil a command line in one place, so the text shows which check refused it. Many
    // numbers lie just past a limit: 101 for a top of 100, 65536 for 65535, 0 and 9 on both sides
    // of 1 to 8. An environmentPassword of {} is nullopt, as when the variable is not set.
    const struct {
        QStringList arguments;
        std::optional<QString> environmentPassword;
        QString says;
    } cases[] = {
        {required() + QStringList{"--password=x"}, {}, "La password non si passa come opzione: gli argomenti di un "
                                                       "programma sono visibili agli altri utenti. Usare la variabile "
                                                       "d'ambiente VANDORO_PASSWORD o --password-file FILE."},
        {required() + QStringList{"--per-mail"}, {}, "\nPer l'elenco delle opzioni: vandoro-send --help"},
        {required() + QStringList{"in-più"}, {}, "Argomento inatteso: in-più"},
        {without("--server"), {}, "Devi inserire un server SMTP (--server)"},
        {without("--from-name"), {}, "Devi inserire il nome del mittente (--from-name)"},
        {without("--from"), {}, "Devi inserire l'indirizzo mail del mittente (--from)"},
        {with("--list", ""), {}, "Devi selezionare una lista di indirizzi (--list)"},
        {without("--subject"), {}, "Devi inserire l'oggetto della mail (--subject)"},
        {without("--message"), {}, "Devi selezionare il testo della mail (--message)"},
        {required() + QStringList{"--per-mail", "101"}, {},
         "Gli indirizzi per mail (--per-mail) devono essere un numero da 1 a 100."},
        {required() + QStringList{"--port", "65536"}, {}, "La porta (--port) deve essere un numero da 1 a 65535."},
        {required() + QStringList{"--connect-timeout", "0"}, {},
         "L'attesa della connessione (--connect-timeout) deve essere un numero da 1 a 120."},
        {required() + QStringList{"--message-timeout", "x"}, {},
         "L'attesa delle risposte (--message-timeout) deve essere un numero di secondi da 1 in su."},
        {required() + QStringList{"--tls", "ssl"}, {}, "La sicurezza (--tls) deve essere none, starttls o tls."},
        {required() + QStringList{"--ca-file", file("vuoto.pem", "")}, {},
         "Il file dei certificati (--ca-file) non esiste o non contiene certificati: " + folder.filePath("vuoto.pem")},
        {required() + QStringList{"--password-file", file("pw", "x\n")}, QString("x"),
         "--password-file serve solo insieme a --user."},
        {required() + QStringList{"--user", "alice", "--password-file", folder.filePath("manca")}, {},
         "Impossibile leggere il file della password (--password-file): " + folder.filePath("manca")},
        {required() + QStringList{"--user", "alice"}, {},
         "Con --user serve la password: impostare la variabile d'ambiente VANDORO_PASSWORD o usare "
         "--password-file FILE."},
        {with("--list", folder.filePath("manca.txt")), {},
         "Impossibile leggere il file \"" + folder.filePath("manca.txt") + "\"."},
        {with("--message", file("vuota.txt", " \n\n")), {},
         "Il file \"" + folder.filePath("vuota.txt") + "\" non contiene alcun testo."},
        {required() + QStringList{"--attach", folder.path()}, {},
         "Impossibile leggere il file \"" + folder.path() + "\". (--attach)"},
        {with("--list", file("sbagliata.txt", "sbagliato\n")), {},
         "La lista non contiene alcun indirizzo valido: nessuna mail da inviare."},
        {required() + QStringList{"--retries", "21"}, {},
         "I nuovi tentativi (--retries) devono essere un numero da 0 a 20."},
        {required() + QStringList{"--retry-delay", "0"}, {},
         "L'attesa prima di un nuovo tentativo (--retry-delay) deve essere un numero di secondi da 1 a 86400."},
        {required() + QStringList{"--connections", "0"}, {},
         "Le connessioni (--connections) devono essere un numero da 1 a 8."},
        {required() + QStringList{"--connections", "9"}, {},
         "Le connessioni (--connections) devono essere un numero da 1 a 8."},
        {{"vandoro-send", "--resume", "--list", "lista.txt"}, {},
         "Con --resume la lista, il messaggio, l'oggetto, il mittente, il server e gli allegati sono quelli "
         "dell'invio registrato: --list non si può dare."},
        {{"vandoro-send", "--resend-failed", "--port", "25"}, {},
         "Con --resend-failed la lista, il messaggio, l'oggetto, il mittente, il server e gli allegati sono quelli "
         "dell'invio registrato: --port non si può dare."},
        {{"vandoro-send", "--resume", "--resend-failed"}, {}, "--resume e --resend-failed non vanno insieme."},
        {{"vandoro-send", "--resume", "--exclude-refused"}, {},
         "--exclude-refused vuole una lista di esclusione: --exclude FILE o quella scelta in \"Opzioni...\"."},
        {required() + QStringList{"--rate", "-1"}, {},
         "Il ritmo (--rate) deve essere un numero di mail al minuto da 0 (nessun limite) a 6000."},
        {required() + QStringList{"--rate", "6001"}, {},
         "Il ritmo (--rate) deve essere un numero di mail al minuto da 0 (nessun limite) a 6000."},
        {required() + QStringList{"--hourly-limit", "molti"}, {},
         "Il limite orario (--hourly-limit) deve essere un numero di destinatari da 0 (nessun limite) a 10000000."},
        {required() + QStringList{"--daily-limit", "2.5"}, {},
         "Il limite giornaliero (--daily-limit) deve essere un numero di destinatari da 0 (nessun limite) a "
         "10000000."},
        {required() + QStringList{"--provider", "yahoo"}, {},
         "Il fornitore (--provider) deve essere gmail, microsoft365 o custom."},
        {required() + QStringList{"--exclude-refused"}, {},
         "--exclude-refused vuole una lista di esclusione: --exclude FILE o quella scelta in \"Opzioni...\"."},
    };
    for (const auto& c : cases) {
        const SendCommandLine command = ReadSendCommandLine(c.arguments, c.environmentPassword);
        EXPECT_EQ(command.outcome, SendCommandLine::Refusal) << c.says.toStdString();
        EXPECT_EQ(command.exitCode, Refused) << c.says.toStdString();
        // A text that begins with a line break is only the end of the refusal: for --per-mail
        // without a value the wording before the hint is left open. The other rows must match in
        // full.
        if (c.says.startsWith(u'\n'))
            EXPECT_TRUE(command.refusal.endsWith(c.says)) << command.refusal.toStdString();
        else
            EXPECT_EQ(command.refusal, c.says);
    }
}

TEST_F(SendOptions, ResumeTakesOnlyWhatTheJournalDoesNotHold)
{
    // Neither a list nor a server is given and the run is still accepted, because a resumed run
    // takes them from its journal. --message-timeout may be given here, while --list is refused
    // with --resume in the table above.
    const SendCommandLine command = ReadSendCommandLine(
        {"vandoro-send", "--resume", "--report", "r.csv", "--retries", "2", "--retry-delay", "1", "--connections", "8",
         "--message-timeout", "5", "--password-file", file("pw", "segreta\n")},
        std::nullopt);
    ASSERT_EQ(command.outcome, SendCommandLine::Run) << command.refusal.toStdString();
    EXPECT_TRUE(command.resume);
    EXPECT_FALSE(command.resendFailed);
    EXPECT_EQ(command.reportFile, "r.csv");
    EXPECT_EQ(command.retries, 2);
    EXPECT_EQ(command.retryDelay, 1);
    EXPECT_EQ(command.connections, 8);
    EXPECT_EQ(command.messageTimeout, 5);
    // A password file is accepted here without --user, which a new run refuses. The line end in
    // the file is not part of the password.
    EXPECT_EQ(command.inputs.password, "segreta");

    const SendCommandLine plain = ReadSendCommandLine(required(), std::nullopt);
    EXPECT_EQ(plain.retries, 5);
    EXPECT_EQ(plain.retryDelay, 60);
    EXPECT_EQ(plain.connections, 1);
    EXPECT_FALSE(plain.reportFile);

    // Without the options, the ones chosen in the window.
    MailingSettings remembered;
    // Zero is a real choice, no retries at all, and must not be taken for a missing value and
    // turned into the built-in 5.
    remembered.retries = 0;
    remembered.retryDelaySeconds = 300;
    remembered.connections = 4;
    const SendCommandLine fromWindow = ReadSendCommandLine(required(), std::nullopt, remembered);
    EXPECT_EQ(fromWindow.retries, 0);
    EXPECT_EQ(fromWindow.retryDelay, 300);
    EXPECT_EQ(fromWindow.connections, 4);
    // An option wins over the remembered value even when it equals the built-in one: --connections
    // 1 gives 1 and not 4. --retry-delay is left out, so the remembered 300 stays.
    const SendCommandLine given = ReadSendCommandLine(
        required() + QStringList{"--retries", "3", "--connections", "1"}, std::nullopt, remembered);
    EXPECT_EQ(given.retries, 3);
    EXPECT_EQ(given.retryDelay, 300);
    EXPECT_EQ(given.connections, 1);

    // A resumed run cannot be given --exclude: unknown users go to the list of the window.
    remembered.exclusionFile = "/tmp/esclusi.txt";
    // The same arguments are refused in the table above, where no exclusion list is remembered.
    // Here the setting supplies the path, and the test does not create the file.
    const SendCommandLine resumed
        = ReadSendCommandLine({"vandoro-send", "--resume", "--exclude-refused"}, std::nullopt, remembered);
    EXPECT_EQ(resumed.outcome, SendCommandLine::Run);
    EXPECT_TRUE(resumed.excludeRefused);
    EXPECT_EQ(resumed.exclusionFile, "/tmp/esclusi.txt");
}

TEST_F(SendOptions, EntriesLeftOutAreNoticedEvenWhenTheRunGoesOn)
{
    const SendCommandLine command
        = ReadSendCommandLine(with("--list", file("mista.txt", "anna@esempio.it;sbagliato\n")), std::nullopt);
    ASSERT_EQ(command.outcome, SendCommandLine::Run) << command.refusal.toStdString();
    // The order matters: first the excluded entry, then the number of exclusions, then the totals
    // of the list.
    EXPECT_EQ(command.notices, (QStringList{"Indirizzo non valido escluso: sbagliato",
                                            "1 indirizzo non valido è stato escluso dalla lista.",
                                            "1 indirizzo, 1 escluso, 0 doppioni rimossi"}));
    EXPECT_EQ(command.addresses, QStringList{"anna@esempio.it"});
}

TEST_F(SendOptions, ValidOptionsBecomeTheRunsInputs)
{
    const QString attachment = file("allegato.pdf", "%PDF");
    // Only the first line is the password, and neither its CR nor its LF belongs to it: these
    // bytes give segreta.
    const QString passwordFile = file("pw", "segreta\r\nseconda riga\n");
    // Several values are loosely written and must still be read: " 7" has a leading space, the
    // attachment a trailing semicolon, and STARTTLS is in capitals.
    const SendCommandLine command = ReadSendCommandLine(
        required()
            + QStringList{"--per-mail", " 7", "--attach", attachment + ";", "--port", "587", "--connect-timeout",
                          "5", "--message-timeout", "9", "--tls", "STARTTLS", "--user", "alice", "--password-file",
                          passwordFile, "--ca-file", TestCertificates::shared().authority()},
        QString("dall'ambiente"));
    ASSERT_EQ(command.outcome, SendCommandLine::Run) << command.refusal.toStdString();
    EXPECT_EQ(command.exitCode, AllSent);
    EXPECT_TRUE(command.notices.isEmpty());
    const SendRun::Inputs& in = command.inputs;
    EXPECT_EQ(in.server, "smtp.esempio.it");
    EXPECT_EQ(in.from, "redazione@esempio.it");
    EXPECT_EQ(in.fromName, "Redazione");
    EXPECT_EQ(in.subject, "Notizie #");
    // The file holds a bare LF, but lines in a mail end in CR LF, so the line end is expected
    // converted.
    EXPECT_EQ(in.message, "Buongiorno\r\n");
    EXPECT_FALSE(in.asHtml);
    EXPECT_EQ(in.attachment, attachment);
    EXPECT_TRUE(in.useAuthentication);
    EXPECT_EQ(in.username, "alice");
    // A password was also passed in as the one from the environment. The file named by the option
    // wins over it.
    EXPECT_EQ(in.password, "segreta");
    EXPECT_EQ(command.addresses, (QStringList{"anna@esempio.it", "bruno@esempio.it"}));
    EXPECT_EQ(command.perMail, 7);
    EXPECT_EQ(command.port, 587);
    EXPECT_EQ(command.connectTimeout, 5);
    EXPECT_EQ(command.messageTimeout, 9);
    EXPECT_EQ(command.tlsMode, clsSendMail::StartTLS);
    EXPECT_EQ(command.caFile, TestCertificates::shared().authority());
}

TEST_F(SendOptions, LeftOutOptionsKeepTheRememberedSettings)
{
    // A password in the environment without --user is no error, unlike --password-file without
    // --user: it is left unused, and the checks below expect no login and an empty password.
    const SendCommandLine command = ReadSendCommandLine(required(), QString("ignorata senza --user"));
    ASSERT_EQ(command.outcome, SendCommandLine::Run) << command.refusal.toStdString();
    EXPECT_EQ(command.perMail, kMaxPerMail);
    // None of these may hold a value when its option is left out. That is how a caller can tell an
    // option not given from a chosen value, so no default may be filled in here.
    EXPECT_FALSE(command.port || command.connectTimeout || command.messageTimeout || command.tlsMode
                 || command.caFile);
    EXPECT_FALSE(command.inputs.useAuthentication);
    EXPECT_TRUE(command.inputs.username.isEmpty());
    EXPECT_TRUE(command.inputs.password.isEmpty());

    const SendCommandLine login = ReadSendCommandLine(required() + QStringList{"--user", "alice"}, QString("env"));
    ASSERT_EQ(login.outcome, SendCommandLine::Run) << login.refusal.toStdString();
    EXPECT_EQ(login.inputs.password, "env");
}

TEST_F(SendOptions, HelpSaysWhatBecomesTheRememberedSettings)
{
    // Help is asked for without the required options, and their absence must not turn it into a
    // refusal. Its exit code is the one of a run that went well.
    const SendCommandLine command = ReadSendCommandLine({"vandoro-send", "--help"}, std::nullopt);
    ASSERT_EQ(command.outcome, SendCommandLine::Help);
    EXPECT_EQ(command.exitCode, AllSent);
    EXPECT_TRUE(command.helpText.contains("impostazioni memorizzate di entrambi i programmi"));
}

TEST_F(SendOptions, DkimOptionsComeTogetherWithAKeyThatCanSign)
{
    const QString key = folder.filePath("dkim.pem");
    QProcess openssl;
    openssl.start("openssl", {"genpkey", "-algorithm", "ED25519", "-out", key});
    // The key comes from the openssl program. waitForFinished gives false when that cannot be
    // started or takes over 30 seconds, and then exitCode is not asked. Without a key the rest
    // would prove nothing, so the test stops.
    ASSERT_TRUE(openssl.waitForFinished(30000) && openssl.exitCode() == 0);
    const QStringList dkim = {"--dkim-domain", "esempio.it", "--dkim-selector", "vandoro", "--dkim-key", key};

    const SendCommandLine signing = ReadSendCommandLine(required() + dkim, std::nullopt);
    ASSERT_EQ(signing.outcome, SendCommandLine::Run) << signing.refusal.toStdString();
    EXPECT_EQ(signing.dkimDomain, "esempio.it");
    EXPECT_EQ(signing.dkimSelector, "vandoro");
    EXPECT_EQ(signing.dkimKeyFile, key);

    // mid(0, 4) keeps two of the three pairs of option and value, so the key is missing. An empty
    // domain counts as missing too. The last row gives all three, but its file holds no key, which
    // is refused with a different text.
    const struct {
        QStringList extra;
        QString says;
    } refused[] = {
        {dkim.mid(0, 4), "La firma DKIM vuole insieme --dkim-domain, --dkim-selector e --dkim-key."},
        {{"--dkim-domain", "", "--dkim-selector", "vandoro", "--dkim-key", key}, "La firma DKIM vuole insieme"},
        {{"--dkim-domain", "esempio.it", "--dkim-selector", "vandoro", "--dkim-key", file("rotta.pem", "niente")},
         "La chiave DKIM (--dkim-key) non si può usare"},
    };
    for (const auto& c : refused) {
        const SendCommandLine command = ReadSendCommandLine(required() + c.extra, std::nullopt);
        EXPECT_EQ(command.outcome, SendCommandLine::Refusal) << c.extra.join(' ').toStdString();
        EXPECT_EQ(command.exitCode, Refused);
        EXPECT_TRUE(command.refusal.startsWith(c.says)) << command.refusal.toStdString();
    }
}

TEST_F(SendOptions, LimitsComeFromTheProviderAndTheOptionsOverTheRememberedOnes)
{
    MailingSettings remembered;
    remembered.provider = "gmail";
    remembered.recipientsPerHour = 500;
    remembered.mailsPerMinute = 60;
    // The options win over the remembered limits, and those over the provider's own. With the
    // remembered gmail settings alone, 60 and 500 come from the settings, 10000 and 2000 from the
    // provider. In the last row custom brings both daily limits to 0, --hourly-limit turns 500
    // into 100, and --rate 0 replaces 60: a given 0 means no limit, not a missing value.
    const struct {
        QStringList extra;
        MailingSettings remembered;
        QString provider;
        int perMinute, perHour, perDay, mailsPerDay;
    } cases[] = {
        {{}, MailingSettings(), "custom", 0, 0, 0, 0},
        {{"--rate", "120"}, MailingSettings(), "custom", 120, 0, 0, 0},
        {{"--provider", "microsoft365"}, MailingSettings(), "microsoft365", 30, 0, 10000, 0},
        {{"--provider", "Gmail", "--daily-limit", "250"}, MailingSettings(), "gmail", 0, 0, 250, 2000},
        {{}, remembered, "gmail", 60, 500, 10000, 2000},
        {{"--rate", "0", "--hourly-limit", " 100", "--provider", "custom"}, remembered, "custom", 0, 100, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra.join(' ').toStdString());
        const SendCommandLine command = ReadSendCommandLine(required() + c.extra, std::nullopt, c.remembered);
        ASSERT_EQ(command.outcome, SendCommandLine::Run) << command.refusal.toStdString();
        EXPECT_EQ(command.provider, c.provider);
        EXPECT_EQ(command.limits.mailsPerMinute, c.perMinute);
        EXPECT_EQ(command.limits.recipientsPerHour, c.perHour);
        EXPECT_EQ(command.limits.recipientsPerDay, c.perDay);
        // No option in these rows sets this limit: with gmail, --daily-limit 250 replaces the
        // 10000 recipients a day, while the 2000 mails a day stay.
        EXPECT_EQ(command.limits.mailsPerDay, c.mailsPerDay);
    }
}

TEST_F(SendOptions, ExcludeRefusedNamesTheExclusionListItWillGrow)
{
    // Asked for with --exclude-refused only; a list that does not exist yet is begun by the run.
    const QString fresh = folder.filePath("esclusi.txt");
    const SendCommandLine asked
        = ReadSendCommandLine(required() + QStringList{"--exclude", fresh, "--exclude-refused"}, std::nullopt);
    ASSERT_EQ(asked.outcome, SendCommandLine::Run) << asked.refusal.toStdString();
    EXPECT_TRUE(asked.excludeRefused);
    EXPECT_EQ(asked.exclusionFile, fresh);

    MailingSettings remembered;
    // The remembered list is applied without any option: bruno is in it, so only anna is left of
    // the two addresses in lista.txt.
    remembered.exclusionFile = file("ricordata.txt", "bruno@esempio.it\n");
    remembered.excludeRefused = true;
    const SendCommandLine fromWindow = ReadSendCommandLine(required(), std::nullopt, remembered);
    ASSERT_EQ(fromWindow.outcome, SendCommandLine::Run) << fromWindow.refusal.toStdString();
    EXPECT_FALSE(fromWindow.excludeRefused);
    EXPECT_EQ(fromWindow.exclusionFile, remembered.exclusionFile);
    EXPECT_EQ(fromWindow.addresses, QStringList{"anna@esempio.it"});

    // Without --exclude-refused a missing list still refuses the run.
    const SendCommandLine missing
        = ReadSendCommandLine(required() + QStringList{"--exclude", fresh}, std::nullopt);
    // The path is the one accepted above, so this also shows that reading the first command line
    // did not create the file.
    EXPECT_EQ(missing.outcome, SendCommandLine::Refusal);
}

namespace {

// The suite needs a name of its own: GoogleTest does not let TEST and TEST_F share one, and
// SendOptions belongs to the fixture.
TEST(SendOptionsCheck, CheckNeedsOnlyTheServerAndTheSender)
{
    // List, subject, message and sender's name are left out, each of which would refuse an
    // ordinary run. So would --user without a password.
    const SendCommandLine check = ReadSendCommandLine(
        {"vandoro-send", "--check", "--server", "smtp.esempio.it", "--from", "redazione@esempio.it", "--user", "alice"},
        std::nullopt);
    ASSERT_EQ(check.outcome, SendCommandLine::Run) << check.refusal.toStdString();
    EXPECT_TRUE(check.check);
    EXPECT_EQ(check.inputs.server, "smtp.esempio.it");
    EXPECT_EQ(check.inputs.from, "redazione@esempio.it");
    // No password is asked for: the check does not log in.
    EXPECT_TRUE(check.inputs.useAuthentication);

    // The server alone is not enough. Only the name of the missing option is looked for in the
    // refusal, so its wording stays free.
    const SendCommandLine noSender
        = ReadSendCommandLine({"vandoro-send", "--check", "--server", "smtp.esempio.it"}, std::nullopt);
    EXPECT_EQ(noSender.outcome, SendCommandLine::Refusal);
    EXPECT_TRUE(noSender.refusal.contains("--from")) << noSender.refusal.toStdString();
}

}
