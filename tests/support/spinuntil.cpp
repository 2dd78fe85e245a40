/*
 * Polls the condition every millisecond inside a nested event loop until it holds or the time is
 * up.
 */
#include "spinuntil.h"

#include <QtCore/QEventLoop>
#include <QtCore/QTimer>

bool spinUntil(const std::function<bool()>& done, int timeoutMs)
{
    if (done())
        return true;
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    poll.start(1);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    // Asked again, because the timeout ends the loop too.
    return done();
}
