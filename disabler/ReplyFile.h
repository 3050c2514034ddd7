#pragma once

#include "File/BFile.h"
#include "disabler/DebugLog.h"
#include "disabler/DisableEvent.h"

#include <functional>
#include <mutex>
#include <string>

namespace Quorix {

// The request's reference, then ";proc(", the pids joined by ",", and ")". The monitor splits
// reply lines at line ends, '=' and ';', so those and the other control characters of the
// reference become '_'.
std::string replyKey(const DisableEvent& event);

// The Disabler's answers to the monitor. Lines go to a private temporary file next to the
// request; finishing publishes it as "<request without extension>-<pid>-<counter>.reply" without
// ever replacing a file of that name, so the monitor sees whole files only. A file is published
// only once all its lines are on disk; those a failed write lost are written again to a new one.
class ReplyFile {
public:
    // processId: the Disabler's, whose names these are (the guard answers in its stead).
    ReplyFile(std::string parameterPath, DebugLog& log, int processId);
    ~ReplyFile();
    ReplyFile(const ReplyFile&) = delete;
    ReplyFile& operator=(const ReplyFile&) = delete;

    // The request file gives way when the first reply is published, as the reply takes its place.
    void consumeRequest() { consumeRequest_ = true; }
    bool write(const std::string& key, const std::string& status);
    // True when a file was published; a file that could not be published takes the next lines.
    bool finish();
    bool isOpen() const;
    // The next file published gets this counter.
    void continueAt(int counter);
    // Told the counter of every file about to be published.
    void onPublished(std::function<void(int counter)> observer);

    // A tag follows the counter when another account took the plain name.
    static std::string finalPath(const std::string& parameterPath, int processId, int counter,
                                 const std::string& tag = "");

private:
    bool start();
    bool rewrite();
    // Syncs and closes the file; false when a line of it may be missing.
    bool seal();
    bool publish();

    const std::string parameterPath_;
    DebugLog& log_;
    const int processId_;
    std::function<void(int)> published_;
    mutable std::mutex lock_;
    BFile file_;
    std::string temporaryPath_;
    std::string batch_;    // the lines not published yet
    bool damaged_ = false; // the file lacks some of them
    bool unpublished_ = false;
    bool consumeRequest_ = false;
    int counter_ = 0;
};

} // namespace Quorix
