#pragma once

#include "support/TempDir.h"
#include "support/TestAccount.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace QuorixTest {

// A Wayland desktop of the test's own: sway without a screen (headless, drawn in memory), run by
// an account made for it since sway refuses root, with its Xwayland. Native input is typed with
// wtype, which the compositor takes as a keyboard of its seat. The test's programs run as root:
// WAYLAND_DISPLAY names the socket by its whole path, and the account lets root onto Xwayland.
class SwaySession {
public:
    SwaySession() = default;
    SwaySession(const SwaySession&) = delete;
    SwaySession& operator=(const SwaySession&) = delete;
    ~SwaySession() {
        stop();
        if (account_.made())
            std::system(("pkill -KILL -u " + accountName_ + " >/dev/null 2>&1").c_str());
    }

    // Ends the compositor, as the end of the session does.
    void stop() {
        if (sway_ > 0) {
            ::kill(sway_, SIGTERM);
            ::waitpid(sway_, nullptr, 0);
        }
        sway_ = 0;
    }

    // Empty when the desktop runs; otherwise why it could not be had.
    std::string start() {
        if (!account_.made())
            return "no account could be made for the compositor";
        ::mkdir("/tmp/.X11-unix", 01777);
        if (::chmod(runtime_.path().c_str(), 0700) != 0 ||
            ::chown(runtime_.path().c_str(), account_.uid(), account_.gid()) != 0)
            return "the runtime folder cannot be given to the account";
        std::ofstream(runtime_ / "sway.conf")
            << "xwayland force\noutput HEADLESS-1 resolution 1280x800\n"
               "default_border normal\n";
        std::ofstream(runtime_ / "grant.sh")
            << "#!/bin/sh\nxhost +si:localuser:root >/dev/null 2>&1 && echo \"$DISPLAY\" > "
               "\"$1.new\" && mv \"$1.new\" \"$1\"\n";
        ::chmod((runtime_ / "grant.sh").c_str(), 0755);
        sway_ = ::fork();
        if (sway_ == 0) {
            const int log = ::open((runtime_ / "sway.log").c_str(), O_WRONLY | O_CREAT, 0644);
            ::dup2(log, 1);
            ::dup2(log, 2);
            if (::setgroups(0, nullptr) != 0 ||
                ::setresgid(account_.gid(), account_.gid(), account_.gid()) != 0 ||
                ::setresuid(account_.uid(), account_.uid(), account_.uid()) != 0)
                ::_exit(126);
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            const std::string runtime = "XDG_RUNTIME_DIR=" + runtime_.path().string();
            const std::string home = "HOME=" + runtime_.path().string();
            const std::string config = runtime_ / "sway.conf";
            const char* environment[] = {runtime.c_str(),
                                         home.c_str(),
                                         "PATH=/usr/bin:/bin",
                                         "WLR_BACKENDS=headless",
                                         "WLR_RENDERER=pixman",
                                         "WLR_LIBINPUT_NO_DEVICES=1",
                                         nullptr};
            ::execle("/usr/bin/sway", "sway", "-c", config.c_str(), nullptr, environment);
            ::_exit(127);
        }
        if (sway_ < 0)
            return "sway could not be started";
        if (!eventually([&] { return !waylandSocket_.empty() && !swaySocket_.empty(); },
                        [&] { findSockets(); }))
            return "sway did not start: " + log();
        if (!grantRoot())
            return "Xwayland did not let root in: " + log();
        return "";
    }

    // The whole path of the Wayland socket, for WAYLAND_DISPLAY.
    std::string waylandDisplay() const { return waylandSocket_; }
    // The X display of the session's Xwayland.
    std::string xDisplay() const { return xDisplay_; }
    std::filesystem::path folder() const { return runtime_.path(); }
    uid_t accountId() const { return account_.uid(); }
    std::string log() const {
        std::ifstream in(runtime_ / "sway.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Lets root onto Xwayland, as it is now (a restarted one has forgotten it).
    bool grantRoot() {
        const auto file = runtime_ / ("display-" + std::to_string(++grants_));
        if (!command("exec " + (runtime_ / "grant.sh") + " " + file))
            return false;
        std::string display;
        eventually([&] { return !display.empty(); },
                   [&] {
                       std::ifstream in(file);
                       std::getline(in, display);
                   });
        if (display.empty())
            return false;
        xDisplay_ = display;
        return true;
    }

    // A command of sway's own (focus, exec, ...), as swaymsg takes it.
    bool command(const std::string& text) {
        const std::string line =
            "SWAYSOCK='" + swaySocket_ + "' swaymsg -q -- '" + text + "' >/dev/null 2>&1";
        return std::system(line.c_str()) == 0;
    }

    // Typed by a virtual keyboard of the seat, into whatever has the focus.
    bool type(const std::string& text) { return onTheDesktop("wtype '" + text + "'"); }

    // A line typed on without a pause, Return at its end.
    bool typeLine(const std::string& text) {
        return onTheDesktop("wtype '" + text + "' -k Return");
    }

    // A deliberate key: wtype's keyboard is new to the compositor, which gives the focused
    // window the keyboard afresh; the key follows after a calm moment there.
    bool press(const std::string& key) { return onTheDesktop("wtype -s 1500 -k " + key); }

    // The compositor's tree of windows, as swaymsg shows it (JSON).
    std::string tree() {
        const std::string line = "SWAYSOCK='" + swaySocket_ + "' swaymsg -t get_tree 2>&1";
        std::string text;
        if (FILE* output = ::popen(line.c_str(), "r")) {
            char buffer[4096];
            for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, output)) > 0;)
                text.append(buffer, got);
            ::pclose(output);
        }
        return text;
    }

    bool screenshot(const std::filesystem::path& file) {
        return onTheDesktop("grim '" + file.string() + "'");
    }

private:
    // A client program of the compositor, run to its end.
    bool onTheDesktop(const std::string& command) const {
        const std::string line =
            "WAYLAND_DISPLAY='" + waylandSocket_ + "' " + command + " >/dev/null 2>&1";
        return std::system(line.c_str()) == 0;
    }

    template <typename Condition, typename Step>
    static bool eventually(Condition condition, Step step) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (step(); !condition(); step()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    void findSockets() {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(runtime_.path(), error)) {
            const std::string name = entry.path().filename().string();
            if (!entry.is_socket(error))
                continue;
            if (name.starts_with("wayland-"))
                waylandSocket_ = entry.path().string();
            else if (name.starts_with("sway-ipc."))
                swaySocket_ = entry.path().string();
        }
    }

    // One account per test program: the tests may run side by side.
    std::string accountName_ = "torvane-wl-" + std::to_string(::getpid());
    TestAccount account_{accountName_};
    TempDir runtime_;
    pid_t sway_ = 0;
    std::string waylandSocket_;
    std::string swaySocket_;
    std::string xDisplay_;
    int grants_ = 0;
};

} // namespace QuorixTest
