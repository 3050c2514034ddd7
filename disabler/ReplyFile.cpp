#include "disabler/ReplyFile.h"

#include "File/FileOps.h"
#include "File/FileUtils.h"
#include "System/ThisProcess.h"

#include <cstdio>
#include <random>
#include <utility>

namespace Quorix {

namespace {

// Random names another account cannot have taken: a few tries are plenty.
constexpr int randomNameTries = 16;

std::string withoutExtension(const std::string& path) {
    const std::string name = FileUtils::fileNamePart(path);
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return path;
    return path.substr(0, path.size() - (name.size() - dot));
}

std::string randomTag() {
    std::random_device source;
    const std::uint64_t value = (static_cast<std::uint64_t>(source()) << 32) | source();
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

} // namespace

std::string replyKey(const DisableEvent& event) {
    std::string key = event.reference;
    for (char& c : key)
        if (c == '=' || c == ';' || static_cast<unsigned char>(c) < 32 || c == 127)
            c = '_';
    key += ";proc(";
    for (std::size_t i = 0; i < event.processes.size(); ++i)
        key += (i ? "," : "") + std::to_string(event.processes[i].pid);
    return key + ")";
}

ReplyFile::ReplyFile(std::string parameterPath, DebugLog& log, int processId)
    : parameterPath_(std::move(parameterPath)), log_(log), processId_(processId) {}

void ReplyFile::continueAt(int counter) {
    std::lock_guard guard(lock_);
    counter_ = counter - 1;
}

void ReplyFile::onPublished(std::function<void(int counter)> observer) {
    std::lock_guard guard(lock_);
    published_ = std::move(observer);
}

ReplyFile::~ReplyFile() {
    finish();
}

std::string ReplyFile::finalPath(const std::string& parameterPath, int processId, int counter,
                                 const std::string& tag) {
    return withoutExtension(parameterPath) + "-" + std::to_string(processId) + "-" +
           std::to_string(counter) + (tag.empty() ? "" : "-" + tag) + ".reply";
}

bool ReplyFile::isOpen() const {
    std::lock_guard guard(lock_);
    return file_.isOpen();
}

bool ReplyFile::write(const std::string& key, const std::string& status) {
    std::lock_guard guard(lock_);
    const std::string line = key + "=" + status;
    batch_ += line + "\n";
    // After a failed write the file may lack a line or hold part of one: all go to a new file.
    const bool written =
        damaged_ ? rewrite()
                 : (file_.isOpen() || start()) && file_.writeLine(line) && file_.flush();
    damaged_ = !written;
    if (!written) {
        log_.write(1, "Cannot write the reply line \"" + line + "\" to " + temporaryPath_);
        return false;
    }
    log_.write(5, "Writing line:\n" + line);
    return true;
}

// The lines not yet published go to a new private file, which stays open for more.
bool ReplyFile::rewrite() {
    file_.close();
    if (!temporaryPath_.empty())
        FileOps::deleteFile(temporaryPath_);
    unpublished_ = false;
    damaged_ = !(start() && file_.write(batch_.data(), batch_.size()) && file_.flush());
    return !damaged_;
}

// A file that was not published keeps its lines and takes the next ones.
bool ReplyFile::start() {
    if (unpublished_) {
        if (file_.open(temporaryPath_, BFile::APPEND, false, 0600))
            return true;
        log_.write(1, "Cannot open the reply file " + temporaryPath_ + " again");
        return false;
    }
    const std::string stem =
        withoutExtension(parameterPath_) + "-" + std::to_string(processId_) + "-";
    for (int attempt = 0; attempt < randomNameTries; ++attempt) {
        temporaryPath_ = stem + randomTag() + ".part";
        if (file_.open(temporaryPath_, BFile::WRITE, true, 0600))
            return true;
    }
    // The last name tried is someone else's: it must never be removed as this one's.
    temporaryPath_.clear();
    log_.write(1, "Cannot create a reply file next to " + parameterPath_);
    return false;
}

bool ReplyFile::finish() {
    std::lock_guard guard(lock_);
    if (!file_.isOpen() && !damaged_)
        return false;
    // Only a file whose every line reached the disk is published; else they are written again.
    if (!seal() && !(rewrite() && seal())) {
        damaged_ = true;
        log_.write(1, "The reply file " + temporaryPath_ + " cannot be written whole");
        return false;
    }
    unpublished_ = !publish();
    if (!unpublished_)
        batch_.clear();
    return !unpublished_;
}

bool ReplyFile::seal() {
    const bool synced = !damaged_ && file_.isOpen() && file_.syncToDisk();
    return file_.close() && synced;
}

// The monitor reads replies in name order. This process's id is no secret, so another account
// may have taken the counter's name: a random tag then keeps the name in its place in the order.
bool ReplyFile::publish() {
    const int counter = ++counter_;
    // Told before the file appears: an answer in this program's stead must come after it.
    if (published_)
        published_(counter);
    std::string tag;
    for (int attempt = 0; attempt <= randomNameTries; ++attempt) {
        const std::string target = finalPath(parameterPath_, processId_, counter, tag);
        if (FileOps::renameFile(temporaryPath_, target, false)) {
            // The reply takes the request's place.
            if (std::exchange(consumeRequest_, false))
                FileOps::deleteFile(parameterPath_);
            return true;
        }
        if (!FileOps::exists(target) && !FileOps::isLink(target))
            break;
        tag = randomTag();
    }
    log_.write(1, "Cannot publish the reply file " + temporaryPath_);
    return false;
}

} // namespace Quorix
