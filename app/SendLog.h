#pragma once

#include <QString>

class QDateTime;

// The send log, one line per run, written by both front ends and read by the history window.

// One path for its writer, the "File di log" button and the history window:
// "<program folder>/sendlog.log" when the program folder is writable (or the log there already
// is), otherwise "<user's data folder>/Vandoro/sendlog.log" (~/.local/share/Vandoro), the folder
// being created when needed.
// The environment variable VANDORO_SENDLOG_DIR, when set, takes the place of the program
// folder (tests and scripts use it to keep the log out of the build tree).
QString SendLogPath();

// One run record without its line end: "dd/mm/yyyy;hh.mm.ss;count;subject", all from the one
// time given. CR, LF and tab in the subject become blanks, so the record stays one line.
QString FormatSendLogRecord(const QDateTime& when, int count, const QString& subject);

// Appends the run record and CR LF to the send log in Windows-1252, creating the file. False,
// with a short Italian text in errorText, when the log cannot be opened or written.
bool WriteSendLog(int count, const QString& subject, const QDateTime& when, QString* errorText = nullptr);
