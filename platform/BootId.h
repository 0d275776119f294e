#pragma once

#include <QString>

#include <functional>

// The identity of the system's current boot: the same text until the machine restarts, another
// one after (Linux's /proc/sys/kernel/random/boot_id). Empty when it cannot be read.
QString BootId();

// Tests stand in another boot's identity; an empty function reads the system's again.
void SetBootIdSource(std::function<QString()> source);
