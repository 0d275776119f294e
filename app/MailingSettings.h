#pragma once

#include "app/RunLimits.h"

#include <QString>

class SettingsStore;

// What the front ends add to every mail of a run beyond the engine's settings, chosen in
// "Opzioni..." and remembered for both programs: the exclusion list, and the text part of an
// HTML message.
struct MailingSettings {
    // A file of addresses never to mail; empty for none.
    QString exclusionFile;
    // An HTML message also carries a plain-text version of itself.
    bool textPart = true;
    // The list headers of every mail: an address that unsubscribes (List-Unsubscribe with a
    // mailto: link) and the list's List-Id; empty for none.
    QString unsubscribeMailto;
    QString listId;
    // One mail per recipient, with merge fields, instead of batches of blind copies; off unless
    // chosen. The one-click unsubscribe link of personal mails; empty for none.
    bool personal = false;
    QString unsubscribeUrl;
    // Where "Prova" sends its test mail; empty until chosen.
    QString testAddress;
    // The sending limits: a provider's preset ("gmail", "microsoft365") or "custom", and the
    // user's own limits over it, 0 for none: mails per minute, recipients per rolling hour and
    // per rolling 24 hours.
    QString provider = QStringLiteral("custom");
    int mailsPerMinute = 0;
    int recipientsPerHour = 0;
    int recipientsPerDay = 0;
    // Recipients the server refuses as unknown users are added to the exclusion list.
    bool excludeRefused = false;
    // A recipient that met a temporary failure is tried again this many times, the first
    // after retryDelaySeconds, each later wait twice the one before.
    int retries = 5;
    int retryDelaySeconds = 60;
    // Sessions to the server that send parts of a run at the same time.
    int connections = 1;

    // The ranges both front ends accept. Beyond the limits' a number is no limit a provider
    // sets but a typing error.
    static constexpr int kMostMailsPerMinute = 6000;
    static constexpr int kMostRecipientsPerWindow = 10000000;
    static constexpr int kMostRetries = 20;
    static constexpr int kMostRetryDelaySeconds = 86400;
    static constexpr int kMostConnections = 8;

    // The problem of the list header values as a message for the user, or empty when they
    // can be used: the address must be a valid one, List-Id an optional name followed by
    // "<name.domain>".
    static QString ListHeadersProblem(const QString& unsubscribeMailto, const QString& listId);
    // The same for the personal mails' choices: a link only with personal mails, and https.
    static QString PersonalProblem(bool personal, const QString& unsubscribeUrl);

    // The limits a run keeps: the provider's preset with the user's own limits in its place.
    LimitSettings limits() const;

    static MailingSettings read(const SettingsStore& store);
    void write(SettingsStore& store) const;
};
