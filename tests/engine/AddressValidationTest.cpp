/*
 * Pins down which addresses, domains and IP numbers the validation functions accept, mostly with
 * tables that pair an input with its expected answer. An address check rests on the part after the
 * "@", which may be a domain with a known ending or an IP number. Two levels of strictness live
 * side by side: IsValidEmailAddress is lenient, while IsValidListAddress also refuses forms that
 * the first lets through. A change to one must not move the other.
 */
#include "engine/AddressValidation.h"

#include <gtest/gtest.h>

namespace {

// The local part is hardly judged: it may be empty or hold blanks, quotes and angle brackets.
// Exactly one "@" is needed, and the domain must contain a dot. Blanks around the domain are
// tolerated, but line breaks, tabs and other control characters refuse the address wherever they
// stand. That includes the tested codes from 0x81 to 0x9F, while 0xA0 is allowed.
TEST(AddressValidation, EmailAddresses)
{
    const struct {
        QString address;
        bool valid;
    } cases[] = {
        {"anna@example.com", true},
        {"Anna@Example.It", true},
        {"x@posta.ORG", true},
        {"@example.com", true},
        {"a b<>\"@example.com", true},
        {"anna@com", false},
        {"anna@localhost", false},
        {"anna@example.", true},
        {"anna@example.eu", true},
        {"anna@example.me", true},
        {"anna@example.c", true},
        // Endings the public-suffix list knows beyond the short list of top-level domains.
        {"anna@example.gb", true},
        {"anna@example.xyz", true},
        {"info@negozio.shop", true},
        {"andre@città.it", true},
        {"anna@example.notatld", false},
        {"anna@example.o biz", true},
        {"anna@@example.com", false},
        {"anna@x@example.com", false},
        {"anna.example.com", false},
        {"", false},
        {"anna@ example.com ", true},
        {"anna@192.168.0.1", true},
        {"anna@240.0.0.1", false},
        {"anna@a..com", true},
        {"anna@", false},
        {"anna@   ", false},
        {"anna@example.com\r\n", false},
        {"\r\nanna@example.com", false},
        {"an\tna@example.com", false},
        {QString("anna@example.com") + QChar(0), false},
        {QString("anna@example.com") + QChar(127), false},
        {QString("anna@example.com") + QChar(0x1F), false},
        {QString("carla") + QChar(0x81) + "x@esempio.it", false},
        {QString("carla") + QChar(0x85) + "x@esempio.it", false},
        {QString("carla") + QChar(0x9F) + "x@esempio.it", false},
        {QString("carla") + QChar(0xA0) + "x@esempio.it", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsValidEmailAddress(c.address), c.valid) << c.address.toStdString();
}

// A known ending is not enough without a dot, so "COM" fails, while "co.uk" passes because "uk"
// has a label before it. An empty last label passes too, as in "example.". "1.2.3.4.5" is neither
// an IP number nor a name with a known ending.
TEST(AddressValidation, Domains)
{
    const struct {
        QString domain;
        bool valid;
    } cases[] = {
        {"mail.example.com", true},
        {"COM", false},
        {"server", false},
        {"example.", true},
        {"", false},
        {"   ", false},
        {" smtp.example.it ", true},
        {"smtp.example.tv", true},
        {"smtp.example.tvx", false},
        {"10.0.0.1", true},
        {"240.0.0.1", false},
        {"1.2.3.4.5", false},
        {"mail.example.Com", true},
        // The final label is looked up in the whole list text, blanks included.
        {"example.m a", true},
        // The Kelvin sign folds to "k": "KE" is in the list.
        {QString("example.") + QChar(0x212A) + "e", true},
        {QString("example.") + QChar(0x212A) + "q", false},
        {"negozio.shop", true},
        {"example.app", true},
        {"news.example.london", true},
        {"esempio.co.uk", true},
        {"città.it", true},
        {"xn--citt-3na.it", true},
        // A public suffix alone has no label before it; an ending no list knows is no domain.
        {"shop", false},
        {"co.uk", true},
        {"example.notatld", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsValidDomain(c.domain), c.valid) << c.domain.toStdString();
}

// Only the domain is converted: the accented letter before the "@" stays, and text without an "@"
// is treated as a domain. HoldsNonAsciiLocalPart likewise looks only before the "@", so an
// accented domain alone gives false.
TEST(AddressValidation, InternationalDomainsGoOutInTheirAsciiForm)
{
    EXPECT_EQ(AsciiDomainAddress(QString::fromUtf8("andrè@città.it")), QString::fromUtf8("andrè@xn--citt-3na.it"));
    EXPECT_EQ(AsciiDomainAddress(QString::fromUtf8("città.it")), QStringLiteral("xn--citt-3na.it"));
    // ASCII text keeps every byte, letter case included.
    EXPECT_EQ(AsciiDomainAddress(QStringLiteral("Anna@Esempio.IT")), QStringLiteral("Anna@Esempio.IT"));
    EXPECT_TRUE(HoldsNonAsciiLocalPart(QString::fromUtf8("andrè@città.it")));
    EXPECT_FALSE(HoldsNonAsciiLocalPart(QString::fromUtf8("andre@città.it")));
}

// Four whole numbers are needed, the first up to 239 and the others up to 255. Blanks around a
// number, leading zeros and a sign are accepted; a blank inside a number, an exponent, a hex
// prefix or an empty part is not. Numbers with too many digits must not wrap round into the range.
TEST(AddressValidation, IPAddresses)
{
    const struct {
        QString text;
        bool valid;
    } cases[] = {
        {"0.0.0.0", true},
        {"239.255.255.255", true},
        {"-1.2.3.4", true},
        {"+1.2.3.4", true},
        {"010.1.1.1", true},
        {" 1 . 2 .3. 4 ", true},
        {"240.0.0.1", false},
        {"1.2.3.256", false},
        {"1.256.3.4", false},
        {"1.2.3", false},
        {"1.2.3.4.5", false},
        {"1.2.x.4", false},
        {"1..3.4", false},
        {"1.2.3.", false},
        {"1.2.3.-", false},
        {"1.2.3.1e2", false},
        {"1.2.3.0x1", false},
        {"1.2.3.4 5", false},
        {"99999999999999999999.1.1.1", false},
        {"-99999999999999999999.1.1.1", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsValidIPAddress(c.text), c.valid) << c.text.toStdString();
}

}

TEST(AddressValidation, ListAddressesAreThoseSmtpCarries)
{
    const struct {
        QString address;
        bool valid;
    } cases[] = {
        {"mario.rossi@esempio.it", true},
        {"o'neil+news@esempio.it", true},
        {"\"mario rossi\"@esempio.it", true},
        {QStringLiteral("andr\u00e9@citt\u00e0.it"), true},
        {"Mario Rossi,mario.rossi@esempio.it", false},
        {"mario rossi@esempio.it", false},
        {"mario.rossi@esempio .it", false},
        {"<mario@esempio.it>", false},
        {"\"mario.rossi@esempio.it\"", false},
        {".mario@esempio.it", false},
        {"ma..rio@esempio.it", false},
        {"mario.@esempio.it", false},
        {"mario@esempio..it", false},
        {"mario@esempio.it.", false},
        {"@esempio.it", false},
        {"\"a;b\"@esempio.it", false},
        {"mario@esempio.notatld", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsValidListAddress(c.address), c.valid) << c.address.toStdString();
    // The engine's own check stays as it was.
    EXPECT_TRUE(IsValidEmailAddress("Mario Rossi,mario.rossi@esempio.it"));
}
