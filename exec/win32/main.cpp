// The Windows half of exec: exec "PROGRAM" -f "OUTFILE" ARGS...
// Runs PROGRAM with ARGS, writes its standard output and standard error to OUTFILE and exits
// with the program's exit code (127 when it cannot be started, 2 for a wrong command line).
// Whoever stops this helper ends the program too when both run in its job object, as
// ProcessInstance starts them.
#include "System/win32/WinSupport.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int usageError = 2;
constexpr int cannotStart = 127;

int usage() {
    std::fputs("Usage: exec PROGRAM -f OUTFILE [ARGUMENTS...]\n"
               "Runs PROGRAM, writes its output to OUTFILE and exits with its exit code.\n",
               stderr);
    return usageError;
}

void writeText(HANDLE file, const std::string& text) {
    DWORD written = 0;
    ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && (!std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "--help"))) {
        usage();
        return 0;
    }
    if (argc < 4 || std::strcmp(argv[2], "-f") != 0)
        return usage();
    const char* program = argv[1];
    const char* outputFile = argv[3];

    // The output file belongs to the caller: never write through a link planted in its place.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE output =
        ::CreateFileA(outputFile, GENERIC_WRITE, FILE_SHARE_READ, &inherit, OPEN_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    BY_HANDLE_FILE_INFORMATION information{};
    if (output == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(output, &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || !::SetEndOfFile(output)) {
        std::fprintf(stderr, "exec: cannot write %s: error %lu\n", outputFile, ::GetLastError());
        if (output != INVALID_HANDLE_VALUE)
            ::CloseHandle(output);
        return cannotStart;
    }
    std::string commandLine = Quorix::Win::quotedArgument(program);
    for (int i = 4; i < argc; ++i)
        commandLine += " " + Quorix::Win::quotedArgument(argv[i]);

    SECURITY_ATTRIBUTES nothing{sizeof nothing, nullptr, TRUE};
    const HANDLE input = ::CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       &nothing, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = output;
    startup.hStdError = output;
    PROCESS_INFORMATION started{};
    const BOOL made = ::CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE,
                                       CREATE_NO_WINDOW, nullptr, nullptr, &startup, &started);
    const DWORD error = made ? 0 : ::GetLastError();
    if (input != INVALID_HANDLE_VALUE)
        ::CloseHandle(input);
    if (!made) {
        writeText(output, "exec: cannot start " + std::string(program) + ": error " +
                              std::to_string(error) + "\r\n");
        ::CloseHandle(output);
        return cannotStart;
    }
    ::CloseHandle(output);
    ::CloseHandle(started.hThread);
    ::WaitForSingleObject(started.hProcess, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(started.hProcess, &code);
    ::CloseHandle(started.hProcess);
    return static_cast<int>(code);
}
