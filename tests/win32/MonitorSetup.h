#pragma once

// Windows only: a throw-away installation of the monitor and the programs a run talks to.
#include "JobInstance/JobRunner.h"
#include "System/Registry.h"
#include "Time/TimeSpan.h"

#include "support/TempDir.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace QuorixTest {

// The build's paths are the host's; Wine finds them on the current drive with '\' between.
inline std::string windowsPath(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

// Registry values under HKEY_LOCAL_MACHINE (Wine's private prefix), the runtime folders, the
// configuration from the sample in etc/ with its folders moved here, the message catalogues and
// a stand-in Disabler file. The registry key goes with the object.
class WindowsInstallation : public TempDir {
public:
    WindowsInstallation() {
        namespace fs = std::filesystem;
        for (const char* folder :
             {"etc\\LogMessages", "tmp", "log", "startup", "opt\\bin", "run", "user", "state"})
            fs::create_directories(at(folder));
        ::setenv("QUORIX_RUNTIME_DIR", at("run").c_str(), 1);
        ::setenv("QUORIX_USER_RUNTIME_ROOT", at("user").c_str(), 1);
        const std::string etc = windowsPath(SOURCE_ETC);
        for (const auto& entry : fs::directory_iterator(etc + "\\LogMessages"))
            fs::copy_file(entry.path(),
                          at("etc\\LogMessages\\" + entry.path().filename().string()));
        for (const char* sample : {"counternames.map", "torvane.rules", "primetime.txt"})
            fs::copy_file(etc + "\\" + sample, at(std::string("etc\\") + sample));
        std::ofstream(at("opt\\bin\\disabler")) << "";
        registryWritten_ =
            Quorix::writeRegistryString("StartupLogDir", at("startup")) == Quorix::REGISTRY_OK &&
            Quorix::writeRegistryInteger("StartupDebugLevel", 1) == Quorix::REGISTRY_OK;
        configuration = sampleConfiguration(etc);
        writeConfiguration();
    }
    ~WindowsInstallation() {
        removeRegistryKey();
        ::unsetenv("QUORIX_RUNTIME_DIR");
        ::unsetenv("QUORIX_USER_RUNTIME_ROOT");
    }

    bool registryWritten() const { return registryWritten_; }

    // The path of a file or folder in the installation, '\' between the parts.
    std::string at(const std::string& relative) const {
        return (path() / relative).make_preferred().string();
    }

    std::string read(const std::string& relative) const {
        std::ifstream file(at(relative), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(file)), {});
    }

    void writeConfiguration() { std::ofstream(at("etc\\torvane.conf")) << configuration; }

    std::string configuration;

private:
    std::string sampleConfiguration(const std::string& etc) const {
        std::ifstream file(etc + "\\torvane.conf", std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(file)), {});
        const std::pair<const char*, const char*> moved[] = {
            {"/etc/quorix", "etc"},     {"/var/tmp/quorix", "tmp"}, {"/var/lib/quorix", "state"},
            {"/var/log/quorix", "log"}, {"/opt/quorix", "opt"},
        };
        for (const auto& [from, to] : moved) {
            // A quoted value takes '\\' for one '\'.
            std::string quoted;
            for (const char c : at(to))
                quoted += c == '\\' ? std::string("\\\\") : std::string(1, c);
            for (auto found = text.find(from); found != std::string::npos;
                 found = text.find(from, found + quoted.size()))
                text.replace(found, std::string(from).size(), quoted);
        }
        return text;
    }

    static void removeRegistryKey();

    bool registryWritten_ = false;
};

// Programs started for a test and ended with it.
class WindowsChildren {
public:
    WindowsChildren() = default;
    ~WindowsChildren();
    WindowsChildren(const WindowsChildren&) = delete;
    WindowsChildren& operator=(const WindowsChildren&) = delete;

    // The process id, 0 when it could not be started.
    int start(const std::string& program, const std::vector<std::string>& arguments);

    // Runs a copy of the given program under the path, so that the copy's executable is the
    // process's.
    int startCopy(const std::string& original, const std::string& path,
                  const std::vector<std::string>& arguments) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::filesystem::copy_file(original, path,
                                   std::filesystem::copy_options::overwrite_existing);
        return start(path, arguments);
    }

private:
    std::vector<std::pair<int, void*>> processes_; // id and process handle
};

// Whether the named pipe \\.\pipe\NAME takes connections within the bound.
bool pipeIsListening(const std::string& name, int boundMilliseconds);

// Whether a writer's handle on a mailslot tells the mailslot's owner, which the library checks
// before it sends to an account's mailslot.
bool mailslotsTellTheirOwner();

struct Finished {
    int runResult = -1; // Quorix::RUN_FINISHED when the program ended by itself
    int exitCode = -1;
    std::string output;
};

// Runs a program to its end, or stops it after the bound.
inline Finished runProgram(const std::string& program, const std::vector<std::string>& arguments,
                           int boundSeconds = 60) {
    std::string line;
    for (const auto& argument : arguments)
        line += (line.empty() ? "\"" : " \"") + argument + "\"";
    Finished result;
    result.runResult = Quorix::runAndCapture(program, line, Quorix::TimeSpan(boundSeconds),
                                             result.output, result.exitCode);
    return result;
}

} // namespace QuorixTest
