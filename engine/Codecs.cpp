#include "engine/Codecs.h"

QByteArray EncodeBase64Bytes(QByteArray& data) { return data.toBase64(); }
QString EncodeBase64String(const QString& text) { return text; }
QString DecodeBase64String(const QString& str2Decode) { return str2Decode; }
QString UUEncodeLine(const QString& line) { return line; }
