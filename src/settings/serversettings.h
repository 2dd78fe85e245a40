// The server's settings: every configuration key, read once from the JSON
// text the host hands to Lib_NetServer_Init.
#ifndef SERVERSETTINGS_H
#define SERVERSETTINGS_H

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QString>
#include <QtNetwork/QHostAddress>

// A key that is missing, or whose value cannot be used, leaves its default;
// the reasons for the values that could not be used are logged when the
// settings are read. For the limits that say so, 0 stands for a default the
// server works out when it starts (from the process's descriptor limit, or
// from other settings).
struct ServerSettings
{
    // "users", "ip", "port"
    QJsonArray users;
    QHostAddress address = QHostAddress(QHostAddress::Any);
    // Why "ip" cannot be listened on; empty when it can.
    QString addressError;
    quint16 port = 9090;

    // Connection limits.
    int maxConnections = 0;
    int maxConnectionsPerIp = 0;
    int maxDataSessions = 0;
    int maxDataSessionsPerClient = 0;
    int claimTimeoutMs = 0;
    quint32 unclaimedMaxFrame = 0;
    qint64 unclaimedBufferBudget = 0;
    qint64 maxClientBacklog = 0;
    qint64 maxBodyMemory = 0;

    // Transfer limits.
    qint64 maxUploadSize = 0;
    qint64 uploadBudget = 0;
    qint64 uploadBudgetPerClient = -1;   // -1: follows the budget and the ceiling
    qint64 minTransferRate = 0;
    int transferRateWindowMs = 0;
    int transferDeadlineMs = 0;
    int dataPortMin = 0;
    int dataPortMax = 0;

    // Secrets, as SecretText::digest() of each client's text; an empty
    // digest is never right. secretsSet once "secrets" was given at all.
    bool secretsSet = false;
    QHash<QString, QByteArray> secretDigests;
    bool dataTickets = false;
    int maxTicketCandidates = 0;
    int dataTicketTimeoutMs = 0;
    int maxClaimFailures = 0;
    int claimLockoutMs = 0;
    int maxClaimFailureSources = 0;

    // "tls": any such key asks for TLS; tlsError says why the key itself is
    // unusable, and then the server does not start.
    bool tlsWanted = false;
    QString tlsCert;
    QString tlsKey;
    QString tlsError;
    int maxTlsHandshakes = 0;

    // Reads every key of `config`, logging what it cannot use.
    static ServerSettings fromJson(const QJsonObject& config);
};

#endif // SERVERSETTINGS_H
