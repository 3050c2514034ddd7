/*
 * Maps FileException codes to text.
 */
#include "File/FileException.h"

namespace Quorix {

namespace {
// Rows follow Code order, so a new code needs its row at the same position, or every later code
// shows the wrong text.
const char* const codeTexts[] = {
    "No exception!",
    "Insufficient memory available.",
    "File does not exist.",
    "File already exists.",
    "File is open.",
    "File cannot be opened.",
    "File is closed.",
    "Unable to close file.",
    "Illegal combination of access flaggs.",
    "File is not opened for reading.",
    "Unable to read.",
    "File is not opened for writing.",
    "Unable to write.",
    "Unable to flush buffer.",
    "End of file.",
    "Illegal position.",
    "Unable to unlock file.",
    "Unable to lock file.",
    "Someone else has locked the file.",
    "Unable to copy file.",
    "Failed to rename.",
    "Failed to remove.",
    "Failed to create directory.",
    "Failed to get current directory.",
    "Not a directory.",
    "Unable to obtain free disk space.",
    "Unable to access file.",
    "An error occured. (No changes made.)",
};
} // namespace

const char* FileException::textOfCode(int code) const {
    // Every code outside the table, 0 included, reads as "no exception".
    return rowOf(codeTexts, code, codeTexts[0]);
}

} // namespace Quorix
