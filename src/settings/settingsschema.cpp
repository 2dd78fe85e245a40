#include "settingsschema.h"
#include "serversettings.h"
#include "tlsfiles.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonValue>
#include <QtNetwork/QHostAddress>

#include <cmath>

namespace {
using namespace SettingDefaults;
using SettingsSchema::Key;
using SettingsSchema::Type;

// The table. A new key is one row here: its name (and parent, for a key
// inside an object), type, range, the value ServerSettings takes without
// it, the README's default when that value is worked out at the start, what
// 0 means when it is more than a count, the README's sentence, and for a
// whole number the field of ServerSettings that receives it. A key of any
// other type also needs its few lines in ServerSettings::fromJson and in
// checkValue() below. The defaults themselves are defined in SettingDefaults
// (settingsschema.h), which the classes that apply them refer to.
const Key kKeys[] = {
    {"users", nullptr, Type::NameList, 0, 0, 0, "`[]`", nullptr,
     "the names of the clients the server knows; no other name can come online", nullptr},
    {"ip", nullptr, Type::Address, 0, 0, 0, "`\"*\"`", nullptr,
     "the address to listen on, for the control port and the data ports; `\"*\"` is every address. Any other text "
     "that is not an IP address (a host name, a typo such as `\"127.0.0.l\"`) makes `IStartServer` fail with a "
     "critical line; the server never falls back to every interface",
     nullptr},
    {"port", nullptr, Type::Integer, 1, 65535, ControlPort, nullptr, nullptr, "the control port", nullptr},
    {"max_upload_size", nullptr, Type::Integer, 0, MaxUploadSize, MaxUploadSize, nullptr,
     "accepts only empty uploads",
     "the largest upload accepted, in bytes; a larger `data_size` is refused with `\"data size exceeds the limit of "
     "N bytes\"`. The default is also the maximum (larger values are clamped): the most one Qt 5 byte array holds "
     "(2^31 - 1 less its 24-byte header and the terminating NUL)",
     [](ServerSettings& s, qint64 v) { s.maxUploadSize = v; }},
    {"upload_budget", nullptr, Type::Integer, 0, MaxBytes, UploadBudget, "`4294967296` (4 GiB)",
     "refuses every upload that is not empty",
     "the most that the uploads in flight may announce together; a request that would go above it is refused with "
     "`\"uploads in progress would exceed the budget of N bytes, please try it later\"`. Each upload is held whole "
     "in memory until delivered, so this bounds what clients can make the server hold; the default lets two of the "
     "largest uploads run at once. `zqnet-host` refuses a budget below `max_upload_size`: an upload between the two "
     "could never be accepted",
     [](ServerSettings& s, qint64 v) { s.uploadBudget = v; }},
    {"upload_budget_per_client", nullptr, Type::Integer, 0, MaxBytes, -1,
     "half of `upload_budget`, but at least `max_upload_size` (2147483648 with the defaults)",
     "refuses every upload that is not empty",
     "the most that one client's uploads in flight may announce together; a request that would go above it is "
     "refused with `\"uploads in progress of this client would exceed its budget of N bytes, please try it "
     "later\"`. Half keeps the other half of the budget for everyone else while one client holds its whole share; "
     "the floor means a lone upload that `max_upload_size` and `upload_budget` allow is never refused by the share "
     "alone (so a budget smaller than `max_upload_size` is not shared out unless this key is set)",
     [](ServerSettings& s, qint64 v) { s.uploadBudgetPerClient = v; }},
    {"min_transfer_rate", nullptr, Type::Integer, 0, MaxBytes, MinTransferRate, nullptr, "switches the check off",
     "bytes per second a data connection must move, averaged over each window from its accept; a slower one is "
     "closed like an idle one. Without it a peer sending a byte every few seconds holds its port, thread and "
     "memory for ever",
     [](ServerSettings& s, qint64 v) { s.minTransferRate = v; }},
    {"transfer_rate_window_ms", nullptr, Type::Integer, 1, MaxInt, TransferRateWindowMs, nullptr, nullptr,
     "the window of `min_transfer_rate`, in ms",
     [](ServerSettings& s, qint64 v) { s.transferRateWindowMs = int(v); }},
    {"transfer_deadline_ms", nullptr, Type::Integer, 0, MaxInt, TransferDeadlineMs, "`3600000` (1 h)",
     "means no deadline",
     "every data session is closed this long after its port opened, whatever it moved. An hour moves the largest "
     "upload at about 600 KB/s; the rate check alone would let it take 24 days. The housekeeping sweep closes "
     "sessions older than this (but not younger than 120 s)",
     [](ServerSettings& s, qint64 v) { s.transferDeadlineMs = int(v); }},
    {"max_connections", nullptr, Type::Integer, 1, MaxInt, 0,
     "from the descriptor limit (671 at 1024 descriptors, 26012 at 30000; with TLS 623 and 21056)", nullptr,
     "control connections open at once; past it a new connection is accepted and closed at once. The default "
     "keeps 64 + 1/16 of the process's soft `RLIMIT_NOFILE` for the process itself, for every data session the "
     "most descriptors it can hold (2 plain; with TLS 1 + `max_handshakes`, with `data_tickets` 1 + "
     "`max_ticket_candidates`, with both 1 + their sum) and one spare, and at most 30000 session threads in all "
     "(Windows: as for 16384 descriptors)",
     [](ServerSettings& s, qint64 v) { s.maxConnections = int(v); }},
    {"max_connections_per_ip", nullptr, Type::Integer, 1, MaxInt, 0, "`max_connections`", nullptr,
     "control connections from one peer address; a whole fleet may sit behind one NAT address or on loopback, so "
     "by default only the total counts",
     [](ServerSettings& s, qint64 v) { s.maxConnectionsPerIp = int(v); }},
    {"max_data_sessions", nullptr, Type::Integer, 1, MaxInt, 0,
     "from the descriptor limit (112 at 1024, at most 1024; with TLS 16 at 1024, 412 at 30000)", nullptr,
     "data sessions alive at once (each holds a listener and a thread, and a socket or, while its port waits for "
     "the client, up to `max_handshakes` TLS handshakes and `max_ticket_candidates` ticket candidates: a quarter "
     "of the descriptors left after the process's own go to them, at least 16 and never more than half); past it "
     "an upload request is answered with `refuse_data_request` and an offer is logged and not sent",
     [](ServerSettings& s, qint64 v) { s.maxDataSessions = int(v); }},
    {"max_data_sessions_per_client", nullptr, Type::Integer, 1, MaxInt, 0,
     "a quarter of `max_data_sessions`, at least 4 or all of them when fewer (28 at 112, 256 at 1024)", nullptr,
     "data sessions alive at once for one client name: its uploads and the host's offers to it. Past it that "
     "client's upload request is refused with `\"too many data transfers of this client at once, please try it "
     "later\"`, and an offer to it is logged and not sent (`OnDataSendFailed` reason `too many data transfers of "
     "this client at once`), while other clients go on. A quarter leaves three quarters of the sessions to the "
     "others while one client holds its whole share, and a quarter while three do; the floor keeps small settings "
     "usable for a client with a few parallel transfers",
     [](ServerSettings& s, qint64 v) { s.maxDataSessionsPerClient = int(v); }},
    {"claim_timeout_ms", nullptr, Type::Integer, 1, MaxInt, ClaimTimeoutMs, nullptr, nullptr,
     "a connection that has not claimed a configured client by heartbeat or identify is closed after this long",
     [](ServerSettings& s, qint64 v) { s.claimTimeoutMs = int(v); }},
    {"unclaimed_max_frame", nullptr, Type::Integer, 1, ZqFrame::MaxLength, UnclaimedMaxFrame, nullptr, nullptr,
     "the largest frame body before a claim (a heartbeat is about 120 bytes)",
     [](ServerSettings& s, qint64 v) { s.unclaimedMaxFrame = quint32(v); }},
    {"unclaimed_buffer_budget", nullptr, Type::Integer, 1, MaxBytes, UnclaimedBufferBudget,
     "`67108864` (64 MiB)", nullptr,
     "the bytes all unclaimed connections together may buffer; a frame header that would go past it is refused "
     "like an over-long frame",
     [](ServerSettings& s, qint64 v) { s.unclaimedBufferBudget = v; }},
    {"max_claim_failures", nullptr, Type::Integer, 1, MaxInt, MaxClaimFailures, nullptr, nullptr,
     "failed claims (a heartbeat or identify of a name not in `users`, or with a wrong secret) allowed from one "
     "address (IPv6: one /64) within `claim_lockout_ms`; one more refuses every claim from there, unjudged, for "
     "the next `claim_lockout_ms`, with one warning (`docs/security.md`). A connection claiming again the name it "
     "holds is not held back",
     [](ServerSettings& s, qint64 v) { s.maxClaimFailures = int(v); }},
    {"claim_lockout_ms", nullptr, Type::Integer, 1, MaxInt, ClaimLockoutMs, nullptr, nullptr,
     "the period of `max_claim_failures`, and how long an address that used them up is locked out",
     [](ServerSettings& s, qint64 v) { s.claimLockoutMs = int(v); }},
    {"max_claim_failure_sources", nullptr, Type::Integer, 1, MaxInt, MaxClaimFailureSources, nullptr, nullptr,
     "addresses whose failed claims are remembered (about 100 bytes each); one more forgets the one whose last "
     "failure lies furthest back",
     [](ServerSettings& s, qint64 v) { s.maxClaimFailureSources = int(v); }},
    {"claim_takeover", nullptr, Type::Boolean, 0, 0, 0, "`false`", nullptr,
     "`true`: a claim of a name that another connection holds ends that connection (the client goes offline "
     "with `OnClientOffline`) and the name comes online through the new one, as a fresh claim would, with a "
     "warning. Only for a name with a secret in `secrets` that the claim gives right, or, for a name without "
     "one, a claim from the peer address the holding connection came from; an address locked out by "
     "`max_claim_failures` never takes over. `false`: the new connection is closed and the first keeps the name "
     "until it ends (`docs/security.md`)",
     nullptr},
    {"max_client_backlog", nullptr, Type::Integer, 1, MaxBytes, MaxClientBacklog, "`67108864` (64 MiB)", nullptr,
     "the bytes that may wait unsent for one control connection, claimed or not, beside the rest of the last frame "
     "larger than this (so one message up to the 100 MiB frame limit always goes out to a client that reads). A "
     "message that finds more waiting is not queued: the connection is closed with a warning and the host gets "
     "`OnClientOffline` as for any close. While a connection is unclaimed, what waits for it and a TLS handshake "
     "under way (98304 bytes plus the length of its ClientHello, taken once the whole hello has arrived; a TLS "
     "connection whose hello has not arrived holds nothing) also count against `unclaimed_buffer_budget`; a "
     "handshake that does not fit is closed",
     [](ServerSettings& s, qint64 v) { s.maxClientBacklog = v; }},
    {"keepalive_idle_ms", nullptr, Type::Integer, 0, MaxInt, KeepAliveIdleMs, nullptr,
     "switches keep-alive off",
     "how long a control connection may be quiet before the system starts TCP keep-alive probes, which every "
     "peer's kernel answers without its program noticing. A peer that answers none of `keepalive_count` probes, "
     "`keepalive_interval_ms` apart, has vanished (power cut, pulled cable, a NAT box that forgot it): its "
     "connection ends with a warning that the peer stopped answering, and its client goes offline. Data the peer "
     "never acknowledges ends the connection after the same total (on Linux `TCP_USER_TIMEOUT`). With the "
     "defaults that is 90 s. Whole seconds: a value is rounded up",
     [](ServerSettings& s, qint64 v) { s.keepAliveIdleMs = int(v); }},
    {"keepalive_interval_ms", nullptr, Type::Integer, 0, MaxInt, KeepAliveIntervalMs, nullptr,
     "switches keep-alive off",
     "the time between two keep-alive probes of a quiet control connection",
     [](ServerSettings& s, qint64 v) { s.keepAliveIntervalMs = int(v); }},
    {"keepalive_count", nullptr, Type::Integer, 0, 127, KeepAliveCount, nullptr, "switches keep-alive off",
     "the keep-alive probes left unanswered before a control connection is given up",
     [](ServerSettings& s, qint64 v) { s.keepAliveCount = int(v); }},
    {"client_timeout_ms", nullptr, Type::Integer, 0, MaxInt, ClientTimeoutMs, nullptr, "means no timeout",
     "a claimed control connection that sends no frame for this long is closed and its client goes offline: for "
     "client programs that hang while their machine still answers keep-alive. Clients must then send heartbeats "
     "more often than this",
     [](ServerSettings& s, qint64 v) { s.clientTimeoutMs = int(v); }},
    {"max_body_memory", nullptr, Type::Integer, 1, MaxBytes, MaxBodyMemory,
     "`536870912` (512 MiB, about five times the frame limit)", nullptr,
     "the most memory the decoded JSON of one frame body may take, as estimated from a scan of the body before it "
     "is parsed (from above: Qt's document of `[[0],[0],…]` takes 32 bytes per byte, of `[0,0,…]` 16, of a long "
     "string at most 2); a body over it is refused like an over-long frame, with the warning \"Message body too "
     "large to decode\". The estimate is at most 48 bytes per byte (deep nesting), so the default passes any body "
     "up to 10 MiB and a 100 MiB string, and refuses a 100 MiB `[[0],[0],…]`, which would take 3 GB",
     [](ServerSettings& s, qint64 v) { s.maxBodyMemory = v; }},
    {"data_port_min", nullptr, Type::Integer, 1, 65535, FirstDataPort, nullptr, nullptr,
     "the first data port; transfers count upward from it", nullptr},
    {"data_port_max", nullptr, Type::Integer, 1, 65535, LastDataPort, nullptr, nullptr,
     "the last data port; after it the count wraps back to `data_port_min`. Up to six ports of the range are tried "
     "per transfer (each port once in a smaller range), so give it room for the transfers that run at once plus "
     "the ports other programs may hold. Either key may be left out (or `null`); a value that is not a whole number "
     "from 1 to 65535, or a `data_port_min` above `data_port_max`, is logged as a warning and the whole default "
     "range kept",
     nullptr},
    {"secrets", nullptr, Type::SecretTable, 0, 0, 0, "none", nullptr,
     "an object of client names and their secrets, `{\"alice\": \"TEXT\", ...}`. A listed client's heartbeat and "
     "identify count only with `\"client_secret\": \"TEXT\"`; without it, or with another text, the claim is "
     "treated as one of an unknown name. Secrets are compared in constant time, never logged, and taken out of "
     "every record the host sees. A listed secret that is not a non-empty string locks that name out (`zqnet-host` "
     "refuses it). Keep them in a `--config` file readable only by the host's user, not on a command line",
     nullptr},
    {"data_tickets", nullptr, Type::Boolean, 0, 0, 0, "`false`", nullptr,
     "`true`: every upload answer and offer carries a fresh `\"data_ticket\"` (32 lowercase hex characters) that "
     "the data connection must send as its first 32 bytes; other connections to the port are closed, and the port "
     "is closed once the right peer is in",
     nullptr},
    {"max_ticket_candidates", nullptr, Type::Integer, 1, MaxInt, MaxTicketCandidates, nullptr, nullptr,
     "with `data_tickets`: connections to one data port that may wait for their ticket at once; one more closes "
     "the one that waited longest",
     [](ServerSettings& s, qint64 v) { s.maxTicketCandidates = int(v); }},
    {"data_ticket_timeout_ms", nullptr, Type::Integer, 1, MaxInt, DataTicketTimeoutMs, nullptr, nullptr,
     "with `data_tickets`: how long an accepted data connection may take to send its ticket",
     [](ServerSettings& s, qint64 v) { s.dataTicketTimeoutMs = int(v); }},
    {"tls", nullptr, Type::Object, 0, 0, 0, "none", nullptr,
     "`{\"cert\": PATH, \"key\": PATH}`: the control port and every data port speak TLS 1.2 or newer, read at "
     "every `IStartServer`. A file that cannot be read, is not PEM, or a key that does not belong to the "
     "certificate makes the start fail with a critical line (`zqnet-host` refuses such a configuration before "
     "it starts); so does a build whose Qt has no TLS, or where OpenSSL cannot be loaded (the Windows release "
     "carries its OpenSSL DLLs). Never falls back to plain TCP. See `docs/security.md`",
     nullptr},
    {"cert", "tls", Type::Path, 0, 0, 0, "none", nullptr, "the PEM certificate (chain) of the server", nullptr},
    {"key", "tls", Type::Path, 0, 0, 0, "none", nullptr, "its unencrypted PEM private key (EC or RSA)", nullptr},
    {"max_handshakes", "tls", Type::Integer, 1, MaxInt, MaxTlsHandshakes, nullptr, nullptr,
     "TLS handshakes under way at once on one data port; a data connection from any other address than the "
     "client's is closed before its handshake starts",
     [](ServerSettings& s, qint64 v) { s.maxTlsHandshakes = int(v); }},
};

const int kKeyCount = int(sizeof(kKeys) / sizeof(kKeys[0]));

QString number(double value)
{
    return QString::number(value, 'f', 0);
}

QString describe(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::Null:
        return QStringLiteral("null");
    case QJsonValue::Bool:
        return QStringLiteral("a boolean");
    case QJsonValue::String:
        return QStringLiteral("a string");
    case QJsonValue::Array:
        return QStringLiteral("an array");
    case QJsonValue::Object:
        return QStringLiteral("an object");
    default:
        return QStringLiteral("a number");
    }
}

// The data port keys may be null, which means left out.
bool nullMeansUnset(const Key& key)
{
    return !key.parent && QByteArray(key.name).startsWith("data_port_");
}

QString subject(const Key& key)
{
    return key.parent ? QStringLiteral("configuration key \"%1\": \"%2\"").arg(QLatin1String(key.parent),
                                                                               QLatin1String(key.name))
                      : QStringLiteral("configuration key \"%1\"").arg(QLatin1String(key.name));
}

bool checkInteger(const Key& key, const QJsonValue& value, QString* error)
{
    if (value.isNull() && nullMeansUnset(key))
        return true;
    const QString range = QStringLiteral("a whole number from %1 to %2").arg(number(double(key.min)),
                                                                             number(double(key.max)));
    if (!value.isDouble()) {
        *error = QStringLiteral("%1 must be %2, not %3").arg(subject(key), range, describe(value));
        return false;
    }
    const double v = value.toDouble();
    if (!std::isfinite(v) || v != std::floor(v) || v < double(key.min) || v > double(key.max)) {
        *error = QStringLiteral("%1 must be %2, not %3").arg(subject(key), range, QString::number(v, 'g', 17));
        return false;
    }
    return true;
}

bool checkNames(const Key& key, const QJsonValue& value, QString* error)
{
    if (!value.isArray()) {
        *error = QStringLiteral("%1 must be an array of names, not %2").arg(subject(key), describe(value));
        return false;
    }
    const QJsonArray users = value.toArray();
    for (int i = 0; i < users.size(); ++i) {
        const QJsonValue user = users.at(i);
        if (!user.isString() || user.toString().isEmpty()) {
            *error = QStringLiteral("%1: entry %2 must be a non-empty string, not %3")
                         .arg(subject(key))
                         .arg(i)
                         .arg(user.isString() ? QStringLiteral("the empty string") : describe(user));
            return false;
        }
    }
    return true;
}

bool checkAddress(const Key& key, const QJsonValue& value, QString* error)
{
    if (!value.isString()) {
        *error = QStringLiteral("%1 must be a string (\"*\" or an IP address), not %2").arg(subject(key),
                                                                                            describe(value));
        return false;
    }
    QHostAddress address;
    if (value.toString().trimmed() == QLatin1String("*") || address.setAddress(value.toString()))
        return true;
    *error = QStringLiteral("%1 must be \"*\" or an IP address, not \"%2\"").arg(subject(key), value.toString());
    return false;
}

// A client without a usable secret could never come online. The secrets
// themselves never go into a message.
bool checkSecrets(const Key& key, const QJsonValue& value, QString* error)
{
    if (!value.isObject()) {
        *error = QStringLiteral("%1 must be an object of client names and their secrets, not %2")
                     .arg(subject(key), describe(value));
        return false;
    }
    const QJsonObject secrets = value.toObject();
    for (auto entry = secrets.constBegin(); entry != secrets.constEnd(); ++entry) {
        if (!entry->isString() || entry->toString().isEmpty()) {
            *error = QStringLiteral("%1: the secret of \"%2\" must be a non-empty string, not %3")
                         .arg(subject(key), entry.key(),
                              entry->isString() ? QStringLiteral("the empty string") : describe(*entry));
            return false;
        }
    }
    return true;
}

QStringList childNames(const Key& parent)
{
    QStringList names;
    for (const Key& key : kKeys) {
        if (key.parent && qstrcmp(key.parent, parent.name) == 0)
            names << QLatin1String(key.name);
    }
    return names;
}

bool checkObject(const Key& key, const QJsonValue& value, QString* error)
{
    if (!value.isObject()) {
        *error = QStringLiteral("%1 must be an object {\"cert\": PATH, \"key\": PATH}, not %2").arg(subject(key),
                                                                                                    describe(value));
        return false;
    }
    const QStringList known = childNames(key);
    for (const QString& name : value.toObject().keys()) {
        if (!known.contains(name)) {
            QStringList listed = known;
            const QString last = listed.takeLast();
            *error = QStringLiteral("%1: unknown entry \"%2\" (%3 and %4 are known)")
                         .arg(subject(key), name, listed.join(QStringLiteral(", ")), last);
            return false;
        }
    }
    return true;
}

bool checkValue(const Key& key, const QJsonValue& value, QString* error)
{
    switch (key.type) {
    case Type::NameList:
        return checkNames(key, value, error);
    case Type::Address:
        return checkAddress(key, value, error);
    case Type::Integer:
        return checkInteger(key, value, error);
    case Type::Boolean:
        if (value.isBool())
            return true;
        *error = QStringLiteral("%1 must be true or false, not %2").arg(subject(key), describe(value));
        return false;
    case Type::SecretTable:
        return checkSecrets(key, value, error);
    case Type::Object:
        return checkObject(key, value, error);
    case Type::Path:
        if (value.isString() && !value.toString().isEmpty())
            return true;
        *error = QStringLiteral("%1 must be a non-empty path, not %2")
                     .arg(subject(key), value.isUndefined() ? QStringLiteral("missing")
                                        : value.isString()  ? QStringLiteral("the empty string")
                                                            : describe(value));
        return false;
    }
    return true;
}

qint64 valueOr(const QJsonObject& config, const char* name, qint64 fallback)
{
    const QJsonValue value = config.value(QLatin1String(name));
    return value.isDouble() ? qint64(value.toDouble()) : fallback;
}

// What the values of several keys mean together.
bool checkTogether(const QJsonObject& config, QString* error)
{
    const qint64 first = valueOr(config, "data_port_min", FirstDataPort);
    const qint64 last = valueOr(config, "data_port_max", LastDataPort);
    if (first > last) {
        *error = QStringLiteral("configuration keys \"data_port_min\" and \"data_port_max\" must make a range, "
                                "not %1 to %2").arg(first).arg(last);
        return false;
    }
    const qint64 largest = valueOr(config, "max_upload_size", MaxUploadSize);
    const qint64 budget = valueOr(config, "upload_budget", UploadBudget);
    if (budget < largest) {
        *error = QStringLiteral("configuration key \"upload_budget\" must be at least \"max_upload_size\" (%1), not "
                                "%2: an upload larger than the budget could never be accepted")
                     .arg(largest)
                     .arg(budget);
        return false;
    }
    const QJsonValue tls = config.value(QLatin1String("tls"));
    if (tls.isObject()) {
        QString why;
        if (!TlsFiles::check(tls[QLatin1String("cert")].toString(), tls[QLatin1String("key")].toString(), &why)) {
            *error = QStringLiteral("configuration key \"tls\": %1").arg(why);
            return false;
        }
    }
    return true;
}

QString markdownCell(const Key& key)
{
    QString meaning = QString::fromUtf8(key.meaning);
    if (key.zeroText)
        meaning += QStringLiteral(". `0` %1").arg(QString::fromUtf8(key.zeroText));
    return meaning;
}

QString typeText(const Key& key)
{
    switch (key.type) {
    case Type::NameList:
        return QStringLiteral("array of strings");
    case Type::Address:
    case Type::Path:
        return QStringLiteral("string");
    case Type::Integer:
        return QStringLiteral("integer");
    case Type::Boolean:
        return QStringLiteral("boolean");
    case Type::SecretTable:
    case Type::Object:
        return QStringLiteral("object");
    }
    return QString();
}

QString rangeText(const Key& key)
{
    switch (key.type) {
    case Type::NameList:
        return QStringLiteral("non-empty names");
    case Type::Address:
        return QStringLiteral("`\"*\"` or an IP address");
    case Type::Integer:
        return QStringLiteral("%1 to %2").arg(key.min).arg(key.max);
    case Type::Boolean:
        return QStringLiteral("`true`, `false`");
    case Type::SecretTable:
        return QStringLiteral("non-empty strings");
    case Type::Object:
        return QStringLiteral("`%1`").arg(childNames(key).join(QStringLiteral("`, `")));
    case Type::Path:
        return QStringLiteral("a readable file");
    }
    return QString();
}
}

namespace SettingsSchema {

const char* const TableBegin = "<!-- configuration table: made by zqnet-settings-table; edit src/settings/settingsschema.cpp -->";
const char* const TableEnd = "<!-- end of the configuration table -->";

const Key* keys(int* count)
{
    *count = kKeyCount;
    return kKeys;
}

const Key* find(const char* name, const char* parent)
{
    for (const Key& key : kKeys) {
        if (qstrcmp(key.name, name) == 0 && qstrcmp(key.parent, parent) == 0)
            return &key;
    }
    return nullptr;
}

QString fullName(const Key& key)
{
    return key.parent ? QStringLiteral("%1.%2").arg(QLatin1String(key.parent), QLatin1String(key.name))
                      : QString::fromLatin1(key.name);
}

bool check(const QByteArray& text, QString* error)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        *error = QStringLiteral("the configuration is not JSON: %1 at offset %2")
                     .arg(parseError.errorString())
                     .arg(parseError.offset);
        return false;
    }
    if (!document.isObject()) {
        *error = QStringLiteral("the configuration must be a JSON object");
        return false;
    }
    const QJsonObject config = document.object();
    for (const Key& key : kKeys) {
        QJsonValue value;
        if (key.parent) {
            const QJsonValue parent = config.value(QLatin1String(key.parent));
            if (!parent.isObject())
                continue;   // the parent's own row has said so
            value = parent.toObject().value(QLatin1String(key.name));
        } else {
            value = config.value(QLatin1String(key.name));
        }
        // Only a path is required, inside its object.
        if (value.isUndefined() && key.type != Type::Path)
            continue;
        if (!checkValue(key, value, error))
            return false;
    }
    return checkTogether(config, error);
}

QStringList unknownKeys(const QByteArray& text)
{
    QStringList unknown;
    for (const QString& name : QJsonDocument::fromJson(text).object().keys()) {
        if (!find(name.toLatin1().constData()))
            unknown << name;
    }
    return unknown;
}

QString markdownTable()
{
    QString table = QStringLiteral("| key | type | range | default | meaning |\n|---|---|---|---|---|\n");
    for (const Key& key : kKeys) {
        const QString fallback = key.defaultText ? QString::fromUtf8(key.defaultText)
                                                 : QStringLiteral("`%1`").arg(key.fallback);
        table += QStringLiteral("| `%1` | %2 | %3 | %4 | %5 |\n")
                     .arg(fullName(key), typeText(key), rangeText(key), fallback, markdownCell(key));
    }
    return table;
}

}
