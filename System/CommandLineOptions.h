#pragma once

#include <string>
#include <utility>
#include <vector>

namespace Quorix {

// Options by name, in the order the scanner completed them. Names may repeat; lookups take the
// first pair of that name.
class CommandLineOptions {
public:
    void add(std::string name, std::string value);
    bool hasOption(const std::string& name) const;
    bool getOption(const std::string& name, std::string& value) const;
    bool takeOption(const std::string& name, std::string& value);
    bool removeOption(const std::string& name);
    const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

private:
    std::vector<std::pair<std::string, std::string>>::iterator find(const std::string& name);

    std::vector<std::pair<std::string, std::string>> pairs_;
};

// Joins the arguments (the program path first) into one command line, quoting each that does
// not start with '-', and scans it into options: '-c value', '-cvalue', quoted values with
// blanks, and '--long value'. The program path is dropped. An option without a value gets an
// empty one.
void parseCommandLine(int argc, const char* const* argv, CommandLineOptions& options);

// The scanner on an already joined line.
void scanCommandLine(const std::string& line, CommandLineOptions& options);

} // namespace Quorix
