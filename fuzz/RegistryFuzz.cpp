#include "FuzzSupport.h"

#include "System/Registry.h"

#include <cstdlib>
#include <filesystem>

using namespace Quorix;
using FuzzSupport::require;

namespace {

constexpr std::size_t valueCount = 8;
constexpr std::size_t maximumExpanded = 4096;

const std::string& keyFolder() {
    static const std::string folder = [] {
        const std::string store = FuzzSupport::privateFolder() + "registry";
        require(::setenv("QUORIX_REGISTRY", store.c_str(), 1) == 0);
        const std::string key = store + "/HKEY_LOCAL_MACHINE/SOFTWARE/Quorix/Resources/";
        std::filesystem::create_directories(key);
        return key;
    }();
    return folder;
}

std::string valueName(std::size_t index) {
    return std::string(1, static_cast<char>('A' + index));
}

// The value as stored: the type line, then the data with its final line feed taken off.
struct Stored {
    bool present = false;
    bool text = false; // a type that reads as a string
    std::string data;
};

Stored storedOf(const std::string& file) {
    Stored stored;
    stored.present = true;
    std::string rest = file;
    const auto end = rest.find('\n');
    const std::string type = rest.substr(0, end);
    stored.data = end == std::string::npos ? std::string() : rest.substr(end + 1);
    stored.text = type == "REG_SZ" || type == "REG_EXPAND_SZ" || type == "REG_MULTI_SZ";
    if (!stored.data.empty() && stored.data.back() == '\n')
        stored.data.pop_back();
    if (type == "REG_MULTI_SZ")
        for (char& c : stored.data)
            if (c == '\n')
                c = '\0';
    while (!stored.data.empty() && stored.data.back() == '\0')
        stored.data.pop_back();
    return stored;
}

} // namespace

// The input is the files of the values A to H, separated by NULs; an empty one is missing.
// Values refer to each other with '${name}': every read ends, within the size bound, a value
// without references reads as stored, and a value's reference to itself stays as written.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& folder = keyFolder();
    std::string rest = FuzzSupport::text(data, size);
    Stored stored[valueCount];
    for (std::size_t i = 0; i < valueCount; ++i) {
        auto [file, after] = FuzzSupport::splitAtNul(rest);
        rest = std::move(after);
        const std::string path = folder + valueName(i);
        std::filesystem::remove(path);
        if (file.empty())
            continue;
        FuzzSupport::writeInput(
            "registry/HKEY_LOCAL_MACHINE/SOFTWARE/Quorix/Resources/" + valueName(i), file);
        stored[i] = storedOf(file);
    }

    for (std::size_t i = 0; i < valueCount; ++i) {
        std::string text;
        const int result = readRegistryString(valueName(i), text);
        if (!stored[i].present) {
            require(result == REGISTRY_MISSING);
            continue;
        }
        if (!stored[i].text) {
            require(result == REGISTRY_WRONG_TYPE);
            continue;
        }
        require(result == REGISTRY_OK);
        const std::string& raw = stored[i].data;
        require(text.size() <= std::max(raw.size(), maximumExpanded));
        if (raw.find("${") == std::string::npos)
            require(text == raw);
        if (raw.find("${" + valueName(i) + "}") != std::string::npos)
            require(text.find("${" + valueName(i) + "}") != std::string::npos);
        std::string again;
        require(readRegistryString(valueName(i), again) == REGISTRY_OK && again == text);
    }
    return 0;
}
