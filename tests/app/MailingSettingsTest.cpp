/*
 * Checks that the mailing settings survive being written to a store and read back, and that
 * unusable stored values fall back to defaults. One store in a temporary folder serves three steps
 * in order: read while empty, after a full write, and after single keys are overwritten.
 */
#include "app/MailingSettings.h"
#include "platform/SettingsStore.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

TEST(MailingSettings, RemembersTheLimitsAndTheExclusionOfUnknownUsers)
{
    QTemporaryDir folder;
    IniSettingsStore store(folder.path());
    const MailingSettings defaults = MailingSettings::read(store);
    EXPECT_EQ(defaults.provider, "custom");
    EXPECT_EQ(defaults.mailsPerMinute, 0);
    EXPECT_EQ(defaults.recipientsPerHour, 0);
    EXPECT_EQ(defaults.recipientsPerDay, 0);
    EXPECT_FALSE(defaults.excludeRefused);
    EXPECT_FALSE(defaults.limits().any());
    EXPECT_EQ(defaults.retries, 5);
    EXPECT_EQ(defaults.retryDelaySeconds, 60);
    EXPECT_EQ(defaults.connections, 1);

    MailingSettings chosen;
    chosen.provider = "microsoft365";
    chosen.mailsPerMinute = 20;
    chosen.recipientsPerHour = 900;
    chosen.recipientsPerDay = 5000;
    chosen.excludeRefused = true;
    // Zero is a valid number of retries and must come back as 0, not turn into the default of 5.
    chosen.retries = 0;
    chosen.retryDelaySeconds = 900;
    chosen.connections = 4;
    chosen.write(store);
    const MailingSettings read = MailingSettings::read(store);
    EXPECT_EQ(read.provider, "microsoft365");
    EXPECT_EQ(read.mailsPerMinute, 20);
    EXPECT_EQ(read.recipientsPerHour, 900);
    EXPECT_EQ(read.recipientsPerDay, 5000);
    EXPECT_TRUE(read.excludeRefused);
    EXPECT_EQ(read.retries, 0);
    EXPECT_EQ(read.retryDelaySeconds, 900);
    EXPECT_EQ(read.connections, 4);
    EXPECT_EQ(read.limits().mailsPerMinute, 20);
    EXPECT_EQ(read.limits().recipientsPerDay, 5000);

    // Values edited by hand into nonsense are no limit and no preset.
    store.write("Vandoro", "Invio", "Fornitore", "yahoo");
    // These writes replace the valid values stored above. A key that the reader did not look up
    // would therefore show as the old value, such as 20 mails per minute, and fail the checks.
    store.write("Vandoro", "Invio", "MailAlMinuto", "-5");
    store.write("Vandoro", "Invio", "DestinatariAllOra", "tanti");
    store.write("Vandoro", "Invio", "NuoviTentativi", "21");
    store.write("Vandoro", "Invio", "AttesaTentativo", "0");
    store.write("Vandoro", "Invio", "Connessioni", "9");
    const MailingSettings edited = MailingSettings::read(store);
    // A provider without a preset reads as "custom"; a negative limit and one that is not a number
    // both read as 0.
    EXPECT_EQ(edited.provider, "custom");
    EXPECT_EQ(edited.mailsPerMinute, 0);
    EXPECT_EQ(edited.recipientsPerHour, 0);
    // Out of range: the defaults.
    EXPECT_EQ(edited.retries, 5);
    EXPECT_EQ(edited.retryDelaySeconds, 60);
    EXPECT_EQ(edited.connections, 1);
}
