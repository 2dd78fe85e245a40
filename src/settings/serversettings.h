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

#include "settingsschema.h"

// A key that is missing, or whose value cannot be used, leaves its default;
// the reasons for the values that could not be used are logged when the
// settings are read. Each key is described, with its range and default, in
// the table of settingsschema.cpp. For the limits whose default the server
// works out when it starts (from the process's descriptor limit, or from
// other settings), 0 (or -1) stands for that default.
struct ServerSettings
{
    // "users", "ip", "port"
    QJsonArray users;
    QHostAddress address = QHostAddress(QHostAddress::Any);
    // Why "ip" cannot be listened on; empty when it can.
    QString addressError;
    quint16 port = SettingDefaults::ControlPort;

    // Connection limits; 0 for the first four: worked out at the start.
    int maxConnections = 0;
    int maxConnectionsPerIp = 0;
    int maxDataSessions = 0;
    int maxDataSessionsPerClient = 0;
    int claimTimeoutMs = SettingDefaults::ClaimTimeoutMs;
    quint32 unclaimedMaxFrame = SettingDefaults::UnclaimedMaxFrame;
    qint64 unclaimedBufferBudget = SettingDefaults::UnclaimedBufferBudget;
    qint64 maxClientBacklog = SettingDefaults::MaxClientBacklog;
    // Dead peers: TCP keep-alive (0 in any of the three switches it off)
    // and the opt-in silence limit of a claimed connection.
    int keepAliveIdleMs = SettingDefaults::KeepAliveIdleMs;
    int keepAliveIntervalMs = SettingDefaults::KeepAliveIntervalMs;
    int keepAliveCount = SettingDefaults::KeepAliveCount;
    int clientTimeoutMs = SettingDefaults::ClientTimeoutMs;
    qint64 maxBodyMemory = SettingDefaults::MaxBodyMemory;

    // Transfer limits.
    qint64 maxUploadSize = SettingDefaults::MaxUploadSize;
    qint64 uploadBudget = SettingDefaults::UploadBudget;
    qint64 uploadBudgetPerClient = -1;   // -1: follows the budget and the ceiling
    qint64 minTransferRate = SettingDefaults::MinTransferRate;
    int transferRateWindowMs = SettingDefaults::TransferRateWindowMs;
    int transferDeadlineMs = SettingDefaults::TransferDeadlineMs;
    int dataPortMin = SettingDefaults::FirstDataPort;
    int dataPortMax = SettingDefaults::LastDataPort;

    // Secrets, as SecretText::digest() of each client's text; an empty
    // digest is never right. secretsSet once "secrets" was given at all.
    bool secretsSet = false;
    QHash<QString, QByteArray> secretDigests;
    bool dataTickets = false;
    int maxTicketCandidates = SettingDefaults::MaxTicketCandidates;
    int dataTicketTimeoutMs = SettingDefaults::DataTicketTimeoutMs;
    int maxClaimFailures = SettingDefaults::MaxClaimFailures;
    int claimLockoutMs = SettingDefaults::ClaimLockoutMs;
    int maxClaimFailureSources = SettingDefaults::MaxClaimFailureSources;
    // A claim may end the connection that holds its name (see ClientPresence).
    bool claimTakeover = false;

    // "tls": any such key asks for TLS; tlsError says why the key itself is
    // unusable, and then the server does not start.
    bool tlsWanted = false;
    QString tlsCert;
    QString tlsKey;
    QString tlsError;
    int maxTlsHandshakes = SettingDefaults::MaxTlsHandshakes;

    // Reads every key of `config`, logging what it cannot use.
    static ServerSettings fromJson(const QJsonObject& config);
};

#endif // SERVERSETTINGS_H
