#include "clientpresence.h"
#include "connectionadmission.h"
#include "netserverglobals.h"
#include "common/logline.h"
#include "common/peertext.h"
#include "protocol/secrettext.h"
#include "protocol/zqkey.h"
#include "session/zqclientsession.h"
#include "settings/serversettings.h"

#include <QtCore/QDateTime>
#include <QtCore/QDebug>

ClientPresence::ClientPresence(const QMap<int, zqClientSession*>& sessions,
                               const ConnectionAdmission& admission)
    : m_sessions(sessions)
    , m_admission(admission)
    , m_decoySecret(SecretText::digest(SecretText::newTicket()))
{
    m_claimClock.start();
}

void ClientPresence::loadClients(const QJsonArray& users)
{
    m_registry.loadClients(users);
}

void ClientPresence::applySettings(const ServerSettings& s)
{
    if (s.secretsSet) {
        m_secrets = s.secretDigests;
        m_secretsSet = true;
    }
    m_claimThrottle.setLimits(s.maxClaimFailures, s.claimLockoutMs, s.maxClaimFailureSources);
    m_claimTakeover = s.claimTakeover;
}

zqClientSession* ClientPresence::sessionOf(const QString& clientName) const
{
    if (!m_registry.contains(clientName))
        return nullptr;
    return m_sessions.value(m_registry.sessionOf(clientName));
}

bool ClientPresence::handleClaim(int id, const QSharedPointer<ZQ_PROTOCOL_MESSAGE>& message)
{
    const QJsonObject& body = message->body;

    if (body.contains(ZqKey::Heartbeat)) {
        const QString clientIp = body.value(ZqKey::ClientIp).toString();
        const QString name = body.value(ZqKey::ClientName).toString();
        if (!claimAdmitted(id, name))
            return true;
        if (!claimAccepted(name, body)) {
            claimRefused(name);
            claimFailed(id);
            warnUnknownClient(id, clientIp);
            return true;
        }
        bool wasOffline = false;
        if (claimClient(id, name, Claim::Heartbeat, body, &wasOffline) && wasOffline)
            g_notify->OnClientOnline(name);
        return true;
    }

    if (body.contains(ZqKey::Identify)) {
        const QString name = body.value(ZqKey::Identify).toString();
        if (claimAdmitted(id, name)) {
            if (claimAccepted(name, body)) {
                bool wasOffline = false;
                claimClient(id, name, Claim::Identify, body, &wasOffline);
            } else {
                claimRefused(name);
                claimFailed(id);
            }
        }
        forwardMessage(id, message);
        return true;
    }
    return false;
}

bool ClientPresence::claimClient(int id, const QString& name, Claim kind, const QJsonObject& body,
                                 bool* wasOffline)
{
    ClientRegistry::Claim claim = m_registry.claim(name, id, QDateTime::currentDateTime());
    if (claim == ClientRegistry::Claim::Refused && takeOver(id, name))
        claim = m_registry.claim(name, id, QDateTime::currentDateTime());
    if (claim == ClientRegistry::Claim::Refused) {
        // Online through another connection: the newcomer is turned away.
        ServerStatistics::count(m_statistics, ServerStatistics::ClaimsDuplicate);
        if (zqClientSession* session = m_sessions.value(id))
            session->forceDisconnect();
        return false;
    }
    if (kind == Claim::Heartbeat)
        m_registry.setAddresses(name, body.value(ZqKey::ClientIp).toString(),
                                body.value(ZqKey::ServerIp).toString());
    *wasOffline = claim == ClientRegistry::Claim::CameOnline;
    // A connection that named a configured client may send full-size
    // frames and stay as long as it likes.
    if (*wasOffline) {
        ServerStatistics::count(m_statistics, ServerStatistics::ClaimsAccepted);
        if (zqClientSession* session = m_sessions.value(id))
            session->setClaimed();
    }
    return true;
}

// Reached only by a claim that was admitted and accepted. A name with a
// secret goes to whoever gives it right; a name without one only to its
// holder's own address, so that nobody elsewhere on the network can take
// it by naming it. The old connection ends as any other does, and with it
// every name it held.
bool ClientPresence::takeOver(int id, const QString& name)
{
    if (!m_claimTakeover)
        return false;
    const int holder = m_registry.sessionOf(name);
    zqClientSession* held = m_sessions.value(holder);
    if (holder == 0 || holder == id || !held || !m_sessions.contains(id))
        return false;
    const QHostAddress from = m_admission.addressOf(id);
    const QHostAddress holderAddress = m_admission.addressOf(holder);
    const bool sameAddress = !from.isNull() && from.isEqual(holderAddress, QHostAddress::TolerantConversion);
    if (!m_secrets.contains(name) && !sameAddress)
        return false;
    if (m_takeoverWarnings.admit()) {
        QDebug line = LogLine::warning("QNetTcpServer::slotMsgReceived");
        line << "Client" << name << "taken over by connection" << id << "from" << from.toString()
             << "; closing its connection" << holder << "from" << holderAddress.toString();
        m_takeoverWarnings.appendHeld(line, QStringLiteral("(%1 more takeovers since the last warning)"));
    }
    held->forceDisconnect();
    // The host, told inside OnClientOffline, may have stopped the server.
    return m_sessions.contains(id) && m_registry.sessionOf(name) == 0;
}

void ClientPresence::warnUnknownClient(int id, const QString& clientIp)
{
    zqClientSession* session = m_sessions.value(id);
    if (!session)
        return;
    RepeatLimiter& warnings = session->warnings();
    if (warnings.admit()) {
        QDebug line = LogLine::warning("QNetTcpServer::slotMsgReceived");
        line << "Unknown client with IP:" << PeerText(clientIp);
        warnings.appendHeld(line, QStringLiteral("(repeated %1 times since the last warning)"));
    }
}

// Every claim hashes the secret it offers (none counts as the empty text)
// and compares the digest with one, whether the name is configured, has a
// secret or not: the time a failed claim takes does not tell which names
// exist or which have a secret.
bool ClientPresence::claimAccepted(const QString& name, const QJsonObject& body) const
{
    const QJsonValue offered = body.value(ZqKey::ClientSecret);
    const QByteArray digest =
        SecretText::digest(offered.isString() ? offered.toString().toUtf8() : QByteArray());
    const auto it = m_secrets.constFind(name);
    const bool hasSecret = it != m_secrets.constEnd();
    const bool matches = SecretText::equal(digest, hasSecret ? *it : m_decoySecret);
    const bool known = m_registry.contains(name);
    if (!hasSecret)
        return known;
    return known && offered.isString() && !it->isEmpty() && matches;
}

// A session claiming again the name it already holds is not held back: a
// lockout caused by others at its address must not refuse its heartbeats.
bool ClientPresence::claimAdmitted(int id, const QString& name)
{
    if (!name.isEmpty() && m_registry.sessionOf(name) == id)
        return true;
    const bool admitted = m_claimThrottle.admit(m_admission.addressOf(id), m_claimClock.elapsed());
    if (!admitted)
        ServerStatistics::count(m_statistics, ServerStatistics::ClaimsLockedOut);
    return admitted;
}

void ClientPresence::claimRefused(const QString& name)
{
    ServerStatistics::count(m_statistics, m_registry.contains(name) ? ServerStatistics::ClaimsWrongSecret
                                                                    : ServerStatistics::ClaimsUnknownName);
}

void ClientPresence::claimFailed(int id)
{
    ClaimThrottle::Lockout lockout;
    if (!m_claimThrottle.fail(m_admission.addressOf(id), m_claimClock.elapsed(), &lockout))
        return;
    // One line per lockout at most, and at most one a log interval across
    // all addresses.
    if (!m_lockoutWarnings.admit())
        return;
    QDebug line = LogLine::warning("QNetTcpServer::slotMsgReceived");
    line << lockout.failures << "failed client claims from" << lockout.source.toString()
         << "; its claims are refused for" << m_claimThrottle.lockout() << "ms";
    if (lockout.refusedBefore > 0)
        line << "(" << lockout.refusedBefore << "refused during its last lockout)";
    m_lockoutWarnings.appendHeld(line, QStringLiteral("(%1 more addresses locked out since the last warning)"));
}

QJsonObject ClientPresence::withoutSecret(QJsonObject body) const
{
    if (m_secretsSet)
        body.remove(ZqKey::ClientSecret);
    return body;
}

void ClientPresence::forwardMessage(int id, const QSharedPointer<ZQ_PROTOCOL_MESSAGE>& message)
{
    const QString name = m_registry.firstNameOf(id);
    if (name.isEmpty())
        return;
    if (m_secretsSet && message->body.contains(ZqKey::ClientSecret)) {
        auto stripped = QSharedPointer<ZQ_PROTOCOL_MESSAGE>::create(*message);
        stripped->body.remove(ZqKey::ClientSecret);
        g_notify->OnMessage(name, stripped);
        return;
    }
    g_notify->OnMessage(name, message);
}

void ClientPresence::sessionEnded(int id)
{
    // The host may read the registry from inside OnClientOffline: each
    // record leaves the registry consistent before it is reported.
    ClientInfo record;
    while (m_registry.releaseNext(id, &record))
        g_notify->OnClientOffline(record);
}
