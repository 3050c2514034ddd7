#pragma once

#include "IPC/IPCServer.h"
#include "System/InventoryOps.h"

#include <array>
#include <mutex>
#include <string>
#include <vector>

namespace QuorixTest {

// Stands in for a user's host agent: keeps every message it receives instead of starting the
// program named in it.
class StandInHostAgent {
public:
    using Message = std::array<std::string, 4>;

    explicit StandInHostAgent(const std::string& user)
        : server_(
              "Vigilo_" + user, Quorix::CountedHandle<Quorix::Logger>(),
              [this](const std::string& command, const std::string& field2,
                     const std::string& field3, const std::string& field4) {
                  std::lock_guard<std::mutex> hold(guard_);
                  messages_.push_back({command, field2, field3, field4});
              },
              Quorix::InventoryOps::getUserIdOf(user).value_or(Quorix::InventoryOps::getUserId())) {
    }

    std::vector<Message> messages() {
        std::lock_guard<std::mutex> hold(guard_);
        return messages_;
    }

private:
    std::mutex guard_;
    std::vector<Message> messages_;
    Quorix::IPCServer server_;
};

} // namespace QuorixTest
