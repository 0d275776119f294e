#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

// Recipients the server refuses for good because it has no such user: such an address will be
// refused by every later run too, so it can go to the exclusion list.

// Whether a server's reply to RCPT TO (its code first, as received: "550 5.1.1 <x@y>: ...",
// continuation lines included) says that the recipient does not exist: a permanent refusal
// with the enhanced code 5.1.1 (or Exchange's 5.1.10, "recipient not found"), or a 550, 551 or
// 553 whose text says user unknown, no such user, mailbox unavailable or does not exist, in any
// letter case. A 5.7.x enhanced code is a refusal by policy (a block, a spam verdict), never an
// unknown user, whatever its text; a 4xx is never one.
bool IsUnknownUserRefusal(const QString& reply);

// Appends the addresses to the exclusion file, creating it: a line "# aggiunti da Vandoro il
// dd/mm/yyyy" first, then one address per line, leaving out the addresses the file already
// holds and repeats among those given (letter case aside). Nothing is written when nothing is
// new. Gives how many were added, or -1 when the file could not be read or written.
int AppendToExclusionList(const QString& path, const QStringList& addresses, const QDateTime& when);
