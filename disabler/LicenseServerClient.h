#pragma once

#include "IPC/TcpStream.h"

#include <string>

namespace Quorix {

// A remove command for the licence server, run there after delaySeconds.
struct LicenseJob {
    std::string program;
    std::string arguments;
    unsigned delaySeconds = 0;
};

// Hands remove jobs to the site's licence server, one TCP connection per job. Connecting,
// each send and each reply wait end after the time limit or when cancelled; the failure is
// then that of the step.
class LicenseServerClient {
public:
    static constexpr int defaultTimeoutMilliseconds = 30000;

    LicenseServerClient(std::string host, int port, CancelCheck cancelled,
                        int timeoutMilliseconds = defaultTimeoutMilliseconds);

    // True when the server acknowledged the job; otherwise error holds the reason. A program
    // holding a double quote could not be quoted and is refused as unsafe.
    bool send(const LicenseJob& job, std::string& error) const;

    // "sleep N;" when there is a delay, the program (in double quotes when it holds a blank), a
    // space and the arguments.
    static std::string jobText(const LicenseJob& job);
    // False for text holding a shell's special characters or a control character: the server
    // must never be handed anything it could read as more than one command.
    static bool safeJobPart(const std::string& text);

private:
    std::string host_;
    int port_;
    CancelCheck cancelled_;
    int timeoutMilliseconds_;
};

} // namespace Quorix
