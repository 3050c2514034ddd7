#pragma once

#include <cstdint>

namespace Quorix {

// The seconds value shared by DateTime and TimeSpan.
class TimeBase {
public:
    std::int32_t seconds() const { return seconds_; }

protected:
    TimeBase() = default;
    explicit TimeBase(std::int32_t seconds) : seconds_(seconds) {}
    std::int32_t seconds_ = 0;
};

} // namespace Quorix
