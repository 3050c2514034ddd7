#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace QuorixTest {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quorix-test-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Points QUORIX_RUNTIME_DIR and QUORIX_USER_RUNTIME_ROOT at fresh folders for the life of the
// object.
class RuntimeDir : public TempDir {
public:
    RuntimeDir() {
        ::setenv("QUORIX_RUNTIME_DIR", (*this / "run").c_str(), 1);
        std::filesystem::create_directory(path() / "user");
        ::setenv("QUORIX_USER_RUNTIME_ROOT", (*this / "user").c_str(), 1);
    }
    ~RuntimeDir() {
        ::unsetenv("QUORIX_RUNTIME_DIR");
        ::unsetenv("QUORIX_USER_RUNTIME_ROOT");
    }
};

} // namespace QuorixTest
