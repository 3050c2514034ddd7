// exec "PROGRAM" -f "OUTFILE" ARGS...
// Runs PROGRAM with ARGS, writes its standard output and standard error to OUTFILE and exits
// with the program's exit code (127 when it cannot be started, 2 for a wrong command line).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr int usageError = 2;

volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int) {
    stopRequested = 1;
}
constexpr int cannotStart = 127;

const char* const usage =
    "Usage: exec PROGRAM -f OUTFILE [ARGUMENTS...]\n"
    "Runs PROGRAM with ARGUMENTS (no shell), writes its standard output and standard error to\n"
    "OUTFILE and exits with its exit code. The Disabler runs the licence managers' tools\n"
    "through it as <InstallDir>/bin/exec. A SIGTERM is passed on to PROGRAM.\n"
    "  -f OUTFILE  file for the program's output, made mode 0600, never through a link\n"
    "  -h, --help  this text\n"
    "Exit codes: the program's own, 128+N when signal N ended it, 127 when it cannot be\n"
    "started or OUTFILE cannot be written, 2 for a wrong command line.\n"
    "Files: reads none; writes only OUTFILE.\n";

int usageFailure(const std::string& problem) {
    std::fprintf(stderr, "exec: %s\nUsage: exec PROGRAM -f OUTFILE [ARGUMENTS...]\n",
                 problem.c_str());
    return usageError;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && (!std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "--help"))) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (argc < 2)
        return usageFailure("no PROGRAM given");
    if (argv[1][0] == '-')
        return usageFailure(std::string("unknown option ") + argv[1]);
    if (argc < 3 || std::strcmp(argv[2], "-f") != 0)
        return usageFailure(std::string("-f OUTFILE must follow PROGRAM, not ") +
                            (argc < 3 ? "nothing" : argv[2]));
    if (argc < 4)
        return usageFailure("-f needs a value");
    const char* program = argv[1];
    const char* outputFile = argv[3];

    // The output file belongs to the caller: never write through a link planted in its place.
    const int output =
        ::open(outputFile, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (output < 0) {
        std::fprintf(stderr, "exec: cannot write %s: %s\n", outputFile, std::strerror(errno));
        return cannotStart;
    }
    std::vector<char*> arguments{const_cast<char*>(program)};
    for (int i = 4; i < argc; ++i)
        arguments.push_back(argv[i]);
    arguments.push_back(nullptr);

    // A stop request is passed on and the program's end awaited, so that whoever stops this
    // helper does not leave the program running behind it. The program starts with the
    // default action again.
    struct sigaction onStop {};
    onStop.sa_handler = requestStop;
    sigemptyset(&onStop.sa_mask);
    ::sigaction(SIGTERM, &onStop, nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output, STDERR_FILENO);
    pid_t child = 0;
    const int error = posix_spawnp(&child, program, &actions, nullptr, arguments.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        dprintf(output, "exec: cannot start %s: %s\n", program, std::strerror(error));
        ::close(output);
        return cannotStart;
    }
    ::close(output);
    bool passedOn = false;
    int status = 0;
    for (;;) {
        if (stopRequested && !passedOn) {
            ::kill(child, SIGTERM);
            passedOn = true;
        }
        if (::waitpid(child, &status, 0) >= 0 || errno != EINTR)
            break;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}
