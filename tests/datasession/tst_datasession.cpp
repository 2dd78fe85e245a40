// The data sessions on their own: listening, the one accepted connection, the
// timeouts, the close, and what each direction does with the bytes.
#include "dataclient.h"
#include "logcapture.h"
#include "nativesocket.h"
#include "spinuntil.h"
#include "testdata.h"
#include "datasession/zqclientdatasessionrecv.h"
#include "protocol/zqvalue.h"
#include "datasession/zqclientdatasessionsend.h"

#include <QtCore/QAtomicInt>
#include <QtCore/QPointer>
#include <QtTest/QtTest>

#include <functional>
#include <type_traits>

using BytesPtr = QSharedPointer<QByteArray>;
using BodyPtr = QSharedPointer<QJsonObject>;

// QTest::addColumn and QFETCH accept only types known to the meta-type system, and the peer
// restriction table has columns of this type.
Q_DECLARE_METATYPE(QHostAddress)

namespace {

// These texts are matched against what the sessions log, so a change to a message there needs the
// same change here.
const QString ListenTimeout = QStringLiteral("zqClientDataSession::slotListenTimeout");
const QString TransferTimeout = QStringLiteral("zqClientDataSession::slotTransferTimeout");
// The receiving session logs errors under its own class name and the sending one under the base
// class name, so the same remote close needs two texts. The inner quotes are part of the logged
// line.
const QString RecvRemoteClosed =
    QStringLiteral("zqClientDataSessionRecv::slotErrorHandler \n \"SOCKET ERROR: Remote host closed\"");
const QString SendRemoteClosed =
    QStringLiteral("zqClientDataSession::slotErrorHandler \n \"SOCKET ERROR: Remote host closed\"");

// Builds the warning for a size mismatch: incomplete(5, 6) ends in "Should receive:  5 . Actually
// received:  6". The doubled spaces and the space before the period belong to the expected text.
QString incomplete(int expected, int received)
{
    return QStringLiteral("zqClientDataSessionRecv::slotDisconnect \n Received incomplete data! "
                          "Should receive:  %1 . Actually received:  %2")
        .arg(expected)
        .arg(received);
}

QString refused(const QString& peer)
{
    return QStringLiteral("zqClientDataSession::slotOnNewConnection \n Refused data connection from \"%1\"")
        .arg(peer);
}

// What a session reported, in order, and how it went away.
class Record : public QObject
{
public:
    // One list for all signals, so a test can check their order too: a receiving session gives
    // "closed" then "received", a sending one "sent" then "closed".
    QStringList events;   // "closed", "received", "sent"
    QList<qint64> closedIds;
    QString client;
    QByteArray bytes;
    QJsonObject body;
    // Counts calls of the read slot, not bytes. One call may take in several of the client's
    // writes.
    int reads = 0;
    QList<qint64> progress;   // sentSize after the first chunk and after every written-bytes slot
    bool deleted = false;
    // Tells the two ways of going away apart: false after a normal close, where the thread has
    // ended before deletion, and true when the object is destroyed while still in use.
    bool runningAtDelete = false;
    // Atomic because it is set in the session's thread and read in the test's thread.
    QAtomicInt threadFinished;
    int sendBufferSize = 0;   // applied to the accepted socket when set

    // The sessions, and with them their threads, are gone by now: the session
    // destructor waits for its thread. That wait synchronises inside Qt, where
    // ThreadSanitizer cannot see it, so pair the thread's release of
    // threadFinished with an acquire before this memory is reused.
    ~Record() override { threadFinished.loadAcquire(); }
};

// A session that reports into a Record. The connections the session makes
// by signature reach these overrides through the virtual slots. The Record
// must outlive the session.
template <typename Base>
class Probe : public Base
{
public:
    // Every probe gets the same name and the id 7, which is the value the tests expect back in
    // closedIds.
    Probe(Record* record, QObject* parent)
        : Base(QStringLiteral("alice"), 7, parent)
        , m_record(record)
    {
        // The record is the context object, so Qt drops the connection if the record goes first.
        // Some tests look at events right after closeSession() without running the event loop, so
        // they depend on this being delivered during the call.
        QObject::connect(this, &zqClientDataSession::dataSessClosed, record, [record](qint64 id) {
            record->events << QStringLiteral("closed");
            record->closedIds << id;
        });
        // finished is emitted from the ending thread. A direct connection runs the lambda there at
        // once; a queued one would need the event loop, and destructorEndsThread checks the flag
        // right after the delete, before any events are processed.
        QObject::connect(this, &QThread::finished, record,
                         [record] { record->threadFinished.storeRelease(1); }, Qt::DirectConnection);
        // Only the branch that fits Base is instantiated. The other would not compile, because
        // each signal belongs to just one of the two session classes.
        if constexpr (std::is_same_v<Base, zqClientDataSessionRecv>) {
            QObject::connect(this, &zqClientDataSessionRecv::dataRecvEnd, record,
                             [record](const QString& client, BytesPtr bytes, BodyPtr body) {
                                 record->events << QStringLiteral("received");
                                 record->client = client;
                                 // Copies the contents instead of keeping the shared pointers, so
                                 // the test can compare them after the session has been deleted.
                                 // Both pointers must be set even for an empty transfer.
                                 record->bytes = *bytes;
                                 record->body = *body;
                             });
        } else {
            QObject::connect(this, &zqClientDataSessionSend::dataSendEnd, record,
                             [record] { record->events << QStringLiteral("sent"); });
        }
    }
    ~Probe() override
    {
        // Runs before the base destructor, which would end the thread itself.
        m_record->deleted = true;
        // Must be read here: once the base destructor has run, the thread has ended in every case
        // and the two ways of going away look the same.
        m_record->runningAtDelete = this->isRunning();
    }

    void slotReadyRead() override
    {
        ++m_record->reads;
        Base::slotReadyRead();
    }
    // What the session's socket holds unread from the peer.
    qint64 bufferedIncoming() const { return this->m_socket ? this->m_socket->bytesAvailable() : 0; }
    // Recorded after the base slot, which may hand over the next chunk, so the entry includes it.
    // A call that hands over nothing repeats the last value, and sendSizes skips such repeats.
    void slotBytesWritten(qint64 n) override
    {
        Base::slotBytesWritten(n);
        if constexpr (std::is_same_v<Base, zqClientDataSessionSend>)
            m_record->progress << this->sentSize();
    }

protected:
    void startTransfer() override
    {
        // The buffer size has to be set before the base call below, since that call already hands
        // the first chunk to the socket. Zero keeps the system's default.
        if (m_record->sendBufferSize > 0) {
#ifdef Q_OS_WIN
            // Qt on Windows does not set SO_SNDBUF (QTBUG-30478).
            NativeSocket::setSendBufferSize(this->m_socket->socketDescriptor(), m_record->sendBufferSize);
#else
            this->m_socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption,
                                            m_record->sendBufferSize);
#endif
        }
        Base::startTransfer();
        // The first entry, made before any written-bytes slot has run. Tests also use a non-empty
        // progress list as the sign that a transfer has begun.
        if constexpr (std::is_same_v<Base, zqClientDataSessionSend>)
            m_record->progress << this->sentSize();
    }

private:
    // Not owned. It is still written to in the destructor, so the tests declare the Record ahead
    // of the parent object: locals are destroyed in reverse order, and the parent takes the
    // session with it first.
    Record* m_record;
};

using ProbeRecv = Probe<zqClientDataSessionRecv>;
using ProbeSend = Probe<zqClientDataSessionSend>;

// Creates a session, sets its timeouts, opens the listener and then starts the thread, in that
// order. Port 0 lets the system pick a free port, which tests read back through serverPort().
// Returns null if listening fails, so callers check the result before using it.
template <typename Session>
Session* startSession(Record* record, QObject* parent, int listenMs, int transferMs,
                      const QHostAddress& address = QHostAddress::LocalHost)
{
    auto* session = new Session(record, parent);
    session->setTimeouts(listenMs, transferMs);
    if (!session->begin(address, 0)) {
        // The thread has not been started yet, so the session can be deleted directly. This also
        // marks the record as deleted.
        delete session;
        return nullptr;
    }
    session->start(QThread::InheritPriority);
    return session;
}

// Stored as int in the data tables and cast back with Kind(kind), because the enum itself is not
// registered as a meta-type.
enum Kind { Recv, Send };

// Returns the common base class so one test body can drive both directions. The probe's overrides
// still run, as they are virtual.
zqClientDataSession* startKind(Kind kind, Record* record, QObject* parent, int listenMs, int transferMs)
{
    if (kind == Recv)
        return startSession<ProbeRecv>(record, parent, listenMs, transferMs);
    return startSession<ProbeSend>(record, parent, listenMs, transferMs);
}

}   // namespace

// QtTest runs each private slot as a test, except those ending in _data, which fill the table for
// the test of the same name. Such a test runs once per row.
class tst_DataSession : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void listenTimeout_data();
    void listenTimeout();
    void closeTwice_data();
    void closeTwice();
    void destructorEndsThread_data();
    void destructorEndsThread();
    void transferTimeout();
    void activityKeepsSessionOpen();
    void errorTable_data();
    void errorTable();
    void remoteCloseDuringSend();

    void recvSplitOverReads();
    void recvSizes_data();
    void recvSizes();
    void expectedSize_data();
    void expectedSize();
    void recvClientKeepsConnection();

    void sendSizes_data();
    void sendSizes();
    void sendSlowReader();
    void sendIgnoresIncomingBytes();
    void sendDropsIncomingFlood();
    void secondConnectionNotAccepted();
    void peerRestriction_data();
    void peerRestriction();
    void refusedThenAccepted();

    void dataClientReadsWithoutWarnings();
    void logCaptureNests();
};

void tst_DataSession::listenTimeout_data()
{
    QTest::addColumn<int>("kind");
    QTest::newRow("receiving") << int(Recv);
    QTest::newRow("sending") << int(Send);
}

// Nobody connects, so the 100 ms listen timeout has to end the session. The transfer timeout of
// 5000 ms is far enough away not to interfere.
void tst_DataSession::listenTimeout()
{
    QFETCH(int, kind);
    LogCapture log;
    Record record;
    QObject parent;
    zqClientDataSession* session = startKind(Kind(kind), &record, &parent, 100, 5000);
    QVERIFY(session);
    QVERIFY(session->serverPort() != 0);
    QVERIFY(session->isRunning());

    // QTRY_COMPARE runs the event loop while it waits, which the session's timers need in order to
    // fire.
    QTRY_COMPARE(record.events, QStringList{"closed"});
    QCOMPARE(record.closedIds, QList<qint64>{7});
    QCOMPARE(log.count(QtWarningMsg, ListenTimeout), 1);
    QVERIFY(!record.deleted);   // the close delay comes first

    QTRY_VERIFY(record.deleted);
    // The thread had already ended when the object was destroyed, so the destructor had nothing to
    // stop.
    QVERIFY(!record.runningAtDelete);
    QCOMPARE(record.threadFinished.loadAcquire(), 1);
    // Checked again after deletion, because a second close report or warning could have come in
    // the time between.
    QCOMPARE(record.events, QStringList{"closed"});
    QCOMPARE(log.count(QtWarningMsg, ListenTimeout), 1);
}

// The rows cover a listening session, one that never had a listener or a thread, and one whose
// receiver calls back into it while it is closing.
void tst_DataSession::closeTwice_data()
{
    QTest::addColumn<bool>("begun");
    QTest::addColumn<bool>("fromReceiver");
    QTest::newRow("listening") << true << false;
    QTest::newRow("never begun") << false << false;
    QTest::newRow("again from the close signal") << true << true;
}

void tst_DataSession::closeTwice()
{
    QFETCH(bool, begun);
    QFETCH(bool, fromReceiver);
    Record record;
    QObject parent;
    // The "never begun" row bypasses startSession, so the session has no timeouts set, no open
    // port and no running thread. Closing must still report once and delete the object.
    auto* session = begun ? startSession<ProbeRecv>(&record, &parent, 5000, 5000)
                          : new ProbeRecv(&record, &parent);
    QVERIFY(session);
    const quint16 port = session->serverPort();
    int reentered = 0;
    // Without a guard in the session this would recurse, since each close would emit the signal
    // that closes again. The counter shows that the signal came exactly once.
    if (fromReceiver) {
        // A receiver that closes the session once more from inside the signal.
        connect(session, &zqClientDataSession::dataSessClosed, &parent, [session, &reentered] {
            ++reentered;
            session->closeSession();
        });
    }

    session->closeSession();
    QVERIFY(session->isClosing());
    session->closeSession();
    // Compared without waiting: the first call has already reported, and the second must add
    // nothing.
    QCOMPARE(record.events, QStringList{"closed"});

    if (begun) {
        // The port is released by the close.
        QTcpServer probe;
        // Listening on the very same port fails as long as the session still holds it.
        QVERIFY(probe.listen(QHostAddress::LocalHost, port));
    }
    QTRY_VERIFY(record.deleted);
    QVERIFY(!record.runningAtDelete);
    QCOMPARE(record.events, QStringList{"closed"});
    QCOMPARE(reentered, fromReceiver ? 1 : 0);
}

void tst_DataSession::destructorEndsThread_data()
{
    QTest::addColumn<bool>("transferring");
    QTest::newRow("listening") << false;
    QTest::newRow("transferring") << true;
}

// Destroys the session through its parent instead of closing it, once while idle and once in
// mid-transfer. The parent is on the heap so that the test can choose the moment.
void tst_DataSession::destructorEndsThread()
{
    QFETCH(bool, transferring);
    auto* parent = new QObject;
    Record record;
    auto* session = startSession<ProbeSend>(&record, parent, 5000, 5000);
    QVERIFY(session);
    // 8 << 20 is 8 MiB, more than the socket buffers are expected to take while the client hardly
    // reads, so the transfer is still unfinished at the delete.
    session->setData(TestData::pattern(8 << 20));
    DataClient client(false);
    if (transferring) {
        // With a read buffer of one byte Qt takes almost nothing from the system, so the sender
        // soon stalls.
        client.socket.setReadBufferSize(1);
        QVERIFY(client.connectTo(session->serverPort()));
        QTRY_VERIFY(!record.progress.isEmpty());
    }

    // Deletes the child session as well. The checks that follow run no event loop, so they see
    // only what the destructor itself brought about.
    delete parent;
    QVERIFY(record.deleted);
    QVERIFY(record.runningAtDelete);   // so the base destructor had a thread to end
    QCOMPARE(record.threadFinished.loadAcquire(), 1);
    // Destruction is not a close: neither "closed" nor "sent" is reported.
    QCOMPARE(record.events, QStringList{});
    if (transferring) {
        // Zero lifts the limit, so the client can now take in what was already on its way.
        client.socket.setReadBufferSize(0);
        connect(&client.socket, &QTcpSocket::readyRead, &client,
                [&client] { client.bytes += client.socket.readAll(); });
        // Fetches what the socket already holds, for which readyRead may not be emitted again. The
        // connection is made first so that later data is not missed.
        client.bytes += client.socket.readAll();
        QVERIFY(client.waitGone());
        // Fewer than 8388608 bytes arrived, so the transfer really was cut off. The shift binds
        // tighter than the comparison.
        QVERIFY(client.bytes.size() < 8 << 20);
    }
}

// The client sends one of three announced bytes and then goes quiet. After 150 ms the session
// closes, warns about the timeout and about the 1 of 3 bytes, and does not report "received".
void tst_DataSession::transferTimeout()
{
    LogCapture log;
    Record record;
    QObject parent;
    auto* session = startSession<ProbeRecv>(&record, &parent, 5000, 150);
    QVERIFY(session);
    session->setMsgBody({{"data_size", 3}});
    DataClient client;
    QVERIFY(client.connectTo(session->serverPort()));
    client.send("a");

    QTRY_COMPARE(record.events, QStringList{"closed"});
    QCOMPARE(log.count(QtWarningMsg, TransferTimeout), 1);
    QCOMPARE(log.count(QtWarningMsg, incomplete(3, 1)), 1);
    QCOMPARE(log.count(QtWarningMsg, ListenTimeout), 0);
    QVERIFY(client.waitGone());
    QTRY_VERIFY(record.deleted);
    QCOMPARE(record.events, QStringList{"closed"});
}

void tst_DataSession::activityKeepsSessionOpen()
{
    // Thirty reads 20 ms apart span longer than the 400 ms inactivity timeout.
    LogCapture log;
    Record record;
    QObject parent;
    // The listen timeout is just as short, so the test also shows that it no longer counts once a
    // client is connected.
    auto* session = startSession<ProbeRecv>(&record, &parent, 400, 400);
    QVERIFY(session);
    session->setMsgBody({{"data_size", 30}});
    DataClient client;
    QVERIFY(client.connectTo(session->serverPort()));
    QElapsedTimer span;
    span.start();
    for (int i = 0; i < 30; ++i) {
        // The letters wrap after z: i = 26 sends "a" again and the last byte, i = 29, is "d".
        client.send(QByteArray(1, char('a' + i % 26)));
        QTest::qWait(20);
    }
    // Checks the test itself: 30 waits of 20 ms make about 600 ms. Had it taken 400 ms or less, a
    // timeout that is never restarted would go unnoticed.
    QVERIFY(span.elapsed() > 400);
    QCOMPARE(record.events, QStringList{});
    client.socket.disconnectFromHost();

    // The extra parentheses keep the preprocessor from splitting the macro's arguments at the
    // comma inside the braces.
    QTRY_COMPARE(record.events, (QStringList{"closed", "received"}));
    QCOMPARE(record.bytes.size(), 30);
    QCOMPARE(log.count(QtWarningMsg, TransferTimeout), 0);
    QCOMPARE(log.count(QtWarningMsg, ListenTimeout), 0);
}

void tst_DataSession::errorTable_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QAbstractSocket::SocketError>("error");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("line");

    const QString base = QStringLiteral("zqClientDataSession::slotErrorHandler \n \"%1\"");
    const QString recv = QStringLiteral("zqClientDataSessionRecv::slotErrorHandler \n \"%1\"");
    const int none = -1;
    // The errors of an accepted data connection come from its peer or the
    // network, so none of them is critical.
    QTest::newRow("send, refused") << int(Send) << QAbstractSocket::ConnectionRefusedError
                                   << int(QtWarningMsg) << base.arg("SOCKET ERROR: Connection refused");
    QTest::newRow("send, remote closed") << int(Send) << QAbstractSocket::RemoteHostClosedError
                                         << int(QtWarningMsg) << base.arg("SOCKET ERROR: Remote host closed");
    QTest::newRow("send, host not found") << int(Send) << QAbstractSocket::HostNotFoundError
                                          << int(QtWarningMsg) << base.arg("SOCKET ERROR: Host not found");
    QTest::newRow("send, address in use") << int(Send) << QAbstractSocket::AddressInUseError
                                          << int(QtWarningMsg)
                                          << base.arg("SOCKET ERROR: Address is already in use");
#ifdef Q_OS_WIN
    // A reset while writing, as Qt reports it on Windows.
    QTest::newRow("send, network error") << int(Send) << QAbstractSocket::NetworkError
                                         << int(QtWarningMsg) << base.arg("SOCKET ERROR: Remote host closed");
#else
    QTest::newRow("send, network error") << int(Send) << QAbstractSocket::NetworkError << none << QString();
#endif
    QTest::newRow("send, timeout") << int(Send) << QAbstractSocket::SocketTimeoutError << none << QString();
    QTest::newRow("recv, refused") << int(Recv) << QAbstractSocket::ConnectionRefusedError
                                   << int(QtWarningMsg) << recv.arg("SOCKET ERROR: Connection refused");
    QTest::newRow("recv, remote closed") << int(Recv) << QAbstractSocket::RemoteHostClosedError
                                         << int(QtDebugMsg) << recv.arg("SOCKET ERROR: Remote host closed");
    QTest::newRow("recv, host not found") << int(Recv) << QAbstractSocket::HostNotFoundError
                                          << int(QtWarningMsg) << recv.arg("SOCKET ERROR: Host not found");
    QTest::newRow("recv, address in use") << int(Recv) << QAbstractSocket::AddressInUseError
                                          << int(QtWarningMsg)
                                          << recv.arg("SOCKET ERROR: Address is already in use");
    QTest::newRow("recv, network error") << int(Recv) << QAbstractSocket::NetworkError << none << QString();
    QTest::newRow("recv, unknown") << int(Recv) << QAbstractSocket::UnknownSocketError << none << QString();
}

void tst_DataSession::errorTable()
{
    QFETCH(int, kind);
    QFETCH(QAbstractSocket::SocketError, error);
    QFETCH(int, type);
    QFETCH(QString, line);
    LogCapture log;
    Record record;
    QObject parent;
    zqClientDataSession* session = startKind(Kind(kind), &record, &parent, 5000, 5000);
    QVERIFY(session);

    // Calls the slot directly with no client connected, so each error can be tested without having
    // to provoke it on a real socket.
    session->slotErrorHandler(error);
    QCOMPARE(record.events, QStringList{"closed"});
    // The prefix also matches "zqClientDataSessionRecv", and all three levels are added up. An
    // extra line, or the right line at the wrong level, therefore makes the total or the exact
    // count wrong.
    const int handlerLines = log.countPrefix(QtDebugMsg, "zqClientDataSession")
        + log.countPrefix(QtCriticalMsg, "zqClientDataSession")
        + log.countPrefix(QtWarningMsg, "zqClientDataSession");
    if (type < 0) {
        // Errors without a log line still close the session, as the check of the events has just
        // shown.
        QCOMPARE(handlerLines, 0);
    } else {
        QCOMPARE(log.count(QtMsgType(type), line), 1);
        QCOMPARE(handlerLines, 1);
    }
    QTRY_VERIFY(record.deleted);
}

void tst_DataSession::remoteCloseDuringSend()
{
    LogCapture log;
    Record record;
    QObject parent;
    auto* session = startSession<ProbeSend>(&record, &parent, 5000, 5000);
    QVERIFY(session);
    session->setData(TestData::pattern(8 << 20));
    DataClient client(false);
    client.socket.setReadBufferSize(1);
    QVERIFY(client.connectTo(session->serverPort()));
    QTRY_VERIFY(client.socket.bytesAvailable() > 0);
    client.socket.abort();   // unread bytes make this a reset

    QTRY_COMPARE(record.events, QStringList{"closed"});
    QCOMPARE(log.count(QtWarningMsg, SendRemoteClosed), 1);
    QCOMPARE(log.countType(QtCriticalMsg), 0);
    QVERIFY(session->sentSize() < session->totalSize());
    QTRY_VERIFY(record.deleted);
    QCOMPARE(record.events, QStringList{"closed"});
}

void tst_DataSession::recvSplitOverReads()
{
    LogCapture log;
    Record record;
    QObject parent;
    auto* session = startSession<ProbeRecv>(&record, &parent, 5000, 5000);
    QVERIFY(session);
    const QByteArray data = TestData::pattern(100000);
    const QJsonObject body{{"request_data_sending", 1}, {"client_name", "alice"},
                           {"data_size", data.size()}, {"note", "kept"}};
    session->setMsgBody(body);
    DataClient client;
    QVERIFY(client.connectTo(session->serverPort()));

    const int pieces = 10;
    // 100000 bytes in 10 pieces gives 10000 each. The last piece is taken with length -1, meaning
    // the rest, so a size that does not divide evenly would still be sent whole.
    const int step = data.size() / pieces;
    for (int i = 0; i < pieces; ++i) {
        const int before = record.reads;
        client.send(data.mid(i * step, i == pieces - 1 ? -1 : step));
        // Sends the next piece only after the read slot has run again. Otherwise the pieces could
        // merge and arrive in a single read.
        QTRY_VERIFY(record.reads > before);
    }
    // All announced bytes have been sent, yet nothing is reported: the session waits for the peer
    // to close before it delivers.
    QCOMPARE(record.events, QStringList{});
    client.socket.disconnectFromHost();

    QTRY_COMPARE(record.events, (QStringList{"closed", "received"}));
    QVERIFY(record.reads >= pieces);
    QCOMPARE(record.client, QString("alice"));
    QVERIFY(record.bytes == data);
    // The whole message body comes back unchanged, including "note", a key added only for this
    // check.
    QCOMPARE(record.body, body);
    QCOMPARE(log.count(QtDebugMsg, RecvRemoteClosed), 1);
    QCOMPARE(log.countPrefix(QtWarningMsg, "zqClientDataSessionRecv::slotDisconnect"), 0);
    QTRY_VERIFY(record.deleted);
    QCOMPARE(record.events, (QStringList{"closed", "received"}));
}

// Data is delivered only if the received count equals the announced size exactly. A size that is
// missing, text, fractional or too large for int counts as 0, so "5" with 5 bytes sent is reported
// as 0 expected and 5 received.
void tst_DataSession::recvSizes_data()
{
    QTest::addColumn<QJsonValue>("announced");   // undefined: no "data_size" at all
    QTest::addColumn<int>("sent");
    QTest::addColumn<bool>("delivered");
    QTest::addColumn<QString>("warning");

    QTest::newRow("exact") << QJsonValue(5) << 5 << true << QString();
    QTest::newRow("one byte too many") << QJsonValue(5) << 6 << false << incomplete(5, 6);
    QTest::newRow("far too many") << QJsonValue(5) << 300000 << false << incomplete(5, 300000);
    QTest::newRow("one byte short") << QJsonValue(5) << 4 << false << incomplete(5, 4);
    QTest::newRow("nothing sent") << QJsonValue(5) << 0 << false << incomplete(5, 0);
    QTest::newRow("empty, size 0") << QJsonValue(0) << 0 << true << QString();
    QTest::newRow("empty, size missing") << QJsonValue(QJsonValue::Undefined) << 0 << true << QString();
    QTest::newRow("size missing, bytes sent") << QJsonValue(QJsonValue::Undefined) << 5 << false
                                              << incomplete(0, 5);
    QTest::newRow("size as text") << QJsonValue("5") << 5 << false << incomplete(0, 5);
    // A negative whole number is kept as it is, so even an empty transfer does not match it.
    QTest::newRow("size -1") << QJsonValue(-1) << 0 << false << incomplete(-1, 0);
    QTest::newRow("fractional size") << QJsonValue(2.5) << 2 << false << incomplete(0, 2);
    QTest::newRow("size 2^31") << QJsonValue(2147483648.0) << 1 << false << incomplete(0, 1);
}

void tst_DataSession::recvSizes()
{
    QFETCH(QJsonValue, announced);
    QFETCH(int, sent);
    QFETCH(bool, delivered);
    QFETCH(QString, warning);
    LogCapture log;
    Record record;
    QObject parent;
    auto* session = startSession<ProbeRecv>(&record, &parent, 5000, 5000);
    QVERIFY(session);
    QJsonObject body{{"client_name", "alice"}};
    // An undefined value stands for a body without the key, so nothing is inserted.
    if (!announced.isUndefined())
        body.insert("data_size", announced);
    session->setMsgBody(body);
    DataClient client;
    QVERIFY(client.connectTo(session->serverPort()));
    const QByteArray data = TestData::pattern(sent);
    client.send(data);
    // Qt first writes out what is still pending and closes afterwards, so the bytes just sent are
    // not lost.
    client.socket.disconnectFromHost();

    const QStringList expected = delivered ? QStringList{"closed", "received"} : QStringList{"closed"};
    QTRY_COMPARE(record.events, expected);
    if (delivered) {
        QVERIFY(record.bytes == data);
        QCOMPARE(record.body, body);
    } else {
        QCOMPARE(log.count(QtWarningMsg, warning), 1);
    }
    // Counts by prefix, so a second mismatch warning with other numbers would be noticed as well.
    QCOMPARE(log.countPrefix(QtWarningMsg, "zqClientDataSessionRecv::slotDisconnect"), delivered ? 0 : 1);
    QTRY_VERIFY(record.deleted);
    QCOMPARE(record.events, expected);
}

// The limits are those of int: 2147483647 is kept, while 2147483648 and -2147483649 each lie one
// step outside and give 0.
void tst_DataSession::expectedSize_data()
{
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<int>("size");
    QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << 0;
    QTest::newRow("zero") << QJsonValue(0) << 0;
    QTest::newRow("whole number") << QJsonValue(5) << 5;
    QTest::newRow("whole number as double") << QJsonValue(5.0) << 5;
    QTest::newRow("-1") << QJsonValue(-1) << -1;
    QTest::newRow("int max") << QJsonValue(2147483647.0) << 2147483647;
    QTest::newRow("2^31") << QJsonValue(2147483648.0) << 0;
    QTest::newRow("below int min") << QJsonValue(-2147483649.0) << 0;
    QTest::newRow("1e30") << QJsonValue(1e30) << 0;
    QTest::newRow("text") << QJsonValue("5") << 0;
    QTest::newRow("fraction") << QJsonValue(2.5) << 0;
    QTest::newRow("bool") << QJsonValue(true) << 0;
    QTest::newRow("null") << QJsonValue(QJsonValue::Null) << 0;
    QTest::newRow("array") << QJsonValue(QJsonArray{5}) << 0;
}

void tst_DataSession::expectedSize()
{
    QFETCH(QJsonValue, value);
    QFETCH(int, size);
    QJsonObject body{{"client_name", "alice"}};
    if (!value.isUndefined())
        body.insert("data_size", value);
    QCOMPARE(ZqValue::dataSize(body), size);
}

// The client sends everything but never closes. The 200 ms inactivity timeout ends the session,
// and since all 5 bytes are there they are still delivered, with the timeout warning but no
// mismatch warning.
void tst_DataSession::recvClientKeepsConnection()
{
    LogCapture log;
    Record record;
    QObject parent;
    auto* session = startSession<ProbeRecv>(&record, &parent, 5000, 200);
    QVERIFY(session);
    session->setMsgBody({{"data_size", 5}});
    DataClient client;
    QVERIFY(client.connectTo(session->serverPort()));
    client.send("abcde");

    QTRY_COMPARE(record.events, (QStringList{"closed", "received"}));
    QCOMPARE(record.bytes, QByteArray("abcde"));
    QCOMPARE(log.count(QtWarningMsg, TransferTimeout), 1);
    QCOMPARE(log.countPrefix(QtWarningMsg, "zqClientDataSessionRecv::slotDisconnect"), 0);
    QVERIFY(client.waitGone());
}

// The sizes lie around the chunk size of 8192: 8192 fits one chunk, 8193 needs a second with one
// byte, and 3 MiB + 5 gives 384 full chunks and one of 5 bytes.
void tst_DataSession::sendSizes_data()
{
    QTest::addColumn<int>("size");
    QTest::newRow("empty") << 0;
    QTest::newRow("1") << 1;
    QTest::newRow("8192") << 8192;
    QTest::newRow("8193") << 8193;
    QTest::newRow("3 MiB + 5") << (3 << 20) + 5;
}

void tst_DataSession::sendSizes()
{
    QFETCH(int, size);
    LogCapture log;
    Record record;
    QObject parent;
    auto* session = startSession<ProbeSend>(&record, &parent, 5000, 5000);
    QVERIFY(session);
    const QByteArray data = TestData::pattern(size);
    session->setData(data);
    QCOMPARE(session->totalSize(), qint64(size));
    DataClient client;
    QVERIFY(client.connectTo(session->serverPort()));

    QVERIFY(client.waitGone());
    QVERIFY(client.bytes == data);
    // An empty transfer closes without ever reporting "sent".
    const QStringList expected = size ? QStringList{"sent", "closed"} : QStringList{"closed"};
    QTRY_COMPARE(record.events, expected);
    QCOMPARE(session->sentSize(), qint64(size));

    // Every chunk handed over is a full 8192 bytes except the last.
    QList<qint64> chunks;
    qint64 last = 0;
    for (qint64 sent : qAsConst(record.progress)) {
        QVERIFY(sent >= last);
        // Turns the running totals into chunk sizes. Entries equal to the one before mean that
        // nothing new was handed over and are left out.
        if (sent > last)
            chunks << sent - last;
        last = sent;
    }
    QCOMPARE(last, qint64(size));
    // Division rounded up: 8193 gives 16384 / 8192 = 2, and 0 gives 8191 / 8192 = 0, so an empty
    // transfer has no chunks.
    QCOMPARE(chunks.size(), (size + 8191) / 8192);
    // For 8193 bytes the chunk at i = 0 must be 8192 and the one at i = 1 must be 8193 - 8192 = 1.
    // The casts are there because QCOMPARE wants the same type on both sides.
    for (int i = 0; i < chunks.size(); ++i)
        QCOMPARE(chunks.at(i), i + 1 < chunks.size() ? qint64(8192) : qint64(size - 8192 * i));
    QCOMPARE(log.countType(QtCriticalMsg), 0);
    QTRY_VERIFY(record.deleted);
    QCOMPARE(record.events, expected);
}

void tst_DataSession::sendSlowReader()
{
    LogCapture log;
    Record record;
    QObject parent;
    // Small buffers on both ends: a chunk often leaves the socket in parts.
    record.sendBufferSize = 4096;
    auto* session = startSession<ProbeSend>(&record, &parent, 5000, 5000);
    QVERIFY(session);
    const QByteArray data = TestData::pattern(1 << 20);
    session->setData(data);

    DataClient client(false);
    // Called before connecting, so the small buffer is in place from the start.
    QVERIFY(client.limitBuffers(4096));
    QVERIFY(client.connectTo(session->serverPort()));
    QTimer reader;
    // Takes at most 8192 bytes per tick, so 1 MiB needs at least 128 ticks and the sender has to
    // keep waiting for room.
    connect(&reader, &QTimer::timeout, &client, [&client] { client.bytes += client.socket.read(8192); });
    reader.start(1);

    // Both conditions are needed: a Qt socket keeps unread data after the disconnect, so the timer
    // may still have bytes to fetch once the connection is gone.
    QVERIFY(spinUntil([&client] { return client.socket.state() == QAbstractSocket::UnconnectedState
                                         && client.socket.bytesAvailable() == 0; }, 60000));
    QVERIFY(client.bytes.size() == data.size());
    QVERIFY(client.bytes == data);
    QTRY_COMPARE(record.events, (QStringList{"sent", "closed"}));
    QCOMPARE(log.count(QtWarningMsg, TransferTimeout), 0);
    QTRY_VERIFY(record.deleted);
    QCOMPARE(record.events, (QStringList{"sent", "closed"}));
}

void tst_DataSession::sendIgnoresIncomingBytes()
{
    LogCapture log;
    Record record;
    QObject parent;
    auto* session = startSession<ProbeSend>(&record, &parent, 5000, 5000);
    QVERIFY(session);
    const QByteArray data = TestData::pattern(1 << 20);
    session->setData(data);
    DataClient client;
    QVERIFY(client.connectTo(session->serverPort()));
    client.send("unexpected");

    QVERIFY(client.waitGone());
    QVERIFY(client.bytes == data);
    QTRY_COMPARE(record.events, (QStringList{"sent", "closed"}));
    // At least one, not exactly one, as the bytes may arrive in more than one read.
    QVERIFY(log.count(QtDebugMsg, "zqClientDataSession::slotReadyRead") >= 1);
    QCOMPARE(log.countType(QtCriticalMsg), 0);
}

// A reader that does not read the offer and sends instead: what it sends is
// dropped, not kept in the session's socket for the offer's lifetime.
void tst_DataSession::sendDropsIncomingFlood()
{
    Record record;
    QObject parent;
    // Small buffers on both ends, and a client that does not read: the offer
    // cannot finish while the client floods it.
    record.sendBufferSize = 4096;
    auto* session = startSession<ProbeSend>(&record, &parent, 5000, 5000);
    QVERIFY(session);
    session->setData(TestData::pattern(8 << 20));
    DataClient client(false);
    QVERIFY(client.limitBuffers(4096));
    QVERIFY(client.connectTo(session->serverPort()));
    const QByteArray flood(1 << 20, 'x');
    // 16 times 1 MiB, far more than the small buffers can hold.
    for (int i = 0; i < 16; ++i)
        client.send(flood);
    // The client's queue can empty only if the session keeps taking the bytes in, so this already
    // shows that it does not stop reading.
    QTRY_COMPARE(client.socket.bytesToWrite(), qint64(0));
    QTRY_VERIFY(record.reads > 0);
    // Needed for the next check as well: bufferedIncoming() also returns 0 when there is no
    // socket, so the session must still be in its transfer.
    QVERIFY(record.events.isEmpty());   // still offering
    QCOMPARE(session->bufferedIncoming(), qint64(0));
    // From here on the client reads, so the stalled transfer can finish. The flood must not have
    // cost any of the 8 MiB.
    client.startReading();
    QVERIFY(client.waitGone(30000));
    QCOMPARE(client.bytes.size(), 8 << 20);
    QTRY_COMPARE(record.events, (QStringList{"sent", "closed"}));
}

void tst_DataSession::secondConnectionNotAccepted()
{
    LogCapture log;
    Record record;
    QObject parent;
    // Small buffers on both ends, and a first client that does not read: the
    // transfer cannot finish before the second client has knocked.
    record.sendBufferSize = 4096;
    auto* session = startSession<ProbeSend>(&record, &parent, 5000, 5000);
    QVERIFY(session);
    const QByteArray data = TestData::pattern(1 << 20);
    session->setData(data);

    DataClient first(false);
    QVERIFY(first.limitBuffers(4096));
    QVERIFY(first.connectTo(session->serverPort()));
    // Data at the first client proves that the session has taken its connection before the second
    // one tries.
    QTRY_VERIFY(first.socket.bytesAvailable() > 0);
    // The system completes the handshake, but the session never takes it.
    DataClient second;
    QVERIFY(second.connectTo(session->serverPort()));
    QCOMPARE(record.events, QStringList{});

    first.startReading();
    QVERIFY(first.waitGone());
    QVERIFY(first.bytes == data);
    QTRY_COMPARE(record.events, (QStringList{"sent", "closed"}));
    QVERIFY(second.waitGone());
    QCOMPARE(second.bytes.size(), 0);
    // The second client is not refused with a warning as a wrong peer would be; it is just dropped
    // without having received anything.
    QCOMPARE(log.countPrefix(QtWarningMsg, "zqClientDataSession::slotOnNewConnection"), 0);
}

void tst_DataSession::peerRestriction_data()
{
    QTest::addColumn<QHostAddress>("listenOn");
    QTest::addColumn<bool>("restrict");
    QTest::addColumn<QHostAddress>("allowed");
    QTest::addColumn<QHostAddress>("from");
    QTest::addColumn<bool>("accepted");

    const QHostAddress local(QHostAddress::LocalHost);
    // Also a loopback address, so a client on the same machine can connect from it and look like
    // another peer.
    const QHostAddress other(QStringLiteral("127.0.0.2"));
    QTest::newRow("same address") << local << true << local << local << true;
    QTest::newRow("other address") << local << true << local << other << false;
    QTest::newRow("mapped peer on dual-stack listener")
        << QHostAddress(QHostAddress::Any) << true << local << local << true;
    QTest::newRow("mapped allowed address")
        << local << true << QHostAddress(QStringLiteral("::ffff:127.0.0.1")) << local << true;
    // A null address given to restrictPeer() shuts everybody out. That differs from the last row,
    // where restrictPeer() is never called and any peer may connect.
    QTest::newRow("null allows nobody") << local << true << QHostAddress() << local << false;
    QTest::newRow("unrestricted") << local << false << QHostAddress() << other << true;
}

void tst_DataSession::peerRestriction()
{
    QFETCH(QHostAddress, listenOn);
    QFETCH(bool, restrict);
    QFETCH(QHostAddress, allowed);
    QFETCH(QHostAddress, from);
    QFETCH(bool, accepted);
    LogCapture log;
    Record record;
    QObject parent;
    // The listen timeout is short because the refused rows have to wait for it, but long enough
    // for the refusal to be checked first.
    auto* session = startSession<ProbeRecv>(&record, &parent, 600, 5000, listenOn);
    QVERIFY(session);
    session->setMsgBody({{"data_size", 3}});
    if (restrict)
        session->restrictPeer(allowed);

    DataClient client;
    QVERIFY(client.connectTo(session->serverPort(), from));
    client.send("xyz");
    client.socket.disconnectFromHost();
    if (accepted) {
        QTRY_COMPARE(record.events, (QStringList{"closed", "received"}));
        QCOMPARE(record.bytes, QByteArray("xyz"));
        QCOMPARE(log.countPrefix(QtWarningMsg, "zqClientDataSession::slotOnNewConnection"), 0);
        QCOMPARE(log.count(QtWarningMsg, ListenTimeout), 0);
    } else {
        QTRY_COMPARE(log.count(QtWarningMsg, refused(from.toString())), 1);
        // The refused client is disconnected while the session itself stays open, so there is no
        // event yet.
        QVERIFY(client.waitGone());
        QCOMPARE(record.events, QStringList{});
        // Still waiting for the right peer, until the listen timeout.
        QTRY_COMPARE(record.events, QStringList{"closed"});
        QCOMPARE(log.count(QtWarningMsg, ListenTimeout), 1);
        // Three bytes were announced and none were received, but without an accepted connection
        // there is no transfer to warn about.
        QCOMPARE(log.countPrefix(QtWarningMsg, "zqClientDataSessionRecv::slotDisconnect"), 0);
    }
}

// A refusal must not use up the session's one connection: after the stranger is turned away, the
// allowed client still gets all the data.
void tst_DataSession::refusedThenAccepted()
{
    LogCapture log;
    Record record;
    QObject parent;
    auto* session = startSession<ProbeSend>(&record, &parent, 5000, 5000);
    QVERIFY(session);
    session->restrictPeer(QHostAddress::LocalHost);
    const QByteArray data = TestData::pattern(100000);
    session->setData(data);

    DataClient stranger;
    QVERIFY(stranger.connectTo(session->serverPort(), QHostAddress(QStringLiteral("127.0.0.2"))));
    QVERIFY(stranger.waitGone());
    QCOMPARE(log.count(QtWarningMsg, refused("127.0.0.2")), 1);
    QCOMPARE(stranger.bytes.size(), 0);
    QCOMPARE(record.events, QStringList{});

    DataClient client;
    QVERIFY(client.connectTo(session->serverPort(), QHostAddress(QHostAddress::LocalHost)));
    QVERIFY(client.waitGone());
    QVERIFY(client.bytes == data);
    QTRY_COMPARE(record.events, (QStringList{"sent", "closed"}));
    // Still just the stranger's warning; the second client added none.
    QCOMPARE(log.countPrefix(QtWarningMsg, "zqClientDataSession::slotOnNewConnection"), 1);
}

// The test client every data test uses: reading from the start must not
// touch the socket before it is open (Qt warns "device not open" then),
// and must still collect what arrives once connected.
void tst_DataSession::dataClientReadsWithoutWarnings()
{
    LogCapture log;
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    DataClient client;
    client.startReading();
    QVERIFY(client.connectTo(server.serverPort()));
    QTRY_VERIFY(server.hasPendingConnections());
    // The socket is a child of the server. Declared after it, the unique_ptr deletes the socket
    // first, which also removes it from the server's children, so it is not deleted twice.
    std::unique_ptr<QTcpSocket> peer(server.nextPendingConnection());
    peer->write("abc");
    QTRY_COMPARE(client.bytes, QByteArray("abc"));
    // A second call, now on an open socket, must neither lose nor repeat bytes.
    client.startReading();
    peer->write("def");
    QTRY_COMPARE(client.bytes, QByteArray("abcdef"));
    QCOMPARE(log.countType(QtWarningMsg), 0);
}

// A fixture's capture and a test's own inside it: the inner one sees the
// lines while it lasts, the outer one again after it ends.
void tst_DataSession::logCaptureNests()
{
    LogCapture outer;
    qWarning("before");
    {
        LogCapture inner;
        qWarning("inside");
        QCOMPARE(inner.count(QtWarningMsg, "inside"), 1);
        // Exactly one line: the inner capture starts empty and does not take over "before" from
        // the outer one.
        QCOMPARE(inner.lines().size(), 1);
    }
    qWarning("after");
    QCOMPARE(outer.count(QtWarningMsg, "before"), 1);
    // The inner capture keeps its lines to itself and does not pass them on to the outer one.
    QCOMPARE(outer.count(QtWarningMsg, "inside"), 0);
    QCOMPARE(outer.count(QtWarningMsg, "after"), 1);
}

// Sets up a QCoreApplication, which gives the sockets and timers an event loop without needing a
// display.
QTEST_GUILESS_MAIN(tst_DataSession)
#include "tst_datasession.moc"
