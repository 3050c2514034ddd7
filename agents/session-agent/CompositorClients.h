#pragma once

#include <memory>
#include <string>

namespace Quorix {

// Which Wayland compositor a process or one of its descendants speaks to, as their open
// connections show: only input to X windows can be seen, and a compositor's client may have
// windows of its own, whatever else it is.
enum class CompositorUse {
    None,        // no connection to any compositor
    ThisSession, // a client of this session's compositor
    Another,     // a client of another compositor (another session of the user)
    Unknown,     // the connections could not be read
};

class CompositorClients {
public:
    virtual ~CompositorClients() = default;
    // Reads the system's connections afresh; later questions are answered from them.
    virtual void refresh() = 0;
    virtual CompositorUse of(int pid) = 0;
};

// For this session, whose compositor is the socket of WAYLAND_DISPLAY (a whole path, or a name
// in XDG_RUNTIME_DIR; none on an X11 session). Processes of the account `userId` only.
std::unique_ptr<CompositorClients> openCompositorClients(unsigned userId);

} // namespace Quorix
