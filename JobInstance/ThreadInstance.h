#pragma once

#include "JobInstance/JobInstance.h"

#include <atomic>
#include <functional>
#include <thread>

namespace Quorix {

// A function run on a thread of its own; its return value is the thread's exit code. Threads
// cannot be suspended here: suspend and resume return 0. terminate waits for the function to
// return (a thread is never killed, which would leave its locks held).
class ThreadInstance : public JobInstance {
public:
    using Function = std::function<int()>;

    explicit ThreadInstance(Function function);
    ~ThreadInstance() override;
    ThreadInstance(const ThreadInstance&) = delete;
    ThreadInstance& operator=(const ThreadInstance&) = delete;

    void execute() override;
    int suspend() override { return 0; }
    int resume() override { return 0; }
    void terminate() override;
    int getStatus() override;
    int getExitCode(int& exitCode) override;

private:
    Function function_;
    std::thread thread_;
    std::atomic<bool> finished_{false};
    std::atomic<int> exitCode_{0};
};

} // namespace Quorix
