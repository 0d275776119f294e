#pragma once

// The program's version record: the one place that holds its version numbers and copyright.
namespace VersionRecord {

inline constexpr int Major = 1;
inline constexpr int Minor = 0;
inline constexpr int Revision = 0;
inline constexpr char16_t Copyright[] = u"Copyright \u00A9Mercurel, tutti i diritti riservati";

}
