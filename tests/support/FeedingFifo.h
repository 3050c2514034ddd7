#pragma once

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace QuorixTest {

// A FIFO in place of a file, with a writer that gives the content to the first reader that waits
// for it and an empty file to later ones. A reader that waits for a writer reads the content; a
// reader that refuses FIFOs reads nothing and never waits.
class FeedingFifo {
public:
    FeedingFifo(std::string path, std::string content)
        : path_(std::move(path)), content_(std::move(content)) {
        if (::mkfifo(path_.c_str(), 0644) == 0)
            writer_ = std::thread([this] { feed(); });
    }
    ~FeedingFifo() {
        stop_ = true;
        if (writer_.joinable())
            writer_.join();
    }
    FeedingFifo(const FeedingFifo&) = delete;
    FeedingFifo& operator=(const FeedingFifo&) = delete;

    bool made() const { return writer_.joinable(); }

private:
    void feed() {
        // A reader that went away before the write must not end the test program.
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
        bool fed = false;
        while (!stop_) {
            // Opens only while a reader has the FIFO open or waits in its open.
            const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            if (!fed)
                (void)!::write(fd, content_.data(), content_.size());
            fed = true;
            ::close(fd);
        }
    }

    std::string path_;
    std::string content_;
    std::atomic<bool> stop_{false};
    std::thread writer_;
};

} // namespace QuorixTest
