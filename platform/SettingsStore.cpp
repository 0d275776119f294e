#include "platform/SettingsStore.h"

#include <QDir>
#include <QSettings>
#include <QStandardPaths>
#include <QStringList>

IniSettingsStore::IniSettingsStore(QString folder) : m_folder(std::move(folder)) {}

QString IniSettingsStore::defaultFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
}

QString IniSettingsStore::filePath(const QString& application) const
{
    return m_folder + "/" + application + ".ini";
}

QString IniSettingsStore::read(const QString& application, const QString& section, const QString& key,
                               const QString& defaultValue) const
{
    QSettings settings(filePath(application), QSettings::IniFormat);
    if (settings.status() != QSettings::NoError)
        return defaultValue;
    const QVariant value = settings.value(section + "/" + key);
    if (!value.isValid())
        return defaultValue;
    // A hand-edited value holding commas comes back from QSettings as a list.
    if (value.typeId() == QMetaType::QStringList)
        return value.toStringList().join(',');
    if (!value.canConvert<QString>())
        return defaultValue;
    return value.toString();
}

void IniSettingsStore::write(const QString& application, const QString& section, const QString& key,
                             const QString& value)
{
    QDir().mkpath(m_folder);
    QSettings settings(filePath(application), QSettings::IniFormat);
    const QString name = section + "/" + key;
    // Writing the file takes a lock, a rename and a flush to disk; a value that is there
    // already (the same server and sender set for every mail of a run) needs none of it.
    const QVariant stored = settings.value(name);
    if (stored.typeId() == QMetaType::QString && stored.toString() == value)
        return;
    settings.setValue(name, value);
    settings.sync();
}
