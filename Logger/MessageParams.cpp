#include "Logger/MessageParams.h"

#include <algorithm>
#include <iterator>
#include <sstream>

namespace Quorix {

namespace {

// Fixed bytes rather than std::iscntrl, whose answer depends on the locale.
char printable(char c) {
    const auto code = static_cast<unsigned char>(c);
    return code < 0x20 || code == 0x7F ? '?' : c;
}

} // namespace

MessageParams& MessageParams::append(const std::string& value) {
    text_ += 's';
    const bool ended = !value.empty() && value.back() == separator;
    // Names from outside must neither start a log line of their own nor split the parameters or
    // the fields of a wire record.
    std::transform(value.begin(), value.end() - (ended ? 1 : 0), std::back_inserter(text_),
                   printable);
    text_ += separator;
    return *this;
}

MessageParams& MessageParams::append(const DateTime& value) {
    text_ += 'e' + std::to_string(value.seconds()) + separator;
    return *this;
}

MessageParams& MessageParams::append(const TimeSpan& value) {
    text_ += 'p' + std::to_string(value.seconds()) + separator;
    return *this;
}

MessageParams& MessageParams::appendNumber(const std::string& value) {
    text_ += 'n' + value + separator;
    return *this;
}

std::string MessageParams::numberText(long double value) {
    std::ostringstream stream;
    stream << static_cast<double>(value);
    return stream.str();
}

std::string MessageParams::numberText(long long value) {
    return std::to_string(value);
}

std::string MessageParams::numberText(unsigned long long value) {
    return std::to_string(value);
}

} // namespace Quorix
