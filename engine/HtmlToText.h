#pragma once

#include <QString>

// A plain-text reading of an HTML text, for the text part that goes with an HTML message:
// paragraphs, headings, lists and table rows on lines of their own (a blank line between
// paragraphs), <br> as a line break, list items begun with "- ", a link as "text (url)" (only
// the text when it is the url itself, and only the url of a web or mail link), an image as its
// alt text, character references decoded, runs of blanks as one blank outside <pre>; head,
// style, script and comments left out. Lines end with LF.
QString HtmlToPlainText(const QString& html);
