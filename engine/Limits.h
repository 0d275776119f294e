#pragma once

#include <QtGlobal>

// List positions and counters are 16-bit signed: a list with more entries is refused whole.
inline constexpr qsizetype kMaxListEntries = 32767;

// The longest line SMTP carries, without its CR LF: message text and header lines alike.
inline constexpr qsizetype kMaxLineLength = 998;
