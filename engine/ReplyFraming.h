#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>
#include <QtGlobal>
#include <array>
#include <span>

// How the SMTP and POP3 dialogue's texts are framed and read: where a reply ends, what its code
// is, what an EHLO reply offers, and what may be said and reported of it.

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

// The code of a complete reply: the first three characters of its last line, in capitals
// ("+OK", "-ER" for POP3). The last line is the one that ends the reply, so "250-ok" followed
// by "550 rejected" is a 550.
QString ReplyCode(const QString& reply);

// The codes a step accepts, each step naming its own.
using ReplyCodes = std::span<const QStringView>;
// The replies that let a command go on: the greeting, HELO/EHLO, MAIL FROM, RCPT TO, the
// message and QUIT.
inline constexpr std::array<QStringView, 4> kCommandDone{u"220", u"221", u"250", u"251"};
// The go-ahead for the message data after "DATA".
inline constexpr std::array<QStringView, 1> kDataGoAhead{u"354"};
// The message taken, after its final ".": nothing else counts as acceptance there.
inline constexpr std::array<QStringView, 1> kMessageAccepted{u"250"};
// Status and help replies, which end nothing and answer no command of a transaction.
inline constexpr std::array<QStringView, 2> kStatusReplies{u"211", u"214"};
// The login accepted after "AUTH LOGIN" or "AUTH PLAIN".
inline constexpr std::array<QStringView, 1> kLoginAccepted{u"235"};
// The go-ahead for the handshake after "STARTTLS".
inline constexpr std::array<QStringView, 1> kTlsGoAhead{u"220"};

bool HasCode(ReplyCodes codes, const QString& code);

// The codes of the dialogue that end nothing: a step passes over one that is not its own (a
// status or help reply, or an answer meant for another step), and a reply of such a code
// that comes while no step waits is let go. Any other code ends the session.
bool IsKnownReplyCode(const QString& code);

// A 4xx or 5xx reply to RCPT TO refuses that recipient only; 421 says the server is closing.
bool RefusesRecipient(const QString& code);

// Whether an EHLO reply offers AUTH LOGIN: a "250" reply that names "auth" and "login"
// anywhere, in any case.
bool OffersLogin(const QString& reply);

// Whether an EHLO reply offers the extension: a "250" reply with a line naming it
// ("250-STARTTLS", "250 STARTTLS").
bool OffersExtension(const QString& reply, QStringView keyword);

// What a server's EHLO reply offers, as the session's steps need it. A HELO reply, or a
// refusal, offers nothing.
struct ServerOffers {
    // The mechanisms named by the AUTH line(s), in capitals ("PLAIN", "LOGIN", "XOAUTH2").
    QStringList authMechanisms;
    bool startTls = false;
    // SIZE: offered at all, and the largest message the server takes (0: no limit given).
    bool size = false;
    qint64 sizeLimit = 0;
    bool eightBitMime = false;
    bool smtpUtf8 = false;
    bool pipelining = false;
};
ServerOffers ReadServerOffers(const QString& ehloReply);

// A command line must not hold a line break of its own: it would frame as two commands.
bool HoldsLineBreak(const QString& text);

// The answer to one AUTH LOGIN challenge: base64 of the text's UTF-8 bytes on one line, then
// CR LF. An empty text gives an empty line.
QString LoginAnswer(const QString& text);

// The initial response of AUTH PLAIN: base64 of NUL, the user name, NUL and the password, as
// UTF-8 bytes, on one line without its CR LF.
QString PlainLoginResponse(const QString& username, const QString& password);

// A server may echo what it was sent; its text is reported without the password. The base64
// forms (the AUTH LOGIN answer, and the AUTH PLAIN response with the user name given) are
// hidden wherever they stand, the plain form only where it stands as a word of its own (no
// letter or digit right before or after it), so a short password does not garble the text.
QString HidePassword(const QString& text, const QString& password, const QString& username = {});
// Server text as it may be shown in a status, a failure or a log: the password hidden as
// HidePassword does, and every control character (C0, DEL, C1) written as a visible escape
// ("\x1b" for ESC), so that a server cannot drive the user's terminal. CR LF ending a line stays.
QString ShownServerText(const QString& text, const QString& password, const QString& username = {});

// Text on one line: its lines, without their ends, joined by blanks; blank lines left out.
QString OneLine(const QString& text);

// The enhanced status code of a reply's last line ("5.3.4" in "552 5.3.4 Message too big"),
// empty when it gives none.
QString EnhancedStatusCode(const QString& reply);

// A refusal for the message's size (552, or the enhanced code 5.3.4): the same message meets it
// again on every later try.
bool RefusesForSize(const QString& reply);

// A refusal of a recipient because the transaction holds as many as the server takes (452, or
// the enhanced code 4.5.3): that recipient can go in a further transaction.
bool RefusesForRecipientCount(const QString& reply);

// The server takes no mail before a login or TLS (530): every later mail meets it too.
bool RequiresAuthentication(const QString& reply);
