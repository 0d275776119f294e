#pragma once

#include <QObject>
#include <QSslSocket>
#include <QString>

// Whether a server speaks TLS from its first byte: a TLS handshake on a connection of its own,
// dropped as soon as its outcome is known. Nothing is ever sent over that connection, so the
// server's certificate is not checked here; the session's own handshake checks it.
class TlsProbe : public QObject {
    Q_OBJECT
public:
    enum Outcome { Pending, SpeaksTls, NotTls };

    explicit TlsProbe(QObject* parent = nullptr);
    ~TlsProbe() override;

    // Starts connecting and returns at once; the outcome changes once, as events run.
    void start(const QString& host, int port);
    Outcome outcome() const { return m_outcome; }

private:
    void finish(Outcome outcome);

    QSslSocket m_socket;
    Outcome m_outcome = Pending;
};
