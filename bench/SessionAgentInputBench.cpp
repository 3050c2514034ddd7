// The CPU cost of the real quorix-session-agent while a user types and moves the mouse without
// pause: an X server of the benchmark's own (Xvfb), a focused window of this process that names
// it in _NET_WM_PID, this process registered with the recorder as the monitor registers it, and
// synthetic XTEST events at a steady rate. The agent's utime+stime from /proc over each window,
// as a share of one core; aim: below 1 % at 200 events a second. Runs as root, the only sender
// the recorder takes a registration from; the agent and Xvfb end with this process.
#include "IPC/IPCClient.h"
#include "IPC/IPCException.h"
#include "System/RuntimeFolders.h"

#include "support/Installation.h"

#include <benchmark/benchmark.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto window = 5s;
constexpr auto waitLimit = 20s;

// A child that ends with this process; its standard output is a pipe, or the given file.
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (output_ >= 0)
            ::close(output_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    bool start(const std::vector<std::string>& arguments, const std::string& outputFile = "") {
        int pipe[2];
        if (outputFile.empty() && ::pipe2(pipe, O_CLOEXEC) != 0)
            return false;
        std::vector<char*> argv;
        for (const auto& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent)
                ::_exit(126);
            const int out = outputFile.empty()
                                ? pipe[1]
                                : ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(outputFile.empty() ? ::open("/dev/null", O_WRONLY) : out, 2);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        if (outputFile.empty()) {
            ::close(pipe[1]);
            output_ = pipe[0];
        }
        return pid_ > 0;
    }

    // The first line of its output, within the bound.
    std::optional<std::string> line() {
        std::string text;
        const auto deadline = Clock::now() + waitLimit;
        for (char c = 0; c != '\n';) {
            pollfd ready{output_, POLLIN, 0};
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0 ||
                ::read(output_, &c, 1) != 1)
                return std::nullopt;
            if (c != '\n')
                text += c;
        }
        return text;
    }

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = 0;
    int output_ = -1;
};

// utime + stime of a process, in seconds.
std::optional<double> cpuSecondsOf(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), {});
    const auto nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos)
        return std::nullopt;
    // After the name: state (field 3) ... utime (14), stime (15).
    std::istringstream fields(stat.substr(nameEnd + 2));
    std::string skipped;
    for (int field = 3; field < 14; ++field)
        fields >> skipped;
    unsigned long long user = 0;
    unsigned long long system = 0;
    if (!(fields >> user >> system))
        return std::nullopt;
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Counts {
    long mouse = -1;
    long keyboard = -1;
};

// Xvfb, the agent against it, and the focused window registered with its recorder.
class Session {
public:
    Session() {
        if (::geteuid() != 0) {
            problem_ = "needs root: the recorder takes registrations from root only";
            return;
        }
        if (!startDisplay())
            return;
        if (!agent_.start({SESSION_AGENT_BINARY, "--config", install_ / "etc/torvane.conf",
                           "--install-dir", install_ / "opt"},
                          install_ / "agent.out")) {
            problem_ = "cannot start the agent";
            return;
        }
        openWindow();
        if (registration(true) != "ADDED")
            problem_ =
                "the recorder did not add the window's process:\n" + install_.read("agent.out");
    }

    ~Session() {
        if (connection_)
            XCloseDisplay(connection_);
    }

    const std::string& problem() const { return problem_; }
    pid_t agent() const { return agent_.pid(); }

    // Every tick alternates a key press and release, and moves the pointer.
    void sendEvents(int perSecond, Clock::time_point end) {
        if (perSecond == 0) {
            std::this_thread::sleep_until(end);
            return;
        }
        const auto tick = std::chrono::nanoseconds(2s) / perSecond;
        const KeyCode key = XKeysymToKeycode(connection_, XK_a);
        bool pressed = false;
        int step = 0;
        for (auto next = Clock::now(); next < end; next += tick, ++step) {
            std::this_thread::sleep_until(next);
            pressed = !pressed;
            XTestFakeKeyEvent(connection_, key, pressed, 0);
            XTestFakeMotionEvent(connection_, -1, 10 + step % 40, 10 + (step / 40) % 40, 0);
            XFlush(connection_);
        }
        if (pressed)
            XTestFakeKeyEvent(connection_, key, False, 0);
        XSync(connection_, False);
    }

    // The counts since the last registration, which starts the next period.
    std::optional<Counts> collect() {
        const auto answer = registration();
        Counts counts;
        if (!answer ||
            std::sscanf(answer->c_str(), "%*d,%ld,%ld", &counts.mouse, &counts.keyboard) != 2)
            return std::nullopt;
        return counts;
    }

private:
    bool startDisplay() {
        if (!xvfb_.start(
                {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"})) {
            problem_ = "cannot start Xvfb";
            return false;
        }
        const auto number = xvfb_.line();
        if (!number || number->empty()) {
            problem_ = "Xvfb did not name its display";
            return false;
        }
        ::setenv("DISPLAY", (":" + *number).c_str(), 1);
        connection_ = XOpenDisplay(nullptr);
        int event = 0;
        int error = 0;
        int major = 0;
        int minor = 0;
        if (!connection_ || !XTestQueryExtension(connection_, &event, &error, &major, &minor)) {
            problem_ = "no X display with the XTEST extension";
            return false;
        }
        return true;
    }

    void openWindow() {
        const Window window =
            XCreateSimpleWindow(connection_, DefaultRootWindow(connection_), 0, 0, 64, 64, 0, 0, 0);
        const long pid = ::getpid();
        XChangeProperty(connection_, window, XInternAtom(connection_, "_NET_WM_PID", False),
                        XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pid), 1);
        XMapWindow(connection_, window);
        XSync(connection_, False);
        XSetInputFocus(connection_, window, RevertToPointerRoot, CurrentTime);
        XSync(connection_, False);
    }

    // The monitor's message; the answer read and the file deleted as the monitor does. The first
    // is sent again until the agent's receiver is there.
    std::optional<std::string> registration(bool waitForReceiver = false) {
        const std::string pid = std::to_string(::getpid());
        const std::string file = install_ / ("tmp/recorder_root-" + pid);
        const auto deadline = Clock::now() + waitLimit;
        for (;;) {
            try {
                const char* display = std::getenv("DISPLAY");
                if (Quorix::IPCClient(
                        "Recorder_root", 0,
                        Quorix::RuntimeFolders::sessionOfDisplay(display ? display : ""))
                        .send("COMMAND", file, "get_target," + pid + ",/usr/bin/editor", ""))
                    break;
            } catch (const Quorix::IPCException&) {
                if (!waitForReceiver)
                    return std::nullopt;
            }
            if (Clock::now() > deadline)
                return std::nullopt;
            std::this_thread::sleep_for(50ms);
        }
        while (!std::filesystem::exists(file)) {
            if (Clock::now() > deadline)
                return std::nullopt;
            std::this_thread::sleep_for(20ms);
        }
        std::string text = install_.read("tmp/recorder_root-" + pid);
        std::filesystem::remove(file);
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }

    QuorixTest::Installation install_;
    Child xvfb_;
    Child agent_;
    Display* connection_ = nullptr;
    std::string problem_;
};

Session* session = nullptr;

// Argument: events a second, half of them keys (presses and releases), half pointer motion.
void agentUnderInput(benchmark::State& state) {
    if (!session->problem().empty()) {
        state.SkipWithError(session->problem().c_str());
        return;
    }
    const int perSecond = static_cast<int>(state.range(0));
    double cpuSeconds = 0;
    double wallSeconds = 0;
    long keys = 0;
    long motions = 0;
    for (auto _ : state) {
        const auto before = cpuSecondsOf(session->agent());
        const auto start = Clock::now();
        session->sendEvents(perSecond, start + window);
        const auto after = cpuSecondsOf(session->agent());
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        const auto counts = session->collect();
        if (!before || !after || !counts) {
            state.SkipWithError("the agent ended or did not answer");
            return;
        }
        state.SetIterationTime(wall);
        cpuSeconds += *after - *before;
        wallSeconds += wall;
        keys += counts->keyboard;
        motions += counts->mouse;
    }
    state.counters["core_percent"] = 100 * cpuSeconds / wallSeconds;
    // What the recorder counted, to show it saw the input at all.
    state.counters["keys_counted"] =
        benchmark::Counter(static_cast<double>(keys), benchmark::Counter::kAvgIterations);
    state.counters["motions_counted"] =
        benchmark::Counter(static_cast<double>(motions), benchmark::Counter::kAvgIterations);
    state.SetLabel("target: below 1 % at 200/s");
}

BENCHMARK(agentUnderInput)
    ->Arg(0)
    ->Arg(200)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    {
        Session started;
        session = &started;
        benchmark::RunSpecifiedBenchmarks();
        session = nullptr;
    }
    benchmark::Shutdown();
    return 0;
}
