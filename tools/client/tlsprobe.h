// Asks a server, on a connection of its own, whether it speaks TLS: a plain
// connection to a TLS server is closed by it right away, without a byte,
// which looks the same as a server that turns a name away. The probe makes
// one TLS handshake without checking the certificate, and drops the
// connection once it knows.
#ifndef TLSPROBE_H
#define TLSPROBE_H

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QTimer>

#include <memory>

class QTcpSocket;

class TlsProbe : public QObject
{
    Q_OBJECT
public:
    explicit TlsProbe(QObject* parent = nullptr);
    ~TlsProbe() override;

    // Reports through finished() (queued when TLS is not available at all).
    void start(const QString& host, quint16 port, int timeoutMs);
    bool isRunning() const { return m_running; }

Q_SIGNALS:
    // Whether the server completed a TLS handshake.
    void finished(bool speaksTls);

private Q_SLOTS:
    void slotEncrypted();
    void slotFailed();

private:
    void finish(bool speaksTls);

    std::unique_ptr<QTcpSocket> m_socket;
    QTimer m_timer;
    bool m_running = false;
};

#endif // TLSPROBE_H
