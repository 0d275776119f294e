/*
 * Checks how {{field}} marks in a text are replaced with one reader's values under each kind of
 * escaping. A table pairs a template and a name with the expected result, and the other values
 * come from a fixed reader.
 */
#include "app/MergeFields.h"
#include "tests/support/QtPrinters.h"

#include <gtest/gtest.h>

namespace {

// The names and values are parallel lists; the last value is a null string, which merges as
// nothing.
MergeValues reader(const QString& name)
{
    MergeValues values;
    values.address = QStringLiteral("zoe@example.org");
    values.addressColumn = QStringLiteral("Posta");
    values.fieldNames = {QStringLiteral("Nome"), QStringLiteral("Citt\u00e0"), QStringLiteral("Vuoto")};
    values.values = {name, QStringLiteral("Forl\u00ec"), QString()};
    return values;
}

// Each text merged for one reader, as the subject (as is), the HTML letter and
// a link take it.
TEST(MergeFields, TextsWithFieldsComeOutAsRecorded)
{
    struct Case {
        QString text;
        QString name;
        MergeEscape escape;
        QString merged;
    };
    // The value itself holds {{Nome}}, which must come out as text: inserted values are not
    // searched for fields again.
    const QString odd = QStringLiteral("D'Angelo & <Figli> \"s\u00e0s\" \U0001F600 {{Nome}}");
    // Escaping applies to the inserted values and leaves the template's own markup and "&" alone.
    // Field names match without regard to case or surrounding spaces, while unknown, empty or
    // unclosed marks stay as written. Percent escaping works on UTF-8 bytes, so the accented
    // letter gives %C3%A0.
    const Case cases[] = {
        {"Notizie per {{Nome}}", "Lettore 00001", MergeEscape::None, "Notizie per Lettore 00001"},
        {"<p>Caro {{Nome}},</p>", odd, MergeEscape::Html,
            QStringLiteral("<p>Caro D'Angelo &amp; &lt;Figli&gt; "
                           "&quot;s\u00e0s&quot; \U0001F600 {{Nome}},</p>")},
        {"Caro {{Nome}}", odd, MergeEscape::None, "Caro " + odd},
        {"https://example.org/?n={{Nome}}&c={{citt\u00e0}}", odd, MergeEscape::Percent,
            "https://example.org/"
            "?n=D%27Angelo%20%26%20%3CFigli%3E%20%22s%C3%A0s%22%20%F0%9F%98%80%20%"
            "7B%7BNome%7D%7D"
            "&c=Forl%C3%AC"},
        {"{{ nome "
         "}}|{{EMAIL}}|{{posta}}|{{Vuoto}}|{{Ignoto}}|{{}}|{{{Nome}}}|{{Nome}}{{"
         "Nome}}|{{Nome",
            "N", MergeEscape::None, "N|zoe@example.org|zoe@example.org||{{Ignoto}}|{{}}|{N}|NN|{{Nome"},
        {"", "N", MergeEscape::Html, ""},
        {"senza campi & basta", "N", MergeEscape::Html, "senza campi & basta"},
        {"<p>{{Nome}}</p>", "", MergeEscape::Html, "<p></p>"},
        {"a\r\n{{Nome}}\n.b", QString(1200, u'x') + "\n.y", MergeEscape::Html,
            "a\r\n" + QString(1200, u'x') + "\n.y\n.b"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(shown(MergeText(c.text, reader(c.name), c.escape)), shown(c.merged)) << shown(c.text);
}

} // namespace
