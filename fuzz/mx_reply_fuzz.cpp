// libFuzzer target: any datagram, read as the answer to an MX question, must end in a name or
// an error text, never outside the reply or in a loop.
#include "netutil/MXReply.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 2048)
        return 0;
    const QByteArray reply(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const int answers = size >= 8 ? modMXQuery::ReadNumber16(reply, 6) : 1;
    const modMXQuery::MXAnswers found = modMXQuery::ParseMXAnswers(reply, 12, answers);
    // A failure carries no exchanger.
    if (!found.error.isEmpty() && !found.exchanger.isEmpty())
        __builtin_trap();
    return 0;
}
