/*
 * Checks the parts a send run is built from, then two whole runs against a local SMTP peer. The
 * first tests call plain functions on files written to a temporary folder and compare addresses,
 * text, counts and subjects with fixed results. The later ones make a SendRun from inputs and
 * batches, let it set up or drive an engine, and read back from the peer's recorded envelopes
 * which addresses arrived. In the test with limits, time is a local variable that moves in the
 * run's wait event, so waiting an hour costs nothing and the run and its limits agree on the time.
 */
#include "app/RunJournal.h"
#include "app/RunLimits.h"
#include "app/SendRun.h"
#include "engine/clsSendMail.h"
#include "tests/support/LoopbackEngine.h"
#include "tests/support/SmtpPeer.h"
#include "tests/support/TempFiles.h"
#include "tests/support/TestPlatform.h"
#include "tests/support/NumberedAddresses.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTemporaryDir>

#include <numeric>

namespace {

}

TEST(AddressFile, EntriesAreSplitAtSemicolonsAndLineEndsAndBlankOnesDropped)
{
    QTemporaryDir dir;
    // Semicolon, LF, CRLF and a lone CR all end an entry. An entry of blanks, a tab or a no-break
    // space (bytes C2 A0 in UTF-8) counts as blank and is dropped without being reported, while
    // one with text that is no address goes to invalid. The good entries keep their order.
    const struct {
        QByteArray content;
        QStringList addresses;
        QStringList invalid;
    } cases[] = {
        {"a@x.it;b@x.it;c@x.it", {"a@x.it", "b@x.it", "c@x.it"}, {}},
        {"a@x.it;b@x.it;c@x.it;", {"a@x.it", "b@x.it", "c@x.it"}, {}},
        {";a@x.it;;  ;\t;\xc2\xa0;b@x.it", {"a@x.it", "b@x.it"}, {}},
        {"a@x.it\nb@x.it\r\nc@x.it\rd@x.it\n", {"a@x.it", "b@x.it", "c@x.it", "d@x.it"}, {}},
        {"a@x.it; b@x.it ;\nnon-un-indirizzo;c@x.it", {"a@x.it", "b@x.it", "c@x.it"}, {"non-un-indirizzo"}},
        {"", {}, {}},
        {"\r\n\r\n", {}, {}},
    };
    for (const auto& c : cases) {
        const AddressList list = LoadAddressList(writeFile(dir, "lista.txt", c.content));
        // An empty file must give Loaded with two empty lists: having no addresses is a result
        // here, not a read failure.
        EXPECT_EQ(list.outcome, AddressList::Loaded) << c.content.constData();
        EXPECT_EQ(list.addresses, c.addresses) << c.content.constData();
        EXPECT_EQ(list.invalid, c.invalid) << c.content.constData();
    }
}

TEST(AddressFile, MissingFileAndTooManyEntriesAreRefused)
{
    QTemporaryDir dir;
    EXPECT_EQ(LoadAddressList(dir.filePath("manca.txt")).outcome, AddressList::Unreadable);
    // A folder passed as the list is expected to fail as a missing file does, not to load as an
    // empty list.
    EXPECT_EQ(LoadAddressList(dir.path()).outcome, AddressList::Unreadable);

    // Beyond what 16 bits count; the limit counts entries that are no address too.
    EXPECT_EQ(LoadAddressList(writeFile(dir, "tante.txt", numbered(40000).join(';').toLatin1())).addresses.size(),
              40000);
    // One entry short of the limit plus one address makes exactly the limit, so this list loads.
    // One more entry passes it, although just two of the entries are addresses, and the result
    // then carries no addresses that a caller could take for a complete list.
    const QByteArray most = QByteArray("x;").repeated(kMaxRunRecipients - 1) + "a@y.it";
    const AddressList full = LoadAddressList(writeFile(dir, "piena.txt", most));
    EXPECT_EQ(full.outcome, AddressList::Loaded);
    EXPECT_EQ(full.addresses, QStringList{"a@y.it"});
    const AddressList tooMany = LoadAddressList(writeFile(dir, "troppe.txt", most + ";b@y.it"));
    EXPECT_EQ(tooMany.outcome, AddressList::TooMany);
    EXPECT_TRUE(tooMany.addresses.isEmpty());
}

TEST(MessageFileLoad, ABinaryFileIsNoText)
{
    QTemporaryDir dir;
    // The length 9 is spelled out because the literal contains NUL bytes: without it the array
    // would end after the six characters of "GIF89a" and lose the bytes that make the file binary.
    EXPECT_EQ(LoadMessageFile(writeFile(dir, "immagine.txt", QByteArray("GIF89a\0\0\x01", 9))).outcome,
              MessageFile::NotText);
    // The literal is split because "E" is a hex digit and would otherwise be read as part of the
    // escape before it. The .htm name shows that the content check applies to HTML files too.
    EXPECT_EQ(LoadMessageFile(writeFile(dir, "eseguibile.htm", "\x7f" "ELF\x02\x01\x01")).outcome, MessageFile::NotText);
    // Tabs, form feeds and any line end are text.
    EXPECT_EQ(LoadMessageFile(writeFile(dir, "testo.txt", "a\tb\fc\r\nd\re\n")).outcome, MessageFile::Loaded);
    EXPECT_TRUE(DeskMessages::NotText("x.bin").contains(QStringLiteral("non è un testo")));
}

TEST(MessageFileLoad, LinesEndInCrLfAndTheNameDecidesHtml)
{
    QTemporaryDir dir;
    // The last ending decides, in any mix of capitals: mail.txt.htm is HTML and mail.htm.txt is
    // not. No ending or an unknown one means plain text.
    const struct {
        const char* name;
        bool html;
    } names[] = {{"mail.txt", false}, {"MAIL.TXT", false}, {"Mail.Txt", false}, {"mail.htm", true},
                 {"mail.html", true}, {"mail.HTM", true},  {"mail.txt.htm", true}, {"mail", false},
                 {"mail.md", false}, {"mail.htm.txt", false}};
    for (const auto& n : names) {
        // The input has a bare LF and no line end at its close, so the expected text shows both
        // changes at once: LF becomes CRLF, and the last line gets a CRLF of its own.
        const MessageFile m = LoadMessageFile(writeFile(dir, n.name, "Ciao\nseconda riga"));
        EXPECT_EQ(m.outcome, MessageFile::Loaded) << n.name;
        EXPECT_EQ(m.text, "Ciao\r\nseconda riga\r\n") << n.name;
        EXPECT_EQ(m.asHtml, n.html) << n.name;
    }
    EXPECT_EQ(LoadMessageFile(writeFile(dir, "vuota.txt", "")).outcome, MessageFile::Empty);
    EXPECT_EQ(LoadMessageFile(writeFile(dir, "bianca.txt", " \r\n\r\n")).outcome, MessageFile::Empty);
    EXPECT_EQ(LoadMessageFile(dir.filePath("manca.txt")).outcome, MessageFile::Unreadable);
    // Windows-1252 bytes that are no UTF-8 still read as the letters they stand for.
    EXPECT_EQ(LoadMessageFile(writeFile(dir, "ansi.txt", "Perch\xe9")).text, QString::fromUtf8("Perché\r\n"));
}

TEST(Batching, CountsBatchesAndPerMailCount)
{
    // Leading blanks are skipped and reading stops at the first character that is no digit, so
    // "2,5" gives 2 and an empty text 0. A number too long for an int gives 101, one more than the
    // most PerMailCount lets through, so it still reads as too many.
    EXPECT_EQ(ReadCount("  25"), 25);
    EXPECT_EQ(ReadCount("2,5"), 2);
    EXPECT_EQ(ReadCount(""), 0);
    EXPECT_EQ(ReadCount("99999999999999999999"), 101);
    EXPECT_EQ(PerMailCount("0"), 1);
    EXPECT_EQ(PerMailCount(""), 1);
    EXPECT_EQ(PerMailCount("250"), 100);
    EXPECT_EQ(PerMailCount("7"), 7);

    EXPECT_EQ(CountMails(0, 100), 0);
    EXPECT_EQ(CountMails(3, 3), 1);
    // The division rounds up: 250 at 100 is 3 mails, and 20 at 7 is 3 (7, 7 and 6). A per-mail
    // count of 0 is taken as 1, so 5 recipients give 5 mails and nothing is divided by zero.
    EXPECT_EQ(CountMails(250, 100), 3);
    EXPECT_EQ(CountMails(20, 7), 3);
    EXPECT_EQ(CountMails(5, 0), 5);
    EXPECT_EQ(CountMails(40000, 100), 400);
    EXPECT_EQ(CountMails(kMaxRunRecipients, 1), 1000000);

    const QStringList batches = BuildBatches(numbered(20), 7);
    ASSERT_EQ(batches.size(), 3);
    EXPECT_EQ(batches.at(0).split(';').size(), 7);
    EXPECT_EQ(batches.at(2).split(';').size(), 6);
    // Two batches of 7 come first, so the last one starts at index 14 and holds the remaining 6 in
    // list order.
    EXPECT_EQ(batches.at(2), numbered(20).mid(14).join(';'));
    EXPECT_EQ(BuildBatches(numbered(3), 100), QStringList{numbered(3).join(';')});
    EXPECT_TRUE(BuildBatches({}, 100).isEmpty());
}

TEST(Batching, SubjectsAndCounterTexts)
{
    EXPECT_EQ(MailSubject("Lista #", 0), "Lista 1");
    // The index counts from 0 and the subject from 1, so index 11 gives 12. The sign is replaced
    // at the end of the subject alone: "N# 5" stays as typed.
    EXPECT_EQ(MailSubject("Lista #", 11), "Lista 12");
    EXPECT_EQ(MailSubject("#", 1), "2");
    EXPECT_EQ(MailSubject("N# 5", 2), "N# 5");
    EXPECT_EQ(MailSubject("", 0), "");
    EXPECT_EQ(CounterText(0, 3), "Mail inviate: 0 di 3");
    EXPECT_EQ(ProgressText(45), "45% completato");
}

TEST(SendRunSetUp, EveryMailGetsTheRunsValuesAndItsOwnBatchAndSubject)
{
    TestPlatform tp;
    clsSendMail engine(tp.platform);
    // These values play the leftovers of earlier use. SetUp has to clear the copy recipient,
    // switch the login off and put the recipient limit back to 100, or one run's values would leak
    // into the next.
    engine.setCcRecipient("cc@esempio.it");
    engine.setUseAuthentication(true);
    engine.setMaxRecipients(3);
    SendRun::Inputs in;
    in.server = "smtp.esempio.it";
    in.from = "redazione@esempio.it";
    in.fromName = "Redazione";
    in.subject = "Lista #";
    in.message = "Ciao\r\n";
    in.asHtml = true;
    SendRun run(in, {"a@x.it;b@x.it", "c@x.it"});
    ASSERT_EQ(run.MailCount(), 2);
    // Index 1 is the second batch, hence its single address as blind copy and "Lista 2" as
    // subject. Setting a mail up does not count it as sent, so the counter still says 0 of 2.
    run.SetUp(engine, 1);
    EXPECT_EQ(engine.SMTPHostValidation(), clsSendMail::NoHostValidation);
    EXPECT_EQ(engine.SMTPHost(), "smtp.esempio.it");
    EXPECT_EQ(engine.from(), "redazione@esempio.it");
    EXPECT_EQ(engine.ReplyToAddress(), "redazione@esempio.it");
    EXPECT_EQ(engine.FromDisplayName(), "Redazione");
    EXPECT_EQ(engine.BccRecipient(), "c@x.it");
    EXPECT_EQ(engine.CcRecipient(), "");
    EXPECT_EQ(engine.Subject(), "Lista 2");
    EXPECT_TRUE(engine.AsHTML());
    EXPECT_EQ(engine.EncodeType(), clsSendMail::MimeEncoding);
    EXPECT_FALSE(engine.UseAuthentication());
    EXPECT_EQ(engine.MaxRecipients(), 100);
    EXPECT_EQ(engine.Username(), "");
    EXPECT_TRUE(engine.pendingErrors().isEmpty());
    EXPECT_EQ(run.CounterText(), "Mail inviate: 0 di 2");

    // The login comes from the server options.
    in.useAuthentication = true;
    in.username = "alice";
    in.password = "segreta";
    SendRun withLogin(in, {"a@x.it"});
    withLogin.SetUp(engine, 0);
    EXPECT_TRUE(engine.UseAuthentication());
    EXPECT_EQ(engine.Username(), "alice");
    EXPECT_EQ(engine.Password(), "segreta");
}

TEST(SendRunTexts, ResumeOfferFailedMailAndRetryLines)
{
    RunRecord record;
    record.started = QDateTime(QDate(2026, 3, 2), QTime(16, 5));
    // Two accepted, one failed, one uncertain and two pending. The offer has to say 3: more than
    // the two pending ones, fewer than the four that were not accepted.
    const RunRecipient::State states[] = {RunRecipient::Accepted, RunRecipient::Accepted, RunRecipient::Failed,
                                          RunRecipient::Uncertain, RunRecipient::Pending, RunRecipient::Pending};
    for (const RunRecipient::State state : states) {
        RunRecipient r;
        r.address = QStringLiteral("u%1@esempio.it").arg(record.recipients.size() + 1);
        r.state = state;
        record.recipients.append(r);
    }
    EXPECT_EQ(SendRun::ResumeOffer(record),
              "Riprendi l'invio interrotto del 02/03/2026 16:05: 3 destinatari su 6 ancora da servire");
    // The two lines of the server's reply are joined by a blank and the final line end is dropped,
    // so the text fits one row of a status list.
    EXPECT_EQ(DeskMessages::MailNotAccepted(3, 26, "421 4.7.0 Too many connections\r\nTry again later.\r\n"),
              "Mail 3 di 26: 421 4.7.0 Too many connections Try again later.");
    EXPECT_EQ(DeskMessages::RetryAt(QDateTime(QDate(2026, 3, 2), QTime(16, 40)), 3),
              "Nuovo tentativo alle 16:40 per 3 destinatari");

    // A new run to the failed ones only, with the same mail.
    RunRecord next;
    QString error;
    record.inputs.subject = "Lista #";
    // The new run takes the old inputs and the failed address alone, set back to pending so that
    // it will be sent to. Once that entry, at index 2, is removed, nobody is left and FailedOf
    // returns false.
    ASSERT_TRUE(SendRun::FailedOf(record, next, error));
    ASSERT_EQ(next.recipients.size(), 1);
    EXPECT_EQ(next.recipients.at(0).address, "u3@esempio.it");
    EXPECT_EQ(next.recipients.at(0).state, RunRecipient::Pending);
    EXPECT_EQ(next.inputs.subject, "Lista #");
    record.recipients.removeAt(2);
    EXPECT_FALSE(SendRun::FailedOf(record, next, error));
}

// A run under an hourly limit on a clock that moves only when the run waits: mails are cut to
// the hour's room, the run waits for the hour and says so, and the counter says when it ends.
TEST(SendRunLimits, AnHourlyLimitCutsMailsWaitsForTheHourAndForeseesTheEnd)
{
    SmtpPeer peer;
    ASSERT_TRUE(peer.start()) << peer.error().toStdString();
    LoopbackEngine engine(peer.port());
    QTemporaryDir folder;
    QDateTime now(QDate(2026, 3, 2), QTime(9, 0));

    SendRun::Inputs inputs;
    inputs.server = "127.0.0.1";
    inputs.from = "redazione@esempio.it";
    inputs.subject = "Lista";
    inputs.message = "Ciao\r\n";
    SendRun run(inputs, numbered(600), 100);
    // Run and limits read the same variable. On separate clocks the run would wait for a time that
    // the limits do not see arrive.
    run.setClock([&now] { return now; });
    LimitSettings settings;
    // 120 mails a minute is one every 500 ms, and 250 recipients an hour cut the third batch of
    // 100 down to 50 (100 + 100 + 50).
    settings.mailsPerMinute = 120;
    settings.recipientsPerHour = 250;
    run.setLimits(LimitGateOf(std::make_shared<RunLimits>(settings, folder.filePath("budget"), [&now] { return now; })));

    QList<QDateTime> starts;
    QStringList notices, counters;
    QDateTime foreseen;
    SendRun::Events events;
    events.notice = [&notices](const QString& line) { notices.append(line); };
    // Takes the place of sleeping: the clock jumps to the end of the wait, and true lets the run
    // go on. The maximum keeps time from running backwards when that moment has already passed.
    events.wait = [&now](const QDateTime& until, const QString&) {
        now = std::max(now, until);
        return true;
    };
    events.afterMail = [&](clsSendMail&, int) {
        // Time stands still while a mail is sent, so the time read after a mail is also the time
        // it started.
        starts.append(now);
        counters.append(run.CounterText());
        if (!foreseen.isValid())
            foreseen = run.ExpectedEnd();
    };
    run.Execute([&engine](const std::function<void(clsSendMail&)>& f) { f(engine.mail); return true; }, events);

    EXPECT_EQ(run.stopReason(), SendRun::StopReason::None);
    EXPECT_TRUE(run.AllAccepted());
    QList<int> sizes;
    QSet<QString> got;
    for (int s = 1; s <= peer.sessionCount(); ++s)
        for (int k = 1; !peer.envelope(s, k).isEmpty(); ++k) {
            const QJsonArray to = QJsonDocument::fromJson(peer.envelope(s, k)).object().value("rcpt_tos").toArray();
            sizes.append(int(to.size()));
            for (const QJsonValue& address : to)
                got.insert(address.toString());
        }
    EXPECT_EQ(got.size(), 600);
    EXPECT_EQ(std::accumulate(sizes.cbegin(), sizes.cend(), 0), 600);
    ASSERT_EQ(starts.size(), sizes.size());
    // The third mail takes what the hour has left; the rest of its batch goes later.
    ASSERT_GE(sizes.size(), 3);
    EXPECT_EQ(sizes.mid(0, 3), (QList<int>{100, 100, 50}));
    for (qsizetype i = 0; i < starts.size(); ++i) {
        if (i > 0) {
            EXPECT_GE(starts.at(i - 1).msecsTo(starts.at(i)), 500) << i;
        }
        // Adds up the recipients of the mails started less than an hour before this one, itself
        // included. A mail exactly an hour old no longer counts, so the wait from 9:00 to 10:00
        // makes room again.
        int inHour = 0;
        for (qsizetype j = 0; j <= i; ++j)
            if (starts.at(j).msecsTo(starts.at(i)) < 3600 * 1000)
                inHour += sizes.at(j);
        EXPECT_LE(inHour, 250) << i;
    }
    // The hour is told; the half-second spacing is not.
    EXPECT_TRUE(notices.contains("In attesa del limite orario: riprende alle 10:00")) << notices.join('\n').toStdString();
    for (const QString& line : std::as_const(notices))
        EXPECT_FALSE(line.contains("limite al minuto")) << line.toStdString();
    // Foreseen after the first mail, to the minute of the last mail.
    ASSERT_TRUE(foreseen.isValid());
    EXPECT_LE(std::abs(foreseen.msecsTo(starts.last())), 60 * 1000)
        << foreseen.toString().toStdString() << " " << starts.last().toString().toStdString();
    // The first counter knows the six batches planned (600 at 100). The last one uses the number
    // of mails actually sent, which cutting a batch raises.
    EXPECT_EQ(counters.first(), QStringLiteral("Mail inviate: 1 di 6, fine prevista alle %1")
                                    .arg(foreseen.toString("HH:mm")));
    // Nothing left: the last counter foresees nothing.
    EXPECT_EQ(counters.last(), QStringLiteral("Mail inviate: %1 di %1").arg(sizes.size()));
}

// A list longer than 16 bits count goes in one run: every address once, the counts in full.
TEST(SendRunScale, ARunBeyondThirtyTwoThousandRecipientsTakesEveryAddressOnce)
{
    SmtpPeer peer;
    ASSERT_TRUE(peer.start()) << peer.error().toStdString();
    LoopbackEngine engine(peer.port());

    SendRun::Inputs inputs;
    inputs.server = "127.0.0.1";
    inputs.from = "redazione@esempio.it";
    inputs.subject = "Lista";
    inputs.message = "Ciao\r\n";
    const QStringList addresses = numbered(40000);
    SendRun run(inputs, BuildBatches(addresses, 100));
    EXPECT_EQ(run.MailCount(), 400);
    int mails = 0;
    run.Execute([&engine](const std::function<void(clsSendMail&)>& f) { f(engine.mail); return true; },
                [&mails](clsSendMail&, int) { ++mails; });

    EXPECT_EQ(run.stopReason(), SendRun::StopReason::None);
    EXPECT_TRUE(run.AllAccepted());
    EXPECT_EQ(mails, 400);
    EXPECT_EQ(run.Accepted(), 400);
    EXPECT_EQ(run.CountRecipients(RunRecipient::Accepted), 40000);
    EXPECT_EQ(run.CounterText(), "Mail inviate: 400 di 400");
    QSet<QString> got;
    int total = 0;
    for (int s = 1; s <= peer.sessionCount(); ++s)
        for (int k = 1; !peer.envelope(s, k).isEmpty(); ++k)
            for (const QJsonValue& address :
                 QJsonDocument::fromJson(peer.envelope(s, k)).object().value("rcpt_tos").toArray()) {
                got.insert(address.toString());
                ++total;
            }
    // The total counts repeats and the set does not, so the two checks together show that no
    // address is missing and none was mailed twice.
    EXPECT_EQ(total, 40000);
    EXPECT_EQ(got, QSet<QString>(addresses.cbegin(), addresses.cend()));
}
