#pragma once

#include "IPC/MailSlot.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Quorix {

// What the host agent of one user's session accepts.
struct HostAgentSettings {
    // The installed Disabler, exactly as the monitor names it: <InstallDir>/bin/disabler.
    std::string disablerPath;
    // The work folder that holds request files, with a trailing separator.
    std::string workFolder;
    // The account the agent runs for: a request must be this account's file.
    unsigned userId = 0;
};

// Starts the Disabler in the user's session when the monitor asks with "RUN_PROG". Only root may
// ask (the kernel tells the sender), only the installed Disabler runs, and only with one request
// file of this user in the work folder; the Disabler inherits the agent's environment, which is
// the session's (DISPLAY, XAUTHORITY, DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR). Every message
// is logged with its sender, a refused one with the reason.
class HostAgent {
public:
    using Log = std::function<void(const std::string& line)>;
    // Starts argv[0] with the rest as its arguments, detached; false with errno in error.
    using Starter = std::function<bool(const std::vector<std::string>& argv, int& error)>;

    HostAgent(HostAgentSettings settings, Log log, Starter starter = defaultStarter());

    // The receiver's handler (IPCServer::CheckedHandler); true when the Disabler was started.
    bool handle(const MailSlot::Sender& sender, const std::string& command,
                const std::string& field2, const std::string& field3, const std::string& field4);

    // "Vigilo_" and the account name with blanks made '_', as the monitor addresses it.
    static std::string receiverName(const std::string& userName);
    static Starter defaultStarter();

private:
    // The request's path when the message may be acted on; else the reason is set.
    std::optional<std::string> checkedRequest(const MailSlot::Sender& sender,
                                              const std::string& command, const std::string& field2,
                                              const std::string& field3, std::string& reason) const;
    bool requestFileUsable(const std::string& path, std::string& reason) const;

    HostAgentSettings settings_;
    Log log_;
    Starter starter_;
};

} // namespace Quorix
