// zqnet-client: the client library driven by JSON lines.
#ifndef CLIENTAPPLICATION_H
#define CLIENTAPPLICATION_H

#include "filesaver.h"
#include "progressmeter.h"
#include "signalwatcher.h"
#include "tlsprobe.h"
#include "zqnetclient.h"

#include <QtCore/QFile>
#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QTimer>

#include <map>
#include <memory>

class SavingSink;
class StdinLineReader;

class ClientApplication : public QObject
{
    Q_OBJECT
public:
    // What the program does once connected.
    enum Mode { Interactive, SendOnce, UploadOnce, Listen };

    // The program's exit statuses.
    enum ExitStatus {
        ExitOk = 0,
        ExitTurnedAway = 1,     // the server closed the connection, refused or ignored an upload
        ExitUsage = 2,          // a bad command line
        ExitCannotConnect = 3,  // no connection within the connect timeout, or it could not be made, or
                                // TLS on one side only, or the server stopped answering
        ExitTransferFailed = 4, // a file too large to carry, or an accepted upload or an offer did not complete
    };

    enum : int {
        DefaultConnectTimeout = 10000,
        DefaultSettleTime = 500,
        // How long a TLS server may take to answer the probe's handshake.
        TlsProbeTimeout = 1000,
    };

    struct Options
    {
        QString host;
        quint16 port = 0;
        QString name;
        // Sent with every heartbeat and identify when not empty; from a file
        // or the environment, never from the command line.
        QString secret;
        bool identify = false;
        int heartbeatMs = ZqNetClient::DefaultHeartbeatInterval;
        bool reconnect = false;
        bool tls = false;
        QString caFile;   // empty: the system's CA certificates
        bool insecure = false;
        ZqNetClient::KeepAlive keepAlive;
        QString saveDir;
        // How long the connection may take to come up; commands wait for it
        // at most that long, and quit waits that long for the flush.
        int connectTimeoutMs = DefaultConnectTimeout;
        // How long after the claim a close by the server counts as turning
        // the name away; commands wait for it to pass. 0: not at all.
        int settleMs = DefaultSettleTime;
        int requestTimeoutMs = ZqNetClient::DefaultRequestTimeout;
        bool exitOnEof = false;
        bool quiet = false;
        Mode mode = Interactive;
        QJsonObject sendBody;     // SendOnce
        QByteArray uploadData;    // UploadOnce, from memory
        QString uploadFile;       // UploadOnce, streamed from this file instead
    };

    explicit ClientApplication(const Options& options, QObject* parent = nullptr);
    ~ClientApplication() override;

public Q_SLOTS:
    // Call it from inside the running event loop: a connection that fails
    // within connectToHost() already quits the program, which is lost before
    // exec() has started.
    void start();

private Q_SLOTS:
    void slotConnected();
    void slotDisconnected();
    void slotError(ZqNetClient::Error error);
    void slotMessage(const QJsonObject& body);
    void slotUploadAccepted(quint16 port);
    void slotUploadRefused(const QString& reason);
    void slotUploadProgress(qint64 sent, qint64 total);
    void slotUploadFinished(qint64 size);
    void slotDownloadStarted();
    void slotDownloadProgress(qint64 received, qint64 total);
    void slotDownloadFinished(const QJsonObject& body, const QByteArray& data);
    void slotDownloadWritten(const QJsonObject& body, qint64 size, QIODevice* device);
    void slotDownloadFailed(const QJsonObject& body, QIODevice* device);
    void slotReconnectScheduled(int delayMs);
    void slotLine(const QByteArray& line);
    void slotLineTooLong();
    void slotEndOfInput();
    void slotSettled();
    void slotConnectTimeout();
    void slotQueueTimeout();
    void slotQuitTimeout();
    void slotTerminationRequested();
    void slotTlsProbed(bool speaksTls);
    void checkEndOfInput();

private:
    void command(const QJsonObject& cmd);
    void execute(const QJsonObject& cmd);
    void runQueue();
    // Answers every waiting command with `error`; true when a quit was among them.
    bool failQueue(const QString& error);
    // Remembers the first failure for the exit status after end of input.
    void transferFailed(int status);
    bool startUpload(const QJsonObject& cmd, QString* error, bool* tooLarge);
    // Opens the file and starts streaming it, once its size is known to fit.
    // *tooLarge: the file has more bytes than one upload carries.
    bool uploadFile(const QString& path, const QJsonObject& body, QString* error, bool* tooLarge = nullptr);
    // One line on standard output, through the program's JsonLineWriter.
    static void writeLine(const QJsonObject& object);
    void replyOk(const QString& cmd);
    void replyError(const QString& text);
    void quit(int code);
    QString saveData(const QByteArray& data, QString* error);
    // The device an offer is streamed to with --save-dir; null holds it in memory.
    QIODevice* openSaving(const QJsonObject& body, qint64 size);
    QString saveError() const;
    QString closedAfterClaimText() const;
    // After the error that ended a connection: without --reconnect the
    // program ends with `status`.
    void connectionFailed(int status);

    Options m_options;
    ZqNetClient m_client;
    StdinLineReader* m_stdin = nullptr;
    ProgressMeter m_uploadMeter;
    ProgressMeter m_dataMeter;
    bool m_quitting = false;
    int m_exitCode = 0;
    // Connected and the settle time passed without a close.
    bool m_online = false;
    bool m_everConnected = false;
    bool m_uploadPending = false;    // requested, not yet answered
    bool m_inputEnded = false;
    int m_endStatus = ExitOk;
    // The status of a connection that ends without --reconnect.
    int m_lostStatus = ExitTurnedAway;
    // The connection reported the failure that ends it.
    bool m_connectionFailed = false;
    // A plain connection closed right after the claim: is the server one
    // that speaks TLS? Asked once.
    TlsProbe m_tlsProbe;
    bool m_tlsProbed = false;
    // Commands that came before the connection was up, in their order.
    QList<QJsonObject> m_queue;
    QTimer m_settleTimer;
    QTimer m_connectTimer;
    QTimer m_queueTimer;
    QTimer m_quitTimer;
    FileSaver m_saver;
    SignalWatcher m_signals;
    std::unique_ptr<QFile> m_uploadFile;   // read by the upload under way
    std::map<QIODevice*, std::unique_ptr<SavingSink>> m_sinks;   // offers on their way to disk
};

#endif // CLIENTAPPLICATION_H
