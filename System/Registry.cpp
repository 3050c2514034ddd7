/*
 * Reads and writes the resource values of the current root through RegistryStore, expanding
 * '${name}' references in string reads. readExpanded and expandReferences call each other; one
 * Expansion per top-level read carries the chain of names being expanded and the reads so far,
 * which bound depth, loops and fan-out. The root is a process-wide string behind a mutex, read
 * anew by each call.
 */
#include "System/Registry.h"

#include "System/RegistryStore.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace Quorix {

namespace {

const char* const rootNames[] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE",
                                 "HKEY_USERS", "HKEY_CURRENT_CONFIG"};

std::mutex rootGuard;
std::string currentRoot = "HKEY_LOCAL_MACHINE";

// References deeper than this count as a loop.
constexpr std::size_t maximumReferenceDepth = 16;
// References that fan out grow exponentially: past these bounds a reference counts as a loop.
constexpr std::size_t maximumExpandedSize = 4096;
// Counts every store read of one top-level read, the first included, so at most 63 references are
// read for it.
constexpr int maximumReads = 64;

// One top-level read with its references.
struct Expansion {
    // Names being expanded right now, outermost first.
    std::vector<std::string> chain;
    int reads = 0;
};

int readExpanded(const std::string& valueName, std::string& text, Expansion& expansion,
                 bool& looped);

// Replaces each '${name}' whose value can be read without running into a loop.
void expandReferences(std::string& text, Expansion& expansion, bool& looped) {
    std::size_t scan = 0;
    for (;;) {
        const auto open = text.find("${", scan);
        // At least two characters (a name and '}') must follow '${', otherwise no reference
        // remains.
        if (open == std::string::npos || open + 3 >= text.size())
            return;
        const auto close = text.find('}', open + 2);
        if (close == std::string::npos)
            return;
        const std::string name = text.substr(open + 2, close - open - 2);
        std::string value;
        bool innerLooped = false;
        const int result = readExpanded(name, value, expansion, innerLooped);
        // The new length is the text less the reference plus the value: the 6-character '${abc}'
        // in a 4000-character text replaced by 200 characters gives 4194, over 4096, so it stays.
        if (result == REGISTRY_OK &&
            text.size() - (close - open + 1) + value.size() > maximumExpandedSize)
            innerLooped = true;
        if (result != REGISTRY_OK || innerLooped) {
            looped = looped || innerLooped;
            scan = close + 1;
            continue;
        }
        text.replace(open, close - open + 1, value);
        // Scanning resumes after the inserted value, which is already expanded.
        scan = open + value.size();
    }
}

int readExpanded(const std::string& valueName, std::string& text, Expansion& expansion,
                 bool& looped) {
    std::vector<std::string>& chain = expansion.chain;
    // A loop is reported as MISSING, which makes the caller leave the reference as written.
    if (chain.size() >= maximumReferenceDepth || expansion.reads >= maximumReads ||
        std::find(chain.begin(), chain.end(), valueName) != chain.end()) {
        looped = true;
        return REGISTRY_MISSING;
    }
    ++expansion.reads;
    RegistryStore::Type type;
    std::string data;
    const int result = RegistryStore::read(registryRoot(), valueName, type, data);
    if (result != REGISTRY_OK)
        return result;
    if (type != RegistryStore::Type::String && type != RegistryStore::Type::ExpandString &&
        type != RegistryStore::Type::MultiString)
        return REGISTRY_WRONG_TYPE;
    // Only trailing NULs go; the NULs joining a multi-string's parts stay.
    while (!data.empty() && data.back() == '\0')
        data.pop_back();
    // A name is on the chain only while its own references expand, so '${a}${a}' expands both.
    chain.push_back(valueName);
    expandReferences(data, expansion, looped);
    chain.pop_back();
    text = data;
    return REGISTRY_OK;
}

} // namespace

int readRegistryString(const std::string& valueName, std::string& text) {
    Expansion expansion;
    bool looped = false;
    return readExpanded(valueName, text, expansion, looped);
}

int readRegistryInteger(const std::string& valueName, std::int32_t& value) {
    RegistryStore::Type type;
    std::string data;
    const int result = RegistryStore::read(registryRoot(), valueName, type, data);
    if (result != REGISTRY_OK)
        return result;
    if (type != RegistryStore::Type::DWord)
        return REGISTRY_WRONG_TYPE;
    errno = 0;
    char* end = nullptr;
    // The text is decimal; values from INT32_MIN to UINT32_MAX are kept bit for bit, so
    // "4294967295" becomes -1.
    const long long number = std::strtoll(data.c_str(), &end, 10);
    if (errno != 0 || end == data.c_str() || number < INT32_MIN || number > UINT32_MAX)
        return REGISTRY_WRONG_TYPE;
    value = static_cast<std::int32_t>(static_cast<std::uint32_t>(number));
    return REGISTRY_OK;
}

int writeRegistryString(const std::string& valueName, const std::string& text) {
    return RegistryStore::write(registryRoot(), valueName, RegistryStore::Type::String, text);
}

int writeRegistryInteger(const std::string& valueName, std::int32_t value) {
    return RegistryStore::write(registryRoot(), valueName, RegistryStore::Type::DWord,
                                std::to_string(value));
}

bool setRegistryRoot(const std::string& rootName) {
    if (std::find(std::begin(rootNames), std::end(rootNames), rootName) == std::end(rootNames))
        return false;
    std::lock_guard<std::mutex> hold(rootGuard);
    currentRoot = rootName;
    return true;
}

std::string registryRoot() {
    std::lock_guard<std::mutex> hold(rootGuard);
    return currentRoot;
}

} // namespace Quorix
