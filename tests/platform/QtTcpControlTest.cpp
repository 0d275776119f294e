/*
 * Drives QtTcpControl against peers on the loopback address. Each test attaches a ControlEvents
 * recorder, sets host and port, calls Connect and lets the event loop run until the expected
 * outcome shows, because results arrive as signals and not from the call. The log then tells which
 * events came and in what order, and State() what they left behind. The last test also uses
 * WaitForArrival, which reports data without a pass of the event loop.
 */
#include "platform/EventPump.h"
#include "platform/QtTcpControl.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/ScriptedPeer.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

// What a control reported, in order.
struct ControlEvents : QObject {
    // The recorder is the context of its connections, so they end with it. The tests declare it
    // after the control, and it is therefore destroyed first.
    explicit ControlEvents(TcpControl& control)
    {
        connect(&control, &TcpControl::ConnectEvent, this, [this] { log << QStringLiteral("Connect"); });
        connect(&control, &TcpControl::CloseEvent, this, [this] { log << QStringLiteral("Close"); });
        // Arrivals are counted apart from the log, since TCP may deliver one text in several
        // pieces and the log's order could not be compared exactly.
        connect(&control, &TcpControl::DataArrival, this, [this](qint64) { ++arrivals; });
        connect(&control, &TcpControl::ErrorEvent, this,
                [this](int, const QString& description) { log << QStringLiteral("Error: ") + description; });
        connect(&control, &TcpControl::SendProgress, this, [this](qint64 sent, qint64 queued) {
            bytesSent += sent;
            lastQueued = queued;
        });
    }
    QStringList log;
    int arrivals = 0;
    qint64 bytesSent = 0;
    qint64 lastQueued = -1;
};

TEST(QtTcpControlTest, ConnectsSendsWindows1252AndReadsWhatArrives)
{
    ScriptedPeer peer;
    ASSERT_TRUE(peer.listen());
    peer.setGreeting(ScriptedPeer::say("220 caf\xE9 \x80\r\n"));
    QtTcpControl control;
    ControlEvents events(control);
    control.setRemoteHost(QStringLiteral("127.0.0.1"));
    control.setRemotePort(peer.port());
    EXPECT_EQ(control.State(), TcpControl::Closed);

    control.Connect();
    ASSERT_TRUE(QTest::qWaitFor([&] { return events.arrivals > 0; }, 3000));
    EXPECT_EQ(control.State(), TcpControl::Connected);
    EXPECT_EQ(control.LocalIP(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(shown(control.GetData()), shown(QStringLiteral("220 caf\u00e9 \u20ac\r\n")));
    // GetData hands the text over and empties the buffer, so a second call finds nothing.
    EXPECT_TRUE(control.GetData().isEmpty());

    // Omega has no place in Windows-1252 and goes out as a question mark; the other two characters
    // become E9 and 80.
    const QString line = QStringLiteral("HELO \u00e9\u20ac\u03a9\r\n");
    control.SendData(line);
    ASSERT_TRUE(peer.waitForLine("HELO \xE9\x80?"));
    // Each character is sent as one byte, so the ten characters of the line also make ten bytes.
    EXPECT_TRUE(QTest::qWaitFor([&] { return events.bytesSent == line.size(); }, 3000));
    EXPECT_EQ(events.lastQueued, 0);
    EXPECT_EQ(shown(events.log), shown(QStringList{QStringLiteral("Connect")}));

    control.Close();
    EXPECT_EQ(control.State(), TcpControl::Closed);
    // Gives a late event time to show up: the caller's own Close must not be reported as a
    // CloseEvent.
    QTest::qWait(20);
    EXPECT_EQ(shown(events.log), shown(QStringList{QStringLiteral("Connect")}));
}

TEST(QtTcpControlTest, CloseStillSendsWhatWasQueuedBeforeIt)
{
    ScriptedPeer peer;
    ASSERT_TRUE(peer.listen());
    peer.setGreeting(ScriptedPeer::say("+OK ready\r\n"));
    QtTcpControl control;
    ControlEvents events(control);
    control.setRemoteHost(QStringLiteral("127.0.0.1"));
    control.setRemotePort(peer.port());
    control.Connect();
    ASSERT_TRUE(QTest::qWaitFor([&] { return events.arrivals > 0; }, 3000));

    // No event loop runs between these two calls, so the line may still be queued when Close is
    // called. The control reads Closed at once, yet the line must reach the peer.
    control.SendData(QStringLiteral("QUIT\r\n"));
    control.Close();
    EXPECT_EQ(control.State(), TcpControl::Closed);
    EXPECT_TRUE(peer.waitForLine("QUIT"));
    EXPECT_EQ(shown(events.log), shown(QStringList{QStringLiteral("Connect")}));
}

TEST(QtTcpControlTest, PeerThatHangsUpGivesCloseNotError)
{
    ScriptedPeer peer;
    ASSERT_TRUE(peer.listen());
    peer.setGreeting(ScriptedPeer::sayAndClose("421 going away\r\n"));
    QtTcpControl control;
    ControlEvents events(control);
    control.setRemoteHost(QStringLiteral("127.0.0.1"));
    control.setRemotePort(peer.port());
    control.Connect();
    ASSERT_TRUE(QTest::qWaitFor([&] { return events.log.contains(QStringLiteral("Close")); }, 3000));
    EXPECT_EQ(shown(events.log), shown(QStringList({QStringLiteral("Connect"), QStringLiteral("Close")})));
    EXPECT_EQ(control.State(), TcpControl::Closed);
}

TEST(QtTcpControlTest, RefusedConnectionIsAnErrorWithQtsTextUntilClosed)
{
    // Listening on port 0 gets a free port from the system; once closed, nothing listens there and
    // a connection is refused.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const int port = closed.serverPort();
    closed.close();
    QtTcpControl control;
    ControlEvents events(control);
    control.setRemoteHost(QStringLiteral("127.0.0.1"));
    control.setRemotePort(port);
    control.Connect();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !events.log.isEmpty(); }, 3000));
    EXPECT_EQ(shown(events.log), shown(QStringList{QStringLiteral("Error: Connection refused")}));
    EXPECT_EQ(control.State(), TcpControl::Error);
    control.Close();
    EXPECT_EQ(control.State(), TcpControl::Closed);
}

TEST(QtTcpControlTest, PortOutOfRangeIsReportedAsAnEvent)
{
    QtTcpControl control;
    ControlEvents events(control);
    control.setRemoteHost(QStringLiteral("127.0.0.1"));
    control.setRemotePort(0);
    control.Connect();
    // The error must not be raised inside Connect, so a caller's handler is never entered before
    // Connect has returned.
    EXPECT_TRUE(events.log.isEmpty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !events.log.isEmpty(); }, 3000));
    EXPECT_EQ(shown(events.log), shown(QStringList{QStringLiteral("Error: Invalid remote port")}));
    EXPECT_EQ(control.State(), TcpControl::Error);
}

// A connection opened without TLS wanted is plain for good: StartEncryption is refused with an
// event, and the connection stays open and usable as it was.
TEST(QtTcpControlTest, ConnectionWithoutTlsWantedRefusesEncryption)
{
    ScriptedPeer peer;
    ASSERT_TRUE(peer.listen());
    peer.setGreeting(ScriptedPeer::say("220 ready\r\n"));
    QtTcpControl control;
    ControlEvents events(control);
    control.SetTlsWanted(false);
    control.setRemoteHost(QStringLiteral("127.0.0.1"));
    control.setRemotePort(peer.port());
    control.Connect();
    ASSERT_TRUE(QTest::qWaitFor([&] { return events.arrivals > 0; }, 3000));
    EXPECT_EQ(control.GetData(), QStringLiteral("220 ready\r\n"));

    control.StartEncryption(QStringLiteral("localhost"), {});
    ASSERT_TRUE(QTest::qWaitFor([&] { return events.log.size() > 1; }, 3000));
    EXPECT_EQ(shown(events.log), shown(QStringList{QStringLiteral("Connect"),
                                                   QStringLiteral("Error: The connection was opened without TLS")}));
    EXPECT_EQ(control.State(), TcpControl::Connected);
    control.SendData(QStringLiteral("NOOP\r\n"));
    EXPECT_TRUE(peer.waitForLine("NOOP"));
    control.Close();
}

TEST(QtTcpControlTest, WaitForArrivalReportsWhatComesAndLeavesTheRestToTheEventLoop)
{
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QtTcpControl control;
    ControlEvents events(control);
    // Without a connection there is nothing to wait for, and the answer is false.
    EXPECT_FALSE(control.WaitForArrival(5));
    control.setRemoteHost(QStringLiteral("127.0.0.1"));
    control.setRemotePort(server.serverPort());
    control.Connect();
    ASSERT_TRUE(server.waitForNewConnection(3000));
    QTcpSocket* peer = server.nextPendingConnection();
    ASSERT_TRUE(QTest::qWaitFor([&] { return control.State() == TcpControl::Connected; }, 3000));

    // Nothing comes: no data, and no error for the time that passed.
    EXPECT_FALSE(control.WaitForArrival(5));
    // The pump still lets the other events run when the connection stays silent.
    QtEventPump pump;
    bool ran = false;
    QTimer::singleShot(0, [&] { ran = true; });
    pump.waitForArrival(10, control);
    EXPECT_TRUE(ran);

    // What comes is reported before the wait returns, without a pass of the event loop.
    peer->write("250 ok\r\n");
    // Pushes the bytes out without the event loop, so the count below can only come from
    // WaitForArrival itself.
    ASSERT_TRUE(peer->waitForBytesWritten(1000));
    EXPECT_TRUE(control.WaitForArrival(1000));
    EXPECT_EQ(events.arrivals, 1);
    EXPECT_EQ(shown(control.GetData()), shown(QStringLiteral("250 ok\r\n")));

    // A handler is not entered again from inside itself; what came meanwhile is still read.
    bool innerWait = true;
    // The guard is the handler's context, so disconnecting it on entry makes the handler run once.
    // The inner wait is made while DataArrival is still being reported, so it must return false
    // even though "250 two" is on its way.
    QObject guard;
    QObject::connect(&control, &TcpControl::DataArrival, &guard, [&] {
        QObject::disconnect(&control, nullptr, &guard, nullptr);
        peer->write("250 two\r\n");
        peer->waitForBytesWritten(1000);
        innerWait = control.WaitForArrival(50);
    });
    peer->write("250 one\r\n");
    ASSERT_TRUE(peer->waitForBytesWritten(1000));
    EXPECT_TRUE(control.WaitForArrival(1000));
    EXPECT_FALSE(innerWait);
    // One arrival from before and one for "250 one"; the inner wait added none.
    EXPECT_EQ(events.arrivals, 2);
    // The two replies may come together or apart, so the text is gathered until the second is in.
    QString read;
    ASSERT_TRUE(QTest::qWaitFor([&] { read += control.GetData(); return read.contains(u"250 two"); }, 3000));
    EXPECT_EQ(shown(read), shown(QStringLiteral("250 one\r\n250 two\r\n")));

    // The peer's hang-up is the socket's to report, as a close.
    peer->disconnectFromHost();
    // The wait returns false and logs nothing of its own; the Close comes through the event loop,
    // once.
    EXPECT_FALSE(control.WaitForArrival(1000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return events.log.contains(QStringLiteral("Close")); }, 3000));
    EXPECT_EQ(shown(events.log), shown(QStringList({QStringLiteral("Connect"), QStringLiteral("Close")})));
    EXPECT_FALSE(control.WaitForArrival(5));
}

}
