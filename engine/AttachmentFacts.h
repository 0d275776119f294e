#pragma once

#include <QString>
#include <QStringList>
#include <QVector>
#include <QtGlobal>

// What the composer and the size estimate need to know of the attached files, worked out once
// when the list is set.
struct AttachmentFacts {
    int count = 0;
    // The text after the last "/" of each path.
    QStringList fileNames;
    // Set by the embedding of a send, cleared only by a new list.
    QVector<bool> embedded;
    qint64 totalFileSize = 0;
    qint64 totalNameLength = 0;
};

// The facts of the files at the paths, in list order, with every embedded flag cleared. False
// when a path names no ordinary file (a path holding NUL included): the facts then stop there,
// the names after it staying empty, while count is still the length of the list.
bool LookUpAttachments(const QStringList& paths, AttachmentFacts& facts);
