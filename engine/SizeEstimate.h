#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

// What the estimate of a message's size counts.
struct SizeEstimateInput {
    QString from;
    QString fromDisplayName;
    QString replyToAddress;
    QString subject;
    QString message;
    QString contentBase;
    QString username;
    QString password;
    QStringList recipients;
    QStringList recipientNames;
    QStringList ccRecipients;
    QStringList ccNames;
    QStringList bccRecipients;
    bool useAuthentication = false;
    bool mime = true;
    bool asHTML = false;
    bool receipt = false;
    // The bytes of the plain-text reading sent beside an HTML message; 0 without one.
    qint64 textAlternativeBytes = 0;
    int attachmentCount = 0;
    qint64 totalFileSize = 0;
    qint64 totalNameLength = 0;
};

// The bytes the whole dialogue is expected to carry, against which progress is measured.
// Summed in 64 bits and capped to the largest 32-bit value.
qint32 EstimateSize(const SizeEstimateInput& in);
