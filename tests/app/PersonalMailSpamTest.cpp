/*
 * Sends a personal HTML mail through the vandoro-send program to a local SMTP peer twice, the
 * second time with --no-text-part, and hands both received mails to spamassassin. The first must
 * not trigger MIME_HTML_ONLY and the second must, which proves that the check is able to fail. The
 * helper returns the rule names as a list or, on trouble, one bracketed text in their place, which
 * a failed expectation then prints.
 */
#include "tests/support/SmtpPeer.h"
#include "tests/support/TempFiles.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

// What SpamAssassin thinks of a personal HTML mail as vandoro-send sends it: a receiver's filter
// must not mark it as "only HTML".

namespace {

// The rules SpamAssassin found in the mail, from the X-Spam-Status header it adds (folded over
// several lines).
QStringList spamAssassinRules(const QByteArray& mail, const QString& home)
{
    QProcess sa;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // An empty HOME keeps the user's own SpamAssassin preferences and learnt data out of the
    // verdict.
    env.insert("HOME", home);
    sa.setProcessEnvironment(env);
    // Local tests only: no DNS blocklists, no network.
    sa.start("spamassassin", {"--local", "--test-mode"});
    sa.write(mail);
    // spamassassin reads the mail up to the end of its input, so with the channel left open it
    // would wait until the timeout.
    sa.closeWriteChannel();
    if (!sa.waitForFinished(60000))
        return {"(spamassassin did not finish)"};
    const QString out = QString::fromUtf8(sa.readAllStandardOutput());
    // A header goes on over the lines that begin with a space or tab; the capture stops at the
    // first line that does not.
    static const QRegularExpression status("^X-Spam-Status:((?:.*)(?:\\n[ \\t].*)*)",
                                           QRegularExpression::MultilineOption);
    const QRegularExpressionMatch header = status.match(out);
    if (!header.hasMatch())
        return {"(no X-Spam-Status)"};
    // The class has no lower-case letters, so the capture ends at the next key: "tests=A,B
    // autolearn=no" gives "A,B ". Line folds inside the list count as white space and are removed
    // below.
    static const QRegularExpression tests("tests=([A-Z0-9_,\\s]*)");
    QStringList rules = tests.match(header.captured(1)).captured(1).simplified().remove(' ').split(',');
    // Splitting an empty capture gives one empty string; without this a mail with no rules would
    // seem to have one.
    rules.removeAll(QString());
    return rules;
}

}

TEST(PersonalMailSpam, AnHtmlMailIsNotHtmlOnly)
{
    if (QStandardPaths::findExecutable("spamassassin").isEmpty())
        GTEST_SKIP() << "spamassassin is not installed (scripts/deps.sh installs it with the test packages)";
    SmtpPeer peer;
    ASSERT_TRUE(peer.start()) << peer.error().toStdString();
    QTemporaryDir files, home, config, log;
    const QString list = writeFile(files, "lista.csv", "Nome;Email\r\nMario Rossi;mario.rossi@esempio.it\r\n");
    const QString message = writeFile(files, "notizie.html",
                                      "<html><body><p>Ciao {{Nome}},</p><p>ecco le notizie del mese: <a "
                                      "href=\"https://esempio.it/notizie\">leggile sul sito</a>.</p></body></html>");
    const QStringList arguments{"--server", "127.0.0.1", "--port", QString::number(peer.port()),
                                "--from", "redazione@esempio.it", "--from-name", "Redazione",
                                "--list", list, "--subject", "Notizie per {{Nome}}", "--message", message,
                                "--personal", "--connect-timeout", "2", "--message-timeout", "2"};
    // The order matters: session 1 carries the mail with its text part, session 2 the one without,
    // and the checks below pick them by number.
    for (const QStringList& extra : {QStringList(), QStringList{"--no-text-part"}}) {
        QProcess send;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", config.path());
        env.insert("XDG_DATA_HOME", config.path());
        env.insert("VANDORO_SENDLOG_DIR", log.path());
        send.setProcessEnvironment(env);
        send.start(VANDORO_SEND_PATH, arguments + extra);
        ASSERT_TRUE(send.waitForFinished(60000));
        ASSERT_EQ(send.exitCode(), 0) << send.readAllStandardError().toStdString();
    }
    ASSERT_EQ(peer.sessionCount(), 2);

    const QStringList sent = spamAssassinRules(peer.message(1, 1), home.path());
    EXPECT_FALSE(sent.contains("MIME_HTML_ONLY")) << sent.join(' ').toStdString();
    // Guards the check above: a bracketed error text from the helper would also lack
    // MIME_HTML_ONLY, but it lacks HTML_MESSAGE too.
    EXPECT_TRUE(sent.contains("HTML_MESSAGE")) << sent.join(' ').toStdString();
    // The same mail without its text part is what the rule looks for: the check can see it.
    const QStringList htmlOnly = spamAssassinRules(peer.message(2, 1), home.path());
    EXPECT_TRUE(htmlOnly.contains("MIME_HTML_ONLY")) << htmlOnly.join(' ').toStdString();
}
