#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>

// The bytes of an MX question and the reading of its answer. Positions are byte offsets into
// the received datagram; nothing here reads outside it.
namespace modMXQuery {

// Per label of the domain, one byte with the label's length and the label's bytes (8-bit code
// page); no final zero. An empty label gives a zero length byte.
QByteArray EncodeDomainName(const QString& domain);

// True when the domain can be written into a question: labels of 1 to 63 bytes, at most 253
// characters in all. Longer labels would need a length byte that reads as something else.
bool IsQueryableDomain(const QString& domain);

// The whole question: identifier, a standard query asking for recursion, one question of type
// MX, class IN. 17 bytes plus the encoded name.
QByteArray BuildMXQuery(const QString& domain, std::uint16_t identifier);

// The 16-bit number in network order at the position (the caller makes sure it is inside).
std::uint16_t ReadNumber16(const QByteArray& reply, qsizetype position);

// Reads the name at the position, appends its labels joined by "." to name, and moves the
// position past the name as it stands there (past its zero byte or its first compression
// pointer). A length byte with its two top bits set is a pointer with a 14-bit offset.
// Returns empty text on success, otherwise what is wrong with the reply; then neither the
// position nor the name has changed.
QString ReadDomainName(const QByteArray& reply, qsizetype& position, QString& name);

struct MXAnswers {
    // The exchanger with the lowest preference, the earlier record winning ties; empty when
    // the reply holds no MX record with a name.
    QString exchanger;
    // What is wrong with the reply, or empty text.
    QString error;
    // Every exchanger with a name, by preference (lowest first, the earlier record first among
    // equals), each once.
    QStringList exchangers;
};

// Walks the reply from the question at the position: skips the question, then every answer
// record by its length, taking the preference and exchanger of each MX record.
MXAnswers ParseMXAnswers(const QByteArray& reply, qsizetype position, int answerCount);

}
