#include "app/MailingSettings.h"

#include "engine/AddressValidation.h"
#include "platform/SettingsStore.h"

#include <QRegularExpression>

namespace {

const QString kApplication = QStringLiteral("Vandoro");
const QString kSection = QStringLiteral("Invio");
const QString kExclusionFile = QStringLiteral("ListaEsclusione");
const QString kTextPart = QStringLiteral("ParteTesto");
const QString kUnsubscribeMailto = QStringLiteral("DisiscrizioneMail");
const QString kListId = QStringLiteral("ListId");

}

MailingSettings MailingSettings::read(const SettingsStore& store)
{
    MailingSettings settings;
    settings.exclusionFile = store.read(kApplication, kSection, kExclusionFile, QString());
    settings.textPart = store.read(kApplication, kSection, kTextPart, QStringLiteral("1")) != u"0";
    settings.unsubscribeMailto = store.read(kApplication, kSection, kUnsubscribeMailto, QString());
    settings.listId = store.read(kApplication, kSection, kListId, QString());
    return settings;
}

void MailingSettings::write(SettingsStore& store) const
{
    store.write(kApplication, kSection, kExclusionFile, exclusionFile);
    store.write(kApplication, kSection, kTextPart, textPart ? QStringLiteral("1") : QStringLiteral("0"));
    store.write(kApplication, kSection, kUnsubscribeMailto, unsubscribeMailto);
    store.write(kApplication, kSection, kListId, listId);
}

QString MailingSettings::ListHeadersProblem(const QString& unsubscribeMailto, const QString& listId)
{
    const QString address = unsubscribeMailto.trimmed();
    if (!address.isEmpty() && (!IsValidListAddress(address) || address.contains(u'?') || address.contains(u'%')))
        return QStringLiteral("L'indirizzo per la disiscrizione non è valido: %1").arg(address);
    // The identifier is a dot-atom with at least one dot, between angle brackets, at the end.
    static const QRegularExpression listIdForm(
        QStringLiteral("^[^<>\\x00-\\x1f]*<[A-Za-z0-9!#$&'*+/=^_`{|}~-]+(\\.[A-Za-z0-9!#$&'*+/=^_`{|}~-]+)+>$"));
    const QString id = listId.trimmed();
    if (!id.isEmpty() && (id.size() > 250 || !listIdForm.match(id).hasMatch()))
        return QStringLiteral("Il List-Id non è valido: serve un nome facoltativo seguito da un identificativo tra "
                              "parentesi angolari, come \"Notizie <notizie.esempio.it>\".");
    return {};
}
