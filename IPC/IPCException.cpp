/*
 * Supplies the texts for IPCException codes. The table rows follow the order of the Code enum, and
 * textOfCode finds a code's row through rowOf.
 */
#include "IPC/IPCException.h"

namespace Quorix {

namespace {
const char* const codeTexts[] = {
    "No exception!",
    "Cannot find message file for IPC.",
    "Unable to create communication channel.",
    "Receiver cannot send.",
    "Sender cannot receive.",
    "Unable to send message.",
    "Unable to receive messages.",
    "Out of memory.",
};
} // namespace

const char* IPCException::textOfCode(int code) const {
    return rowOf(codeTexts, code);
}

} // namespace Quorix
