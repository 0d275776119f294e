#pragma once

#include <QByteArray>
#include <QString>

// The message text as the engine sends it: every line end is CR LF (a bare CR or LF becomes
// one), lines that begin with "." get a second ".", and lines longer than 998 characters are
// broken after a blank where there is one; a piece cut off that begins with "." gets a second
// "." too.
QString PrepareMessageText(const QString& text);

// The bytes of a prepared text and the label they go out with.
struct EncodedMessageText {
    QByteArray bytes;
    // "iso-8859-1", "windows-1252" (a byte from 0x80 to 0x9F occurs) or "utf-8".
    QString charset;
    // A byte above 126 occurs.
    bool eightBit = false;
};

// Windows-1252 bytes when the code page holds every character; otherwise UTF-8, with lines
// broken again so that none passes 998 bytes.
EncodedMessageText EncodeMessageText(const QString& prepared);
