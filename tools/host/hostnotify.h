// The host program's notification object: every event becomes one JSON line.
#ifndef HOSTNOTIFY_H
#define HOSTNOTIFY_H

#include "zqnetserver.h"

class FileSaver;

class HostNotify : public INetServerNotify, public INetServerOfferNotify
{
public:
    // `store` may be null or disabled: uploads are then only reported.
    explicit HostNotify(FileSaver* store);

    void OnMessage(const QString& clientName, QSharedPointer<ZQ_PROTOCOL_MESSAGE> message) override;
    void OnDataReceived(const QString& clientName, QSharedPointer<ZQ_PROTOCOL_MESSAGE> message,
                        QSharedPointer<QByteArray> data) override;
    void OnDataSendEnd() override;
    void OnClientOnline(const QString& clientName) override;
    void OnClientOffline(const ClientInfo& client) override;
    void OnDataSendFailed(const QString& clientName, quint16 port, const QString& reason) override;

    // Between these two calls an offer that cannot be made at all is not an
    // event: endOffer() returns its reason (null when there was none), for
    // the reply to the command that made it.
    void beginOffer(const QString& clientName);
    QString endOffer();

    // ISO 8601 with milliseconds and the UTC offset; empty for an invalid time.
    static QString isoTime(const QDateTime& time);

private:
    FileSaver* m_store;
    bool m_offering = false;
    QString m_offerClient;
    QString m_offerFailure;
};

#endif // HOSTNOTIFY_H
