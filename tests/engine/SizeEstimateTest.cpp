#include "engine/SizeEstimate.h"
#include "tests/support/QtPrinters.h"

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
        {"attachments, MIME", [](auto& in) { in.attachmentCount = 2; in.totalFileSize = 1000; in.totalNameLength = 10; },
            1333 + 34 + 42 + 20 + 364 + 290},
        {"attachments, UU", [](auto& in) { in.mime = false; in.attachmentCount = 2; in.totalFileSize = 1000; in.totalNameLength = 10; },
            -64 + 1333 + 66 + 10 + 40},
    };
    for (const Row& row : rows) {
        SizeEstimateInput in = base();
        row.change(in);
        EXPECT_EQ(EstimateSize(in) - 167, row.delta) << row.term;
    }
    SizeEstimateInput huge = base();
    huge.attachmentCount = 1;
    huge.totalFileSize = qint64(5) << 30;
    EXPECT_EQ(EstimateSize(huge), std::numeric_limits<qint32>::max());
}

}
