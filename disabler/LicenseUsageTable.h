#pragma once

#include <map>
#include <string>

namespace Quorix {

// What a licence manager's status report says about one key ("feature\version" for FLEXlm,
// "product\version" for LUM).
struct LicenseUsageEntry {
    int issued = 0;
    int inUse = 0;
    std::string vendor;
};

// Ordered by the keys' bytes: a FLEXlm look-up without an exact key takes the first match.
using LicenseUsageTable = std::map<std::string, LicenseUsageEntry>;

// Reads an lmstat report ("-a", or "-f" for one feature). The feature is the check's feature
// field (a version after a backslash is ignored here); an empty one reads every feature. A
// feature without users gets an entry with an empty version.
LicenseUsageTable readFlexReport(const std::string& report, const std::string& feature);

// Reads an IBM LUM status report ("-s -lc").
LicenseUsageTable readLumReport(const std::string& report);

// Licences of the key that can be had now; -1 when the report does not know the key. A FLEXlm
// key without an entry of its own falls back to the first entry of the same feature.
int flexAvailable(const LicenseUsageTable& table, const std::string& key);
int lumAvailable(const LicenseUsageTable& table, const std::string& key);

} // namespace Quorix
