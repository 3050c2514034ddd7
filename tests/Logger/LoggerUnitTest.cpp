/*
 * Checks that a LoggerUnit passes debug lines and catalogue messages through a Logger to a
 * LogMessenger, filters them by the process-wide debug level and severity threshold, and reports
 * failures as false. A RecordingMessenger decodes each wire text back into a LogRecord so the
 * tests can inspect what was sent, and it can refuse or throw when asked. The fixture sets level 5
 * and threshold NOTICE both before and after each test, because these settings are global and
 * would otherwise leak from one test into the next.
 */
#include "Logger/LoggerUnit.h"
#include "IPC/IPCException.h"
#include "Logger/LogCommons.h"
#include "Logger/LogSettings.h"

#include <gtest/gtest.h>

#include <vector>

using namespace Quorix;

namespace {

// Stands in for the transport: every accepted write is decoded and kept in order, and the return
// value and any throw are driven by the two flags below.
class RecordingMessenger : public LogMessenger {
public:
    bool write(const std::string& wireText) override {
        // A nonzero failWith throws before anything is stored, so a failed send leaves records
        // unchanged.
        if (failWith)
            throw IPCException(failWith);
        LogRecord record;
        // A decode failure marks the test failed, but a default record is still pushed, so the
        // size checks below stay meaningful.
        EXPECT_TRUE(LogCommons::decodeRecord(wireText, record));
        records.push_back(record);
        return accept;
    }
    std::vector<LogRecord> records;
    // The value write returns to the logger; false stands for a message the transport refused.
    bool accept = true;
    int failWith = 0;
};

class LoggerUnitTest : public testing::Test {
protected:
    void SetUp() override {
        setDebugLevel(5);
        setSeverityThreshold(NOTICE);
    }
    void TearDown() override {
        setDebugLevel(5);
        setSeverityThreshold(NOTICE);
    }

    // Members are built in declaration order, so the messenger exists when the logger, created
    // with program id 21, takes a handle to it.
    CountedHandle<RecordingMessenger> messenger = CountedHandle<RecordingMessenger>::make();
    CountedHandle<Logger> logger = CountedHandle<Logger>::make(21, messenger);
};

// Only construction and destruction happen here, so the two records are the unit's own
// announcements; the test expects module id 25 to be named Torvane in their text.
TEST_F(LoggerUnitTest, AnnouncesItsLifeAtLevelOne) {
    { LoggerUnit unit(logger, 25); }
    ASSERT_EQ(messenger->records.size(), 2u);
    EXPECT_EQ(messenger->records[0].text, "LoggerUnit: Created logger for the Torvane module.");
    EXPECT_EQ(messenger->records[1].text, "LoggerUnit: Destroyed logger for the Torvane module.");
    EXPECT_EQ(messenger->records[0].debugLevel, 1);
    EXPECT_EQ(messenger->records[0].programId, 21);
}

TEST_F(LoggerUnitTest, DebugLevelFiltersLines) {
    LoggerUnit unit(logger, 1);
    // Drops the creation announcement so that only the lines under test are counted.
    messenger->records.clear();
    setDebugLevel(3);
    // A line above the level is dropped, yet the call still returns true: filtering is not treated
    // as a failure.
    EXPECT_TRUE(unit.debug(4, "hidden"));
    EXPECT_TRUE(unit.debug(3, "Interval %i", MessageParams().append(60)));
    ASSERT_EQ(messenger->records.size(), 1u);
    EXPECT_EQ(messenger->records[0].text, "Interval 60");
    EXPECT_EQ(messenger->records[0].moduleId, 1);

    // Levels 6 and -1 are ignored and the level stays at 3, while 0 and 5 are accepted elsewhere
    // in these tests.
    setDebugLevel(6);
    setDebugLevel(-1);
    EXPECT_EQ(debugLevel(), 3);
}

TEST_F(LoggerUnitTest, SeverityThresholdFiltersMessages) {
    LoggerUnit unit(logger, 25);
    messenger->records.clear();
    // With threshold ERROR, the warning is dropped but still returns true, and only the error is
    // sent, as a catalogue record carrying its code.
    setSeverityThreshold(ERROR);
    EXPECT_TRUE(unit.warning(12));
    EXPECT_TRUE(unit.error(2, MessageParams().append("torvane.config")));
    ASSERT_EQ(messenger->records.size(), 1u);
    EXPECT_EQ(messenger->records[0].kind, LogRecord::CatalogueMessage);
    EXPECT_EQ(messenger->records[0].severity, ERROR);
    EXPECT_EQ(messenger->records[0].code, 2);

    // SEVERITY_NONE suppresses even fatal messages, so the count stays at 1.
    setSeverityThreshold(SEVERITY_NONE);
    EXPECT_TRUE(unit.fatal(5));
    EXPECT_EQ(messenger->records.size(), 1u);
}

TEST_F(LoggerUnitTest, FailuresComeBackAsFalse) {
    LoggerUnit unit(logger, 25);
    // A refused write turns into false for both debug lines and catalogue messages.
    messenger->accept = false;
    EXPECT_FALSE(unit.debug(1, "refused"));
    EXPECT_FALSE(unit.critical(3));
    // The thrown IPCException is caught inside the unit and comes back as false.
    messenger->failWith = IPCException::IC_CANNOT_SEND;
    EXPECT_FALSE(unit.notice(1));

    // A unit with an empty logger handle fails only when a message would actually be sent; at
    // level 0 the line is filtered first, so the call returns true.
    LoggerUnit orphan(CountedHandle<Logger>(), 25);
    EXPECT_FALSE(orphan.debug(1, "nowhere"));
    EXPECT_FALSE(orphan.fatal(2));
    setDebugLevel(0);
    EXPECT_TRUE(orphan.debug(1, "filtered before the missing logger matters"));
}

} // namespace
