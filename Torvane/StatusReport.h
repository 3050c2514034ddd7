#pragma once

#include "Torvane/FreezeLogReader.h"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace Quorix {

// A line of the status file "pid TAB state TAB since".
struct SavedState {
    int pid = 0;
    int state = 0;
    std::int64_t since = 0; // seconds since 1970
};

// The lines a run would take, in file order; as for a run, the first line of a pid counts.
std::vector<SavedState> readSavedStates(std::string_view text);

// What a request file is about.
struct RequestSummary {
    std::string application;
    std::string user;
    std::string method;
    std::vector<std::string> processes;
};
RequestSummary readRequest(std::string_view text);

// One reply line as a run reads it: "application;proc(pids)=outcome:detail".
struct ReplyLine {
    std::string application;
    std::string processes;
    std::string outcome;
    std::string detail;
};
std::vector<ReplyLine> readReplyLines(std::string_view text);

// A request or reply file of the shared work folder.
struct ListedFile {
    std::string name;
    std::string owner;
    std::int64_t modified = 0;
    std::string skipped; // why it was not read; empty when it was
    RequestSummary request;
    std::vector<ReplyLine> replies;
    std::size_t moreReplyLines = 0;
};

struct FileListing {
    std::vector<ListedFile> files;
    std::size_t more = 0; // beyond the listed ones
};

// The "disable-*<suffix>" files of the folder: at most limit of them, each read only when it is
// a regular file (no link followed) of at most a capped size. False (errno set) when the folder
// cannot be read.
bool listWorkFiles(const std::string& folder, const std::string& suffix, FileListing& listing,
                   std::size_t limit = 1000);

struct ProcessLine {
    SavedState saved;
    std::optional<FreezeLogRow> lastRun; // the process's first row in the last run logged
};

struct StatusReport {
    std::string configurationFile;
    std::string statusFile;
    bool statusFound = false;
    std::int64_t statusWritten = 0;
    std::string workFolder;
    std::string freezeLogFile; // the newest; empty when there is none
    std::vector<ProcessLine> processes;
    FileListing requests;
    FileListing replies;
};

// "torvane --status [--json] [-c FILE]": the saved states of the last run joined with its
// freeze log, and the request and reply files waiting. 0 when shown, 2 when the configuration
// cannot be used, 1 when a file needed cannot be read.
int showStatus(int argc, const char* const* argv, std::ostream& out, std::ostream& errors);

} // namespace Quorix
