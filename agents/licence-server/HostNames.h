#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Quorix {

// The peers' host names in the form the licence manager prints them: short and lower case, or
// the numeric address when the name service has no name that resolves back to it. Looked up on
// a few threads of their own, so that the connections are read meanwhile and one slow look-up
// holds up no other, and kept for a while.
class HostNames {
public:
    // The name of a numeric address, empty when it has none.
    using Lookup = std::function<std::string(const std::string&)>;
    // Whether the name's own addresses include the numeric address.
    using Confirm = std::function<bool(const std::string& name, const std::string& address)>;
    using LogSink = std::function<void(const std::string&)>;

    HostNames(Lookup lookup, Confirm confirm, LogSink log);
    ~HostNames();
    HostNames(const HostNames&) = delete;
    HostNames& operator=(const HostNames&) = delete;

    // Starts a look-up unless the name is known or on its way; a name past its time is served
    // while it is looked up again. False when too many are waiting to be looked up.
    bool request(const std::string& address);
    // Nothing while the first look-up is on its way.
    std::optional<std::string> find(const std::string& address);

    // The short lower-case form of a host name; a numeric address stays whole.
    static std::string shortForm(const std::string& name);

private:
    struct Entry {
        std::optional<std::string> name;
        std::chrono::steady_clock::time_point expires;
        bool wanted = false; // queued or being looked up
    };
    void lookUp();
    std::string confirmed(const std::string& address);

    Lookup lookup_;
    Confirm confirm_;
    LogSink log_;
    std::mutex mutex_;
    std::condition_variable queued_;
    std::map<std::string, Entry> entries_;
    std::deque<std::string> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

} // namespace Quorix
