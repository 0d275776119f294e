#pragma once

#include <QString>
#include <QStringList>

// The engine's ordered set of distinct messages. A message is its own key, compared without
// regard to letter case, and keeps the position at which it was first added.
class PendingErrors {
public:
    void add(const QString& message);
    void remove(const QString& message);
    void clear() { m_messages.clear(); }
    int count() const { return static_cast<int>(m_messages.size()); }
    const QStringList& messages() const { return m_messages; }
    // Every message followed by CR LF, in order.
    QString explanation() const;

private:
    QStringList m_messages;
};
