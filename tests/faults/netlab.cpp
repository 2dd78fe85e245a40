#include "netlab.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QStandardPaths>
#include <QtCore/QThread>

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace {
const char NamePrefix[] = "zqf";
const char NftTable[] = "zqfaults";

QString programPath(const QString& name)
{
    QString path = QStandardPaths::findExecutable(name);
    if (path.isEmpty())
        path = QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    return path;
}

// For removals that may find nothing to remove.
void quietly(const QStringList& ipArguments)
{
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(programPath(QStringLiteral("ip")), ipArguments);
    process.waitForFinished(20000);
}
}

NetLab::NetLab()
    : m_prefix(QStringLiteral("%1%2").arg(QLatin1String(NamePrefix)).arg(qint64(::getpid())))
{
}

NetLab::~NetLab()
{
    down();
}

QStringList NetLab::missingTools()
{
    QStringList missing;
    for (const char* tool : {"ip", "nft", "vde_switch", "wirefilter", "ss"})
        if (programPath(QLatin1String(tool)).isEmpty())
            missing.append(QLatin1String(tool));
    return missing;
}

void NetLab::removeStale()
{
    QProcess list;
    list.start(programPath(QStringLiteral("ip")), {QStringLiteral("netns"), QStringLiteral("list")});
    if (!list.waitForFinished(10000))
        return;
    for (const QByteArray& line : list.readAllStandardOutput().split('\n')) {
        const QString name = QString::fromLatin1(line.split(' ').value(0));
        if (!name.startsWith(QLatin1String(NamePrefix)) || !name.contains(QLatin1Char('-')))
            continue;
        bool numeric = false;
        const qint64 pid = name.mid(int(sizeof NamePrefix) - 1, name.indexOf(QLatin1Char('-')) - 3).toLongLong(&numeric);
        // A lab whose process is still there is someone else's, alive.
        if (!numeric || pid <= 0 || ::kill(pid_t(pid), 0) == 0)
            continue;
        quietly({QStringLiteral("netns"), QStringLiteral("del"), name});
    }
}

bool NetLab::command(const QString& program, const QStringList& arguments, QByteArray* output)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(20000)) {
        process.kill();
        process.waitForFinished(5000);
        m_error = QStringLiteral("%1 %2: did not finish").arg(program, arguments.join(QLatin1Char(' ')));
        return false;
    }
    if (output)
        *output = process.readAllStandardOutput();
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        m_error = QStringLiteral("%1 %2: %3").arg(program, arguments.join(QLatin1Char(' ')),
                                                  QString::fromLocal8Bit(process.readAllStandardError()).trimmed());
        return false;
    }
    return true;
}

bool NetLab::ip(const QStringList& arguments)
{
    return command(programPath(QStringLiteral("ip")), arguments);
}

bool NetLab::up()
{
    if (m_up)
        return true;
    const QStringList missing = missingTools();
    if (!missing.isEmpty()) {
        m_error = QStringLiteral("missing programs: %1 (scripts/deps.sh installs them)").arg(missing.join(QLatin1String(", ")));
        return false;
    }
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary directory");
        return false;
    }
    removeStale();
    const QString lab = labNs();
    m_up = ip({QStringLiteral("netns"), QStringLiteral("add"), lab});
    if (!m_up)
        return false;
    if (!ip({QStringLiteral("-n"), lab, QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("up")})
        || !ip({QStringLiteral("-n"), lab, QStringLiteral("link"), QStringLiteral("add"), QStringLiteral("br0"),
                QStringLiteral("type"), QStringLiteral("bridge")})
        || !ip({QStringLiteral("-n"), lab, QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("br0"), QStringLiteral("up")}))
        return false;
    const QString nft = programPath(QStringLiteral("nft"));
    const QString table = QLatin1String(NftTable);
    return command(programPath(QStringLiteral("ip")),
                   {QStringLiteral("netns"), QStringLiteral("exec"), lab, nft,
                    QStringLiteral("add table bridge %1; add chain bridge %1 forward "
                                   "{ type filter hook forward priority 0; policy accept; }").arg(table)});
}

bool NetLab::addHost(const QString& name, int host)
{
    if (!m_up && !up())
        return false;
    m_hosts.insert(name, host);
    const QString space = ns(name);
    const QString lab = labNs();
    const QString port = QStringLiteral("v%1").arg(host);
    const QString addr = address(name) + QStringLiteral("/24");
    // Each machine keeps its network card when it comes back, as a rebooted
    // one does: with a fresh random address, the others would send to the
    // old one until their neighbour entries expire, half a minute or more.
    const QString mac = QStringLiteral("02:00:00:00:00:%1").arg(host, 2, 16, QLatin1Char('0'));
    // A machine that comes back may find its old port still on the bridge.
    quietly({QStringLiteral("-n"), lab, QStringLiteral("link"), QStringLiteral("del"), port});
    return ip({QStringLiteral("netns"), QStringLiteral("add"), space})
        && ip({QStringLiteral("-n"), space, QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("up")})
        && ip({QStringLiteral("-n"), lab, QStringLiteral("link"), QStringLiteral("add"), port, QStringLiteral("type"),
               QStringLiteral("veth"), QStringLiteral("peer"), QStringLiteral("name"), QStringLiteral("eth0"),
               QStringLiteral("netns"), space})
        && ip({QStringLiteral("-n"), lab, QStringLiteral("link"), QStringLiteral("set"), port, QStringLiteral("master"),
               QStringLiteral("br0"), QStringLiteral("up")})
        && ip({QStringLiteral("-n"), space, QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("eth0"),
               QStringLiteral("address"), mac})
        && ip({QStringLiteral("-n"), space, QStringLiteral("addr"), QStringLiteral("add"), addr, QStringLiteral("dev"),
               QStringLiteral("eth0")})
        && ip({QStringLiteral("-n"), space, QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("eth0"), QStringLiteral("up")});
}

bool NetLab::remove(const QString& name)
{
    return ip({QStringLiteral("netns"), QStringLiteral("del"), ns(name)});
}

bool NetLab::drop(const QString& name)
{
    const QString a = address(name);
    return command(programPath(QStringLiteral("ip")),
                   {QStringLiteral("netns"), QStringLiteral("exec"), labNs(), programPath(QStringLiteral("nft")),
                    QStringLiteral("add rule bridge %1 forward ip saddr %2 drop; add rule bridge %1 forward ip daddr %2 drop")
                        .arg(QLatin1String(NftTable), a)});
}

bool NetLab::heal()
{
    return command(programPath(QStringLiteral("ip")),
                   {QStringLiteral("netns"), QStringLiteral("exec"), labNs(), programPath(QStringLiteral("nft")),
                    QStringLiteral("flush chain bridge %1 forward").arg(QLatin1String(NftTable))});
}

bool NetLab::slowLink(const QString& name, int delayMs, double lossPercent, qint64 bytesPerSecond)
{
    const QString lab = labNs();
    const int n = ++m_links;
    const QString bridge = QStringLiteral("bs%1").arg(n);
    const QString tapA = QStringLiteral("ta%1").arg(n);
    const QString tapB = QStringLiteral("tb%1").arg(n);
    const QString port = QStringLiteral("v%1").arg(m_hosts.value(name));
    // machine -- port -- bridge bsN -- tap A == vde switch == wirefilter == tap B -- br0
    if (!ip({QStringLiteral("-n"), lab, QStringLiteral("link"), QStringLiteral("add"), bridge, QStringLiteral("type"),
             QStringLiteral("bridge")})
        || !ip({QStringLiteral("-n"), lab, QStringLiteral("link"), QStringLiteral("set"), bridge, QStringLiteral("up")})
        || !ip({QStringLiteral("-n"), lab, QStringLiteral("tuntap"), QStringLiteral("add"), tapA, QStringLiteral("mode"), QStringLiteral("tap")})
        || !ip({QStringLiteral("-n"), lab, QStringLiteral("tuntap"), QStringLiteral("add"), tapB, QStringLiteral("mode"), QStringLiteral("tap")})
        || !ip({QStringLiteral("-n"), lab, QStringLiteral("link"), QStringLiteral("set"), tapA, QStringLiteral("master"), bridge, QStringLiteral("up")})
        || !ip({QStringLiteral("-n"), lab, QStringLiteral("link"), QStringLiteral("set"), tapB, QStringLiteral("master"), QStringLiteral("br0"), QStringLiteral("up")})
        || !ip({QStringLiteral("-n"), lab, QStringLiteral("link"), QStringLiteral("set"), port, QStringLiteral("master"), bridge}))
        return false;
    const QString sock = m_dir.filePath(QStringLiteral("switch%1").arg(n));
    // Both read commands on standard input and end when it closes: they go
    // with this process however it ends.
    auto* sw = new QProcess;
    m_switches.append(sw);
    sw->setProcessChannelMode(QProcess::MergedChannels);
    sw->setStandardOutputFile(m_dir.filePath(QStringLiteral("switch%1.log").arg(n)));
    sw->start(programPath(QStringLiteral("ip")),
              {QStringLiteral("netns"), QStringLiteral("exec"), lab, programPath(QStringLiteral("vde_switch")),
               QStringLiteral("--hub"), QStringLiteral("--tap"), tapA, QStringLiteral("--sock"), sock});
    if (!sw->waitForStarted(10000)) {
        m_error = QStringLiteral("vde_switch did not start");
        return false;
    }
    for (int i = 0; i < 100 && !QFile::exists(sock + QStringLiteral("/ctl")); ++i)
        QThread::msleep(50);
    if (!QFile::exists(sock + QStringLiteral("/ctl"))) {
        m_error = QStringLiteral("vde_switch made no socket at %1").arg(sock);
        return false;
    }
    QStringList filter{QStringLiteral("netns"), QStringLiteral("exec"), lab, programPath(QStringLiteral("wirefilter")),
                       QStringLiteral("-v"), sock + QStringLiteral(":tap://") + tapB,
                       QStringLiteral("-d"), QString::number(delayMs)};
    if (lossPercent > 0)
        filter << QStringLiteral("-l") << QString::number(lossPercent);
    if (bytesPerSecond > 0)
        filter << QStringLiteral("-b") << QString::number(bytesPerSecond);
    auto* wf = new QProcess;
    m_switches.append(wf);
    wf->setProcessChannelMode(QProcess::MergedChannels);
    wf->setStandardOutputFile(m_dir.filePath(QStringLiteral("filter%1.log").arg(n)));
    wf->start(programPath(QStringLiteral("ip")), filter);
    if (!wf->waitForStarted(10000)) {
        m_error = QStringLiteral("wirefilter did not start");
        return false;
    }
    // Until the filter is plugged in, nothing crosses.
    QThread::msleep(300);
    if (wf->state() != QProcess::Running) {
        m_error = QStringLiteral("wirefilter ended at once");
        return false;
    }
    return true;
}

QStringList NetLab::inHost(const QString& name, const QString& program, const QStringList& arguments) const
{
    return QStringList{QStringLiteral("netns"), QStringLiteral("exec"), ns(name), program} + arguments;
}

QByteArray NetLab::run(const QString& name, const QString& program, const QStringList& arguments, bool* ok)
{
    QByteArray output;
    const bool done = command(programPath(QStringLiteral("ip")), inHost(name, program, arguments), &output);
    if (ok)
        *ok = done;
    return output;
}

void NetLab::down()
{
    for (QProcess* process : m_switches) {
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(5000);
        }
        delete process;
    }
    m_switches.clear();
    if (!m_up)
        return;
    m_up = false;
    for (auto it = m_hosts.constBegin(); it != m_hosts.constEnd(); ++it)
        quietly({QStringLiteral("netns"), QStringLiteral("del"), ns(it.key())});
    // The lab's bridge, ports, taps and nft table go with its namespace.
    quietly({QStringLiteral("netns"), QStringLiteral("del"), labNs()});
    m_hosts.clear();
}
