#include "app/MailingSettings.h"

#include "platform/SettingsStore.h"

namespace {

const QString kApplication = QStringLiteral("Vandoro");
const QString kSection = QStringLiteral("Invio");
const QString kExclusionFile = QStringLiteral("ListaEsclusione");
const QString kTextPart = QStringLiteral("ParteTesto");

}

MailingSettings MailingSettings::read(const SettingsStore& store)
{
    MailingSettings settings;
    settings.exclusionFile = store.read(kApplication, kSection, kExclusionFile, QString());
    settings.textPart = store.read(kApplication, kSection, kTextPart, QStringLiteral("1")) != u"0";
    return settings;
}

void MailingSettings::write(SettingsStore& store) const
{
    store.write(kApplication, kSection, kExclusionFile, exclusionFile);
    store.write(kApplication, kSection, kTextPart, textPart ? QStringLiteral("1") : QStringLiteral("0"));
}
