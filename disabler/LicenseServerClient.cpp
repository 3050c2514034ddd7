/*
 * Sends one licence remove job to the licence server over its own TCP connection. send first
 * checks the program and arguments with safeJobPart and refuses a program holding a double quote.
 * It then connects and walks a fixed exchange: a request token out, the server's begin token back,
 * the job text from jobText with its length before it, and the server's acknowledge token back.
 * Every connect, send and receive uses the time limit and cancel check given at construction. Any
 * step that fails ends send with a reason naming the host.
 */
#include "disabler/LicenseServerClient.h"

#include <memory>
#include <string_view>
#include <utility>

namespace Quorix {

namespace {

// The three fixed tokens of the exchange; each reply is read at exactly its token's length and
// compared whole.
const std::string request = "CMD_LM_RM_REQ";
const std::string begin = "CMD_LM_RM_BEG";
const std::string acknowledged = "CMD_LM_RM_ACK";

// Writes the low 32 bits of the length, most significant byte first: 300 gives the bytes 00 00 01
// 2C.
std::string bigEndianLength(std::size_t length) {
    std::string bytes(4, '\0');
    for (int index = 3; index >= 0; --index, length >>= 8)
        bytes[static_cast<std::size_t>(index)] = static_cast<char>(length & 0xFF);
    return bytes;
}

} // namespace

LicenseServerClient::LicenseServerClient(std::string host, int port, CancelCheck cancelled,
                                         int timeoutMilliseconds)
    : host_(std::move(host)), port_(port), cancelled_(std::move(cancelled)),
      timeoutMilliseconds_(timeoutMilliseconds) {}

bool LicenseServerClient::safeJobPart(const std::string& text) {
    for (const char c : text) {
        const auto code = static_cast<unsigned char>(c);
        // Codes below 0x20 and 0x7F take in newlines and other control characters, and the listed
        // characters are a shell's separators, pipes, variables, redirections and backquote
        // substitution.
        if (code < 0x20 || code == 0x7F || std::string_view(";&|$<>`").find(c) != std::string::npos)
            return false;
    }
    return true;
}

std::string LicenseServerClient::jobText(const LicenseJob& job) {
    // A delay of 0 adds no prefix; a delay of 30 with program lmremove and arguments f1 gives
    // "sleep 30;lmremove f1".
    const std::string prefix =
        job.delaySeconds > 0 ? "sleep " + std::to_string(job.delaySeconds) + ";" : "";
    // The server splits the program off at the first blank unless it is quoted.
    const bool blank = job.program.find_first_of(" \t") != std::string::npos;
    return prefix + (blank ? "\"" + job.program + "\"" : job.program) + " " + job.arguments;
}

bool LicenseServerClient::send(const LicenseJob& job, std::string& error) const {
    // These checks come before any connection, so a refused job never reaches the network.
    if (!safeJobPart(job.program) || !safeJobPart(job.arguments) ||
        job.program.find('"') != std::string::npos) {
        error = "Unsafe license remove command";
        return false;
    }
    if (host_.empty()) {
        error = "No Quorix server to connect to, in order to remove the license";
        return false;
    }
    std::string reason;
    const auto stream = TcpStream::connect(host_, port_, timeoutMilliseconds_, cancelled_, reason);
    if (!stream) {
        error = "Unable to connect to Quorix server " + host_ + ", port " + std::to_string(port_);
        return false;
    }
    const auto fail = [&](const std::string& text) {
        error = text + host_;
        return false;
    };
    if (stream->sendAll(request, timeoutMilliseconds_, cancelled_) != NetResult::Ok)
        return fail("Unable to send license remove request to Quorix server ");
    std::string reply;
    NetResult received =
        stream->receiveExactly(begin.size(), reply, timeoutMilliseconds_, cancelled_);
    // A Closed result is let through here; the compare that follows decides whether the reply is
    // right.
    if (received != NetResult::Ok && received != NetResult::Closed)
        return fail("Failed to get reply to license remove request from Quorix server ");
    if (reply != begin)
        return fail("Got invalid protocol reply to license remove request from Quorix server ");
    const std::string text = jobText(job);
    if (stream->sendAll(bigEndianLength(text.size()) + text, timeoutMilliseconds_, cancelled_) !=
        NetResult::Ok)
        return fail("Unable to send license remove command to Quorix server ");
    received = stream->receiveExactly(acknowledged.size(), reply, timeoutMilliseconds_, cancelled_);
    if (received != NetResult::Ok && received != NetResult::Closed)
        return fail("Failed to get reply to license remove command sent to Quorix server ");
    if (reply != acknowledged)
        return fail("Got invalid protocol reply to license remove command from Quorix server ");
    return true;
}

} // namespace Quorix
