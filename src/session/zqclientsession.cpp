#include "zqclientsession.h"

#include <QtCore/QDebug>

#ifdef Q_OS_WIN
#  include <winsock2.h>
#else
#  include <unistd.h>
#endif

namespace {
// A descriptor that no socket took over still has to be released.
void closeNativeSocket(qintptr descriptor)
{
#ifdef Q_OS_WIN
    ::closesocket(SOCKET(descriptor));
#else
    ::close(int(descriptor));
#endif
}
}

zqClientSession::zqClientSession(qintptr socketDescriptor, QObject* parent)
    : QThread(parent)
    , m_descriptor(socketDescriptor)
    , m_id(int(socketDescriptor))
{
    m_parser.reset();
    // Until the peer names a configured client nothing it sends needs a large
    // frame; the control server lifts the limit once a claim succeeds.
    m_parser.setMaxLength(1024 * 1024);

    m_adopted = m_socket.setSocketDescriptor(m_descriptor, QAbstractSocket::ConnectedState,
                                             QIODevice::ReadWrite);
    if (m_adopted) {
        connect(&m_socket, SIGNAL(readyRead()), this, SLOT(readyRead()), Qt::DirectConnection);
        connect(&m_socket, SIGNAL(disconnected()), this, SLOT(disconnect()));
        connect(&m_socket, SIGNAL(error(QAbstractSocket::SocketError)),
                this, SLOT(slotErrorHandle(QAbstractSocket::SocketError)));
        QMessageLogger().debug() << m_id << " client connected";
    } else {
        QMessageLogger().critical() << "zqClientSession::zqClientSession" << "\n"
                                    << "Could not adopt socket descriptor" << qint64(m_descriptor) << ":"
                                    << m_socket.errorString();
        if (m_descriptor >= 0)
            closeNativeSocket(m_descriptor);
        deleteLater();
    }
}

zqClientSession::~zqClientSession()
{
    // The socket reports its own end while it is destroyed; nothing of this
    // half-destroyed session may react to that.
    QObject::disconnect(&m_socket, nullptr, this, nullptr);
    // The thread only runs an idle event loop, so ending it is always safe.
    quit();
    wait();
}

void zqClientSession::readyRead()
{
    m_parser.appendData(m_socket.readAll());
    while (!m_parser.isEmpty()) {
        Q_EMIT msgReceived(m_id, m_parser.first());
        m_parser.removeFirst();
    }
}

void zqClientSession::setLowDelay(bool on)
{
    if (m_adopted)
        m_socket.setSocketOption(QAbstractSocket::LowDelayOption, on ? 1 : 0);
}

void zqClientSession::sendMessage(ZQ_PROTOCOL_MESSAGE& message)
{
    const QSharedPointer<QByteArray> frame = packMessage(message);
    m_socket.write(*frame);
}

void zqClientSession::disconnect()
{
    QMessageLogger().debug() << "zqClientSession::disconnect" << "\n" << m_id << " Disconnected";
    Q_EMIT disconnected(m_id);
    closeSession();
}

void zqClientSession::slotErrorHandle(QAbstractSocket::SocketError err)
{
    QMessageLogger().critical() << "zqClientSession::slotErrorHandle" << "\n"
                                << "zqClientSession::slotErrorHandle: " << err;
    Q_EMIT disconnected(m_id);
    closeSession();
}

void zqClientSession::closeSession()
{
    if (m_closing)
        return;
    m_closing = true;
    if (m_socket.isOpen()) {
        m_socket.abort();
        m_socket.close();
    }
    connect(&m_closeTimer, SIGNAL(timeout()), this, SLOT(slotTimerClose()));
    m_closeTimer.start(100);
}

void zqClientSession::slotTimerClose()
{
    if (m_socket.state() != QAbstractSocket::ConnectedState) {
        m_closeTimer.stop();
        deleteLater();
        quit();
        wait();
    }
}

void zqClientSession::forceDisconnect()
{
    if (m_adopted)
        Q_EMIT m_socket.disconnected();
}
