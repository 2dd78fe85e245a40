#pragma once

#include "common.h"

// ---- The host, its driver, the legitimate client and the sampler ----------

struct HostSetup
{
    QString program;
    QString library;
    QByteArray config;
    QString limit;   // shell command run before the host, e.g. "ulimit -Sn 1024"
    QStringList environment;
    QStringList arguments;   // more options for the host
    quint16 port = 0;
    // The legitimate client speaks TLS (the configuration has "tls").
    bool tls = false;
    // The host runs under valgrind's memcheck; Stats::memcheckErrors counts.
    bool memcheck = false;
    // The legitimate client connects to its data port this long after the accept.
    int uploadDelayMs = 0;
};

Q_DECLARE_METATYPE(HostSetup)

struct Stats
{
    bool started = false;
    bool finished = false;
    bool crashed = false;
    int exitCode = 0;
    qint64 pid = 0;
    zqattack::ProcSample peak;
    zqattack::ProcSample last;
    qint64 stderrBytes = 0;
    qint64 stderrLines = 0;
    QByteArray stderrTail;
    qint64 stdoutLines = 0;
    qint64 longestLine = 0;   // bytes, its newline left out
    bool legitOnline = false;
    bool legitEverOnline = false;
    int legitDisconnects = 0;
    int pingsSent = 0, pongs = 0, slow = 0, unsendable = 0;
    qint64 maxLatencyMs = 0;
    bool uploadRequested = false, uploadDone = false;
    QString uploadNote;
    QHash<QString, int> online;
    // The legitimate client's transfers: its upload requests accepted and
    // refused, the host's offers to it made and not made, and the offers
    // that reached it.
    int legitAccepted = 0, legitRefused = 0, offersMade = 0, offersNotMade = 0, legitOffers = 0;
    int memcheckErrors = -1;   // from memcheck's summary, once the host has ended
    QHash<QString, int> offline;
    qint64 malloryEchoes = 0;
    int malloryFed = 0;
    QHash<QString, int> messages;   // message events, by client
};

class HostRun : public QObject
{
    Q_OBJECT
public:
    Stats stats() const
    {
        QMutexLocker lock(&m_mutex);
        return m_stats;
    }

public Q_SLOTS:
    bool start(const HostSetup& setup);
    void stop();
    void setMeasuring(bool on);
    void setOutputPaused(bool paused);
    void startUpload();
    void startServer() { writeCommand({{"cmd", "start"}}); }
    // Asks the host to offer a few bytes to the legitimate client.
    void offerToLegit()
    {
        writeCommand({{"cmd", "send_data"}, {"client", zqattack::kLegit}, {"data_base64", "aGVsbG8="}});
    }
    void offerTo(const QString& client, int size)
    {
        writeCommand({{"cmd", "send_data"}, {"client", client}, {"body", QJsonObject{{"offer", size}}},
                      {"data_base64", QString::fromLatin1(QByteArray(size, 'o').toBase64())}});
    }
    void setEchoMallory(bool on) { m_echoMallory = on; }
    // `count` messages of `size` bytes to mallory, written as the host's
    // standard input takes them.
    void sendToMallory(int count, int size);

private Q_SLOTS:
    void slotStdout();
    void slotStderr();
    void slotFinished(int exitCode, QProcess::ExitStatus status);
    void slotSample();
    void slotPing();
    void slotLegitConnected();
    void slotLegitReadyRead();
    void slotLegitDisconnected();
    void slotReconnect();
    void slotUploadConnected();
    void slotConnectUpload();
    void slotFeedMallory();

private:
    QTcpSocket* newSocket();
    void connectSocket(QTcpSocket* socket, quint16 port);
    void handleLine(const QJsonObject& line);
    void writeCommand(const QJsonObject& command);
    void connectLegit();

    mutable QMutex m_mutex;
    Stats m_stats;
    HostSetup m_setup;
    QProcess* m_process = nullptr;
    QTemporaryDir* m_dir = nullptr;
    int m_fifo = -1;
    QSocketNotifier* m_notifier = nullptr;
    QByteArray m_pending;
    QTimer* m_sampler = nullptr;
    QTimer* m_pinger = nullptr;
    QTcpSocket* m_legit = nullptr;
    QTcpSocket* m_upload = nullptr;
    QByteArray m_legitIn;
    std::map<int, qint64> m_outstanding;
    int m_seq = 0;
    bool m_measuring = false;
    bool m_stopping = false;
    qint64 m_uploadPort = 0;
    bool m_echoMallory = false;
    int m_malloryLeft = 0;
    int m_mallorySize = 0;
};
