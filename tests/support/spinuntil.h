#ifndef SPINUNTIL_H
#define SPINUNTIL_H

#include <functional>

// Runs the event loop until `done` holds. Unlike QTest::qWaitFor it does not
// sleep between rounds, so a stream of small chunks is not slowed down.
bool spinUntil(const std::function<bool()>& done, int timeoutMs = 10000);

#endif // SPINUNTIL_H
