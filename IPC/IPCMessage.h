#pragma once

#include <array>
#include <optional>
#include <string>

// The message format between the programs: "Quorix", ESC, the command, ESC, field 2, ESC,
// field 3, ESC and, only when it is not empty, field 4 and ESC.
namespace Quorix::IPCMessage {

constexpr char separator = '\x1B';

std::string build(const std::string& command, const std::string& field2, const std::string& field3,
                  const std::string& field4);

// The four fields after "Quorix" (missing ones empty); nothing for a message to another product.
std::optional<std::array<std::string, 4>> parse(const std::string& text);

} // namespace Quorix::IPCMessage
