#pragma once

#include <QString>
#include <QtGlobal>

// A reply longer than this, complete or still growing, ends the session.
constexpr qsizetype kMaxReplyLength = 64 * 1024;

// Length of the first complete server reply at the start of the text, 0 while it is
// incomplete. A reply ends with the first line that is not an SMTP continuation line
// ("250-..."), so a multi-line SMTP reply counts once and a POP3 "+OK"/"-ERR" line on its own.
// lineStart and searched carry over what earlier calls found in the same growing text, so each
// arrival is scanned once: the lines before lineStart are continuation lines, and the text
// from lineStart up to searched holds no line end. Both start at 0 and are set back to 0 when
// a complete reply is found, which the caller then removes from the front of the text.
qsizetype CompleteReplyLength(const QString& received, qsizetype& lineStart, qsizetype& searched);

// Percentage of the estimate sent: the quotient rounded to single precision, times 100 in
// single precision, rounded half to even, at most 100; 0 for an estimate below 1.
int ProgressPercent(qint32 bytesSent, qint32 sizeEstimate);

// The answer to one AUTH LOGIN challenge: base64 of the text on one line, then CR LF.
// An empty text gives an empty line.
QString LoginAnswer(const QString& text);
