#pragma once

#include <exception>
#include <string>
#include <vector>

// Throw sites pass their own position: throw FileException(code, text, QUORIX_HERE);
// rethrow sites add theirs before passing an exception on: e.addLocation(QUORIX_HERE); throw;
#define QUORIX_HERE __FILE__, __LINE__

namespace Quorix {

struct SourceLocation {
    std::string file; // name without folder and extension
    int line = 0;
};

// Base of the library's failures: a code from the class's table, an optional message and the
// source locations the failure passed on its way up.
class Exception : public std::exception {
public:
    Exception() = default;
    explicit Exception(int code);
    Exception(int code, std::string message);
    Exception(int code, std::string message, const std::string& file, int line);
    ~Exception() override = default;

    void addLocation(const std::string& filePath, int line);

    int code() const { return code_; }
    const std::string& message() const { return message_; }
    const std::vector<SourceLocation>& locations() const { return locations_; }

    virtual std::string describe() const;
    virtual int classNumber() const { return 42; }

    std::string codeText() const;
    std::string fullText() const;
    const char* what() const noexcept override;

protected:
    virtual const char* category() const { return "Exception"; }
    // The text of the code in the class's table; empty when the table has no row for it.
    virtual const char* textOfCode(int) const { return ""; }

    template <std::size_t N>
    static const char* rowOf(const char* const (&table)[N], int code, const char* outside = "") {
        return code >= 0 && code < static_cast<int>(N) ? table[code] : outside;
    }

private:
    int code_ = 0;
    std::string message_;
    std::vector<SourceLocation> locations_;
    mutable std::string whatText_;
};

} // namespace Quorix
