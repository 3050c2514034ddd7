#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Parsers of the text the kernel shows under /proc, kept apart from the reading so that they
// can be tested on literal text.
namespace Quorix::ProcText {

// Field 22 of /proc/PID/stat: clock ticks from boot to the process's start. The command name
// (field 2) may hold blanks and ')', so the fields are counted after its last ')'.
std::optional<std::int64_t> startTicks(const std::string& statText);

// The state letter, field 3 of /proc/PID/stat: 'T' stopped by a signal, 't' by a tracer, 'Z' ended
// and not yet reaped, and so on.
std::optional<char> state(const std::string& statText);

// The parent's id, field 4 of /proc/PID/stat (0 for the first process).
std::optional<int> parentId(const std::string& statText);

// CPU time in clock ticks, user and system together: fields 14 and 15 of /proc/PID/stat.
std::optional<std::int64_t> cpuTicks(const std::string& statText);

// Bytes read and written, as /proc/PID/io counts them: "rchar" plus "wchar".
std::optional<std::int64_t> ioBytes(const std::string& ioText);

// The real uid: the first number of the "Uid:" line of /proc/PID/status.
std::optional<unsigned> realUid(const std::string& statusText);

// Seconds since 1970 at boot: the "btime" line of /proc/stat.
std::optional<std::int64_t> bootTime(const std::string& procStatText);

// The value of the variable name in the text of /proc/PID/environ (NUL-separated NAME=value
// entries); nothing when it is not there. A cut last entry counts as absent.
std::optional<std::string> environmentValue(const std::string& environText,
                                            const std::string& name);

// The target of /proc/PID/exe without the " (deleted)" the kernel adds when the file was
// replaced, as by an update, while the process runs.
std::string executableOfLink(const std::string& linkTarget);

} // namespace Quorix::ProcText
