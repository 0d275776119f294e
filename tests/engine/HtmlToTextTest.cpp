/*
 * Feeds short HTML fragments to HtmlToPlainText and compares each result with the exact text
 * expected, line breaks and leading spaces included.
 */
#include "engine/HtmlToText.h"
#include "tests/support/QtPrinters.h"

#include <gtest/gtest.h>

TEST(HtmlToText, ParagraphsBreaksLinksAndReferences)
{
    const struct {
        QString html, text;
    } cases[] = {
        {"<p>Uno</p><p>Due</p>", "Uno\n\nDue"},
        {"<html><head><title>T</title><style>p{color:red}</style></head><body>\n  <p>Ciao\n   a tutti</p>\n</body></html>",
         "Ciao a tutti"},
        {"Riga uno<br>Riga due<br/><br />Riga quattro", "Riga uno\nRiga due\n\nRiga quattro"},
        {"<a href=\"https://esempio.it/via\">Cancellati</a> qui", "Cancellati (https://esempio.it/via) qui"},
        {"<a href=\"https://esempio.it\">https://esempio.it</a>", "https://esempio.it"},
        {"<a href=\"mailto:info@esempio.it\">info@esempio.it</a>", "info@esempio.it"},
        {"<a href=\"#sopra\">Torna su</a>", "Torna su"},
        {"<a href='https://x.it/a?b=1&amp;c=2'><img src=\"cid:logo.gif\" alt=\"Logo\"></a>", "Logo (https://x.it/a?b=1&c=2)"},
        {"Perch&eacute; &egrave; &#8364;5 &#x2014; &lt;b&gt; &amp;amp; &nbsp;x &bogus;", QStringLiteral("Perché è €5 — <b> &amp;  x &bogus;")},
        {"<ul><li>uno</li><li>due</li></ul>Fine", "- uno\n- due\n\nFine"},
        {"<table><tr><td>A</td><td>B</td></tr><tr><td>C</td></tr></table>", "A B\nC"},
        {"<!-- <p>nascosto</p> -->Visto a < b", "Visto a < b"},
        {"<pre>  a\n    b</pre>", "  a\n    b"},
        {"<div>x</div><div>y</div>", "x\ny"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shown(HtmlToPlainText(c.html)), shown(c.text)) << shown(c.html);
}
