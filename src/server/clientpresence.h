// Which client is online through which control connection: the claims
// (heartbeat, identify), their secrets and the lockout of failing addresses.
#ifndef CLIENTPRESENCE_H
#define CLIENTPRESENCE_H

#include "common/serverstatistics.h"
#include "claimthrottle.h"
#include "clientregistry.h"
#include "common/repeatlimiter.h"
#include "zqnetserver.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QHash>
#include <QtCore/QMap>
#include <QtCore/QSharedPointer>

class ConnectionAdmission;
class zqClientSession;
struct ServerSettings;

// Keeps the client registry and reports its changes to the host. A claim
// counts only for a configured name with the right "client_secret", if the
// name has one; every claim costs the same time whether it does or not.
class ClientPresence
{
public:
    // `sessions` are the open control connections, by id; `admission` knows
    // their addresses. Both outlive this object.
    ClientPresence(const QMap<int, zqClientSession*>& sessions, const ConnectionAdmission& admission);

    void loadClients(const QJsonArray& users);
    // The secrets, when the settings have any, and the claim throttle.
    void applySettings(const ServerSettings& settings);
    // A heartbeat or an identify from session `id`, answered here; false
    // for any other message.
    bool handleClaim(int id, const QSharedPointer<ZQ_PROTOCOL_MESSAGE>& message);
    // Hands `message` to the host for the client that session `id` holds.
    void forwardMessage(int id, const QSharedPointer<ZQ_PROTOCOL_MESSAGE>& message);
    // Every client of session `id` goes offline, one OnClientOffline each.
    void sessionEnded(int id);
    // `body` as the host may see it.
    QJsonObject withoutSecret(QJsonObject body) const;

    const ClientRegistry& registry() const { return m_registry; }
    // The open session of `clientName`; null when it has none.
    zqClientSession* sessionOf(const QString& clientName) const;
    // Once set, even to none, "client_secret" is taken out of every record
    // the host gets.
    bool hasSecrets() const { return m_secretsSet; }
    const ClaimThrottle& claimThrottle() const { return m_claimThrottle; }
    // Where claims are counted; null counts nothing.
    void setStatistics(ServerStatistics* statistics) { m_statistics = statistics; }

private:
    friend class ServerTestAccess;
    enum class Claim { Heartbeat, Identify };
    bool claimClient(int id, const QString& name, Claim kind, const QJsonObject& body,
                     bool* wasOffline);
    // True when `name` is configured and `body` carries its secret, if it has one.
    bool claimAccepted(const QString& name, const QJsonObject& body) const;
    // False while claims from session `id`'s address are locked out.
    bool claimAdmitted(int id, const QString& name);
    void claimFailed(int id);
    // Counts a claim that claimAccepted() turned down.
    void claimRefused(const QString& name);
    // With "claim_takeover": ends the connection that holds `name` when
    // session `id` may take it over; true once the name is free for `id`.
    bool takeOver(int id, const QString& name);
    void warnUnknownClient(int id, const QString& clientIp);

    const QMap<int, zqClientSession*>& m_sessions;
    const ConnectionAdmission& m_admission;
    ClientRegistry m_registry;
    QHash<QString, QByteArray> m_secrets;
    // Compared with the digest of a claim for a name without a secret, so
    // that every claim costs the same.
    QByteArray m_decoySecret;
    bool m_secretsSet = false;
    ClaimThrottle m_claimThrottle;
    QElapsedTimer m_claimClock;
    RepeatLimiter m_lockoutWarnings;
    ServerStatistics* m_statistics = nullptr;
    bool m_claimTakeover = false;
    RepeatLimiter m_takeoverWarnings;
};

#endif // CLIENTPRESENCE_H
