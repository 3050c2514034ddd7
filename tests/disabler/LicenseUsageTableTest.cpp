#include "disabler/LicenseUsageTable.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

using namespace Quorix;

namespace {

std::string readText(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    EXPECT_TRUE(file) << path;
    return std::string((std::istreambuf_iterator<char>(file)), {});
}

enum class Kind { FLEX, LUM };

// What a check asks of one report. An issued count of -1 stands for a key the table lacks.
struct ReportCase {
    const char* report;
    Kind kind;
    const char* feature; // the check's feature field; empty reads the whole report
    const char* key;
    int issued;
    int inUse;
    int available;
};

constexpr int ABSENT = -1;

void expectCase(const std::string& text, const ReportCase& c) {
    SCOPED_TRACE(std::string(c.report) + " / " + c.key);
    const LicenseUsageTable table =
        c.kind == Kind::FLEX ? readFlexReport(text, c.feature) : readLumReport(text);
    const auto entry = table.find(c.key);
    if (c.issued == ABSENT) {
        EXPECT_EQ(entry, table.end());
    } else {
        ASSERT_NE(entry, table.end());
        EXPECT_EQ(entry->second.issued, c.issued);
        EXPECT_EQ(entry->second.inUse, c.inUse);
    }
    EXPECT_EQ(c.kind == Kind::FLEX ? flexAvailable(table, c.key) : lumAvailable(table, c.key),
              c.available);
}

const ReportCase projectCases[] = {
    {"cad-site.txt", Kind::FLEX, "", "CAD_BASE\\10.5", 4, 3, 1},
    {"cad-site.txt", Kind::FLEX, "", "SOLVER\\2", 3, 2, 1},
    // No in-use total: the holder lines count.
    {"cad-site.txt", Kind::FLEX, "", "VIEWER\\1", 3, 1, 2},
    // No "Total of" at all, no users.
    {"cad-site.txt", Kind::FLEX, "", "SERIAL\\", 1, 0, 1},
    {"cad-site.txt", Kind::FLEX, "", "BROKEN\\", ABSENT, 0, -1},
    {"cad-site.txt", Kind::FLEX, "SOLVER\\2", "SOLVER\\2", 3, 2, 1},
    {"cad-site.txt", Kind::FLEX, "SOLVER\\2", "CAD_BASE\\10.5", ABSENT, 0, -1},
    {"lum-report.txt", Kind::LUM, "", "CATIA.V5\\3.20", 10, 4, 6},
    {"lum-report.txt", Kind::LUM, "", "CATIA.KIN\\1.0", 0, 0, 0},
    // The last product has no column headings and ends the report.
    {"lum-report.txt", Kind::LUM, "", "CATIA.OLD\\2", 5, 5, 0},
    {"lum-report.txt", Kind::LUM, "", "CATIA.V5\\3.2", ABSENT, 0, -1},
};

TEST(LicenseUsageTable, ProjectReports) {
    for (const ReportCase& c : projectCases)
        expectCase(readText(std::filesystem::path(TEST_FIXTURES) / "lmstat" / c.report), c);
}

const ReportCase sharedCases[] = {
    {"docker-flexlm__lmstat_arcgis.txt", Kind::FLEX, "", "ARC/INFO\\10.1", 6, 2, 4},
    {"docker-flexlm__lmstat_arcgis.txt", Kind::FLEX, "", "ACT\\", 1, 0, 1},
    {"flexlm-python-scripts__app-features.txt", Kind::FLEX, "", "feat6\\", 3, 3, 0},
    {"flexlm-python-scripts__app-features.txt", Kind::FLEX, "feat2", "feat2\\", 5, 1, 4},
    // The version line names another feature than its block line; the version line wins.
    {"flexlm_exporter__lmstat_app1.txt", Kind::FLEX, "", "feature0\\61.9", 1814, 1206, 608},
    {"flexlm_exporter__lmstat_app1.txt", Kind::FLEX, "", "feature1\\", ABSENT, 0, -1},
    {"flexlm_exporter__lmstat_app1.txt", Kind::FLEX, "", "feature100\\61.9", 10, 2, 8},
    {"flexlm_exporter__lmstat_app1.txt", Kind::FLEX, "feature2", "feature2\\", 1814, 0, 1814},
    {"flexlm_exporter__lmstat_app2.txt", Kind::FLEX, "", "feature5\\31", 144, 15, 129},
    {"flexlm_exporter__lmstat_app3.txt", Kind::FLEX, "", "feature6\\2017.12", 2, 2, 0},
    {"flexlm_exporter__lmstat_app4.txt", Kind::FLEX, "ACDC", "ACDC\\6.3", 2, 1, 1},
    {"flexlm_exporter__lmstat_app5.txt", Kind::FLEX, "", "MATLAB\\52", 10000, 61, 9939},
    // Several versions under one block, with a reservation between them.
    {"flexlm_exporter__lmstat_app6.txt", Kind::FLEX, "", "MATLAB\\53", 420, 60, 360},
    {"flexlm_exporter__lmstat_app6.txt", Kind::FLEX, "SIMULINK", "SIMULINK\\52", 320, 35, 285},
    {"flexlm_exporter__lmstat_app7.txt", Kind::FLEX, "", "refocus\\1", 4, 2, 2},
    {"flexlm_exporter__lmstat_app8.txt", Kind::FLEX, "", "msimhdlsim\\2029.01", 125, 4, 121},
    // The report ends after the licence type: that section is not counted.
    {"flexlm_exporter__lmstat_server_down.txt", Kind::FLEX, "", "feature2\\31", ABSENT, 0, -1},
    {"flexlm_exporter__lmstat_server_down.txt", Kind::FLEX, "", "feature1\\", 144, 0, 144},
    {"license-manager-omnivector__flexlm_output_2_fragment.txt", Kind::FLEX, "", "TEST_FEATURE\\",
     42800, 1600, 41200},
    {"license-manager-omnivector__flexlm_output_3_fragment.txt", Kind::FLEX, "",
     "ccmppower\\2025.09", 40, 3, 37},
    {"license-manager-omnivector__flexlm_output_3_fragment.txt", Kind::FLEX, "",
     "ccmppower\\2024.09", 40, 3, 37},
    {"license-manager-omnivector__flexlm_output_4_fragment.txt", Kind::FLEX, "MSCONE", "MSCONE\\",
     750, 18, 732},
    {"license-manager-omnivector__flexlm_output_fragment.txt", Kind::FLEX, "", "TESTFEATURE\\",
     1000, 93, 907},
    {"mstat__mstat1.txt", Kind::FLEX, "", "MATLAB\\31", 3, 3, 0},
    {"mstat__mstat1.txt", Kind::FLEX, "", "Signal_Toolbox\\31", 2, 1, 1},
    // The last block before the closing dashes.
    {"mstat__mstat2.txt", Kind::FLEX, "", "Statistics_Toolbox\\", 2, 0, 2},
};

// Status of servers, daemons or versions only: no feature block.
const char* const reportsWithoutFeatures[] = {
    "flexlm_exporter__lmstat_i_app1.txt",
    "flexlm_exporter__lmstat_i_app2.txt",
    "flexlm_exporter__lmstat_new.txt",
    "flexlm_exporter__lmstat_old.txt",
    "flexlm_exporter__lmstat_server_up_win.txt",
    "license-manager-omnivector__flexlm_output_bad.txt",
};

TEST(LicenseUsageTable, SharedReports) {
    const std::filesystem::path folder = SHARED_FIXTURES;
    if (!std::filesystem::is_directory(folder))
        GTEST_SKIP() << "no shared fixtures at " << folder;
    std::set<std::string> covered;
    for (const ReportCase& c : sharedCases) {
        expectCase(readText(folder / c.report), c);
        covered.insert(c.report);
    }
    for (const char* report : reportsWithoutFeatures) {
        const std::string text = readText(folder / report);
        EXPECT_TRUE(readFlexReport(text, "").empty()) << report;
        EXPECT_TRUE(readLumReport(text).empty()) << report;
        covered.insert(report);
    }
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().extension() == ".txt") {
            EXPECT_TRUE(covered.count(entry.path().filename().string()))
                << entry.path().filename() << " has no case";
        }
}

std::string flexBlock(const std::string& feature, const std::string& totals,
                      const std::string& version, const std::string& holders) {
    return "Users of " + feature + ":  (" + totals + ")\n\n  \"" + feature + "\" v" + version +
           ", vendor: acme\n  floating license\n\n" + holders + "\n";
}

// Without an entry of its own a key takes the first entry of its feature in byte order, and
// gets what is free there, not what was issued.
TEST(LicenseUsageTable, FallbackGivesTheFreeCountOfTheFirstVersion) {
    const std::string report =
        flexBlock("F", "Total of 4 licenses issued;  Total of 3 licenses in use", "2", "") +
        flexBlock("F", "Total of 9 licenses issued;  Total of 9 licenses in use", "10", "");
    const LicenseUsageTable table = readFlexReport(report, "");
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(flexAvailable(table, "F\\2"), 1);
    EXPECT_EQ(flexAvailable(table, "F"), 0);
    EXPECT_EQ(flexAvailable(table, "F\\3"), 0);
    EXPECT_EQ(flexAvailable(table, "G\\2"), -1);
}

// Without an in-use total each holder line counts what it states; queued requests and
// reservations take nothing.
TEST(LicenseUsageTable, HolderLinesGiveTheInUseCount) {
    const std::string report =
        flexBlock("F", "Total of 5 licenses issued", "1.10",
                  "    ann h1 h1:0 (v1.1) (srv/27000 1), start Mon 3/8 9:00\n"
                  "    bob h2 h2:0 (v1.1) (srv/27000 2), start Mon 3/8 9:00, 2 licenses\n"
                  "    cid h3 h3:0 (v1.1) (srv/27000 3) queued for 1 license\n"
                  "    1 RESERVATION for HOST h4 (srv/27000)\n");
    const LicenseUsageTable table = readFlexReport(report, "F\\1.1");
    ASSERT_EQ(table.count("F\\1.1"), 1u);
    EXPECT_EQ(table.at("F\\1.1").inUse, 3);
    EXPECT_EQ(table.at("F\\1.1").vendor, "acme");
    EXPECT_EQ(flexAvailable(table, "F\\1.1"), 2);
}

TEST(LicenseUsageTable, BlocksWithoutUsersAreSkipped) {
    for (const char* rest : {"(Error: 1 licenses, unsupported by licensed server)",
                             "Cannot get users of F: No such feature exists. (-5,357)"}) {
        SCOPED_TRACE(rest);
        const std::string report = std::string("Users of F:  ") + rest + "\n\n" +
                                   flexBlock("G", "Total of 2 licenses issued", "1", "");
        const LicenseUsageTable table = readFlexReport(report, "");
        EXPECT_EQ(flexAvailable(table, "F\\1"), -1);
        EXPECT_EQ(flexAvailable(table, "G\\1"), 2);
    }
}

// A report of two servers: the dashes between them end only the first one's section.
TEST(LicenseUsageTable, DashesEndOneServer) {
    const std::string dashes(66, '-');
    const std::string report =
        "Vendor daemon status (on s1):\n\n" +
        flexBlock("F", "Total of 2 licenses issued;  Total of 2 licenses in use", "1", "") +
        dashes + "\nLicense server status: 27000@s2\n\nVendor daemon status (on s2):\n\n" +
        flexBlock("G", "Total of 3 licenses issued;  Total of 1 license in use", "1", "") + dashes +
        "\n";
    const LicenseUsageTable table = readFlexReport(report, "");
    EXPECT_EQ(flexAvailable(table, "F\\1"), 0);
    EXPECT_EQ(flexAvailable(table, "G\\1"), 2);
}

// Labels are found where they stand on the line, and a vendor may be missing.
TEST(LicenseUsageTable, LumLabelsAreReadWhereTheyStand) {
    const std::string figures = "--------    ------      ----------------  ----------  "
                                "---------------\n";
    const std::string report = "1) Vendor Name: Acme Corp\n"
                               "Entry 1  Product Name: CAD\n"
                               "Product Version:\n" +
                               figures + "\n  7  2  Concurrent\n";
    const LicenseUsageTable table = readLumReport(report);
    ASSERT_EQ(table.count("CAD\\"), 1u);
    EXPECT_EQ(table.at("CAD\\").vendor, "Acme Corp");
    EXPECT_EQ(lumAvailable(table, "CAD\\"), 5);

    const LicenseUsageTable noVendor =
        readLumReport("Product Name: CAD\nProduct Version: 2\n" + figures + "3 3 Concurrent\n");
    ASSERT_EQ(noVendor.count("CAD\\2"), 1u);
    EXPECT_EQ(noVendor.at("CAD\\2").vendor, "");
    EXPECT_EQ(lumAvailable(noVendor, "CAD\\2"), 0);
    EXPECT_EQ(lumAvailable(noVendor, "CAD\\3"), -1);
}

} // namespace
