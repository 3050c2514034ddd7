/*
 * Resolves peer addresses to short host names on four worker threads. request marks an address
 * wanted and queues it; a worker takes it, looks the name up and confirms it outside the lock,
 * then stores it with a five-minute expiry, and find reads the stored name. All state sits behind
 * one mutex, and the destructor stops and joins the workers.
 */
#include "HostNames.h"

#include "NetworkNames.h"
#include "ServerJob.h"
#include "System/StringUtils.h"

namespace Quorix {

namespace {

constexpr auto keptFor = std::chrono::minutes(5);
constexpr int lookupThreads = 4;
// Peers beyond it are refused rather than kept waiting behind slow look-ups.
constexpr std::size_t maximumQueued = 64;
// Bounds the memory a spread of peer addresses can take.
constexpr std::size_t maximumEntries = 4096;

} // namespace

// The worker threads start here and use lookup_, confirm_ and log_, which are all set before the
// first one starts.
HostNames::HostNames(Lookup lookup, Confirm confirm, LogSink log)
    : lookup_(std::move(lookup)), confirm_(std::move(confirm)), log_(std::move(log)) {
    for (int index = 0; index < lookupThreads; ++index)
        threads_.emplace_back([this] { lookUp(); });
}

HostNames::~HostNames() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    queued_.notify_all();
    for (auto& thread : threads_)
        thread.join();
}

std::string HostNames::shortForm(const std::string& name) {
    NetworkNames::Address numeric;
    if (NetworkNames::parseAddress(name, numeric))
        return name;
    return lowerCopy(name.substr(0, name.find('.')));
}

bool HostNames::request(const std::string& address) {
    {
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        // Nothing new is queued while a look-up is pending or an unexpired name exists.
        auto found = entries_.find(address);
        if (found != entries_.end() &&
            (found->second.wanted || (found->second.name && found->second.expires > now)))
            return true;
        // With the queue full, only an address that already has a name, even an expired one,
        // counts as served.
        if (queue_.size() >= maximumQueued)
            return found != entries_.end() && found->second.name;
        if (found == entries_.end()) {
            // When the table is full, expired idle entries go first, then every idle one; pending
            // entries are always kept.
            if (entries_.size() >= maximumEntries)
                std::erase_if(entries_, [now](const auto& entry) {
                    return !entry.second.wanted && entry.second.expires <= now;
                });
            if (entries_.size() >= maximumEntries)
                std::erase_if(entries_, [](const auto& entry) { return !entry.second.wanted; });
            found = entries_.try_emplace(address).first;
        }
        // An expired name stays in its entry, so find keeps serving it until the new one arrives.
        found->second.wanted = true;
        queue_.push_back(address);
    }
    queued_.notify_one();
    return true;
}

std::optional<std::string> HostNames::find(const std::string& address) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(address);
    return found == entries_.end() ? std::nullopt : found->second.name;
}

// A reverse name anyone with a reverse zone can set: it counts only when it resolves back.
std::string HostNames::confirmed(const std::string& address) {
    // An empty name means the name service has none, and the address stands for its host.
    const std::string name = lookup_(address);
    if (name.empty())
        return address;
    if (confirm_(name, address))
        return shortForm(name);
    log_(address + ": its name " + ServerJob::printable(name) +
         " does not resolve back to it; the address stands for its host");
    return address;
}

void HostNames::lookUp() {
    std::unique_lock lock(mutex_);
    for (;;) {
        queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        // Stopping ends the worker even with addresses still queued.
        if (stopping_)
            return;
        const std::string address = queue_.front();
        queue_.pop_front();
        // The lock is released during the look-up so that other workers, request and find are not
        // held up by it.
        lock.unlock();
        const std::string name = confirmed(address);
        lock.lock();
        // Clears wanted and starts a fresh five-minute expiry.
        entries_[address] = Entry{name, std::chrono::steady_clock::now() + keptFor, false};
    }
}

} // namespace Quorix
