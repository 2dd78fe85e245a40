// EpollEventDispatcher as the main thread's dispatcher of this test program,
// installed before the application as zqnet-host does: timers, socket
// notifiers on loopback sockets, posted events, wake-ups from other threads,
// and notifiers and timers that go away while a pass dispatches. Also the
// choice of dispatcher from the command line and the environment.
#include "epolleventdispatcher.h"
#include "eventdispatcherchoice.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QPointer>
#include <QtCore/QSocketNotifier>
#include <QtCore/QTimer>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#ifdef Q_OS_LINUX
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

// Records the ids of the timer events an object receives.
class TimerRecorder : public QObject
{
public:
    // Ids in the order of firing, with one entry per event, so a repeating timer appears many
    // times.
    std::vector<int> fired;
    // Optional. It is called after the id was recorded, so a callback that kills timers does not
    // lose the current entry.
    std::function<void(int)> onTimer;

protected:
    void timerEvent(QTimerEvent* event) override
    {
        fired.push_back(event->timerId());
        if (onTimer)
            onTimer(event->timerId());
    }
};

// Stores custom events as their distance from QEvent::User, so type User + 7 is recorded as 7.
// Other events go on to QObject, which needs them for its own work such as queued calls.
class PostedRecorder : public QObject
{
public:
    std::vector<int> received;

protected:
    bool event(QEvent* event) override
    {
        if (event->type() >= QEvent::User) {
            received.push_back(int(event->type()) - int(QEvent::User));
            return true;
        }
        return QObject::event(event);
    }
};

#ifdef Q_OS_LINUX
// A connected pair of stream sockets.
struct SocketPair
{
    // A value of -1 marks an end that is not open. The destructor skips it, so a test may close
    // one end itself if it then sets it to -1.
    int fd[2] = {-1, -1};
    // The result is dropped here because valid() reports failure through the descriptors.
    // SOCK_NONBLOCK matters to the read loops in the handlers: on an empty socket read() returns
    // -1 and ends the loop, where a blocking one would hang the main thread.
    SocketPair() { (void)::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd); }
    ~SocketPair()
    {
        for (int f : fd)
            if (f >= 0)
                ::close(f);
    }
    bool valid() const { return fd[0] >= 0 && fd[1] >= 0; }
    // Writing to one side makes the other readable: the tests watch fd[0] and call send(1, ...).
    bool send(int side, char c) { return ::write(fd[side], &c, 1) == 1; }
};
#endif

#ifdef Q_OS_LINUX
// Called without an argument, instance() gives the dispatcher of the calling thread, so this has
// to run on the main thread.
bool runsEpollDispatcher()
{
    return qobject_cast<EpollEventDispatcher*>(QAbstractEventDispatcher::instance()) != nullptr;
}
#endif

}

class tst_EventDispatcher : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void timersFireInOrder_data();
    void timersFireInOrder();
    void zeroTimerOncePerPass();
    void zeroTimerDoesNotStarveOthers();
    void registeredTimersAndRemainingTime_data();
    void registeredTimersAndRemainingTime();
    void timerStoppedByAnotherInSamePass();
    void timerRestartedFromItsOwnEvent();
    void timerNotDeliveredInsideItsOwnEvent_data();
    void timerNotDeliveredInsideItsOwnEvent();
    void loopbackEcho_data();
    void loopbackEcho();
    void notifierActivatesAndStops();
    void notifierRemovedDuringDispatch();
    void excludeSocketNotifiers();
    void postedEventsInOrder();
    void wakeUpFromAnotherThread_data();
    void wakeUpFromAnotherThread();
    void choice_data();
    void choice();
};

// Without this check the tests could run on Qt's default dispatcher and pass without exercising
// the epoll one.
void tst_EventDispatcher::initTestCase()
{
#ifdef Q_OS_LINUX
    QVERIFY2(runsEpollDispatcher(), "the main thread does not run EpollEventDispatcher");
#endif
}

// Runs before each row. Off Linux only choice() goes on, since it tests the parsing of arguments
// and needs no epoll.
void tst_EventDispatcher::init()
{
#ifndef Q_OS_LINUX
    if (qstrcmp(QTest::currentTestFunction(), "choice") != 0)
        QSKIP("the epoll dispatcher exists on Linux only; elsewhere Qt's own is used");
#endif
}

void tst_EventDispatcher::timersFireInOrder_data()
{
    QTest::addColumn<QList<int>>("intervals");
    QTest::addColumn<QList<int>>("expectedOrder");   // indexes into intervals

    QTest::newRow("ascending") << QList<int>{5, 15, 30} << QList<int>{0, 1, 2};
    QTest::newRow("descending") << QList<int>{30, 15, 5} << QList<int>{2, 1, 0};
    // Sorted by interval, 0, 10, 20 and 40 ms stand at the indexes 1, 3, 0 and 2.
    QTest::newRow("mixed") << QList<int>{20, 0, 40, 10} << QList<int>{1, 3, 0, 2};
    QTest::newRow("equal, in the order started") << QList<int>{10, 10, 10} << QList<int>{0, 1, 2};
    QTest::newRow("zero timers, in the order started") << QList<int>{0, 0} << QList<int>{0, 1};
}

void tst_EventDispatcher::timersFireInOrder()
{
    QFETCH(QList<int>, intervals);
    QFETCH(QList<int>, expectedOrder);

    QList<int> order;
    QList<qint64> firedAfterMs;
    QElapsedTimer clock;
    std::vector<std::unique_ptr<QTimer>> timers;
    for (int i = 0; i < intervals.size(); ++i) {
        auto timer = std::make_unique<QTimer>();
        timer->setSingleShot(true);
        // A coarse timer may fire up to 5% early, which would break both the order and the check
        // against early firing.
        timer->setTimerType(Qt::PreciseTimer);
        // The index is captured by value because the loop variable changes. Both lists grow
        // together, so entry k of one belongs to entry k of the other.
        connect(timer.get(), &QTimer::timeout, this, [&, i] {
            order.append(i);
            firedAfterMs.append(clock.elapsed());
        });
        timers.push_back(std::move(timer));
    }
    // Started back to back, so that equal intervals share one deadline.
    clock.start();
    // The clock is started before the first timer, so the elapsed time can only overstate a
    // timer's wait and the lower bound below holds for the later ones too.
    for (int i = 0; i < intervals.size(); ++i)
        timers[size_t(i)]->start(intervals[i]);
    QTRY_COMPARE(order.size(), intervals.size());
    QCOMPARE(order, expectedOrder);
    // Late is allowed on a busy machine; early never is, for a precise timer.
    for (int k = 0; k < order.size(); ++k)
        QVERIFY2(firedAfterMs[k] >= intervals[order[k]],
                 qPrintable(QStringLiteral("timer %1 of %2 ms fired after %3 ms")
                                .arg(order[k]).arg(intervals[order[k]]).arg(firedAfterMs[k])));
    for (const auto& timer : timers)
        QVERIFY(!timer->isActive());
}

void tst_EventDispatcher::zeroTimerOncePerPass()
{
    TimerRecorder recorder;
    const int id = recorder.startTimer(0);
    QVERIFY(id > 0);
    for (int pass = 1; pass <= 5; ++pass) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        // One each pass, not a burst: a zero timer rearms for the next pass.
        QCOMPARE(int(recorder.fired.size()), pass);
    }
    // Once killed, the timer must not fire again, even though it had been rearmed for the next
    // pass.
    recorder.killTimer(id);
    const size_t firedBefore = recorder.fired.size();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCOMPARE(recorder.fired.size(), firedBefore);
}

// A repeating zero timer is due in every pass. A dispatcher that kept serving it would not get to
// the 20 ms timer or the queued call.
void tst_EventDispatcher::zeroTimerDoesNotStarveOthers()
{
    TimerRecorder busy;
    busy.startTimer(0);
    bool timerFired = false;
    bool postedDelivered = false;
    QTimer::singleShot(20, this, [&] { timerFired = true; });
    QMetaObject::invokeMethod(this, [&] { postedDelivered = true; }, Qt::QueuedConnection);
    QTRY_VERIFY(timerFired && postedDelivered);
    // More than one firing shows that the zero timer really was competing during the wait.
    QVERIFY(busy.fired.size() > 1);
}

void tst_EventDispatcher::registeredTimersAndRemainingTime_data()
{
    QTest::addColumn<int>("interval");
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("reportedInterval");

    QTest::newRow("precise") << 700 << int(Qt::PreciseTimer) << 700;
    QTest::newRow("coarse") << 900 << int(Qt::CoarseTimer) << 900;
    // Very coarse timers are held in whole seconds: 1400 ms is nearest to 1 s, and 2600 ms in the
    // next row is nearest to 3 s.
    QTest::newRow("very coarse, rounded down to seconds") << 1400 << int(Qt::VeryCoarseTimer) << 1000;
    QTest::newRow("very coarse, rounded up to seconds") << 2600 << int(Qt::VeryCoarseTimer) << 3000;
    QTest::newRow("zero") << 0 << int(Qt::CoarseTimer) << 0;
}

void tst_EventDispatcher::registeredTimersAndRemainingTime()
{
    QFETCH(int, interval);
    QFETCH(int, type);
    QFETCH(int, reportedInterval);

    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    TimerRecorder owner;
    TimerRecorder other;
    const int id = owner.startTimer(interval, Qt::TimerType(type));
    // A control: removing the timers of the first object must leave this one registered. At 5 s it
    // is far from due when it is checked.
    const int otherId = other.startTimer(5000);
    QVERIFY(id > 0 && otherId > 0);

    const QList<QAbstractEventDispatcher::TimerInfo> infos = dispatcher->registeredTimers(&owner);
    QCOMPARE(infos.size(), 1);
    QCOMPARE(infos.first().timerId, id);
    QCOMPARE(infos.first().interval, reportedInterval);
    QCOMPARE(int(infos.first().timerType), type);

    // Bounded by the reported interval rather than the requested one, since 2600 ms rounded to
    // 3000 may have more than 2600 left.
    const int remaining = dispatcher->remainingTime(id);
    QVERIFY2(remaining >= 0 && remaining <= reportedInterval, qPrintable(QString::number(remaining)));

    // The return value says whether there was anything to remove, so the second call for the same
    // object gives false. An id that is no longer registered has a remaining time of -1.
    QVERIFY(dispatcher->unregisterTimers(&owner));
    QVERIFY(dispatcher->registeredTimers(&owner).isEmpty());
    QCOMPARE(dispatcher->remainingTime(id), -1);
    QVERIFY(!dispatcher->unregisterTimers(&owner));
    // The other object's timer is untouched.
    QCOMPARE(dispatcher->registeredTimers(&other).size(), 1);
    QVERIFY(dispatcher->remainingTime(otherId) > 0);
}

void tst_EventDispatcher::timerStoppedByAnotherInSamePass()
{
    // Both are due in the same pass; the first to fire stops the second.
    TimerRecorder recorder;
    int first = 0;
    int second = 0;
    // Captures the ids by reference because they are assigned further down, when the timers start.
    // The test on second makes the kill happen once, although the first timer goes on repeating
    // every 5 ms.
    recorder.onTimer = [&](int id) {
        if (id == first && second) {
            recorder.killTimer(second);
            second = 0;
        }
    };
    first = recorder.startTimer(5, Qt::PreciseTimer);
    second = recorder.startTimer(5, Qt::PreciseTimer);
    // The handler sets second to 0, so the id is kept here for the final search.
    const int secondId = second;
    QTRY_VERIFY(!recorder.fired.empty());
    QCOMPARE(recorder.fired.front(), first);
    QCOMPARE(second, 0);
    recorder.killTimer(first);
    // Gives an event that was wrongly left pending for the stopped timer a chance to arrive before
    // the search.
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
    QVERIFY(std::find(recorder.fired.begin(), recorder.fired.end(), secondId) == recorder.fired.end());
}

void tst_EventDispatcher::timerRestartedFromItsOwnEvent()
{
    // A single-shot timer that starts itself again from its timeout, as a
    // session's close delay does when its socket is still connected.
    QTimer timer;
    timer.setSingleShot(true);
    int count = 0;
    // Firings 1 to 4 each restart the timer and the fifth does not, so count ends at 5 and the
    // timer is inactive.
    connect(&timer, &QTimer::timeout, this, [&] {
        if (++count < 5)
            timer.start(1);
    });
    timer.start(1);
    QTRY_COMPARE(count, 5);
    QVERIFY(!timer.isActive());
}

// A timer whose event runs a nested event loop (a modal wait, a blocking
// call that pumps events) is not delivered again inside that loop, however
// often it falls due there, as with Qt's own dispatchers; other timers go on
// firing in the nested passes, and the timer fires again once its event is done.
void tst_EventDispatcher::timerNotDeliveredInsideItsOwnEvent_data()
{
    QTest::addColumn<int>("interval");
    QTest::newRow("zero") << 0;
    QTest::newRow("1 ms") << 1;
}

void tst_EventDispatcher::timerNotDeliveredInsideItsOwnEvent()
{
    QFETCH(int, interval);
    TimerRecorder recorder;
    TimerRecorder other;
    int depth = 0;
    int deepest = 0;
    int waits = 0;
    recorder.onTimer = [&](int) {
        ++depth;
        deepest = qMax(deepest, depth);
        if (depth == 1 && waits < 2) {
            QEventLoop wait;
            QTimer::singleShot(30, &wait, &QEventLoop::quit);
            wait.exec();
            ++waits;
        }
        --depth;
    };
    const int id = recorder.startTimer(interval, Qt::PreciseTimer);
    const int otherId = other.startTimer(2, Qt::PreciseTimer);
    QTRY_COMPARE(waits, 2);
    const size_t firedAfterWaits = recorder.fired.size();
    QTRY_VERIFY(recorder.fired.size() > firedAfterWaits);
    recorder.killTimer(id);
    other.killTimer(otherId);
    QCOMPARE(deepest, 1);
    QVERIFY2(other.fired.size() >= 4, "the nested loops ran no timers");
}

void tst_EventDispatcher::loopbackEcho_data()
{
    QTest::addColumn<int>("connections");
    QTest::addColumn<int>("bytes");

    QTest::newRow("one connection, a small message") << 1 << 100;
    // This much data does not pass in one read, so the echo depends on read and write notifiers
    // being activated again and again.
    QTest::newRow("one connection, 4 MiB") << 1 << 4 * 1024 * 1024;
    QTest::newRow("40 connections") << 40 << 1000;
}

void tst_EventDispatcher::loopbackEcho()
{
    QFETCH(int, connections);
    QFETCH(int, bytes);

    QTcpServer server;
    // Port 0 lets the system pick a free port, which the clients read back from serverPort().
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    std::vector<std::unique_ptr<QTcpSocket>> served;
    connect(&server, &QTcpServer::newConnection, this, [&] {
        // One newConnection signal may stand for several waiting connections, so the queue is
        // emptied each time.
        while (QTcpSocket* socket = server.nextPendingConnection()) {
            connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->write(socket->readAll()); });
            // Takes over sockets whose QObject parent is the server. As served is declared after
            // server it is destroyed first, and each socket leaves its parent before the parent
            // would delete it.
            served.emplace_back(socket);
        }
    });

    QByteArray payload(bytes, Qt::Uninitialized);
    for (int i = 0; i < bytes; ++i)
        payload[i] = char('a' + i % 26);
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    // Given its full size up front, because the read handlers keep pointers to its elements and
    // growth would move them.
    std::vector<QByteArray> echoed(static_cast<size_t>(connections));
    for (int i = 0; i < connections; ++i) {
        auto client = std::make_unique<QTcpSocket>();
        QTcpSocket* raw = client.get();
        QByteArray* sink = &echoed[size_t(i)];
        connect(raw, &QTcpSocket::readyRead, raw, [raw, sink] { sink->append(raw->readAll()); });
        connect(raw, &QTcpSocket::connected, raw, [raw, &payload] { raw->write(payload); });
        raw->connectToHost(QHostAddress::LocalHost, server.serverPort());
        clients.push_back(std::move(client));
    }
    // Waits for at least the expected number of bytes. The comparison with the payload that
    // follows also catches bytes that are too many, wrong or out of order.
    auto allEchoed = [&] {
        for (const QByteArray& e : echoed)
            if (e.size() < bytes)
                return false;
        return true;
    };
    QTRY_VERIFY_WITH_TIMEOUT(allEchoed(), 20000);
    for (const QByteArray& e : echoed)
        QVERIFY(e == payload);
    QCOMPARE(int(served.size()), connections);

    // Every client closes; every served socket sees it.
    int closed = 0;
    // Connected only now, so the count covers just the closing started below.
    for (auto& socket : served)
        connect(socket.get(), &QTcpSocket::disconnected, this, [&closed] { ++closed; });
    for (auto& client : clients)
        client->disconnectFromHost();
    QTRY_COMPARE(closed, connections);
}

void tst_EventDispatcher::notifierActivatesAndStops()
{
#ifdef Q_OS_LINUX
    SocketPair pair;
    QVERIFY(pair.valid());
    QSocketNotifier notifier(pair.fd[0], QSocketNotifier::Read);
    int activations = 0;
    connect(&notifier, &QSocketNotifier::activated, this, [&] {
        ++activations;
        char c;
        // Reads until the socket is empty. With a level-triggered watch a byte left behind would
        // activate the notifier again and spoil the exact counts.
        while (::read(pair.fd[0], &c, 1) == 1) {
        }
    });
    QVERIFY(pair.send(1, 'x'));
    QTRY_COMPARE(activations, 1);

    // Disabled, it is not activated however long the byte waits; enabled
    // again, the waiting byte activates it (the watch is level-triggered).
    notifier.setEnabled(false);
    QVERIFY(pair.send(1, 'y'));
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    QCOMPARE(activations, 1);
    notifier.setEnabled(true);
    QTRY_COMPARE(activations, 2);

    // A write notifier on the same descriptor is separate from the read one.
    QSocketNotifier writable(pair.fd[0], QSocketNotifier::Write);
    int writes = 0;
    // An idle socket is writable nearly all the time, so the handler disables its own notifier
    // after the first activation, or it would be called in pass after pass.
    connect(&writable, &QSocketNotifier::activated, this, [&] {
        ++writes;
        writable.setEnabled(false);
    });
    QTRY_COMPARE(writes, 1);
    // Watching for writability must not have set off the read notifier, whose data was drained.
    QCOMPARE(activations, 2);
#endif
}

void tst_EventDispatcher::notifierRemovedDuringDispatch()
{
#ifdef Q_OS_LINUX
    // Two descriptors ready in one pass: whichever is activated first deletes
    // the other's notifier and closes its descriptor, and opens a new socket
    // that may get the same number. The deleted one is never activated, and
    // the new descriptor's own notifier only for its own readiness.
    SocketPair a;
    SocketPair b;
    QVERIFY(a.valid() && b.valid());
    // A QPointer turns null when its object is deleted. The handler uses that to see whether the
    // other notifier still exists, and the clean-up at the end can delete both because deleting
    // null does nothing.
    QPointer<QSocketNotifier> na = new QSocketNotifier(a.fd[0], QSocketNotifier::Read);
    QPointer<QSocketNotifier> nb = new QSocketNotifier(b.fd[0], QSocketNotifier::Read);
    int activations = 0;
    std::unique_ptr<SocketPair> replacement;
    // Declared after the socket pair it watches, so it is destroyed first, while the descriptor is
    // still open.
    std::unique_ptr<QSocketNotifier> replacementNotifier;
    int replacementActivations = 0;
    auto handler = [&](QSocketNotifier* self, SocketPair& own, QPointer<QSocketNotifier>& other,
                       SocketPair& otherPair) {
        ++activations;
        char c;
        while (::read(own.fd[0], &c, 1) == 1) {
        }
        if (other) {
            // Deleted before its descriptor is closed, so that the notifier is unregistered while
            // the number still refers to the old socket.
            delete other.data();
            ::close(otherPair.fd[0]);
            // Keeps the destructor of the pair from closing this number again, as it may by then
            // belong to the replacement.
            otherPair.fd[0] = -1;
            // The system hands out the lowest free descriptor numbers, so the one just closed is
            // likely to be reused. A stale readiness result for the old socket would then seem to
            // belong to the new one.
            replacement = std::make_unique<SocketPair>();
            replacementNotifier = std::make_unique<QSocketNotifier>(replacement->fd[0], QSocketNotifier::Read);
            connect(replacementNotifier.get(), &QSocketNotifier::activated, this,
                    [&] { ++replacementActivations; replacementNotifier->setEnabled(false); });
        }
        self->setEnabled(false);
    };
    // Both notifiers share the handler with the roles swapped, because the order in which epoll
    // reports the two descriptors is not fixed.
    connect(na.data(), &QSocketNotifier::activated, this, [&] { handler(na.data(), a, nb, b); });
    connect(nb.data(), &QSocketNotifier::activated, this, [&] { handler(nb.data(), b, na, a); });
    QVERIFY(a.send(1, '1'));
    QVERIFY(b.send(1, '2'));
    QTRY_VERIFY(activations >= 1);
    // Further passes, in which a late activation of the deleted notifier, or a false one of the
    // replacement, would show up in the counts.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    QCOMPARE(activations, 1);
    QCOMPARE(replacementActivations, 0);
    QVERIFY(replacement && replacement->valid());
    // The new notifier must also work, not just stay quiet: with a byte of its own waiting it is
    // activated once and then disables itself.
    QVERIFY(replacement->send(1, 'r'));
    QTRY_COMPARE(replacementActivations, 1);
    delete na.data();
    delete nb.data();
#endif
}

void tst_EventDispatcher::excludeSocketNotifiers()
{
#ifdef Q_OS_LINUX
    SocketPair pair;
    QVERIFY(pair.valid());
    QSocketNotifier notifier(pair.fd[0], QSocketNotifier::Read);
    int activations = 0;
    connect(&notifier, &QSocketNotifier::activated, this, [&] {
        ++activations;
        char c;
        while (::read(pair.fd[0], &c, 1) == 1) {
        }
    });
    bool posted = false;
    QVERIFY(pair.send(1, 'x'));
    QMetaObject::invokeMethod(this, [&] { posted = true; }, Qt::QueuedConnection);
    // Socket notifiers are held back while queued calls are still delivered. The byte stays in the
    // socket, so the ordinary passes of the QTRY_COMPARE below bring the activation that was put
    // off.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents(QEventLoop::ExcludeSocketNotifiers);
    QVERIFY(posted);
    QCOMPARE(activations, 0);
    QTRY_COMPARE(activations, 1);
#endif
}

void tst_EventDispatcher::postedEventsInOrder()
{
    PostedRecorder recorder;
    // Each event has a type of its own, so the recorded numbers show the order. The event queue
    // takes ownership of the events.
    for (int i = 0; i < 100; ++i)
        QCoreApplication::postEvent(&recorder, new QEvent(QEvent::Type(QEvent::User + i)));
    // A single call has to deliver all 100 events, as the size is compared without waiting.
    QCoreApplication::processEvents();
    QCOMPARE(int(recorder.received.size()), 100);
    for (int i = 0; i < 100; ++i)
        QCOMPARE(recorder.received[size_t(i)], i);
}

void tst_EventDispatcher::wakeUpFromAnotherThread_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("posted event") << QStringLiteral("post");
    QTest::newRow("wakeUp") << QStringLiteral("wakeUp");
    QTest::newRow("interrupt") << QStringLiteral("interrupt");
}

void tst_EventDispatcher::wakeUpFromAnotherThread()
{
    QFETCH(QString, how);
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    // The main thread blocks with nothing else to do; only the other
    // thread can end the wait. A 10 s guard keeps a failure from hanging.
    bool guardFired = false;
    QTimer guard;
    guard.setSingleShot(true);
    // Runs on the main thread when the time is up and marks the failure, which is checked after
    // the wait.
    connect(&guard, &QTimer::timeout, this, [&] {
        guardFired = true;
        dispatcher->wakeUp();
    });
    guard.start(10000);

    PostedRecorder recorder;
    // Set on the main thread and read by the other one, hence atomic.
    std::atomic<bool> blocked{false};
    QMetaObject::Connection aboutToBlock =
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, [&] { blocked = true; });
    std::thread other([&] {
        while (!blocked.load())
            std::this_thread::yield();
        // The signal comes just before the wait begins, so the pause gives the main thread time to
        // be really blocked when the call arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (how == QLatin1String("post"))
            QCoreApplication::postEvent(&recorder, new QEvent(QEvent::Type(QEvent::User + 7)));
        else if (how == QLatin1String("wakeUp"))
            dispatcher->wakeUp();
        else
            dispatcher->interrupt();
    });
    // One pass: it waits, and delivers what woke it.
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    // Joined before anything is checked, because a failed check returns at once and the thread
    // uses locals of this function.
    other.join();
    // The dispatcher outlives this function, and the connected lambda refers to a local variable.
    disconnect(aboutToBlock);
    QVERIFY2(!guardFired, "the other thread's call did not end the wait");
    if (how == QLatin1String("post")) {
        QCOMPARE(int(recorder.received.size()), 1);
        QCOMPARE(recorder.received.front(), 7);
    }
}

void tst_EventDispatcher::choice_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("environment");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("kind");

    const int platform = int(EventDispatcherChoice::platformDefault());
    QTest::newRow("nothing given") << QStringList{} << QByteArray() << true << platform;
    QTest::newRow("argument") << QStringList{"--dispatcher", "glib"} << QByteArray() << true
                              << int(EventDispatcherChoice::Glib);
    // The environment holds an unknown name, so the row passes only if the argument is used
    // without the environment being rejected.
    QTest::newRow("argument with =") << QStringList{"--dispatcher=glib"} << QByteArray("bogus") << true
                                     << int(EventDispatcherChoice::Glib);
    QTest::newRow("environment") << QStringList{"--other", "x"} << QByteArray("glib") << true
                                 << int(EventDispatcherChoice::Glib);
    QTest::newRow("argument over environment") << QStringList{"--dispatcher", "glib"} << QByteArray("bogus")
                                               << true << int(EventDispatcherChoice::Glib);
    // The kind of 0 in a failing row is a filler, since choice() compares it only when ok is true.
    QTest::newRow("unknown argument") << QStringList{"--dispatcher", "select"} << QByteArray() << false << 0;
    QTest::newRow("unknown environment") << QStringList{} << QByteArray("select") << false << 0;
    // Arguments after "--" are not options of the program, so the unknown name there is ignored
    // and the default applies.
    QTest::newRow("after --") << QStringList{"--", "--dispatcher", "select"} << QByteArray() << true << platform;
#ifdef Q_OS_LINUX
    QTest::newRow("epoll") << QStringList{"--dispatcher", "epoll"} << QByteArray() << true
                           << int(EventDispatcherChoice::Epoll);
    // The upper case shows that the name in the environment is matched without regard to case.
    QTest::newRow("unix from the environment") << QStringList{} << QByteArray("UNIX") << true
                                               << int(EventDispatcherChoice::Unix);
#else
    QTest::newRow("epoll is Linux's") << QStringList{"--dispatcher", "epoll"} << QByteArray() << false << 0;
#endif
}

void tst_EventDispatcher::choice()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, environment);
    QFETCH(bool, ok);
    QFETCH(int, kind);

    const QByteArray saved = qgetenv("ZQNET_DISPATCHER");
    // Kept apart from the value, since a variable that is set but empty has to be restored
    // differently from one that was not set.
    const bool hadSaved = qEnvironmentVariableIsSet("ZQNET_DISPATCHER");
    // A null array in the data row means the variable is to be unset.
    if (environment.isNull())
        qunsetenv("ZQNET_DISPATCHER");
    else
        qputenv("ZQNET_DISPATCHER", environment);

    QList<QByteArray> storage{QByteArray("program")};
    for (const QString& a : arguments)
        storage.append(a.toLocal8Bit());
    // The pointers lead into the arrays in storage, so storage is filled completely first and left
    // alone until choose() has returned.
    std::vector<char*> argv;
    for (QByteArray& a : storage)
        argv.push_back(a.data());
    // Ends the list as argv does in main(). The count passed to choose() comes from storage and
    // leaves this entry out.
    argv.push_back(nullptr);

    // Starts as a value that no row expects, so a success that leaves the kind unset fails the
    // comparison.
    EventDispatcherChoice::Kind chosen = EventDispatcherChoice::Kind(-1);
    QString error;
    const bool result = EventDispatcherChoice::choose(int(storage.size()), argv.data(), &chosen, &error);

    // Restored before the checks, because a failed QCOMPARE returns from the function and would
    // leave the changed variable to the next row.
    if (hadSaved)
        qputenv("ZQNET_DISPATCHER", saved);
    else
        qunsetenv("ZQNET_DISPATCHER");

    QCOMPARE(result, ok);
    if (ok) {
        QCOMPARE(int(chosen), kind);
        QVERIFY(error.isEmpty());
    } else {
        // A refusal has to list the names that would have been accepted.
        QVERIFY2(error.contains(EventDispatcherChoice::names()), qPrintable(error));
    }
}

int main(int argc, char* argv[])
{
#ifdef Q_OS_LINUX
    // Has to come before the application object, which otherwise creates Qt's default dispatcher
    // for the main thread. This is why the test has a main() of its own instead of a QTEST macro.
    // The application takes ownership of the dispatcher.
    QCoreApplication::setEventDispatcher(new EpollEventDispatcher);
#endif
    QCoreApplication app(argc, argv);
    tst_EventDispatcher test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_eventdispatcher.moc"
