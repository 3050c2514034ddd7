// POSIX half of the registry: a file store under $QUORIX_REGISTRY.
#include "System/RegistryStore.h"

#include "System/Registry.h"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace Quorix::RegistryStore {

namespace {

const char* const resourceKey = "SOFTWARE/Quorix/Resources";

struct TypeName {
    Type type;
    const char* name;
};

// Each value file's first line is one of these names; an unknown name reads as Type::Other, and an
// unlisted type writes as "REG_NONE".
const TypeName typeNames[] = {{Type::String, "REG_SZ"},
                              {Type::ExpandString, "REG_EXPAND_SZ"},
                              {Type::MultiString, "REG_MULTI_SZ"},
                              {Type::DWord, "REG_DWORD"}};

std::string storeRoot() {
    const char* configured = std::getenv("QUORIX_REGISTRY");
    // An empty QUORIX_REGISTRY counts as unset.
    return configured && *configured ? configured : "/etc/quorix/registry";
}

std::string keyFolder(const std::string& root) {
    return storeRoot() + "/" + root + "/" + resourceKey;
}

// A value name is one file name in the key's folder, never a path leading out of it.
bool isPlainName(const std::string& name) {
    // A NUL is refused because c_str() would end the path there.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

Type typeOfName(const std::string& name) {
    for (const auto& entry : typeNames)
        if (name == entry.name)
            return entry.type;
    return Type::Other;
}

const char* nameOfType(Type type) {
    for (const auto& entry : typeNames)
        if (entry.type == type)
            return entry.name;
    return "REG_NONE";
}

bool makeFolders(const std::string& path) {
    // The search starts at 1 so the leading '/' gives no empty first part: "/etc/quorix" makes
    // "/etc" and then "/etc/quorix". The last round, with npos, takes the whole path.
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        struct stat info {};
        if (::stat(part.c_str(), &info) != 0 && ::mkdir(part.c_str(), 0755) != 0)
            return false;
        if (slash == std::string::npos)
            return true;
    }
}

bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        // write may write fewer bytes than asked, so the loop goes on from where it stopped.
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0)
            return false;
        done += static_cast<std::size_t>(written);
    }
    return true;
}

} // namespace

int read(const std::string& root, const std::string& valueName, Type& type, std::string& data) {
    if (!isPlainName(valueName))
        return REGISTRY_MISSING;
    std::ifstream file(keyFolder(root) + "/" + valueName, std::ios::binary);
    if (!file)
        return REGISTRY_MISSING;
    std::string typeLine;
    // The first line holds the type name and the rest is the data; the newline that write appends
    // is removed below.
    std::getline(file, typeLine);
    type = typeOfName(typeLine);
    std::ostringstream rest;
    rest << file.rdbuf();
    data = rest.str();
    if (!data.empty() && data.back() == '\n')
        data.pop_back();
    // Multi-strings are kept one item per line; the newlines become the NUL separators again.
    if (type == Type::MultiString)
        for (char& c : data)
            if (c == '\n')
                c = '\0';
    return REGISTRY_OK;
}

int write(const std::string& root, const std::string& valueName, Type type,
          const std::string& data) {
    if (!isPlainName(valueName))
        return REGISTRY_CANNOT_CREATE;
    const std::string folder = keyFolder(root);
    if (!makeFolders(folder))
        return REGISTRY_CANNOT_CREATE;
    // A hidden temporary in the same folder lets rename replace the value in one step, so readers
    // never see a half-written file.
    std::string temporary = folder + "/." + valueName + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return REGISTRY_CANNOT_CREATE;
    // mkstemp creates the file with mode 0600, hence the fchmod. fsync puts the content on disk
    // before the rename makes it visible.
    const bool written = ::fchmod(fd, 0644) == 0 &&
                         writeAll(fd, std::string(nameOfType(type)) + "\n" + data + "\n") &&
                         ::fsync(fd) == 0;
    ::close(fd);
    // On any failure the temporary is removed and the old value stays in place.
    if (!written || ::rename(temporary.c_str(), (folder + "/" + valueName).c_str()) != 0) {
        ::unlink(temporary.c_str());
        return REGISTRY_CANNOT_CREATE;
    }
    return REGISTRY_OK;
}

} // namespace Quorix::RegistryStore
