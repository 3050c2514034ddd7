#include "FuzzSupport.h"

#include "Logger/LogSettings.h"
#include "Torvane/StatusStore.h"

#include <filesystem>

using namespace Quorix;
using FuzzSupport::require;

namespace {

// Every process runs and is root's, so that replies apply and the save keeps every entry.
std::optional<unsigned> rootProcess(int) {
    return 0u;
}

bool sameTable(const std::map<int, ProcessStatus>& a, const std::map<int, ProcessStatus>& b) {
    if (a.size() != b.size())
        return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
        if (i->first != j->first || i->second.state != j->second.state ||
            i->second.since != j->second.since)
            return false;
    return true;
}

} // namespace

// The input is a status file, then after a NUL a reply file of the Disabler.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool verbose = (setDebugLevel(5), true);
    (void)verbose;
    static const auto log = CountedHandle<LoggerUnit>::make(FuzzSupport::quietLogger(), 25);
    static const std::string state = FuzzSupport::privateFolder() + "state/";
    static const std::string work = FuzzSupport::privateFolder() + "work/";
    static const bool folders =
        std::filesystem::create_directories(state) && std::filesystem::create_directories(work);
    require(folders);

    const auto [status, reply] = FuzzSupport::splitAtNul(FuzzSupport::text(data, size));
    StatusStore store(log, rootProcess);
    store.setStateDirectory(state);
    store.setWorkDirectory(work);
    FuzzSupport::writeInput("state/cold.status", status);
    if (!reply.empty())
        FuzzSupport::writeInput("work/disable-fuzz.reply", reply);
    require(store.load());
    for (const auto& [pid, entry] : store.table())
        require(pid > 0 && entry.state >= STATE_ACTIVE && entry.state <= STATE_IRQ);
    // The reply is read once: a second reading would find nothing.
    require(!std::filesystem::exists(work + "disable-fuzz.reply"));

    require(store.save());
    StatusStore again(log, rootProcess);
    again.setStateDirectory(state);
    again.setWorkDirectory(work);
    require(again.load());
    require(sameTable(store.table(), again.table()));
    return 0;
}
