// Port helpers: tests listen on ports chosen at random and checked free, never
// on fixed ones.
#ifndef TESTPORTS_H
#define TESTPORTS_H

#include <QtCore/QtGlobal>

namespace TestPorts {
// A port that was free on every address a moment ago, outside the range the
// system hands out itself.
quint16 freePort();
// A value for QNetTcpServer::setDataPort() such that the next `count`
// data ports are free right now, chosen apart from other test processes.
quint16 freeDataPortBlock(int count = 16);
}

#endif // TESTPORTS_H
