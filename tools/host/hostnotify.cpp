/*
 * Turns the server's callbacks into JSON lines, which go out through JsonLineWriter::write(). An
 * upload is first handed to the FileSaver, if there is one and it is enabled, so that its event
 * can name the file. The exception is a failed offer: between beginOffer() and endOffer() the
 * first matching failure is kept in m_offerFailure and returned to the caller instead of being
 * printed.
 */
#include "hostnotify.h"
#include "jsonlinewriter.h"
#include "filesaver.h"
#include "sha256.h"

#include <QtCore/QDebug>

namespace {
QString saveError(const FileSaver& store)
{
    switch (store.error()) {
    case FileSaver::CreateError:
        return QStringLiteral("cannot create %1: %2").arg(store.errorPath(), store.errorString());
    case FileSaver::NoFreeNameError:
        return QStringLiteral("no free file name in %1").arg(store.errorPath());
    default:
        return QStringLiteral("cannot write %1: %2").arg(store.errorPath(), store.errorString());
    }
}
}

HostNotify::HostNotify(FileSaver* store)
    : m_store(store)
{
}

QString HostNotify::isoTime(const QDateTime& time)
{
    if (!time.isValid())
        return QString();
    // Qt writes a local time in ISO format without its offset. Converting to the same offset as a
    // fixed one keeps the clock reading and makes toString() add it, as in 12:00:00.000+02:00.
    return time.toOffsetFromUtc(time.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

void HostNotify::OnMessage(const QString& clientName, QSharedPointer<ZQ_PROTOCOL_MESSAGE> message)
{
    JsonLineWriter::write({{QStringLiteral("event"), QStringLiteral("message")},
                           {QStringLiteral("client"), clientName},
                           {QStringLiteral("body"), message->body}});
}

void HostNotify::OnDataReceived(const QString& clientName, QSharedPointer<ZQ_PROTOCOL_MESSAGE> message,
                                QSharedPointer<QByteArray> data)
{
    QJsonObject event{{QStringLiteral("event"), QStringLiteral("data_received")},
                      {QStringLiteral("client"), clientName},
                      {QStringLiteral("body"), message->body},
                      {QStringLiteral("size"), double(data->size())},
                      {QStringLiteral("sha256"), Sha256::hex(*data)}};
    // A failed save does not hold back the event: the reason goes to the log, and the line is
    // written without "file". Its absence therefore means that nothing was saved, either because
    // saving is off or because it failed.
    if (m_store && m_store->isEnabled()) {
        const QString path = m_store->save(clientName, *data);
        if (path.isEmpty())
            QMessageLogger().warning() << "zqnet-host:" << saveError(*m_store);
        else
            event.insert(QStringLiteral("file"), path);
    }
    JsonLineWriter::write(event);
}

void HostNotify::OnDataSendEnd()
{
    JsonLineWriter::write({{QStringLiteral("event"), QStringLiteral("data_send_end")}});
}

void HostNotify::OnClientOnline(const QString& clientName)
{
    JsonLineWriter::write({{QStringLiteral("event"), QStringLiteral("online")},
                           {QStringLiteral("client"), clientName}});
}

void HostNotify::OnClientOffline(const ClientInfo& client)
{
    JsonLineWriter::write({{QStringLiteral("event"), QStringLiteral("offline")},
                           {QStringLiteral("client"), client.name},
                           {QStringLiteral("ip"), client.ip},
                           {QStringLiteral("server_ip"), client.serverIp},
                           {QStringLiteral("last_active"), isoTime(client.lastActive)}});
}

void HostNotify::OnDataSendFailed(const QString& clientName, quint16 port, const QString& reason)
{
    // Only a failure with port 0 for the client being offered to is held back. Once a reason is
    // stored, a second failure is printed as an ordinary event, as is one for another client or
    // with a real port.
    if (m_offering && port == 0 && clientName == m_offerClient && m_offerFailure.isNull()) {
        m_offerFailure = reason;
        return;
    }
    JsonLineWriter::write({{QStringLiteral("event"), QStringLiteral("data_send_failed")},
                           {QStringLiteral("client"), clientName},
                           {QStringLiteral("port"), int(port)},
                           {QStringLiteral("reason"), reason}});
}

// Offers do not nest: a second call replaces the client and drops the stored reason. Clearing the
// reason matters, since endOffer() leaves the old one in place.
void HostNotify::beginOffer(const QString& clientName)
{
    m_offering = true;
    m_offerClient = clientName;
    m_offerFailure = QString();
}

QString HostNotify::endOffer()
{
    m_offering = false;
    return m_offerFailure;
}
