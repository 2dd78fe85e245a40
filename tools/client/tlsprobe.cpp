#include "tlsprobe.h"

#include <QtNetwork/QTcpSocket>

#if QT_CONFIG(ssl)
#  include <QtNetwork/QSslConfiguration>
#  include <QtNetwork/QSslSocket>
#endif

TlsProbe::TlsProbe(QObject* parent)
    : QObject(parent)
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &TlsProbe::slotFailed);
}

TlsProbe::~TlsProbe()
{
    if (m_socket) {
        QObject::disconnect(m_socket.get(), nullptr, this, nullptr);
        m_socket->abort();
    }
}

void TlsProbe::start(const QString& host, quint16 port, int timeoutMs)
{
    m_running = true;
#if QT_CONFIG(ssl)
    if (QSslSocket::supportsSsl()) {
        auto* socket = new QSslSocket;
        m_socket.reset(socket);
        QSslConfiguration configuration = socket->sslConfiguration();
        // Only whether the server speaks TLS is asked, and nothing is sent.
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
        socket->setSslConfiguration(configuration);
        connect(socket, &QSslSocket::encrypted, this, &TlsProbe::slotEncrypted);
        connect(socket, &QSslSocket::disconnected, this, &TlsProbe::slotFailed);
        connect(socket, &QSslSocket::errorOccurred, this, &TlsProbe::slotFailed);
        m_timer.start(timeoutMs);
        socket->connectToHostEncrypted(host, port);
        return;
    }
#else
    Q_UNUSED(host)
    Q_UNUSED(port)
    Q_UNUSED(timeoutMs)
#endif
    QMetaObject::invokeMethod(this, &TlsProbe::slotFailed, Qt::QueuedConnection);
}

void TlsProbe::slotEncrypted()
{
    finish(true);
}

void TlsProbe::slotFailed()
{
    finish(false);
}

void TlsProbe::finish(bool speaksTls)
{
    if (!m_running)
        return;
    m_running = false;
    m_timer.stop();
    if (m_socket) {
        QObject::disconnect(m_socket.get(), nullptr, this, nullptr);
        m_socket->abort();
        // Inside one of its signals: it goes later.
        m_socket.release()->deleteLater();
    }
    Q_EMIT finished(speaksTls);
}
