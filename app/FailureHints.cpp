/*
 * Looks for known English phrases in the engine's explanation and puts the Italian advice for the
 * first one found beneath it; an explanation with none of them passes through unchanged.
 */
#include "app/FailureHints.h"

#include "engine/PendingMessages.h"

#include <array>
#include <utility>

namespace {

const QString kNoLoginMethod = QStringLiteral("The server offers no login method we support");

}

QString ItalianHint(const QString& explanation)
{
    const std::array<std::pair<QString, QString>, 3> hints{{
        {PendingMessages::SpeaksTlsFromFirstByte,
         QStringLiteral("Il server parla TLS dal primo byte: scegliere SSL/TLS (di solito porta 465)")},
        {PendingMessages::NoTlsFromFirstByte,
         QStringLiteral("Il server non parla TLS dal primo byte: scegliere STARTTLS o Nessuna")},
        {kNoLoginMethod,
         QStringLiteral("Il server non offre nessun metodo di accesso che il programma sappia usare")},
    }};
    // The phrase may stand anywhere in the explanation but must match letter case; when two are
    // present, the table's order decides.
    for (const auto& [english, italian] : hints)
        if (explanation.contains(english))
            return italian;
    return {};
}

QString WithItalianHint(const QString& explanation)
{
    const QString hint = ItalianHint(explanation);
    if (hint.isEmpty())
        return explanation;
    QString text = explanation;
    // Trailing line ends go first, so no blank line separates the explanation from its hint.
    while (text.endsWith(u'\n') || text.endsWith(u'\r'))
        text.chop(1);
    return text + QStringLiteral("\n") + hint;
}
