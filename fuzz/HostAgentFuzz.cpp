#include "FuzzSupport.h"

#include "HostAgent.h"

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace Quorix;
using FuzzSupport::require;

namespace {

const std::string disablerPath = "/opt/quorix/bin/disabler";

// The work folder holds one request and what a hostile account could plant beside it: a link,
// a FIFO, a folder and a file with a second name.
const std::string& workFolder() {
    static const std::string folder = [] {
        const std::string work = FuzzSupport::privateFolder() + "work/";
        std::filesystem::create_directories(work + "folder.request");
        require(::chmod(work.c_str(), 0755) == 0);
        std::ofstream(work + "disable-1.request") << "method=susp\n";
        std::ofstream(work + "twice-a.request") << "method=susp\n";
        require(::link((work + "twice-a.request").c_str(), (work + "twice-b.request").c_str()) ==
                0);
        std::filesystem::create_symlink(work + "disable-1.request", work + "link.request");
        require(::mkfifo((work + "fifo.request").c_str(), 0600) == 0);
        return work;
    }();
    return folder;
}

std::string withFolder(std::string text) {
    const std::string placeholder = "$WORK/";
    for (auto at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + workFolder().size()))
        text.replace(at, placeholder.size(), workFolder());
    return text;
}

} // namespace

// The input is a message's command, second and third fields, separated by NULs; "$WORK/" stands
// for the work folder. The agent starts the installed Disabler on the one request file there and
// on nothing else, and never for a sender other than root.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::vector<std::vector<std::string>> started;
    static HostAgent agent(
        {disablerPath, workFolder(), static_cast<unsigned>(::getuid())}, [](const std::string&) {},
        [](const std::vector<std::string>& argv, int&) {
            started.push_back(argv);
            return true;
        });
    auto [command, rest] = FuzzSupport::splitAtNul(FuzzSupport::text(data, size));
    auto [field2, field3] = FuzzSupport::splitAtNul(rest);
    field3 = withFolder(field3);

    started.clear();
    require(!agent.handle({1000, 42, true}, command, field2, field3, ""));
    require(!agent.handle({0, 42, false}, command, field2, field3, ""));
    require(started.empty());

    const bool ran = agent.handle({0, 42, true}, command, field2, field3, "");
    require(started.size() == (ran ? 1u : 0u));
    if (ran) {
        require(command == "RUN_PROG" && field2 == "disabler");
        // An argument reaches the program as a C string, as the agent's checks read it.
        require(started[0].size() == 2 && started[0][0] == disablerPath);
        require(std::string(started[0][1].c_str()) == workFolder() + "disable-1.request");
    }
    return 0;
}
