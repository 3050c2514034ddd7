/*
 * Builds the expected contents from a generation number, so each run of a writer leaves content
 * that differs from the run before it. The table functions give the raw values, and the text
 * functions turn them into the file formats line by line. Because std::map sorts by pid,
 * statusText(2) gives "100\t1\t1000002\n200\t0\t2000002\n302\t2\t2\n". The fixed names, pids and
 * request rules are the same for every generation.
 */
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

// What each generation of fault-writer writes, shared by the writer and the tests that check
// the files it left.
namespace FaultContent {

inline const std::string requestName = "disable-7.request";
inline const std::string freezeLogBase = "freeze_ws12";
inline const std::string agentLogName = "agent.log";
constexpr int disablerPid = 4242;
constexpr int idlePid = 120;

inline const std::string requestRules =
    "BEGINglobal\ndisable-threshold: 10\nEND\nBEGINapplications\nhandle=cad\nexe=/opt/cad\n"
    "timeout=3600\nkeyboard=0 40\nmouse=0 40\ncpu=5 10\ni/o=1000 10\nmethod=suspend\n-\nEND\n"
    "BEGINrules\n1, cad, count>=1\nEND\n";

// pid to (state, since).
inline std::map<int, std::pair<int, int>> statusTable(int generation) {
    // The third pid moves with the generation (301, 302, 303 for generations 1 to 3), so one
    // generation's table never equals another's.
    return {{100, {1, 1000000 + generation}},
            {200, {0, 2000000 + generation}},
            {300 + generation, {2, generation}}};
}

inline std::string statusText(int generation) {
    std::string text;
    for (const auto& [pid, status] : statusTable(generation))
        text += std::to_string(pid) + "\t" + std::to_string(status.first) + "\t" +
                std::to_string(status.second) + "\n";
    return text;
}

inline std::vector<std::pair<std::string, std::string>> replyLines(int generation) {
    // All three entries share one key, and the generation is part of that key, so generation 2
    // gives "cad;proc(10,2)=disabled:susp\n" and two more lines under the same key.
    const std::string key = "cad;proc(10," + std::to_string(generation) + ")";
    return {{key, "disabled:susp"}, {key, "running"}, {key, "disabled:term"}};
}

inline std::string replyText(int generation) {
    std::string text;
    for (const auto& [key, status] : replyLines(generation))
        text += key + "=" + status + "\n";
    return text;
}

inline std::vector<int> freezeLogPids(int generation) {
    // Generation 2 gives 21, 22, 23, in ascending order.
    return {generation * 10 + 1, generation * 10 + 2, generation * 10 + 3};
}

inline std::string logLine(int generation, int number) {
    return "generation " + std::to_string(generation) + " line " + std::to_string(number);
}

// Always four lines, numbered 1 to 4 in order.
inline std::vector<std::string> logLines(int generation) {
    std::vector<std::string> lines;
    for (int number = 1; number <= 4; ++number)
        lines.push_back(logLine(generation, number));
    return lines;
}

} // namespace FaultContent
