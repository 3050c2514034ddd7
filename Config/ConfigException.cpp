/*
 * Maps ConfigException codes to text.
 */
#include "Config/ConfigException.h"

namespace Quorix {

namespace {
// Rows follow Code order: CF_MEM reads as the first row and CF_CONF as the second.
const char* const codeTexts[] = {
    "Out of memory.",
    "Error in conf file.",
};
} // namespace

const char* ConfigException::textOfCode(int code) const {
    return rowOf(codeTexts, code);
}

} // namespace Quorix
