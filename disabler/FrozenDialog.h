#pragma once

#include "disabler/DialogView.h"
#include "disabler/Disabler.h"

#include <cstdint>
#include <functional>
#include <string>

namespace Quorix {

// The Disabler's window without a toolkit: its pages, countdown, buttons and details list. A
// host calls tick every tickMilliseconds and passes the user's presses on; the model shows its
// view through the host. It never waits for the worker: a submitted step is polled at the ticks.
// It is never re-entered: while a message box it opened is up, ticks and presses are ignored.
class FrozenDialog {
public:
    static constexpr int tickMilliseconds = 200;
    static constexpr int heightWithDetails = 420;
    static constexpr int heightWithoutDetails = 276;

    // clock: seconds since 1970, for the details' time stamps.
    FrozenDialog(Disabler& core, DialogHost& host, std::function<std::int64_t()> clock = nullptr);

    // Shows the first view.
    void start();
    void tick();
    void pressOk();
    void pressCancel();
    // Escape and the window's close box: Cancel, nothing on the countdown pages, and where no
    // Cancel is offered the end that the OK of an error or quit page makes.
    void pressEscape();
    void toggleDetails();

    bool ended() const { return ended_; }
    const DialogView& view() const { return view_; }

private:
    struct Page;
    static const Page& page(const std::string& name);

    void apply(const std::string& pageName);
    void takeDetails();
    void openDetailsOnError();
    void applyAbortPage(int abortCode);
    void takeNextStep();
    void showClosing();
    void finishStep();
    void applyPageAfter(const DisableAction& step);
    void countDown();
    void cancel();
    void end(bool ok);
    void publish();
    std::string timeOfDay() const;

    Disabler& core_;
    DialogHost& host_;
    std::function<std::int64_t()> clock_;
    DialogView view_;
    DialogView shown_;
    bool anyShown_ = false;
    DisableAction* current_ = nullptr;
    bool inFlight_ = false;
    bool answered_ = false; // the user's choice went to the core; wait for the next step
    int countdown_ = -1;    // milliseconds; -1 when off
    bool inHandler_ = false;
    bool ended_ = false;
    bool abortPageShown_ = false;
    DisableAction* heldQuit_ = nullptr; // waits until the error page before it was answered
};

} // namespace Quorix
