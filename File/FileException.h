/*
 * Exception for file errors, with category "File" and a code set indexed into the text table in
 * FileException.cpp.
 */
#pragma once

#include "System/Exception.h"

namespace Quorix {

class FileException : public Exception {
public:
    // Values run consecutively from FL_NONE = 0 and serve as row indices into the text table, so
    // their order must match it.
    enum Code {
        FL_NONE = 0,
        FL_MEM,
        FL_EXISTS_NOT,
        FL_EXISTS,
        FL_IS_OPEN,
        FL_CANNOT_OPEN,
        FL_IS_CLOSED,
        FL_CANNOT_CLOSE,
        FL_ACCESS_COMB,
        FL_CANNOT_READ,
        FL_READ,
        FL_CANNOT_WRITE,
        FL_WRITE,
        FL_FLUSH,
        FL_EOF,
        FL_POSITION,
        FL_CANNOT_UNLOCK,
        FL_CANNOT_LOCK,
        FL_IS_LOCKED,
        FL_CANNOT_COPY,
        FL_RENAME,
        FL_REMOVE,
        FL_CREATE_DIR,
        FL_GET_DIR,
        FL_NO_DIR,
        FL_SPACE,
        FL_ACCESS,
        FL_ERROR,
    };

    using Exception::Exception;
    int classNumber() const override { return 39; }

protected:
    const char* category() const override { return "File"; }
    const char* textOfCode(int code) const override;
};

} // namespace Quorix
