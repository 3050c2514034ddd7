// POSIX half of the compositor's clients: the kernel's table of local sockets (sock_diag), which
// names the socket each connection was accepted on, and the processes' open files.
#include "CompositorClients.h"

#include "Process/ProcText.h"
#include "Process/ProcessSystem.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace Quorix {

namespace {

// Bounds on what is read from the system: a desktop has a few thousand sockets and processes.
constexpr std::size_t maximumSockets = 1 << 20;
constexpr std::size_t maximumProcesses = 1 << 16;
constexpr std::size_t maximumDescendants = 1024;
constexpr std::size_t maximumFiles = 1 << 14;
constexpr std::size_t maximumStat = 4096;
constexpr auto dumpLimit = std::chrono::seconds(2);

// The worse of two: what cannot be told, or another session's, outweighs this session's, which
// outweighs none.
CompositorUse worse(CompositorUse a, CompositorUse b) {
    return static_cast<int>(a) >= static_cast<int>(b) ? a : b;
}

// The socket of WAYLAND_DISPLAY as the compositor bound it; empty without one.
std::string thisSessionsSocket() {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    if (!name || !*name)
        return "";
    if (name[0] == '/')
        return name;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime && *runtime ? std::string(runtime) + "/" + name : "";
}

// A compositor's socket by the name libwayland gives it.
bool isCompositorSocket(const std::string& path) {
    const auto slash = path.rfind('/');
    return path.compare(slash == std::string::npos ? 0 : slash + 1, 8, "wayland-") == 0;
}

class LinuxCompositorClients : public CompositorClients {
public:
    explicit LinuxCompositorClients(unsigned userId)
        : socket_(thisSessionsSocket()), userId_(userId) {}

    void refresh() override {
        peerOf_.clear();
        compositorEnds_.clear();
        clientEnds_.clear();
        children_.clear();
        struct stat bound {};
        socketFile_.reset();
        if (!socket_.empty() && ::stat(socket_.c_str(), &bound) == 0)
            socketFile_ = {bound.st_ino, bound.st_dev};
        read_ = readSockets() && readProcessTree();
        if (!read_)
            return;
        readCompositorsEnds();
        // Indexed by the clients' ends, which the compositors' ends name.
        for (const auto& [end, use] : compositorEnds_)
            if (const auto peer = peerOf_.find(end); peer != peerOf_.end())
                clientEnds_[peer->second] = worse(clientEnds_[peer->second], use);
    }

    CompositorUse of(int pid) override {
        CompositorUse use = read_ ? CompositorUse::None : CompositorUse::Unknown;
        std::deque<int> waiting{pid};
        std::unordered_set<int> seen{pid};
        while (read_ && !waiting.empty() && seen.size() <= maximumDescendants) {
            const int next = waiting.front();
            waiting.pop_front();
            use = worse(use, ofProcess(next));
            if (const auto found = children_.find(next); found != children_.end())
                for (const int child : found->second)
                    if (seen.insert(child).second)
                        waiting.push_back(child);
        }
        if (seen.size() > maximumDescendants)
            use = CompositorUse::Unknown;
        // On an X11 session what cannot be read is measured as it always was.
        return socket_.empty() && use == CompositorUse::Unknown ? CompositorUse::None : use;
    }

private:
    CompositorUse ofProcess(int pid) {
        // A process in a network namespace of its own (a container, a sandbox) has its
        // connections, and the compositor's ends of them, in a socket table this one cannot read.
        if (!socket_.empty() && networkOf(std::to_string(pid)) != networkOf("self"))
            return CompositorUse::Unknown;
        const Sockets sockets = socketsOf(pid);
        if (!sockets.read)
            return sockets.gone ? CompositorUse::None : CompositorUse::Unknown;
        CompositorUse use = sockets.complete ? CompositorUse::None : CompositorUse::Unknown;
        for (const std::uint32_t inode : sockets.inodes)
            if (const auto client = clientEnds_.find(inode); client != clientEnds_.end())
                use = worse(use, client->second);
        return use;
    }

    static std::string networkOf(const std::string& process) {
        char name[64] = {};
        const std::string link = "/proc/" + process + "/ns/net";
        return ::readlink(link.c_str(), name, sizeof name - 1) > 0 ? name : "";
    }

    struct Sockets {
        bool read = false;     // its open files could be listed
        bool gone = false;     // it has ended
        bool complete = false; // all of them, within the bound
        std::vector<std::uint32_t> inodes;
    };

    // The inodes of the sockets a process holds.
    static Sockets socketsOf(int pid) {
        Sockets sockets;
        const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
        DIR* files = ::opendir(folder.c_str());
        if (!files) {
            sockets.gone = errno == ENOENT;
            return sockets;
        }
        sockets.read = true;
        sockets.complete = true;
        std::size_t looked = 0;
        while (const dirent* entry = ::readdir(files)) {
            if (entry->d_name[0] == '.')
                continue;
            if (++looked > maximumFiles) {
                sockets.complete = false;
                break;
            }
            char target[64] = {};
            unsigned long inode = 0;
            if (::readlinkat(::dirfd(files), entry->d_name, target, sizeof target - 1) > 0 &&
                std::sscanf(target, "socket:[%lu]", &inode) == 1)
                sockets.inodes.push_back(static_cast<std::uint32_t>(inode));
        }
        ::closedir(files);
        return sockets;
    }

    // Every socket the compositor holds is its end of a connection: a client it started on a
    // connection of its own (WAYLAND_SOCKET) is its client too, though no name shows it. A
    // compositor whose files cannot be read (started with capabilities) leaves the names only.
    void readCompositorsEnds() {
        // A compositor that could not be found is looked for again only now and then: each
        // look is a connection to it.
        constexpr auto lookAgain = std::chrono::seconds(30);
        if (socket_.empty())
            return;
        Sockets sockets;
        if (compositor_)
            sockets = socketsOf(*compositor_);
        if (!sockets.read) {
            const auto now = std::chrono::steady_clock::now();
            if (now - lastLook_ < lookAgain)
                return;
            lastLook_ = now;
            compositor_ = compositorProcess();
            if (compositor_)
                sockets = socketsOf(*compositor_);
        }
        for (const std::uint32_t inode : sockets.inodes)
            compositorEnds_[inode] = CompositorUse::ThisSession;
    }

    // The process that listens on the compositor's socket, as the kernel tells a client of it.
    std::optional<int> compositorProcess() const {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (socket_.size() >= sizeof address.sun_path)
            return std::nullopt;
        socket_.copy(address.sun_path, socket_.size());
        const int connection = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ucred peer{};
        socklen_t size = sizeof peer;
        const bool known = connection >= 0 &&
                           ::connect(connection, reinterpret_cast<const sockaddr*>(&address),
                                     sizeof address) == 0 &&
                           ::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
                           peer.pid > 0;
        if (connection >= 0)
            ::close(connection);
        return known ? std::optional<int>(peer.pid) : std::nullopt;
    }

    // Every local socket with its peer, and the compositors' ends of their connections, which
    // carry the name of the socket they were accepted on.
    bool readSockets() {
        const int netlink = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (netlink < 0)
            return false;
        struct {
            nlmsghdr header;
            unix_diag_req request;
        } ask{};
        ask.header.nlmsg_len = sizeof ask;
        ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        ask.request.sdiag_family = AF_UNIX;
        ask.request.udiag_states = ~0U;
        ask.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_PEER | UDIAG_SHOW_VFS;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        bool done = ::sendto(netlink, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel),
                             sizeof kernel) == static_cast<ssize_t>(sizeof ask);
        bool complete = false;
        const auto deadline = std::chrono::steady_clock::now() + dumpLimit;
        std::vector<char> buffer(1 << 16);
        while (done && !complete) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd ready{netlink, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
                break;
            const ssize_t got = ::recv(netlink, buffer.data(), buffer.size(), 0);
            done = got > 0 && readMessages(buffer.data(), static_cast<std::size_t>(got), complete);
        }
        ::close(netlink);
        return done && complete;
    }

    // One batch of the dump; false on an error or beyond the bound.
    bool readMessages(const char* data, std::size_t size, bool& complete) {
        auto left = static_cast<unsigned>(size);
        for (auto* header = reinterpret_cast<const nlmsghdr*>(data); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left)) {
            if (header->nlmsg_type == NLMSG_DONE) {
                complete = true;
                return true;
            }
            if (header->nlmsg_type == NLMSG_ERROR ||
                header->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg)) ||
                peerOf_.size() >= maximumSockets)
                return false;
            const auto* socket = static_cast<const unix_diag_msg*>(NLMSG_DATA(header));
            auto attributesLeft =
                static_cast<unsigned>(header->nlmsg_len - NLMSG_LENGTH(sizeof *socket));
            std::string name;
            std::uint32_t peer = 0;
            std::optional<unix_diag_vfs> file;
            for (auto* attribute = reinterpret_cast<const rtattr*>(socket + 1);
                 RTA_OK(attribute, attributesLeft);
                 attribute = RTA_NEXT(attribute, attributesLeft)) {
                if (attribute->rta_type == UNIX_DIAG_NAME)
                    name.assign(static_cast<const char*>(RTA_DATA(attribute)),
                                RTA_PAYLOAD(attribute));
                else if (attribute->rta_type == UNIX_DIAG_PEER &&
                         RTA_PAYLOAD(attribute) >= sizeof peer)
                    std::memcpy(&peer, RTA_DATA(attribute), sizeof peer);
                else if (attribute->rta_type == UNIX_DIAG_VFS &&
                         RTA_PAYLOAD(attribute) >= sizeof(unix_diag_vfs))
                    std::memcpy(&file.emplace(), RTA_DATA(attribute), sizeof(unix_diag_vfs));
            }
            if (peer)
                peerOf_[socket->udiag_ino] = peer;
            // A path as bound, which may end in the terminating zero; abstract names begin
            // with one and are no compositor's.
            if (!name.empty() && name[0] != '\0')
                name.resize(std::strlen(name.c_str()));
            // The session's socket by its file, whatever the spelling of its path; then by name.
            const bool thisSession =
                (file && socketFile_ && file->udiag_vfs_ino == socketFile_->first &&
                 file->udiag_vfs_dev == socketFile_->second) ||
                (!name.empty() && name == socket_);
            if (thisSession)
                compositorEnds_[socket->udiag_ino] = CompositorUse::ThisSession;
            else if (!name.empty() && name[0] != '\0' && isCompositorSocket(name))
                compositorEnds_[socket->udiag_ino] = CompositorUse::Another;
        }
        return true;
    }

    // Who started whom, for the account's processes.
    bool readProcessTree() {
        DIR* processes = ::opendir("/proc");
        if (!processes)
            return false;
        std::size_t count = 0;
        while (const dirent* entry = ::readdir(processes)) {
            char* end = nullptr;
            const long pid = std::strtol(entry->d_name, &end, 10);
            if (pid <= 0 || *end != '\0')
                continue;
            if (++count > maximumProcesses)
                break;
            if (ProcessSystem::ownerId(static_cast<int>(pid)) != userId_)
                continue;
            std::ifstream file("/proc/" + std::string(entry->d_name) + "/stat");
            std::string stat(maximumStat, '\0');
            file.read(stat.data(), static_cast<std::streamsize>(stat.size()));
            stat.resize(static_cast<std::size_t>(std::max<std::streamsize>(file.gcount(), 0)));
            if (const auto parent = ProcText::parentId(stat))
                children_[*parent].push_back(static_cast<int>(pid));
        }
        ::closedir(processes);
        return count <= maximumProcesses;
    }

    const std::string socket_;
    const unsigned userId_;
    bool read_ = false;
    std::unordered_map<std::uint32_t, std::uint32_t> peerOf_;
    std::unordered_map<std::uint32_t, CompositorUse> compositorEnds_;
    // The clients' ends of the compositors' connections.
    std::unordered_map<std::uint32_t, CompositorUse> clientEnds_;
    std::optional<std::pair<ino_t, dev_t>> socketFile_;
    std::chrono::steady_clock::time_point lastLook_;
    std::unordered_map<int, std::vector<int>> children_;
    std::optional<int> compositor_;
};

} // namespace

std::unique_ptr<CompositorClients> openCompositorClients(unsigned userId) {
    return std::make_unique<LinuxCompositorClients>(userId);
}

} // namespace Quorix
