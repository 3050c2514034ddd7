#pragma once

#include "IPC/IPCServer.h"
#include "System/InventoryOps.h"
#include "System/Monopoly.h"
#include "System/RuntimeFolders.h"
#include "System/StringUtils.h"

#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace QuorixTest {

// Stands in for a user's activity recorder: takes the monitor's registrations on its mailslot
// in the user's own folder and writes the data file at once, with the text the test chooses for
// the process, under the lock named after the data file in the user's lock folder.
class StandInRecorder {
public:
    struct Request {
        std::string dataFile;
        std::string command;
    };
    using Content = std::function<std::string(int pid)>;

    StandInRecorder(const std::string& user, Content content)
        : content_(std::move(content)), userId_(accountId(user)),
          server_(
              "Recorder_" + user, Quorix::CountedHandle<Quorix::Logger>(),
              [this](const std::string& command, const std::string& dataFile,
                     const std::string& text,
                     const std::string&) { received(command, dataFile, text); },
              userId_) {
        // A real recorder runs as its account and makes the lock folder when it first locks.
        Quorix::RuntimeFolders::userFolder(userId_, "lock", true);
    }

    std::vector<Request> requests() {
        std::lock_guard<std::mutex> hold(guard_);
        return requests_;
    }

private:
    void received(const std::string& command, const std::string& dataFile,
                  const std::string& text) {
        if (command != "COMMAND")
            return;
        {
            std::lock_guard<std::mutex> hold(guard_);
            requests_.push_back({dataFile, text});
        }
        std::string rest = text;
        Quorix::splitHead(rest, ',');
        const int pid = std::atoi(Quorix::splitHead(rest, ',').c_str());
        Quorix::Monopoly lock(dataFile, userId_);
        for (int attempt = 0; attempt < 500 && !lock.lock(); ++attempt)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!lock.isLocked())
            return;
        std::ofstream(dataFile) << content_(pid);
        lock.unlock();
    }

    // The account's id, or this process's own for a name that is no account.
    static unsigned accountId(const std::string& user) {
        return Quorix::InventoryOps::getUserIdOf(user).value_or(Quorix::InventoryOps::getUserId());
    }

    Content content_;
    unsigned userId_;
    std::mutex guard_;
    std::vector<Request> requests_;
    Quorix::IPCServer server_;
};

} // namespace QuorixTest
