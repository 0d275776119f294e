#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QTcpServer>
#include <functional>

class QTcpSocket;

// A TCP peer on a free loopback port that follows a script, for the faults a real server
// will not produce: odd greetings, silence, replies cut into pieces, garbage, dropped
// connections, endless replies. It lives in the test's own thread and runs while the engine
// lets events run inside its waits.
class ScriptedPeer : public QObject {
    Q_OBJECT
public:
    // Bytes written after a pause; close ends the connection after them, reset breaks it off
    // with a TCP reset, stopReading leaves everything that comes afterwards unread (a server
    // that hangs while the client is still sending).
    struct Step {
        QByteArray bytes;
        int delayMs = 0;
        bool close = false;
        bool reset = false;
        bool stopReading = false;
    };
    using Steps = QList<Step>;
    // What the peer does with each line it receives (the line keeps its line end).
    using Responder = std::function<Steps(const QByteArray& line)>;

    explicit ScriptedPeer(QObject* parent = nullptr);
    ~ScriptedPeer() override;

    bool listen();
    int port() const;

    // Sent when a client connects; empty steps mean silence.
    void setGreeting(Steps steps) { m_greeting = std::move(steps); }
    void setResponder(Responder responder) { m_responder = std::move(responder); }

    int connectionCount() const { return m_connectionCount; }
    // Every line received so far, over all connections, with line ends.
    QList<QByteArray> lines() const { return m_lines; }
    QByteArray received() const { return m_received; }
    // Lets events run until a line equal to the text (without its line end) has come.
    bool waitForLine(const QByteArray& text, int maxMs = 3000) const;

    static Steps say(const QByteArray& bytes) { return {Step{bytes}}; }
    static Steps sayAndClose(const QByteArray& bytes) { return {Step{bytes, 0, true}}; }
    static Steps sayAndReset(const QByteArray& bytes) { return {Step{bytes, 0, false, true}}; }
    static Steps sayAndStopReading(const QByteArray& bytes) { return {Step{bytes, 0, false, false, true}}; }
    // The text cut into pieces of the given size, each after a pause.
    static Steps inPieces(const QByteArray& bytes, int pieceSize, int delayMs);

    // A POP3 server: "+OK" greeting and "+OK" to USER, PASS and QUIT; with refusePassword,
    // "-ERR" to PASS.
    static void scriptPop3(ScriptedPeer& peer, bool refusePassword);

private:
    struct Connection;
    void onNewConnection();
    void enqueue(Connection* connection, const Steps& steps);
    void runNext(Connection* connection);

    QTcpServer m_server;
    Steps m_greeting;
    Responder m_responder;
    QList<Connection*> m_connections;
    QList<QByteArray> m_lines;
    QByteArray m_received;
    int m_connectionCount = 0;
};
