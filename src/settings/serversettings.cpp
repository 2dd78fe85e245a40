#include "serversettings.h"
#include "settingsschema.h"
#include "common/logline.h"
#include "protocol/secrettext.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonValue>

#include <cmath>
#include <limits>

namespace {
using namespace SettingDefaults;

// A whole-number key: missing, not a whole number or below `min` gives
// `fallback`; above `max` gives `max`.
qint64 configInteger(const QJsonObject& config, const char* key, qint64 fallback, qint64 min,
                     qint64 max)
{
    const QJsonValue value = config.value(QLatin1String(key));
    if (!value.isDouble())
        return fallback;
    const double number = value.toDouble();
    if (!std::isfinite(number) || number != std::floor(number) || number < double(min))
        return fallback;
    return number >= double(max) ? max : qint64(number);
}

// A port key: missing or null leaves `fallback`; anything but a whole
// number from 1 to 65535 is refused (false).
bool configPort(const QJsonObject& config, const char* key, int fallback, int* port)
{
    const QJsonValue value = config.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull()) {
        *port = fallback;
        return true;
    }
    const double number = value.toDouble(-1);
    if (!value.isDouble() || number != std::floor(number) || number < 1 || number > 65535)
        return false;
    *port = int(number);
    return true;
}

void readAddress(const QJsonObject& config, ServerSettings* s)
{
    const QString ip = config.value(QStringLiteral("ip")).toString(QStringLiteral("*"));
    s->port = quint16(config.value(QStringLiteral("port")).toInt(ControlPort));
    // An address that does not parse must not turn into every interface:
    // IStartServer refuses to start instead.
    if (ip.trimmed() != QLatin1String("*")
        && !s->address.setAddress(config.value(QStringLiteral("ip")).toString()))
        s->addressError = QStringLiteral("the configured ip %1 is neither * nor an IP address").arg(ip);
}

// Every whole-number key with a field of its own, as its row describes it.
void readIntegers(const QJsonObject& config, ServerSettings* s)
{
    int count = 0;
    const SettingsSchema::Key* keys = SettingsSchema::keys(&count);
    for (int i = 0; i < count; ++i) {
        const SettingsSchema::Key& key = keys[i];
        if (key.type != SettingsSchema::Type::Integer || !key.store)
            continue;
        const QJsonObject& object =
            key.parent ? config.value(QLatin1String(key.parent)).toObject() : config;
        key.store(*s, configInteger(object, key.name, key.fallback, key.min, key.max));
    }
}

// The data ports go from "data_port_min" to "data_port_max", either of which
// may be left out; a range that does not hold together is logged and the
// whole default range kept.
void readDataPortRange(const QJsonObject& config, ServerSettings* s)
{
    int first = FirstDataPort;
    int last = LastDataPort;
    const bool valid = configPort(config, "data_port_min", first, &first)
        && configPort(config, "data_port_max", last, &last) && first <= last;
    if (valid) {
        s->dataPortMin = first;
        s->dataPortMax = last;
        return;
    }
    s->dataPortMin = FirstDataPort;
    s->dataPortMax = LastDataPort;
    const QJsonObject given{{QStringLiteral("data_port_min"), config.value(QStringLiteral("data_port_min"))},
                            {QStringLiteral("data_port_max"), config.value(QStringLiteral("data_port_max"))}};
    LogLine::warning("QNetServer::QNetServer")
        << "data_port_min and data_port_max must be whole numbers with"
        << "1 <= data_port_min <= data_port_max <= 65535; ignoring"
        << QJsonDocument(given).toJson(QJsonDocument::Compact).constData()
        << "and using the data ports" << int(FirstDataPort) << "to" << int(LastDataPort);
}

// A listed client whose secret is not a non-empty string can never claim
// its name: leaving the name open instead would turn a typing error into no
// protection at all.
void readSecurity(const QJsonObject& config, ServerSettings* s)
{
    const QJsonValue secrets = config.value(QStringLiteral("secrets"));
    if (secrets.isObject()) {
        const QJsonObject table = secrets.toObject();
        for (auto it = table.constBegin(); it != table.constEnd(); ++it) {
            const QString text = it.value().toString();
            if (!it.value().isString() || text.isEmpty()) {
                LogLine::warning("QNetServer::QNetServer")
                    << "the secret of client" << it.key()
                    << "is not a non-empty string; that client cannot come online";
                s->secretDigests.insert(it.key(), QByteArray());
                continue;
            }
            s->secretDigests.insert(it.key(), SecretText::digest(text.toUtf8()));
        }
        s->secretsSet = true;
    } else if (!secrets.isUndefined()) {
        LogLine::warning("QNetServer::QNetServer")
            << "\"secrets\" must be an object of client names and their secrets; ignoring it";
    }
    s->dataTickets = config.value(QStringLiteral("data_tickets")).toBool(false);
    s->claimTakeover = config.value(QStringLiteral("claim_takeover")).toBool(false);
}

void readTls(const QJsonObject& config, ServerSettings* s)
{
    const QJsonValue value = config.value(QStringLiteral("tls"));
    if (value.isUndefined())
        return;
    // Any "tls" key asks for TLS; one that cannot be used keeps the server
    // from starting rather than letting it speak plain TCP.
    s->tlsWanted = true;
    const QJsonObject tls = value.toObject();
    s->tlsCert = tls.value(QStringLiteral("cert")).toString();
    s->tlsKey = tls.value(QStringLiteral("key")).toString();
    if (!value.isObject() || s->tlsCert.isEmpty() || s->tlsKey.isEmpty())
        s->tlsError = QStringLiteral("the configuration key tls must be an object with the strings cert and key");
}
}

ServerSettings ServerSettings::fromJson(const QJsonObject& config)
{
    ServerSettings s;
    s.users = config.value(QStringLiteral("users")).toArray();
    readAddress(config, &s);
    readIntegers(config, &s);
    readDataPortRange(config, &s);
    readSecurity(config, &s);
    readTls(config, &s);
    return s;
}
