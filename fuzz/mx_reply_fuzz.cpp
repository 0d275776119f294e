// Any datagram read as the answer to an MX question ends in a name or an error text, never
// outside the reply or in a loop; a name read leaves the position just past it, a name refused
// leaves position and name as they were.
#include "fuzz/FuzzCheck.h"
#include "netutil/MXReply.h"

namespace {

void checkName(const QByteArray& reply, qsizetype start)
{
    qsizetype position = start;
    const QString prefix = QStringLiteral("mx.");
    QString name = prefix;
    const QString error = modMXQuery::ReadDomainName(reply, position, name);
    if (!error.isEmpty()) {
        FUZZ_CHECK(position == start && name == prefix);
        return;
    }
    // Past a zero byte or a two-byte pointer, inside the reply. A name is at most 255 bytes with
    // its final zero: in place, at most 254 bytes of labels, then that zero or a pointer to the
    // rest (which holds at least the zero), so 255 or 256 bytes.
    FUZZ_CHECK(position > start && position <= reply.size());
    FUZZ_CHECK(name.startsWith(prefix) && name.size() - prefix.size() <= 254);
    const unsigned char last = static_cast<unsigned char>(reply.at(position - 1));
    const bool endsInPointer = position - start >= 2
        && (static_cast<unsigned char>(reply.at(position - 2)) & 0xC0) == 0xC0;
    FUZZ_CHECK(last == 0 || endsInPointer);
    FUZZ_CHECK(position - start <= (endsInPointer ? 256 : 255));
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 2048)
        return 0;
    const QByteArray reply = fuzz::bytes(data, size);
    const int answers = size >= 8 ? modMXQuery::ReadNumber16(reply, 6) : 1;
    const modMXQuery::MXAnswers found = modMXQuery::ParseMXAnswers(reply, 12, answers);
    // A failure carries no exchanger, and an exchanger is a name of at most 254 characters.
    FUZZ_CHECK(found.error.isEmpty() || found.exchanger.isEmpty());
    FUZZ_CHECK(found.exchanger.size() <= 254);

    for (qsizetype start = 0; start < reply.size() && start < 64; ++start)
        checkName(reply, start);
    checkName(reply, -1);
    checkName(reply, reply.size());
    return 0;
}
