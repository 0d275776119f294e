#pragma once

#include <QString>

// Per-user text values addressed by application, section and key.
class SettingsStore {
public:
    virtual ~SettingsStore() = default;
    // Yields defaultValue when the key is missing or the store cannot be read.
    virtual QString read(const QString& application, const QString& section, const QString& key,
                         const QString& defaultValue) const = 0;
    // Creates or replaces the value; a store that cannot be written ignores the call.
    virtual void write(const QString& application, const QString& section, const QString& key,
                       const QString& value) = 0;
};

// One INI file per application, "<folder>/<application>.ini", one group per section.
// The real store lives in the user's configuration folder; tests point it at a temp folder.
class IniSettingsStore : public SettingsStore {
public:
    explicit IniSettingsStore(QString folder = defaultFolder());
    static QString defaultFolder();
    QString filePath(const QString& application) const;

    QString read(const QString& application, const QString& section, const QString& key,
                 const QString& defaultValue) const override;
    void write(const QString& application, const QString& section, const QString& key,
               const QString& value) override;

private:
    QString m_folder;
};
