/*
 * Joins and splits the ESC-separated text described in IPCMessage.h. For example, build("stop",
 * "a", "", "") gives "Quorix" ESC "stop" ESC "a" ESC ESC. parse refuses any text whose first field
 * is not "Quorix".
 */
#include "IPC/IPCMessage.h"

#include "System/StringUtils.h"

namespace Quorix::IPCMessage {

std::string build(const std::string& command, const std::string& field2, const std::string& field3,
                  const std::string& field4) {
    std::string text = std::string("Quorix") + separator + command + separator + field2 +
                       separator + field3 + separator;
    if (!field4.empty())
        text += field4 + separator;
    return text;
}

std::optional<std::array<std::string, 4>> parse(const std::string& text) {
    std::string rest = text;
    if (splitHead(rest, separator) != "Quorix")
        return std::nullopt;
    std::array<std::string, 4> fields;
    // Each of the four fields is taken off the front of rest in turn.
    for (auto& field : fields)
        field = splitHead(rest, separator);
    return fields;
}

} // namespace Quorix::IPCMessage
