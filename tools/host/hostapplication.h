// The host program: loads the server library, runs it and answers the
// commands that arrive on standard input.
#ifndef HOSTAPPLICATION_H
#define HOSTAPPLICATION_H

#include "stdinlinereader.h"
#include "hostnotify.h"
#include "signalwatcher.h"
#include "filesaver.h"
#include "metricsserver.h"

#include <QtCore/QJsonObject>
#include <QtCore/QLibrary>
#include <QtCore/QObject>

class HostApplication : public QObject
{
    Q_OBJECT
public:
    struct Options
    {
        QString libraryPath;   // empty: look beside the executable
        bool hasConfig = false;
        QByteArray config;
        QString saveDir;
        bool noStart = false;
        // --metrics: serve the Prometheus page on this address and port.
        bool metrics = false;
        QHostAddress metricsAddress;
        quint16 metricsPort = 0;
    };

    explicit HostApplication(const Options& options, QObject* parent = nullptr);
    ~HostApplication() override;

    // Loads the library, creates and (unless told not to) starts the server.
    bool init(QString* error);

    // The places searched for the library when no path is given, in order.
    static QStringList libraryCandidates();

private Q_SLOTS:
    void slotLine(const QByteArray& line);
    void slotLineTooLong();
    void slotTerminationRequested(int signalNumber);

private:
    enum { ClientOnline = 3 };   // ClientInfo::status of an online client

    typedef INetServer* (*InitFunction)(NET_SERVER_INIT*);
    typedef void (*FreeFunction)(INetServer*);

    bool loadLibrary(QString* error);
    void handleCommand(const QString& cmd, const QJsonObject& command);
    void sendCommand(const QJsonObject& command);
    void sendDataCommand(const QJsonObject& command);
    // Replies the error and returns false unless `client` is online.
    bool checkOnline(const QString& cmd, const QString& client);
    QJsonObject clientsReply();
    QJsonObject statusReply();
    QByteArray metricsPage();
    void shutdown();

    static void replyError(const QString& text);
    static void replyOk(const QString& cmd);

    Options m_options;
    FileSaver m_store;
    HostNotify m_notify;
    StdinLineReader m_reader;
    SignalWatcher m_signals;
    QLibrary m_library;
    InitFunction m_init = nullptr;
    FreeFunction m_free = nullptr;
    INetServer* m_server = nullptr;
    MetricsServer* m_metrics = nullptr;
};

#endif // HOSTAPPLICATION_H
