#pragma once

#include <string>
#include <vector>

namespace QuorixTest {

struct ProgramResult {
    int exitCode = -1;  // -1 when the program did not exit normally
    std::string output; // standard output and standard error together
};

// Runs a program to its end with the given arguments; the environment is this process's.
ProgramResult runProgram(const std::string& path, const std::vector<std::string>& arguments,
                         const std::string& outputFile);

// The same in two steps: start, then wait for the end (for a test that signals the program).
// ownGroup: the program leads a process group of its own, as one started by the library does.
int startProgram(const std::string& path, const std::vector<std::string>& arguments,
                 const std::string& outputFile, bool ownGroup = false);
ProgramResult waitForProgram(int pid, const std::string& outputFile);

} // namespace QuorixTest
