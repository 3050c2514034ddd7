/*
 * Exception for configuration errors, with category "Configuration" and codes whose texts come
 * from the table in ConfigException.cpp.
 */
#pragma once

#include "System/Exception.h"

namespace Quorix {

class ConfigException : public Exception {
public:
    enum Code {
        CF_MEM = 0,
        CF_CONF = 1,
    };

    using Exception::Exception;
    int classNumber() const override { return 1; }

protected:
    const char* category() const override { return "Configuration"; }
    const char* textOfCode(int code) const override;
};

} // namespace Quorix
