/*
 * Builds a temporary installation tree and points the registry, runtime and user runtime
 * environment variables into it. It then copies the message catalogues and sample files from
 * SOURCE_ETC, writes a one-line shell script as the disabler program, and sets two registry
 * values. Finally it writes the sample configuration with its absolute folders rewritten to
 * folders inside the tree. Tests edit configuration and call writeConfiguration, or call
 * removeLine, which rewrites the file itself. The destructor unsets the three environment
 * variables.
 */
#pragma once

#include "support/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace QuorixTest {

// A throw-away installation: registry, runtime folder, configuration from the sample in etc/
// with its folders moved here, message catalogues, and a stand-in Disabler program.
class Installation : public TempDir {
public:
    // The folders are created first because the copies, the script and the configuration are all
    // written into them.
    Installation() {
        namespace fs = std::filesystem;
        for (const char* folder : {"etc/LogMessages", "tmp", "log", "startup", "opt/bin",
                                   "registry", "run", "user", "state"})
            fs::create_directories(path() / folder);
        ::setenv("QUORIX_REGISTRY", (*this / "registry").c_str(), 1);
        ::setenv("QUORIX_RUNTIME_DIR", (*this / "run").c_str(), 1);
        ::setenv("QUORIX_USER_RUNTIME_ROOT", (*this / "user").c_str(), 1);
        for (const auto& entry : fs::directory_iterator(std::string(SOURCE_ETC) + "/LogMessages"))
            fs::copy_file(entry.path(), path() / "etc/LogMessages" / entry.path().filename());
        for (const char* sample : {"counternames.map", "torvane.rules", "primetime.txt"})
            fs::copy_file(std::string(SOURCE_ETC) + "/" + sample, path() / "etc" / sample);
        // The file holds only an interpreter line, enough for code that checks that the program
        // exists.
        std::ofstream(path() / "opt/bin/disabler") << "#!/bin/sh\n";
        setRegistry("StartupLogDir", "REG_SZ", (*this / "startup"));
        setRegistry("StartupDebugLevel", "REG_DWORD", "1");
        configuration = sampleConfiguration();
        writeConfiguration();
    }
    ~Installation() {
        ::unsetenv("QUORIX_REGISTRY");
        ::unsetenv("QUORIX_RUNTIME_DIR");
        ::unsetenv("QUORIX_USER_RUNTIME_ROOT");
    }

    // Each value is one file under the key folder: its type on the first line, its value on the
    // second. For example, setRegistry("StartupDebugLevel", "REG_DWORD", "1") writes
    // "REG_DWORD\n1\n".
    void setRegistry(const std::string& name, const std::string& type, const std::string& value) {
        const auto key = path() / "registry/HKEY_LOCAL_MACHINE/SOFTWARE/Quorix/Resources";
        std::filesystem::create_directories(key);
        std::ofstream(key / name) << type << "\n" << value << "\n";
    }

    // Drops every line of the configuration that holds the text.
    void removeLine(const std::string& text) {
        // Each kept line gets a "\n" appended, so a configuration that lacks a final line end
        // gains one.
        std::istringstream lines(configuration);
        std::string kept;
        for (std::string line; std::getline(lines, line);)
            if (line.find(text) == std::string::npos)
                kept += line + "\n";
        configuration = kept;
        writeConfiguration();
    }

    // Replaces torvane.conf entirely with the current text; edits to configuration reach the file
    // only through this call.
    void writeConfiguration() { std::ofstream(*this / "etc/torvane.conf") << configuration; }

    // The path is relative to the installation root; the result is empty when the file cannot be
    // opened.
    std::string read(const std::string& relative) const { return readFile(path() / relative); }

    std::string configuration;

private:
    std::string sampleConfiguration() const {
        std::string text = readFile(std::string(SOURCE_ETC) + "/torvane.conf");
        replaceAll(text, "/etc/quorix", (*this / "etc"));
        replaceAll(text, "/var/tmp/quorix", (*this / "tmp"));
        replaceAll(text, "/var/lib/quorix", (*this / "state"));
        replaceAll(text, "/var/log/quorix", (*this / "log"));
        replaceAll(text, "/opt/quorix", (*this / "opt"));
        return text;
    }

    static std::string readFile(const std::filesystem::path& absolute) {
        std::ifstream file(absolute, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(file)), {});
    }

    static void replaceAll(std::string& text, const std::string& from, const std::string& to) {
        // The search resumes at at + to.size(), just past the inserted text, so a replacement that
        // itself contains from is not replaced again and the loop ends.
        for (auto at = text.find(from); at != std::string::npos;
             at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    }
};

} // namespace QuorixTest
