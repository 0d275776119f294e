#pragma once

#include "platform/EngineServices.h"
#include "platform/SettingsStore.h"

#include <QTemporaryDir>
#include <memory>

// A clock whose time and zone a test sets.
class FixedClock : public Clock {
public:
    double seconds = 12 * 3600.0;
    QDateTime current = QDateTime(QDate(2026, 12, 16), QTime(12, 0));
    int bias = 0;

    double secondsSinceMidnight() const override { return seconds; }
    QDateTime now() const override { return current; }
    int zoneBiasMinutes() const override { return bias; }
};

// The real platform, with the settings store in a temporary folder of its own.
struct TestPlatform {
    TestPlatform() : store(std::make_shared<IniSettingsStore>(dir.path()))
    {
        platform = EngineServices::real();
        platform.settings = store;
    }

    // A value as the engine stored it, or "<missing>".
    QString stored(const QString& key) const
    {
        return store->read(QStringLiteral("Mercurel"), QStringLiteral("Settings"), key, QStringLiteral("<missing>"));
    }
    void put(const QString& key, const QString& value)
    {
        store->write(QStringLiteral("Mercurel"), QStringLiteral("Settings"), key, value);
    }

    QTemporaryDir dir;
    std::shared_ptr<IniSettingsStore> store;
    EngineServices platform;
};
