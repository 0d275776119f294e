/*
 * Predicts the bytes of a send from text lengths and file totals alone, without encoding anything.
 * The two helpers total the address and name lists, and EstimateSize adds the rest as the options
 * call for it. Lengths count UTF-16 units, not encoded bytes.
 */
#include "engine/SizeEstimate.h"

#include <limits>

namespace {

// From the second address on, 6 more are added: two addresses of 10 characters with factor 2 give
// 35 + 41 = 76.
qint64 addressTerms(const QStringList& addresses, qint64 perAddressFactor)
{
    qint64 sum = 0;
    for (qsizetype i = 0; i < addresses.size(); ++i)
        sum += perAddressFactor * addresses.at(i).size() + 15 + (i > 0 ? 6 : 0);
    return sum;
}

qint64 nameTerms(const QStringList& names)
{
    qint64 sum = 0;
    for (const QString& name : names)
        sum += name.size() + 11;
    return sum;
}

}

qint32 EstimateSize(const SizeEstimateInput& in)
{
    qint64 size = 93 + in.from.size();
    if (in.useAuthentication) {
        size += in.from.size() + 25;
        // Base64 makes four characters of three bytes; the division rounds down, so 10 characters
        // count as 13.
        if (!in.username.isEmpty())
            size += qint64(in.username.size()) * 4 / 3;
        if (!in.password.isEmpty())
            size += qint64(in.password.size()) * 4 / 3;
    }
    size += addressTerms(in.recipients, 2) + addressTerms(in.ccRecipients, 2);
    size += nameTerms(in.recipientNames) + nameTerms(in.ccNames);
    size += addressTerms(in.bccRecipients, 1);
    if (!in.fromDisplayName.isEmpty())
        size += in.fromDisplayName.size() + 3;
    size += in.from.size();
    if (!in.replyToAddress.isEmpty())
        size += in.replyToAddress.size() + 14;
    size += in.subject.size() + in.message.size();
    if (in.mime) {
        size += 64;
        if (in.asHTML && !in.contentBase.isEmpty())
            size += 18 + in.contentBase.size();
        if (in.receipt)
            size += in.fromDisplayName.size() + 36 + in.from.size();
    }
    // The reading goes as a part of its own inside multipart/alternative: its header and the
    // boundaries around it.
    if (in.mime && in.textAlternativeBytes > 0)
        size += in.textAlternativeBytes + 180;
    if (in.attachmentCount > 0) {
        const qint64 b = in.totalFileSize;
        const qint64 n = in.totalNameLength;
        const qint64 a = in.attachmentCount;
        // For 100 bytes this gives 132 + 1 = 133; the line terms below then add 2 with MIME, or 6
        // without.
        size += b / 3 * 4 + (b % 3) * 4 / 3;
        if (in.mime)
            size += 2 * (b / 57) + 42 + 2 * n + 182 * a + 290;
        else
            size += 3 * (b / 45) + n + 20 * a;
    }
    // Without the cap a huge total could turn negative in the cast, and ProgressPercent would then
    // stay at 0.
    return size > std::numeric_limits<qint32>::max() ? std::numeric_limits<qint32>::max() : static_cast<qint32>(size);
}
