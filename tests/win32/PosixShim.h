#pragma once

// Windows only: the three POSIX calls that the portable tests' support code makes (a fresh
// temporary folder, setting and removing environment variables), given to every test file of the
// Windows build. No Windows header here: its macros would clash with the project's names.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <direct.h>
#include <random>
#include <string>

inline char* mkdtemp(char* pattern) {
    const std::size_t length = std::strlen(pattern);
    if (length < 6 || std::strcmp(pattern + length - 6, "XXXXXX") != 0)
        return nullptr;
    std::random_device source;
    constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        for (std::size_t i = length - 6; i < length; ++i)
            pattern[i] = letters[source() % (sizeof letters - 1)];
        if (::_mkdir(pattern) == 0)
            return pattern;
        if (errno != EEXIST)
            return nullptr;
    }
    return nullptr;
}

inline int setenv(const char* name, const char* value, int overwrite) {
    if (!overwrite && std::getenv(name))
        return 0;
    return ::_putenv_s(name, value);
}

inline int unsetenv(const char* name) {
    return ::_putenv_s(name, "");
}
