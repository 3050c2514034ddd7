#include "Torvane/FreezeLogReader.h"

#include "System/StringUtils.h"

#include <tuple>

namespace Quorix {

namespace {

constexpr std::size_t columnCount = 20;

std::vector<std::string_view> columnsOf(std::string_view line) {
    std::vector<std::string_view> columns;
    for (std::size_t start = 0;;) {
        const auto end = line.find(':', start);
        columns.push_back(line.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos)
            return columns;
        start = end + 1;
    }
}

std::string_view withoutLineEnd(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.remove_suffix(1);
    return line;
}

// The place of a file in time: date, hour, then a ".data" file before the ".temp" of the same
// hour, and a renamed duplicate "-n" after the plain name.
using FileOrder = std::tuple<std::uint64_t, std::uint64_t, int, std::uint64_t>;

std::optional<FileOrder> orderOf(std::string_view name, std::string_view base) {
    if (!name.starts_with(base) || name.size() <= base.size() + 1 || name[base.size()] != '-')
        return std::nullopt;
    std::string_view rest = name.substr(base.size() + 1);
    bool current = false;
    if (rest.ends_with(".temp"))
        current = true;
    else if (!rest.ends_with(".data"))
        return std::nullopt;
    rest.remove_suffix(5);
    const auto hourMark = rest.find('T');
    if (hourMark != 8)
        return std::nullopt;
    const auto date = digitsValue(rest.substr(0, 8));
    rest.remove_prefix(9);
    const auto dash = rest.find('-');
    const auto hour = digitsValue(rest.substr(0, dash));
    std::optional<std::uint64_t> duplicate = 0;
    if (dash != std::string_view::npos) {
        if (current)
            return std::nullopt;
        duplicate = digitsValue(rest.substr(dash + 1));
        if (duplicate)
            ++*duplicate;
    }
    if (!date || !hour || *hour > 23 || !duplicate)
        return std::nullopt;
    return FileOrder{*date, *hour, current ? 1 : 0, *duplicate};
}

} // namespace

std::optional<FreezeLogRow> readFreezeLogRow(std::string_view line) {
    line = withoutLineEnd(line);
    if (line.empty() || line.front() == '#' || line.front() == '@')
        return std::nullopt;
    const auto columns = columnsOf(line);
    if (columns.size() != columnCount)
        return std::nullopt;
    FreezeLogRow row;
    std::string* const fields[columnCount] = {&row.rule,      &row.application, &row.user,
                                              &row.pid,       &row.executable,  &row.licenseManager,
                                              &row.product,   &row.feature,     &row.featureVersion,
                                              &row.triggered, &row.keyboard,    &row.mouse,
                                              &row.cpu,       &row.io,          &row.weight,
                                              &row.idleTime,  &row.priority,    &row.disable,
                                              &row.type,      &row.method};
    for (std::size_t i = 0; i < columnCount; ++i)
        fields[i]->assign(columns[i]);
    if (row.method == " ")
        row.method.clear();
    return row;
}

std::vector<FreezeLogRun> readFreezeLogRuns(std::string_view text) {
    std::vector<FreezeLogRun> runs;
    for (std::size_t start = 0; start < text.size();) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = withoutLineEnd(text.substr(start, end - start));
        start = end + 1;
        if (line.starts_with("@")) {
            const auto equals = line.find('=');
            const std::string name(
                line.substr(1, equals == std::string_view::npos ? equals : equals - 1));
            if (name == "log-time" || runs.empty())
                runs.emplace_back();
            runs.back().header[name] = equals == std::string_view::npos
                                           ? std::string()
                                           : std::string(line.substr(equals + 1));
        } else if (auto row = readFreezeLogRow(line)) {
            if (runs.empty())
                runs.emplace_back();
            runs.back().rows.push_back(std::move(*row));
        }
    }
    return runs;
}

std::string newestFreezeLogFile(const std::vector<std::string>& names, const std::string& base) {
    std::string newest;
    std::optional<FileOrder> newestOrder;
    for (const std::string& name : names) {
        const auto order = orderOf(name, base);
        if (order && (!newestOrder || *order > *newestOrder)) {
            newestOrder = order;
            newest = name;
        }
    }
    return newest;
}

} // namespace Quorix
