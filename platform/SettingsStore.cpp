#include "platform/SettingsStore.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>
#include <QStringList>

#include <sys/stat.h>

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

namespace {

// What identifies one version of the file: it changes whenever the file is written.
IniSettingsStore::FileStamp stampOf(const QString& path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return {};
    return {true, qint64(info.st_ino), qint64(info.st_size), qint64(info.st_mtim.tv_sec),
            qint64(info.st_mtim.tv_nsec)};
}

}

void IniSettingsStore::write(const QString& application, const QString& section, const QString& key,
                             const QString& value)
{
    const QString path = filePath(application);
    const QString name = section + "/" + key;
    // Writing the file takes a lock, a rename and a flush to disk; a value that is there
    // already (the same server and sender set for every mail of a run) needs none of it. What
    // this store last saw in the file is remembered with the file's stamp, so an unchanged file
    // is not even read again.
    const QString known = path + u'\n' + name;
    const FileStamp before = stampOf(path);
    const auto seen = m_seen.constFind(known);
    if (before.exists && seen != m_seen.constEnd() && seen->stamp == before && seen->value == value)
        return;

    QDir().mkpath(m_folder);
    QSettings settings(path, QSettings::IniFormat);
    const QVariant stored = settings.value(name);
    if (stored.typeId() != QMetaType::QString || stored.toString() != value) {
        settings.setValue(name, value);
        settings.sync();
        if (settings.status() != QSettings::NoError) {
            m_seen.remove(known);
            return;
        }
    }
    m_seen.insert(known, {stampOf(path), value});
}
