// The keys of control messages, the one place each is spelled.
#ifndef ZQKEY_H
#define ZQKEY_H

#include <QtCore/QLatin1String>

// Message bodies are looked up and filled with these (QJsonObject takes
// QLatin1String keys without building a QString). A message's kind is told
// by the key it carries: "heartbeat", "identify", "request_data_sending",
// "accept_data_sending" or "refuse_data_request"; the others are the
// fields that travel with them.
namespace ZqKey {
namespace Detail {
template <int N>
constexpr QLatin1String key(const char (&text)[N])
{
    return QLatin1String(text, N - 1);
}
}

// A client's heartbeat, the flag 1, with the client's own view of the
// connection's two addresses.
constexpr QLatin1String Heartbeat = Detail::key("heartbeat");
constexpr QLatin1String ClientName = Detail::key("client_name");
constexpr QLatin1String ClientIp = Detail::key("client_ip");
constexpr QLatin1String ServerIp = Detail::key("server_ip");

// A client naming itself; the value is the name.
constexpr QLatin1String Identify = Detail::key("identify");

// An upload request from a client (with "client_name" and "data_size"), or
// an offer from the server (with "server_port" and "data_size").
constexpr QLatin1String RequestDataSending = Detail::key("request_data_sending");
constexpr QLatin1String DataSize = Detail::key("data_size");
constexpr QLatin1String ServerPort = Detail::key("server_port");

// The server's answers to an upload request.
constexpr QLatin1String AcceptDataSending = Detail::key("accept_data_sending");
constexpr QLatin1String RefuseDataRequest = Detail::key("refuse_data_request");
constexpr QLatin1String RefuseReason = Detail::key("refuse_reason");

// Opt-in, configured on the server: the secret a listed client adds to its
// heartbeat and identify, and the ticket a data connection must send first,
// given in every "accept_data_sending" reply and every offer.
constexpr QLatin1String ClientSecret = Detail::key("client_secret");
constexpr QLatin1String DataTicket = Detail::key("data_ticket");
}

#endif // ZQKEY_H
