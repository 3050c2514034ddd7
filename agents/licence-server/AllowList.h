#pragma once

#include <string>
#include <vector>

namespace Quorix {

// The programs the licence server may run and the arguments each may get. One rule a line:
// the program's absolute path, then one pattern per argument; "<name>" takes any one argument
// made only of letters, digits and . _ : @ / + , = - that does not begin with '-', any other
// pattern only itself. Blank lines and lines starting with '#' are ignored; a path with blanks
// is written in double quotes.
class AllowList {
public:
    // False, with the line and reason in error, for a file that cannot be read or a bad rule.
    bool load(const std::string& path, std::string& error);
    bool parse(const std::string& text, std::string& error);

    bool permits(const std::string& program, const std::vector<std::string>& arguments) const;
    std::size_t size() const { return rules_.size(); }

private:
    struct Rule {
        std::string program;
        std::vector<std::string> patterns;
    };
    std::vector<Rule> rules_;
};

} // namespace Quorix
