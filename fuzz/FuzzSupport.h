#pragma once

#include "Logger/LogMessenger.h"
#include "Logger/Logger.h"
#include "System/CountedHandle.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>

namespace FuzzSupport {

// A violated property must stop the run so that libFuzzer keeps the input.
inline void require(bool holds) {
    if (!holds)
        __builtin_trap();
}

inline std::string text(const std::uint8_t* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

// The input cut at its first NUL: the head and what follows, for targets that take two texts.
inline std::pair<std::string, std::string> splitAtNul(const std::string& input) {
    const auto nul = input.find('\0');
    if (nul == std::string::npos)
        return {input, std::string()};
    return {input.substr(0, nul), input.substr(nul + 1)};
}

// A folder of this process alone under TMPDIR, created once: files planted by others in a
// shared folder must not be what a target reads.
inline const std::string& privateFolder() {
    // Never destroyed: the handler at exit still needs it.
    static const std::string* const folder = [] {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "torvane-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(privateFolder(), ignored);
        });
        return new std::string(pattern + "/");
    }();
    return *folder;
}

// Writes the text to the named file of the private folder, reused from one input to the next.
inline std::string writeInput(const std::string& name, std::string_view content) {
    const std::string path = privateFolder() + name;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    file.close();
    require(file.good());
    return path;
}

// Discards every record: the targets exercise the formatting, not a sink.
class DiscardingMessenger : public Quorix::LogMessenger {
public:
    bool write(const std::string&) override { return true; }
};

inline Quorix::CountedHandle<Quorix::Logger> quietLogger() {
    static const auto logger = Quorix::CountedHandle<Quorix::Logger>::make(
        21, Quorix::CountedHandle<DiscardingMessenger>::make());
    return logger;
}

} // namespace FuzzSupport
