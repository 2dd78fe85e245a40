#include "clientregistry.h"

#include <algorithm>

void ClientRegistry::loadClients(const QJsonArray& users)
{
    m_clients.clear();
    m_boundNames.clear();
    m_boundSession.clear();
    for (const QJsonValue& user : users) {
        ClientInfo info;
        info.name = user.toString();
        info.status = OfflineStatus;
        info.sessionId = 0;
        info.lastActive = QDateTime::fromSecsSinceEpoch(0);
        m_clients.insert(info.name, info);
    }
}

bool ClientRegistry::contains(const QString& name) const
{
    return m_boundSession.contains(name) || m_clients.contains(name);
}

int ClientRegistry::sessionOf(const QString& name) const
{
    const auto bound = m_boundSession.constFind(name);
    if (bound != m_boundSession.constEnd())
        return *bound;
    const auto it = m_clients.constFind(name);
    return it == m_clients.constEnd() ? 0 : it->sessionId;
}

QString ClientRegistry::firstNameOf(int id) const
{
    const auto bound = m_boundNames.constFind(id);
    if (bound == m_boundNames.constEnd() || bound->isEmpty())
        return QString();
    return bound->first();
}

ClientRegistry::Claim ClientRegistry::claim(const QString& name, int id, const QDateTime& now)
{
    const auto it = m_clients.find(name);
    if (it == m_clients.end())
        return Claim::Refused;
    if (it->status == OnlineStatus && it->sessionId != id)
        return Claim::Refused;
    const bool wasOffline = it->sessionId == 0 || it->status == OfflineStatus;
    // An offline record that still names a session gives up that binding first, so the name cannot
    // stand in two sessions' lists.
    if (wasOffline && it->sessionId != 0)
        unbind(name, it->sessionId);
    it->sessionId = id;
    it->lastActive = now;
    it->status = OnlineStatus;
    if (!wasOffline)
        return Claim::StillOnline;
    bind(name, id);
    return Claim::CameOnline;
}

void ClientRegistry::setAddresses(const QString& name, const QString& clientIp,
                                  const QString& serverIp)
{
    const auto it = m_clients.find(name);
    if (it == m_clients.end())
        return;
    it->ip = clientIp;
    it->serverIp = serverIp;
}

bool ClientRegistry::releaseNext(int id, ClientInfo* record)
{
    const auto bound = m_boundNames.find(id);
    if (bound == m_boundNames.end())
        return false;
    while (!bound->isEmpty()) {
        const QString name = bound->takeFirst();
        const auto it = m_clients.find(name);
        if (it == m_clients.end() || it->sessionId != id)
            continue;
        if (bound->isEmpty())
            m_boundNames.erase(bound);
        m_boundSession.remove(name);
        it->status = OfflineStatus;
        it->sessionId = 0;
        *record = *it;
        return true;
    }
    m_boundNames.erase(bound);
    return false;
}

void ClientRegistry::bind(const QString& name, int id)
{
    QStringList& names = m_boundNames[id];
    const auto pos = std::lower_bound(names.begin(), names.end(), name);
    if (pos == names.end() || *pos != name)
        names.insert(pos, name);
    m_boundSession.insert(name, id);
}

void ClientRegistry::unbind(const QString& name, int id)
{
    const auto session = m_boundSession.find(name);
    if (session != m_boundSession.end() && *session == id)
        m_boundSession.erase(session);
    const auto bound = m_boundNames.find(id);
    if (bound == m_boundNames.end())
        return;
    bound->removeOne(name);
    if (bound->isEmpty())
        m_boundNames.erase(bound);
}
