#pragma once

#include "Logger/LogMessenger.h"
#include "Logger/LogRecord.h"

#include <mutex>
#include <string>
#include <vector>

namespace Quorix {

// A messenger that writes nothing: it keeps the catalogue messages of a severity from WARNING
// up, for a program that reports them itself (the monitor's configuration check). Texts are
// made when asked for, so messages logged before the catalogues were loaded read like the rest.
class CollectingMessenger : public LogMessenger {
public:
    struct Problem {
        int severity = 0;
        std::string text;
    };

    bool write(const std::string& wireText) override;
    // A problem that has no catalogue message.
    void add(int severity, const std::string& text);
    std::vector<Problem> problems() const;

private:
    struct Entry {
        LogRecord record;
        std::string text; // set for problems added directly
    };

    mutable std::mutex guard_;
    std::vector<Entry> entries_;
};

} // namespace Quorix
