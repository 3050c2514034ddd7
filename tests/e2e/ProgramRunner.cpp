#include "ProgramRunner.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace QuorixTest {

int startProgram(const std::string& path, const std::vector<std::string>& arguments,
                 const std::string& outputFile, bool ownGroup) {
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (ownGroup) {
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    }
    pid_t pid = 0;
    const int spawned =
        posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : 0;
}

ProgramResult waitForProgram(int pid, const std::string& outputFile) {
    ProgramResult result;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    std::ifstream file(outputFile);
    std::ostringstream text;
    text << file.rdbuf();
    result.output = text.str();
    return result;
}

ProgramResult runProgram(const std::string& path, const std::vector<std::string>& arguments,
                         const std::string& outputFile) {
    const int pid = startProgram(path, arguments, outputFile);
    if (pid == 0)
        return {};
    return waitForProgram(pid, outputFile);
}

} // namespace QuorixTest
