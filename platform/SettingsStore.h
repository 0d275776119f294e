#pragma once

#include <QHash>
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

    struct FileStamp {
        bool exists = false;
        qint64 inode = 0;
        qint64 size = 0;
        qint64 seconds = 0;
        qint64 nanoseconds = 0;
        bool operator==(const FileStamp&) const = default;
    };

private:
    struct Seen {
        FileStamp stamp;
        QString value;
    };
    QString m_folder;
    // Values known to be in the file as it was when stamped, by file and key.
    QHash<QString, Seen> m_seen;
};
