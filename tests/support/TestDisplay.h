#pragma once

#include "support/XServer.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace QuorixTest {

// An X server of the test's own that DISPLAY names while the object lives, so that the programs
// a test starts (Qt ones too) show their windows there, and a connection to it through which the
// test plays the user.
class TestDisplay {
public:
    TestDisplay() = default;
    TestDisplay(const TestDisplay&) = delete;
    TestDisplay& operator=(const TestDisplay&) = delete;
    ~TestDisplay() {
        if (connection_)
            XCloseDisplay(connection_);
        if (!name_)
            return;
        if (savedDisplay_)
            ::setenv("DISPLAY", savedDisplay_->c_str(), 1);
        else
            ::unsetenv("DISPLAY");
    }

    // The display's name, or nothing when no X server could be had.
    std::optional<std::string> start() {
        name_ = server_.start();
        if (!name_)
            return name_;
        if (const char* old = std::getenv("DISPLAY"))
            savedDisplay_ = old;
        ::setenv("DISPLAY", name_->c_str(), 1);
        ::unsetenv("QT_QPA_PLATFORM");
        // A window can vanish between the test's look at it and its question (the window
        // manager's frames come and go): Xlib's default handler would end the whole program.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        connection_ = XOpenDisplay(name_->c_str());
        return name_;
    }

    // Null when the server could not be reached.
    Display* connection() const { return connection_; }
    // Whether the connection can send keys and pointer events as a user's devices do.
    bool sendsInput() const {
        int event = 0, error = 0, major = 0, minor = 0;
        return connection_ && XTestQueryExtension(connection_, &event, &error, &major, &minor);
    }

private:
    XServer server_;
    std::optional<std::string> name_;
    std::optional<std::string> savedDisplay_;
    Display* connection_ = nullptr;
};

} // namespace QuorixTest
