// The activity recorder of the account "nobody" on an X server of the test's own (Xvfb). The
// windows belong to this very program started again as a child of that account: "--child
// window" (one window naming its pid), "--child launcher" (the same window in a child of its
// own) or "--child idle" (no window). Every child ends when its standard input closes.
#include "ActivityRecorder.h"
#include "IPC/IPCClient.h"
#include "Time/DateTime.h"
#include "Torvane/ActivitySources.h"

#include "support/DisplayVariable.h"
#include "support/LineReader.h"
#include "support/OtherAccount.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Quorix;
using namespace std::chrono_literals;
using QuorixTest::nobodyId;

namespace {

// Every wait on another process ends after this long.
constexpr auto waitLimit = 20s;
constexpr unsigned attackerId = 4242;

std::string selfPath;

using QuorixTest::readLine;

// A program the test started, reading a pipe as its standard input and writing another as its
// standard output; ended and reaped with the object.
class Program {
public:
    Program() = default;
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    ~Program() { end(); }

    bool start(const std::vector<std::string>& arguments, std::optional<unsigned> account,
               bool quiet = false) {
        int output[2];
        int input[2];
        if (::pipe2(output, O_CLOEXEC) != 0 || ::pipe2(input, O_CLOEXEC) != 0)
            return false;
        std::vector<char*> argv;
        for (const auto& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, quiet ? SIGTERM : SIGKILL);
            if (::getppid() != parent || (account && !QuorixTest::becomeAccount(*account)))
                ::_exit(126);
            ::dup2(input[0], 0);
            ::dup2(output[1], 1);
            if (quiet)
                ::dup2(::open("/dev/null", O_WRONLY), 2);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(output[1]);
        ::close(input[0]);
        output_ = output[0];
        input_ = input[1];
        return pid_ > 0;
    }

    int pid() const { return pid_; }
    std::optional<std::string> line() { return readLine(output_, waitLimit); }

    void end(int signal = SIGKILL) {
        for (int* fd : {&input_, &output_})
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        if (pid_ > 0) {
            ::kill(pid_, signal);
            ::waitpid(pid_, nullptr, 0);
            pid_ = 0;
        }
    }

private:
    int pid_ = 0;
    int output_ = -1;
    int input_ = -1;
};

// A child of the account with a window of its own (or of its child's), mapped and named by its
// process.
// "--child terminal": a window, and a child of the process without one, whose pid follows the
// window's. "--child wayland": connected to the compositor of TEST_COMPOSITOR, no window;
// "--child wayland-launcher": the same, with a window in a child of its own.
struct Client {
    Program program;
    Window window = None;
    int childPid = 0;

    bool start(const std::string& kind) {
        if (!program.start({selfPath, "--child", kind}, nobodyId))
            return false;
        const auto line = program.line();
        if (kind != "idle")
            std::sscanf(line.value_or("0").c_str(), "%lu %d", &window, &childPid);
        return line && (kind == "idle" || kind == "wayland" || window != None);
    }
    int pid() const { return program.pid(); }
};

using QuorixTest::DisplayVariable;

struct Figures {
    std::int64_t stamp = -1;
    long mouse = -1;
    long keyboard = -1;
};

Figures figuresOf(const std::optional<std::string>& text) {
    Figures figures;
    if (text)
        std::sscanf(text->c_str(), "%ld,%ld,%ld", &figures.stamp, &figures.mouse,
                    &figures.keyboard);
    return figures;
}

bool isLink(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

std::string contentOf(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class RecorderTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::chmod(runtime_.path().c_str(), 0755), 0);
        const std::string home = runtime_ / ("user/" + std::to_string(nobodyId));
        ASSERT_TRUE(::mkdir(home.c_str(), 0700) == 0 && ::chown(home.c_str(), nobodyId, 0) == 0);
        for (const std::string& folder : {work_, elsewhere_})
            ASSERT_TRUE(::mkdir(folder.c_str(), 0700) == 0 && ::chmod(folder.c_str(), 01777) == 0);
    }

    void TearDown() override {
        recorder_.reset();
        if (connection_)
            XCloseDisplay(connection_);
        xvfb_.end(SIGTERM);
    }

    bool startDisplay() {
        if (!xvfb_.start(
                {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"},
                std::nullopt, true))
            return false;
        const auto number = xvfb_.line();
        if (!number || number->empty())
            return false;
        display_.emplace(":" + *number);
        connection_ = XOpenDisplay(nullptr);
        int event = 0;
        int error = 0;
        int major = 0;
        int minor = 0;
        return connection_ && XTestQueryExtension(connection_, &event, &error, &major, &minor);
    }

    void startRecorder(std::unique_ptr<SessionIdleness> idleness = nullptr) {
        recorder_ = std::make_unique<ActivityRecorder>(
            RecorderSettings{"nobody", nobodyId, work_, "", ""}, openSessionInput(),
            [this](const std::string& line) {
                const std::lock_guard hold(logGuard_);
                log_.push_back(line);
            },
            InputSource::Lost(), std::move(idleness));
    }

    // As the agent of a Wayland session, whose compositor WAYLAND_DISPLAY names.
    void startWaylandRecorder(const std::string& compositor,
                              std::unique_ptr<SessionIdleness> idleness = nullptr) {
        ::setenv("WAYLAND_DISPLAY", compositor.c_str(), 1);
        startRecorder(std::move(idleness));
        ::unsetenv("WAYLAND_DISPLAY");
    }

    int logged(const std::string& part) {
        const std::lock_guard hold(logGuard_);
        int count = 0;
        for (const auto& line : log_)
            count += line.find(part) != std::string::npos;
        return count;
    }

    std::string dataFile(int pid) const {
        return work_ + "/recorder_nobody-" + std::to_string(pid);
    }

    // Sends the registration as the monitor does, from root.
    static bool send(int pid, const std::string& file) {
        return IPCClient("Recorder_nobody", nobodyId)
            .send("COMMAND", file, "get_target," + std::to_string(pid) + ",/usr/bin/app", "");
    }

    // The recorder's answer, and the file deleted as the monitor deletes it.
    std::optional<std::string> registration(int pid) {
        const std::string file = dataFile(pid);
        if (!send(pid, file))
            return std::nullopt;
        const auto deadline = std::chrono::steady_clock::now() + waitLimit;
        while (!std::filesystem::exists(file)) {
            if (std::chrono::steady_clock::now() > deadline)
                return std::nullopt;
            std::this_thread::sleep_for(20ms);
        }
        std::string text = contentOf(file);
        std::filesystem::remove(file);
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }

    void focus(Window window) {
        XSetInputFocus(connection_, window, RevertToPointerRoot, CurrentTime);
        XSync(connection_, False);
    }

    void key(KeySym symbol, bool press) {
        XTestFakeKeyEvent(connection_, XKeysymToKeycode(connection_, symbol), press, 0);
    }
    void typeKeys(int count) {
        for (int i = 0; i < count; ++i) {
            key(XK_a + i % 26, true);
            key(XK_a + i % 26, false);
        }
        XSync(connection_, False);
    }
    void click(int count) {
        for (int i = 0; i < count; ++i) {
            XTestFakeButtonEvent(connection_, 1, True, 0);
            XTestFakeButtonEvent(connection_, 1, False, 0);
        }
        XSync(connection_, False);
    }
    void move(int count) {
        for (int i = 0; i < count; ++i)
            XTestFakeMotionEvent(connection_, -1, 10 + (i % 2) * 30, 10 + i, 0);
        XSync(connection_, False);
    }

    QuorixTest::RuntimeDir runtime_;
    const std::string work_ = runtime_ / "work";
    const std::string elsewhere_ = runtime_ / "elsewhere";
    Program xvfb_;
    std::optional<DisplayVariable> display_;
    Display* connection_ = nullptr;
    std::unique_ptr<ActivityRecorder> recorder_;
    std::mutex logGuard_;
    std::vector<std::string> log_;
};

#define START_DISPLAY()                                                                            \
    if (!startDisplay())                                                                           \
    GTEST_SKIP() << "No Xvfb with the XTEST extension"

// A's window belongs to a child of A, B's to B itself.
TEST_F(RecorderTest, EventsCountForTheFocusedProcessOrItsAncestorOnly) {
    START_DISPLAY();
    Client a;
    Client b;
    ASSERT_TRUE(a.start("launcher"));
    ASSERT_TRUE(b.start("window"));
    startRecorder();
    ASSERT_EQ(registration(a.pid()), "ADDED");
    ASSERT_EQ(registration(b.pid()), "ADDED");

    focus(a.window);
    typeKeys(5);
    click(3);
    auto figures = figuresOf(registration(a.pid()));
    EXPECT_EQ(figures.keyboard, 5);
    EXPECT_EQ(figures.mouse, 3);
    figures = figuresOf(registration(b.pid()));
    EXPECT_EQ(figures.keyboard, 0);
    EXPECT_EQ(figures.mouse, 0);

    // A held key repeats its press; motion counts in events, whatever the distance.
    focus(b.window);
    key(XK_q, true);
    for (int repeat = 0; repeat < 4; ++repeat)
        key(XK_q, true);
    key(XK_q, false);
    typeKeys(1);
    move(4);
    figures = figuresOf(registration(b.pid()));
    EXPECT_EQ(figures.keyboard, 2);
    EXPECT_EQ(figures.mouse, 4);
    figures = figuresOf(registration(a.pid()));
    EXPECT_EQ(figures.keyboard, 0);
    EXPECT_EQ(figures.mouse, 0);

    // A window manager's active window comes before the input focus, which it keeps on its own.
    const long active = static_cast<long>(a.window);
    XChangeProperty(connection_, DefaultRootWindow(connection_),
                    XInternAtom(connection_, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&active), 1);
    typeKeys(3);
    EXPECT_EQ(figuresOf(registration(a.pid())).keyboard, 3);
    EXPECT_EQ(figuresOf(registration(b.pid())).keyboard, 0);
}

// The monitor divides the counts by the seconds since the file's time stamp.
TEST_F(RecorderTest, TheMonitorsRatesMatchTheEventsSent) {
    START_DISPLAY();
    Client a;
    ASSERT_TRUE(a.start("window"));
    startRecorder();
    const std::int64_t before = DateTime().seconds();
    ASSERT_EQ(registration(a.pid()), "ADDED");
    const std::int64_t after = DateTime().seconds();
    focus(a.window);
    typeKeys(40);
    click(30);
    // Enough seconds that the time taken to register is small against them.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (DateTime().seconds() < after + 10 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    const auto text = registration(a.pid());
    const std::int64_t now = DateTime().seconds();
    ASSERT_TRUE(text);
    const Figures figures = figuresOf(text);
    EXPECT_GE(figures.stamp, before);
    EXPECT_LE(figures.stamp, after);
    const ActivitySample sample = ActivitySources::parseRecorderText(*text, now);
    const double seconds = static_cast<double>(now - before);
    EXPECT_NEAR(sample.keyboard, 40 / seconds, 0.2 * 40 / seconds);
    EXPECT_NEAR(sample.mouse, 30 / seconds, 0.2 * 30 / seconds);
}

TEST_F(RecorderTest, AnEndedProcessIsAnsweredTermAndForgotten) {
    START_DISPLAY();
    Client watched;
    Client unknown;
    ASSERT_TRUE(watched.start("idle"));
    ASSERT_TRUE(unknown.start("idle"));
    startRecorder();
    ASSERT_EQ(registration(watched.pid()), "ADDED");
    EXPECT_EQ(recorder_->watched(), 1u);
    const int watchedPid = watched.pid();
    const int unknownPid = unknown.pid();
    watched.program.end();
    unknown.program.end();
    EXPECT_EQ(registration(watchedPid), "TERM");
    EXPECT_EQ(recorder_->watched(), 0u);
    EXPECT_EQ(registration(unknownPid), "TERM");
}

// Only the monitor (root) registers, for a process of the account and its own data file.
TEST_F(RecorderTest, OtherRegistrationsWriteNothing) {
    START_DISPLAY();
    Client process;
    Client barrier;
    ASSERT_TRUE(process.start("idle"));
    ASSERT_TRUE(barrier.start("idle"));
    startRecorder();
    const int pid = process.pid();
    const std::string own = dataFile(pid);
    struct Case {
        std::string what;
        int pid;
        std::string file;
        bool fromNobody;
    };
    const Case cases[] = {
        {"sent by the account itself", pid, own, true},
        {"a file in another folder", pid, elsewhere_ + "/recorder_nobody-" + std::to_string(pid),
         false},
        {"a file of another account's name", pid, work_ + "/recorder_root-" + std::to_string(pid),
         false},
        {"another process's file", pid, dataFile(pid + 1), false},
        {"a path leading out and back", pid,
         work_ + "/../work/recorder_nobody-" + std::to_string(pid), false},
        {"a process of another account", ::getpid(), dataFile(::getpid()), false},
    };
    int refused = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.fromNobody)
            ASSERT_EQ(QuorixTest::runAsNobody([&] { return send(c.pid, c.file) ? 0 : 1; }), 0);
        else
            ASSERT_TRUE(send(c.pid, c.file));
        // Messages are handled in order: once this one is answered, the case's has been.
        ASSERT_TRUE(registration(barrier.pid()));
        EXPECT_FALSE(std::filesystem::exists(c.file));
        EXPECT_FALSE(std::filesystem::exists(own));
        EXPECT_EQ(logged("refused"), ++refused);
    }
    EXPECT_EQ(recorder_->watched(), 1u);
}

// The work folder is open to every account: what another account put at the data file's name
// stays as it is, and is never written through; a leftover of the account's own is replaced.
TEST_F(RecorderTest, ANameAlreadyTakenIsNeverFollowed) {
    START_DISPLAY();
    Client process;
    Client barrier;
    ASSERT_TRUE(process.start("idle"));
    ASSERT_TRUE(barrier.start("idle"));
    startRecorder();
    const std::string file = dataFile(process.pid());
    const std::string target = runtime_ / "victim";
    struct Case {
        const char* what;
        unsigned planter;
        bool link;
        bool replaced;
    };
    const Case cases[] = {
        {"another account's link", attackerId, true, false},
        {"another account's file", attackerId, false, false},
        {"the account's own link", nobodyId, true, true},
        {"the account's own leftover", nobodyId, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        { std::ofstream(target) << "victim"; }
        ASSERT_EQ(::chown(target.c_str(), nobodyId, 0), 0);
        ASSERT_EQ(QuorixTest::runAs(c.planter,
                                    [&] {
                                        if (c.link)
                                            return ::symlink(target.c_str(), file.c_str());
                                        std::ofstream(file) << "planted";
                                        return 0;
                                    }),
                  0);
        ASSERT_TRUE(send(process.pid(), file));
        ASSERT_TRUE(registration(barrier.pid()));
        EXPECT_EQ(contentOf(target), "victim");
        if (c.replaced) {
            EXPECT_FALSE(isLink(file));
            const std::string answer = contentOf(file);
            EXPECT_TRUE(answer == "ADDED\n" || figuresOf(answer).keyboard == 0) << answer;
        } else {
            EXPECT_EQ(isLink(file), c.link);
            EXPECT_EQ(contentOf(file), c.link ? "victim" : "planted");
        }
        std::filesystem::remove(file);
    }
}

TEST_F(RecorderTest, WithoutADisplayEveryRegistrationIsErrAndTheLogSaysWhyOnce) {
    int unused = 900;
    while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(unused)))
        ++unused;
    struct Case {
        std::optional<std::string> display;
        const char* why;
    };
    const Case cases[] = {
        {std::nullopt, "DISPLAY is not set"},
        {":" + std::to_string(unused), "cannot be opened"},
    };
    Client process;
    ASSERT_TRUE(process.start("idle"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const DisplayVariable variable(c.display);
        startRecorder();
        EXPECT_EQ(registration(process.pid()), "ERR");
        EXPECT_EQ(registration(process.pid()), "ERR");
        EXPECT_EQ(recorder_->watched(), 0u);
        recorder_.reset();
        EXPECT_EQ(logged(c.why), 1);
    }
}

TEST_F(RecorderTest, ADisplayThatWentAwayMakesEveryLaterRegistrationErr) {
    START_DISPLAY();
    Client process;
    ASSERT_TRUE(process.start("idle"));
    startRecorder();
    ASSERT_EQ(registration(process.pid()), "ADDED");
    XCloseDisplay(connection_);
    connection_ = nullptr;
    xvfb_.end(SIGTERM);
    EXPECT_EQ(registration(process.pid()), "ERR");
    EXPECT_EQ(registration(process.pid()), "ERR");
    EXPECT_EQ(logged("went away"), 1);
}

// On a Wayland session the X display is the compositor's Xwayland, which comes back after a
// crash: the recorder connects to the new one, and a sample that spans the gap is not known.
TEST_F(RecorderTest, ARestartedXwaylandIsConnectedToAgainAndTheGapIsErr) {
    // Below the numbers the test of an unopenable display picks, above those Xvfb picks.
    int number = 600;
    while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number)))
        ++number;
    const std::string name = ":" + std::to_string(number);
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
    const auto serve = [&](Program& server) {
        if (!server.start({"Xvfb", name, "-nolisten", "tcp"}, std::nullopt, true))
            return false;
        const auto deadline = std::chrono::steady_clock::now() + waitLimit;
        while (!std::filesystem::exists(socket) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        return std::filesystem::exists(socket);
    };
    Program first;
    ASSERT_TRUE(serve(first));
    const DisplayVariable display(name);
    Client process;
    ASSERT_TRUE(process.start("idle"));
    startWaylandRecorder("wayland-test");
    ASSERT_EQ(registration(process.pid()), "ADDED");

    first.end(SIGKILL);
    const auto deadline = std::chrono::steady_clock::now() + waitLimit;
    while (logged("connecting to it again") == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(registration(process.pid()), "ERR");
    std::filesystem::remove(socket);
    Program second;
    ASSERT_TRUE(serve(second));
    while (logged("again; input before is missing data") == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(logged("again; input before is missing data"), 1);
    EXPECT_EQ(registration(process.pid()), "ERR") << "this sample began before the restart";
    EXPECT_EQ(figuresOf(registration(process.pid())).keyboard, 0);
    EXPECT_EQ(logged("cannot be observed (the X display went away and is being connected"), 1);
}

// The compositor's answer, as the test sets it.
class SetIdleness : public SessionIdleness {
public:
    explicit SetIdleness(std::shared_ptr<std::optional<bool>> quiet) : quiet_(std::move(quiet)) {}
    std::string source() const override { return "the test"; }
    std::optional<bool> quietSince(Clock::time_point) override { return *quiet_; }

private:
    std::shared_ptr<std::optional<bool>> quiet_;
};

// A compositor of the test's own: a listening socket that keeps the connections it accepts.
class StandInCompositor {
public:
    explicit StandInCompositor(const std::string& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        listening_ =
            listener_ >= 0 &&
            ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            ::chmod(path.c_str(), 0777) == 0 && ::listen(listener_, 16) == 0;
        if (listening_)
            accepting_ = std::thread([this] {
                for (int client;
                     (client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
                    clients_.push_back(client);
            });
    }
    ~StandInCompositor() {
        ::shutdown(listener_, SHUT_RDWR);
        if (accepting_.joinable())
            accepting_.join();
        for (const int fd : clients_)
            ::close(fd);
        if (listener_ >= 0)
            ::close(listener_);
    }
    bool listening() const { return listening_; }

private:
    int listener_ = -1;
    bool listening_ = false;
    std::vector<int> clients_;
    std::thread accepting_;
};

Window pidOfWindowFor(Display* display, Window window) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    long pid = 0;
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), 0, 1, False,
                           XA_CARDINAL, &type, &format, &count, &remaining, &data) == Success &&
        data && count == 1)
        pid = *reinterpret_cast<const long*>(data);
    if (data)
        XFree(data);
    return static_cast<Window>(pid);
}

// A client of the compositor ("--child wayland") had no input only where the whole session had
// none; one whose X window ("--child wayland-launcher", its child's) had input was used; an X
// client is measured by its window as anywhere, also as the child of a compositor's client or
// as a program in an X terminal.
TEST_F(RecorderTest, AClientOfTheCompositorIsMeasuredByItsXWindowsAndTheSessionsIdleness) {
    START_DISPLAY();
    const std::string socket = runtime_ / "wayland-test";
    const StandInCompositor compositor(socket);
    ASSERT_TRUE(compositor.listening());
    ::setenv("TEST_COMPOSITOR", socket.c_str(), 1);
    Client native;
    Client x11;
    Client nativeWithXChild;
    Client xTerminal;
    ASSERT_TRUE(native.start("wayland"));
    ASSERT_TRUE(x11.start("window"));
    ASSERT_TRUE(nativeWithXChild.start("wayland-launcher"));
    ASSERT_TRUE(xTerminal.start("terminal"));
    ::unsetenv("TEST_COMPOSITOR");
    // A client the compositor (here: this process) started on a connection of its own, as
    // WAYLAND_SOCKET hands it over: no name shows it.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ::fcntl(pair[0], F_SETFD, FD_CLOEXEC);
    Client handed;
    ASSERT_TRUE(handed.start("idle"));
    ::close(pair[1]);
    const int xChild = static_cast<int>(pidOfWindowFor(connection_, nativeWithXChild.window));
    ASSERT_GT(xChild, 0);
    const auto quiet = std::make_shared<std::optional<bool>>();
    startWaylandRecorder(socket, std::make_unique<SetIdleness>(quiet));
    const int measuredByWindow[] = {xChild, xTerminal.childPid};
    for (const int pid : {native.pid(), x11.pid(), nativeWithXChild.pid(), xChild,
                          xTerminal.childPid, handed.pid()})
        ASSERT_EQ(registration(pid), "ADDED");
    struct Case {
        std::optional<bool> quiet;
        bool measured;
    };
    const Case cases[] = {{true, true}, {false, false}, {std::nullopt, false}, {true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quiet ? (*c.quiet ? "quiet" : "had input") : "unknown");
        *quiet = c.quiet;
        focus(x11.window);
        typeKeys(3);
        for (const int pid : {native.pid(), nativeWithXChild.pid(), handed.pid()}) {
            const auto answer = registration(pid);
            if (c.measured)
                EXPECT_EQ(figuresOf(answer).keyboard, 0) << pid << ": " << answer.value_or("");
            else
                EXPECT_EQ(answer, "ERR") << pid;
        }
        EXPECT_EQ(figuresOf(registration(x11.pid())).keyboard, 3);
        for (const int pid : measuredByWindow)
            EXPECT_EQ(figuresOf(registration(pid)).keyboard, 0) << pid;
    }
    *quiet = false;
    focus(nativeWithXChild.window);
    typeKeys(2);
    EXPECT_EQ(figuresOf(registration(nativeWithXChild.pid())).keyboard, 2);
    EXPECT_EQ(figuresOf(registration(xChild)).keyboard, 2);
    EXPECT_EQ(logged("is a client of the Wayland compositor"), 3);
    ::close(pair[0]);
}

// A process in a network namespace of its own has its connections in a socket table the recorder
// cannot read: whether it is the compositor's client is not known, and its use neither.
TEST_F(RecorderTest, AContainedProcessIsNotKnown) {
    START_DISPLAY();
    const std::string socket = runtime_ / "wayland-test";
    const StandInCompositor compositor(socket);
    ASSERT_TRUE(compositor.listening());
    ::setenv("TEST_COMPOSITOR", socket.c_str(), 1);
    Program contained;
    const bool started = contained.start({selfPath, "--child", "contained"}, nobodyId);
    ::unsetenv("TEST_COMPOSITOR");
    ASSERT_TRUE(started);
    const auto line = contained.line();
    ASSERT_TRUE(line);
    if (*line == "no namespace")
        GTEST_SKIP() << "no unprivileged user and network namespaces here";
    const auto quiet = std::make_shared<std::optional<bool>>(false);
    startWaylandRecorder(socket, std::make_unique<SetIdleness>(quiet));
    ASSERT_EQ(registration(contained.pid()), "ADDED");
    EXPECT_EQ(registration(contained.pid()), "ERR");
    *quiet = true;
    EXPECT_EQ(registration(contained.pid()), "ERR");
    EXPECT_EQ(logged("cannot be read"), 1);
}

// Without any X display the session's idleness is all there is, for every process.
TEST_F(RecorderTest, WithoutADisplayTheSessionsIdlenessMeasuresEveryProcess) {
    const DisplayVariable noDisplay(std::nullopt);
    Client process;
    ASSERT_TRUE(process.start("idle"));
    const auto quiet = std::make_shared<std::optional<bool>>(true);
    startRecorder(std::make_unique<SetIdleness>(quiet));
    ASSERT_EQ(registration(process.pid()), "ADDED");
    EXPECT_EQ(figuresOf(registration(process.pid())).keyboard, 0);
    *quiet = false;
    EXPECT_EQ(registration(process.pid()), "ERR");
    const int ended = process.pid();
    process.program.end();
    EXPECT_EQ(registration(ended), "TERM");
}

// The children.

void waitForEndOfInput() {
    pollfd ready{0, POLLIN, 0};
    char c = 0;
    ::poll(&ready, 1, 60000);
    [[maybe_unused]] const auto ignored = ::read(0, &c, 1);
}

int ownWindow(bool withChild) {
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return 2;
    const Window window =
        XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 64, 64, 0, 0, 0);
    const long pid = ::getpid();
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
    XMapWindow(display, window);
    XSync(display, False);
    const pid_t child = withChild ? ::fork() : 0;
    if (withChild && child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::pause();
        ::_exit(0);
    }
    std::printf("%lu %d\n", window, static_cast<int>(child));
    std::fflush(stdout);
    waitForEndOfInput();
    XCloseDisplay(display);
    return 0;
}

bool connectToCompositor() {
    const char* path = std::getenv("TEST_COMPOSITOR");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (!path || std::strlen(path) >= sizeof address.sun_path)
        return false;
    std::strcpy(address.sun_path, path);
    const int connection = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return connection >= 0 &&
           ::connect(connection, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

int launch() {
    const pid_t child = ::fork();
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::execl(selfPath.c_str(), selfPath.c_str(), "--child", "window", nullptr);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    selfPath = std::filesystem::read_symlink("/proc/self/exe").string();
    if (argc >= 3 && std::strcmp(argv[1], "--child") == 0) {
        if (std::strcmp(argv[2], "window") == 0 || std::strcmp(argv[2], "terminal") == 0)
            return ownWindow(std::strcmp(argv[2], "terminal") == 0);
        if (std::strcmp(argv[2], "launcher") == 0)
            return launch();
        if (std::strcmp(argv[2], "wayland-launcher") == 0)
            return connectToCompositor() ? launch() : 3;
        if (std::strcmp(argv[2], "wayland") == 0 || std::strcmp(argv[2], "contained") == 0) {
            // A sandbox or container: a network namespace of its own.
            if (std::strcmp(argv[2], "contained") == 0 &&
                ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
                std::printf("no namespace\n");
                std::fflush(stdout);
                waitForEndOfInput();
                return 4;
            }
            if (!connectToCompositor())
                return 3;
            std::printf("0 0\n");
            std::fflush(stdout);
            waitForEndOfInput();
            return 0;
        }
        std::printf("ready\n");
        std::fflush(stdout);
        waitForEndOfInput();
        return 0;
    }
    // The children run as nobody, who may not reach a checkout in a private folder: they then
    // run a copy of this program in a folder that every account may read.
    std::optional<QuorixTest::TempDir> reachableCopy;
    if (QuorixTest::runAsNobody([] { return ::access(selfPath.c_str(), X_OK) == 0 ? 0 : 1; }) !=
        0) {
        reachableCopy.emplace();
        const auto copy = reachableCopy->path() / "SessionRecorderTests";
        std::error_code error;
        std::filesystem::copy_file(selfPath, copy, error);
        if (error || ::chmod(reachableCopy->path().c_str(), 0755) != 0 ||
            ::chmod(copy.c_str(), 0755) != 0) {
            std::fprintf(stderr, "cannot copy %s for nobody\n", selfPath.c_str());
            return 1;
        }
        selfPath = copy.string();
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
