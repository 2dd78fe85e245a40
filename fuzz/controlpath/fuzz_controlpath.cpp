// Drives the whole control path in-process: one server on 127.0.0.1 (port
// chosen by the system) with the users alice, bob and carol, a host that
// calls back into the server from its notifications, and up to four loopback
// control connections plus data connections, all steered by the input.
//
// Each input byte names an operation (low 4 bits), a connection (bits 4-5)
// and a variant (bits 6-7); operations take their arguments from the bytes
// that follow. After every operation the event loop runs until it is idle.
// At the end every socket is closed and the loop runs until the server has
// no control or data session left; then every client must be offline and
// every OnClientOnline must have had its OnClientOffline.
//
// The host checks, from inside every notification, what the registry must
// say at that moment; a violation aborts.
#include "server/qnetserver.h"
#include "protocol/packmessage.h"
#include "protocol/protocolparser.h"
#include "protocol/zqkey.h"
#include "protocol/zqvalue.h"
#include "servertestaccess.h"

#include <QtCore/QAbstractEventDispatcher>
#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QTimer>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

namespace {

// The configuration in LLVMFuzzerInitialize is built from this list, and nameValue indexes its
// entries 0 to 2, so with fewer than three names at() would go out of range.
const QStringList kUsers = {QStringLiteral("alice"), QStringLiteral("bob"), QStringLiteral("carol")};
// Input left over after this many operations is ignored, which bounds the time one input takes.
constexpr int kMaxOps = 64;
// step indexes the connections with a two-bit number, 0 to 3, so this must not drop below 4.
constexpr int kConnections = 4;

// Writes to stderr directly, because Qt's own messages are discarded by quiet(); the abort is what
// makes the fuzzer record the input as a crash.
[[noreturn]] void fail(const char* what, const QString& detail = QString())
{
    std::fprintf(stderr, "fuzz_controlpath: %s %s\n", what, qPrintable(detail));
    std::abort();
}

void check(bool ok, const char* what, const QString& detail = QString())
{
    if (!ok)
        fail(what, detail);
}

void quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

// One server serves every input of the process. Whatever an input leaves behind is met by the next
// one, which is why Run::finish drains all sessions.
QNetServer* g_server = nullptr;

QNetTcpServer& control()
{
    return g_server->controlServer();
}

// The registry as the host sees it must keep status and sessionId together,
// and every bound session must be registered.
void checkRegistry()
{
    const QMap<QString, ClientInfo> clients = g_server->IGetClients();
    check(clients.size() == kUsers.size(), "registry size changed");
    for (const ClientInfo& info : clients) {
        check(kUsers.contains(info.name), "unknown record", info.name);
        check(info.status == 0 || info.status == 3, "status", info.name);
        // Either both say online (status 3, sessionId not 0) or both say offline (status 0,
        // sessionId 0). Status 3 with sessionId 0 compares true with false and aborts.
        check((info.status == 3) == (info.sessionId != 0), "status and sessionId apart", info.name);
        if (info.sessionId != 0)
            check(control().sessions().contains(info.sessionId), "bound to a session that is gone",
                  info.name);
    }
}

// The name under which a message from `sessionId` must reach the host.
QString firstBoundName(int sessionId)
{
    // QMap iterates in key order, so for a session bound to both alice and bob the answer is
    // alice. With no bound name the result is a null string.
    const QMap<QString, ClientInfo> clients = g_server->IGetClients();
    for (const ClientInfo& info : clients)
        if (info.sessionId == sessionId)
            return info.name;
    return QString();
}

// "data_size" read as a whole number within the int range, else 0.
int announcedSize(const QJsonObject& body)
{
    const QJsonValue value = body.value(ZqKey::DataSize);
    // A size sent as text, such as "5", counts as 0, and so does a missing one.
    if (!value.isDouble())
        return 0;
    const double size = value.toDouble();
    // The range is tested first because converting an out-of-range double to qint64 is undefined.
    // 2147483648 fails the range, 2.5 fails the comparison with 2, and both give 0; -1 passes and
    // stays -1.
    if (!(size >= -2147483648.0 && size <= 2147483647.0) || size != double(qint64(size)))
        return 0;
    return int(size);
}

// Checks the registry from inside each notification and, as `actions` directs, calls back into the
// server from there. Operation 11 sets the actions. The stop, start and offer actions fire once
// and clear their bit before the call, so a notification raised during that call cannot repeat
// them; Echo and SendOnOffline stay in force.
class FuzzHost : public INetServerNotify
{
public:
    // Bits that may be combined: 5 is Echo plus OfferOnMessage, which answers each message and
    // adds one offer to the next. Bits 64 and 128 of the input byte have no effect.
    enum Action : unsigned {
        Echo = 1,            // answer every message with ISendMessage
        StopOnMessage = 2,   // IStopServer from the next OnMessage
        OfferOnMessage = 4,  // ISendBinaryData from the next OnMessage
        SendOnOffline = 8,   // ISendMessage to the client that just went offline
        StopOnOnline = 16,   // IStopServer from the next OnClientOnline
        StartOnOffline = 32, // IStartServer from the next OnClientOffline
    };

    void OnMessage(const QString& clientName, QSharedPointer<ZQ_PROTOCOL_MESSAGE> message) override
    {
        check(kUsers.contains(clientName), "OnMessage for an unknown name", clientName);
        const ClientInfo info = g_server->IGetClients().value(clientName);
        check(info.status == 3 && control().sessions().contains(info.sessionId),
              "OnMessage for a client that is not online", clientName);
        // One session may be bound to several names, because a client can identify itself more
        // than once; its messages must then all arrive under one name.
        check(firstBoundName(info.sessionId) == clientName, "OnMessage not under the first bound name",
              clientName);
        const QJsonObject& body = message->body;
        check(!body.contains(ZqKey::Heartbeat), "heartbeat passed to the host");
        // An upload request may reach the host only if the same body also carries Identify, a mix
        // that operation 2 sends in variant 1.
        check(body.contains(ZqKey::Identify)
                  || !body.contains(ZqKey::RequestDataSending),
              "upload request passed to the host");
        checkRegistry();
        ++messages;

        if (actions & Echo) {
            ZQ_PROTOCOL_MESSAGE reply;
            reply.body = body;
            g_server->ISendMessage(clientName, reply);
        }
        if (actions & OfferOnMessage) {
            actions &= ~OfferOnMessage;
            ZQ_PROTOCOL_MESSAGE offer;
            offer.body.insert(QStringLiteral("file"), QStringLiteral("fuzz"));
            // Counted before the call, so that OnDataSendEnd finds the offer counted however early
            // it comes.
            ++offers;
            g_server->ISendBinaryData(clientName, offer, QByteArray(offerSize, 'o'));
        }
        // Stopping comes last, so that the echo and the offer above are handed over before the
        // server is told to stop.
        if (actions & StopOnMessage) {
            actions &= ~StopOnMessage;
            g_server->IStopServer();
        }
    }

    void OnDataReceived(const QString& clientName, QSharedPointer<ZQ_PROTOCOL_MESSAGE> message,
                        QSharedPointer<QByteArray> data) override
    {
        check(kUsers.contains(clientName), "upload for an unknown name", clientName);
        check(message->body.contains(ZqKey::RequestDataSending),
              "upload without its request");
        // An unusable size reads as 0, so such an upload may only arrive empty. A size of -1
        // equals no data size, so an upload reported for it aborts.
        check(announcedSize(message->body) == data->size(), "upload size differs from its request");
        ++uploads;
    }

    void OnDataSendEnd() override
    {
        ++sendEnds;
        // Fewer ends than offers is fine, since an offer may never be fetched. Both counts run on
        // across inputs, so a late end still finds its offer counted.
        check(sendEnds <= offers, "more ends of offers than offers");
    }

    void OnClientOnline(const QString& clientName) override
    {
        check(kUsers.contains(clientName), "online for an unknown name", clientName);
        check(!notifiedOnline.value(clientName), "online twice without offline", clientName);
        // Set before the stop below: if that stop reports the client offline before returning,
        // OnClientOffline must find the entry true and leave it false, not have it overwritten
        // afterwards.
        notifiedOnline[clientName] = true;
        const ClientInfo info = g_server->IGetClients().value(clientName);
        check(info.status == 3 && info.sessionId != 0, "online but not bound", clientName);
        checkRegistry();
        if (actions & StopOnOnline) {
            actions &= ~StopOnOnline;
            g_server->IStopServer();
        }
    }

    void OnClientOffline(const ClientInfo& client) override
    {
        check(kUsers.contains(client.name), "offline for an unknown name", client.name);
        // The record handed over must already be reset, and the registry, read again below, must
        // agree with it.
        check(client.status == 0 && client.sessionId == 0, "offline record not reset", client.name);
        const ClientInfo info = g_server->IGetClients().value(client.name);
        check(info.status == 0 && info.sessionId == 0, "registry still online", client.name);
        // Cleared before the actions below, so that a client coming online again because of them
        // does not look like a second online in a row.
        notifiedOnline[client.name] = false;
        if (actions & SendOnOffline) {
            ZQ_PROTOCOL_MESSAGE late;
            late.body.insert(QStringLiteral("late"), 1);
            g_server->ISendMessage(client.name, late);
        }
        if (actions & StartOnOffline) {
            actions &= ~StartOnOffline;
            g_server->IStartServer();
        }
    }

    unsigned actions = Echo;
    int offerSize = 100;
    // These counters are never reset; LLVMFuzzerTestOneInput takes the difference to a copy made
    // before the run.
    int messages = 0;
    int uploads = 0;
    int offers = 0;
    int sendEnds = 0;
    QMap<QString, bool> notifiedOnline;
};

FuzzHost* g_host = nullptr;
// Runs only inside pumpUntil, where its ticks end a wait for events that might not come.
QTimer* g_tick = nullptr;

// Runs the event loop until nothing is left to do right now.
void pumpIdle()
{
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    // Two passes in a row without an event count as idle. Passes that report event, none, event,
    // none, none stop after the fifth. The limit of 400 ends the loop even if events keep
    // producing new ones.
    int idle = 0;
    for (int i = 0; i < 400 && idle < 2; ++i)
        idle = dispatcher->processEvents(QEventLoop::AllEvents) ? 0 : idle + 1;
}

// Runs the event loop, waiting for events, until `done` or `ms` have passed.
bool pumpUntil(const std::function<bool()>& done, int ms)
{
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    QElapsedTimer timer;
    timer.start();
    // Without the tick, WaitForMoreEvents could block far past `ms` on a quiet loop, because the
    // elapsed time is looked at only between passes.
    g_tick->start();
    // Tested before the first wait, so a condition that already holds costs no waiting.
    bool ok = done();
    while (!ok && timer.elapsed() < ms) {
        dispatcher->processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        ok = done();
    }
    g_tick->stop();
    // Handles what the awaited event set off. `ok` is not evaluated again, so a caller that
    // depends on the state afterwards has to look at it itself.
    pumpIdle();
    return ok;
}

// Never reads past the input: single bytes then come back as 0 and arrays come back short, so an
// operation whose arguments are cut off still runs.
class Reader
{
public:
    Reader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool atEnd() const { return m_pos >= m_size; }
    uint8_t byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    QByteArray bytes(size_t n)
    {
        // Clamps to what is left: with 10 bytes, position 8 and n = 5, two bytes are returned. The
        // inner minimum keeps the unsigned subtraction from wrapping.
        n = std::min(n, m_size - std::min(m_pos, m_size));
        QByteArray out(reinterpret_cast<const char*>(m_data + m_pos), int(n));
        m_pos += n;
        return out;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

// Three of eight values give a configured user; the others are an empty name, an unknown one, one
// with control characters, one with a trailing space, and a number.
QJsonValue nameValue(uint8_t n)
{
    switch (n % 8) {
    case 0:
    case 1:
    case 2:
        return kUsers.at(n % 8);
    case 3:
        return QString();
    case 4:
        return QStringLiteral("dave");
    case 5:
        return QStringLiteral("al\nice\x01");
    case 6:
        return QStringLiteral("alice ");
    default:
        return 7;   // not a string: reads as empty text
    }
}

// Three of eight values give the usable size `small`. The rest are a negative size, one just past
// the int range, one far beyond it, a size sent as text, and zero.
QJsonValue sizeValue(uint8_t n, int small)
{
    switch (n % 8) {
    case 0:
    case 1:
    case 2:
        return small;
    case 3:
        return -1;
    case 4:
        return 2147483648.0;
    case 5:
        return 1e30;
    case 6:
        return QStringLiteral("5");
    default:
        return 0;
    }
}

// Uses the library's own encoder, so these frames are well formed whatever the body holds; broken
// frames come from rawHeader and from operation 5.
QByteArray frameOf(const QJsonObject& body)
{
    ZQ_PROTOCOL_MESSAGE message;
    message.body = body;
    return *packMessage(message);
}

QByteArray rawHeader(quint32 length, uint8_t variant)
{
    QByteArray header(8, '\0');
    header[0] = 0x4D;
    header[1] = variant == 3 ? 0x59 : 0x58;   // variant 3: a wrong marker
    header[2] = 0x27;
    header[3] = 0x0F;
    // The length goes out with its most significant byte first: 65536 (0x00010000) becomes 00 01
    // 00 00.
    header[4] = char(length >> 24);
    header[5] = char(length >> 16);
    header[6] = char(length >> 8);
    header[7] = char(length);
    return header;
}

// The client end of one control connection. announcedPort is the last data port the server named,
// or 0 if there is none or it has been used. The readyRead handler keeps a pointer to this struct,
// so it must not move while its socket lives.
struct Connection
{
    std::unique_ptr<QTcpSocket> socket;
    ProtocolParser parser;
    quint16 announcedPort = 0;
};

class Run
{
public:
    explicit Run(const uint8_t* data, size_t size) : m_in(data, size) {}

    void execute()
    {
        for (int op = 0; op < kMaxOps && !m_in.atEnd(); ++op) {
            const uint8_t code = m_in.byte();
            // Code 0x53, for example, is operation 3 on connection 1 in variant 1.
            step(code & 15, (code >> 4) & 3, code >> 6);
            pumpIdle();
            checkRegistry();
        }
        finish();
    }

private:
    void step(int kind, int c, uint8_t variant)
    {
        Connection& conn = m_conns[size_t(c)];
        switch (kind) {
        case 0:
            connectControl(conn);
            break;
        case 1: {
            const uint8_t n = m_in.byte();
            QJsonObject body{{ZqKey::Heartbeat, ZqValue::Flag},
                             {ZqKey::ClientName, nameValue(n)},
                             {ZqKey::ClientIp, QStringLiteral("127.0.0.1")},
                             {ZqKey::ServerIp, QStringLiteral("127.0.0.1")}};
            // The second name comes from the upper bits of the same byte: n = 10 gives carol (10 %
            // 8 = 2) as the client name and bob (10 >> 3 = 1) as the identity.
            if (variant == 1)
                body.insert(ZqKey::Identify, nameValue(n >> 3));
            write(conn, frameOf(body));
            break;
        }
        case 2: {
            const uint8_t n = m_in.byte();
            QJsonObject body{{ZqKey::Identify, nameValue(n)}};
            if (variant == 1)
                body.insert(ZqKey::RequestDataSending, ZqValue::Flag);
            write(conn, frameOf(body));
            break;
        }
        case 3: {
            const uint8_t n = m_in.byte();
            const uint8_t s = m_in.byte();
            QJsonObject body{{ZqKey::RequestDataSending, ZqValue::Flag},
                             {ZqKey::ClientName, nameValue(n)}};
            // The same byte picks the kind of size and its value: s = 8 announces 8 * 37 = 296,
            // while s = 3 announces -1. Variant 3 leaves the size out.
            if (variant != 3)
                body.insert(ZqKey::DataSize, sizeValue(s, s * 37));
            write(conn, frameOf(body));
            break;
        }
        case 4: {
            const uint8_t len = m_in.byte() % 64;
            // fromUtf8 replaces invalid sequences, so arbitrary input bytes still make a valid
            // JSON string.
            QJsonObject body{{QStringLiteral("text"), QString::fromUtf8(m_in.bytes(len))}};
            if (variant == 1)
                body.insert(QStringLiteral("n"), QJsonArray{1, 2, QJsonObject{{"x", 1.5}}});
            write(conn, frameOf(body));
            break;
        }
        case 5:
            write(conn, m_in.bytes(m_in.byte() % 128));
            break;
        case 6: {
            // A frame whose body is input bytes, with a length that may lie.
            const uint8_t len = m_in.byte() % 128;
            const QByteArray body = m_in.bytes(len);
            quint32 announced = quint32(body.size());
            // Announces up to 15 bytes more than are sent, so the start of the next write on this
            // connection is taken as the rest of this body.
            if (variant == 1)
                announced += m_in.byte() % 16;
            else if (variant == 2)
                announced = 64 * 1024 + (m_in.byte() % 2);   // at and past the unclaimed limit
            write(conn, rawHeader(announced, variant) + body);
            break;
        }
        case 7:
            // Closes in order, after pending data is written; operation 8 drops the connection at
            // once instead.
            if (conn.socket)
                conn.socket->disconnectFromHost();
            break;
        case 8:
            if (conn.socket)
                conn.socket->abort();
            break;
        case 9:
            // Stops the server from outside any notification, in contrast to the host's actions.
            // Nothing checks the state first, so stopping twice or starting twice is exercised
            // too.
            g_server->IStopServer();
            break;
        case 10:
            g_server->IStartServer();
            break;
        case 11:
            g_host->actions = m_in.byte();
            // Variant 1 makes later offers 24581 bytes long; the others give 100, 102 or 103.
            g_host->offerSize = variant == 1 ? 3 * 8192 + 5 : 100 + variant;
            break;
        case 12:
            dataConnection(conn, variant);
            break;
        case 13: {
            // One frame delivered in two reads.
            const uint8_t n = m_in.byte();
            const QByteArray frame = variant == 0
                ? frameOf({{ZqKey::Heartbeat, ZqValue::Flag}, {ZqKey::ClientName, nameValue(n)}})
                : frameOf({{QStringLiteral("text"), QString::number(n)}});
            // The cut may fall at 0 or at the very end. One part is then empty and write skips it,
            // so the frame arrives whole.
            const int cut = int(m_in.byte()) % (frame.size() + 1);
            write(conn, frame.left(cut));
            // Lets the server read the first part before the second is sent; otherwise both could
            // arrive in one read.
            pumpIdle();
            write(conn, frame.mid(cut));
            break;
        }
        // The condition never holds, so the wait lasts its full 1 to 8 ms. One such wait is
        // shorter than the 20 ms data session timeouts; several in a row outlast them.
        case 14:
            // Let timers run: close delays and data session timeouts.
            pumpUntil([] { return false; }, 1 + m_in.byte() % 8);
            break;
        default: {
            const uint8_t n = m_in.byte();
            ZQ_PROTOCOL_MESSAGE message;
            message.body.insert(QStringLiteral("from_host"), int(n));
            // The number that nameValue gives for n % 8 == 7 turns into an empty name here, since
            // toString does not convert numbers.
            const QString name = nameValue(n).toString();
            if (variant == 1) {
                ++g_host->offers;
                g_server->ISendBinaryData(name, message, QByteArray(n, 'h'));
            } else {
                g_server->ISendMessage(name, message);
            }
            break;
        }
        }
    }

    void connectControl(Connection& conn)
    {
        // A socket that is still connecting or closing is left alone; only a fully closed one is
        // replaced.
        if (conn.socket && conn.socket->state() != QAbstractSocket::UnconnectedState)
            return;
        // Asked for on each connect, because the configuration has port 0 and a restarted server
        // may listen on a different port.
        const quint16 port = control().serverPort();
        if (!control().isListening() || port == 0)
            return;
        // Destroys the previous socket together with its readyRead handler. The parser and the
        // port are cleared as well, so that half a frame or a port from the old connection does
        // not leak into the new one.
        conn.socket = std::make_unique<QTcpSocket>();
        conn.parser.reset();
        conn.parser.setMaxLength(ZqFrame::MaxLength);
        conn.announcedPort = 0;
        QTcpSocket* socket = conn.socket.get();
        Connection* target = &conn;
        QObject::connect(socket, &QTcpSocket::readyRead, [socket, target] {
            target->parser.appendData(socket->readAll());
            // One read can complete several frames. Those without a usable port leave
            // announcedPort as it is, because toInt gives 0 for them; if several name a port, the
            // last one wins.
            while (!target->parser.isEmpty()) {
                const QJsonObject body = target->parser.first()->body;
                target->parser.removeFirst();
                const int port = body.value(ZqKey::ServerPort).toInt();
                if (port > 0 && port < 65536)
                    target->announcedPort = quint16(port);
            }
        });
        socket->connectToHost(QHostAddress::LocalHost, port);
        // Ends on success or failure, whichever comes first; connectToHost has already left the
        // unconnected state, so seeing it again means the attempt failed.
        pumpUntil([socket] { return socket->state() == QAbstractSocket::ConnectedState
                                 || socket->state() == QAbstractSocket::UnconnectedState; },
                  200);
    }

    void write(Connection& conn, const QByteArray& bytes)
    {
        // Bytes for a connection that is not up are dropped without notice, so an operation on a
        // closed connection is harmless to the run.
        if (!conn.socket || conn.socket->state() != QAbstractSocket::ConnectedState || bytes.isEmpty())
            return;
        conn.socket->write(bytes);
        conn.socket->flush();
    }

    // Connects to the data port last announced to this connection: uploads
    // send input bytes, offers are read; the variant picks how it ends.
    void dataConnection(Connection& conn, uint8_t variant)
    {
        if (conn.announcedPort == 0)
            return;
        auto socket = std::make_unique<QTcpSocket>();
        QTcpSocket* raw = socket.get();
        QObject::connect(raw, &QTcpSocket::readyRead, [raw] { raw->readAll(); });
        raw->connectToHost(QHostAddress::LocalHost, conn.announcedPort);
        // Each announced port is used for one attempt only, even if that attempt fails.
        conn.announcedPort = 0;
        // Read only when a port had been announced; otherwise the next input byte is already the
        // next operation.
        const uint8_t n = m_in.byte();
        if (pumpUntil([raw] { return raw->state() == QAbstractSocket::ConnectedState
                                  || raw->state() == QAbstractSocket::UnconnectedState; },
                      200)
            && raw->state() == QAbstractSocket::ConnectedState) {
            if (n != 0) {
                // Matches the sizes of operation 3: n = 8 in variant 0 sends 296 bytes, just what
                // s = 8 announced, and variants 1 to 3 send one to three bytes too many. With n =
                // 0 nothing is sent, which suits reading an offer.
                raw->write(QByteArray(n * 37 + int(variant), 'd'));
                raw->flush();
            }
            pumpIdle();
            // Variants 2 and 3 leave the socket open, so the server has to end the session itself
            // or wait until finish closes it.
            if (variant == 0)
                raw->disconnectFromHost();
            else if (variant == 1)
                raw->abort();
        }
        m_data.push_back(std::move(socket));
    }

    void finish()
    {
        for (Connection& conn : m_conns)
            if (conn.socket)
                conn.socket->disconnectFromHost();
        for (auto& socket : m_data)
            socket->disconnectFromHost();
        const bool drained = pumpUntil(
            [] { return control().sessions().isEmpty() && control().dataSessions().isEmpty(); },
            3000);
        if (!drained)
            fail("sessions left after every socket closed",
                 QStringLiteral("control %1 data %2")
                     .arg(control().sessions().size())
                     .arg(control().dataSessions().size()));
        checkRegistry();
        // Every upload's reservation is released once, when its session ends.
        check(control().transfers().uploadsInFlight() == 0, "upload budget not released",
              QString::number(control().transfers().uploadsInFlight()));
        const QMap<QString, ClientInfo> clients = g_server->IGetClients();
        for (const ClientInfo& info : clients)
            check(info.status == 0 && info.sessionId == 0, "client online after every socket closed",
                  info.name);
        for (auto it = g_host->notifiedOnline.cbegin(); it != g_host->notifiedOnline.cend(); ++it)
            check(!it.value(), "OnClientOnline without OnClientOffline", it.key());
        for (Connection& conn : m_conns)
            conn.socket.reset();
        m_data.clear();
        pumpIdle();
    }

    Reader m_in;
    std::array<Connection, kConnections> m_conns;
    std::vector<std::unique_ptr<QTcpSocket>> m_data;
};

// A port that was free a moment ago, as the start of the data ports.
quint16 freshDataPort()
{
    // The probe stops listening when it goes out of scope, which frees the port again for the
    // server.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 40000;
    return probe.serverPort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    qputenv("QT_NO_GLIB", "1");
    qInstallMessageHandler(quiet);
    new QCoreApplication(*argc, *argv);
    g_tick = new QTimer;
    g_tick->setInterval(1);

    static const QByteArray config =
        QJsonDocument(QJsonObject{{"users", QJsonArray::fromStringList(kUsers)},
                                  {"ip", "127.0.0.1"},
                                  {"port", 0}})
            .toJson();
    g_host = new FuzzHost;
    NET_SERVER_INIT init{g_host, config.constData()};
    g_server = static_cast<QNetServer*>(Lib_NetServer_Init(&init));
    // Short data session timeouts keep every input to milliseconds.
    ServerTestAccess::setDataSessionTimeouts(control(), 20, 20);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g_server->IStartServer();
    check(g_server->IIsStopped() == 0, "server did not start");
    ServerTestAccess::setDataPort(control(), quint16(freshDataPort() - 1));
    g_host->actions = FuzzHost::Echo;
    g_host->offerSize = 100;

    const FuzzHost before = *g_host;
    Run run(data, size);
    run.execute();
    // ZQ_FUZZ_VERBOSE=1 shows what each input reached, for checking the seeds.
    static const bool verbose = qEnvironmentVariableIsSet("ZQ_FUZZ_VERBOSE");
    if (verbose)
        std::fprintf(stderr, "input: %d messages, %d uploads, %d offers, %d offers ended\n",
                     g_host->messages - before.messages, g_host->uploads - before.uploads,
                     g_host->offers - before.offers, g_host->sendEnds - before.sendEnds);
    return 0;
}
