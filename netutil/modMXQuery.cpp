#include "netutil/modMXQuery.h"

#include "netutil/HostUtils.h"
#include "platform/NameLookup.h"
#include "platform/PublicSuffix.h"
#include "platform/UdpSocket.h"

#include <QDeadlineTimer>
#include <QRandomGenerator>

namespace modMXQuery {

namespace {

constexpr std::uint16_t kDnsPort = 53;
constexpr int kMaxReply = 2048;
constexpr int kShortestDomain = 5;
constexpr std::uint32_t kNoAddress = 0xFFFFFFFFu;

State& moduleState()
{
    static State state;
    return state;
}

Sources defaultSources() { return {DnsConfiguration::read, HostNameFromAddress}; }

Sources& moduleSources()
{
    static Sources sources = defaultSources();
    return sources;
}

int& receiveLimit()
{
    static int milliseconds = 5000;
    return milliseconds;
}

// The base domain: the registrable domain where the public-suffix list knows one, otherwise
// the last two labels (a single label stands for itself).
QString baseDomainOf(const QString& domain)
{
    const QString registrable = PublicSuffix::registrableDomain(domain);
    if (!registrable.isEmpty())
        return registrable;
    const QStringList pieces = domain.split(u'.');
    if (pieces.size() < 2)
        return domain;
    return pieces.at(pieces.size() - 2) + u'.' + pieces.constLast();
}

// The reply answers the question when it carries the question's identifier and repeats it.
bool answersQuestion(const QByteArray& reply, const QByteArray& question)
{
    constexpr qsizetype kHeader = 12;
    // A datagram without the response bit is a question, even one that repeats ours.
    constexpr char kResponseBit = '\x80';
    return reply.size() >= question.size() && reply.first(2) == question.first(2) && (reply.at(2) & kResponseBit)
        && ReadNumber16(reply, 4) == 1
        && reply.sliced(kHeader, question.size() - kHeader) == question.sliced(kHeader);
}

MXLookup failure(const QString& message) { return {{}, message, {}}; }

}

const State& state() { return moduleState(); }

void setSources(Sources sources)
{
    const Sources defaults = defaultSources();
    if (!sources.configuration)
        sources.configuration = defaults.configuration;
    if (!sources.hostNameFromAddress)
        sources.hostNameFromAddress = defaults.hostNameFromAddress;
    moduleSources() = std::move(sources);
}

void resetState() { moduleState() = State(); }

void setReceiveLimit(int milliseconds) { receiveLimit() = milliseconds; }

void DiscoverDnsServers()
{
    State& s = moduleState();
    const DnsConfiguration::Values found = moduleSources().configuration();
    QString serverText = found.servers.join(u',');
    QString domain = found.domain;

    serverText.replace(u' ', u',');
    if (serverText.endsWith(u','))
        serverText.chop(1);
    s.servers = serverText.split(u',', Qt::SkipEmptyParts);
    s.serverCount = static_cast<qint32>(s.servers.size());

    s.localDomain = domain;
    if (domain.isEmpty() && s.serverCount > 0) {
        // The first server's own name, less its first label, is taken for the machine's domain.
        domain = moduleSources().hostNameFromAddress(s.servers.constFirst());
        const qsizetype dot = domain.indexOf(u'.');
        if (dot >= 0)
            s.localDomain = domain.mid(dot + 1);
    }
    s.baseDomain = baseDomainOf(domain);
}

std::uint32_t ResolveHostAddress(const QString& host)
{
    if (const auto dotted = NameLookup::parseAddress(host))
        return *dotted;
    return NameLookup::forwardIPv4(host).value_or(kNoAddress);
}

MXLookup LookupMX(const QString& domain)
{
    State& s = moduleState();
    s.bestExchanger.clear();
    if (s.serverCount == 0)
        DiscoverDnsServers();
    if (s.serverCount == 0)
        return failure(kNoDnsServers);

    QString query = domain.isEmpty() ? s.localDomain : domain;
    // A final dot only says the name is complete; it is no label of its own.
    if (query.endsWith(u'.'))
        query.chop(1);
    // Each climbing step is a look-up of its own, with its own socket and question.
    for (;;) {
        s.bestExchanger.clear();
        if (query.size() < kShortestDomain)
            return failure(kNoValidDomain);
        s.queryDomain = query;
        if (!IsQueryableDomain(query))
            return failure(kUnqueryableDomain);

        UdpSocket socket;
        if (!socket.isOpen())
            return {};
        const std::uint32_t server = ResolveHostAddress(s.servers.constFirst());
        if (server == kNoAddress)
            return {};
        const auto identifier = static_cast<std::uint16_t>(QRandomGenerator::system()->generate());
        const QByteArray question = BuildMXQuery(query, identifier);
        if (!socket.connectTo(server, kDnsPort) || socket.send(question) <= 0)
            return failure(kSendProblem);

        // Only the server's answer to this very question counts; anything else is passed over
        // while the time lasts.
        const QDeadlineTimer deadline(receiveLimit());
        QByteArray reply;
        for (;;) {
            std::uint32_t from = 0;
            std::uint16_t port = 0;
            if (socket.receive(reply, from, port, kMaxReply, deadline) != UdpSocket::Result::Datagram)
                return failure(kReceiveProblem);
            if (from == server && port == kDnsPort && answersQuestion(reply, question))
                break;
        }

        const int answers = ReadNumber16(reply, 6);
        if (answers != 0) {
            const MXAnswers parsed = ParseMXAnswers(reply, 12, answers);
            if (!parsed.error.isEmpty())
                return failure(parsed.error);
            s.bestExchanger = parsed.exchanger;
            return {parsed.exchanger, {}, parsed.exchangers};
        }
        const qsizetype base = s.baseDomain.isEmpty() ? -1 : query.indexOf(s.baseDomain);
        const qsizetype dot = query.indexOf(u'.');
        if (base <= 0 || dot < 0)
            return {};
        query = query.mid(dot + 1);
    }
}

}
