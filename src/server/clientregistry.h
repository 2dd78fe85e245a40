// The configured clients and which control session each is online through.
#ifndef CLIENTREGISTRY_H
#define CLIENTREGISTRY_H

#include "zqnetserver.h"

#include <QtCore/QDateTime>
#include <QtCore/QHash>
#include <QtCore/QJsonArray>
#include <QtCore/QMap>
#include <QtCore/QStringList>

// Keyed by client name; the records exist from loadClients() on and only
// change state here. Next to the records it keeps, for every session, the
// names bound to it in key order, so that dispatch finds a session's client
// without walking all records. A name is bound to session `id` exactly while
// its record is online with `sessionId == id`.
class ClientRegistry
{
public:
    enum : int { OfflineStatus = 0, OnlineStatus = 3 };
    enum class Claim {
        Refused,       // unknown, or online through another session: nothing changed
        CameOnline,    // was offline, now bound to the session
        StillOnline,   // already online through this session, record refreshed
    };

    // Replaces every record by an offline one per name in `users`.
    void loadClients(const QJsonArray& users);

    const QMap<QString, ClientInfo>& clients() const { return m_clients; }
    bool contains(const QString& name) const;
    // The session `name` is online through; 0 for an offline or unknown name.
    int sessionOf(const QString& name) const;
    // The first name (in key order) bound to session `id`; empty if none.
    QString firstNameOf(int id) const;
    QStringList namesOf(int id) const { return m_boundNames.value(id); }

    // Brings a configured client online through session `id`, stamped `now`.
    Claim claim(const QString& name, int id, const QDateTime& now);
    // The addresses a client's heartbeat reported; nothing for an unknown name.
    void setAddresses(const QString& name, const QString& clientIp, const QString& serverIp);
    // Takes one client bound to session `id` offline and copies its record
    // into `record`; false once none is left. Each call leaves the registry
    // consistent, so the caller may hand the record to code that reads the
    // registry before taking the next one.
    bool releaseNext(int id, ClientInfo* record);

private:
    void bind(const QString& name, int id);
    void unbind(const QString& name, int id);

    QMap<QString, ClientInfo> m_clients;
    QHash<int, QStringList> m_boundNames;
    // The other way round: the session each bound name is online through.
    // Every message to a client looks its name up; with thousands of
    // records a walk down the map costs a cache miss or two per level.
    QHash<QString, int> m_boundSession;
};

#endif // CLIENTREGISTRY_H
