/*
 * Tests the text that Exception and its subclasses produce: describe gives "Category: text (Code:
 * class.code)", codes a class does not know fall back to that class's default text, addLocation
 * trims source paths to bare names, and fullText adds the message and the chain of locations. One
 * parameterised table covers each subclass, and separate tests cover locations and rethrowing.
 */
#include "Config/ConfigException.h"
#include "File/FileException.h"
#include "IPC/IPCException.h"
#include "JobInstance/JobException.h"
#include "Time/TimeException.h"

#include <gtest/gtest.h>

#include <memory>

using namespace Quorix;

namespace {

struct DescribeCase {
    // Held through shared_ptr so the cases can be copied and describe is called on the real
    // subclass.
    std::shared_ptr<Exception> failure;
    std::string describe;
};

void PrintTo(const DescribeCase& c, std::ostream* os) {
    *os << c.describe;
}

class DescribeTest : public testing::TestWithParam<DescribeCase> {};

TEST_P(DescribeTest, ShowsCategoryTextAndCodeText) {
    EXPECT_EQ(GetParam().failure->describe(), GetParam().describe);
}

// FileException codes 0 and 99 both give "No exception!", while unknown Configuration and IPC
// codes give "Unknown error", so each class chooses its own fallback. A code is printed as given,
// even -1, and the base class uses class number 42.
INSTANTIATE_TEST_SUITE_P(
    EveryClass, DescribeTest,
    testing::Values(
        DescribeCase{std::make_shared<FileException>(FileException::FL_CANNOT_OPEN),
                     "File: File cannot be opened. (Code: 39.5)"},
        DescribeCase{std::make_shared<FileException>(0), "File: No exception! (Code: 39.0)"},
        DescribeCase{std::make_shared<FileException>(99), "File: No exception! (Code: 39.99)"},
        DescribeCase{std::make_shared<FileException>(FileException::FL_ERROR),
                     "File: An error occured. (No changes made.) (Code: 39.27)"},
        DescribeCase{std::make_shared<Exception>(), "Exception: Unknown error (Code: 42.0)"},
        DescribeCase{std::make_shared<ConfigException>(ConfigException::CF_CONF),
                     "Configuration: Error in conf file. (Code: 1.1)"},
        DescribeCase{std::make_shared<ConfigException>(7),
                     "Configuration: Unknown error (Code: 1.7)"},
        DescribeCase{std::make_shared<TimeException>(TimeException::TM_INPUT),
                     "Time: Illegal input format. (Code: 4.10)"},
        DescribeCase{std::make_shared<IPCException>(IPCException::IC_CANNOT_SEND),
                     "IPC: Unable to send message. (Code: 4.5)"},
        DescribeCase{std::make_shared<IPCException>(-1), "IPC: Unknown error (Code: 4.-1)"},
        DescribeCase{std::make_shared<JobException>(JobException::JB_THREAD),
                     "Job: Unable to access thread in external process. (Code: 40.8)"}));

// IPC and Time both use class number 4, so the same code gives the same code text.
TEST(Exception, IpcAndTimeShareTheirClassNumber) {
    EXPECT_EQ(IPCException(3).codeText(), TimeException(3).codeText());
    EXPECT_EQ(IPCException(3).codeText(), "4.3");
}

TEST(Exception, AddLocationKeepsTheBareFileName) {
    Exception failure(1, "x");
    failure.addLocation("dir\\sub\\Name.ext", 17);
    failure.addLocation("", 5);
    failure.addLocation("/src/File/FilePlain.tar.cpp", 9);
    failure.addLocation("Makefile", 3);
    ASSERT_EQ(failure.locations().size(), 3u);
    EXPECT_EQ(failure.locations()[0].file, "Name");
    EXPECT_EQ(failure.locations()[0].line, 17);
    EXPECT_EQ(failure.locations()[1].file, "FilePlain.tar");
    EXPECT_EQ(failure.locations()[2].file, "Makefile");
}

TEST(Exception, FullTextAddsMessageAndLocations) {
    FileException failure(FileException::FL_CANNOT_OPEN, "C:\\data\\x.log", "src/FilePlain.cpp",
                          412);
    failure.addLocation("ConfReader.cpp", 63);
    // Lines are joined with CRLF, and the message appears in parentheses after "  >  ". Locations
    // follow in the order they were added, joined by " - ", starting with the one given to the
    // constructor.
    EXPECT_EQ(failure.fullText(), "File: File cannot be opened. (Code: 39.5)\r\n"
                                  "  >  (C:\\data\\x.log)\r\n"
                                  "  >  FilePlain(412) - ConfReader(63)");

    const TimeException bare(TimeException::TM_DAYS);
    // Without a message or a location, fullText is just describe.
    EXPECT_EQ(bare.fullText(), bare.describe());
}

TEST(Exception, RethrowSiteAddsItsPlace) {
    try {
        try {
            throw JobException(JobException::JB_UNABLE_TO_START, "prog", QUORIX_HERE);
        } catch (Exception& failure) {
            failure.addLocation(QUORIX_HERE);
            // A bare throw rethrows the same object, so the location added through the reference
            // is kept for the outer catch.
            throw;
        }
    } catch (const JobException& failure) {
        ASSERT_EQ(failure.locations().size(), 2u);
        EXPECT_EQ(failure.locations()[0].file, "ExceptionTest");
        // The throw site comes before the rethrow site in this file, so the first recorded line is
        // the smaller one.
        EXPECT_LT(failure.locations()[0].line, failure.locations()[1].line);
        EXPECT_STREQ(failure.what(), failure.describe().c_str());
    }
}

} // namespace
