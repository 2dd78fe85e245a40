#include "hostconfig.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <cmath>
#include <limits>

namespace {
// A number key the library reads as a whole number between min and max; a
// value outside that range, or one that is not a whole JSON number, is
// replaced by the key's default or clamped.
struct IntegerKey
{
    const char* name;
    double min;
    double max;
};

constexpr double kIntMax = double(std::numeric_limits<int>::max());
constexpr double kHalfInt64 = double(std::numeric_limits<qint64>::max() / 2);
// The largest upload one Qt 5 byte array holds, as the library computes it.
constexpr double kMaxUpload = double(std::numeric_limits<int>::max() - int(sizeof(QByteArrayData)) - 1);
// The largest control frame body.
constexpr double kMaxFrame = 104857600;

const IntegerKey kIntegerKeys[] = {
    {"port", 1, 65535},
    {"max_connections", 1, kIntMax},
    {"max_connections_per_ip", 1, kIntMax},
    {"max_data_sessions", 1, kIntMax},
    {"max_data_sessions_per_client", 1, kIntMax},
    {"claim_timeout_ms", 1, kIntMax},
    {"unclaimed_max_frame", 1, kMaxFrame},
    {"unclaimed_buffer_budget", 1, kHalfInt64},
    {"max_client_backlog", 1, kHalfInt64},
    {"max_body_memory", 1, kHalfInt64},
    {"max_upload_size", 0, kMaxUpload},
    {"upload_budget", 0, kHalfInt64},
    {"upload_budget_per_client", 0, kHalfInt64},
    {"min_transfer_rate", 0, kHalfInt64},
    {"transfer_rate_window_ms", 1, kIntMax},
    {"transfer_deadline_ms", 0, kIntMax},
    {"data_port_min", 1, 65535},
    {"data_port_max", 1, 65535},
    {"max_ticket_candidates", 1, kIntMax},
    {"data_ticket_timeout_ms", 1, kIntMax},
    {"max_claim_failures", 1, kIntMax},
    {"claim_lockout_ms", 1, kIntMax},
    {"max_claim_failure_sources", 1, kIntMax},
};

// The data port range when its keys are left out.
constexpr int kFirstDataPort = 11025;
constexpr int kLastDataPort = 65535;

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

bool checkInteger(const QJsonObject& config, const IntegerKey& key, QString* error)
{
    const auto it = config.constFind(QLatin1String(key.name));
    // The data port keys may be null, which means left out.
    if (it == config.constEnd() || (it->isNull() && QByteArray(key.name).startsWith("data_port_")))
        return true;
    const QString range = QStringLiteral("a whole number from %1 to %2").arg(number(key.min), number(key.max));
    if (!it->isDouble()) {
        *error = QStringLiteral("configuration key \"%1\" must be %2, not %3")
                     .arg(QLatin1String(key.name), range, describe(*it));
        return false;
    }
    const double value = it->toDouble();
    if (!std::isfinite(value) || value != std::floor(value) || value < key.min || value > key.max) {
        *error = QStringLiteral("configuration key \"%1\" must be %2, not %3")
                     .arg(QLatin1String(key.name), range, QString::number(value, 'g', 17));
        return false;
    }
    return true;
}

bool checkUsers(const QJsonObject& config, QString* error)
{
    const auto it = config.constFind(QLatin1String("users"));
    if (it == config.constEnd())
        return true;
    if (!it->isArray()) {
        *error = QStringLiteral("configuration key \"users\" must be an array of names, not %1").arg(describe(*it));
        return false;
    }
    const QJsonArray users = it->toArray();
    for (int i = 0; i < users.size(); ++i) {
        const QJsonValue user = users.at(i);
        if (!user.isString() || user.toString().isEmpty()) {
            *error = QStringLiteral("configuration key \"users\": entry %1 must be a non-empty string, not %2")
                         .arg(i)
                         .arg(user.isString() ? QStringLiteral("the empty string") : describe(user));
            return false;
        }
    }
    return true;
}

// Each data port key alone may be right and the range still empty.
bool checkDataPortRange(const QJsonObject& config, QString* error)
{
    const QJsonValue min = config.value(QLatin1String("data_port_min"));
    const QJsonValue max = config.value(QLatin1String("data_port_max"));
    const int first = min.isDouble() ? min.toInt() : kFirstDataPort;
    const int last = max.isDouble() ? max.toInt() : kLastDataPort;
    if (first <= last)
        return true;
    *error = QStringLiteral("configuration keys \"data_port_min\" and \"data_port_max\" must make a range, "
                            "not %1 to %2").arg(first).arg(last);
    return false;
}

// A client without a usable secret could never come online: refused here.
// The secrets themselves never go into a message.
bool checkSecrets(const QJsonObject& config, QString* error)
{
    const auto it = config.constFind(QLatin1String("secrets"));
    if (it == config.constEnd())
        return true;
    if (!it->isObject()) {
        *error = QStringLiteral("configuration key \"secrets\" must be an object of client names and their "
                                "secrets, not %1").arg(describe(*it));
        return false;
    }
    const QJsonObject secrets = it->toObject();
    for (auto entry = secrets.constBegin(); entry != secrets.constEnd(); ++entry) {
        if (!entry->isString() || entry->toString().isEmpty()) {
            *error = QStringLiteral("configuration key \"secrets\": the secret of \"%1\" must be a non-empty "
                                    "string, not %2")
                         .arg(entry.key(), entry->isString() ? QStringLiteral("the empty string") : describe(*entry));
            return false;
        }
    }
    return true;
}

bool checkDataTickets(const QJsonObject& config, QString* error)
{
    const auto it = config.constFind(QLatin1String("data_tickets"));
    if (it == config.constEnd() || it->isBool())
        return true;
    *error = QStringLiteral("configuration key \"data_tickets\" must be true or false, not %1").arg(describe(*it));
    return false;
}

// The library refuses to start with a "tls" key it cannot use, rather than
// fall back to plain TCP; the files themselves are read at the start.
bool checkTls(const QJsonObject& config, QString* error)
{
    const auto it = config.constFind(QLatin1String("tls"));
    if (it == config.constEnd())
        return true;
    if (!it->isObject()) {
        *error = QStringLiteral("configuration key \"tls\" must be an object {\"cert\": PATH, \"key\": PATH}, not %1")
                     .arg(describe(*it));
        return false;
    }
    const QJsonObject tls = it->toObject();
    for (const char* name : {"cert", "key"}) {
        const QJsonValue value = tls.value(QLatin1String(name));
        if (!value.isString() || value.toString().isEmpty()) {
            *error = QStringLiteral("configuration key \"tls\": \"%1\" must be a non-empty path, not %2")
                         .arg(QLatin1String(name),
                              value.isUndefined() ? QStringLiteral("missing")
                              : value.isString()  ? QStringLiteral("the empty string")
                                                  : describe(value));
            return false;
        }
    }
    for (const QString& key : tls.keys()) {
        if (key != QLatin1String("cert") && key != QLatin1String("key") && key != QLatin1String("max_handshakes")) {
            *error = QStringLiteral("configuration key \"tls\": unknown entry \"%1\" (cert, key and max_handshakes are known)").arg(key);
            return false;
        }
    }
    return checkInteger(tls, IntegerKey{"max_handshakes", 1, kIntMax}, error);
}

bool checkIp(const QJsonObject& config, QString* error)
{
    const auto it = config.constFind(QLatin1String("ip"));
    if (it == config.constEnd() || it->isString())
        return true;
    *error = QStringLiteral("configuration key \"ip\" must be a string (\"*\" or an IP address), not %1")
                 .arg(describe(*it));
    return false;
}
}

namespace HostConfig {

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
    if (!checkUsers(config, error) || !checkIp(config, error) || !checkSecrets(config, error)
        || !checkDataTickets(config, error) || !checkTls(config, error))
        return false;
    for (const IntegerKey& key : kIntegerKeys) {
        if (!checkInteger(config, key, error))
            return false;
    }
    return checkDataPortRange(config, error);
}

QStringList unknownKeys(const QByteArray& text)
{
    QStringList known{QStringLiteral("users"), QStringLiteral("ip"), QStringLiteral("secrets"),
                      QStringLiteral("data_tickets"), QStringLiteral("tls")};
    for (const IntegerKey& key : kIntegerKeys)
        known << QLatin1String(key.name);
    QStringList unknown;
    for (const QString& key : QJsonDocument::fromJson(text).object().keys()) {
        if (!known.contains(key))
            unknown << key;
    }
    return unknown;
}

}
