// The client registry and the data port allocator on their own, without sockets.
#include "server/clientregistry.h"
#include "server/dataportallocator.h"

#include <QtCore/QJsonArray>
#include <QtCore/QSet>
#include <QtTest/QtTest>

namespace {

// Runs ClientRegistry through loads, claims and releases, and DataPortAllocator through stepping,
// allocating and range changes, then compares what they return with expected values. Table-driven
// tests read their rows by column name, and each row builds a new registry or allocator, so no
// state passes from one row to the next. Registry steps are followed by a consistency check that
// returns an empty string when all is well and a description when it is not. Port tests put a list
// of busy numbers in place of real binding, so they can also check which ports were offered and in
// what order.
QJsonArray users(const QStringList& names)
{
    QJsonArray array;
    for (const QString& name : names)
        array.append(name);
    return array;
}

// Gives the word that a claim step in the transcript tables ends with, so the two spellings must
// stay the same. With no default branch, a compiler can warn when an enumerator is added without a
// word here.
QString outcomeName(ClientRegistry::Claim claim)
{
    switch (claim) {
    case ClientRegistry::Claim::Refused:
        return QStringLiteral("refused");
    case ClientRegistry::Claim::CameOnline:
        return QStringLiteral("online");
    case ClientRegistry::Claim::StillOnline:
        return QStringLiteral("still");
    }
    // Reached only by a value outside the three enumerators; the empty result matches none of the
    // outcome words in the tables.
    return QString();
}

// Every record is online exactly while it is bound to its session, and
// every name bound to a session has its record online through that session.
QString invariantBroken(const ClientRegistry& registry, const QSet<int>& ids)
{
    // This first pass goes from records to sessions. The second goes from sessions back to
    // records, because either side could be stale while the other looks right.
    const QMap<QString, ClientInfo>& clients = registry.clients();
    for (auto it = clients.constBegin(); it != clients.constEnd(); ++it) {
        const bool online = it->status == ClientRegistry::OnlineStatus;
        // Session 0 means no session. An offline record still carrying session 5 fails here, and
        // so does an online one carrying 0.
        if (online != (it->sessionId != 0))
            return QStringLiteral("%1: status %2 with session %3").arg(it.key()).arg(it->status).arg(it->sessionId);
        if (online && !registry.namesOf(it->sessionId).contains(it.key()))
            return QStringLiteral("%1: online through %2 but not bound to it").arg(it.key()).arg(it->sessionId);
        // Without this, a record with session 0 and some third status value would pass as merely
        // offline.
        if (!online && it->status != ClientRegistry::OfflineStatus)
            return QStringLiteral("%1: unknown status %2").arg(it.key()).arg(it->status);
    }
    // Only the sessions passed in are examined from this side, so a caller has to include every
    // session it has used, ended ones too. A name left bound to a session missing from `ids` would
    // go unnoticed.
    for (int id : ids) {
        const QStringList names = registry.namesOf(id);
        // Sorting a copy and comparing it with the original tests the order without changing what
        // is reported. Release order and the first name both depend on it.
        QStringList sorted = names;
        sorted.sort();
        if (sorted != names)
            return QStringLiteral("names of %1 out of order: %2").arg(id).arg(names.join(','));
        for (const QString& name : names) {
            if (registry.sessionOf(name) != id)
                return QStringLiteral("%1 bound to %2 but online through %3")
                    .arg(name).arg(id).arg(registry.sessionOf(name));
        }
        // The empty case is split off because first() must not be called on an empty list. An
        // unbound session is expected to give an empty name.
        if (registry.firstNameOf(id) != (names.isEmpty() ? QString() : names.first()))
            return QStringLiteral("first name of %1 is %2").arg(id).arg(registry.firstNameOf(id));
    }
    return QString();
}

// Asks `ports` for a port, every one in `busy` failing to bind; records the
// ports offered in `tried`.
bool allocateAround(DataPortAllocator& ports, const QList<int>& busy, QList<int>* tried, quint16* taken)
{
    // The callback stands in for binding a socket: true means the port was taken, false sends the
    // allocator on to its next candidate. It captures by reference, so it is valid only while this
    // call runs.
    return ports.allocate(
        [&](quint16 candidate) {
            *tried << int(candidate);
            // The lists hold int while the allocator offers quint16, hence the conversions here
            // and in the recording line.
            return !busy.contains(int(candidate));
        },
        taken);
}
} // namespace

// Qt Test runs the private slots in the order declared. A slot ending in _data is not a test
// itself: it fills the table for the slot of the same name, which then runs once per row. A new
// slot needs a declaration here or it will not run.
class tst_Registry : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void loadClients_data();
    void loadClients();
    void reloadDropsBindings();
    void transcript_data();
    void transcript();
    void releaseReportsOneConsistentRecordAtATime();
    void claimStampsAndAddresses();

    void nextPort_data();
    void nextPort();
    void allocate_data();
    void allocate();
    void setRange_data();
    void setRange();
    void rangedNextPort_data();
    void rangedNextPort();
    void rangedAllocate_data();
    void rangedAllocate();
};

// The `expected` column is both the set of names and their order, so one comparison of the keys
// covers sorting and duplicates.
void tst_Registry::loadClients_data()
{
    QTest::addColumn<QStringList>("configured");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("none") << QStringList() << QStringList();
    QTest::newRow("one") << QStringList{"alice"} << QStringList{"alice"};
    QTest::newRow("kept in name order") << QStringList{"carol", "alice", "bob"}
                                        << QStringList{"alice", "bob", "carol"};
    // The second bob adds no record: three configured names give two clients.
    QTest::newRow("duplicates once") << QStringList{"bob", "alice", "bob"}
                                     << QStringList{"alice", "bob"};
}

void tst_Registry::loadClients()
{
    QFETCH(QStringList, configured);
    QFETCH(QStringList, expected);

    ClientRegistry registry;
    registry.loadClients(users(configured));
    // QMap::keys() is in ascending order, so this fails on a missing, extra or repeated name
    // alike.
    QCOMPARE(registry.clients().keys(), expected);
    for (const QString& name : expected) {
        const ClientInfo info = registry.clients().value(name);
        QCOMPARE(info.name, name);
        QCOMPARE(info.status, int(ClientRegistry::OfflineStatus));
        QCOMPARE(info.sessionId, 0);
        // The epoch is the last activity of a client that has not yet claimed its name.
        QCOMPARE(info.lastActive, QDateTime::fromSecsSinceEpoch(0));
        QVERIFY(info.ip.isEmpty());
        QVERIFY(info.serverIp.isEmpty());
        QVERIFY(registry.contains(name));
    }
    // Also gives the row with no clients something to check, since the loop above does not run for
    // it.
    QVERIFY(!registry.contains(QStringLiteral("mallory")));
}

// Loading replaces the whole state, bindings included, even for a name that is in both lists.
void tst_Registry::reloadDropsBindings()
{
    ClientRegistry registry;
    registry.loadClients(users({"alice", "bob"}));
    QCOMPARE(registry.claim("alice", 5, QDateTime::currentDateTime()), ClientRegistry::Claim::CameOnline);
    // alice is listed again, yet she must come back offline: session 5 was bound under the old
    // list and is not carried over.
    registry.loadClients(users({"alice"}));
    QCOMPARE(registry.sessionOf("alice"), 0);
    QCOMPARE(registry.firstNameOf(5), QString());
    ClientInfo record;
    // A binding that survived the reload would show up here as a record to release.
    QVERIFY(!registry.releaseNext(5, &record));
    QCOMPARE(invariantBroken(registry, {5}), QString());
}

// Each step is one of
//   claim <name> <session> <online|still|refused>
//   release <session> <names released, in order, comma separated, or ->
//   first <session> <name or ->
//   session <name> <session the name is online through, 0 if none>
// and the registry's invariant is checked after every step.
void tst_Registry::transcript_data()
{
    QTest::addColumn<QStringList>("steps");

    QTest::newRow("a claim brings a client online")
        << QStringList{"claim alice 5 online", "session alice 5", "first 5 alice", "session bob 0"};
    // The second release gives nothing, which shows that the first one emptied the session.
    QTest::newRow("a second claim through the same session refreshes")
        << QStringList{"claim alice 5 online", "claim alice 5 still", "release 5 alice", "release 5 -"};
    QTest::newRow("another session is refused while the client is online")
        << QStringList{"claim alice 5 online", "claim alice 6 refused", "session alice 5",
                       "first 6 -", "first 5 alice"};
    QTest::newRow("after the session ends another may claim")
        << QStringList{"claim alice 5 online", "release 5 alice", "session alice 0",
                       "claim alice 6 online", "first 5 -", "first 6 alice"};
    // The claims arrive as carol, alice, bob, so neither the first name nor the release order can
    // come from claim order.
    QTest::newRow("one session bound to several names releases them in name order")
        << QStringList{"claim carol 5 online", "claim alice 5 online", "claim bob 5 online",
                       "first 5 alice", "release 5 alice,bob,carol", "first 5 -"};
    QTest::newRow("ending one session leaves the others bound")
        << QStringList{"claim alice 5 online", "claim bob 6 online", "release 5 alice",
                       "session bob 6", "first 6 bob", "release 6 bob"};
    QTest::newRow("an unknown name is refused and binds nothing")
        << QStringList{"claim mallory 5 refused", "first 5 -", "release 5 -"};
    QTest::newRow("a session with nothing bound releases nothing")
        << QStringList{"release 9 -", "claim alice 9 online", "release 9 alice"};
    // Session 7 first holds bob alone. Once alice joins it, she sorts ahead of him and becomes its
    // first name, though she claimed later.
    QTest::newRow("names of an ended session rebind to a new one")
        << QStringList{"claim alice 5 online", "claim bob 5 online", "release 5 alice,bob",
                       "claim bob 7 online", "first 7 bob", "session alice 0",
                       "claim alice 7 online", "first 7 alice", "release 7 alice,bob"};
    QTest::newRow("a refused newcomer does not disturb the binding")
        << QStringList{"claim alice 5 online", "claim bob 6 online", "claim alice 6 refused",
                       "first 6 bob", "release 6 bob", "session alice 5", "release 5 alice"};
}

// A small interpreter for the step lines. The QtTest macros return from the function they are in
// when they fail, so the checks are written out here, where a failure ends the row at once.
void tst_Registry::transcript()
{
    QFETCH(QStringList, steps);

    ClientRegistry registry;
    registry.loadClients(users({"alice", "bob", "carol"}));
    // Grows over the whole row, so sessions that have ended or were refused are still checked for
    // leftover bindings after later steps.
    QSet<int> ids;
    for (const QString& step : steps) {
        const QStringList words = step.split(' ');
        // A claim has four words and the other verbs three. Names cannot contain a space, as that
        // would shift the words after them.
        QVERIFY2(words.size() == 4 || words.size() == 3, qPrintable(step));
        const QString& verb = words.at(0);
        if (verb == QLatin1String("claim")) {
            const int id = words.at(2).toInt();
            ids.insert(id);
            QCOMPARE(outcomeName(registry.claim(words.at(1), id, QDateTime::currentDateTime())),
                     words.at(3));
        } else if (verb == QLatin1String("release")) {
            const int id = words.at(1).toInt();
            ids.insert(id);
            QStringList released;
            ClientInfo record;
            // releaseNext() hands out one name per call and returns false when the session has
            // none left, so draining a session means calling it until then.
            while (registry.releaseNext(id, &record)) {
                QCOMPARE(record.status, int(ClientRegistry::OfflineStatus));
                QCOMPARE(record.sessionId, 0);
                released << record.name;
                // Three clients are loaded, so a fourth release means a name came back twice. The
                // limit also stops the loop if releaseNext() keeps returning true.
                QVERIFY2(released.size() <= 3, "released more names than there are clients");
            }
            // The names are joined without spaces so that the list stays one word of the step, as
            // in "release 5 alice,bob,carol".
            QCOMPARE(released.isEmpty() ? QStringLiteral("-") : released.join(','), words.at(2));
        } else if (verb == QLatin1String("first")) {
            const int id = words.at(1).toInt();
            ids.insert(id);
            const QString first = registry.firstNameOf(id);
            QCOMPARE(first.isEmpty() ? QStringLiteral("-") : first, words.at(2));
        } else if (verb == QLatin1String("session")) {
            // Adds nothing to `ids`, because the step names a client and its number is an expected
            // result.
            QCOMPARE(registry.sessionOf(words.at(1)), words.at(2).toInt());
        } else {
            // A mistyped verb fails the row instead of being skipped as if it had passed.
            QFAIL(qPrintable(QStringLiteral("unknown step: ") + step));
        }
        const QString broken = invariantBroken(registry, ids);
        QVERIFY2(broken.isEmpty(), qPrintable(step + QStringLiteral(": ") + broken));
    }
}

// The control server reports each released record to the host, which may
// read the registry from inside that call: it must see the records not yet
// reported still online through the ending session.
void tst_Registry::releaseReportsOneConsistentRecordAtATime()
{
    ClientRegistry registry;
    registry.loadClients(users({"alice", "bob"}));
    const QDateTime now = QDateTime::currentDateTime();
    // bob claims first and is still released second, so the order seen below is by name.
    QCOMPARE(registry.claim("bob", 4, now), ClientRegistry::Claim::CameOnline);
    QCOMPARE(registry.claim("alice", 4, now), ClientRegistry::Claim::CameOnline);

    ClientInfo record;
    QVERIFY(registry.releaseNext(4, &record));
    QCOMPARE(record.name, QStringLiteral("alice"));
    // alice is already offline in the registry when her release is returned, while bob stays fully
    // bound: his status, his session and the session's first name all still agree.
    QCOMPARE(registry.clients().value("alice").status, int(ClientRegistry::OfflineStatus));
    QCOMPARE(registry.clients().value("bob").status, int(ClientRegistry::OnlineStatus));
    QCOMPARE(registry.sessionOf("bob"), 4);
    QCOMPARE(registry.firstNameOf(4), QStringLiteral("bob"));

    QVERIFY(registry.releaseNext(4, &record));
    QCOMPARE(record.name, QStringLiteral("bob"));
    QCOMPARE(registry.clients().value("bob").status, int(ClientRegistry::OfflineStatus));
    QVERIFY(!registry.releaseNext(4, &record));
    // A release that finds nothing leaves the caller's record as it was, so it still holds bob
    // from the call before.
    QCOMPARE(record.name, QStringLiteral("bob"));
}

void tst_Registry::claimStampsAndAddresses()
{
    ClientRegistry registry;
    registry.loadClients(users({"alice"}));
    // Fixed times make the stamps exact: `first` is 1000000 ms and `later` 1030000 ms, so an
    // unwanted update cannot be mistaken for the old value.
    const QDateTime first = QDateTime::fromMSecsSinceEpoch(1000000);
    const QDateTime later = first.addSecs(30);

    QCOMPARE(registry.claim("alice", 5, first), ClientRegistry::Claim::CameOnline);
    registry.setAddresses("alice", "10.0.0.7", "10.0.0.1");
    // value() returns a copy, which later claims do not change. That is why the record is read
    // again after each of them.
    ClientInfo info = registry.clients().value("alice");
    QCOMPARE(info.lastActive, first);
    QCOMPARE(info.ip, QStringLiteral("10.0.0.7"));
    QCOMPARE(info.serverIp, QStringLiteral("10.0.0.1"));

    // A refused claim changes nothing of the record.
    QCOMPARE(registry.claim("alice", 6, later), ClientRegistry::Claim::Refused);
    QCOMPARE(registry.clients().value("alice").lastActive, first);

    // A claim without addresses (an identify) keeps the last ones reported.
    QCOMPARE(registry.claim("alice", 5, later), ClientRegistry::Claim::StillOnline);
    info = registry.clients().value("alice");
    QCOMPARE(info.lastActive, later);
    QCOMPARE(info.ip, QStringLiteral("10.0.0.7"));

    // Going offline keeps the record's addresses and last activity.
    ClientInfo record;
    QVERIFY(registry.releaseNext(5, &record));
    QCOMPARE(record.ip, QStringLiteral("10.0.0.7"));
    QCOMPARE(record.serverIp, QStringLiteral("10.0.0.1"));
    QCOMPARE(record.lastActive, later);
    QCOMPARE(registry.clients().value("alice").ip, QStringLiteral("10.0.0.7"));

    // Setting addresses for an unlisted name is ignored and must not create a record, or the name
    // would become one that can be claimed.
    registry.setAddresses("mallory", "1.2.3.4", "5.6.7.8");
    QVERIFY(!registry.contains("mallory"));
}

// Ports are int columns so that plain literals fit; the test narrows the starting value to quint16
// when it sets it.
void tst_Registry::nextPort_data()
{
    QTest::addColumn<int>("lastTried");
    QTest::addColumn<QList<int>>("expected");

    QTest::newRow("fresh allocator starts at 11025")
        << int(DataPortAllocator::FirstPort - 1) << QList<int>{11025, 11026, 11027};
    QTest::newRow("counts upward from anywhere in the range")
        << 20000 << QList<int>{20001, 20002};
    // Adding one to 65535 in a quint16 gives 0, so the step after the top port has to be chosen
    // explicitly: 65533 leads to 65534, 65535, then 11025.
    QTest::newRow("wraps from the top to 11025, never to 0")
        << 65533 << QList<int>{65534, 65535, 11025, 11026};
    QTest::newRow("the top port itself wraps") << 65535 << QList<int>{11025};
    // Counting on from 0 would give 1, which is below the range, so the result is its first port.
    QTest::newRow("below the range restarts at 11025") << 0 << QList<int>{11025, 11026};
    QTest::newRow("just below the range") << 11000 << QList<int>{11025};
}

void tst_Registry::nextPort()
{
    QFETCH(int, lastTried);
    QFETCH(QList<int>, expected);

    DataPortAllocator ports;
    ports.setLastTried(quint16(lastTried));
    QList<int> taken;
    for (int i = 0; i < expected.size(); ++i) {
        taken << int(ports.next());
        // next() records the port it returns, so each call carries on from the one before without
        // help from the caller.
        QCOMPARE(int(ports.lastTried()), taken.last());
    }
    QCOMPARE(taken, expected);
}

// `offered` lists each candidate in order, including the one that succeeded. A `port` of 0 marks
// failure: the test starts its output at 0 and expects it untouched.
void tst_Registry::allocate_data()
{
    QTest::addColumn<int>("lastTried");
    QTest::addColumn<QList<int>>("busy");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("port");
    QTest::addColumn<QList<int>>("offered");

    QTest::newRow("the next port when it is free")
        << 11024 << QList<int>{} << true << 11025 << QList<int>{11025};
    QTest::newRow("skips busy ports")
        << 11024 << QList<int>{11025, 11026} << true << 11027 << QList<int>{11025, 11026, 11027};
    // From 65534 the candidates are 65535 (busy), 11025 (busy) and 11026, so the wrap uses up
    // attempts like any other step.
    QTest::newRow("skips busy ports across the wrap")
        << 65534 << QList<int>{65535, 11025} << true << 11026 << QList<int>{65535, 11025, 11026};
    // Six attempts are the limit. This row succeeds on the last of them, and the next one fails by
    // having one more busy port.
    QTest::newRow("the sixth attempt may succeed")
        << 30000 << QList<int>{30001, 30002, 30003, 30004, 30005} << true << 30006
        << QList<int>{30001, 30002, 30003, 30004, 30005, 30006};
    QTest::newRow("six busy ports fail, the seventh is not tried")
        << 30000 << QList<int>{30001, 30002, 30003, 30004, 30005, 30006} << false << 0
        << QList<int>{30001, 30002, 30003, 30004, 30005, 30006};
    // 30000 is the last port tried, so counting starts past it, and 40000 is not reached.
    QTest::newRow("a busy port elsewhere does not matter")
        << 30000 << QList<int>{30000, 40000} << true << 30001 << QList<int>{30001};
}

void tst_Registry::allocate()
{
    QFETCH(int, lastTried);
    QFETCH(QList<int>, busy);
    QFETCH(bool, ok);
    QFETCH(int, port);
    QFETCH(QList<int>, offered);

    DataPortAllocator ports;
    ports.setLastTried(quint16(lastTried));
    QList<int> tried;
    quint16 taken = 0;
    const bool result = allocateAround(ports, busy, &tried, &taken);
    QCOMPARE(result, ok);
    QCOMPARE(int(taken), port);
    QCOMPARE(tried, offered);
    // The count moves on after a failure too, so a later call does not begin again with the same
    // busy ports.
    QCOMPARE(int(ports.lastTried()), offered.last());

    // The next allocation goes on after the last port tried.
    QList<int> again;
    quint16 next = 0;
    QVERIFY(ports.allocate([&](quint16 candidate) { again << int(candidate); return true; }, &next));
    QCOMPARE(again.size(), 1);
    // After the failing row that ends at 30006 the next port is 30007. A row ending at 65535 would
    // expect 11025.
    QCOMPARE(int(next), offered.last() >= 65535 ? 11025 : offered.last() + 1);
}

// The bounds are int so that bad values arrive as written. As quint16, 70000 and 70010 would
// become 4464 and 4474 and look like a proper range.
void tst_Registry::setRange_data()
{
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("last");
    QTest::addColumn<bool>("ok");

    QTest::newRow("a range of many ports") << 20000 << 20099 << true;
    QTest::newRow("a single port") << 20000 << 20000 << true;
    // The lowest bound accepted is 1, since binding to port 0 asks the system to pick a port.
    QTest::newRow("the whole port space") << 1 << 65535 << true;
    QTest::newRow("the default range itself") << 11025 << 65535 << true;
    QTest::newRow("first above last") << 20001 << 20000 << false;
    QTest::newRow("port 0 as first") << 0 << 20000 << false;
    QTest::newRow("negative first") << -5 << 20000 << false;
    QTest::newRow("last beyond 65535") << 20000 << 65536 << false;
    QTest::newRow("both beyond 65535") << 70000 << 70010 << false;
}

void tst_Registry::setRange()
{
    QFETCH(int, first);
    QFETCH(int, last);
    QFETCH(bool, ok);

    DataPortAllocator ports;
    // 30000 lies inside the default range and inside the whole-space row's range. Expecting the
    // first port there shows that setRange() resets the count itself, and does not rely on an
    // out-of-range count restarting.
    ports.setLastTried(30000);
    QCOMPARE(ports.setRange(first, last), ok);
    // A refused range must leave both bounds at their defaults, not just one of them.
    QCOMPARE(int(ports.firstPort()), ok ? first : 11025);
    QCOMPARE(int(ports.lastPort()), ok ? last : 65535);
    // A new range starts at its first port; a refused one leaves the count.
    QCOMPARE(int(ports.next()), ok ? first : 30001);
}

void tst_Registry::rangedNextPort_data()
{
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("last");
    QTest::addColumn<int>("lastTried");   // -1: as setRange leaves it
    QTest::addColumn<QList<int>>("expected");

    QTest::newRow("starts at the first port")
        << 20000 << 20003 << -1 << QList<int>{20000, 20001, 20002, 20003};
    // Five calls on three ports, so the count passes the upper bound and goes on normally after
    // it.
    QTest::newRow("wraps from the last port to the first")
        << 20000 << 20002 << -1 << QList<int>{20000, 20001, 20002, 20000, 20001};
    QTest::newRow("a single port again and again")
        << 20000 << 20000 << -1 << QList<int>{20000, 20000, 20000};
    // 11030 would be valid in the default range, so this shows that the count is tested against
    // the range now set.
    QTest::newRow("a count below the range restarts at its first port")
        << 20000 << 20009 << 11030 << QList<int>{20000, 20001};
    QTest::newRow("a count above the range restarts at its first port")
        << 20000 << 20009 << 30000 << QList<int>{20000, 20001};
    // Here the first port is 1, the very number after 0, so a plain quint16 overflow would show up
    // as an extra 0 in the list.
    QTest::newRow("from the whole port space's top to 1, never 0")
        << 1 << 65535 << 65534 << QList<int>{65535, 1, 2};
}

void tst_Registry::rangedNextPort()
{
    QFETCH(int, first);
    QFETCH(int, last);
    QFETCH(int, lastTried);
    QFETCH(QList<int>, expected);

    DataPortAllocator ports;
    // The range has to be set before the count, because an accepted range starts the count afresh
    // and would discard a value set earlier.
    QVERIFY(ports.setRange(first, last));
    if (lastTried >= 0)
        ports.setLastTried(quint16(lastTried));
    QList<int> taken;
    for (int i = 0; i < expected.size(); ++i)
        taken << int(ports.next());
    QCOMPARE(taken, expected);
}

void tst_Registry::rangedAllocate_data()
{
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("last");
    QTest::addColumn<int>("lastTried");   // -1: as setRange leaves it
    QTest::addColumn<QList<int>>("busy");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("port");
    QTest::addColumn<QList<int>>("offered");

    QTest::newRow("a busy first port is skipped")
        << 20000 << 20009 << -1 << QList<int>{20000} << true << 20001 << QList<int>{20000, 20001};
    // The count stands at 20001, so the order is 20002, 20000, 20001. The port tried last time is
    // offered again, but only after the others.
    QTest::newRow("skips busy ports across the wrap")
        << 20000 << 20002 << 20001 << QList<int>{20002, 20000} << true << 20001
        << QList<int>{20002, 20000, 20001};
    // Three ports end the search after three attempts instead of six, so no port is offered twice
    // in one call.
    QTest::newRow("a range smaller than the attempts: each port once")
        << 20000 << 20002 << -1 << QList<int>{20000, 20001, 20002} << false << 0
        << QList<int>{20000, 20001, 20002};
    QTest::newRow("a single busy port is tried once")
        << 20000 << 20000 << -1 << QList<int>{20000} << false << 0 << QList<int>{20000};
    // Seven ports are marked busy but six are offered, so it is the attempt limit that ends the
    // search in this range of 100 ports.
    QTest::newRow("a large range still stops after six attempts")
        << 20000 << 20099 << -1 << QList<int>{20000, 20001, 20002, 20003, 20004, 20005, 20006}
        << false << 0 << QList<int>{20000, 20001, 20002, 20003, 20004, 20005};
    // 19999 is just below the range, so the count enters at 20000 and goes on to 20001.
    QTest::newRow("ports outside the range are never offered")
        << 20000 << 20001 << 19999 << QList<int>{20000} << true << 20001 << QList<int>{20000, 20001};
}

void tst_Registry::rangedAllocate()
{
    QFETCH(int, first);
    QFETCH(int, last);
    QFETCH(int, lastTried);
    QFETCH(QList<int>, busy);
    QFETCH(bool, ok);
    QFETCH(int, port);
    QFETCH(QList<int>, offered);

    DataPortAllocator ports;
    QVERIFY(ports.setRange(first, last));
    if (lastTried >= 0)
        ports.setLastTried(quint16(lastTried));
    QList<int> tried;
    quint16 taken = 0;
    const bool result = allocateAround(ports, busy, &tried, &taken);
    QCOMPARE(result, ok);
    QCOMPARE(int(taken), port);
    QCOMPARE(tried, offered);
    // Checks the candidates against the row's own bounds, so a mistake in its `offered` list
    // cannot hide a port outside the range. qAsConst keeps the loop from detaching the list.
    for (int candidate : qAsConst(tried))
        QVERIFY(candidate >= first && candidate <= last);
}

// Creates a QCoreApplication rather than a GUI one, so the test runs without a display. The moc
// file has to be included after it because the Q_OBJECT class is defined in this source file, not
// in a header.
QTEST_GUILESS_MAIN(tst_Registry)
#include "tst_registry.moc"
