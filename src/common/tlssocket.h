// The socket helpers that both ends of a TLS connection use, the server's
// listeners and the client library alike: whether TLS can be spoken at all,
// the socket for one connection, and what it still holds to send.
#ifndef TLSSOCKET_H
#define TLSSOCKET_H

#include <QtCore/QString>

class QObject;
class QTcpSocket;

namespace TlsSocket {

// Whether this build, and the OpenSSL found at run time, can speak TLS;
// *why (when not null) says what is missing when not.
bool isAvailable(QString* why = nullptr);
// A QSslSocket, still to be configured, when `tls` and this build speaks
// TLS; a QTcpSocket otherwise, and nothing of Qt's TLS support is touched.
QTcpSocket* newSocket(QObject* parent, bool tls);
bool isTls(const QTcpSocket* socket);
// What the socket still holds to send: for TLS also the encrypted bytes
// that the system has not taken yet.
qint64 queuedBytes(const QTcpSocket* socket);

} // namespace TlsSocket

#endif // TLSSOCKET_H
