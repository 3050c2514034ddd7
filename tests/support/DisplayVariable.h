#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace QuorixTest {

// Sets DISPLAY for the life of the object (none: unset) and puts the old value back.
class DisplayVariable {
public:
    explicit DisplayVariable(const std::optional<std::string>& value) {
        if (const char* old = std::getenv("DISPLAY"))
            saved_ = old;
        if (value)
            ::setenv("DISPLAY", value->c_str(), 1);
        else
            ::unsetenv("DISPLAY");
    }
    ~DisplayVariable() {
        if (saved_)
            ::setenv("DISPLAY", saved_->c_str(), 1);
        else
            ::unsetenv("DISPLAY");
    }
    DisplayVariable(const DisplayVariable&) = delete;
    DisplayVariable& operator=(const DisplayVariable&) = delete;

private:
    std::optional<std::string> saved_;
};

} // namespace QuorixTest
