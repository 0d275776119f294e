/*
 * Tests the MX look-up at three levels: the functions that encode questions and parse replies, the
 * discovery of servers and domains, and whole queries to dnsmasq or to a scripted peer. The byte
 * helpers build replies from the question received, so identifier and question match unless a test
 * spoils them. mxQuery runs the engine's own entry point and returns its result with the Status
 * texts, while LookupMX is called directly where only the questions asked matter. Discovered
 * servers are shared state that outlasts a query, so a ResolverSetup is put in place before
 * queries run.
 */
#include "engine/clsSendMail.h"
#include "netutil/modMXQuery.h"
#include "tests/support/DnsPeers.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/ScriptedTcpControl.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace modMXQuery;

namespace {

QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out.append(static_cast<char>(v));
    return out;
}

QByteArray number16(int value) { return bytes({(value >> 8) & 0xff, value & 0xff}); }

// A name written out in full, with its final zero byte.
QByteArray fullName(const QString& domain) { return EncodeDomainName(domain) + '\0'; }

// The two top bits mark a pointer and the other 14 hold an offset from the start of the message:
// 12 gives C0 0C, 309 gives C1 35. From 0x4000 up the offset would run into the mark.
QByteArray pointer(int offset) { return bytes({0xC0 | (offset >> 8), offset & 0xff}); }

// One resource record: owner, type, class IN, a time to live and the data with its length.
QByteArray record(const QByteArray& owner, int type, const QByteArray& data)
{
    // Ten bytes lie between owner and data, the time to live being 0x0e10, or 3600 seconds. With a
    // two-byte pointer as owner an MX exchanger, after its preference, starts 14 bytes into the
    // record; the looping replies below count on this.
    return owner + number16(type) + number16(1) + bytes({0, 0, 0x0e, 0x10}) + number16(static_cast<int>(data.size()))
        + data;
}

// The default owner points to offset 12, just after the header, where the question's name stands.
QByteArray mxRecord(int preference, const QByteArray& exchanger, const QByteArray& owner = pointer(12))
{
    return record(owner, 15, number16(preference) + exchanger);
}

// The answer to a question: its header with the answer count, the question, the records.
QByteArray answer(const QByteArray& question, int count, const QByteArray& records)
{
    QByteArray reply = question;
    // 0x81 marks a response with recursion desired; 0x80 below adds recursion available and a
    // response code of zero.
    reply[2] = static_cast<char>(0x81);
    reply[3] = static_cast<char>(0x80);
    reply.replace(6, 2, number16(count));
    return reply + records;
}

// What the question asks for, as dotted text.
QString askedFor(const QByteArray& question)
{
    qsizetype position = 12;
    QString name;
    ReadDomainName(question, position, name);
    return name;
}

// Runs the engine's MXQuery and keeps its Status texts.
struct Query {
    QString result;
    QStringList statuses;
};
Query mxQuery(const QString& domain)
{
    IsolatedPlatform setup;
    clsSendMail mail(setup.platform);
    // The spy must listen before MXQuery runs, since the texts are emitted during the call.
    QSignalSpy spy(&mail, &clsSendMail::Status);
    Query query;
    query.result = mail.MXQuery(domain);
    for (const QList<QVariant>& arguments : spy)
        query.statuses << arguments.constFirst().toString();
    return query;
}

// The domain line spares discovery the reverse look-up of the server's name and sets the base
// domain at which the climb ends.
QByteArray resolverFor(const QString& server, const QString& domain = QStringLiteral("example.it"))
{
    return ("nameserver " + server + "\ndomain " + domain + "\n").toLatin1();
}

TEST(MXQuestion, NamesAndQueryBytes)
{
    // The literals are split after a length byte because a hex escape takes in all hex digits that
    // follow, here the first e of example.
    EXPECT_EQ(EncodeDomainName(QStringLiteral("example.it")), QByteArray("\x07" "example" "\x02" "it"));
    EXPECT_EQ(EncodeDomainName(QStringLiteral("mail.example.it")),
        QByteArray("\x04" "mail" "\x07" "example" "\x02" "it"));
    // An empty label is encoded as a zero length, the byte that also ends a name, so a reader
    // would stop after a. IsQueryableDomain has to turn such names down.
    EXPECT_EQ(EncodeDomainName(QStringLiteral("a..b")), bytes({1, 'a', 0, 1, 'b'}));

    const QByteArray query = BuildMXQuery(QStringLiteral("example.it"), 0xABCD);
    EXPECT_EQ(query, bytes({0xAB, 0xCD, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0}) + "\x07" "example" "\x02" "it"
            + bytes({0, 0, 15, 0, 1}));
    // The header's 12 bytes, the final zero and 4 bytes of type and class make 17; the encoded
    // name is 1+7+1+2 = 11.
    EXPECT_EQ(query.size(), 17 + 11);

    // A label may have 63 characters. Four labels of 62 with the dots between them make 251, so .x
    // reaches the limit of 253 for the whole name and .xy passes it.
    const QString label63(63, u'a');
    const struct {
        QString domain;
        bool queryable;
    } rows[] = {
        {label63 + QStringLiteral(".it"), true},
        {label63 + QStringLiteral("a.it"), false},
        {QStringList(4, QString(62, u'b')).join(u'.') + QStringLiteral(".x"), true},
        {QStringList(4, QString(62, u'b')).join(u'.') + QStringLiteral(".xy"), false},
        {QStringLiteral("a..example.it"), false},
        {QStringLiteral(".example.it"), false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(IsQueryableDomain(row.domain), row.queryable) << row.domain.size();
}

// The rows fix these rules: a domain line beats the search line before it, and search gives its
// first entry. Without either, the host name loses its first label, so box.c.example.org gives
// c.example.org and box gives nothing. Only IPv4 servers are kept, one line may name several, and
// the domain's final dot is dropped.
TEST(DnsDiscovery, ResolverFilesGiveServersAndDomain)
{
    const struct {
        const char* contents;
        const char* hostName;
        QStringList servers;
        const char* domain;
    } rows[] = {
        {"nameserver 10.0.0.1\nnameserver 10.0.0.2\nnameserver 10.0.0.3\n", "", {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, ""},
        {"nameserver 10.0.0.1 10.0.0.2\nnameserver 10.0.0.3,10.0.0.4 , 10.0.0.5\n", "",
            {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"}, ""},
        {"nameserver ::1\nnameserver fe80::1%eth0\nnameserver 10.0.0.9\n", "", {"10.0.0.9"}, ""},
        {"# nameserver 10.0.0.1\n; nameserver 10.0.0.2\nnameserver 10.0.0.3 # second\n", "", {"10.0.0.3"}, ""},
        {"search a.example.org b.example.org\ndomain office.example.org\n", "", {}, "office.example.org"},
        {"search a.example.org b.example.org\n", "box.c.example.org", {}, "a.example.org"},
        {"nameserver 10.0.0.1\n", "box.c.example.org", {"10.0.0.1"}, "c.example.org"},
        {"nameserver 10.0.0.1\n", "box", {"10.0.0.1"}, ""},
        {"domain lan\n", "", {}, "lan"},
        {"domain example.org.\n", "", {}, "example.org"},
    };
    for (const auto& row : rows) {
        const DnsConfiguration::Values values =
            DnsConfiguration::parse(row.contents, QString::fromLatin1(row.hostName));
        EXPECT_EQ(shown(values.servers), shown(row.servers)) << row.contents;
        EXPECT_EQ(values.domain, QString::fromLatin1(row.domain)) << row.contents;
    }
}

// The local domain comes from the domain line or else from the first server's name without its
// host label. The base domain is cut from it: office.example.co.uk gives example.co.uk, not co.uk,
// while the single label lan stays as it is.
TEST(DnsDiscovery, LocalAndBaseDomains)
{
    const struct {
        const char* contents;
        const char* serverName;
        const char* localDomain;
        const char* baseDomain;
    } rows[] = {
        {"nameserver 10.0.0.1\ndomain lan\n", "", "lan", "lan"},
        {"nameserver 10.0.0.1\ndomain example.org\n", "", "example.org", "example.org"},
        {"nameserver 10.0.0.1\ndomain office.example.it\n", "", "office.example.it", "example.it"},
        {"nameserver 10.0.0.1\ndomain office.example.co.uk\n", "", "office.example.co.uk", "example.co.uk"},
        {"nameserver 10.0.0.1\n", "ns1.office.example.org", "office.example.org", "example.org"},
        {"nameserver 10.0.0.1\n", "", "", ""},
    };
    for (const auto& row : rows) {
        ResolverSetup setup(row.contents);
        QStringList reverseAsked;
        const QString serverName = QString::fromLatin1(row.serverName);
        // Set after ResolverSetup, whose configuration is reused, so that the reverse look-up is
        // answered and counted here. The lambda refers to locals of this pass, so discovery has to
        // run before the pass ends.
        setSources({setup.configuration(), [&](const QString& address) {
                        reverseAsked << address;
                        return serverName;
                    }});
        DiscoverDnsServers();
        EXPECT_EQ(state().serverCount, 1) << row.contents;
        EXPECT_EQ(state().localDomain, QString::fromLatin1(row.localDomain)) << row.contents;
        EXPECT_EQ(state().baseDomain, QString::fromLatin1(row.baseDomain)) << row.contents;
        // Only a machine without a domain asks for its first server's name.
        EXPECT_EQ(reverseAsked.size(), QByteArray(row.contents).contains("domain") ? 0 : 1) << row.contents;
    }
}

// Takes the shared state through three resolver files: no usable server, then the peer, then
// another address. An empty discovery is not kept, a successful one is.
TEST(DnsDiscovery, WithoutServersTheQueryFailsAndDiscoveryRunsAgain)
{
    ScriptedDnsPeer peer;
    if (!peer.start([](const QByteArray& question) {
            return QList<ScriptedDnsPeer::Datagram>{
                {answer(question, 1, mxRecord(10, fullName(QStringLiteral("mx.example.it"))))}};
        }))
        GTEST_SKIP() << peer.error().toStdString();

    // The only server is IPv6, which parsing leaves out.
    ResolverSetup setup("nameserver ::1\ndomain example.it\n");
    const Query first = mxQuery(QStringLiteral("example.it"));
    EXPECT_EQ(first.result, QString());
    EXPECT_EQ(shown(first.statuses),
        shown(QStringList{QStringLiteral("Performing MX Query, Domain: example.it"), kNoDnsServers}));
    EXPECT_EQ(state().serverCount, 0);

    QFile file(setup.path());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(resolverFor(peer.address()));
    file.close();
    EXPECT_EQ(mxQuery(QStringLiteral("example.it")).result, QStringLiteral("mx.example.it"));

    // Once found, the servers stay for the program's life.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("nameserver 10.255.255.254\n");
    file.close();
    EXPECT_EQ(mxQuery(QStringLiteral("example.it")).result, QStringLiteral("mx.example.it"));
    // Had the file been read again, the list would now hold the new address.
    EXPECT_EQ(shown(state().servers), shown(QStringList{peer.address()}));
}

// The resolver file needs the server's address, so setup is made only after a successful start,
// hence the pointer. Declared last, it is destroyed first, while the server still exists.
struct WithDnsmasq : ::testing::Test {
    void SetUp() override
    {
        // dnsmasq answers with a name's records in the reverse of their order here: the reply
        // holds the preferences 20, 10 (mx10a), 10 (mx10b).
        if (!server.start({QStringLiteral("--mx-host=example.it,mx10b.example.it,10"),
                QStringLiteral("--mx-host=example.it,mx10a.example.it,10"),
                QStringLiteral("--mx-host=example.it,mx20.example.it,20"),
                QStringLiteral("--cname=alias.example.it,example.it"),
                QStringLiteral("--mx-host=ab.it,mx.ab.it,5")}))
            GTEST_SKIP() << server.error().toStdString();
        setup = std::make_unique<ResolverSetup>(resolverFor(server.address()));
    }
    Dnsmasq server;
    std::unique_ptr<ResolverSetup> setup;
};

// Blanks around a name are trimmed, and an empty name stands for the local domain, example.it from
// the resolver file.
TEST_F(WithDnsmasq, AnswersFromARealServer)
{
    const struct {
        const char* domain;
        const char* exchanger;
    } rows[] = {
        // Equal lowest preferences: the earlier record in the reply.
        {"example.it", "mx10a.example.it"},
        // A CNAME before its target's MX records.
        {"alias.example.it", "mx10a.example.it"},
        // No answer for mail.example.it: the parent domain, which has one.
        {"mail.example.it", "mx10a.example.it"},
        {"  ab.it ", "mx.ab.it"},
        {"", "mx10a.example.it"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(mxQuery(QString::fromLatin1(row.domain)).result, QString::fromLatin1(row.exchanger)) << row.domain;
}

TEST_F(WithDnsmasq, StatusTellsTheDomainAndTheFailure)
{
    const Query local = mxQuery(QStringLiteral("   "));
    EXPECT_EQ(shown(local.statuses), shown(QStringList{QStringLiteral("Performing MX Query")}));

    // Four characters are too few, while ab.it with five is looked up in the test above.
    const Query tooShort = mxQuery(QStringLiteral("a.it"));
    EXPECT_EQ(tooShort.result, QString());
    EXPECT_EQ(shown(tooShort.statuses),
        shown(QStringList{QStringLiteral("Performing MX Query, Domain: a.it"), QStringLiteral("No Valid Domain Specified")}));

    // The first label is one character over the limit. value(1) gives an empty string if there is
    // no second text, so the check fails without an out-of-range access.
    const Query tooLong = mxQuery(QString(64, u'a') + QStringLiteral(".example.it"));
    EXPECT_EQ(tooLong.result, QString());
    EXPECT_EQ(tooLong.statuses.value(1), kUnqueryableDomain);
}

// A peer answering every question with nothing, recording what it was asked.
TEST(MXClimb, ParentDomainsAreAskedWhileTheBaseDomainFollows)
{
    ScriptedDnsPeer peer;
    if (!peer.start([](const QByteArray& question) {
            return QList<ScriptedDnsPeer::Datagram>{{answer(question, 0, {})}};
        }))
        GTEST_SKIP() << peer.error().toStdString();
    // After an empty answer the first label is dropped and the rest asked, until the base domain
    // example.it has been asked too. A name outside it, such as other.org, is asked once.
    const struct {
        const char* domain;
        QStringList asked;
    } rows[] = {
        {"mail.example.it", {"mail.example.it", "example.it"}},
        {"a.b.mail.example.it", {"a.b.mail.example.it", "b.mail.example.it", "mail.example.it", "example.it"}},
        // The search for the base domain minds letter case.
        {"Mail.Example.IT", {"Mail.Example.IT"}},
        {"other.org", {"other.org"}},
    };
    // The peer keeps the questions of all rows, so each row looks only at those from here on.
    qsizetype seen = 0;
    for (const auto& row : rows) {
        ResolverSetup setup(resolverFor(peer.address()));
        EXPECT_EQ(LookupMX(QString::fromLatin1(row.domain)).exchanger, QString()) << row.domain;
        QStringList asked;
        const QList<QByteArray> questions = peer.questions();
        for (qsizetype i = seen; i < questions.size(); ++i)
            asked << askedFor(questions.at(i));
        seen = questions.size();
        EXPECT_EQ(shown(asked), shown(row.asked)) << row.domain;
    }

    // One step further would have made co.uk the last question.
    ResolverSetup coUk(resolverFor(peer.address(), QStringLiteral("office.example.co.uk")));
    LookupMX(QStringLiteral("office.example.co.uk"));
    EXPECT_EQ(askedFor(peer.questions().constLast()), QStringLiteral("example.co.uk"));
}

// Six datagrams must be passed over before the good one. The four that carry records have
// preference 1 against its 10, so taking one of them would show in the result.
TEST(MXExchange, OnlyTheServersAnswerToThisQuestionIsTaken)
{
    ScriptedDnsPeer peer;
    // Filled after the peer has started but before the first question; the lambda holds a
    // reference and so sees the final value.
    QString otherAddress;
    if (!peer.start([&](const QByteArray& question) {
            QByteArray otherIdentifier = answer(question, 1, mxRecord(1, fullName(QStringLiteral("wrong-id.example.it"))));
            // XOR with a nonzero value changes the identifier whatever it was.
            otherIdentifier[0] = static_cast<char>(otherIdentifier[0] ^ 0x5a);
            QByteArray otherQuestion = BuildMXQuery(QStringLiteral("other.example.it"), ReadNumber16(question, 0));
            const QByteArray good = answer(question, 1, mxRecord(10, fullName(QStringLiteral("mx.example.it"))));
            // After the bytes come an optional source port and address. The empty datagram and the
            // echoed question, which lacks the response bit, must not end the wait either.
            return QList<ScriptedDnsPeer::Datagram>{
                {otherIdentifier},
                {answer(otherQuestion, 1, mxRecord(1, fullName(QStringLiteral("wrong-question.example.it"))))},
                {answer(question, 1, mxRecord(1, fullName(QStringLiteral("wrong-port.example.it")))), 5353},
                {answer(question, 1, mxRecord(1, fullName(QStringLiteral("wrong-host.example.it")))), 53, otherAddress},
                {QByteArray()},
                {question},
                {good},
            };
        }))
        GTEST_SKIP() << peer.error().toStdString();
    QString reason;
    otherAddress = freeDnsAddress(reason);
    ResolverSetup setup(resolverFor(peer.address()));

    EXPECT_EQ(mxQuery(QStringLiteral("example.it")).result, QStringLiteral("mx.example.it"));
    EXPECT_EQ(mxQuery(QStringLiteral("example.it")).result, QStringLiteral("mx.example.it"));
    const QList<QByteArray> questions = peer.questions();
    ASSERT_EQ(questions.size(), 2);
    EXPECT_NE(questions.at(0).first(2), questions.at(1).first(2)) << "each question has its own identifier";
}

// One server receives and stays silent, the other address has nobody listening; both must end in
// the same text and within the time limit.
TEST(MXExchange, SilenceAndRefusalEndInAReceiveProblem)
{
    ScriptedDnsPeer silent;
    if (!silent.start([](const QByteArray&) { return QList<ScriptedDnsPeer::Datagram>(); }))
        GTEST_SKIP() << silent.error().toStdString();
    QString reason;
    const QString nobody = freeDnsAddress(reason);
    for (const QString& server : {silent.address(), nobody}) {
        ResolverSetup setup(resolverFor(server));
        setReceiveLimit(300);
        QElapsedTimer timer;
        timer.start();
        const Query query = mxQuery(QStringLiteral("example.it"));
        EXPECT_EQ(query.result, QString());
        EXPECT_EQ(query.statuses.value(1), kReceiveProblem) << server.toStdString();
        EXPECT_LT(timer.elapsed(), 2000);
    }
}

TEST(MXReply, CompressedAndLongReplies)
{
    // Exchanger names ending in pointers to the question's domain (offset 12 + 8 = 20).
    const QByteArray question = BuildMXQuery(QStringLiteral("example.it"), 0x11DF);
    // mx10a and mx10b share the lowest preference, so a later equal record must not replace the
    // earlier one.
    const QByteArray compressed = answer(question, 3,
        mxRecord(20, bytes({4}) + "mx20" + pointer(12)) + mxRecord(10, bytes({5}) + "mx10a" + pointer(12))
            + mxRecord(10, bytes({5}) + "mx10b" + pointer(12)));
    MXAnswers found = ParseMXAnswers(compressed, 12, 3);
    EXPECT_EQ(found.error, QString());
    EXPECT_EQ(found.exchanger, QStringLiteral("mx10a.example.it"));

    // A long TXT record pushes the names past offset 255, where pointers need their 14 bits.
    QByteArray longReply = answer(question, 4,
        record(pointer(12), 16, bytes({250}) + QByteArray(250, 't')) + mxRecord(30, fullName(QStringLiteral("far.example.it"))));
    // far.example.it takes 1+3+1+7+1+2+1 = 16 bytes and ends the reply so far. Question, TXT
    // record and MX record have 28, 263 and 30 bytes, so the name starts at 321 - 16 = 305.
    const int farName = static_cast<int>(longReply.size()) - 16;
    ASSERT_GT(farName, 255);
    // Four bytes past the start of far comes example.it, at 309, which completes near. A reader
    // using only the pointer's low byte would go to 53.
    longReply += mxRecord(5, bytes({4}) + "near" + pointer(farName + 4)) + mxRecord(7, pointer(farName));
    found = ParseMXAnswers(longReply, 12, 4);
    EXPECT_EQ(found.error, QString());
    EXPECT_EQ(found.exchanger, QStringLiteral("near.example.it"));

    // Names written out in full, lowest preference last.
    const QByteArray full = answer(question, 2,
        mxRecord(20, fullName(QStringLiteral("mx20.example.it"))) + mxRecord(10, fullName(QStringLiteral("mx10.example.it"))));
    EXPECT_EQ(ParseMXAnswers(full, 12, 2).exchanger, QStringLiteral("mx10.example.it"));
}

// A fault must leave no exchanger, even when a good record came before it, as in the row that
// claims two answers and holds one. The rings also check that reading ends at all.
TEST(MXReply, MalformedRepliesEndOrderly)
{
    const QByteArray question = BuildMXQuery(QStringLiteral("example.it"), 0x11DF);
    // Records start at this offset, so end + 14 is the first exchanger, and a pointer placed there
    // with that value refers to itself. In the ring of two, the pointer at end leads to end + 2
    // and that one back.
    const int end = static_cast<int>(question.size());
    // 0x41 has the top bits 01, neither label nor pointer. The chopped reply claims 9 bytes of
    // data and has 6. For the exchanger beyond its record, the length of 3 covers the preference
    // and the label's length byte, leaving mx outside.
    const struct {
        const char* fault;
        QByteArray reply;
        int answers;
    } rows[] = {
        {"label past the end", answer(question, 1, mxRecord(10, bytes({40}) + "short")), 1},
        {"pointer past the end", answer(question, 1, mxRecord(10, pointer(3000))), 1},
        {"pointer cut in half", question + pointer(12).first(1), 1},
        {"pointer to itself", answer(question, 1, mxRecord(10, pointer(end + 14))), 1},
        {"two pointers in a ring", answer(question, 1, pointer(end + 2) + pointer(end)), 1},
        {"labels in a ring", answer(question, 1, mxRecord(10, bytes({3}) + "abc" + pointer(end + 14))), 1},
        {"label length 64 to 191", answer(question, 1, mxRecord(10, bytes({0x41}) + QByteArray(65, 'a') + '\0')), 1},
        {"data length past the end", answer(question, 1, mxRecord(10, fullName(QStringLiteral("mx.it"))).chopped(3)), 1},
        {"more answers than records", answer(question, 2, mxRecord(10, fullName(QStringLiteral("mx.it")))), 2},
        {"MX data too short", answer(question, 1, record(pointer(12), 15, number16(10))), 1},
        {"exchanger beyond its record", answer(question, 1, record(pointer(12), 15, number16(10) + bytes({2})) + "mx" + '\0'), 1},
        {"header only", question.first(12), 1},
        {"nothing", QByteArray(), 1},
    };
    for (const auto& row : rows) {
        const MXAnswers found = ParseMXAnswers(row.reply, 12, row.answers);
        EXPECT_EQ(found.exchanger, QString()) << row.fault;
        EXPECT_TRUE(found.error.startsWith(QStringLiteral("Malformed MX reply: "))) << row.fault;
    }

    // A peer sending the same replies: the look-up ends with the reason in Status.
    ScriptedDnsPeer peer;
    if (!peer.start([](const QByteArray& question) {
            const int at = static_cast<int>(question.size());
            return QList<ScriptedDnsPeer::Datagram>{{answer(question, 1, mxRecord(10, pointer(at + 14)))}};
        }))
        GTEST_SKIP() << peer.error().toStdString();
    ResolverSetup setup(resolverFor(peer.address()));
    const Query query = mxQuery(QStringLiteral("example.it"));
    EXPECT_EQ(query.result, QString());
    EXPECT_TRUE(query.statuses.value(1).startsWith(QStringLiteral("Malformed MX reply: "))) << shown(query.statuses);
}

}
