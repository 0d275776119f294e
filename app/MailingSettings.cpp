/*
 * Moves the mailing choices between their fields and the settings store, where each value is kept
 * as text, and checks some of the values a user types. Reading replaces unusable numbers and an
 * unknown provider with defaults, while writing stores the fields as they stand, without any
 * check. The two problem checks keep no state: they return a message, or empty text when the
 * values can be used, and it is up to the caller to act on it.
 */
#include "app/MailingSettings.h"

#include "app/RunLimits.h"
#include "app/SendRun.h"
#include "engine/AddressValidation.h"
#include "platform/SettingsStore.h"

#include <QRegularExpression>

namespace {

// Both read and write use these names, so changing one makes a value already stored under the old
// name come back as its default.
const QString kApplication = QStringLiteral("Vandoro");
const QString kSection = QStringLiteral("Invio");
const QString kExclusionFile = QStringLiteral("ListaEsclusione");
const QString kTextPart = QStringLiteral("ParteTesto");
const QString kUnsubscribeMailto = QStringLiteral("DisiscrizioneMail");
const QString kListId = QStringLiteral("ListId");
const QString kPersonal = QStringLiteral("MailPersonali");
const QString kUnsubscribeUrl = QStringLiteral("DisiscrizioneLink");
const QString kTestAddress = QStringLiteral("IndirizzoProva");
const QString kProvider = QStringLiteral("Fornitore");
const QString kMailsPerMinute = QStringLiteral("MailAlMinuto");
const QString kRecipientsPerHour = QStringLiteral("DestinatariAllOra");
const QString kRecipientsPerDay = QStringLiteral("DestinatariAlGiorno");
const QString kExcludeRefused = QStringLiteral("EscludiRifiutati");
const QString kRetries = QStringLiteral("NuoviTentativi");
const QString kRetryDelay = QStringLiteral("AttesaTentativo");
const QString kConnections = QStringLiteral("Connessioni");

// A remembered limit: a whole number from 0; anything else is no limit.
int limitOf(const QString& text)
{
    // Empty text, letters, a negative number and one too large for an int all give 0; "120" gives
    // 120. No upper bound is applied here.
    bool ok = false;
    const int value = text.trimmed().toInt(&ok);
    return ok && value > 0 ? value : 0;
}

// A remembered number within its range; anything else is the default.
int numberOf(const QString& text, int low, int high, int fallback)
{
    bool ok = false;
    const int value = text.trimmed().toInt(&ok);
    // Both ends of the range are accepted. A number outside it is not moved to the nearest end: 25
    // retries, with a range of 0 to 20 and a default of 5, give 5.
    return ok && value >= low && value <= high ? value : fallback;
}

}

MailingSettings MailingSettings::read(const SettingsStore& store)
{
    MailingSettings settings;
    settings.exclusionFile = store.read(kApplication, kSection, kExclusionFile, QString());
    // This flag is on by default, so only "0" turns it off; the flags that are off by default need
    // exactly "1". Any other stored text thus falls back to the default.
    settings.textPart = store.read(kApplication, kSection, kTextPart, QStringLiteral("1")) != u"0";
    settings.unsubscribeMailto = store.read(kApplication, kSection, kUnsubscribeMailto, QString());
    settings.listId = store.read(kApplication, kSection, kListId, QString());
    settings.personal = store.read(kApplication, kSection, kPersonal, QStringLiteral("0")) == u"1";
    settings.unsubscribeUrl = store.read(kApplication, kSection, kUnsubscribeUrl, QString());
    settings.testAddress = store.read(kApplication, kSection, kTestAddress, QString());
    const QString provider = store.read(kApplication, kSection, kProvider, QStringLiteral("custom"));
    // A provider name that is not known becomes "custom"; the user's own limits are still read
    // below.
    settings.provider = IsKnownProvider(provider) ? provider : QStringLiteral("custom");
    settings.mailsPerMinute = limitOf(store.read(kApplication, kSection, kMailsPerMinute, QStringLiteral("0")));
    settings.recipientsPerHour = limitOf(store.read(kApplication, kSection, kRecipientsPerHour, QStringLiteral("0")));
    settings.recipientsPerDay = limitOf(store.read(kApplication, kSection, kRecipientsPerDay, QStringLiteral("0")));
    settings.excludeRefused = store.read(kApplication, kSection, kExcludeRefused, QStringLiteral("0")) == u"1";
    // The empty default is no number, so numberOf returns the value the field was initialised
    // with. The defaults are therefore stated only in the struct.
    settings.retries = numberOf(store.read(kApplication, kSection, kRetries, QString()), 0, kMostRetries, settings.retries);
    // The wait starts from 1, unlike the retries, where 0 is accepted and means no new attempt.
    settings.retryDelaySeconds = numberOf(store.read(kApplication, kSection, kRetryDelay, QString()), 1,
                                          kMostRetryDelaySeconds, settings.retryDelaySeconds);
    settings.connections = numberOf(store.read(kApplication, kSection, kConnections, QString()), 1, kMostConnections,
                                    settings.connections);
    return settings;
}

void MailingSettings::write(SettingsStore& store) const
{
    store.write(kApplication, kSection, kExclusionFile, exclusionFile);
    // Flags are stored as the same "1" and "0" that read compares with.
    store.write(kApplication, kSection, kTextPart, textPart ? QStringLiteral("1") : QStringLiteral("0"));
    store.write(kApplication, kSection, kUnsubscribeMailto, unsubscribeMailto);
    store.write(kApplication, kSection, kListId, listId);
    store.write(kApplication, kSection, kPersonal, personal ? QStringLiteral("1") : QStringLiteral("0"));
    store.write(kApplication, kSection, kUnsubscribeUrl, unsubscribeUrl);
    store.write(kApplication, kSection, kTestAddress, testAddress);
    store.write(kApplication, kSection, kProvider, provider);
    store.write(kApplication, kSection, kMailsPerMinute, QString::number(mailsPerMinute));
    store.write(kApplication, kSection, kRecipientsPerHour, QString::number(recipientsPerHour));
    store.write(kApplication, kSection, kRecipientsPerDay, QString::number(recipientsPerDay));
    store.write(kApplication, kSection, kExcludeRefused, excludeRefused ? QStringLiteral("1") : QStringLiteral("0"));
    store.write(kApplication, kSection, kRetries, QString::number(retries));
    store.write(kApplication, kSection, kRetryDelay, QString::number(retryDelaySeconds));
    store.write(kApplication, kSection, kConnections, QString::number(connections));
}

LimitSettings MailingSettings::limits() const
{
    // The user's limits go in unchanged, 0 standing for none; EffectiveLimits combines them with
    // the provider's preset.
    LimitSettings given;
    given.mailsPerMinute = mailsPerMinute;
    given.recipientsPerHour = recipientsPerHour;
    given.recipientsPerDay = recipientsPerDay;
    return EffectiveLimits(provider, given);
}

QString MailingSettings::ListHeadersProblem(const QString& unsubscribeMailto, const QString& listId)
{
    const QString address = unsubscribeMailto.trimmed();
    // An address may hold "?" or "%", but in a mailto: link the first begins the header fields and
    // the second an escaped character, so both are refused here.
    if (!address.isEmpty() && (!IsValidListAddress(address) || address.contains(u'?') || address.contains(u'%')))
        return QStringLiteral("L'indirizzo per la disiscrizione non è valido: %1").arg(address);
    // The identifier is a dot-atom with at least one dot, between angle brackets, at the end.
    static const QRegularExpression listIdForm(
        QStringLiteral("^[^<>\\x00-\\x1f]*<[A-Za-z0-9!#$&'*+/=^_`{|}~-]+(\\.[A-Za-z0-9!#$&'*+/=^_`{|}~-]+)+>$"));
    const QString id = listId.trimmed();
    // "Notizie <notizie.esempio.it>" passes; "<notizie>" fails for want of a dot, and "<a..b>" for
    // an empty part. The name may hold no control characters, so no line break can enter the
    // header. The 250 characters include the name and the brackets.
    if (!id.isEmpty() && (id.size() > 250 || !listIdForm.match(id).hasMatch()))
        return QStringLiteral("Il List-Id non è valido: serve un nome facoltativo seguito da un identificativo tra "
                              "parentesi angolari, come \"Notizie <notizie.esempio.it>\".");
    return {};
}

QString MailingSettings::PersonalProblem(bool personal, const QString& unsubscribeUrl)
{
    const QString url = unsubscribeUrl.trimmed();
    // No link is acceptable in either mode, so this comes before the check of personal.
    if (url.isEmpty())
        return {};
    // The mode is checked before the scheme: an http link with batches gets the message about
    // batches, not the one about https.
    if (!personal)
        return DeskMessages::UnsubscribeUrlInBatches();
    if (!url.startsWith(u"https://", Qt::CaseInsensitive))
        return DeskMessages::UnsubscribeUrlNotHttps();
    return {};
}
