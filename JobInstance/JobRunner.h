#pragma once

#include "Time/TimeSpan.h"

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
};

// Collects the program's standard output until it ends or the limit passes; a program still
// running then (even one that closed its output) is asked to close, then killed: RUN_STOPPED.
int runAndCapture(const std::string& program, const std::string& arguments, const TimeSpan& limit,
                  std::string& output, int& exitCode);

int runAndWait(const std::string& program, const std::string& arguments, const TimeSpan& limit,
               int& exitCode);

// Runs the program through the installation's helper InstallDir/bin/exec, which leaves the
// program's output in outputFile; the file is then read and deleted.
int runThroughExecWrapper(const std::string& outputFile, const std::string& program,
                          const std::string& arguments, int& exitCode, std::string& output,
                          const TimeSpan& limit);

} // namespace Quorix
