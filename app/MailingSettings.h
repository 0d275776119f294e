#pragma once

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

    static MailingSettings read(const SettingsStore& store);
    void write(SettingsStore& store) const;
};
