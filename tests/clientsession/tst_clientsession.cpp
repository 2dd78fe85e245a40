// zqClientSession on its own, over real loopback connections: decoding into
// msgReceived, writing frames, the ways a session ends and deletes itself.
#include "frameclient.h"
#include "kernelqueues.h"
#include "logcapture.h"
#include "nativesocket.h"
#include "session/unclaimedbudget.h"
#include "session/zqclientsession.h"

#include <QtCore/QPointer>
#include <QtNetwork/QTcpServer>
#include <QtTest/QtTest>

#ifdef Q_OS_LINUX
#  include <netinet/in.h>
#  include <netinet/tcp.h>
#  include <sys/socket.h>
#endif

#include <functional>

namespace {

// Hands out accepted descriptors instead of making sockets of them.
class DescriptorServer : public QTcpServer
{
public:
    // Accepted descriptors in order of arrival. A handle stays here as a plain number until open()
    // takes it and passes it to a session.
    QList<qintptr> descriptors;

protected:
    // The base implementation would wrap the handle in a QTcpSocket and queue it as a pending
    // connection. Storing it instead leaves the descriptor free for the zqClientSession
    // constructor to adopt.
    void incomingConnection(qintptr handle) override { descriptors.append(handle); }
};

// Every call makes a read of its own.
bool deliver(QTcpSocket& client, const QByteArray& bytes, qintptr serverFd)
{
    // Callers pass session->id() as serverFd, since a session's id is the descriptor of its
    // accepted socket. The tests check the recorder straight after this returns, so they depend on
    // the session having read the bytes by then.
    return KernelQueues::writeAndWaitUntilRead(client, bytes, serverFd);
}

// Builds a frame whose JSON body is exactly bodyLength bytes, so the length in the header is true.
// For 65536 the padding is 65526 characters. bodyLength must be at least 10; below that the body
// stays at 10 bytes and no longer matches the header.
QByteArray paddedFrame(int bodyLength)
{
    // {"pad":""} is 10 bytes.
    const QByteArray body = "{\"pad\":\"" + QByteArray(bodyLength - 10, 'x') + "\"}";
    return FrameClient::header(77, 88, 9999, bodyLength) + body;
}

// The exact text of the line a session logs when it disconnects, including the space after the
// newline and the two spaces before "Disconnected". The tests compare whole lines, so the spacing
// matters.
QString disconnectLine(int id)
{
    return QStringLiteral("zqClientSession::disconnect \n %1  Disconnected").arg(id);
}

}

// Collects what a session emits so that a test can check it afterwards. Messages are stored with
// the turn of the event loop they came in, which shows whether several were emitted without a
// return to the loop. A test can also hook onMessage to act on the session from inside the signal,
// as a host would.
class Recorder : public QObject
{
    Q_OBJECT
public:
    struct Received
    {
        int id;
        QJsonObject body;
        int turn;   // equal for messages emitted within one readyRead()
    };
    QList<Received> received;
    QList<int> disconnects;
    int finished = 0;
    int turn = 0;
    // Optional. It runs inside msgReceived after the message is stored, so received.size() already
    // counts the current message.
    std::function<void(int)> onMessage;

    // Signals emitted before this call are lost, so open() calls it before starting the thread.
    void attach(zqClientSession* session)
    {
        connect(session, &zqClientSession::msgReceived, this, &Recorder::msgReceived);
        connect(session, &zqClientSession::disconnected, this, &Recorder::disconnected);
        connect(session, &QThread::finished, this, &Recorder::threadFinished);
    }

public Q_SLOTS:
    void msgReceived(int id, QSharedPointer<ZQ_PROTOCOL_MESSAGE> message)
    {
        // Turn values are good only for equality. Three messages from one read are all stored with
        // turn 0 and post three nextTurn() calls, so the next read is stored with turn 3, not 1.
        // The body is copied out, so the record doesn't depend on the shared message staying
        // alive.
        received.append({id, message->body, turn});
        // Runs only once control is back in the event loop.
        QMetaObject::invokeMethod(this, &Recorder::nextTurn, Qt::QueuedConnection);
        // Calling an empty std::function would throw, and most tests leave this unset.
        if (onMessage)
            onMessage(id);
    }
    void disconnected(int id) { disconnects.append(id); }
    void threadFinished() { ++finished; }
    void nextTurn() { ++turn; }
};

class tst_ClientSession : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();

    void framesInOneRead_data();
    void framesInOneRead();
    void frameSplitOverReads_data();
    void frameSplitOverReads();
    void sendMessageWritesOneFrame();
    void repliesInOrder_data();
    void repliesInOrder();
    void replyThenClose();
    void forceDisconnect();
    void socketError_data();
    void socketError();
    void messagesAfterTheClosingOne();
    void unadopted_data();
    void unadopted();
    void frameLimit_data();
    void frameLimit();
    void destroyedWhileThreadRuns_data();
    void destroyedWhileThreadRuns();
    void backlog_data();
    void backlog();
    void unclaimedQueueIsReserved();

private:
    // Connects `client` and returns a started session for the accepted end,
    // wired as the control server wires its sessions.
    zqClientSession* open(QTcpSocket& client, QObject* owner, Recorder* recorder);

    // Shared by the tests and listening from initTestCase() on. open() empties its list before
    // each connection.
    DescriptorServer m_listener;
};

void tst_ClientSession::initTestCase()
{
    // A queued connection can carry this argument type only once it is registered with the
    // meta-type system.
    qRegisterMetaType<QSharedPointer<ZQ_PROTOCOL_MESSAGE>>();
    // Port 0 lets the system choose a free port, which open() reads back through serverPort().
    QVERIFY(m_listener.listen(QHostAddress::LocalHost, 0));
}

// Returns nullptr when connecting, adopting or starting fails, so callers check the result before
// using it. The session is a child of owner, which deletes it if it has not deleted itself by
// then.
zqClientSession* tst_ClientSession::open(QTcpSocket& client, QObject* owner, Recorder* recorder)
{
    m_listener.descriptors.clear();
    client.connectToHost(QHostAddress::LocalHost, m_listener.serverPort());
    // Both conditions are needed: the kernel can complete the handshake, and the client report
    // itself connected, before the listener has handled the incoming connection. qWaitFor runs the
    // event loop that both sides depend on.
    if (!QTest::qWaitFor([&] { return client.state() == QAbstractSocket::ConnectedState
                                      && !m_listener.descriptors.isEmpty(); }, 5000))
        return nullptr;
    auto* session = new zqClientSession(m_listener.descriptors.takeFirst(), owner);
    if (!session->isAdopted())
        return nullptr;
    // Connected before start(), so that the end of the thread can't be missed. This is what
    // deletes a session after its thread finishes.
    connect(session, &QThread::finished, session, &QObject::deleteLater);
    if (recorder)
        recorder->attach(session);
    session->start(QThread::InheritPriority);
    if (!QTest::qWaitFor([&] { return session->isRunning(); }, 5000))
        return nullptr;
    return session;
}

void tst_ClientSession::framesInOneRead_data()
{
    QTest::addColumn<int>("frames");
    QTest::newRow("one") << 1;
    QTest::newRow("two") << 2;
    QTest::newRow("five") << 5;
}

void tst_ClientSession::framesInOneRead()
{
    QFETCH(int, frames);
    // Locals are destroyed in reverse order: first the client, then the recorder, and last the
    // owner together with any session still alive. The recorder's connections are therefore gone
    // before the owner deletes the session.
    QObject owner;
    Recorder recorder;
    QTcpSocket client;
    zqClientSession* session = open(client, &owner, &recorder);
    QVERIFY(session);

    QByteArray bytes;
    for (int i = 0; i < frames; ++i)
        bytes += FrameClient::frame({{"n", i}});
    // The frames are joined into one write so that the session finds them all in a single read.
    QVERIFY(deliver(client, bytes, session->id()));

    QCOMPARE(recorder.received.size(), frames);
    for (int i = 0; i < frames; ++i) {
        QCOMPARE(recorder.received.at(i).id, session->id());
        QCOMPARE(recorder.received.at(i).body.value("n").toInt(), i);
        // Equal turns mean that no event loop pass came between the messages, so one read decoded
        // all of its frames.
        QCOMPARE(recorder.received.at(i).turn, recorder.received.at(0).turn);
    }
    QVERIFY(recorder.disconnects.isEmpty());
}

void tst_ClientSession::frameSplitOverReads_data()
{
    // The cuts are offsets into this frame. With a header of 8 bytes, 3 falls inside the header, 8
    // on the boundary and 13 five bytes into the body. The test function must build the same
    // frame, because some cuts depend on its size.
    const QByteArray frame = FrameClient::frame({{"text", "split me"}});
    QTest::addColumn<QList<int>>("cuts");
    QTest::newRow("inside the header") << QList<int>{3};
    QTest::newRow("after the header") << QList<int>{8};
    QTest::newRow("inside the body") << QList<int>{13};
    QTest::newRow("header, then body in two") << QList<int>{5, 8, frame.size() - 1};
    // Cuts at 1, 2, up to size - 1 make each piece one byte long.
    QList<int> everyByte;
    for (int i = 1; i < frame.size(); ++i)
        everyByte << i;
    QTest::newRow("every byte") << everyByte;
}

void tst_ClientSession::frameSplitOverReads()
{
    QFETCH(QList<int>, cuts);
    QObject owner;
    Recorder recorder;
    QTcpSocket client;
    zqClientSession* session = open(client, &owner, &recorder);
    QVERIFY(session);

    const QByteArray frame = FrameClient::frame({{"text", "split me"}});
    int from = 0;
    // Sends the bytes between the previous cut and this one. Cuts {5, 8, size - 1} give bytes 0-4,
    // 5-7 and 8 to size - 2, leaving the last byte for the deliver() after the loop. No message
    // may appear while any byte is outstanding.
    for (int cut : cuts) {
        QVERIFY(deliver(client, frame.mid(from, cut - from), session->id()));
        QCOMPARE(recorder.received.size(), 0);
        from = cut;
    }
    QVERIFY(deliver(client, frame.mid(from), session->id()));
    QCOMPARE(recorder.received.size(), 1);
    QCOMPARE(recorder.received.at(0).body.value("text").toString(), QString("split me"));
}

void tst_ClientSession::sendMessageWritesOneFrame()
{
    QObject owner;
    QTcpSocket client;
    zqClientSession* session = open(client, &owner, nullptr);
    QVERIFY(session);

    ZQ_PROTOCOL_MESSAGE message;
    message.body.insert("text", "to the client");
    message.body.insert("n", 42);
    const QByteArray expected = FrameClient::frame(message.body);
    session->sendMessage(message);
    // sendMessage() fills in the length of the caller's own message: the body size, without the 8
    // header bytes.
    QCOMPARE(message.length, expected.size() - 8);

    // Waits for at least the expected size, then compares everything that arrived, so surplus
    // bytes fail as well.
    QTRY_VERIFY(client.bytesAvailable() >= expected.size());
    QCOMPARE(client.readAll(), expected);
}

void tst_ClientSession::repliesInOrder_data()
{
    QTest::addColumn<int>("frames");
    QTest::addColumn<int>("queuedBytes");
    QTest::newRow("one frame") << 1 << 0;
    QTest::newRow("five frames in one read") << 5 << 0;
    // 8 << 20 is 8388608, a body padding of 8 MiB.
    QTest::newRow("behind a frame the kernel could not take") << 5 << (8 << 20);
}

// Replies written from inside msgReceived, as a host answers, reach the
// peer whole and in order: those to the frames of one read, and those that
// follow a frame still queued in the socket because the peer reads slowly.
void tst_ClientSession::repliesInOrder()
{
    QFETCH(int, frames);
    QFETCH(int, queuedBytes);
    QObject owner;
    Recorder recorder;
    QTcpSocket client;
    zqClientSession* session = open(client, &owner, &recorder);
    QVERIFY(session);

    QByteArray expected;
    if (queuedBytes > 0) {
        // Nothing read meanwhile: the kernel's buffers take a few MiB at
        // most, and the rest of the large frame waits in the session's socket.
        client.setReadBufferSize(4096);
        ZQ_PROTOCOL_MESSAGE large;
        large.body.insert("pad", QString(queuedBytes, QLatin1Char('x')));
        // The large frame is sent first, so it has to lead the expected bytes too.
        expected += FrameClient::frame(large.body);
        session->sendMessage(large);
    }
    // The recorder has already stored the message, so size() - 1 is its index: the first frame is
    // answered with 0, the fifth with 4. This matches the replies added to expected below.
    recorder.onMessage = [&](int) {
        ZQ_PROTOCOL_MESSAGE reply;
        reply.body.insert("reply", recorder.received.size() - 1);
        session->sendMessage(reply);
    };
    QByteArray bytes;
    for (int i = 0; i < frames; ++i) {
        bytes += FrameClient::frame({{"n", i}});
        expected += FrameClient::frame({{"reply", i}});
    }
    // Requests still get through while the opposite direction is blocked by the large frame, as
    // the two directions of a TCP connection are buffered separately.
    QVERIFY(deliver(client, bytes, session->id()));
    QCOMPARE(recorder.received.size(), frames);

    // Zero removes the limit, so the client starts draining and the session's queued bytes can
    // follow.
    client.setReadBufferSize(0);
    QByteArray got;
    // The macro evaluates its expression again on each poll. readAll() returns only new bytes, so
    // got grows piece by piece until everything is in.
    QTRY_VERIFY_WITH_TIMEOUT((got += client.readAll()).size() >= expected.size(), 20000);

    QCOMPARE(got.size(), expected.size());
    QVERIFY(got == expected);
    QVERIFY(recorder.disconnects.isEmpty());
}

// A host that answers and then closes the connection within one read: the
// answer goes with the connection, as one the socket still queued would,
// and nothing is written to the closed socket.
void tst_ClientSession::replyThenClose()
{
    LogCapture log;
    QObject owner;
    Recorder recorder;
    QTcpSocket client;
    // A guarded pointer, because the session deletes itself during the test and a plain pointer
    // would dangle.
    QPointer<zqClientSession> session = open(client, &owner, &recorder);
    QVERIFY(session);
    recorder.onMessage = [&](int) {
        ZQ_PROTOCOL_MESSAGE reply;
        reply.body.insert("reply", 0);
        session->sendMessage(reply);
        session->forceDisconnect();
    };
    // Not deliver(): the session closes its connection while handling this frame, so its
    // descriptor can't be relied on for watching the read. The test waits for the client to see
    // the close instead.
    client.write(FrameClient::frame({{"n", 0}}));
    client.flush();
    QTRY_VERIFY(client.state() == QAbstractSocket::UnconnectedState);
    QCOMPARE(recorder.received.size(), 1);
    QCOMPARE(client.readAll(), QByteArray());
    QTRY_VERIFY(session.isNull());
    // Qt logs a warning when something writes to a device that isn't open, so a late flush of the
    // reply would show up here.
    QCOMPARE(log.countType(QtWarningMsg), 0);
}

void tst_ClientSession::forceDisconnect()
{
    LogCapture log;
    QObject owner;
    Recorder recorder;
    QTcpSocket client;
    QPointer<zqClientSession> session = open(client, &owner, &recorder);
    QVERIFY(session);
    const int id = session->id();

    session->forceDisconnect();
    QCOMPARE(log.count(QtDebugMsg, disconnectLine(id)), 1);
    QCOMPARE(recorder.disconnects, (QList<int>{id, id}));
    QCOMPARE(log.countType(QtCriticalMsg), 0);
    // Deletion waits for the close delay and the event loop.
    QVERIFY(!session.isNull());

    QTRY_COMPARE(client.state(), QAbstractSocket::UnconnectedState);
    QTRY_COMPARE(recorder.finished, 1);
    QTRY_VERIFY(session.isNull());
    QCOMPARE(recorder.disconnects.size(), 2);
    QVERIFY(owner.children().isEmpty());
}

void tst_ClientSession::socketError_data()
{
    QTest::addColumn<QString>("end");
    QTest::addColumn<int>("level");
    QTest::addColumn<QString>("error");

    // Qt 5 reports a reset read from the socket as RemoteHostClosedError as
    // well, so it cannot be told from a close and is logged the same way.
    const QString closed = QStringLiteral("QAbstractSocket::RemoteHostClosedError");
    QTest::newRow("peer closes") << "close" << int(QtDebugMsg) << closed;
    QTest::newRow("peer resets") << "reset" << int(QtDebugMsg) << closed;
    // The peer stops reading and the kernel gives up on the connection.
    // It is the peer's doing, so a warning: no peer can cause a critical.
    QTest::newRow("connection times out")
        << "timeout" << int(QtWarningMsg) << QStringLiteral("QAbstractSocket::SocketTimeoutError");
}

void tst_ClientSession::socketError()
{
    QFETCH(QString, end);
    QFETCH(int, level);
    QFETCH(QString, error);
#ifndef Q_OS_LINUX
    if (end == "timeout")
        QSKIP("TCP_USER_TIMEOUT, which lets the kernel give up on a connection quickly, is Linux's");
#endif
    if (end == "reset" && NativeSocket::underWine())
        QSKIP("Wine loses a reset that arrives while Qt has the socket deselected "
              "(docs/windows.md, tests/wine/resetprobe.cpp)");
    LogCapture log;
    QObject owner;
    Recorder recorder;
    QTcpSocket client;
    QPointer<zqClientSession> session = open(client, &owner, &recorder);
    QVERIFY(session);
    const int id = session->id();
    // Drops whatever was logged while connecting, because the exact number of lines is checked
    // below.
    log.clear();

    if (end == "reset") {
        // Must come before close(), after which the client has no descriptor to prepare.
        QVERIFY(NativeSocket::armReset(client.socketDescriptor()));
        client.close();
    } else if (end == "close") {
        client.close();
    } else {
#ifdef Q_OS_LINUX
        // A client that never reads: its window closes, and the server's
        // side gives up after its user timeout.
        const int small = 4096;
        client.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, small);
        client.setReadBufferSize(small);
        const unsigned int timeoutMs = 300;
        // The session's id is the server-side descriptor in this same process, so the option can
        // be set on it directly. Data left unacknowledged or unsent for 300 ms then makes the
        // kernel drop the connection. The 4 MiB message against 4096-byte client buffers ensures
        // that such data exists.
        QCOMPARE(::setsockopt(id, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeoutMs, sizeof timeoutMs), 0);
        ZQ_PROTOCOL_MESSAGE big;
        big.body.insert("pad", QString(4 * 1024 * 1024, 'p'));
        session->sendMessage(big);
#endif
    }

    QTRY_COMPARE_WITH_TIMEOUT(recorder.disconnects.size(), 2, 30000);
    QCOMPARE(recorder.disconnects, (QList<int>{id, id}));
    const QList<LogCapture::Line> lines = log.lines();
    // One error line and then one disconnect line. The signal still comes twice, but the line is
    // logged once, unlike after forceDisconnect(), which logs it twice.
    QCOMPARE(lines.size(), 2);
    QCOMPARE(int(lines.at(0).type), level);
    QCOMPARE(lines.at(0).text, QString("zqClientSession::slotErrorHandle \n "
                                       "zqClientSession::slotErrorHandle:  ") + error);
    QCOMPARE(lines.at(1).type, QtDebugMsg);
    QCOMPARE(lines.at(1).text, disconnectLine(id));
    // The critical line is the timeout's own error line. An ordinary close or reset logs none.
    QCOMPARE(log.countType(QtCriticalMsg), level == QtCriticalMsg ? 1 : 0);

    QTRY_COMPARE(recorder.finished, 1);
    QTRY_VERIFY(session.isNull());
    QCOMPARE(recorder.disconnects.size(), 2);
}

void tst_ClientSession::messagesAfterTheClosingOne()
{
    QObject owner;
    Recorder recorder;
    QTcpSocket client;
    QPointer<zqClientSession> session = open(client, &owner, &recorder);
    QVERIFY(session);
    const int id = session->id();
    // Closes on the first message only, while the other two frames of the same read are still to
    // be emitted.
    recorder.onMessage = [&](int) {
        if (recorder.received.size() == 1)
            session->forceDisconnect();
    };

    // Written as one block so that the three frames can be decoded in one read. The equal turns
    // checked below confirm that they were.
    client.write(FrameClient::frame({{"n", 0}}) + FrameClient::frame({{"n", 1}})
                 + FrameClient::frame({{"n", 2}}));
    client.flush();
    QTRY_COMPARE(recorder.received.size(), 3);
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(recorder.received.at(i).id, id);
        QCOMPARE(recorder.received.at(i).body.value("n").toInt(), i);
        QCOMPARE(recorder.received.at(i).turn, recorder.received.at(0).turn);
    }
    // The later messages are still emitted, but they add no further disconnect signals.
    QCOMPARE(recorder.disconnects, (QList<int>{id, id}));
    QTRY_VERIFY(session.isNull());
    QCOMPARE(recorder.received.size(), 3);
}

void tst_ClientSession::unadopted_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");   // Qt's error text for the descriptor
    QTest::newRow("not open") << "closed" << "Invalid socket descriptor";
    QTest::newRow("negative") << "negative" << "Unknown error";
}

void tst_ClientSession::unadopted()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    LogCapture log;
    QObject owner;
    Recorder recorder;

    qintptr fd = -1;
    if (kind == "closed") {
        // A descriptor number that is valid in form but not open, in contrast to the -1 used by
        // the other row.
        fd = NativeSocket::closedDescriptor();
        QVERIFY(fd >= 0);
    }

    // Built directly, since open() returns nullptr for a session that isn't adopted and never
    // connects finished to deleteLater. The deletion checked below is therefore the session's own
    // doing.
    QPointer<zqClientSession> session = new zqClientSession(fd, &owner);
    recorder.attach(session);
    QVERIFY(!session->isAdopted());
    QVERIFY(!session->isRunning());
    QCOMPARE(log.countType(QtCriticalMsg), 1);
    QCOMPARE(log.count(QtCriticalMsg,
                       QStringLiteral("zqClientSession::zqClientSession \n "
                                      "Could not adopt socket descriptor %1 : \"%2\"")
                           .arg(fd)
                           .arg(reason)),
             1);

    // On a session that adopted nothing this emits no signal and logs no disconnect line.
    session->forceDisconnect();
    QVERIFY(recorder.disconnects.isEmpty());
    QCOMPARE(log.countPrefix(QtDebugMsg, "zqClientSession::disconnect"), 0);

    QTRY_VERIFY(session.isNull());
    // No thread ever ran, so the deletion can't have come from finished.
    QCOMPARE(recorder.finished, 0);
    QCOMPARE(log.countType(QtCriticalMsg), 1);
}

void tst_ClientSession::frameLimit_data()
{
    QTest::addColumn<bool>("lifted");
    QTest::addColumn<qint64>("length");
    QTest::addColumn<bool>("delivered");
    // The limits are inclusive: 65536 bytes pass and 65537 are refused. The lifted limit works the
    // same way, with MaxLength + 1 as the first refused length.
    const qint64 unclaimed = zqClientSession::UnclaimedMaxFrameLength;
    QTest::newRow("64 KiB before a claim") << false << unclaimed << true;
    QTest::newRow("64 KiB + 1 before a claim") << false << unclaimed + 1 << false;
    QTest::newRow("1 MiB before a claim") << false << qint64(1024 * 1024) << false;
    QTest::newRow("2 MiB after the limit is lifted") << true << qint64(2 * 1024 * 1024) << true;
    QTest::newRow("100 MiB + 1 after the limit is lifted")
        << true << qint64(ZqFrame::MaxLength) + 1 << false;
}

void tst_ClientSession::frameLimit()
{
    QFETCH(bool, lifted);
    QFETCH(qint64, length);
    QFETCH(bool, delivered);
    LogCapture log;
    QObject owner;
    Recorder recorder;
    QTcpSocket client;
    zqClientSession* session = open(client, &owner, &recorder);
    QVERIFY(session);
    if (lifted)
        session->setMaxFrameLength(ZqFrame::MaxLength);

    if (delivered) {
        // A frame of 2 MiB can take many reads to arrive, so the test waits for the message rather
        // than for one read.
        client.write(paddedFrame(int(length)));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.received.size(), 1, 20000);
        QCOMPARE(recorder.received.at(0).body.value("pad").toString().size(), int(length) - 10);
        QCOMPARE(log.countType(QtWarningMsg), 0);
    } else {
        // Only the header: it alone decides; nothing after it is decoded.
        QVERIFY(deliver(client, FrameClient::header(77, 88, 9999, qint32(quint32(length))),
                        session->id()));
        QCOMPARE(log.count(QtWarningMsg, "Message length too long"), 1);
        // A complete, small frame sent after the refused header must not be decoded either, so the
        // refusal holds for what follows on this connection.
        QVERIFY(deliver(client, FrameClient::frame({{"n", 1}}), session->id()));
        QCOMPARE(recorder.received.size(), 0);
    }
    // A refused frame does not end the connection.
    QVERIFY(recorder.disconnects.isEmpty());
    QCOMPARE(client.state(), QAbstractSocket::ConnectedState);
}

void tst_ClientSession::destroyedWhileThreadRuns_data()
{
    QTest::addColumn<QString>("when");
    QTest::newRow("connected") << "connected";
    QTest::newRow("closing, before the close delay") << "closing";
    QTest::newRow("with its owner, two sessions") << "owner";
}

void tst_ClientSession::destroyedWhileThreadRuns()
{
    QFETCH(QString, when);
    LogCapture log;
    // On the heap, because one row deletes the owner in the middle of the test.
    auto* owner = new QObject;
    QTcpSocket first;
    QTcpSocket second;
    QPointer<zqClientSession> a = open(first, owner, nullptr);
    QVERIFY(a);
    QPointer<zqClientSession> b;
    if (when == "owner") {
        b = open(second, owner, nullptr);
        QVERIFY(b);
    }

    if (when == "closing")
        a->forceDisconnect();
    // The thread must still be running when the object is destroyed. In the "closing" row that
    // holds because the close is delayed, so nothing that runs the event loop may be put between
    // forceDisconnect() and the delete.
    QVERIFY(a->isRunning());
    if (when == "owner")
        delete owner;
    else
        delete a;
    // b is set only in the "owner" row; in the others it is null from the start.
    QVERIFY(a.isNull());
    QVERIFY(b.isNull());

    // The peer seeing the close shows that destroying the session also closed its socket.
    QTRY_COMPARE(first.state(), QAbstractSocket::UnconnectedState);
    if (when == "owner")
        QTRY_COMPARE(second.state(), QAbstractSocket::UnconnectedState);
    // Qt reports the destruction of a running QThread in a message that begins with "QThread".
    // None may appear, so the destructor has to end the thread first.
    QCOMPARE(log.countPrefix(QtFatalMsg, "QThread"), 0);
    QCOMPARE(log.countPrefix(QtWarningMsg, "QThread"), 0);
    // In the "owner" row it is already deleted, and a second delete would be undefined behaviour.
    if (when != "owner")
        delete owner;
}

void tst_ClientSession::backlog_data()
{
    QTest::addColumn<bool>("reads");
    QTest::addColumn<qint64>("budgetLimit");   // the unclaimed budget; 0: the session is claimed
    QTest::addColumn<QString>("warning");
    const qint64 bound = 64 * 1024;
    QTest::newRow("reads: one frame a hundred times the bound, three small ones behind it")
        << true << qint64(0) << QString();
    QTest::newRow("claimed, reads nothing: cut at the bound")
        << false << qint64(0) << QStringLiteral("bytes wait unsent, more than max_client_backlog 65536 , connection closed");
    QTest::newRow("unclaimed, reads nothing: cut at the budget")
        << false << 4 * bound << QStringLiteral("unclaimed connections hold 0 of 262144 bytes,");
}

// What may wait unsent for a connection: a reader gets everything, a frame
// of any size included; one that reads nothing is closed once what waits
// passes the bound (claimed) or the unclaimed budget, with one warning.
void tst_ClientSession::backlog()
{
    QFETCH(bool, reads);
    QFETCH(qint64, budgetLimit);
    QFETCH(QString, warning);
    const qint64 bound = 64 * 1024;
    UnclaimedBudget budget;
    budget.setLimit(budgetLimit > 0 ? budgetLimit : UnclaimedBudget::DefaultLimit);
    LogCapture log;
    QObject owner;
    Recorder recorder;
    QTcpSocket client;
    if (!reads)
        client.setReadBufferSize(1);   // takes one byte and then reads no more
    qint64 received = 0;
    if (reads)
        connect(&client, &QTcpSocket::readyRead, &owner, [&] { received += client.readAll().size(); });
    QPointer<zqClientSession> session = open(client, &owner, &recorder);
    QVERIFY(session);
    // A claimed session keeps the budget out of it, as the server's do.
    if (budgetLimit > 0) {
        session->setMaxBacklog(64 * bound);
        session->setBudget(&budget);
    } else {
        session->setMaxBacklog(bound);
        session->setClaimed();
    }
    QCOMPARE(session->maxBacklog(), budgetLimit > 0 ? 64 * bound : bound);

    ZQ_PROTOCOL_MESSAGE small;
    small.body.insert("pad", QString(16 * 1024, QLatin1Char('s')));
    if (reads) {
        ZQ_PROTOCOL_MESSAGE large;
        large.body.insert("pad", QString(int(100 * bound), QLatin1Char('L')));
        session->sendMessage(large);
        qint64 expected = 8 + large.length;
        // Within the bound beside it.
        for (int i = 0; i < 3; ++i) {
            session->sendMessage(small);
            expected += 8 + small.length;
        }
        QTRY_COMPARE_WITH_TIMEOUT(received, expected, 20000);
        QVERIFY(recorder.disconnects.isEmpty());
        QCOMPARE(log.countType(QtWarningMsg), 0);
        return;
    }

    qint64 mostWaiting = 0;
    int sent = 0;
    // Far more than the bound and the kernel's buffers together.
    while (recorder.disconnects.isEmpty() && sent < 8000) {
        QVERIFY(session);
        mostWaiting = qMax(mostWaiting, session->queuedBytes());
        if (budgetLimit > 0 && session->queuedBytes() <= budgetLimit)
            QCOMPARE(budget.used(), session->queuedBytes());
        session->sendMessage(small);
        if (++sent % 8 == 0)
            QCoreApplication::processEvents();
    }
    QVERIFY2(!recorder.disconnects.isEmpty(), "never cut off");
    const qint64 limit = budgetLimit > 0 ? budgetLimit : bound;
    QVERIFY2(mostWaiting > 0 && mostWaiting <= limit + 8 + small.length, qPrintable(QString::number(mostWaiting)));
    const QString cut = QStringLiteral("zqClientSession::sendMessage \n %1 does not read: ")
                            .arg(recorder.disconnects.first());
    QCOMPARE(log.countPrefix(QtWarningMsg, cut), 1);
    QCOMPARE(log.countType(QtWarningMsg), 1);
    for (const LogCapture::Line& line : log.lines()) {
        if (line.text.startsWith(cut))
            QVERIFY2(line.text.contains(warning), qPrintable(line.text));
    }
    QCOMPARE(log.countType(QtCriticalMsg), 0);
    // The connection ends as any does: the socket aborted, the object gone.
    QTRY_VERIFY(session.isNull());
    QCOMPARE(budget.used(), 0);
}

// While unclaimed, what waits unsent holds its share of the budget, and gives
// it back as the peer reads it.
void tst_ClientSession::unclaimedQueueIsReserved()
{
    UnclaimedBudget budget;
    QObject owner;
    Recorder recorder;
    QTcpSocket client;
    client.setReadBufferSize(1);
    zqClientSession* session = open(client, &owner, &recorder);
    QVERIFY(session);
    session->setBudget(&budget);
    QCOMPARE(budget.used(), 0);

    ZQ_PROTOCOL_MESSAGE reply;
    reply.body.insert("pad", QString(16 * 1024 * 1024, QLatin1Char('r')));
    session->sendMessage(reply);
    QVERIFY(session->queuedBytes() > 0);
    QCOMPARE(budget.used(), session->queuedBytes());

    qint64 received = 0;
    connect(&client, &QTcpSocket::readyRead, &owner, [&] { received += client.readAll().size(); });
    client.setReadBufferSize(0);
    received += client.readAll().size();
    QTRY_COMPARE_WITH_TIMEOUT(received, qint64(8 + reply.length), 20000);
    QTRY_COMPARE(budget.used(), 0);
    QCOMPARE(session->queuedBytes(), 0);
    QVERIFY(recorder.disconnects.isEmpty());

    // Claimed, it holds nothing of the budget, whatever waits.
    client.setReadBufferSize(1);
    session->setClaimed();
    session->sendMessage(reply);
    QVERIFY(session->queuedBytes() > 0);
    QCOMPARE(budget.used(), 0);
    session->setBudget(nullptr);
}

// Runs the tests under a QCoreApplication, which gives sockets and queued calls their event loop
// without needing a display. The moc output is included below because classes with Q_OBJECT are
// defined in this source file.
QTEST_GUILESS_MAIN(tst_ClientSession)
#include "tst_clientsession.moc"
