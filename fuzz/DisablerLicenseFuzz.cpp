#include "FuzzSupport.h"

#include "disabler/LicenseChecker.h"
#include "disabler/LicenseUsageTable.h"

using namespace Quorix;
using FuzzSupport::require;

namespace {

void requireSound(const LicenseUsageTable& table) {
    for (const auto& [key, entry] : table)
        require(key.find('\\') != std::string::npos && entry.issued >= 0 && entry.inUse >= 0);
}

} // namespace

// The Disabler's own reading of a status report, before it takes a released licence back: a
// FLEXlm report for every feature and for the feature named on its first line, and a LUM report.
// Counts are never negative, and what is available is what the table's entry leaves.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string report = FuzzSupport::text(data, size);
    const std::string feature = report.substr(0, report.find('\n'));

    const LicenseUsageTable every = readFlexReport(report, "");
    requireSound(every);
    requireSound(readFlexReport(report, feature));
    for (const auto& [key, entry] : every) {
        require(flexAvailable(every, key) == entry.issued - entry.inUse);
        // A version the report does not have falls back to the feature's first entry.
        const std::string name = key.substr(0, key.find('\\'));
        const std::string missing = name + "\\\x01";
        const auto first = every.lower_bound(name + "\\");
        if (name.find_first_of("*?") == std::string::npos && !every.contains(missing))
            require(flexAvailable(every, missing) == first->second.issued - first->second.inUse);
    }

    const LicenseUsageTable lum = readLumReport(report);
    requireSound(lum);
    for (const auto& [key, entry] : lum)
        require(lumAvailable(lum, key) == entry.issued - entry.inUse);

    const std::string arguments = LicenseChecker::flexArguments("27000@lic1", feature);
    require(arguments.starts_with("lmstat -c \"27000@lic1\" -"));
    return 0;
}
