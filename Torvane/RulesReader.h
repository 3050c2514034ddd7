#pragma once

#include "File/FilePlain.h"
#include "Logger/LoggerUnit.h"
#include "Torvane/RulesSet.h"

#include <string>

namespace Quorix {

// Who the monitor runs as and where, lower-cased; blocks of the rules file may be limited to
// some hosts, users, operating systems and architectures.
struct Identity {
    std::string host;
    std::string os;
    std::string arch;
    std::string user;
};

// Reads the rules file: sections "global", "applications", "priorities" and "rules", each
// opened by "BEGIN<name>" and closed by "END". Faulty lines are logged and skipped; only an
// unknown method or licence manager, or a file that ends inside a section, fails the read.
class RulesReader {
public:
    enum Result { READ, UNCHANGED, FAILED };

    RulesReader(const std::string& path, const Identity& identity, LoggerUnit& log,
                RulesSet& rules);

    // A file whose last write is the one read before in this process is not read again.
    Result read();

private:
    struct Block {
        Application application;
        bool ignored = false;
        int counter = 0;
        std::vector<std::string> identityLines; // its user= and host= lines
    };

    bool nextLine(std::string& line);
    bool readGlobalSection();
    bool readApplicationsSection();
    bool readPrioritiesSection();
    bool readRulesSection();
    void skipToEnd(const std::string& section);
    bool sectionEndedEarly();

    bool readApplicationKey(const std::string& key, const std::string& value, Block& block);
    bool readDuration(const std::string& key, const std::string& value, int& seconds);
    void closeBlockAtSeparator(Block& block);
    void closeBlockAtEnd(Block& block);
    void storeBlock(Block& block);
    void matchPattern(const std::string& key, const std::string& value, const std::string& name,
                      Block& block);
    void matchPatternList(const std::string& key, const std::string& value, const std::string& name,
                          Block& block);
    void readRuleLine(const std::string& line);
    bool parseTrigger(const std::string& text, const Application& application, Trigger& trigger);

    MessageParams at() const;
    void logUnusedApplications();

    std::string path_;
    Identity identity_;
    LoggerUnit& log_;
    RulesSet& rules_;
    FilePlain file_;
    int lineNumber_ = 0;
    bool globalSeen_ = false;
};

// "12.500" becomes "12.5", "12.0" and "12." become "12", ".00" becomes "0"; other texts stay.
std::string normaliseVersion(const std::string& version);
// Lower-cased, unquoted, every separator made '/' with runs after the first character made one:
// the form in which the processes' executables are matched on every system.
std::string normaliseExecutable(const std::string& value);
// Comma-separated commands; a double-quoted one keeps its quotes and its commas.
std::vector<std::string> splitRestartCommands(const std::string& value);

} // namespace Quorix
