// How the client's connections speak TLS: one set of settings for the control
// connection and every data connection.
#ifndef ZQNETTLS_H
#define ZQNETTLS_H

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtNetwork/qtnetworkglobal.h>

#if QT_CONFIG(ssl)
#  include <QtNetwork/QSslCertificate>
#endif

class QObject;
class QTcpSocket;

class ZqNetTls
{
public:
    static bool isAvailable();

    bool enabled = false;
    // No check of the server's certificate at all.
    bool insecure = false;
    // PEM file of the CA certificates the server's certificate must chain to;
    // empty: the system's.
    QString caFile;

    // Reads caFile; false and *error when TLS is unavailable or the file
    // holds no certificate. Call before connecting.
    bool prepare(QString* error);

    // A QSslSocket when enabled, a QTcpSocket otherwise.
    QTcpSocket* newSocket(QObject* parent) const;
    // Connects `socket` (from newSocket()) to host:port; with TLS the
    // server's certificate is checked against `peerName`.
    void connectSocket(QTcpSocket* socket, const QString& host, quint16 port,
                       const QString& peerName) const;

    // What the socket still holds to send; over TLS also the encrypted
    // bytes that the system has not taken yet.
    static qint64 queuedBytes(const QTcpSocket* socket);

private:
#if QT_CONFIG(ssl)
    QList<QSslCertificate> m_caCertificates;
#endif
};

#endif // ZQNETTLS_H
