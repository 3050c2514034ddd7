#pragma once

#include "ReportRecords.h"

#include <cstddef>
#include <string>

namespace Quorix {

// What the page says about itself: the period and filters it covers, in words.
struct HtmlHeading {
    std::string period;
    std::string filters;
};

// Text for HTML, with & < > " ' escaped: safe in text and in quoted attributes.
std::string htmlEscaped(const std::string& text);

// The self-contained page of a period's records: tables and charts (PNG data: URIs), no script
// and nothing fetched. Needs a QApplication. Only the first maximumDisables disables are listed.
std::string htmlReport(const ReportData& data, const HtmlHeading& heading,
                       std::size_t maximumDisables = 5000);

} // namespace Quorix
