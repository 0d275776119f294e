/*
 * Plays a TCP server on a loopback port: it sends a greeting to each client, then the steps the
 * responder returns for each line received. Steps wait in a queue per connection and run one after
 * another from timers, so replies keep their order. All of this happens on Qt's event loop, so the
 * test has to let events run.
 */
#include "ScriptedPeer.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <sys/socket.h>

// Holds one client's unfinished line and its waiting steps; running is true while a step's timer
// is pending. Timers and socket handlers keep its raw pointer, so it is freed only in the peer's
// destructor, even if the client left long before.
struct ScriptedPeer::Connection {
    QTcpSocket* socket = nullptr;
    QByteArray pending;
    Steps queue;
    bool running = false;
};

ScriptedPeer::ScriptedPeer(QObject* parent) : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, &ScriptedPeer::onNewConnection);
}

ScriptedPeer::~ScriptedPeer()
{
    for (Connection* connection : m_connections) {
        connection->socket->disconnect(this);
        connection->socket->abort();
        delete connection->socket;
        delete connection;
    }
}

// Port 0 lets the system pick a free port, which port() reports afterwards.
bool ScriptedPeer::listen() { return m_server.listen(QHostAddress::LocalHost, 0); }

int ScriptedPeer::port() const { return m_server.serverPort(); }

// Waiting processes events, so the peer goes on serving meanwhile. The search covers every line
// received so far on any connection, so an earlier match succeeds at once.
bool ScriptedPeer::waitForLine(const QByteArray& text, int maxMs) const
{
    return QTest::qWaitFor(
        [&] {
            for (const QByteArray& line : m_lines)
                if (line == text + "\r\n" || line == text + "\n")
                    return true;
            return false;
        },
        maxMs);
}

// Ten bytes in pieces of 4 give steps of 4, 4 and 2 bytes, each with the full delay before it. The
// piece size must be positive for the loop to advance.
ScriptedPeer::Steps ScriptedPeer::inPieces(const QByteArray& bytes, int pieceSize, int delayMs)
{
    Steps steps;
    for (qsizetype i = 0; i < bytes.size(); i += pieceSize)
        steps.append(Step{bytes.mid(i, pieceSize), delayMs});
    return steps;
}

void ScriptedPeer::scriptPop3(ScriptedPeer& peer, bool refusePassword)
{
    peer.setGreeting(say("+OK POP3 ready\r\n"));
    peer.setResponder([refusePassword](const QByteArray& line) -> Steps {
        const QByteArray command = line.left(4).toUpper();
        if (command == "USER")
            return say("+OK user accepted\r\n");
        if (command == "PASS")
            return refusePassword ? say("-ERR [AUTH] Invalid login\r\n") : say("+OK logged in\r\n");
        if (command == "QUIT")
            return sayAndClose("+OK bye\r\n");
        return say("-ERR unknown command\r\n");
    });
}

void ScriptedPeer::onNewConnection()
{
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        ++m_connectionCount;
        auto* connection = new Connection;
        connection->socket = socket;
        m_connections.append(connection);
        connect(socket, &QTcpSocket::readyRead, this, [this, connection] {
            const QByteArray data = connection->socket->readAll();
            m_received += data;
            connection->pending += data;
            qsizetype end;
            // TCP keeps no line boundaries: after "US" and then "ER a\r\nPA", one whole line is
            // handled and "PA" waits for more.
            while ((end = connection->pending.indexOf('\n')) >= 0) {
                const QByteArray line = connection->pending.left(end + 1);
                connection->pending.remove(0, end + 1);
                m_lines.append(line);
                if (m_responder)
                    enqueue(connection, m_responder(line));
            }
        });
        enqueue(connection, m_greeting);
    }
}

void ScriptedPeer::enqueue(Connection* connection, const Steps& steps)
{
    connection->queue.append(steps);
    // If a step is already pending, its chain will reach the new steps; starting a second chain
    // would mix up the order.
    if (!connection->running)
        runNext(connection);
}

void ScriptedPeer::runNext(Connection* connection)
{
    if (connection->queue.isEmpty()) {
        connection->running = false;
        return;
    }
    connection->running = true;
    const Step step = connection->queue.takeFirst();
    QTimer::singleShot(step.delayMs, this, [this, connection, step] {
        // The client may have gone during the delay, and then the remaining steps have nowhere to
        // go.
        if (connection->socket->state() != QAbstractSocket::ConnectedState) {
            connection->queue.clear();
            connection->running = false;
            return;
        }
        connection->socket->write(step.bytes);
        connection->socket->flush();
        if (step.reset) {
            // No lingering: closing the socket then sends a reset instead of an orderly end.
            const linger noLinger{1, 0};
            ::setsockopt(static_cast<int>(connection->socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &noLinger,
                         sizeof noLinger);
            connection->queue.clear();
            connection->running = false;
            connection->socket->abort();
            return;
        }
        if (step.stopReading) {
            // Qt stops taking bytes from the kernel once its one-byte buffer is full, so the
            // kernel's buffers fill and the client's writes stall.
            connection->socket->disconnect(this);
            connection->socket->setReadBufferSize(1);
            connection->queue.clear();
            connection->running = false;
            return;
        }
        if (step.close) {
            connection->queue.clear();
            connection->running = false;
            // Unlike abort(), this lets bytes still waiting in the socket go out before it closes.
            connection->socket->disconnectFromHost();
            return;
        }
        runNext(connection);
    });
}
