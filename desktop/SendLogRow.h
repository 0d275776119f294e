#pragma once

#include <QString>

// One row of the history window from one send-log line: the first three ";"-separated pieces
// (date, time, number of mails) and everything after the third ";" as the subject, joined by
// tabs; missing pieces stay empty. Tabs inside a piece become blanks.
QString SendLogRow(const QString& line);
