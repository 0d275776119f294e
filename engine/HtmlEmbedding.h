#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

// Rewrites the references to the file name into "cid:" and the content id (the name itself
// when none is given). A reference is the value of a tag's src or background attribute (any
// letter case, quoted or not) that is the name or ends in "/" and the name, the name's letter
// case aside; the whole value is replaced. Every other mention stays as it is: text, links
// (href), styles (url()), comments, and names that merely end in the name (subheader.png for
// header.png). A value that is already the "cid:" reference counts as one. Runs in one pass over
// the text; returns whether any reference was found.
bool EmbedReferences(QString& text, const QString& fileName, const QString& contentId = {});

// The embedding of a send: the message with the references to attached files rewritten, the
// files' embedded flags and the embedding flag of the send.
struct EmbeddedMessage {
    QString text;
    QVector<bool> flags;
    // At least one reference was rewritten.
    bool embedded = false;
};

// Rewrites the references to each attached file (names in list order) inside the tags of an
// HTML message, also by the encoded form of a name that is not ASCII, and sets the flag of each
// file referred to; flags already set stay set. Lines that "cid:" made longer than 998
// characters are broken again. A message that is no HTML, or one without attachments, is left
// as it is.
EmbeddedMessage EmbedAttachedFiles(const QString& message, bool asHTML, const QStringList& fileNames, QVector<bool> flags);
