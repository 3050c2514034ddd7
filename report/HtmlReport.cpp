/*
 * Builds a self-contained HTML report from loaded records: summarize turns the data into totals
 * per application, week, hour, weekday, user and host, and each section writes a heading, a chart
 * embedded as a PNG data: URI, and a table into one Page buffer in a fixed order. Record fields
 * reach the page through Page::text or Page::row, which escape them, while Page::markup appends
 * fixed strings unchanged. Charts are drawn offscreen with Qt Charts, so a Qt application must
 * already exist. The page's Content-Security-Policy admits only inline styles and data: images,
 * which is all the page embeds.
 */
#include "HtmlReport.h"
#include "ReportSummary.h"

#include <QBarCategoryAxis>
#include <QBarSeries>
#include <QBarSet>
#include <QBuffer>
#include <QChart>
#include <QCoreApplication>
#include <QGraphicsScene>
#include <QGraphicsSimpleTextItem>
#include <QHorizontalBarSeries>
#include <QImage>
#include <QPainter>
#include <QValueAxis>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <set>

namespace Quorix {

namespace {

// Charts show at most 20 bars and the last 104 weeks, the application table at most 1000 rows; the
// chart size also fills each img's width and height attributes.
constexpr std::size_t maximumChartBars = 20;
constexpr std::size_t maximumChartWeeks = 104;
constexpr std::size_t maximumTableRows = 1000;
constexpr int chartWidth = 960;
constexpr int chartHeight = 420;

const char* const weekdays[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                "Friday", "Saturday", "Sunday"};

// Hours are not wrapped at a day: 90061 seconds gives "25:01:01".
std::string duration(std::int64_t seconds) {
    char text[48];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    return text;
}

std::string localTime(std::int64_t time) {
    const std::time_t seconds = static_cast<std::time_t>(time);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
    return text;
}

// %Z gives the zone's abbreviation and %z its offset such as +0100, both for the zone in effect
// now rather than at each record's time.
std::string timeZoneNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[64];
    std::strftime(text, sizeof text, "%Z (UTC%z)", &local);
    return text;
}

// An absent method leaves the cell empty; a code outside the listed cases is shown as its number.
std::string methodName(const std::optional<std::int64_t>& method) {
    if (!method)
        return "";
    switch (*method) {
    case 0:
        return "none";
    case 1:
        return "log only";
    case 2:
        return "suspend";
    case 80:
        return "standby";
    case 100:
        return "terminate";
    default:
        return std::to_string(*method);
    }
}

// Chart labels may be read as rich text, where a planted name could show markup or load a
// local picture: they are escaped and kept short.
QString chartLabel(const std::string& text, std::set<QString>& used) {
    // Labels over 40 characters become their first 39 plus an ellipsis, so two long names with the
    // same start can collide; the loop then appends " (2)", " (3)" and so on until the label is
    // new, so each bar keeps its own category. Escaping is applied after that check.
    QString label = QString::fromStdString(text);
    if (label.size() > 40)
        label = label.left(39) + QChar(0x2026);
    QString unique = label;
    for (int copy = 2; !used.insert(unique).second; ++copy)
        unique = label + QStringLiteral(" (%1)").arg(copy);
    return unique.toHtmlEscaped();
}

// One series of bars: seconds holds one value per category, in the same order as the names passed
// to chartPng.
struct BarSet {
    QString name;
    QColor color;
    std::vector<std::int64_t> seconds;
};

// A bar chart of licence-hours as a PNG data: URI; without categories it says "no data".
std::string chartPng(const QString& title, const std::vector<std::string>& names,
                     const std::vector<BarSet>& sets, bool horizontal) {
    // The scene takes ownership of the chart once the chart is added, and the chart owns the
    // series, bar sets and axes, so everything is freed when the local scene goes out of scope.
    auto* chart = new QChart;
    chart->setAnimationOptions(QChart::NoAnimation);
    chart->setBackgroundBrush(Qt::white);
    QFont titleFont = chart->titleFont();
    titleFont.setPointSize(11);
    titleFont.setBold(true);
    chart->setTitleFont(titleFont);
    QGraphicsScene scene;
    scene.addItem(chart);
    chart->setGeometry(0, 0, chartWidth, chartHeight);
    // With no categories a centred "No data" text replaces the series; whenSection passes empty
    // names for an empty period to reach this branch.
    if (names.empty()) {
        chart->setTitle(title + QStringLiteral(": no data"));
        chart->legend()->hide();
        auto* empty = scene.addSimpleText(QStringLiteral("No data"));
        QFont font = empty->font();
        font.setPointSize(18);
        empty->setFont(font);
        empty->setPos((chartWidth - empty->boundingRect().width()) / 2,
                      (chartHeight - empty->boundingRect().height()) / 2);
    } else {
        chart->setTitle(title);
        QAbstractBarSeries* series =
            horizontal ? static_cast<QAbstractBarSeries*>(new QHorizontalBarSeries)
                       : new QBarSeries;
        double largest = 0;
        for (const BarSet& set : sets) {
            auto* bars = new QBarSet(set.name);
            bars->setColor(set.color);
            for (const std::int64_t seconds : set.seconds) {
                // Seconds become hours: 5400 seconds draws a 1.5-hour bar.
                bars->append(static_cast<double>(seconds) / 3600.0);
                largest = std::max(largest, static_cast<double>(seconds) / 3600.0);
            }
            series->append(bars);
        }
        chart->addSeries(series);
        QStringList categories;
        std::set<QString> used;
        for (const std::string& name : names)
            categories << chartLabel(name, used);
        auto* categoryAxis = new QBarCategoryAxis;
        categoryAxis->append(categories);
        auto* valueAxis = new QValueAxis;
        // A zero maximum still gets a 0 to 1 axis so the range is never empty; applyNiceNumbers
        // then rounds the ends outward.
        valueAxis->setRange(0, largest > 0 ? largest : 1);
        valueAxis->applyNiceNumbers();
        valueAxis->setTitleText(QStringLiteral("licence-hours"));
        chart->addAxis(categoryAxis, horizontal ? Qt::AlignLeft : Qt::AlignBottom);
        chart->addAxis(valueAxis, horizontal ? Qt::AlignBottom : Qt::AlignLeft);
        series->attachAxis(categoryAxis);
        series->attachAxis(valueAxis);
        // A legend appears only when there is more than one set to tell apart.
        chart->legend()->setVisible(sets.size() > 1);
        chart->legend()->setAlignment(Qt::AlignBottom);
    }
    // The chart lays itself out on posted events.
    QCoreApplication::processEvents();
    // RGB32 with a white fill gives an opaque image, and rendering the scene onto the same
    // rectangle maps scene coordinates one to one onto pixels.
    QImage image(chartWidth, chartHeight, QImage::Format_RGB32);
    image.fill(Qt::white);
    {
        // The painter ends at the close of this block, so the image is complete before it is
        // saved.
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        scene.render(&painter, QRectF(image.rect()), QRectF(image.rect()));
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    // Base64 inside a data: URI lets the page carry its charts without separate files, which is
    // the only image source its policy allows.
    return "data:image/png;base64," + png.toBase64().toStdString();
}

// Collects the page in one string. Cell, header and alt texts are escaped, but markup, the image
// id and the URI are appended as given, so only fixed or already escaped strings may go there.
class Page {
public:
    void text(const std::string& raw) { html_ += htmlEscaped(raw); }
    void markup(const std::string& markup) { html_ += markup; }

    void image(const std::string& id, const std::string& alt, const std::string& uri) {
        html_ += "<img id=\"" + id + "\" alt=\"" + htmlEscaped(alt) + "\" width=\"" +
                 std::to_string(chartWidth) + "\" height=\"" + std::to_string(chartHeight) +
                 "\" src=\"" + uri + "\">\n";
    }

    void tableStart(const std::string& id, const std::vector<std::string>& headers) {
        html_ += "<table id=\"" + id + "\">\n<tr>";
        for (const std::string& header : headers)
            html_ += "<th>" + htmlEscaped(header) + "</th>";
        html_ += "</tr>\n";
    }
    // One row a line; cells after the first textual ones hold numbers.
    void row(const std::vector<std::string>& cells, std::size_t texts = 1) {
        html_ += "<tr>";
        for (std::size_t i = 0; i < cells.size(); ++i)
            html_ += (i < texts ? "<td>" : "<td class=\"n\">") + htmlEscaped(cells[i]) + "</td>";
        html_ += "</tr>\n";
    }
    // leftOut counts rows dropped by a cap: zero adds no note, while 3 adds "3 more applications
    // not listed."
    void tableEnd(std::size_t leftOut, const std::string& what) {
        html_ += "</table>\n";
        if (leftOut)
            html_ += "<p class=\"note\">" + std::to_string(leftOut) + " more " + what +
                     " not listed.</p>\n";
    }

    const std::string& html() const { return html_; }

private:
    std::string html_;
};

// Shared by every chart, so held-idle and reclaimed time keep the same colours throughout.
const QColor idleColour(0xd9, 0x8c, 0x1f);
const QColor reclaimedColour(0x2e, 0x7d, 0x32);

void applicationsSection(Page& page, const ReportSummary& summary) {
    std::vector<std::pair<std::string, LicenceTime>> applications(summary.applications.begin(),
                                                                  summary.applications.end());
    // Largest idle plus reclaimed total first; stable_sort keeps the summary's order among ties.
    std::stable_sort(applications.begin(), applications.end(), [](const auto& a, const auto& b) {
        return a.second.idle + a.second.reclaimed > b.second.idle + b.second.reclaimed;
    });
    std::vector<std::string> names;
    BarSet idle{QStringLiteral("held idle"), idleColour, {}};
    BarSet reclaimed{QStringLiteral("reclaimed"), reclaimedColour, {}};
    for (std::size_t i = 0; i < applications.size() && i < maximumChartBars; ++i) {
        // The largest at the top of a horizontal chart.
        const std::size_t at = std::min(applications.size(), maximumChartBars) - 1 - i;
        names.push_back(applications[at].first);
        idle.seconds.push_back(applications[at].second.idle);
        reclaimed.seconds.push_back(applications[at].second.reclaimed);
    }
    page.markup("<h2>Licence-hours per application</h2>\n");
    page.image("plot-applications",
               "Licence-hours held idle and reclaimed per application (top 20)",
               chartPng(QStringLiteral("Licence-hours held idle and reclaimed per application"),
                        names, {idle, reclaimed}, true));
    page.tableStart("applications", {"Application", "Idle licence-hours (h:mm:ss)",
                                     "Reclaimed licence-hours (h:mm:ss)", "Disables"});
    for (std::size_t i = 0; i < applications.size() && i < maximumTableRows; ++i) {
        const auto& [name, time] = applications[i];
        page.row(
            {name, duration(time.idle), duration(time.reclaimed), std::to_string(time.disables)});
    }
    // The number of applications past the 1000-row cap, zero when there are fewer.
    page.tableEnd(applications.size() - std::min(applications.size(), maximumTableRows),
                  "applications");
}

void weeksSection(Page& page, const ReportSummary& summary) {
    std::vector<std::string> names;
    BarSet idle{QStringLiteral("held idle"), idleColour, {}};
    BarSet reclaimed{QStringLiteral("reclaimed"), reclaimedColour, {}};
    // Only the last 104 weeks in the summary's order are charted: with 110 weeks the first 6 are
    // skipped. The table below lists every week.
    std::size_t skip = summary.weeks.size() - std::min(summary.weeks.size(), maximumChartWeeks);
    for (const auto& [week, time] : summary.weeks) {
        if (skip) {
            --skip;
            continue;
        }
        names.push_back(week);
        idle.seconds.push_back(time.idle);
        reclaimed.seconds.push_back(time.reclaimed);
    }
    page.markup("<h2>Licence-hours per week</h2>\n");
    page.image("plot-weeks", "Licence-hours held idle and reclaimed per week",
               chartPng(QStringLiteral("Licence-hours held idle and reclaimed per week"), names,
                        {idle, reclaimed}, false));
    page.tableStart("weeks", {"Week from Monday", "Idle licence-hours (h:mm:ss)",
                              "Reclaimed licence-hours (h:mm:ss)", "Disables"});
    for (const auto& [week, time] : summary.weeks)
        page.row(
            {week, duration(time.idle), duration(time.reclaimed), std::to_string(time.disables)});
    page.tableEnd(0, "");
}

// empty is true when there are no records; both charts then get no categories and show "No data",
// while the tables still list every hour and day.
void whenSection(Page& page, const ReportSummary& summary, bool empty) {
    const std::string zone = timeZoneNow();
    page.markup("<h2>When idling happens</h2>\n<p>Idle licence-hours by the local time of the "
                "run that saw them, in the report machine's time zone: ");
    page.text(zone);
    page.markup(".</p>\n");
    std::vector<std::string> hourNames;
    BarSet byHour{QStringLiteral("held idle"), idleColour, {}};
    std::vector<std::string> dayNames;
    BarSet byDay{QStringLiteral("held idle"), idleColour, {}};
    if (!empty) {
        for (int hour = 0; hour < 24; ++hour) {
            char name[8];
            std::snprintf(name, sizeof name, "%02d", hour);
            hourNames.push_back(name);
            byHour.seconds.push_back(summary.idleByHour[hour]);
        }
        for (int day = 0; day < 7; ++day) {
            dayNames.push_back(weekdays[day]);
            byDay.seconds.push_back(summary.idleByWeekday[day]);
        }
    }
    // Chart titles are escaped like the labels; the alt text needs no escaping here because
    // Page::image escapes it.
    const QString zoneText = QString::fromStdString(zone).toHtmlEscaped();
    page.image("plot-hours", "Idle licence-hours by hour of the day, " + zone,
               chartPng(QStringLiteral("Idle licence-hours by hour of the day, ") + zoneText,
                        hourNames, {byHour}, false));
    page.image("plot-weekdays", "Idle licence-hours by day of the week, " + zone,
               chartPng(QStringLiteral("Idle licence-hours by day of the week, ") + zoneText,
                        dayNames, {byDay}, false));
    page.tableStart("idle-hours", {"Hour", "Idle licence-hours (h:mm:ss)"});
    for (int hour = 0; hour < 24; ++hour) {
        char name[8];
        std::snprintf(name, sizeof name, "%02d", hour);
        page.row({name, duration(summary.idleByHour[hour])});
    }
    page.tableEnd(0, "");
    page.tableStart("idle-weekdays", {"Day", "Idle licence-hours (h:mm:ss)"});
    for (int day = 0; day < 7; ++day)
        page.row({weekdays[day], duration(summary.idleByWeekday[day])});
    page.tableEnd(0, "");
}

// The table lists the first 20 entries of rank in order, and the chart takes the same entries in
// reverse so the first one sits at the top of the horizontal chart. A heading of "users" titles
// the column User, and any other heading gives Host.
void rankSection(Page& page, const std::string& id, const std::string& heading,
                 const IdleRank& rank) {
    std::vector<std::string> names;
    BarSet idle{QStringLiteral("held idle"), idleColour, {}};
    const std::size_t shown = std::min(rank.size(), maximumChartBars);
    // Counts down from shown - 1 to 0; testing before the decrement keeps the unsigned index from
    // wrapping below zero.
    for (std::size_t i = shown; i-- > 0;) {
        names.push_back(rank[i].first);
        idle.seconds.push_back(rank[i].second);
    }
    const std::string title = "Idle licence-hours of the " + heading + " (top 20)";
    page.markup("<h2>");
    page.text("The " + heading + " with the most idle time");
    page.markup("</h2>\n");
    page.image("plot-" + id, title, chartPng(QString::fromStdString(title), names, {idle}, true));
    page.tableStart(id, {heading == "users" ? "User" : "Host", "Idle licence-hours (h:mm:ss)"});
    for (std::size_t i = 0; i < shown; ++i)
        page.row({rank[i].first, duration(rank[i].second)});
    page.tableEnd(0, "");
}

void disablesSection(Page& page, const ReportData& data, const ReportSummary& summary,
                     std::size_t maximumDisables) {
    page.markup("<h2>Disables</h2>\n");
    page.tableStart("disables",
                    {"Time", "Host", "User", "Application", "Type", "Method", "Idle time",
                     "Licences", "Reclaimed licence-hours (h:mm:ss)", "Trigger and decision"});
    const std::size_t shown = std::min(summary.disables.size(), maximumDisables);
    for (std::size_t i = 0; i < shown; ++i) {
        const InstanceRecord& record = data.records[summary.disables[i]];
        page.markup("<tr><td>" + localTime(record.time) + "</td><td>");
        page.text(record.host);
        page.markup("</td><td>");
        page.text(record.user);
        page.markup("</td><td>");
        page.text(record.application);
        page.markup("</td><td>");
        page.text(record.type);
        // An unknown idle time leaves its cell empty; the decision cell's class d keeps its line
        // breaks, in a monospace font.
        page.markup("</td><td>" + methodName(record.method) + "</td><td class=\"n\">" +
                    (record.idleSeconds ? duration(*record.idleSeconds) : "") +
                    "</td><td class=\"n\">" + std::to_string(licencesOf(record)) +
                    "</td><td class=\"n\">" + duration(summary.reclaimedTime[i]) +
                    "</td><td class=\"d\">");
        page.text(record.decision);
        page.markup("</td></tr>\n");
    }
    // Disables beyond maximumDisables are counted in a note below the table.
    page.tableEnd(summary.disables.size() - shown, "disables");
}

const char* const style = "body{font-family:sans-serif;margin:1.5em;color:#222}"
                          "table{border-collapse:collapse;margin:.5em 0 1.5em}"
                          "th,td{border:1px solid #bbb;padding:.2em .5em;vertical-align:top}"
                          "th{background:#eee}td.n{text-align:right}"
                          "td.d{white-space:pre-wrap;font-family:monospace}"
                          "img{display:block;max-width:100%;height:auto;margin:.5em 0}"
                          ".note{font-style:italic}";

} // namespace

// Escapes the five characters that matter in HTML text and in quoted attributes, so the result
// fits a cell as well as a single- or double-quoted attribute; every other byte, UTF-8 included,
// passes unchanged. For example a<b&"c" becomes a&lt;b&amp;&quot;c&quot;.
std::string htmlEscaped(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        case '\'':
            escaped += "&#39;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

// Every section is written even for an empty period, so each heading, chart and table id is always
// present; the "empty" note only comes before them.
std::string htmlReport(const ReportData& data, const HtmlHeading& heading,
                       std::size_t maximumDisables) {
    const ReportSummary summary = summarize(data);
    Page page;
    page.markup("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
                "img-src data:; style-src 'unsafe-inline'\">\n"
                "<title>Torvane freeze-log report</title>\n<style>");
    page.markup(style);
    page.markup("</style>\n</head>\n<body>\n<h1>Torvane freeze-log report</h1>\n<p>Period: ");
    page.text(heading.period);
    page.markup(". Filters: ");
    page.text(heading.filters);
    page.markup(". Times are local: ");
    page.text(timeZoneNow());
    page.markup(".</p>\n<p id=\"counts\">Records: " + std::to_string(data.records.size()) +
                ". Disables: " + std::to_string(summary.disables.size()) + ".</p>\n");
    if (data.records.empty())
        page.markup("<p id=\"empty\">No records in this period.</p>\n");
    applicationsSection(page, summary);
    weeksSection(page, summary);
    whenSection(page, summary, data.records.empty());
    rankSection(page, "users", "users", summary.users);
    rankSection(page, "hosts", "hosts", summary.hosts);
    disablesSection(page, data, summary, maximumDisables);
    page.markup("</body>\n</html>\n");
    return page.html();
}

} // namespace Quorix
