#include "desktop/ProgramResources.h"
#include "engine/clsSendMail.h"
#include "platform/TextFile.h"
#include "tests/support/TestPlatform.h"

#include <gtest/gtest.h>

namespace {

// The program carries its help page as a resource under ":/"; a path the user gives is always
// a path on disk, even when it starts with ":".
TEST(ResourcePaths, AreNeverTakenForFilesOnDisk)
{
    ASSERT_FALSE(ProgramResources::Html(101).isEmpty());
    const QString resource = QStringLiteral(":/html/101");
    EXPECT_FALSE(FileInfo::isOrdinaryFile(resource));
    QString text;
    EXPECT_FALSE(TextFile::readText(resource, text));

    TestPlatform tp;
    clsSendMail mail(tp.platform);
    mail.setAttachment(resource);
    EXPECT_EQ(mail.pendingErrors(), QStringList{"The file you tried to attach does not exist"});
    EXPECT_EQ(mail.totalFileSize(), 0);
}

}
