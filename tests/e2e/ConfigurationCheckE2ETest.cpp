/*
 * Runs the monitor binary with --check against a fresh installation and inspects what it prints
 * and its exit code. The ConfigurationCheck fixture puts --check in front of every argument list
 * and captures the output in output.txt inside the installation, which is why listing() leaves
 * that file out when it compares folder trees. BrokenSetup reuses the fixture with one parameter
 * per kind of damage. Each BrokenCase first alters the installation, then names the exit code it
 * expects and the text fragments it looks for, with "@" turned into the installation path before
 * searching. The cases pair exit 0 with "A run could start" and exit 2 with fatal or rejecting
 * errors.
 */
#include "ProgramRunner.h"
#include "support/Installation.h"
#include "support/LockHolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

namespace {

namespace fs = std::filesystem;
using QuorixTest::Installation;

// The line of the configuration that holds the text, counted from 1.
int lineOf(const std::string& text, const std::string& wanted) {
    // Counts the newlines before the first match, so a match on the first line gives 1. For
    // example, text "a\nb\nprimetime" with wanted "primetime" has two newlines before the match
    // and gives 1 + 2 = 3. Text that does not occur gives 0, and no real line has that number.
    const auto at = text.find(wanted);
    return at == std::string::npos
               ? 0
               : 1 + static_cast<int>(
                         std::count(text.begin(), text.begin() + static_cast<long>(at), '\n'));
}

void replaceIn(std::string& text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    // A fatal assertion in a void helper only returns from the helper, not from the calling test.
    // The failure is still recorded and the text stays unchanged.
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
}

void writeFile(const std::string& path, const std::string& text) {
    // Overwrites the whole file in binary mode. The temporary stream is flushed and closed at the
    // end of this statement, before the program reads the file.
    std::ofstream(path, std::ios::binary) << text;
}

// Every file and folder below the installation, to show that a check leaves it as it was.
std::set<std::string> listing(const Installation& install) {
    std::set<std::string> names;
    // output.txt is skipped because the check writes its captured output there. Every other path,
    // file or folder, must be the same before and after.
    for (const auto& entry : fs::recursive_directory_iterator(install.path()))
        if (entry.path().filename() != "output.txt")
            names.insert(entry.path().string());
    return names;
}

class ConfigurationCheck : public testing::Test {
protected:
    // Arguments are taken by value, so --check can be put in front without touching the caller's
    // list.
    QuorixTest::ProgramResult check(std::vector<std::string> arguments = {}) {
        arguments.insert(arguments.begin(), "--check");
        // The captured output goes to a file inside the installation, so tests can print it on
        // failure.
        return QuorixTest::runProgram(TORVANE_BINARY, arguments, install / "output.txt");
    }
    // Points -c at the installation's configuration. A plain check() without arguments is used
    // separately to see where the program looks on its own.
    QuorixTest::ProgramResult checkSample() { return check({"-c", install / "etc/torvane.conf"}); }

    // Each test gets a fresh installation, so the damage one test does never reaches another.
    Installation install;
};

TEST_F(ConfigurationCheck, SampleSetupPassesAndIsSummarised) {
    const auto result = checkSample();
    EXPECT_EQ(result.exitCode, 0) << result.output;
    // Each fragment is searched for anywhere in the output, so neither order nor surrounding text
    // is checked. The counts and names come from the sample rules file of the installation.
    for (const std::string expected :
         {"2 application(s), 3 rule(s), 2 priority entries.", "disable-threshold: 80",
          "cad: suspend after 3600 s idle, irq 300 s",
          "executables: /opt/cad/bin/cad*; not /opt/cad/bin/cadhelper",
          "Rule 1: wday=[1-5], hour=[8-17], license-use>=90",
          "priority high for host *, user *, group designers",
          "viewer: terminate after 1800 s idle", "Prime-time table \"", "3 line(s).",
          "A run could start: 0 error(s), 0 warning(s)."})
        EXPECT_NE(result.output.find(expected), std::string::npos) << expected << "\n"
                                                                   << result.output;
}

// Admins expect user= and host= of a block to mean the owner of the processes; the check says
// what they compare with.
TEST_F(ConfigurationCheck, BlocksLimitedToUsersOrHostsSayWhatTheyCompareWith) {
    std::string rules = install.read("etc/torvane.rules");
    // Inserts the limits right after each block's handle line. replaceIn fails the test if either
    // handle line is missing from the sample.
    replaceIn(rules, "handle=viewer\n", "handle=viewer\nuser=nosuchuser\n");
    replaceIn(rules, "handle=cad\n", "handle=cad\nhost=*\n");
    writeFile(install / "etc/torvane.rules", rules);
    const auto result = checkSample();
    // Exit 0: these limits are explained, not counted as errors that stop a run.
    EXPECT_EQ(result.exitCode, 0) << result.output;
    for (const std::string expected :
         {"viewer: user=nosuchuser compared with this monitor's own account ",
          "not with the owner of each process: the application is ignored for every user",
          "cad: host=* compared with", "the application is kept for every user"})
        EXPECT_NE(result.output.find(expected), std::string::npos) << expected << "\n"
                                                                   << result.output;
}

// A check writes no log, makes no folder and takes no lock, so it also answers while a run
// holds the monitor's lock, and leaves a missing state folder for the run to make.
TEST_F(ConfigurationCheck, ChangesNothingAndRunsBesideARun) {
    // The state folder is removed and the log folder recreated empty, so any file or folder the
    // check created would show up as a difference.
    fs::remove(install.path() / "state");
    fs::remove_all(install.path() / "log");
    fs::create_directory(install.path() / "log");

    // Held until the test ends, so the lock is taken during the first listing, the check and the
    // second listing.
    const QuorixTest::LockHolder holder;
    // Taken while the lock is already held, so whatever the holder itself creates is part of the
    // "before" listing.
    const auto before = listing(install);
    const auto result = checkSample();

    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(listing(install), before);
}

// One kind of damage: name becomes the test name, breakIt applies the damage, and exitCode and
// expected describe the check's answer.
struct BrokenCase {
    const char* name;
    std::function<void(Installation&)> breakIt;
    int exitCode;
    std::vector<std::string> expected; // "@" stands for the installation's folder
};

// Lets gtest show a failing parameter by its name instead of dumping the struct's bytes.
void PrintTo(const BrokenCase& brokenCase, std::ostream* out) {
    *out << brokenCase.name;
}

// Inherits the installation and the check helpers; each parameter runs with its own fresh
// installation.
class BrokenSetup : public ConfigurationCheck, public testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenSetup, NamesTheFileTheLineAndTheProblem) {
    GetParam().breakIt(install);
    const auto result = checkSample();
    EXPECT_EQ(result.exitCode, GetParam().exitCode) << result.output;
    // expected is copied in each iteration, so the "@" can be replaced without changing the shared
    // parameter.
    for (std::string expected : GetParam().expected) {
        // For example, "@/etc/torvane.rules" becomes the installation path followed by
        // "/etc/torvane.rules".
        for (auto at = expected.find('@'); at != std::string::npos; at = expected.find('@', at))
            expected.replace(at, 1, install.path().string());
        EXPECT_NE(result.output.find(expected), std::string::npos) << expected << "\n"
                                                                   << result.output;
    }
}

// Replaces the whole rules file, so line numbers in the expected messages count from the text
// given here.
void setRules(Installation& install, const std::string& text) {
    writeFile(install / "etc/torvane.rules", text);
}

const std::string globalSection = "BEGINglobal\ndisable-threshold: 80\nEND\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenSetup,
    testing::Values(
        BrokenCase{"ConfigurationSyntax",
                   [](Installation& install) {
                       // Removing the opening parenthesis makes the parser report "Missing '('".
                       // The setting it belonged to then counts as fatal.
                       replaceIn(install.configuration, "primetime (FileName)",
                                 "primetime FileName)");
                       install.writeConfiguration();
                   },
                   2,
                   {"ERROR: The configuration file \"@/etc/torvane.conf\" has a syntax error",
                    "Missing '('.", "FATAL: The configuration setting"}},
        BrokenCase{"MissingSetting",
                   [](Installation& install) { install.removeLine("log-name (String)"); },
                   2,
                   {"FATAL: The configuration setting \"torvane.log.log-name\" is missing "
                    "from \"@/etc/torvane.conf\"",
                    "A run could not start: 1 error(s), 0 warning(s)."}},
        BrokenCase{"PortOutOfRange",
                   [](Installation& install) {
                       // A port of 70000 lies above the 65535 limit of a port number. The case
                       // expects the same message as for a missing setting.
                       replaceIn(install.configuration, "= 1700", "= 70000");
                       install.writeConfiguration();
                   },
                   2,
                   {"ERROR: The configuration setting \"protocol.network.server-port\" is "
                    "missing from \"@/etc/torvane.conf\""}},
        BrokenCase{"MissingDisabler",
                   [](Installation& install) { fs::remove(install.path() / "opt/bin/disabler"); },
                   2,
                   {"\"@/opt/bin/disabler\" is missing"}},
        BrokenCase{"MissingRulesFile",
                   [](Installation& install) { fs::remove(install.path() / "etc/torvane.rules"); },
                   2,
                   {"The rules file \"@/etc/torvane.rules\" cannot be found."}},
        BrokenCase{"UnknownMethod",
                   [](Installation& install) {
                       // An unknown method rejects the whole rules file, whereas an unknown key
                       // only drops its own line.
                       setRules(install, globalSection + "BEGINapplications\nhandle=a\nexe=/x\n"
                                                         "timeout=10\nmethod=freeze\n-\nEND\n");
                   },
                   2,
                   {"ERROR: Line 8 of \"@/etc/torvane.rules\": unknown disable method "
                    "\"freeze\"; the rules file is rejected."}},
        BrokenCase{"SectionNotEnded",
                   [](Installation& install) {
                       setRules(install, globalSection + "BEGINapplications\nhandle=a\n");
                   },
                   2,
                   {"The rules file ends at line 5 of \"@/etc/torvane.rules\" before its "
                    "\"END\"."}},
        BrokenCase{"UnknownKeyIsSkipped",
                   [](Installation& install) {
                       setRules(install, globalSection +
                                             "BEGINapplications\nhandle=a\nexe=/x\ncolour=red\n"
                                             "timeout=10\nmethod=log\n-\nEND\n"
                                             "BEGINrules\n1, a, hour>=0\nEND\n");
                   },
                   0,
                   {"ERROR: Line 7 of \"@/etc/torvane.rules\": unknown key \"colour\"; the line "
                    "is ignored.",
                    "1 application(s), 1 rule(s)", "A run could start: 1 error(s), 0 warning(s)."}},
        BrokenCase{"RuleForUnknownApplication",
                   [](Installation& install) {
                       // A rule that names no known application is only reported; the check still
                       // exits 0.
                       setRules(install, globalSection + "BEGINrules\n1, nosuch, hour>=0\nEND\n");
                   },
                   0,
                   {"Line 5 of \"@/etc/torvane.rules\": no application has the handle "
                    "\"nosuch\""}},
        BrokenCase{"PrimeTimeLines",
                   [](Installation& install) {
                       writeFile(install / "etc/primetime.txt",
                                 "# comment\n*:*:*:1-5:8-25\n*:*:*:1-5\n*:*:*:*:* exlcude\n"
                                 "*:12:24-26:*:* exclude\n");
                   },
                   0,
                   {"WARNING: Line 2 of \"@/etc/primetime.txt\": the hour field \"8-25\" is not",
                    "WARNING: Line 3 of \"@/etc/primetime.txt\": the hour field is missing",
                    "WARNING: Line 4 of \"@/etc/primetime.txt\": the action \"exlcude\"",
                    "A run could start: 0 error(s), 3 warning(s)."}},
        BrokenCase{"CatalogueLine",
                   [](Installation& install) {
                       // Appends one malformed line to the message catalogue. It is reported with
                       // the catalogue's path, and the check still exits 0.
                       std::ofstream(install / "etc/LogMessages/torvane.mess", std::ios::app)
                           << "x9: not a code\n";
                   },
                   0,
                   {"has no code of 1 to 5 digits", "@/etc/LogMessages/torvane.mess"}}),
    [](const testing::TestParamInfo<BrokenCase>& info) { return std::string(info.param.name); });

TEST_F(ConfigurationCheck, SyntaxErrorNamesItsLine) {
    // The line number is taken before the edit. The edit stays within one line, so the count does
    // not change.
    const int line = lineOf(install.configuration, "primetime (FileName)");
    replaceIn(install.configuration, "primetime (FileName)", "primetime FileName)");
    install.writeConfiguration();
    const auto result = checkSample();
    EXPECT_NE(result.output.find("at line " + std::to_string(line) + ": Missing '('."),
              std::string::npos)
        << result.output;
}

TEST_F(ConfigurationCheck, WithoutAConfigurationItSaysWhereItLooked) {
    // Without -c, and with no ConfigurationDir registry value set, the check stops with 2 and says
    // the value cannot be read.
    auto result = check();
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.output.find("The registry value ConfigurationDir cannot be read"),
              std::string::npos)
        << result.output;

    // Now the registry value points at etc, but the file there is gone, so the error names the
    // full path that was tried.
    fs::remove(install.path() / "etc/torvane.conf");
    install.setRegistry("ConfigurationDir", "REG_SZ", install / "etc");
    result = check();
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.output.find("ERROR: The configuration file \"" + (install / "etc") +
                                 "/torvane.conf\" cannot be read"),
              std::string::npos)
        << result.output;
}

} // namespace
