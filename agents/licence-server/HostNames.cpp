#include "HostNames.h"

#include "NetworkNames.h"
#include "System/StringUtils.h"

namespace Quorix {

namespace {

constexpr auto keptFor = std::chrono::minutes(5);
// Bounds the memory a spread of peer addresses can take.
constexpr std::size_t maximumEntries = 4096;

} // namespace

HostNames::HostNames(Lookup lookup) : lookup_(std::move(lookup)) {
    thread_ = std::thread([this] { lookUp(); });
}

HostNames::~HostNames() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wanted_.notify_all();
    thread_.join();
}

std::string HostNames::shortForm(const std::string& name) {
    NetworkNames::Address numeric;
    if (NetworkNames::parseAddress(name, numeric))
        return name;
    return lowerCopy(name.substr(0, name.find('.')));
}

void HostNames::request(const std::string& address) {
    {
        std::lock_guard lock(mutex_);
        const auto found = entries_.find(address);
        const auto now = std::chrono::steady_clock::now();
        if (found != entries_.end() && (!found->second.name || found->second.expires > now))
            return;
        if (entries_.size() >= maximumEntries)
            std::erase_if(entries_,
                          [](const auto& entry) { return entry.second.name.has_value(); });
        entries_[address] = Entry{};
        queue_.push_back(address);
    }
    wanted_.notify_one();
}

std::optional<std::string> HostNames::find(const std::string& address) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(address);
    return found == entries_.end() ? std::nullopt : found->second.name;
}

void HostNames::lookUp() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wanted_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_)
            return;
        const std::string address = queue_.front();
        queue_.pop_front();
        lock.unlock();
        const std::string name = lookup_(address);
        lock.lock();
        entries_[address] = Entry{shortForm(name.empty() ? address : name),
                                  std::chrono::steady_clock::now() + keptFor};
    }
}

} // namespace Quorix
