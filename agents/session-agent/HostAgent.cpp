#include "HostAgent.h"
#include "File/posix/Descriptor.h"

#include "JobInstance/ArgumentSplit.h"
#include "JobInstance/ProcessInstance.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Quorix {

namespace {

// Text from the message goes into log lines: no line breaks or other control characters.
std::string printable(std::string text) {
    for (char& character : text)
        if (static_cast<unsigned char>(character) < 32 || character == 127)
            character = '?';
    return text;
}

std::string describe(const MailSlot::Sender& sender) {
    if (!sender.known)
        return "an unknown sender";
    return "uid " + std::to_string(sender.uid) + " pid " + std::to_string(sender.pid);
}

} // namespace

HostAgent::HostAgent(HostAgentSettings settings, Log log, Starter starter)
    : settings_(std::move(settings)), log_(std::move(log)), starter_(std::move(starter)) {}

HostAgent::Starter HostAgent::defaultStarter() {
    return [](const std::vector<std::string>& argv, int& error) {
        return ProcessInstance::startDetached(argv, error);
    };
}

std::string HostAgent::receiverName(const std::string& userName) {
    std::string name = "Vigilo_" + userName;
    for (char& character : name)
        if (character == ' ')
            character = '_';
    return name;
}

bool HostAgent::handle(const MailSlot::Sender& sender, const std::string& command,
                       const std::string& field2, const std::string& field3, const std::string&) {
    std::string reason;
    const auto request = checkedRequest(sender, command, field2, field3, reason);
    if (!request) {
        log_("refused \"" + printable(command) + "\" from " + describe(sender) + ": " + reason);
        return false;
    }
    int error = 0;
    if (!starter_({settings_.disablerPath, *request}, error)) {
        log_("could not start " + settings_.disablerPath + " for " + describe(sender) + ": " +
             std::strerror(error));
        return false;
    }
    log_("started " + settings_.disablerPath + " \"" + printable(*request) + "\" for " +
         describe(sender));
    return true;
}

std::optional<std::string> HostAgent::checkedRequest(const MailSlot::Sender& sender,
                                                     const std::string& command,
                                                     const std::string& field2,
                                                     const std::string& field3,
                                                     std::string& reason) const {
    if (!sender.known || sender.uid != 0) {
        reason = "only root may ask";
        return std::nullopt;
    }
    if (command != "RUN_PROG" || field2 != "disabler") {
        reason = "not a Disabler start";
        return std::nullopt;
    }
    const auto bar = field3.find('|');
    const std::string program = field3.substr(0, bar);
    if (bar == std::string::npos || program != settings_.disablerPath) {
        reason = "the program \"" + printable(program) + "\" is not the installed Disabler " +
                 settings_.disablerPath;
        return std::nullopt;
    }
    // The monitor quotes the request's path; splitting takes the quotes off.
    const auto arguments = splitArguments(field3.substr(bar + 1));
    if (arguments.size() != 1) {
        reason = "the Disabler takes one argument, not " + std::to_string(arguments.size());
        return std::nullopt;
    }
    if (!requestFileUsable(arguments[0], reason))
        return std::nullopt;
    return arguments[0];
}

bool HostAgent::requestFileUsable(const std::string& path, std::string& reason) const {
    const std::string shown = "the request \"" + printable(path) + "\"";
    const auto slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (slash == std::string::npos || path.substr(0, slash + 1) != settings_.workFolder ||
        name.empty() || name == "." || name == "..") {
        reason = shown + " is not a file of the work folder " + settings_.workFolder;
        return false;
    }
    const Descriptor folder(
        ::open(settings_.workFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat folderStatus {};
    if (folder.get() < 0 || ::fstat(folder.get(), &folderStatus) != 0) {
        const int error = errno;
        reason = "the work folder " + settings_.workFolder +
                 " cannot be opened: " + std::strerror(error);
        return false;
    }
    // Whoever may rename entries in the folder could swap the file after this check.
    const bool othersMayRename =
        (folderStatus.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (folderStatus.st_mode & S_ISVTX) == 0;
    if (othersMayRename || (folderStatus.st_uid != 0 && folderStatus.st_uid != settings_.userId)) {
        reason = "the work folder " + settings_.workFolder + " lets other accounts replace files";
        return false;
    }
    // Non-blocking, so that a planted FIFO cannot hold the agent in the open.
    const Descriptor file(::openat(folder.get(), name.c_str(),
                                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) {
        const int error = errno;
        reason =
            shown + (error == ELOOP ? std::string(" is a link")
                                    : " cannot be opened: " + std::string(std::strerror(error)));
        return false;
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        reason = shown + " is not a regular file";
        return false;
    }
    if (status.st_uid != settings_.userId) {
        reason = shown + " belongs to uid " + std::to_string(status.st_uid);
        return false;
    }
    // A second name would be a hard link to a file that was never a request.
    if (status.st_nlink != 1) {
        reason = shown + " has more than one name";
        return false;
    }
    return true;
}

} // namespace Quorix
