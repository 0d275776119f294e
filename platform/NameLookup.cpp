/*
 * Wraps the C library's resolver calls, converting names between QString and the 8-bit text those
 * calls take. Each lookup blocks until the system answers, and a failure comes back as empty text
 * or no value, without its reason.
 */
#include "platform/NameLookup.h"

#include "platform/Ansi.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace NameLookup {

namespace {

// Compares whole labels: "host.INVALID." matches, "notinvalid" does not.
bool isInvalidDomain(QString name)
{
    if (name.endsWith(u'.'))
        name.chop(1);
    return name.compare(QLatin1String("invalid"), Qt::CaseInsensitive) == 0
        || name.endsWith(QLatin1String(".invalid"), Qt::CaseInsensitive);
}

}

QString localHostName()
{
    char buffer[256] = {};
    // The last byte is held back and stays zero, so strlen() finds an end even if the name was
    // cut.
    if (gethostname(buffer, sizeof buffer - 1) != 0)
        return {};
    return Ansi::toUnicode(buffer, static_cast<qsizetype>(std::strlen(buffer)));
}

std::optional<std::uint32_t> forwardIPv4(const QString& name)
{
    const QByteArray bytes = Ansi::fromUnicode(name);
    // A zero byte would end the C string early, and a different, shorter name would be looked up.
    if (bytes.isEmpty() || bytes.contains('\0') || isInvalidDomain(name))
        return std::nullopt;

    addrinfo hints {};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo() from listing each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* answer = nullptr;
    if (getaddrinfo(bytes.constData(), nullptr, &hints, &answer) != 0 || answer == nullptr)
        return std::nullopt;

    std::optional<std::uint32_t> address;
    for (const addrinfo* entry = answer; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addr != nullptr
            && entry->ai_addrlen >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
            sockaddr_in in {};
            std::memcpy(&in, entry->ai_addr, sizeof in);
            address = in.sin_addr.s_addr;
            break;
        }
    }
    // The list belongs to the resolver and must be freed; the address was copied out before.
    freeaddrinfo(answer);
    return address;
}

QString reverseName(std::uint32_t address)
{
    sockaddr_in in {};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = address;
    char host[NI_MAXHOST] = {};
    // NI_NAMEREQD makes an address without a name fail instead of coming back as dotted text.
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&in), sizeof in, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) != 0)
        return {};
    return Ansi::toUnicode(host, static_cast<qsizetype>(std::strlen(host)));
}

std::optional<std::uint32_t> parseAddress(const QString& text)
{
    const QByteArray bytes = Ansi::fromUnicode(text);
    if (bytes.contains('\0'))
        return std::nullopt;
    // inet_addr() also takes short forms: "127.1" is 127.0.0.1.
    const in_addr_t address = inet_addr(bytes.constData());
    if (address == INADDR_NONE)
        return std::nullopt;
    return address;
}

}
