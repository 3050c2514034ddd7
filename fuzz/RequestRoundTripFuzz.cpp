#include "FuzzSupport.h"

#include "Logger/LogSettings.h"
#include "Torvane/FreezeAnalyzer.h"
#include "Torvane/StatusReport.h"
#include "disabler/RequestParser.h"

#include <filesystem>
#include <fstream>
#include <iterator>

using namespace Quorix;
using FuzzSupport::require;

namespace {

constexpr int firstPid = 130;
constexpr std::size_t maximumProcesses = 4;

// Weight 90 against a threshold of 80, idle past the hour: the item is terminated at once.
const char* const rules = "BEGINglobal\ndisable-threshold: 80\nEND\nBEGINapplications\n"
                          "handle=solver\nexe=/opt/*\ntimeout=3600\nkeyboard=0 40\nmouse=0 40\n"
                          "cpu=5 10\ni/o=1000 10\nmethod=terminate\n-\nEND\n"
                          "BEGINrules\n1, solver, hour>=0\nEND\n";

struct Analyzer {
    FreezeAnalyzer analyzer;
    std::vector<RunningProcess> host;
    std::vector<std::string> launches;
};

Analyzer& analyzer() {
    static Analyzer* const instance = [] {
        const std::string folder = FuzzSupport::privateFolder();
        FuzzSupport::writeInput("torvane.rules", rules);
        FuzzSupport::writeInput("primetime.txt", "");
        FuzzSupport::writeInput("disabler", "");
        std::filesystem::create_directories(folder + "work");
        auto* made = new Analyzer;
        AnalyzerSettings settings;
        settings.primeTimeFile = folder + "primetime.txt";
        settings.rulesFile = folder + "torvane.rules";
        settings.temporaryDirectory = folder + "work/";
        settings.productLogDirectory = "/var/log/quorix/";
        settings.log = CountedHandle<LoggerUnit>::make(FuzzSupport::quietLogger(), 25);
        settings.freezeLogPath = folder + "freeze_fuzz";
        settings.disablerPath = folder + "disabler";
        settings.licenseServer = "lic1:1700";
        settings.registrationWaitMilliseconds = 0;
        settings.callbacks.getRunningProcesses = [made](std::vector<RunningProcess>& list) {
            list = made->host;
            return true;
        };
        settings.callbacks.initGetActivityData = [](int, const std::string&, const std::string&,
                                                    const std::string&) { return true; };
        settings.callbacks.getActivityData = [](int, ActivitySample& sample) {
            sample = {0, SAMPLE_OK, 0, 0, 2, 5000};
            return true;
        };
        settings.callbacks.runDisabler = [made](int, const std::string&, const std::string&,
                                                const std::string& argument, std::string&) {
            made->launches.push_back(argument);
            return true;
        };
        require(made->analyzer.init(settings));
        return made;
    }();
    return *instance;
}

// A request line ends at a line feed, loses its carriage returns and its blanks at both ends.
bool lineCarries(const std::string& path) {
    return path.find_first_of("\r\n") == std::string::npos &&
           static_cast<unsigned char>(path.back()) > ' ';
}

std::string readAll(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// The freeze log only grows from run to run; its own targets read it.
void removeRunFiles() {
    for (const auto& entry : std::filesystem::directory_iterator(FuzzSupport::privateFolder())) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("freeze_fuzz"))
            std::filesystem::remove(entry.path());
    }
    for (const auto& entry :
         std::filesystem::directory_iterator(FuzzSupport::privateFolder() + "work"))
        std::filesystem::remove(entry.path());
}

} // namespace

// The input holds the executables' paths below /opt/, separated by NULs, one per process: the
// monitor writes each into a terminate request, and the Disabler, which ends and restarts the
// programs by them, must read it back as the monitor meant it. A path that no request line can
// carry sends no request.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool verbose = (setDebugLevel(2), true);
    (void)verbose;
    Analyzer& state = analyzer();
    state.host.clear();
    state.launches.clear();
    auto& table = state.analyzer.status().table();
    table.clear();

    std::vector<std::string> paths;
    for (std::string rest = FuzzSupport::text(data, size);
         !rest.empty() && paths.size() < maximumProcesses;) {
        auto [name, after] = FuzzSupport::splitAtNul(rest);
        paths.push_back("/opt/" + name);
        rest = std::move(after);
    }
    if (paths.empty())
        return 0;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const int pid = firstPid + static_cast<int>(i);
        state.host.push_back({pid,
                              normaliseExecutable(paths[i]),
                              "",
                              "",
                              "root",
                              "\\\\ws\\root",
                              {},
                              0,
                              "",
                              paths[i]});
        table[pid] = {STATE_ACTIVE, DateTime().seconds() - 9000};
    }

    require(state.analyzer.run(60) == static_cast<int>(paths.size()));
    // Each process is an item of its own, with a request of its own.
    require(state.launches.size() <= paths.size());
    std::vector<std::string> texts;
    for (const std::string& argument : state.launches) {
        require(argument.size() > 2 && argument.front() == '"' && argument.back() == '"');
        texts.push_back(readAll(argument.substr(1, argument.size() - 2)));
    }
    removeRunFiles();

    std::vector<bool> seen(paths.size(), false);
    for (const std::string& text : texts) {
        const ParsedRequest request = parseRequest(text);
        require(request.accepted());
        require(request.chain == std::vector{ActionType::TERMINATE, ActionType::TERMINATE_END});
        const DisableEvent& event = *request.event;
        require(event.reference == "solver" && event.timeoutSeconds == 30);
        require(event.restartCommands.empty() && event.licenses.empty());
        require(request.settings.serverHost == "lic1" && request.settings.serverPort == 1700);
        require(event.processes.size() == 1);
        const std::size_t index = static_cast<std::size_t>(event.processes[0].pid - firstPid);
        require(index < paths.size() && !seen[index]);
        seen[index] = true;
        require(event.processes[0].commandLine == paths[index]);

        const RequestSummary summary = readRequest(text);
        require(summary.application == "solver" && summary.method == "term");
        require(summary.processes == std::vector{std::to_string(firstPid + index)});
    }
    // A process goes without a request only when its path cannot be written as it is.
    for (std::size_t i = 0; i < paths.size(); ++i)
        require(seen[i] || !lineCarries(paths[i]));
    return 0;
}
