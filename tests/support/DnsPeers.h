#pragma once

#include "platform/DnsConfiguration.h"

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

// DNS peers for the MX look-up. Questions go to port 53, so every peer takes a loopback
// address of its own (127.53.x.y) with port 53; that needs the right to bind low ports.

// A loopback address whose port 53 is free, or empty text; reason then says why.
QString freeDnsAddress(QString& reason);

// A real DNS server: Debian's dnsmasq answering from its own records only.
class Dnsmasq {
public:
    ~Dnsmasq() { stop(); }
    // Records are dnsmasq options such as "--mx-host=example.it,mx.example.it,10".
    bool start(const QStringList& records);
    void stop();
    QString address() const { return m_address; }
    QString error() const { return m_error; }

private:
    QProcess m_process;
    QString m_address;
    QString m_error;
};

// A UDP peer on port 53 that answers each question with hand-made datagrams, from its own
// address and port or from others. It runs on a thread of its own, since the look-up blocks
// the test's thread while it waits.
class ScriptedDnsPeer {
public:
    // Sent from port 53 of the peer's address unless another port or address is given.
    struct Datagram {
        Datagram(QByteArray bytes, int fromPort = 53, QString fromAddress = {})
            : bytes(std::move(bytes)), fromPort(fromPort), fromAddress(std::move(fromAddress))
        {
        }
        QByteArray bytes;
        int fromPort;
        QString fromAddress;
    };
    using Responder = std::function<QList<Datagram>(const QByteArray& question)>;

    ~ScriptedDnsPeer() { stop(); }
    bool start(Responder responder);
    void stop();
    QString address() const { return m_address; }
    QString error() const { return m_error; }
    QList<QByteArray> questions() const;

private:
    void run();

    Responder m_responder;
    QString m_address;
    QString m_error;
    int m_fd = -1;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    QList<QByteArray> m_questions;
};

// Points the MX look-up at a resolver file of the test's own and starts it afresh; puts the
// previous configuration back when it ends.
class ResolverSetup {
public:
    explicit ResolverSetup(const QByteArray& contents);
    ~ResolverSetup();
    QString path() const;
    // Reads the test's resolver file as a machine whose own name holds no domain, so that
    // the results do not depend on the name of the machine the tests run on.
    std::function<DnsConfiguration::Values()> configuration() const;

private:
    QTemporaryDir m_dir;
    QString m_previousFile;
};
