#include "app/FailureHints.h"
#include "engine/PendingMessages.h"

#include <gtest/gtest.h>

namespace {

// The engine's explanation comes with its lines ending in CR LF, possibly among other errors;
// the hint follows it on a line of its own.
TEST(FailureHints, SecurityMismatchesGetTheirItalianAdvice)
{
    EXPECT_EQ(WithItalianHint(PendingMessages::SpeaksTlsFromFirstByte + QStringLiteral("\r\n")),
              PendingMessages::SpeaksTlsFromFirstByte
                  + QStringLiteral("\nIl server parla TLS dal primo byte: scegliere SSL/TLS (di solito porta 465)"));
    EXPECT_EQ(ItalianHint(QStringLiteral("Invalid Remote Port\r\n") + PendingMessages::NoTlsFromFirstByte),
              QStringLiteral("Il server non parla TLS dal primo byte: scegliere STARTTLS o Nessuna"));
    EXPECT_FALSE(ItalianHint(QStringLiteral("The server offers no login method we support (offered: XOAUTH2)\r\n"))
                     .isEmpty());
    const QString other = QStringLiteral("550 5.7.1 Relay access denied\r\n");
    EXPECT_EQ(WithItalianHint(other), other);
}

}
