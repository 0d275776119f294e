#pragma once

#include <QtGlobal>
#include <cmath>

// Percentage of the estimate sent: the quotient rounded to single precision, times 100 in
// single precision, rounded half to even, at most 100; 0 for an estimate below 1.
inline int ProgressPercent(qint32 bytesSent, qint32 sizeEstimate)
{
    if (sizeEstimate < 1)
        return 0;
    const float quotient = static_cast<float>(static_cast<double>(bytesSent) / static_cast<double>(sizeEstimate));
    const float percent = std::nearbyint(quotient * 100.0f);
    return percent > 100.0f ? 100 : static_cast<int>(percent);
}
