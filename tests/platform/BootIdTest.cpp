/*
 * Checks the boot id's form and that a source set by a test replaces it.
 */
#include "platform/BootId.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>

namespace {

TEST(BootId, TheSystemsUntilATestStandsInAnother)
{
    const QString system = BootId();
    if (QFile::exists("/proc/sys/kernel/random/boot_id"))
        EXPECT_TRUE(QRegularExpression("^[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}$").match(system).hasMatch())
            << system.toStdString();
    SetBootIdSource([] { return QStringLiteral("another"); });
    EXPECT_EQ(BootId(), "another");
    // An empty function brings back the system's own id, also for later tests.
    SetBootIdSource({});
    EXPECT_EQ(BootId(), system);
}

}
