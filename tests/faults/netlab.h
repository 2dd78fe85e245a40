// A small network of test machines on one Linux box: each machine is a
// network namespace of its own with one address, all joined by a bridge
// inside a namespace of the lab's own. Nothing is linked to the box's own
// network, so no packet of a test leaves the lab.
//
// Faults: drop() makes a machine's packets vanish on the way (a pulled
// cable, a partition, a NAT box that forgot the connection), remove() takes
// the machine away with every socket it had (a power cut: nothing is sent),
// slowLink() puts a vde switch and a wirefilter between the machine and the
// bridge for delay and loss (this kernel has no netem).
#ifndef NETLAB_H
#define NETLAB_H

#include <QtCore/QMap>
#include <QtCore/QProcess>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>

class NetLab
{
public:
    NetLab();
    ~NetLab();
    NetLab(const NetLab&) = delete;
    NetLab& operator=(const NetLab&) = delete;

    // The programs the lab needs that are not on PATH, empty when all are.
    static QStringList missingTools();
    // Namespaces, nft tables and switches left by a lab whose process died.
    static void removeStale();

    bool up();
    // A machine `name` at 10.77.0.`host`.
    bool addHost(const QString& name, int host);
    // The machine goes away at once, with its sockets: nothing it held is
    // closed over the network. addHost() with the same name brings up a new
    // machine at the same address, as after a reboot.
    bool remove(const QString& name);
    // Every packet from or to the machine is dropped on the bridge; heal()
    // lets everything through again.
    bool drop(const QString& name);
    bool heal();
    // Delay in each direction and loss in percent between the machine and
    // the bridge; optionally a bandwidth bound in bytes per second.
    bool slowLink(const QString& name, int delayMs, double lossPercent, qint64 bytesPerSecond = 0);
    void down();

    QString address(const QString& name) const { return QStringLiteral("10.77.0.%1").arg(m_hosts.value(name)); }
    QString ns(const QString& name) const { return m_prefix + QLatin1Char('-') + name; }
    // The arguments for `ip` that run `program` on the machine.
    QStringList inHost(const QString& name, const QString& program, const QStringList& arguments) const;
    // Runs a command on the machine and returns what it printed.
    QByteArray run(const QString& name, const QString& program, const QStringList& arguments, bool* ok = nullptr);
    QString lastError() const { return m_error; }

private:
    bool ip(const QStringList& arguments);
    bool command(const QString& program, const QStringList& arguments, QByteArray* output = nullptr);
    QString labNs() const { return m_prefix + QStringLiteral("-lab"); }

    QString m_prefix;
    QString m_error;
    bool m_up = false;
    QMap<QString, int> m_hosts;
    QTemporaryDir m_dir;
    QList<QProcess*> m_switches;
    int m_links = 0;
};

#endif // NETLAB_H
