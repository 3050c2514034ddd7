/*
 * Renders one offscreen picture per Shot and saves it into the folder named on the command line.
 * For each shot, render writes the request file into a temporary folder and builds a Disabler over
 * fake process control and scripted licenses. A QtDialogHost driven by a FrozenDialog then shows
 * the window. Once the shot's ready test holds, the window is grabbed, framed by withTitleBar and
 * saved, and the host and core are then ended. main runs every shot even after one fails, and
 * exits 1 if any failed.
 */
#include "disabler/ui/qt/QtDialogHost.h"

#include "Time/DateTime.h"
#include "support/DisablerFakes.h"
#include "support/TempDir.h"

#include <QApplication>
#include <QEventLoop>
#include <QLayout>
#include <QPainter>
#include <QTimer>

#include <cstdlib>
#include <functional>
#include <iostream>

// Renders the Disabler's window offscreen, one picture of each kind of page, driven by the real
// core with stand-in process control. The window manager's title bar is drawn in, as it carries
// the page's caption.

using namespace Quorix;
using namespace QuorixTest;

namespace {

// One picture: the file name in the output folder, the request text written as the request file,
// whether the fake refuses to suspend, and the test on the view that says the wanted page is up.
struct Shot {
    std::string file;
    std::string request;
    bool suspendFails;
    std::function<bool(const DialogView&)> ready;
};

// Spins a nested event loop so Qt and the core keep running, checking the condition every 5 ms.
// The loop quits at the first true or after 20 s, and the final check makes a timeout report
// false.
bool waitFor(const std::function<bool()>& condition) {
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (condition())
            loop.quit();
    });
    poll.start(5);
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    loop.exec();
    return condition();
}

// Works in device-independent units: the frame adds 1 px at each side, a 30 px bar above and 1 px
// below, so a 400x300 window at ratio 2 becomes a 402x331 logical, 804x662 pixel image.
QImage withTitleBar(const QImage& window, const QString& caption) {
    constexpr int titleHeight = 30;
    const QSizeF size = window.deviceIndependentSize() + QSizeF(2, titleHeight + 1);
    QImage framed((size * window.devicePixelRatio()).toSize(), QImage::Format_ARGB32);
    // With the ratio set, the painter's coordinates below are logical pixels, matching the window
    // image drawn at (1, 30).
    framed.setDevicePixelRatio(window.devicePixelRatio());
    framed.fill(QColor(0x3a, 0x3f, 0x46));
    QPainter painter(&framed);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.drawImage(1, titleHeight, window);
    QFont font = painter.font();
    font.setPixelSize(13);
    painter.setFont(font);
    painter.setPen(QColor(0xf0, 0xf0, 0xf0));
    // The caption stops 48 px short of the right edge, leaving room for the cross drawn 18 px in
    // from it.
    painter.drawText(QRectF(12, 0, size.width() - 48, titleHeight), Qt::AlignVCenter, caption);
    const QPointF cross(size.width() - 18, titleHeight / 2.0);
    painter.setPen(QPen(QColor(0xf0, 0xf0, 0xf0), 1.6));
    painter.drawLine(cross + QPointF(-5, -5), cross + QPointF(5, 5));
    painter.drawLine(cross + QPointF(-5, 5), cross + QPointF(5, -5));
    return framed;
}

// True only when the page became ready and the picture was saved; host and core are ended either
// way once loaded.
bool render(const Shot& shot, const std::string& folder) {
    TempDir work;
    const std::string request = work / "disable-4711.request";
    writeText(request, shot.request);
    FakeProcessControl processes;
    // A shot with suspendFails makes the fake refuse suspension, which leads to the error page.
    processes.suspendWorks = !shot.suspendFails;
    ScriptedLicenses licenses;
    DebugLog log;
    Disabler core(request, processes, licenses, licenses, log);
    // A request the core cannot load fails the shot without any message.
    if (!core.load())
        return false;
    QtDialogHost host;
    // The lambda hands FrozenDialog the same number on every call and every run.
    FrozenDialog model(core, host, [] { return 1718182920; });
    host.attach(model);
    host.show();
    // Also waits for a widget to hold focus, so the picture shows the page with its focused
    // control.
    const bool ready = waitFor([&] { return shot.ready(model.view()) && host.focusWidget(); });
    // The texts of the page just shown are laid out at the next pass of the loop.
    host.layout()->activate();
    const QString path = QString::fromStdString(folder + "/" + shot.file);
    // Short-circuits: a page that never became ready is neither grabbed nor saved.
    const bool saved = ready && withTitleBar(host.grab().toImage(), host.windowTitle()).save(path);
    host.endFromOutside();
    core.shutdown();
    if (!saved)
        std::cerr << "disabler-screenshots: could not make " << path.toStdString() << "\n";
    return saved;
}

} // namespace

// Exits 2 on wrong usage, 1 when any picture failed, else 0.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: disabler-screenshots <folder>\n";
        return 2;
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Qt reads QT_QPA_PLATFORM when QApplication is built, so the setenv above has to come first.
    QApplication application(argc, argv);
    DateTime::setDefaultOffset(0);

    // The process and license lines every request shares.
    const std::string process = "proc=4711:/opt/cad/bin/cad\nlicense=cad_solid##lmremove\n";
    const std::vector<Shot> shots = {
        {"suspend.png", "method=susp\nref=cad\n" + process, false,
         [](const DialogView& view) {
             return view.caption == "FROZEN - Application has been suspended" && !view.busy;
         }},
        {"countdown.png", "method=susp\nref=cad\nirq=30\n" + process, false,
         [](const DialogView& view) {
             // With irq=30 the shot waits until the countdown reads 29 seconds.
             return view.countdownText == "Will disable in 29 seconds...";
         }},
        {"terminate.png", "method=term\nrestart=/opt/cad/bin/cad\nref=cad\n" + process, false,
         [](const DialogView& view) {
             return view.caption == "FROZEN - Application has been terminated" && !view.busy;
         }},
        {"error.png", "method=susp\nref=cad\n" + process, true,
         [](const DialogView& view) {
             return view.caption == "FREEZE-ERROR - Application has disappeared" &&
                    view.detailsShown;
         }},
    };
    int failed = 0;
    for (const Shot& shot : shots)
        failed += !render(shot, argv[1]);
    return failed ? 1 : 0;
}
