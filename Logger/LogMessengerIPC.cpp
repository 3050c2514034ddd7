/*
 * Writes each record to the debug log and also sends every non-debug one as LOGMSG over one IPC
 * client to "Quorix_Core". The client is made on first use and shared under clientGuard_.
 */
#include "Logger/LogMessengerIPC.h"

#include "IPC/IPCException.h"

namespace Quorix {

bool LogMessengerIPC::write(const std::string& wireText) {
    const bool written = LogMessenger::write(wireText);
    // "Quorix" and a separator take 7 characters, so the kind starts at offset 7.
    const bool debugLine = wireText.size() > 11 && wireText.compare(7, 5, "DEBUG") == 0;
    if (debugLine)
        return written;
    try {
        std::lock_guard<std::mutex> hold(clientGuard_);
        if (!client_)
            client_ = std::make_unique<IPCClient>("Quorix_Core");
        client_->send("LOGMSG", "", wireText, "");
    } catch (IPCException& failure) {
        failure.addLocation(QUORIX_HERE);
        // A send failure returns false even when the log write succeeded; if creating the client
        // threw, client_ stays empty and the next call retries.
        return false;
    } catch (...) {
        return false;
    }
    return written;
}

} // namespace Quorix
