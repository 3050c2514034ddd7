#pragma once

#include "System/Registry.h"
#include "support/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

namespace QuorixTest {

// A throw-away installation that holds only the exec helper: its own registry with InstallDir,
// and bin/exec linked to the built helper.
class ExecInstallation : public TempDir {
public:
    ExecInstallation() {
        ::setenv("QUORIX_REGISTRY", (*this / "registry").c_str(), 1);
        std::filesystem::create_directories(path() / "bin");
        std::filesystem::create_symlink(EXEC_BINARY, path() / "bin/exec");
        EXPECT_EQ(Quorix::writeRegistryString("InstallDir", path().string()), Quorix::REGISTRY_OK);
    }
    ~ExecInstallation() { ::unsetenv("QUORIX_REGISTRY"); }
};

} // namespace QuorixTest
