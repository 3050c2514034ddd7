#pragma once

#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <functional>

namespace QuorixTest {

// Runs the event loop (so the window's timers tick) until the condition holds; bounded for
// loaded machines. A shorter bound lets the window run a while for a condition that must
// stay false.
inline bool waitInEventLoop(const std::function<bool()>& condition,
                            std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    if (condition())
        return true;
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (condition())
            loop.quit();
    });
    poll.start(10);
    QTimer::singleShot(bound, &loop, &QEventLoop::quit);
    loop.exec();
    return condition();
}

} // namespace QuorixTest
