#include "FuzzSupport.h"

#include "Torvane/LicenseUsage.h"

using namespace Quorix;
using FuzzSupport::require;

// One report read as a FLEXlm and as a LUM report: shares are percentages of the issued
// licences, never negative, and every holder has a host.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string report = FuzzSupport::text(data, size);
    LicenseHolders holders;
    LicenseUseCache cache;
    parseFlexOutput(report, "27000@lic1", "ws12", holders, cache);
    std::size_t traced = 0;
    parseLumOutput(report, "ws12", holders, cache, [&](const std::string&) { ++traced; });
    for (const auto& [id, share] : cache)
        require(share >= 0 && !id.empty());
    for (const auto& [key, holder] : holders)
        require(!key.empty());
    // Each LUM feature read stands under a "Product Name:" line of its own; the reader drops
    // every carriage return first, so one may stand inside the words.
    std::string plain = report;
    std::erase(plain, '\r');
    std::size_t names = 0;
    for (auto at = plain.find("Product Name:"); at != std::string::npos;
         at = plain.find("Product Name:", at + 1))
        ++names;
    require(traced <= names);
    return 0;
}
