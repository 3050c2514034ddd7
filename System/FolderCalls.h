#pragma once

#include <string>

// The system calls behind RuntimeFolders; each platform has its own. Modes stand for the
// access lists of RuntimeFolders.h on Windows.
namespace Quorix::FolderCalls {

// Where the runtime root and the accounts' runtime folders lie when the environment names none.
std::string defaultSystemRoot();
std::string defaultUsersRoot();

enum class OwnFolder { Ready, Closed, Refused };

// Makes the folder mode 0755 when missing. An existing one must be a real folder of this account
// or root's: Closed when others could write it and it has been closed to 0755 now.
OwnFolder ensureOwnFolder(const std::string& path);

// With create, makes the folder mode 0700 for the account when missing; then whether it is a
// real folder of the account (or root's) that no other account may write.
bool ensureUserLevel(const std::string& path, unsigned userId, bool create);

} // namespace Quorix::FolderCalls
