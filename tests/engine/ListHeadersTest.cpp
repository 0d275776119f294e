/*
 * Sends one mail per row of unsubscribe and list-id settings to a local SMTP server and checks the
 * list headers that arrive. The server records each message as a file, a Python script parses that
 * file and hands the headers back as JSON, and the test compares them with the row. The rows share
 * one server but each has a new engine, so no property carries over, and the file to read is found
 * by counting sessions.
 */
#include "engine/clsSendMail.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/SessionProbe.h"
#include "tests/support/SmtpPeer.h"
#include "tests/support/TestPlatform.h"
#include "tests/support/ScriptedTcpControl.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <gtest/gtest.h>

namespace {

// The list headers of a received message as Python's email package reads them; a header the
// message lacks is null.
QJsonObject listHeaders(const QString& path)
{
    // None becomes JSON null, so a header left out can be told from an empty one. The defects the
    // parser noted on the message travel in the same object.
    const char* const script = R"PY(
import email, json, sys
from email import policy
msg = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=policy.default)
names = ("List-Unsubscribe", "List-Unsubscribe-Post", "List-Id", "To", "Subject")
print(json.dumps({n: (None if msg[n] is None else str(msg[n])) for n in names}
                 | {"defects": [type(d).__name__ for d in msg.defects]}))
)PY";
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QString::fromLatin1(script), path});
    // The wait is false when Python cannot be started as well as when the 60 seconds run out; an
    // error inside the script shows in the exit code.
    if (!python.waitForFinished(60000) || python.exitCode() != 0) {
        ADD_FAILURE() << python.readAllStandardError().toStdString();
        // Lookups in this empty object give undefined, which isNull() does not count as null, so
        // the checks for a header left out fail as well.
        return {};
    }
    return QJsonDocument::fromJson(python.readAllStandardOutput()).object();
}

struct ListCase {
    const char* label;
    QString mailto;
    QString url;
    QString listId;
    // What Python reads; an empty text stands for a header left out.
    QString unsubscribe;
    // Expected just where url is set: a mailto address alone brings no one-click header.
    QString post;
    QString id;
};

}

TEST(ListHeaders, EachSetPropertyAddsItsHeaderAndNoneAddsNothing)
{
    SmtpPeer server;
    ASSERT_TRUE(server.start()) << server.error().toStdString();
    const QString url = QStringLiteral("https://esempio.it/via?e=mario.rossi%40esempio.it");
    const QList<ListCase> cases = {
        {"nothing set", {}, {}, {}, {}, {}, {}},
        {"mailto and list id", QStringLiteral("via@esempio.it"), {}, QStringLiteral("Notizie <notizie.esempio.it>"),
         QStringLiteral("<mailto:via@esempio.it?subject=unsubscribe>"), {}, QStringLiteral("Notizie <notizie.esempio.it>")},
        {"mailto and one-click link", QStringLiteral("via@esempio.it"), url, {},
         QStringLiteral("<mailto:via@esempio.it?subject=unsubscribe>, <") + url + u'>',
         QStringLiteral("List-Unsubscribe=One-Click"), {}},
        {"one-click link alone", {}, url, {}, u'<' + url + u'>', QStringLiteral("List-Unsubscribe=One-Click"), {}},
    };
    // Follows the server's session numbers: one Send per row makes one connection, so the third
    // row reads message-3-1.eml, the first message of session 3.
    int session = 0;
    for (const ListCase& c : cases) {
        IsolatedPlatform setup;
        clsSendMail mail(setup.platform);
        EngineEvents events(mail);
        mail.setSMTPHostValidation(clsSendMail::NoHostValidation);
        mail.setSMTPHost(QStringLiteral("127.0.0.1"));
        mail.setSMTPPort(server.port());
        mail.setConnectTimeout(1);
        mail.setConnectRetry(1);
        mail.setMessageTimeout(10);
        mail.setFrom(QStringLiteral("news@esempio.it"));
        mail.setRecipient(QStringLiteral("mario.rossi@esempio.it"));
        mail.setSubject(QStringLiteral("Notizie"));
        mail.setMessage(QStringLiteral("Testo"));
        mail.setUnsubscribeMailto(c.mailto);
        mail.setUnsubscribeUrl(c.url);
        mail.setListId(c.listId);
        mail.Send();
        ++session;
        ASSERT_EQ(events.successes, 1) << c.label << ": " << shown(events.failures);
        const QJsonObject read = listHeaders(server.recordFolder() + QStringLiteral("/message-%1-1.eml").arg(session));
        EXPECT_EQ(read["List-Unsubscribe"].toString(), c.unsubscribe) << c.label;
        EXPECT_EQ(read["List-Unsubscribe-Post"].toString(), c.post) << c.label;
        EXPECT_EQ(read["List-Id"].toString(), c.id) << c.label;
        // toString() gives an empty text for null too, so the comparisons above cannot tell a
        // missing header from an empty one; these three can.
        EXPECT_EQ(read["List-Unsubscribe"].isNull(), c.unsubscribe.isEmpty()) << c.label;
        EXPECT_EQ(read["List-Unsubscribe-Post"].isNull(), c.post.isEmpty()) << c.label;
        EXPECT_EQ(read["List-Id"].isNull(), c.id.isEmpty()) << c.label;
        EXPECT_TRUE(read["defects"].toArray().isEmpty()) << c.label;
    }
}
