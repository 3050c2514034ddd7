#include "Torvane/Torvane.h"

#include "Logger/LoggerAgent.h"
#include "support/FeedingFifo.h"
#include "support/Installation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

using namespace Quorix;

namespace {

class TorvaneInit : public testing::Test {
protected:
    bool init() {
        const std::string conf = install / "etc/torvane.conf";
        const char* argv[] = {"torvane", "-c", conf.c_str()};
        driver = std::make_unique<Torvane>(3, argv);
        return driver->init();
    }
    // The log rotation's settings are process-wide: an earlier test's configuration would
    // rotate this test's start-up log away.
    void SetUp() override { LoggerAgent::setRotationScheme(0); }
    void TearDown() override {
        driver.reset();
        counterNameMap.clear();
    }

    QuorixTest::Installation install;
    std::unique_ptr<Torvane> driver;
};

TEST_F(TorvaneInit, ReadsMapServerAndLicenceManagers) {
    std::ofstream(install / "etc/counternames.map") << "Process\t=\tProzess\n"
                                                       "% Processor Time    =    Prozessorzeit\n"
                                                       "Process\t=\tSecond\n"
                                                       "\n";
    ASSERT_TRUE(init());
    EXPECT_EQ(counterNameMap.at("Process"), "Prozess");
    EXPECT_EQ(counterNameMap.at("% Processor Time    =    Prozessorzeit"), "");
    EXPECT_EQ(counterNameMap.count(""), 1u);
    EXPECT_EQ(driver->licenseServer(), "lic1:1700");

    auto& managers = const_cast<FreezeAnalyzer&>(driver->analyzer()).licenseManagerCommands();
    ASSERT_EQ(managers.size(), 2u);
    EXPECT_EQ(managers.at("flex").statusCommand, "/opt/flexlm/bin/lmutil");
    EXPECT_EQ(managers.at("flex").statusArguments, "lmstat -a -c $license");
    EXPECT_EQ(managers.at("lum").returnArguments, "-r");
    EXPECT_EQ(driver->analyzer().freezeLogPath(),
              install / "log/freeze/freeze_" + driver->analyzer().hostName());
    EXPECT_TRUE(std::filesystem::is_directory(install.path() / "log/freeze"));
    EXPECT_EQ(driver->analyzer().workDirectory(), install / "tmp/");
}

TEST_F(TorvaneInit, MissingLicenceManagerArgumentsAreFatal) {
    install.removeLine("'-s -lc'");
    EXPECT_FALSE(init());
    driver.reset();
    EXPECT_NE(install.read("log/TorvaneDebugLog.log")
                  .find("\"torvane.lm.lum.status-command.arguments\" is missing"),
              std::string::npos);
}

TEST_F(TorvaneInit, PortOutsideItsRangeIsRefused) {
    const auto port = install.configuration.find("= 1700 {");
    ASSERT_NE(port, std::string::npos);
    install.configuration.replace(port, 8, "= 70000 {");
    install.writeConfiguration();
    EXPECT_FALSE(init());
    driver.reset();
    EXPECT_NE(install.read("log/TorvaneDebugLog.log").find("\"protocol.network.server-port\""),
              std::string::npos);
}

// A FIFO in place of a file the start reads must not hold the start: it is a file that cannot
// be read, with that file's usual outcome.
struct UnreadableFileCase {
    const char* file;
    bool started;
    const char* log;
    // Pieces of the logged line, %s for the file's path; none for a file that fails silently.
    // Pieces, because an earlier test of this program may have loaded the catalogues.
    std::vector<std::string> logged;
};

void PrintTo(const UnreadableFileCase& c, std::ostream* os) {
    *os << c.file;
}

class UnreadableFile : public TorvaneInit,
                       public testing::WithParamInterface<UnreadableFileCase> {};

TEST_P(UnreadableFile, FifoIsRefusedAtOnce) {
    const std::string path = install / GetParam().file;
    const std::string content = install.read(GetParam().file);
    std::filesystem::remove(path);
    const QuorixTest::FeedingFifo fifo(path, content);
    ASSERT_TRUE(fifo.made());
    EXPECT_EQ(init(), GetParam().started);
    driver.reset();
    for (std::string expected : GetParam().logged) {
        if (expected == "%s")
            expected = path;
        EXPECT_NE(install.read(GetParam().log).find(expected), std::string::npos)
            << expected << "\n"
            << install.read(GetParam().log);
    }
}

INSTANTIATE_TEST_SUITE_P(
    StartFiles, UnreadableFile,
    testing::Values(
        UnreadableFileCase{
            "etc/torvane.conf", false, "startup/TorvaneDebugLog.log", {"(21.01.01)", "%s", "39.5"}},
        UnreadableFileCase{"etc/LogMessages/agent.mess",
                           true,
                           "startup/TorvaneDebugLog.log",
                           {"(21.25.06)", "39.5"}},
        UnreadableFileCase{"etc/primetime.txt",
                           false,
                           "log/TorvaneDebugLog.log",
                           {"The prime-time file \"", "%s", "\" cannot be loaded."}},
        UnreadableFileCase{"etc/torvane.rules",
                           false,
                           "log/TorvaneDebugLog.log",
                           {"The rules file \"", "%s", "\" cannot be opened."}},
        UnreadableFileCase{"etc/counternames.map", false, "log/TorvaneDebugLog.log", {}}));

TEST_F(TorvaneInit, CatalogueLineWithoutAShortCodeIsSkippedWithAWarning) {
    const std::string catalogue = install.read("etc/LogMessages/agent.mess") + "4294967325: x\n";
    std::ofstream(install / "etc/LogMessages/agent.mess") << catalogue;
    ASSERT_TRUE(init());
    driver.reset();
    const std::string line = std::to_string(std::count(catalogue.begin(), catalogue.end(), '\n'));
    const std::string log = install.read("startup/TorvaneDebugLog.log"); // before the log folder
    EXPECT_NE(log.find("(21.25.73) Line " + line + " of the message catalogue \"" +
                       (install / "etc/LogMessages/agent.mess") +
                       "\" has no code of 1 to 5 digits; the line is skipped."),
              std::string::npos)
        << log;
}

} // namespace
