#pragma once

#include "Time/DateTime.h"

#include <string>
#include <type_traits>

namespace Quorix {

// The typed parameters of a catalogue message, as one text: per parameter a type letter ('s'
// string, 'n' number, 'e' date-time in seconds, 'p' time span in seconds), the value and the
// separator byte 0x1A. Control characters in a string become '?'; a final 0x1A is the separator.
class MessageParams {
public:
    static constexpr char separator = '\x1A';
    static constexpr char altSeparator = '\x1B';

    MessageParams& append(const std::string& value);
    MessageParams& append(const char* value) { return append(std::string(value ? value : "")); }
    MessageParams& append(const DateTime& value);
    MessageParams& append(const TimeSpan& value);

    template <class Number>
    requires std::is_arithmetic_v<Number> MessageParams& append(Number value) {
        return appendNumber(numberText(value));
    }

    const std::string& text() const { return text_; }
    bool empty() const { return text_.empty(); }

private:
    MessageParams& appendNumber(const std::string& value);
    static std::string numberText(long double value);
    static std::string numberText(long long value);
    static std::string numberText(unsigned long long value);
    template <class Number> static std::string numberText(Number value) {
        if constexpr (std::is_floating_point_v<Number>)
            return numberText(static_cast<long double>(value));
        else if constexpr (std::is_signed_v<Number>)
            return numberText(static_cast<long long>(value));
        else
            return numberText(static_cast<unsigned long long>(value));
    }

    std::string text_;
};

} // namespace Quorix
