#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// Base64 (RFC 2045 lines of 76 characters, every output ending in CR LF) and UUencode lines.

// The caller's array must hold at least one byte; it is lengthened with zero bytes to a
// multiple of 3.
QByteArray EncodeBase64Bytes(QByteArray& data);
// Base64 of the text's Windows-1252 bytes, ending in CR LF; empty text gives empty text.
QString EncodeBase64String(const QString& text);
// Text from base64; anything that is not base64 (line breaks and blanks included) gives empty text.
QString DecodeBase64String(const QString& str2Decode);
// One UUencoded line of at most 63 characters; a longer line gives empty text.
QString UUEncodeLine(const QString& line);
// The same for bytes: one UUencoded line of at most 63 bytes; more give an empty result.
QByteArray UUEncodeBytes(QByteArrayView bytes);
