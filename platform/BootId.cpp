/*
 * Supplies the boot identity, either from a replaceable source or from the kernel's file, whose
 * text is kept after the first read.
 */
#include "platform/BootId.h"

#include <QFile>

#include <mutex>

namespace {

std::mutex sourceLock;
std::function<QString()> source;

QString systemBootId()
{
    QFile file(QStringLiteral("/proc/sys/kernel/random/boot_id"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLatin1(file.readAll()).trimmed();
}

}

QString BootId()
{
    {
        std::lock_guard<std::mutex> hold(sourceLock);
        // The source runs under the lock, so it must not call BootId or SetBootIdSource itself.
        if (source)
            return source();
    }
    // Read once: it cannot change while the process runs.
    static const QString id = systemBootId();
    return id;
}

void SetBootIdSource(std::function<QString()> newSource)
{
    std::lock_guard<std::mutex> hold(sourceLock);
    source = std::move(newSource);
}
