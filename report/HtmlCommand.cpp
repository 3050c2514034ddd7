/*
 * Runs the html report command: it parses the arguments into a database path, one output file and
 * filter options, loads the matching records from the store, then renders the page under a
 * headless Qt application and writes it through a temporary file. Usage errors go through
 * wrongReportUsage, store failures return reportExitDatabase, and an output that exists but is no
 * regular file, or cannot be written, returns reportExitOutput. The QApplication is created before
 * htmlReport runs because the charts are drawn with Qt.
 */
#include "HtmlReport.h"
#include "ReportCommands.h"
#include "ReportOptions.h"
#include "ReportRecords.h"

#include <QApplication>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iostream>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace Quorix {

namespace {

// Must run right after the failing call, before anything else can change errno; strerror turns
// that errno into its text.
std::string errorText(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// Writes the page through a new file beside it that is renamed over it, so a reader never sees
// half a page and a name planted in a shared folder is replaced, never followed.
std::string writePage(const std::string& path, const std::string& html) {
    // The folder keeps its trailing slash, so "out/report.html" gives folder "out/" and base
    // "report.html", and the temporary name is "out/.report.html.<8 hex digits>"; with no slash
    // the prefix "./." is used instead. Staying beside the target keeps the rename in one
    // filesystem.
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::random_device random;
    std::string temporary;
    int fd = -1;
    // Up to 100 random names are tried: O_EXCL makes an existing name fail with EEXIST, which only
    // moves on to the next try, while any other error ends the call at once; O_NOFOLLOW refuses a
    // link planted under the chosen name.
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "%08x", random());
        temporary = folder + (slash == std::string::npos ? "/." : ".") + base + "." + suffix;
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST)
            return errorText("cannot create a file in " + folder);
    }
    // Every try met an existing name, so the message carries no system error text.
    if (fd < 0)
        return "cannot create a file in " + folder;
    std::size_t written = 0;
    // write may take only part of the buffer, so the loop resumes where it stopped, retries after
    // a signal interrupts it, and stops on an error or a zero-length write, leaving written short
    // so the check below reports it.
    while (written < html.size()) {
        const ssize_t count = ::write(fd, html.data() + written, html.size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        written += static_cast<std::size_t>(count);
    }
    std::string problem;
    // fsync makes the contents durable before the rename publishes them, so a crash cannot leave
    // the target name on an empty or partial page.
    if (written < html.size() || ::fsync(fd) != 0)
        problem = errorText("cannot write " + temporary);
    // close is still checked because it can report a deferred write error; only the first problem
    // found is kept.
    if (::close(fd) != 0 && problem.empty())
        problem = errorText("cannot write " + temporary);
    if (problem.empty() && ::rename(temporary.c_str(), path.c_str()) != 0)
        problem = errorText("cannot rename " + temporary + " to " + path);
    // On any failure the temporary file is removed and whatever page already stood at path is left
    // as it was.
    if (!problem.empty())
        ::unlink(temporary.c_str());
    return problem;
}

} // namespace

// Arguments are taken in order: filter options first, then --db with its value, then any other
// word starting with a dash is refused, and the first plain word becomes the output; a second
// plain word is an error.
int htmlCommand(const std::vector<std::string>& arguments) {
    std::string database = "freeze.sqlite";
    std::string output;
    FilterOptions filter;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        std::string problem;
        if (takeFilterOption(arguments, i, filter, problem)) {
            if (!problem.empty())
                return wrongReportUsage(problem);
        } else if (argument == "--db") {
            // The value must follow and be non-empty; a trailing "--db" is caught here before
            // arguments[i] is read.
            if (++i == arguments.size() || arguments[i].empty())
                return wrongReportUsage("--db needs a database");
            database = arguments[i];
        } else if (argument.starts_with("-")) {
            return wrongReportUsage("unknown option '" + argument + "'");
        } else if (output.empty()) {
            output = argument;
        } else {
            return wrongReportUsage("html writes one file, not '" + argument + "' too");
        }
    }
    if (output.empty())
        return wrongReportUsage("html needs the OUT.html file to write");
    if (const std::string problem = periodProblem(filter); !problem.empty())
        return wrongReportUsage(problem);
    // lstat does not follow links, so a link at the output path is refused rather than written
    // through; a missing file passes, and writePage creates it.
    struct stat status {};
    if (::lstat(output.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        std::cerr << "torvane-report: " << output << " is a link or not a regular file\n";
        return reportExitOutput;
    }

    HtmlHeading heading;
    // With from empty and to set to T the period reads "from the first record to T inclusive".
    heading.period =
        (filter.from.empty() ? "from the first record" : "from " + filter.from) +
        (filter.to.empty() ? " to the last record" : " to " + filter.to + " inclusive");
    heading.filters = filter.names.empty() ? "none" : filter.names;
    ReportData data;
    try {
        // The store lives only inside this block, so it is closed again before any Qt work starts.
        const auto store = openReportStore(database, false);
        data = loadReportData(*store, filter.filter);
    } catch (const ReportStoreError& error) {
        std::cerr << "torvane-report: " << error.what() << "\n";
        return reportExitDatabase;
    }

    // A batch tool draws its charts without a display.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Qt's notes on the desktop session (no runtime folder and the like) mean nothing here.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
        // Only critical and fatal messages are printed; debug, info and warning output is dropped.
        if (type == QtCriticalMsg || type == QtFatalMsg)
            std::cerr << "torvane-report: " << message.toStdString() << "\n";
    });
    // QApplication keeps references to argc and argv, so both are locals that outlive it, and a
    // fixed program name is passed instead of the real command line.
    int argc = 1;
    char name[] = "torvane-report";
    char* argv[] = {name, nullptr};
    const QApplication application(argc, argv);
    const std::string html = htmlReport(data, heading);
    if (const std::string problem = writePage(output, html); !problem.empty()) {
        std::cerr << "torvane-report: " << problem << "\n";
        return reportExitOutput;
    }
    std::cout << "wrote " << output << ": " << data.records.size() << " records\n";
    return reportExitDone;
}

} // namespace Quorix
