/*
 * Linear scans over one string list serve both lookup and order, so adding a known message again
 * neither moves nor respells it.
 */
#include "engine/PendingErrors.h"

void PendingErrors::add(const QString& message)
{
    if (!m_messages.contains(message, Qt::CaseInsensitive))
        m_messages.append(message);
}

void PendingErrors::remove(const QString& message)
{
    for (qsizetype i = 0; i < m_messages.size(); ++i) {
        if (m_messages.at(i).compare(message, Qt::CaseInsensitive) == 0) {
            // One removal is enough, since add never stores a second spelling.
            m_messages.removeAt(i);
            return;
        }
    }
}

QString PendingErrors::explanation() const
{
    QString text;
    for (const QString& message : m_messages)
        text += message + QStringLiteral("\r\n");
    return text;
}
