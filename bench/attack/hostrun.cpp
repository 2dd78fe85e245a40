#include "hostrun.h"

using namespace zqattack;

bool HostRun::start(const HostSetup& setup)
{
    m_setup = setup;
    m_stats = Stats();
    m_stopping = false;
    m_measuring = false;
    m_outstanding.clear();
    m_pending.clear();
    m_legitIn.clear();

    // Standard output through a FIFO of our own, so that reading it can be paused.
    m_dir = new QTemporaryDir;
    const QByteArray fifo = QFile::encodeName(m_dir->filePath(QStringLiteral("stdout")));
    if (!m_dir->isValid() || ::mkfifo(fifo.constData(), 0600) != 0)
        return false;
    // Opened for writing too, so that it never reads as ended before the host opens it.
    m_fifo = ::open(fifo.constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (m_fifo < 0)
        return false;
    m_notifier = new QSocketNotifier(m_fifo, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &HostRun::slotStdout);

    m_process = new QProcess(this);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), QString());
    for (const QString& pair : setup.environment)
        environment.insert(pair.section(QLatin1Char('='), 0, 0), pair.section(QLatin1Char('='), 1));
    m_process->setProcessEnvironment(environment);
    connect(m_process, &QProcess::readyReadStandardError, this, &HostRun::slotStderr);
    connect(m_process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this, &HostRun::slotFinished);
    QString wrapper;
    if (setup.memcheck)
        wrapper = QStringLiteral("valgrind --tool=memcheck --leak-check=no --log-file='%1' ")
                      .arg(m_dir->filePath(QStringLiteral("memcheck.log")));
    QStringList arguments{QStringLiteral("-c"),
                          setup.limit + QStringLiteral(" && exec ") + wrapper
                              + QStringLiteral("\"$0\" \"$@\" >'") + QString::fromLocal8Bit(fifo)
                              + QLatin1Char('\''),
                          setup.program, QStringLiteral("--config-json"), QString::fromUtf8(setup.config)};
    if (!setup.library.isEmpty())
        arguments << QStringLiteral("--library") << setup.library;
    arguments << setup.arguments;
    m_process->start(QStringLiteral("/bin/sh"), arguments);
    if (!m_process->waitForStarted(5000))
        return false;
    m_stats.pid = m_process->processId();

    m_sampler = new QTimer(this);
    connect(m_sampler, &QTimer::timeout, this, &HostRun::slotSample);
    m_sampler->start(100);
    m_pinger = new QTimer(this);
    connect(m_pinger, &QTimer::timeout, this, &HostRun::slotPing);
    m_pinger->start(100);
    return true;
}

void HostRun::stop()
{
    m_stopping = true;
    m_measuring = false;
    setOutputPaused(false);
    if (m_process && m_process->state() != QProcess::NotRunning) {
        writeCommand({{"cmd", "quit"}});
        QEventLoop loop;
        connect(m_process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), &loop, &QEventLoop::quit);
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        if (m_process->state() != QProcess::NotRunning)
            loop.exec();
        if (m_process->state() != QProcess::NotRunning) {
            m_process->kill();
            m_process->waitForFinished(5000);
        }
    }
    slotStderr();
    if (m_setup.memcheck && m_dir) {
        QFile log(m_dir->filePath(QStringLiteral("memcheck.log")));
        if (log.open(QIODevice::ReadOnly)) {
            const QByteArray text = log.readAll();
            const int at = text.lastIndexOf("ERROR SUMMARY: ");
            if (at >= 0) {
                QMutexLocker lock(&m_mutex);
                m_stats.memcheckErrors = text.mid(at + 15, 12).split(' ').value(0).toInt();
            }
        }
    }
    delete m_legit;
    m_legit = nullptr;
    delete m_upload;
    m_upload = nullptr;
    delete m_sampler;
    m_sampler = nullptr;
    delete m_pinger;
    m_pinger = nullptr;
    delete m_notifier;
    m_notifier = nullptr;
    if (m_fifo >= 0)
        ::close(m_fifo);
    m_fifo = -1;
    if (m_process)
        m_process->disconnect(this);
    delete m_process;
    m_process = nullptr;
    delete m_dir;
    m_dir = nullptr;
}

void HostRun::setMeasuring(bool on)
{
    m_measuring = on;
    if (!on)
        return;
    QMutexLocker lock(&m_mutex);
    m_stats.pingsSent = m_stats.pongs = m_stats.slow = m_stats.unsendable = 0;
    m_stats.maxLatencyMs = 0;
    m_outstanding.clear();
    // The legitimate upload goes one second into the attack.
    QTimer::singleShot(1000, this, &HostRun::startUpload);
}

void HostRun::setOutputPaused(bool paused)
{
    if (m_notifier)
        m_notifier->setEnabled(!paused);
    if (!paused && m_fifo >= 0)
        slotStdout();
}

void HostRun::startUpload()
{
    QMutexLocker lock(&m_mutex);
    m_stats.uploadRequested = true;
    if (!m_legit || m_legit->state() != QAbstractSocket::ConnectedState) {
        m_stats.uploadNote = QStringLiteral("not connected");
        return;
    }
    const std::string frame = frameOf({{"request_data_sending", 1}, {"client_name", kLegit},
                                       {"data_size", kLegitUploadSize}});
    m_legit->write(frame.data(), qint64(frame.size()));
}

void HostRun::slotStdout()
{
    if (m_fifo < 0)
        return;
    char chunk[65536];
    const ssize_t got = ::read(m_fifo, chunk, sizeof chunk);
    if (got <= 0)
        return;
    // Only the new bytes are searched: a line may be hundreds of megabytes.
    int begin = 0;
    int from = m_pending.size();
    m_pending.append(chunk, int(got));
    for (int newline; (newline = m_pending.indexOf('\n', from)) >= 0; begin = from = newline + 1) {
        const int length = newline - begin;
        {
            QMutexLocker lock(&m_mutex);
            m_stats.longestLine = qMax<qint64>(m_stats.longestLine, length);
        }
        // A line this long is an attacker's message: counted, not parsed.
        if (length > 16 * 1024 * 1024) {
            QMutexLocker lock(&m_mutex);
            ++m_stats.stdoutLines;
            continue;
        }
        handleLine(QJsonDocument::fromJson(m_pending.mid(begin, newline - begin)).object());
    }
    m_pending.remove(0, begin);
}

void HostRun::handleLine(const QJsonObject& line)
{
    QMutexLocker lock(&m_mutex);
    ++m_stats.stdoutLines;
    const QString event = line.value(QLatin1String("event")).toString();
    const QString client = line.value(QLatin1String("client")).toString();
    if (event == QLatin1String("message"))
        ++m_stats.messages[client];
    if (event == QLatin1String("started")) {
        m_stats.started = true;
        lock.unlock();
        connectLegit();
    } else if (event == QLatin1String("online")) {
        ++m_stats.online[client];
        if (client == kLegit)
            m_stats.legitOnline = m_stats.legitEverOnline = true;
    } else if (event == QLatin1String("message") && client == kMallory && m_echoMallory) {
        ++m_stats.malloryEchoes;
        const QJsonObject body = line.value(QLatin1String("body")).toObject();
        lock.unlock();
        writeCommand({{"cmd", "send"}, {"client", kMallory}, {"body", body}});
    } else if (event == QLatin1String("offline")) {
        ++m_stats.offline[client];
        if (client == kLegit)
            m_stats.legitOnline = false;
    } else if (event == QLatin1String("message") && client == kLegit) {
        const QJsonObject body = line.value(QLatin1String("body")).toObject();
        lock.unlock();
        if (body.contains(QLatin1String("ping")))
            writeCommand({{"cmd", "send"}, {"client", kLegit}, {"body", QJsonObject{{"pong", body.value("ping")}}}});
    } else if (line.value(QLatin1String("reply")).toString() == QLatin1String("send_data")) {
        ++m_stats.offersMade;
    } else if (line.value(QLatin1String("cmd")).toString() == QLatin1String("send_data")) {
        ++m_stats.offersNotMade;
    } else if (event == QLatin1String("data_received") && client == kLegit) {
        m_stats.uploadDone = line.value(QLatin1String("size")).toInt() == kLegitUploadSize;
        m_stats.uploadNote = m_stats.uploadDone ? QStringLiteral("done") : QStringLiteral("wrong size");
    }
}

void HostRun::writeCommand(const QJsonObject& command)
{
    if (m_process && m_process->state() == QProcess::Running)
        m_process->write(QJsonDocument(command).toJson(QJsonDocument::Compact) + '\n');
}

void HostRun::slotStderr()
{
    if (!m_process)
        return;
    const QByteArray bytes = m_process->readAllStandardError();
    QMutexLocker lock(&m_mutex);
    m_stats.stderrBytes += bytes.size();
    m_stats.stderrLines += bytes.count('\n');
    m_stats.stderrTail.append(bytes.right(4096));
    m_stats.stderrTail = m_stats.stderrTail.right(4096);
}

void HostRun::slotFinished(int exitCode, QProcess::ExitStatus status)
{
    QMutexLocker lock(&m_mutex);
    m_stats.finished = true;
    m_stats.crashed = status == QProcess::CrashExit;
    m_stats.exitCode = exitCode;   // the signal's number after a crash
}

void HostRun::slotSample()
{
    if (!m_process || m_process->state() != QProcess::Running)
        return;
    const ProcSample sample = sampleProcess(m_stats.pid);
    if (sample.fds < 0)
        return;
    QMutexLocker lock(&m_mutex);
    m_stats.last = sample;
    m_stats.peak.rssKb = qMax(m_stats.peak.rssKb, qMax(sample.rssKb, sample.hwmKb));
    m_stats.peak.threads = qMax(m_stats.peak.threads, sample.threads);
    m_stats.peak.fds = qMax(m_stats.peak.fds, sample.fds);
}

void HostRun::slotPing()
{
    const qint64 now = nowMs();
    QMutexLocker lock(&m_mutex);
    if (!m_measuring)
        return;
    ++m_stats.pingsSent;
    if (!m_legit || m_legit->state() != QAbstractSocket::ConnectedState || !m_stats.legitOnline) {
        ++m_stats.unsendable;
        return;
    }
    const int seq = ++m_seq;
    m_outstanding[seq] = now;
    const std::string frame = frameOf({{"ping", seq}});
    m_legit->write(frame.data(), qint64(frame.size()));
}

void HostRun::connectLegit()
{
    if (m_stopping)
        return;
    if (!m_legit) {
        m_legit = newSocket();
        if (m_setup.tls)
            connect(static_cast<QSslSocket*>(m_legit), &QSslSocket::encrypted, this, &HostRun::slotLegitConnected);
        else
            connect(m_legit, &QTcpSocket::connected, this, &HostRun::slotLegitConnected);
        connect(m_legit, &QTcpSocket::readyRead, this, &HostRun::slotLegitReadyRead);
        connect(m_legit, &QTcpSocket::disconnected, this, &HostRun::slotLegitDisconnected);
        connect(m_legit, &QTcpSocket::errorOccurred, this, &HostRun::slotLegitDisconnected);
    }
    m_legitIn.clear();
    m_legit->abort();
    connectSocket(m_legit, m_setup.port);
}

QTcpSocket* HostRun::newSocket()
{
    if (!m_setup.tls)
        return new QTcpSocket(this);
    auto* socket = new QSslSocket(this);
    // The attacks' own throwaway certificate: nothing to verify.
    socket->setPeerVerifyMode(QSslSocket::VerifyNone);
    return socket;
}

void HostRun::connectSocket(QTcpSocket* socket, quint16 port)
{
    if (m_setup.tls)
        static_cast<QSslSocket*>(socket)->connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    else
        socket->connectToHost(QHostAddress(QStringLiteral("127.0.0.1")), port);
}

void HostRun::slotConnectUpload()
{
    if (!m_upload) {
        m_upload = newSocket();
        if (m_setup.tls)
            connect(static_cast<QSslSocket*>(m_upload), &QSslSocket::encrypted, this, &HostRun::slotUploadConnected);
        else
            connect(m_upload, &QTcpSocket::connected, this, &HostRun::slotUploadConnected);
    }
    connectSocket(m_upload, quint16(m_uploadPort));
}

void HostRun::sendToMallory(int count, int size)
{
    m_malloryLeft = count;
    m_mallorySize = size;
    slotFeedMallory();
}

void HostRun::slotFeedMallory()
{
    const QString pad(m_mallorySize, QLatin1Char('v'));
    // As a host's driver writes: no more than a few MB wait for the pipe.
    while (m_malloryLeft > 0 && m_process && m_process->state() == QProcess::Running
           && m_process->bytesToWrite() < 4 * 1024 * 1024) {
        writeCommand({{"cmd", "send"}, {"client", kMallory}, {"body", QJsonObject{{"n", m_malloryLeft}, {"pad", pad}}}});
        --m_malloryLeft;
        QMutexLocker lock(&m_mutex);
        ++m_stats.malloryFed;
    }
    if (m_malloryLeft > 0 && m_process && m_process->state() == QProcess::Running)
        QTimer::singleShot(5, this, &HostRun::slotFeedMallory);
}

void HostRun::slotLegitConnected()
{
    const std::string frame = heartbeatOf(kLegit);
    m_legit->write(frame.data(), qint64(frame.size()));
}

void HostRun::slotLegitReadyRead()
{
    m_legitIn.append(m_legit->readAll());
    const qint64 now = nowMs();
    while (m_legitIn.size() >= 8) {
        const auto* h = reinterpret_cast<const uchar*>(m_legitIn.constData());
        const int length = int((quint32(h[4]) << 24) | (quint32(h[5]) << 16) | (quint32(h[6]) << 8) | h[7]);
        if (m_legitIn.size() < 8 + length)
            break;
        const QJsonObject body = QJsonDocument::fromJson(m_legitIn.mid(8, length)).object();
        m_legitIn.remove(0, 8 + length);
        QMutexLocker lock(&m_mutex);
        if (body.contains(QLatin1String("pong"))) {
            const auto it = m_outstanding.find(body.value(QLatin1String("pong")).toInt());
            if (it == m_outstanding.end())
                continue;
            const qint64 latency = now - it->second;
            m_outstanding.erase(it);
            ++m_stats.pongs;
            m_stats.maxLatencyMs = qMax(m_stats.maxLatencyMs, latency);
            if (latency > 1000)
                ++m_stats.slow;
        } else if (body.contains(QLatin1String("accept_data_sending"))) {
            ++m_stats.legitAccepted;
            m_uploadPort = body.value(QLatin1String("server_port")).toInt();
            lock.unlock();
            if (m_setup.uploadDelayMs > 0)
                QTimer::singleShot(m_setup.uploadDelayMs, this, &HostRun::slotConnectUpload);
            else
                slotConnectUpload();
        } else if (body.contains(QLatin1String("request_data_sending"))) {
            ++m_stats.legitOffers;
        } else if (body.contains(QLatin1String("refuse_data_request"))) {
            ++m_stats.legitRefused;
            m_stats.uploadNote = QStringLiteral("refused: ") + body.value(QLatin1String("refuse_reason")).toString();
        }
    }
}

void HostRun::slotUploadConnected()
{
    m_upload->write(QByteArray(kLegitUploadSize, 'u'));
    // Over TLS the server closes once it has every byte.
    if (!m_setup.tls)
        m_upload->disconnectFromHost();
}

void HostRun::slotLegitDisconnected()
{
    {
        QMutexLocker lock(&m_mutex);
        if (m_stats.legitOnline)
            ++m_stats.legitDisconnects;
        m_stats.legitOnline = false;
    }
    if (!m_stopping)
        QTimer::singleShot(500, this, &HostRun::slotReconnect);
}

void HostRun::slotReconnect()
{
    if (m_stopping || !m_legit || m_legit->state() != QAbstractSocket::UnconnectedState)
        return;
    if (m_process && m_process->state() == QProcess::Running)
        connectLegit();
}
