/*
 * Builds the texts of a library failure from its code, message and gathered source locations;
 * describe, fullText and what() all draw on the category, the code table and the class number,
 * which subclasses override.
 */
#include "System/Exception.h"

namespace Quorix {

Exception::Exception(int code) : code_(code) {}

Exception::Exception(int code, std::string message) : code_(code), message_(std::move(message)) {}

Exception::Exception(int code, std::string message, const std::string& file, int line)
    : code_(code), message_(std::move(message)) {
    addLocation(file, line);
}

void Exception::addLocation(const std::string& filePath, int line) {
    if (filePath.empty())
        return;
    std::string name = filePath;
    // "src/File/Reader.cpp" becomes "Reader": everything up to the last '/' or '\' is cut, then
    // everything from the last '.'.
    const auto slash = name.find_last_of("/\\");
    if (slash != std::string::npos)
        name.erase(0, slash + 1);
    const auto dot = name.rfind('.');
    if (dot != std::string::npos)
        name.erase(dot);
    locations_.push_back({name, line});
}

std::string Exception::codeText() const {
    return std::to_string(classNumber()) + "." + std::to_string(code_);
}

std::string Exception::describe() const {
    std::string text = textOfCode(code_);
    if (text.empty())
        text = "Unknown error";
    return std::string(category()) + ": " + text + " (Code: " + codeText() + ")";
}

std::string Exception::fullText() const {
    std::string text = describe();
    if (!message_.empty())
        text += "\r\n  >  (" + message_ + ")";
    if (!locations_.empty()) {
        text += "\r\n  >  ";
        for (std::size_t i = 0; i < locations_.size(); ++i) {
            if (i > 0)
                text += " - ";
            text += locations_[i].file + "(" + std::to_string(locations_[i].line) + ")";
        }
    }
    return text;
}

const char* Exception::what() const noexcept {
    try {
        // The text is kept in the object, so the returned pointer stays valid until the next
        // what() call or the object's end; a throw while building it falls back to a fixed text.
        whatText_ = describe();
    } catch (...) {
        return "Quorix::Exception";
    }
    return whatText_.c_str();
}

} // namespace Quorix
