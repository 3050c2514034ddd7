// Fault injection for the tests, loaded with LD_PRELOAD. TORVANE_FAULT=KIND:N:ACTION makes the
// N-th call of that kind (open, write, fsync, rename, or any of them) on a path under
// TORVANE_FAULT_UNDER fail (-1 with EIO, ENOSPC for writes) or kill the process before the call
// is made. TORVANE_FAULT_MARKER names a file created when the fault fires, which tells at the
// end how many calls of the kind followed. glibc's stdio reaches
// open and write through internal aliases, so the stdio calls are counted themselves.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio_ext.h>
#include <string>
#include <unistd.h>

namespace {

// "any" is not a kind of its own; it is kept as Fault::any next to whichever kind was parsed.
enum class Kind { Open, Write, Sync, Rename };
enum class Action { None, Fail, Kill };

// With the default action None, strikes never fires, so the shim passes every call straight
// through. occurrence counts from 1.
struct Fault {
    bool any = false;
    Kind kind = Kind::Open;
    long occurrence = 0;
    Action action = Action::None;
    std::string under;
    std::string marker;
};

// Any word other than write, fsync or rename maps to Open, including "open", "any" and unknown
// words.
Kind kindOf(const std::string& word, bool& any) {
    any = word == "any";
    if (word == "write")
        return Kind::Write;
    if (word == "fsync")
        return Kind::Sync;
    if (word == "rename")
        return Kind::Rename;
    return Kind::Open;
}

// A missing setting, an empty folder or fewer than two colons leaves the action None. For example,
// "write:3:fail" gives Write, occurrence 3 and Fail. A number that atol cannot read gives 0, which
// no call matches, because the first counted call is number 1.
Fault readFault() {
    Fault fault;
    const char* setting = std::getenv("TORVANE_FAULT");
    const char* under = std::getenv("TORVANE_FAULT_UNDER");
    if (!setting || !under || !*under)
        return fault;
    const std::string text = setting;
    const auto first = text.find(':');
    const auto second = text.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos)
        return fault;
    fault.kind = kindOf(text.substr(0, first), fault.any);
    fault.occurrence = std::atol(text.substr(first + 1, second - first - 1).c_str());
    const std::string action = text.substr(second + 1);
    fault.action = action == "kill" ? Action::Kill : action == "fail" ? Action::Fail : Action::None;
    fault.under = under;
    const char* marker = std::getenv("TORVANE_FAULT_MARKER");
    fault.marker = marker ? marker : "";
    return fault;
}

// Never destroyed: the calls at the end of the process still need it.
const Fault& fault() {
    // A function-local static is initialized once, on the first intercepted call, even if several
    // threads make that call at once.
    static const Fault* const read = new Fault(readFault());
    return *read;
}

// Counts only the calls that pass the filter in strikes: calls under the folder, of the wanted
// kind, or of any kind when any is set.
std::atomic<long> counted{0};

// RTLD_NEXT finds the next definition after this library, the one the process would call without
// the shim.
template <typename Function> Function next(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

// The folder itself counts too, as /proc names it: without its trailing separator.
bool isUnder(const char* path) {
    // With under "/tmp/x/": "/tmp/x" matches through the second clause (length 6 + 1 == 7, and the
    // last character is '/'), "/tmp/xy" fails the comparison, and "/tmp" is too short. A null path
    // is never under.
    const std::string& under = fault().under;
    if (!path)
        return false;
    const std::size_t length = std::strlen(path);
    return std::strncmp(path, under.c_str(), std::min(length, under.size())) == 0 &&
           (length >= under.size() || (length + 1 == under.size() && under.back() == '/'));
}

// Returns empty when the link cannot be read. Sockets and pipes read as names that do not begin
// with '/', so they fall outside the folder.
std::string pathOfDescriptor(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    // readlink does not add a terminator, so the length is used directly. Targets longer than 4095
    // bytes are cut.
    const ssize_t length = ::readlink(link, target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

// A path relative to a folder descriptor, as openat and renameat take it.
std::string pathAt(int folder, const char* path) {
    // Absolute paths, and paths relative to the current directory, are returned as given; only a
    // real folder descriptor is resolved.
    if (!path || path[0] == '/' || folder == AT_FDCWD)
        return path ? path : "";
    return pathOfDescriptor(folder) + "/" + path;
}

bool streamUnder(FILE* stream) {
    const int fd = stream ? ::fileno(stream) : -1;
    return fd >= 0 && isUnder(pathOfDescriptor(fd).c_str());
}

// Set once the fault has fired; the destructor reads it at exit.
std::atomic<bool> fired{false};

// The marker holds how many calls of the kind came after the one that failed.
void leaveMarker(long laterCalls) {
    if (fault().marker.empty())
        return;
    // The marker is written through the real calls. Otherwise the shim's own open and write would
    // count this file and could strike it.
    static const auto realOpen = next<int (*)(const char*, int, ...)>("open");
    static const auto realWrite = next<ssize_t (*)(int, const void*, size_t)>("write");
    const int fd = realOpen(fault().marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const std::string text = std::to_string(laterCalls) + "\n";
    realWrite(fd, text.data(), text.size());
    ::close(fd);
}

// Runs only on a normal exit, never after SIGKILL, so a killed run keeps the "0" written when the
// fault fired. For example, occurrence 3 with 7 counted calls at exit leaves 4.
__attribute__((destructor)) void countLaterCalls() {
    if (fired)
        leaveMarker(counted - fault().occurrence);
}

// True when this call is to fail; a kill does not return.
bool strikes(Kind kind, bool counts) {
    const Fault& wanted = fault();
    if (!counts || wanted.action == Action::None || (!wanted.any && wanted.kind != kind))
        return false;
    // fetch_add returns the value before the increment, so +1 is this call's number. Only that one
    // call strikes; later calls go on counting for the marker.
    if (counted.fetch_add(1) + 1 != wanted.occurrence)
        return false;
    fired = true;
    // The marker is written before any kill, so the test sees that the fault fired even when the
    // process never exits.
    leaveMarker(0);
    // SIGKILL cannot be caught, so no handler, buffer flush or destructor runs after it.
    if (wanted.action == Action::Kill)
        ::raise(SIGKILL);
    // Writes fail as a full disk would. Opens, syncs and renames fail as an I/O error.
    errno = kind == Kind::Write ? ENOSPC : EIO;
    return true;
}

mode_t modeArgument(int flags, va_list arguments) {
    // The full O_TMPFILE mask is compared because it includes the O_DIRECTORY bit. Reading a mode
    // that was not passed would be undefined, and mode_t arrives promoted to int.
    const bool needsMode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
    return needsMode ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

} // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeArgument(flags, arguments);
    va_end(arguments);
    // The check comes before the real call, so a failed or killed open never reaches the file.
    if (strikes(Kind::Open, isUnder(path)))
        return -1;
    static const auto real = next<int (*)(const char*, int, ...)>("open");
    return real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeArgument(flags, arguments);
    va_end(arguments);
    if (strikes(Kind::Open, isUnder(path)))
        return -1;
    static const auto real = next<int (*)(const char*, int, ...)>("open64");
    return real(path, flags, mode);
}

int openat(int folder, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeArgument(flags, arguments);
    va_end(arguments);
    // A relative name is resolved through the folder descriptor before it is tested.
    if (strikes(Kind::Open, isUnder(pathAt(folder, path).c_str())))
        return -1;
    static const auto real = next<int (*)(int, const char*, int, ...)>("openat");
    return real(folder, path, flags, mode);
}

int creat(const char* path, mode_t mode) {
    if (strikes(Kind::Open, isUnder(path)))
        return -1;
    static const auto real = next<int (*)(const char*, mode_t)>("creat");
    return real(path, mode);
}

FILE* fopen(const char* path, const char* mode) {
    if (strikes(Kind::Open, isUnder(path)))
        return nullptr;
    static const auto real = next<FILE* (*)(const char*, const char*)>("fopen");
    return real(path, mode);
}

FILE* fdopen(int fd, const char* mode) {
    // The descriptor's own open has already been counted, so an open followed by fdopen counts two
    // Open calls.
    if (strikes(Kind::Open, isUnder(pathOfDescriptor(fd).c_str())))
        return nullptr;
    static const auto real = next<FILE* (*)(int, const char*)>("fdopen");
    return real(fd, mode);
}

ssize_t write(int fd, const void* buffer, size_t count) {
    // Every write resolves its descriptor through /proc, including writes to stdout and stderr,
    // which only count when they lead under the folder.
    if (strikes(Kind::Write, isUnder(pathOfDescriptor(fd).c_str())))
        return -1;
    static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    return real(fd, buffer, count);
}

size_t fwrite(const void* buffer, size_t size, size_t count, FILE* stream) {
    // Returning 0 items tells the caller that nothing was written.
    if (strikes(Kind::Write, streamUnder(stream)))
        return 0;
    static const auto real = next<size_t (*)(const void*, size_t, size_t, FILE*)>("fwrite");
    return real(buffer, size, count, stream);
}

int fputs(const char* text, FILE* stream) {
    if (strikes(Kind::Write, streamUnder(stream)))
        return EOF;
    static const auto real = next<int (*)(const char*, FILE*)>("fputs");
    return real(text, stream);
}

int fputc(int character, FILE* stream) {
    if (strikes(Kind::Write, streamUnder(stream)))
        return EOF;
    static const auto real = next<int (*)(int, FILE*)>("fputc");
    return real(character, stream);
}

// A failed flush loses what was buffered, as glibc's does when the write under it fails.
int fflush(FILE* stream) {
    if (strikes(Kind::Write, streamUnder(stream))) {
        ::__fpurge(stream);
        return EOF;
    }
    static const auto real = next<int (*)(FILE*)>("fflush");
    return real(stream);
}

// The stream is closed also when its last write fails.
int fclose(FILE* stream) {
    // Resolved before the check, because both paths close the stream.
    static const auto real = next<int (*)(FILE*)>("fclose");
    if (strikes(Kind::Write, streamUnder(stream))) {
        ::__fpurge(stream);
        // The purge first drops the buffered data, so this close does not write it, but it still
        // frees the stream.
        real(stream);
        // Set after the real close, which may change errno itself.
        errno = ENOSPC;
        return EOF;
    }
    return real(stream);
}

// fsync and fdatasync share the Sync kind, so "fsync:N" counts calls of both.
int fsync(int fd) {
    if (strikes(Kind::Sync, isUnder(pathOfDescriptor(fd).c_str())))
        return -1;
    static const auto real = next<int (*)(int)>("fsync");
    return real(fd);
}

int fdatasync(int fd) {
    if (strikes(Kind::Sync, isUnder(pathOfDescriptor(fd).c_str())))
        return -1;
    static const auto real = next<int (*)(int)>("fdatasync");
    return real(fd);
}

int rename(const char* from, const char* to) {
    // Counted when either end of the rename is under the folder, so a move into or out of it can
    // be struck.
    if (strikes(Kind::Rename, isUnder(from) || isUnder(to)))
        return -1;
    static const auto real = next<int (*)(const char*, const char*)>("rename");
    return real(from, to);
}

int renameat(int fromFolder, const char* from, int toFolder, const char* to) {
    const bool counts =
        isUnder(pathAt(fromFolder, from).c_str()) || isUnder(pathAt(toFolder, to).c_str());
    if (strikes(Kind::Rename, counts))
        return -1;
    static const auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
    return real(fromFolder, from, toFolder, to);
}

int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags) {
    const bool counts =
        isUnder(pathAt(fromFolder, from).c_str()) || isUnder(pathAt(toFolder, to).c_str());
    if (strikes(Kind::Rename, counts))
        return -1;
    static const auto real =
        next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    // The flags are passed through unchanged; only the paths decide whether the call counts.
    return real(fromFolder, from, toFolder, to, flags);
}

} // extern "C"
