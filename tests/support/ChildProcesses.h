#pragma once

#include <chrono>
#include <csignal>
#include <filesystem>
#include <grp.h>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace QuorixTest {

// Programs started for a test and ended with it: stand-ins for the applications a site runs.
class ChildProcesses {
public:
    ~ChildProcesses() {
        for (const pid_t pid : pids_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // Runs a copy of sleep(1) under the given path, so that its executable is that path.
    pid_t startCopyOfSleep(const std::filesystem::path& path) {
        if (!std::filesystem::exists(path)) {
            std::filesystem::create_directories(path.parent_path());
            std::filesystem::copy_file("/bin/sleep", path);
        }
        return start(path.string(), {"300"});
    }

    pid_t start(const std::string& program, const std::vector<std::string>& arguments) {
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
            return 0;
        pids_.push_back(pid);
        return pid;
    }

    // The same as the given account.
    pid_t startAs(uid_t uid, gid_t gid, const std::string& program,
                  const std::vector<std::string>& arguments) {
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 &&
                ::setresuid(uid, uid, uid) == 0)
                ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        if (pid > 0)
            pids_.push_back(pid);
        return pid > 0 ? pid : 0;
    }

    void stop(pid_t pid, int signal = SIGKILL) {
        ::kill(pid, signal);
        ::waitpid(pid, nullptr, 0);
        std::erase(pids_, pid);
    }

    // The child's wait status once it has ended by itself, within the bound; it is then no
    // longer this object's.
    std::optional<int> waitForEnd(pid_t pid, std::chrono::milliseconds bound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (int status = 0;;) {
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                std::erase(pids_, pid);
                return status;
            }
            if (done < 0 || std::chrono::steady_clock::now() > deadline)
                return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

private:
    std::vector<pid_t> pids_;
};

} // namespace QuorixTest
