#pragma once

#include <QString>

// Rewrites every reference to the file name that lies inside a tag into "cid:" and the name,
// replacing the attribute value up to the end of the name (a folder part included). A mention
// outside any tag stays. Runs in one pass over the text.
//
// Returns false, leaving text unchanged, when a reference inside a tag has no "=" anywhere
// before it. rewritten tells whether any reference was rewritten.
bool EmbedReferences(QString& text, const QString& fileName, bool& rewritten);
