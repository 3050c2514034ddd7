#pragma once

#include "File/FilePlain.h"
#include "Logger/LoggerUnit.h"
#include "System/CountedHandle.h"
#include "Torvane/PrimeTimeTable.h"
#include "Torvane/RulesSet.h"

#include <map>
#include <memory>
#include <string>

namespace Quorix {

// The record of what each run saw and decided: one line per examined item, process and
// feature, under a header per run, in hourly files "<path>-<UTC date>T<hour>.temp" that become
// ".data" once their hour is over. The run hands values by field id and commits with field 0.
class FreezeLog {
public:
    enum Field {
        TYPE = 0,
        USER = 2,
        PROCESS = 3,
        TRIGGERED = 4,
        KEYBOARD = 5,
        MOUSE = 6,
        CPU = 7,
        IO = 8,
        WEIGHT = 9,
        IDLE = 10,
        PRIORITY = 11,
        DISABLE = 12,
        RULE = 13,
        PRODUCT = 14,
        FEATURE = 15,
        METHOD = 16,
    };

    struct RunInfo {
        int runNumber = 0;
        int interval = 0;
        std::string host;
        std::string os;
        std::string arch;
    };

    FreezeLog(CountedHandle<LoggerUnit> log, const std::string& configuredPath,
              PrimeTimeTable& primeTime);

    void startRun(const RunInfo& run);
    // The application whose record is being built: its handle and licence manager fill two columns.
    void setCurrentApplication(const Application* application) { application_ = application; }
    // Stores a field; field 0 writes the record with its type word ("clear" drops it).
    void field(int id, const std::string& text);
    std::string& decisionText() { return decisionText_; }

    std::string currentPath() const;
    // Turns every other ".temp" file of the log into ".data".
    void finish(const std::string& current);
    void close();

    bool failed() const { return failed_; }
    bool finished() const { return finished_; }

private:
    void commit(const std::string& type);
    bool openFor(const std::string& path);
    void writeRunHeader();
    void writeRows(const std::string& type);
    void writeLine(const std::string& line);
    std::string pending(int id) const;

    CountedHandle<LoggerUnit> log_;
    std::string configuredPath_;
    PrimeTimeTable& primeTime_;
    RunInfo run_;
    const Application* application_ = nullptr;
    std::map<int, std::string> pending_;
    std::string decisionText_;
    std::unique_ptr<FilePlain> file_;
    std::string block_; // the record being made, written at once
    bool failed_ = false;
    bool finished_ = false;
    std::string finishedFor_;
};

} // namespace Quorix
