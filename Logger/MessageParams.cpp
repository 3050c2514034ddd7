#include "Logger/MessageParams.h"

#include <sstream>

namespace Quorix {

MessageParams& MessageParams::append(const std::string& value) {
    text_ += 's';
    text_ += value;
    if (value.empty() || value.back() != separator)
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
