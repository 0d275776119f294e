#pragma once

#include <QByteArray>
#include <QString>

// The 8-bit code page the mail engine speaks: Windows-1252, one byte per character.
// A character the code page cannot hold becomes "?".
namespace Ansi {
QByteArray fromUnicode(const QString& text);
QString toUnicode(const QByteArray& bytes);
QString toUnicode(const char* bytes, qsizetype length);
// True when every character of the text has a byte of its own in the code page.
bool canEncode(const QString& text);
}
