#pragma once

#include "engine/Limits.h"

#include <QDateTime>
#include <QString>
#include <array>

// The texts of the message header block, made without a connection.

// CR and LF become blanks, so that a value can never start a header line of its own.
QString HeaderSafe(const QString& text);

// The text between double quotes, with every double quote and backslash inside escaped by a
// backslash; CR and LF become blanks.
QString QuotedHeaderString(const QString& text);

// The text that stands for an attachment in its Content-ID and in the "cid:" references to it:
// the name's UTF-8 bytes, each that a message identifier cannot hold (blanks, control
// characters, specials, "%", bytes above 127) percent-encoded, so that both sides are the same
// printable ASCII text: "logo.gif" stays, "my logo.png" becomes "my%20logo.png".
QString ContentIdText(const QString& fileName);

// A file name parameter of a part header ("name", "filename"): a name of printable ASCII as a
// quoted string, name="logo.gif"; any other name (control characters, bytes above 127) in the
// form for 8-bit parameter values,
// name*=utf-8''%C5%82%C3%B3d%C5%BA.gif.
QString FileNameParameter(const QString& attribute, const QString& fileName);

// The header form of a display name or subject. CR and LF become blanks. Text whose Windows-1252
// bytes are all printable (32 to 126, or a tab) stays as it is (quoted when quote is true), as long as that form fits in room, the characters
// its header line leaves for it. Other text becomes encoded words of 42 characters each, joined
// by CR LF and a tab: labelled "ISO-8859-1", or "windows-1252" for a word holding a byte from
// 0x80 to 0x9F. Text that Windows-1252 cannot hold becomes "UTF-8" words of at most 45 bytes
// that never split a character.
QString EncodeHeaderText(const QString& text, bool quote, qsizetype room = kMaxLineLength);

// "Wed, 15 Jan 2025 09:07:03 +0100": day and month names from the tables (index 1 = Sunday,
// index 1 = January).
QString FormatMessageDate(const QDateTime& local, const std::array<QString, 8>& dayNames,
                          const std::array<QString, 13>& monthNames, const QString& zoneOffset);

// "----_=_NextPart_000_" + the day number since 30 December 1899 + "." + the fraction of the day
// times 10^8, both in 8 upper-case hexadecimal digits.
QString MessageBoundary(const QDateTime& local);

// The time part of a Message-ID: year, month, day, hours, minutes, seconds, milliseconds, ".".
QString MessageIdStamp(const QDateTime& utc);

// The host part of a Message-ID: the looked-up name, else the server's name, else the domain
// of the sender address, else "localhost"; never empty.
QString MessageIdHost(const QString& lookedUp, const QString& remoteHost, const QString& from);
