// The receiving end of an upload.
#ifndef ZQCLIENTDATASESSIONRECV_H
#define ZQCLIENTDATASESSIONRECV_H

#include "zqclientdatasession.h"

#include <QtCore/QSharedPointer>

#include <limits>

// Collects what the client sends on its data connection and, when the
// connection ends with exactly the announced "data_size" bytes received,
// emits dataRecvEnd() with the bytes and the request's body. Bytes past the
// announced size are counted but not kept: such an upload is never delivered.
class zqClientDataSessionRecv : public zqClientDataSession
{
    Q_OBJECT
public:
    zqClientDataSessionRecv(const QString& clientName, qint64 id, QObject* parent);
    ~zqClientDataSessionRecv() override;

    // The largest upload one QByteArray can hold on Qt 5; an announced size
    // above it can never be delivered.
    static constexpr int MaxSize = SettingDefaults::MaxUploadSize;

Q_SIGNALS:
    void dataRecvEnd(const QString& strClient, QSharedPointer<QByteArray> pBinaryData,
                     QSharedPointer<QJsonObject> pMsgBody);

public Q_SLOTS:
    void slotReadyRead() override;
    void slotDisconnect() override;
    void slotErrorHandler(QAbstractSocket::SocketError err) override;

protected:
    void startTransfer() override;

private:
    bool grow(int size);

    QByteArray m_received;
    int m_expectedSize = 0;
    qint64 m_receivedCount = 0;
    bool m_finished = false;
    bool m_tls = false;
    bool m_completionQueued = false;
};

#endif // ZQCLIENTDATASESSIONRECV_H
