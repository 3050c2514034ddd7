#pragma once

// Hand-made freeze-log text for the report tests.

#include "Torvane/FreezeLog.h"

#include <fstream>
#include <string>
#include <vector>

namespace QuorixTest {

// Seconds since 1970 of 2024-03-05 09:00 and 10:00 UTC, the hours of the sample logs.
constexpr long long nine = 1709629200;
constexpr long long ten = 1709632800;

inline std::string header(long long logTime, int round, const std::string& host = "ws12") {
    return "@log-time=" + std::to_string(logTime + 60) +
           "\r\n@primetime=1\r\n@log-version=1.1\r\n" +
           "@log-interval=300\r\n@log-round=" + std::to_string(round) + "\r\n@host=" + host +
           "\r\n@os=linux\r\n@arch=amd64\r\n";
}

inline std::string row(const std::string& pid, const std::string& weight,
                       const std::string& disable, const std::string& type) {
    return "cad:cad:alice:" + pid + ":/opt/cad/bin/cad:flex:lic:CAD:1.5:1:0:0:0.5:0:" + weight +
           ":7200:1:" + disable + ":" + type + ":2\r\n";
}

inline const std::string title = "Quorix Freeze Log\r\n\r\n";
inline const std::string end = "\r\n";

inline void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// One record as the monitor commits it: the processes, one feature, weight 90, a decision text.
inline void commitSampleRecord(Quorix::FreezeLog& log, const std::vector<std::string>& processes,
                               const std::string& disable, const std::string& type) {
    for (const auto& process : processes)
        log.field(Quorix::FreezeLog::PROCESS, process);
    log.field(Quorix::FreezeLog::FEATURE, "CAD\\1.5");
    log.field(Quorix::FreezeLog::WEIGHT, "90");
    log.field(Quorix::FreezeLog::DISABLE, disable);
    log.decisionText() = "# decided\r\n";
    log.field(Quorix::FreezeLog::TYPE, type);
}

} // namespace QuorixTest
