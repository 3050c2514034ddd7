#pragma once

#include "Time/TimeSpan.h"

#include <functional>
#include <string>

// Running outside programs to their end, within a time limit. None of these throws.
namespace Quorix {

enum RunResult {
    RUN_FINISHED = 0,
    RUN_NO_PIPE = 1,
    RUN_CANNOT_START = 2,
    RUN_READ_FAILED = 3,
    RUN_CANNOT_STOP = 4,
    RUN_STOPPED = 5,
    RUN_NO_OUTPUT_FILE = 6,
    RUN_CANCELLED = 7, // the caller's cancel check turned true; the program was stopped
};

// Asked at least every 100 ms while a program runs; true stops the program.
using RunCancelled = std::function<bool()>;

// Collects the program's standard output until it ends or the limit passes; a program still
// running then (even one that closed its output) is asked to close, then killed: RUN_STOPPED.
int runAndCapture(const std::string& program, const std::string& arguments, const TimeSpan& limit,
                  std::string& output, int& exitCode);

int runAndWait(const std::string& program, const std::string& arguments, const TimeSpan& limit,
               int& exitCode, const RunCancelled& cancelled = {});

// Runs the program through the installation's helper InstallDir/bin/exec, which leaves the
// program's output in outputFile; the file is then read (never through a link, at most
// maxExecOutputBytes) and deleted.
constexpr std::size_t maxExecOutputBytes = 16 * 1024 * 1024;
int runThroughExecWrapper(const std::string& outputFile, const std::string& program,
                          const std::string& arguments, int& exitCode, std::string& output,
                          const TimeSpan& limit, const RunCancelled& cancelled = {});

} // namespace Quorix
