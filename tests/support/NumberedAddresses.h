#pragma once

#include <QString>
#include <QStringList>

// A list of n addresses u1@esempio.it ... un@esempio.it, in order.
inline QStringList numbered(int n)
{
    QStringList list;
    for (int i = 1; i <= n; ++i)
        list.append(QStringLiteral("u%1@esempio.it").arg(i));
    return list;
}
