#include "attacks.h"

namespace zqattack {

// A claimed client of the attacker's own.
bool claim(Context& c, RawClient& client)
{
    if (!client.connectTo(c.port) || !client.send(heartbeatOf(kMallory)))
        return false;
    const int before = c.stats().online.value(kMallory);
    const qint64 end = nowMs() + 3000;
    while (nowMs() < end && c.stats().online.value(kMallory) == before)
        pause(10);
    return c.stats().online.value(kMallory) > before;
}

QList<Attack> attacks()
{
    QList<Attack> list;
    list.append({QStringLiteral("idle-connections"),
                 QStringLiteral("600 idle TCP connections, soft descriptor limit 1024"), QStringLiteral("ulimit -Sn 1024"),
                 {}, QStringLiteral("127.0.0.1"),
                 [](Context& c) { return idleConnections(c, c.count(600), 5000); }});
    list.append({QStringLiteral("idle-connections-20000"),
                 QStringLiteral("10000 idle TCP connections, descriptor limit 20000"), QStringLiteral("ulimit -n 20000"),
                 {}, QStringLiteral("127.0.0.1"),
                 [](Context& c) { return idleConnections(c, c.count(10000), 5000); }});
    list.append({QStringLiteral("upload-requests"),
                 QStringLiteral("one claimed client asks for 600 uploads and connects to the last 100 of them"),
                 QStringLiteral("ulimit -Sn 1024"), {}, QStringLiteral("127.0.0.1"), uploadRequests});
    list.append({QStringLiteral("unfinished-frames"),
                 QStringLiteral("3000 unclaimed connections, each 1 MiB into a 1 MiB frame"),
                 QStringLiteral("ulimit -n 20000"), {}, QStringLiteral("127.0.0.1"), unfinishedFrames});
    list.append({QStringLiteral("duplicate-key-json"),
                 QStringLiteral("1000 unclaimed frames of 180 KB shaped {\"n\":[{}],...,\"n\":1}"),
                 QStringLiteral("ulimit -n 20000"), {}, QStringLiteral("127.0.0.1"), duplicateKeys});
    list.append({QStringLiteral("huge-data-size"),
                 QStringLiteral("upload request with \"data_size\" 2147483647, then the bytes"),
                 QStringLiteral("ulimit -n 20000"), {}, QStringLiteral("127.0.0.1"), hugeDataSize});
    list.append({QStringLiteral("data-slowloris"),
                 QStringLiteral("an upload sending one byte every 3.5 s for 30 s"),
                 QStringLiteral("ulimit -n 20000"), {}, QStringLiteral("127.0.0.1"), dataSlowloris});
    list.append({QStringLiteral("log-amplification"),
                 QStringLiteral("unknown-client heartbeats with 1 MB \"client_ip\" values for 10 s"),
                 QStringLiteral("ulimit -n 20000"), {}, QStringLiteral("127.0.0.1"), logAmplification});
    // zqnet-host's own configuration check refuses this address, and a host
    // whose first start fails exits (tst_host covers both). Here the library
    // gets the address unchecked and is started by command, so that its own
    // refusal is what is measured, with the host staying up.
    list.append({QStringLiteral("ip-typo"),
                 QStringLiteral("configuration \"ip\": \"127.0.0.l\", handed to the library unchecked"),
                 QStringLiteral("ulimit -n 20000"), {}, QStringLiteral("127.0.0.l"), ipTypo,
                 {QStringLiteral("--unchecked-config"), QStringLiteral("--no-start")}});
    list.append({QStringLiteral("slow-driver"),
                 QStringLiteral("the driver stops reading standard output; 1.6 MB of events, then an upload request"),
                 QStringLiteral("ulimit -n 20000"), {}, QStringLiteral("127.0.0.1"), slowDriver});
    list.append({QStringLiteral("clean-disconnect"),
                 QStringLiteral("20 claimed clients close cleanly, host under QT_FATAL_CRITICALS=1"),
                 QStringLiteral("ulimit -n 20000"), {QStringLiteral("QT_FATAL_CRITICALS=1")}, QStringLiteral("127.0.0.1"),
                 cleanDisconnects});
    list.append({QStringLiteral("data-session-hog"),
                 QStringLiteral("one claimed client keeps every data session it can get; legit uploads and is offered "
                                "data once a second"),
                 QStringLiteral("ulimit -Sn 1024"), {}, QStringLiteral("127.0.0.1"), dataSessionHog});
    list.append({QStringLiteral("upload-budget-hog"),
                 QStringLiteral("one claimed client trickles two 2147483622-byte uploads at 1100 B/s; legit uploads "
                                "once a second"),
                 QStringLiteral("ulimit -n 20000"), {}, QStringLiteral("127.0.0.1"), uploadBudgetHog});
    {
        Attack guessing{QStringLiteral("secret-guessing"),
                        QStringLiteral("one connection from 127.0.0.2 sends wrong secrets for 5 s, then the right one"),
                        QStringLiteral("ulimit -n 20000"), {}, QStringLiteral("127.0.0.1"), secretGuessing};
        guessing.config = {{"secrets", QJsonObject{{kMallory, kMallorySecret}}}, {"claim_timeout_ms", 600000}};
        list.append(guessing);
        // The lockout would refuse most claims unjudged and hide the cost
        // of judging one: it is set out of reach here.
        Attack timing{QStringLiteral("claim-timing"),
                      QStringLiteral("failed claims on a name with a secret against an unknown name: CPU and clock"),
                      QStringLiteral("ulimit -n 20000"), {}, QStringLiteral("127.0.0.1"), claimTiming};
        timing.config = {{"secrets", QJsonObject{{kMallory, kMallorySecret}}}, {"claim_timeout_ms", 600000},
                         {"max_claim_failures", 2000000000}};
        list.append(timing);
        Attack offerReset{QStringLiteral("offer-reset-fatal"),
                          QStringLiteral("5 offers reset by the client after 1 KB, host under QT_FATAL_CRITICALS=1"),
                          QStringLiteral("ulimit -n 20000"), {QStringLiteral("QT_FATAL_CRITICALS=1")},
                          QStringLiteral("127.0.0.1"), earlyOfferClose};
        offerReset.ownDataPorts = true;
        list.append(offerReset);
        Attack tlsErrors{QStringLiteral("tls-errors-fatal"),
                         QStringLiteral("TLS host under QT_FATAL_CRITICALS=1: 3 renegotiation requests, "
                                        "3 records corrupted after the handshake"),
                         QStringLiteral("ulimit -n 20000"), {QStringLiteral("QT_FATAL_CRITICALS=1")},
                         QStringLiteral("127.0.0.1"), tlsPeerErrors};
        tlsErrors.tls = true;
        tlsErrors.ownDataPorts = true;
        list.append(tlsErrors);
    }
    list.append({QStringLiteral("tls-data-stranger"),
                 QStringLiteral("over TLS, on each of 20 data ports a claimed client is given, a TLS handshake from "
                                "127.0.0.2 before the client connects; host under valgrind's memcheck"),
                 QStringLiteral("ulimit -n 20000"), {}, QStringLiteral("127.0.0.1"), tlsDataStranger, {}, {},
                 true, true});
    list.append({QStringLiteral("tls-data-crowd"),
                 QStringLiteral("over TLS, 16 silent connections from 127.0.0.2 to the client's data port while it "
                                "uploads (it connects 300 ms after the answer)"),
                 QStringLiteral("ulimit -n 20000"), {}, QStringLiteral("127.0.0.1"), tlsDataCrowd, {}, {},
                 true, false, 300});
    list.append({QStringLiteral("backlog-refused-uploads"),
                 QStringLiteral("a client claimed by identify alone never reads and sends 300 MB of refused upload requests"),
                 QStringLiteral("ulimit -n 20000"), {}, QStringLiteral("127.0.0.1"), backlogRefusedUploads});
    list.append({QStringLiteral("backlog-echo"),
                 QStringLiteral("a claimed client that never reads sends bodies nested 1000 deep; the driver echoes them"),
                 QStringLiteral("ulimit -n 20000"), {}, QStringLiteral("127.0.0.1"), backlogEcho});
    list.append({QStringLiteral("backlog-vanished"),
                 QStringLiteral("the driver sends 600 MB to a claimed client that reads nothing"),
                 QStringLiteral("ulimit -n 20000"), {}, QStringLiteral("127.0.0.1"), backlogVanished});
    list.append({QStringLiteral("tls-partial-hello"),
                 QStringLiteral("TLS port: 10000 connections, each the first 9 bytes of a ClientHello announcing 131396 bytes"),
                 QStringLiteral("ulimit -n 20000"), {}, QStringLiteral("127.0.0.1"),
                 [](Context& c) { return tlsConnections(c, TlsOpening::PartialHello); }, {}, {}, true});
    list.append({QStringLiteral("tls-idle"),
                 QStringLiteral("TLS port: 10000 idle TCP connections"),
                 QStringLiteral("ulimit -n 20000"), {}, QStringLiteral("127.0.0.1"),
                 [](Context& c) { return tlsConnections(c, TlsOpening::Idle); }, {}, {}, true});
    // The two ways a message of control bytes grew zqnet-host's output queue
    // until it aborted; both under the address-space limit that showed it.
    list.append({QStringLiteral("unread-output"),
                 QStringLiteral("the driver stops reading; a claimed client sends 160 messages of 1 MiB of raw control "
                                "bytes (960 MiB of output); ulimit -v 1400000"),
                 QStringLiteral("ulimit -n 20000 && ulimit -v 1400000"), {}, QStringLiteral("127.0.0.1"),
                 unreadOutput});
    list.append({QStringLiteral("long-message"),
                 QStringLiteral("one 100 MiB message of raw control bytes (a 600 MiB line), the driver reading; "
                                "ulimit -v 1400000"),
                 QStringLiteral("ulimit -n 20000 && ulimit -v 1400000"), {}, QStringLiteral("127.0.0.1"),
                 longMessage});
    list.append({QStringLiteral("duplicate-keys-claimed"),
                 QStringLiteral("a claimed client sends one 1 MiB frame {\"\":0,\"\":0,...}"),
                 QStringLiteral("ulimit -n 20000"), {}, QStringLiteral("127.0.0.1"), duplicateKeysClaimed});
    list.append({QStringLiteral("duplicate-keys-unclaimed"),
                 QStringLiteral("200 unclaimed 64 KiB frames of distinct keys, then 200 of {\"\":0,\"\":0,...}"),
                 QStringLiteral("ulimit -n 20000"), {}, QStringLiteral("127.0.0.1"), duplicateKeysUnclaimed});
    list.append({QStringLiteral("nested-arrays"),
                 QStringLiteral("a claimed client sends one 100 MiB frame [[0],[0],...]"),
                 QStringLiteral("ulimit -n 20000"), {}, QStringLiteral("127.0.0.1"), nestedArrays});
    list.append({QStringLiteral("tls-whole-hello"),
                 QStringLiteral("TLS port: 600 connections, each a whole ClientHello and then nothing"),
                 QStringLiteral("ulimit -n 20000"), {}, QStringLiteral("127.0.0.1"),
                 [](Context& c) { return tlsConnections(c, TlsOpening::WholeHello); }, {}, {}, true});
    list.append({QStringLiteral("tls-lockout"),
                 QStringLiteral("TLS port: 400 silent and 400 partial-hello connections, then a TLS client claims"),
                 QStringLiteral("ulimit -n 20000"), {}, QStringLiteral("127.0.0.1"), tlsLockout, {}, {}, true});
    return list;
}

}
