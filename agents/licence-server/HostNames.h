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

namespace Quorix {

// The peers' host names in the form the licence manager prints them: short and lower case, or
// the numeric address when the name service has no name. Looked up one at a time on a thread of
// its own, so that the connections are read meanwhile, and kept for a while.
class HostNames {
public:
    // The name of a numeric address, empty when it has none.
    using Lookup = std::function<std::string(const std::string&)>;

    explicit HostNames(Lookup lookup);
    ~HostNames();
    HostNames(const HostNames&) = delete;
    HostNames& operator=(const HostNames&) = delete;

    // Starts a look-up unless the name is known or on its way.
    void request(const std::string& address);
    // Nothing while the look-up is on its way.
    std::optional<std::string> find(const std::string& address);

    // The short lower-case form of a host name; a numeric address stays whole.
    static std::string shortForm(const std::string& name);

private:
    struct Entry {
        std::optional<std::string> name;
        std::chrono::steady_clock::time_point expires;
    };
    void lookUp();

    Lookup lookup_;
    std::mutex mutex_;
    std::condition_variable wanted_;
    std::map<std::string, Entry> entries_;
    std::deque<std::string> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace Quorix
