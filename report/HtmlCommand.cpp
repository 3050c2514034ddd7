#include "HtmlReport.h"
#include "ReportCommands.h"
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

// Local midnight of a YYYY-MM-DD date, days later; nothing for another text or no such day.
std::optional<std::int64_t> localMidnight(const std::string& text, int days) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (i != 4 && i != 7 && (text[i] < '0' || text[i] > '9'))
            return std::nullopt;
    std::tm date{};
    date.tm_year = std::stoi(text.substr(0, 4)) - 1900;
    date.tm_mon = std::stoi(text.substr(5, 2)) - 1;
    date.tm_mday = std::stoi(text.substr(8, 2));
    date.tm_isdst = -1;
    std::tm checked = date;
    if (std::mktime(&checked) == -1 || checked.tm_year != date.tm_year ||
        checked.tm_mon != date.tm_mon || checked.tm_mday != date.tm_mday)
        return std::nullopt;
    date.tm_mday += days;
    const std::time_t midnight = std::mktime(&date);
    if (midnight == -1)
        return std::nullopt;
    return static_cast<std::int64_t>(midnight);
}

std::string errorText(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// Writes the page through a new file beside it that is renamed over it, so a reader never sees
// half a page and a name planted in a shared folder is replaced, never followed.
std::string writePage(const std::string& path, const std::string& html) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::random_device random;
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "%08x", random());
        temporary = folder + (slash == std::string::npos ? "/." : ".") + base + "." + suffix;
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST)
            return errorText("cannot create a file in " + folder);
    }
    if (fd < 0)
        return "cannot create a file in " + folder;
    std::size_t written = 0;
    while (written < html.size()) {
        const ssize_t count = ::write(fd, html.data() + written, html.size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        written += static_cast<std::size_t>(count);
    }
    std::string problem;
    if (written < html.size() || ::fsync(fd) != 0)
        problem = errorText("cannot write " + temporary);
    if (::close(fd) != 0 && problem.empty())
        problem = errorText("cannot write " + temporary);
    if (problem.empty() && ::rename(temporary.c_str(), path.c_str()) != 0)
        problem = errorText("cannot rename " + temporary + " to " + path);
    if (!problem.empty())
        ::unlink(temporary.c_str());
    return problem;
}

} // namespace

int htmlCommand(const std::vector<std::string>& arguments) {
    std::string database = "freeze.sqlite";
    std::string output;
    std::string from;
    std::string to;
    ReportFilter filter;
    std::string filters;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        const struct {
            const char* option;
            std::string* value;
            const char* what;
        } options[] = {
            {"--db", &database, "a file name"},
            {"--from", &from, "a date"},
            {"--to", &to, "a date"},
            {"--host", &filter.host, "a host name"},
            {"--app", &filter.application, "an application"},
            {"--user", &filter.user, "a user name"},
        };
        const auto option = std::find_if(std::begin(options), std::end(options),
                                         [&](const auto& o) { return argument == o.option; });
        if (option != std::end(options)) {
            if (++i == arguments.size() || arguments[i].empty())
                return wrongReportUsage(argument + " needs " + option->what);
            *option->value = arguments[i];
            if (option->value != &database && option->value != &from && option->value != &to)
                filters += (filters.empty() ? "" : ", ") + argument.substr(2) + " " + arguments[i];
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
    if (!from.empty() && !(filter.from = localMidnight(from, 0)))
        return wrongReportUsage("--from needs a date YYYY-MM-DD, not '" + from + "'");
    if (!to.empty() && !(filter.to = localMidnight(to, 1)))
        return wrongReportUsage("--to needs a date YYYY-MM-DD, not '" + to + "'");
    if (filter.from && filter.to && *filter.from >= *filter.to)
        return wrongReportUsage("--from " + from + " is after --to " + to);
    struct stat status {};
    if (::lstat(output.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        std::cerr << "torvane-report: " << output << " is a link or not a regular file\n";
        return reportExitOutput;
    }

    HtmlHeading heading;
    heading.period = (from.empty() ? "from the first record" : "from " + from) +
                     (to.empty() ? " to the last record" : " to " + to + " inclusive");
    heading.filters = filters.empty() ? "none" : filters;
    ReportData data;
    try {
        const auto store = openReportStore(database, false);
        data = loadReportData(*store, filter);
    } catch (const ReportStoreError& error) {
        std::cerr << "torvane-report: " << error.what() << "\n";
        return reportExitDatabase;
    }

    // A batch tool draws its charts without a display.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Qt's notes on the desktop session (no runtime folder and the like) mean nothing here.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
        if (type == QtCriticalMsg || type == QtFatalMsg)
            std::cerr << "torvane-report: " << message.toStdString() << "\n";
    });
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
