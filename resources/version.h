#pragma once

// The program's version record: the one place that holds its version numbers and copyright.
// CMake reads the numbers from here for the project's version; scripts/check-version checks that
// debian/changelog and the AppStream metadata carry the same.
namespace VersionRecord {

inline constexpr int Major = 1;
inline constexpr int Minor = 0;
inline constexpr int Revision = 0;
inline constexpr char16_t Copyright[] = u"Copyright \u00A9Mercurel, tutti i diritti riservati";

}
