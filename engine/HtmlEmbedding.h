#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

// Rewrites every reference to the file name that lies inside a tag into "cid:" and the content
// id (the name itself when none is given), replacing the attribute value up to the end of the
// name (a folder part included). A mention
// outside any tag stays. Runs in one pass over the text.
//
// Returns false, leaving text unchanged, when a reference inside a tag has no "=" between the
// tag's "<" and the reference. rewritten tells whether any reference was rewritten.
bool EmbedReferences(QString& text, const QString& fileName, bool& rewritten, const QString& contentId = {});

// The embedding of a send: the message with the references to attached files rewritten, the
// files' embedded flags and the embedding flag of the send.
struct EmbeddedMessage {
    QString text;
    QVector<bool> flags;
    // At least one reference was rewritten.
    bool embedded = false;
    // The embedding was refused: a reference to refusedName inside a tag has no "=" before it.
    // text and flags are then unchanged.
    bool refused = false;
    QString refusedName;
};

// Rewrites the references to each attached file (names in list order) inside the tags of an
// HTML message, also by the encoded form of a name that is not ASCII, and sets the flag of each
// file referred to; flags already set stay set. Lines that "cid:" made longer than 998
// characters are broken again. A message that is no HTML, or one without attachments, is left
// as it is.
EmbeddedMessage EmbedAttachedFiles(const QString& message, bool asHTML, const QStringList& fileNames, QVector<bool> flags);
