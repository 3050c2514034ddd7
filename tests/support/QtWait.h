#pragma once

#include <QEventLoop>
#include <QTimer>

#include <functional>

namespace QuorixTest {

// Runs the event loop (so the window's timers tick) until the condition holds; bounded for
// loaded machines.
inline bool waitInEventLoop(const std::function<bool()>& condition) {
    if (condition())
        return true;
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (condition())
            loop.quit();
    });
    poll.start(10);
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    loop.exec();
    return condition();
}

} // namespace QuorixTest
