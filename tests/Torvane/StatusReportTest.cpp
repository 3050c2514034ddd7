/*
 * Tests the readers and printers behind a status report. The readers cover freeze-log text split
 * into runs of header values and colon-separated rows, the newest freeze-log name among
 * candidates, saved process states, request and reply work files, terminal and JSON escaping, and
 * duration text. A fixture makes a world-writable work folder in which the nobody account creates
 * links, directories, pipes and large sparse files. listWorkFiles must classify these without
 * reading them, and both printers must turn control bytes in names and contents into escapes.
 */
#include "Torvane/StatusReport.h"
#include "Torvane/FreezeLogReader.h"
#include "Torvane/StatusFiles.h"
#include "Torvane/StatusOutput.h"

#include "support/OtherAccount.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace Quorix;

namespace {

// Builds a 20-field row: the type is the 19th field and the 20th, the method, is a single space,
// which the reader returns as "".
std::string row(const std::string& pid, const std::string& application, const std::string& type) {
    return "1:" + application + ":alice@host:" + pid + ":/apps/" + application +
           ":flex:prod:CAD_BASE:10.5:1:0:0:0.1:0:80:7300:1:1:" + type + ": \r\n";
}

// Assumes the line ends in "\r\n" and removes those two bytes.
std::string withoutLineEnd(const std::string& line) {
    return line.substr(0, line.size() - 2);
}

// Header values are "@key=value" lines; this run's log-time is 1000.
const std::string header1 = "Quorix Freeze Log\r\n\r\n@log-time=1000\r\n@primetime=1\r\n"
                            "@log-version=1.1\r\n@log-interval=60\r\n@log-round=1\r\n@host=h\r\n";
// The "#log-time=x" comment must not override the 2000 set just before it.
const std::string header2 = "Quorix Freeze Log\r\n\r\n@log-time=2000\r\n#log-time=x\r\n"
                            "@log-round=1\r\n\r\n# rule:appname:user:pid:exe\r\n";

struct RunsCase {
    const char* name;
    std::string text;
    std::size_t runs;
    std::string lastLogTime;                  // "" when the last run has no header
    std::vector<std::string> lastRunPidsApps; // "pid/application/type" of its rows
};

// A run starts at each "Quorix Freeze Log" title, and rows before any title form a run with no
// header. Blank and "#" lines are skipped, and rows with too few or too many fields are dropped. A
// last line without "\r\n" is still read.
TEST(FreezeLogReader, FindsTheRunsAndTheirRows) {
    const RunsCase cases[] = {
        {"several runs in one file",
         header1 + row("10", "cad", "susp") + "# rule=1:app=cad\r\n# TRIGGERED: x\r\n\r\n" +
             header2 + row("20", "view", "irq") + "\r\n" + row("30", "cad", "norm") + "\r\n",
         2,
         "2000",
         {"20/view/irq", "30/cad/norm"}},
        {"a run with a header only", header1 + row("10", "cad", "susp") + header2, 2, "2000", {}},
        {"rows before any header", row("10", "cad", "susp") + header1, 2, "1000", {}},
        {"only rows", row("10", "cad", "susp"), 1, "", {"10/cad/susp"}},
        {"empty pid and feature",
         header1 + "1:cad:alice:::none:::::0:0:0:0:0:0:1:4:missing: \r\n",
         1,
         "1000",
         {"/cad/missing"}},
        {"malformed lines",
         header1 + "1:cad:too:few\r\n" + withoutLineEnd(row("10", "cad", "norm")) + ":extra\r\n",
         1,
         "1000",
         {}},
        {"no line end at the end",
         header1 + withoutLineEnd(row("10", "cad", "norm")),
         1,
         "1000",
         {"10/cad/norm"}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const auto runs = readFreezeLogRuns(test.text);
        ASSERT_EQ(runs.size(), test.runs);
        // Only the last run's header and rows are compared.
        const auto& last = runs.back();
        const auto logTime = last.header.find("log-time");
        EXPECT_EQ(logTime == last.header.end() ? "" : logTime->second, test.lastLogTime);
        std::vector<std::string> seen;
        for (const auto& found : last.rows)
            seen.push_back(found.pid + "/" + found.application + "/" + found.type);
        EXPECT_EQ(seen, test.lastRunPidsApps);
    }
}

// The executable keeps its backslashes verbatim. The rejected lines include a comment line with
// twenty fields, a line of 19 fields and one whose trailing colon makes 21.
TEST(FreezeLogReader, ReadsEveryColumnOfARow) {
    const auto found = readFreezeLogRow(
        "7:cad:alice:4120:c_\\apps\\cad.exe:lum:lic:F1:2.0:1:3:4:5.5:6:42.5:7300:2:1:susp:2\r\n");
    ASSERT_TRUE(found);
    const std::vector<std::string> columns{
        found->rule,      found->application, found->user,
        found->pid,       found->executable,  found->licenseManager,
        found->product,   found->feature,     found->featureVersion,
        found->triggered, found->keyboard,    found->mouse,
        found->cpu,       found->io,          found->weight,
        found->idleTime,  found->priority,    found->disable,
        found->type,      found->method};
    EXPECT_EQ(columns,
              (std::vector<std::string>{"7",    "cad", "alice", "4120", "c_\\apps\\cad.exe",
                                        "lum",  "lic", "F1",    "2.0",  "1",
                                        "3",    "4",   "5.5",   "6",    "42.5",
                                        "7300", "2",   "1",     "susp", "2"}));
    EXPECT_EQ(readFreezeLogRow(row("1", "cad", "norm"))->method, "");
    for (const char* notARow : {"Quorix Freeze Log", "@log-round=3",
                                "# rule=1:app=cad:a:b:c:d:e:f:g:h:i:j:k:l:m:n:o:p:q:r", "",
                                "7:cad:alice:4120:x:lum:lic:F1:2.0:1:3:4:5.5:6:42.5:7300:2:1:susp",
                                "7:cad:alice:4120:x:lum:lic:F1:2.0:1:3:4:5.5:6:42.5:7300:2:1:s:2:"})
        EXPECT_FALSE(readFreezeLogRow(notARow)) << notARow;
}

// Names are compared by date, then by hour as a number, so T10 beats T9 and T0 of the next day
// beats T23. Within one hour, .temp beats any .data, and a higher "-n" counter beats a lower one
// or none. Names with another prefix, a suffix after .temp, a seven-digit date, hour 24 or a
// counter on .temp are ignored. With no match the result is "".
TEST(FreezeLogReader, NewestFileIsTheLatestHour) {
    const struct {
        std::vector<std::string> names;
        std::string newest;
    } cases[] = {
        {{"freeze-x-20070308T9.data", "freeze-x-20070308T10.data"}, "freeze-x-20070308T10.data"},
        {{"freeze-x-20070308T9.temp", "freeze-x-20070308T9.data", "freeze-x-20070308T9-0.data"},
         "freeze-x-20070308T9.temp"},
        {{"freeze-x-20070308T9-1.data", "freeze-x-20070308T9-0.data", "freeze-x-20070308T9.data"},
         "freeze-x-20070308T9-1.data"},
        {{"freeze-x-20070307T23.data", "freeze-x-20070308T0.data"}, "freeze-x-20070308T0.data"},
        {{"freeze-xy-20070309T1.temp", "freeze-x-20070309T1.temp.bak", "freeze-x-2007030T1.temp",
          "freeze-x-20070309T24.temp", "freeze-x-20070309T1-0.temp", "freeze-x-20070308T1.data"},
         "freeze-x-20070308T1.data"},
        {{"other"}, ""},
    };
    for (const auto& test : cases)
        EXPECT_EQ(newestFreezeLogFile(test.names, "freeze-x"), test.newest);
}

// Lines are "pid\tstate\tsince". The first line of a pid wins, "\r\n" and a missing final newline
// are accepted, and state -3 is kept. Pid 0, a non-numeric pid, a missing or empty field and
// trailing text after since all drop the line.
TEST(StatusReader, KeepsTheLinesARunWouldTake) {
    const struct {
        std::string text;
        std::vector<std::string> states; // pid/state/since
    } cases[] = {
        {"88\t0\t1173358000\n4120\t1\t1173358635\n", {"88/0/1173358000", "4120/1/1173358635"}},
        {"88\t2\t5\n88\t1\t6\n", {"88/2/5"}},
        {"7\t-3\t5\r\n9\t4\t6", {"7/-3/5", "9/4/6"}},
        {"\n0\t1\t5\nx\t1\t5\n8\t1\n8\t\t5\n8\t1\t5x\n", {}},
        {"", {}},
    };
    for (const auto& test : cases) {
        std::vector<std::string> states;
        for (const SavedState& saved : readSavedStates(test.text))
            states.push_back(std::to_string(saved.pid) + "/" + std::to_string(saved.state) + "/" +
                             std::to_string(saved.since));
        EXPECT_EQ(states, test.states) << test.text;
    }
}

TEST(WorkFileReaders, TellWhatARequestAndAReplyAreAbout) {
    // The user comes from the tab-separated first line, and the application from ref=. The
    // processes come out as 4120 and 4188 once each; the text after ":" in a proc= line is not
    // part of the pid.
    const RequestSummary request = readRequest(
        "debug=1\t/var/log/quorix/\talice\t4120 4188\nmethod=term\ntimeout=30\nref=cad\n"
        "proc=4120:/apps/cad -x\nproc=4188\nlicense=F#a\t\tb#rm\n");
    EXPECT_EQ(request.application, "cad");
    EXPECT_EQ(request.user, "alice");
    EXPECT_EQ(request.method, "term");
    EXPECT_EQ(request.processes, (std::vector<std::string>{"4120", "4188"}));

    // Reply lines are "application;proc(pids)=outcome:detail". The blank line is skipped, giving
    // three replies, and a line with neither ";" nor "=" becomes an application name alone.
    const auto replies =
        readReplyLines("cad;proc(4120,4188)=disabled:susp\n\nview;proc()=running\nodd line\n");
    ASSERT_EQ(replies.size(), 3u);
    const std::vector<std::string> first{replies[0].application, replies[0].processes,
                                         replies[0].outcome, replies[0].detail};
    EXPECT_EQ(first, (std::vector<std::string>{"cad", "4120,4188", "disabled", "susp"}));
    EXPECT_EQ(replies[1].processes, "");
    EXPECT_EQ(replies[1].outcome, "running");
    EXPECT_EQ(replies[2].application, "odd line");
    EXPECT_EQ(replies[2].outcome, "");
}

TEST(StatusText, EscapesForTheTerminalAndForJson) {
    const struct {
        std::string text;
        std::string shown;
        std::string json;
    } cases[] = {
        {"plain", "plain", "\"plain\""},
        {"a\x1b[31mred\nx\ty\x7f", "a\\x1b[31mred\\x0ax\\x09y\\x7f",
         "\"a\\u001b[31mred\\nx\\ty\\u007f\""},
        {"say \"c:\\x\"", "say \"c:\\x\"", "\"say \\\"c:\\\\x\\\"\""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"\xff\xc3", "\\xff\\xc3", "\"\\u00ff\\u00c3\""},
        {"\xc0\x80|\xed\xa0\x80|\xf4\x90\x80\x80",
         "\\xc0\\x80|\\xed\\xa0\\x80|\\xf4\\x90\\x80\\x80",
         "\"\\u00c0\\u0080|\\u00ed\\u00a0\\u0080|\\u00f4\\u0090\\u0080\\u0080\""},
        {"\xc2\x9b"
         "2J",
         "\\u009b2J",
         "\"\xc2\x9b"
         "2J\""},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(displayText(test.text), test.shown);
        EXPECT_EQ(jsonString(test.text), test.json);
    }
}

// Idle and log times reach it from files any host may have written.
TEST(StatusText, DurationsOverTheWholeRange) {
    // The two largest units are shown, so 3900 s gives "1 h 5 min". For INT64_MAX,
    // 9223372036854775807 s is 106751991167300 days plus 55807 s, which is 15 h and more, giving
    // "… d 15 h". INT64_MIN, one second larger in magnitude, gives the same text after "in".
    const struct {
        std::int64_t seconds;
        std::string text;
    } cases[] = {
        {59, "59 s"},
        {3900, "1 h 5 min"},
        {-90, "in 1 min"},
        {std::numeric_limits<std::int64_t>::max(), "106751991167300 d 15 h"},
        {std::numeric_limits<std::int64_t>::min(), "in 106751991167300 d 15 h"},
    };
    for (const auto& test : cases)
        EXPECT_EQ(durationText(test.seconds), test.text) << test.seconds;
}

// Sparse: the size without the disk space.
bool makeFile(const std::string& path, off_t size) {
    // O_EXCL makes creation fail if anything, even a link, already has the name.
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666);
    // ftruncate sets the size without writing data; either failure yields false.
    const bool made = fd >= 0 && ::ftruncate(fd, size) == 0;
    if (fd >= 0)
        ::close(fd);
    return made;
}

// A shared work folder in which the account nobody has planted what it likes.
class HostileWorkFolder : public testing::Test {
protected:
    void SetUp() override {
        // 0755 on the root lets nobody reach the work folder, and 01777 lets nobody create entries
        // in it.
        ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
        std::filesystem::create_directory(folder);
        ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
    }

    // Returns 0 when the action, run as nobody, succeeded.
    int plant(const std::function<bool()>& action) {
        return QuorixTest::runAsNobody([&] { return action() ? 0 : 1; });
    }

    // Both listings must succeed before the report is printed.
    std::string printed(bool json) {
        StatusReport report;
        report.workFolder = folder + "/";
        EXPECT_TRUE(listWorkFiles(folder, ".request", report.requests));
        EXPECT_TRUE(listWorkFiles(folder, ".reply", report.replies));
        std::ostringstream out;
        if (json)
            printStatusJson(report, out);
        else
            printStatusTable(report, out, 0);
        return out.str();
    }

    QuorixTest::TempDir root;
    const std::string folder = root / "work";
};

TEST_F(HostileWorkFolder, PlantedFilesAreShownNotTrusted) {
    // Holds ESC and a newline in its name; the test writes content into it after nobody has
    // created it.
    const std::string reply = folder + "/disable-\x1b[2J\nx.reply";
    ASSERT_EQ(plant([&] {
                  return ::symlink("/etc/shadow", (folder + "/disable-1.request").c_str()) == 0 &&
                         ::mkdir((folder + "/disable-3.request").c_str(), 0777) == 0 &&
                         ::mkfifo((folder + "/disable-2.reply").c_str(), 0666) == 0 &&
                         makeFile(folder + "/disable-4.reply", off_t{100} << 20) &&
                         makeFile(reply, 0);
              }),
              0);
    // The content carries an OSC control sequence that must be escaped when printed.
    std::ofstream(reply) << "cad;proc(1)=running\x1b]0;owned\x07\n";

    FileListing requests, replies;
    ASSERT_TRUE(listWorkFiles(folder, ".request", requests));
    ASSERT_TRUE(listWorkFiles(folder, ".reply", replies));
    // Entries are sorted by name, so disable-1 is listed before disable-3.
    ASSERT_EQ(requests.files.size(), 2u);
    // The link to /etc/shadow is reported by owner but not read, so its request fields stay empty.
    EXPECT_EQ(requests.files[0].skipped, "a link, not followed");
    EXPECT_EQ(requests.files[0].owner, "nobody");
    EXPECT_EQ(requests.files[0].request.application, "");
    EXPECT_EQ(requests.files[1].skipped, "not a regular file");
    // ESC (0x1b) sorts before the digits, so the planted name comes first among the replies.
    ASSERT_EQ(replies.files.size(), 3u);
    EXPECT_EQ(replies.files[0].skipped, "");
    ASSERT_EQ(replies.files[0].replies.size(), 1u);
    EXPECT_EQ(replies.files[1].skipped, "not a regular file");
    // The sparse 100 MiB file is refused at the 65536-byte cap without being read.
    EXPECT_EQ(replies.files[2].skipped, "larger than 65536 bytes");
    EXPECT_TRUE(replies.files[2].replies.empty());

    const std::string table = printed(false);
    EXPECT_NE(table.find("disable-\\x1b[2J\\x0ax.reply"), std::string::npos) << table;
    EXPECT_NE(table.find("running\\x1b]0;owned\\x07"), std::string::npos) << table;
    // No raw ESC may reach either output.
    EXPECT_EQ(table.find('\x1b'), std::string::npos);
    const std::string json = printed(true);
    EXPECT_NE(json.find("\"disable-\\u001b[2J\\nx.reply\""), std::string::npos) << json;
    EXPECT_EQ(json.find('\x1b'), std::string::npos);
}

TEST_F(HostileWorkFolder, ManyFilesAreCountedBeyondTheLimit) {
    ASSERT_EQ(plant([&] {
                  for (int i = 0; i < 5; ++i)
                      if (!makeFile(folder + "/disable-" + std::to_string(i) + ".reply", 0))
                          return false;
                  return true;
              }),
              0);
    FileListing replies;
    // With a limit of 3, the first three names are kept and the other two are only counted in
    // more.
    ASSERT_TRUE(listWorkFiles(folder, ".reply", replies, 3));
    ASSERT_EQ(replies.files.size(), 3u);
    EXPECT_EQ(replies.files[2].name, "disable-2.reply");
    EXPECT_EQ(replies.more, 2u);
    StatusReport report;
    report.replies = replies;
    std::ostringstream out;
    printStatusTable(report, out, 0);
    EXPECT_NE(out.str().find("\n... and 2 more\n"), std::string::npos) << out.str();
}

// The file is 8 bytes. A cap of 7 without tail is TOO_LARGE. With tail, only whole lines that fit
// are kept: a cap of 6 gives "bb\ncc\n", a cap of 5 gives "cc\n" because "b\ncc\n" would start
// mid-line, and a cap of 2 gives "". An empty name names the folder itself, which is NOT_REGULAR,
// and the link is reported as LINK.
TEST(StatusFiles, ReadsWithinTheCapOrOnlyTheLastWholeLines) {
    QuorixTest::TempDir folder;
    std::ofstream(folder / "log") << "a\nbb\ncc\n";
    std::filesystem::create_symlink(folder / "log", folder / "link");
    const struct {
        std::string name;
        std::size_t cap;
        bool tail;
        FileLook::Outcome outcome;
        std::string text;
    } cases[] = {
        {"log", 8, false, FileLook::READ, "a\nbb\ncc\n"},
        {"log", 7, false, FileLook::TOO_LARGE, ""},
        {"log", 6, true, FileLook::READ, "bb\ncc\n"},
        {"log", 5, true, FileLook::READ, "cc\n"},
        {"log", 2, true, FileLook::READ, ""},
        {"link", 100, false, FileLook::LINK, ""},
        {"missing", 100, false, FileLook::MISSING, ""},
        {"", 100, false, FileLook::NOT_REGULAR, ""},
    };
    for (const auto& test : cases) {
        const FileLook look = lookAtFile(folder / test.name, test.cap, test.tail);
        EXPECT_EQ(look.outcome, test.outcome) << test.name << " " << test.cap;
        EXPECT_EQ(look.text, test.text) << test.name << " " << test.cap;
    }
}

TEST(WorkFolder, UnreadableFolderFails) {
    FileListing listing;
    // A folder that cannot be opened makes the listing return false.
    EXPECT_FALSE(listWorkFiles("/nonexistent-quorix-folder", ".reply", listing));
}

} // namespace
