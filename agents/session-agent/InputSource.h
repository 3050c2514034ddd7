#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Quorix {

// Where the recorder's mouse and keyboard events come from.
class InputSource {
public:
    // Events that arrived while the process focusedPid had the focus (nothing when no process
    // could be told). Called from the source's own thread.
    using Sink = std::function<void(std::optional<int> focusedPid, long mouse, long keyboard)>;
    // Called once, from the source's own thread, when the input can no longer be observed.
    using Lost = std::function<void(const std::string& why)>;
    // What the log should say of the source (a display that went away and came back).
    using Notice = std::function<void(const std::string& line)>;
    using Clock = std::chrono::steady_clock;

    virtual ~InputSource() = default;
    // Starts handing events to the sink. False, with the reason, when this session's input
    // cannot be observed.
    virtual bool start(Sink sink, Lost lost, Notice notice, std::string& why) = 0;
    // Returns once every event that happened before the call has reached the sink, or after a
    // bound of a few seconds. False, with the reason, while the input cannot be observed.
    virtual bool catchUp(std::string& why) = 0;
    // Since when the input has been observed without a break.
    virtual Clock::time_point observedSince() = 0;
};

// The input of this session. On Linux: the X display's, through the XInput2 extension; input
// that reaches only native Wayland clients is not seen. On a Wayland session a restarted
// Xwayland is connected to again.
std::unique_ptr<InputSource> openSessionInput();

} // namespace Quorix
