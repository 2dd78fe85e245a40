#include "tlssocket.h"

#include <QtNetwork/QTcpSocket>

#if QT_CONFIG(ssl)
#  include <QtNetwork/QSslSocket>
#endif

namespace TlsSocket {

bool isAvailable(QString* why)
{
#if QT_CONFIG(ssl)
    if (QSslSocket::supportsSsl())
        return true;
    if (why)
        *why = QStringLiteral("TLS is not available: Qt could not load OpenSSL (built against %1)")
                   .arg(QSslSocket::sslLibraryBuildVersionString());
    return false;
#else
    if (why)
        *why = QStringLiteral("TLS is not available: this build of Qt has no TLS support");
    return false;
#endif
}

QTcpSocket* newSocket(QObject* parent, bool tls)
{
#if QT_CONFIG(ssl)
    if (tls)
        return new QSslSocket(parent);
#else
    Q_UNUSED(tls)
#endif
    return new QTcpSocket(parent);
}

bool isTls(const QTcpSocket* socket)
{
#if QT_CONFIG(ssl)
    return qobject_cast<const QSslSocket*>(socket) != nullptr;
#else
    Q_UNUSED(socket)
    return false;
#endif
}

qint64 queuedBytes(const QTcpSocket* socket)
{
    qint64 queued = socket->bytesToWrite();
#if QT_CONFIG(ssl)
    if (const auto* tls = qobject_cast<const QSslSocket*>(socket))
        queued += tls->encryptedBytesToWrite();
#endif
    return queued;
}

} // namespace TlsSocket
