#pragma once

#include <optional>
#include <string>
#include <vector>

// Where the system keeps what other local accounts must not touch. The system folders (the
// monitor's locks, its sockets and the counter service) lie in the runtime root owned by root,
// which no other account may write; a user's receivers and the locks shared with that user's
// agents lie in the user's own runtime folder, which no other account may enter.
//
// On Windows the runtime root is %ProgramData%\Quorix\run, the users' folders lie in
// %ProgramData%\Quorix\user\<id>\quorix and the state in %ProgramData%\Quorix\state, each made
// with an access list in place of a mode: "0755" is full control for SYSTEM and the
// Administrators and reading for the Users group, "0700" full control for SYSTEM, the
// Administrators and the account. An account's folders are made by that account's agents only;
// the monitor checks them. "Root" is SYSTEM or the Administrators group (id 0), and an account's
// id is its relative id (see InventoryOps::getUserId). Mailslots and named locks are kernel
// objects there, not files in these folders.
namespace Quorix::RuntimeFolders {

// $QUORIX_RUNTIME_DIR, else /run/quorix.
std::string systemRoot();
// $QUORIX_USER_RUNTIME_ROOT/<uid>/quorix, else /run/user/<uid>/quorix.
std::string userRoot(unsigned userId);
// The monitor's own state when the configuration names no folder.
std::string defaultStateDirectory();

// The system root's subfolder NAME ("lock", "mailslot", "pipe"), made mode 0755 when missing.
// A folder that other accounts may write (an older installation's) is closed to 0755 and
// listed by closedFolders. Empty when it cannot be had. Checked once per process.
std::string systemFolder(const std::string& name);

// The account's subfolder NAME. With create (the account's own agents) missing folders are made
// mode 0700. Empty unless every level from <uid> down is a real folder of that account (or of
// root) that no other account may write.
std::string userFolder(unsigned userId, const std::string& name, bool create);

// The name of the graphical session of an X display ("[host]:number[.screen]"), the same for
// every screen of the display: "display-<number>" for a local display, "display-<host>-<number>"
// for another host's; empty for text that names no display. Each session's agent keeps its
// receivers in the account's subfolder of that name.
std::string sessionOfDisplay(const std::string& display);
// Whether the text is such a name, fit to be a folder's.
bool isSessionName(const std::string& name);
// The session name of an agent that has no X display.
inline const char* const sessionWithoutDisplay = "display-none";
// Of the account's sessions with an agent, the one whose agent last saw input (each agent marks
// its folder's modification time); empty when the account has none.
std::string latestSession(unsigned userId);
// The account's folder for what must outlive its session, such as its logs: on Linux
// $XDG_STATE_HOME/quorix, else ~/.local/state/quorix, not the runtime folder that the logout
// removes; on Windows the account's folder "log". Missing levels are made mode 0700. Empty
// unless it is a real folder of the account that no other account may write.
std::string userStateFolder();

// A folder for one task's temporary files that no other account may enter: $XDG_RUNTIME_DIR
// when it is such a folder of this account, else a new folder "quorix-<uid>-XXXXXX" (mode
// 0700) in $TMPDIR or /tmp, which the caller removes when made is set. Empty when neither can
// be had.
std::string privateTemporaryFolder(bool& made);

// A folder for state no other account may write: made mode 0755 when missing, closed to 0755
// when others may write it. False when it is no folder, or belongs to another account.
bool ensurePrivateFolder(const std::string& path);
// Whether ensurePrivateFolder would succeed, without making or changing anything.
bool canBePrivateFolder(const std::string& path);

// The folders that were writable by other accounts and have been closed since the start.
std::vector<std::string> closedFolders();

// While it lives, the calling thread reaches files with the rights of the account whose folder
// it works in, when that is another account: that account owns the folders and may swap a link
// in at any time, which then leads nowhere it could not go itself. On Windows it does nothing:
// the monitor keeps its own rights there, and the Windows file operations that may meet such a
// link (writing opens, exclusive creation) refuse links and junctions themselves.
class AccountFileRights {
public:
    explicit AccountFileRights(std::optional<unsigned> userId);
    ~AccountFileRights();
    AccountFileRights(const AccountFileRights&) = delete;
    AccountFileRights& operator=(const AccountFileRights&) = delete;

private:
    bool taken_;
};

} // namespace Quorix::RuntimeFolders
