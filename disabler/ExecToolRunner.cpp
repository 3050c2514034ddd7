/*
 * Runs one tool through the exec wrapper and sends its output to a new, uniquely named file in a
 * private temporary folder, then removes what it made. The result is runThroughExecWrapper's code,
 * or RUN_NO_PIPE when no output file could be made.
 */
#include "disabler/ExecToolRunner.h"

#include "File/FileOps.h"
#include "System/RuntimeFolders.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace Quorix {

ExecToolRunner::ExecToolRunner(std::string filePrefix, DebugLog& log)
    : filePrefix_(std::move(filePrefix)), log_(log) {}

int ExecToolRunner::run(const std::string& program, const std::string& arguments, int limitSeconds,
                        const RunCancelled& cancelled, std::string& output, int& exitCode) {
    output.clear();
    bool madeFolder = false;
    // madeFolder reports whether this call created the folder, so only a folder made here is
    // removed afterwards.
    const std::string folder = RuntimeFolders::privateTemporaryFolder(madeFolder);
    std::string outputFile;
    int result = RUN_NO_PIPE;
    if (folder.empty() || !FileOps::createUniqueFile(folder, filePrefix_, outputFile)) {
        // The strerror text is built before write runs, so it still reflects the failed folder or
        // file creation.
        log_.write(1,
                   "No private folder for the output of " + program + ": " + std::strerror(errno));
    } else {
        result = runThroughExecWrapper(outputFile, program, arguments, exitCode, output,
                                       TimeSpan(limitSeconds), cancelled);
        if (result != RUN_FINISHED)
            FileOps::deleteFile(outputFile);
    }
    if (madeFolder)
        FileOps::removeDirectory(folder);
    return result;
}

} // namespace Quorix
