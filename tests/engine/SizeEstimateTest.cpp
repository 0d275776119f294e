/*
 * Checks the size estimate of a mail in two ways. The first test starts from one minimal input,
 * changes a single aspect per table row and compares the difference with a hand-written sum, so a
 * wrong term shows up under its own name. The second sends real HTML mails to a local server and
 * compares the estimate the engine reports with the bytes the server received. A new term in the
 * estimate needs a row in the table, and a change to the base input shifts the 167 that the rows
 * subtract.
 */
#include "engine/SizeEstimate.h"
#include "tests/support/LoopbackEngine.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/SmtpPeer.h"

#include <functional>
#include <gtest/gtest.h>
#include <limits>

namespace {

TEST(SizeEstimate, EveryTermOfTheTable)
{
    const auto base = [] {
        SizeEstimateInput in;
        in.from = "a@b.c";
        return in;
    };
    // 93 + 5, + 5 for the sender again, + 64 for MIME.
    ASSERT_EQ(EstimateSize(base()), 167);
    struct Row {
        const char* term;
        std::function<void(SizeEstimateInput&)> change;
        // Difference from the base of 167, not a total. It is negative where UU mode drops the 64
        // bytes for MIME; a row of exactly -64 shows that the other field it sets adds nothing in
        // that mode.
        qint64 delta;
    } rows[] = {
        {"login", [](auto& in) { in.useAuthentication = true; in.username = "user"; in.password = "secret"; }, 5 + 25 + 5 + 8},
        {"login without user or password", [](auto& in) { in.useAuthentication = true; }, 30},
        {"recipients", [](auto& in) { in.recipients = QStringList{"x@y.z", "ab@c.d"}; }, 25 + 33},
        {"cc", [](auto& in) { in.ccRecipients = QStringList{"x@y.z", "ab@c.d"}; }, 25 + 33},
        {"names", [](auto& in) { in.recipientNames = QStringList{"Nome", ""}; in.ccNames = QStringList{"ab"}; }, 15 + 11 + 13},
        {"bcc", [](auto& in) { in.bccRecipients = QStringList{"x@y.z", "ab@c.d"}; }, 20 + 27},
        {"sender name", [](auto& in) { in.fromDisplayName = "Ufficio"; }, 10},
        {"reply-to", [](auto& in) { in.replyToAddress = "r@b.c"; }, 19},
        {"subject and message", [](auto& in) { in.subject = "abc"; in.message = "hello"; }, 8},
        {"UU mode", [](auto& in) { in.mime = false; }, -64},
        {"content base", [](auto& in) { in.asHTML = true; in.contentBase = "http://x/"; }, 27},
        {"content base in UU mode", [](auto& in) { in.asHTML = true; in.contentBase = "http://x/"; in.mime = false; }, -64},
        {"receipt", [](auto& in) { in.receipt = true; in.fromDisplayName = "Uff"; }, 6 + 3 + 36 + 5},
        {"plain-text reading", [](auto& in) { in.textAlternativeBytes = 1000; }, 1000 + 180},
        {"plain-text reading in UU mode", [](auto& in) { in.mime = false; in.textAlternativeBytes = 1000; }, -64},
        {"attachments, MIME", [](auto& in) { in.attachmentCount = 2; in.totalFileSize = 1000; in.totalNameLength = 10; },
            1333 + 34 + 42 + 20 + 364 + 290},
        {"attachments, UU", [](auto& in) { in.mime = false; in.attachmentCount = 2; in.totalFileSize = 1000; in.totalNameLength = 10; },
            -64 + 1333 + 66 + 10 + 40},
    };
    for (const Row& row : rows) {
        // A fresh input per row keeps one row's change out of the next.
        SizeEstimateInput in = base();
        row.change(in);
        EXPECT_EQ(EstimateSize(in) - 167, row.delta) << row.term;
    }
    SizeEstimateInput huge = base();
    huge.attachmentCount = 1;
    // 5 GiB does not fit in 32 bits, so the widening must come before the shift. The estimate then
    // stops at 2147483647 instead of wrapping.
    huge.totalFileSize = qint64(5) << 30;
    EXPECT_EQ(EstimateSize(huge), std::numeric_limits<qint32>::max());
}

// Progress is measured against the estimate: with the plain-text reading of an HTML mail
// beside it, the estimate still comes near the bytes the dialogue carried.
TEST(SizeEstimate, CountsThePlainTextReadingOfAnHtmlMail)
{
    SmtpPeer server;
    ASSERT_TRUE(server.start()) << server.error().toStdString();
    QString html;
    for (int i = 0; i < 400; ++i)
        html += QStringLiteral("<p>Paragrafo %1 della lettera, con <b>un poco</b> di testo.</p>\r\n").arg(i);
    // Both mails go to the same server, which numbers its sessions from 1: the mail without the
    // reading is session 1, the one with it session 2.
    for (const bool reading : {false, true}) {
        LoopbackEngine e(server.port());
        e.mail.setBccRecipient(QStringLiteral("a@example.org"));
        e.mail.setSubject(QStringLiteral("Notizie"));
        e.mail.setAsHTML(true);
        e.mail.setTextAlternative(reading);
        e.mail.setMessage(html);
        e.mail.Send();
        ASSERT_EQ(e.events.successes, 1) << shown(e.events.failures);
        // Held as a double so that the ratio below is not cut to a whole number.
        const double wire = server.clientBytes(reading ? 2 : 1).size();
        EXPECT_NEAR(e.probe.state().sizeEstimate / wire, 1.0, 0.1) << reading;
    }
}

}
