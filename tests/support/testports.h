// Port helpers: tests listen on ports chosen at random and checked free, never
// on fixed ones.
//
// A server in the test process listens on port 0 and the test asks it for
// the port it bound (ServerFixture does). freePort() is for the rest: a
// child program (zqnet-host, zqnet-client) has to be told its port in
// advance and does not report the port it bound; a few tests are about the
// configured port number itself (restarting on the same port, reading it
// back); and a client test may want a port nobody listens on. Probing a
// port and releasing it leaves a moment in which another process may take
// it, so it is not the first choice.
#ifndef TESTPORTS_H
#define TESTPORTS_H

#include <QtCore/QtGlobal>

namespace TestPorts {
// A port that was free on every address a moment ago, outside the range the
// system hands out itself.
quint16 freePort();
// A value for ServerTestAccess::setDataPort() such that the next `count`
// data ports are free right now, chosen apart from other test processes.
quint16 freeDataPortBlock(int count = 16);
}

#endif // TESTPORTS_H
