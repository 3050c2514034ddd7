// Each writer of the system run once in a child under the fault shim, which fails one of its
// file calls or kills it there, step by step until the fault no longer fires. The files must be
// the old content or the new one, a failure must be reported, and the next run must succeed.
#include "Time/DateTime.h"
#include "Torvane/FreezeLogReader.h"

#include "fault/FaultContent.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>

extern char** environ;

using namespace Quorix;
namespace fs = std::filesystem;

namespace {

struct Fault {
    const char* kind;
    const char* action;
    bool kills() const { return std::string(action) == "kill"; }
};

const Fault faults[] = {
    {"any", "kill"}, {"open", "fail"}, {"write", "fail"}, {"fsync", "fail"}, {"rename", "fail"},
};

// Far more than any writer's calls: a fault that keeps firing is a fault of the shim.
constexpr int maximumSteps = 150;
constexpr auto runBound = std::chrono::seconds(30);

struct WriterRun {
    int exitCode = -1; // -1 when the writer did not end by itself
    bool killed = false;
    bool fired = false;
    long laterCalls = -1; // of the fault's kind after it failed one; -1 when killed
    std::string output;
};

std::string readText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), {});
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The names in the folder that start and end so, sorted.
std::vector<std::string> namesIn(const std::string& folder, const std::string& start,
                                 const std::string& end) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(start) && name.ends_with(end))
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        if (line.ends_with('\r'))
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

bool endsWithWholeLine(const std::string& text) {
    return text.empty() || text.back() == '\n';
}

// The numbers of the generation's log lines among the lines, in their order.
std::vector<int> lineNumbersOf(const std::vector<std::string>& lines, int generation) {
    std::vector<int> numbers;
    for (const std::string& line : lines)
        for (int number = 1; number <= 4; ++number)
            if (line.ends_with(FaultContent::logLine(generation, number)))
                numbers.push_back(number);
    return numbers;
}

// Killed, the writer leaves the first lines; failed, it may lose the line that failed but none
// other than it, and says so.
void expectLinesKept(const std::vector<int>& numbers, const WriterRun& run, const Fault& fault) {
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
    if (fault.kills()) {
        for (std::size_t i = 0; i < numbers.size(); ++i)
            EXPECT_EQ(numbers[i], static_cast<int>(i) + 1);
    } else {
        EXPECT_GE(numbers.size(), 3u);
    }
    if (run.exitCode == 0) {
        EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3, 4}));
    }
}

// A writer that says it succeeded after a call failed must have made it good with another.
void expectReportedOrMadeGood(const WriterRun& run, const Fault& fault) {
    if (!fault.kills() && run.exitCode == 0) {
        EXPECT_GT(run.laterCalls, 0) << "a failure neither reported nor made good";
    }
}

class FaultTest : public testing::Test {
protected:
    using Prepare = std::function<void(const std::string& folder)>;
    using AfterFault =
        std::function<void(const std::string& folder, const WriterRun&, const Fault&)>;
    using AfterRecovery = std::function<void(const std::string& folder, const WriterRun& recovery)>;

    // The writer's generation in the folder, under the fault "kind:step:action" when given.
    WriterRun run(const std::string& writer, const std::string& folder, int generation,
                  const std::string& fault = "") {
        const std::string marker = scratch / "fired";
        const std::string output = scratch / "output";
        fs::remove(marker);
        std::vector<std::string> settings = {
            "QUORIX_REGISTRY=" + folder + "registry",
            "QUORIX_RUNTIME_DIR=" + (scratch / "run"),
            "QUORIX_USER_RUNTIME_ROOT=" + (scratch / "user"),
        };
        for (char** entry = environ; *entry; ++entry) {
            const std::string setting = *entry;
            if (!setting.starts_with("LD_PRELOAD=") && !setting.starts_with("TORVANE_FAULT") &&
                !setting.starts_with("QUORIX_"))
                settings.push_back(setting);
        }
        if (!fault.empty())
            settings.insert(settings.end(),
                            {std::string("LD_PRELOAD=") + FAULT_SHIM, "TORVANE_FAULT=" + fault,
                             "TORVANE_FAULT_UNDER=" + folder, "TORVANE_FAULT_MARKER=" + marker});
        std::vector<char*> environment;
        for (std::string& setting : settings)
            environment.push_back(setting.data());
        environment.push_back(nullptr);
        const std::string generationText = std::to_string(generation);
        std::vector<char*> arguments = {
            const_cast<char*>(FAULT_WRITER), const_cast<char*>(writer.c_str()),
            const_cast<char*>(folder.c_str()), const_cast<char*>(generationText.c_str()), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t child = 0;
        const int spawned = posix_spawn(&child, FAULT_WRITER, &actions, nullptr, arguments.data(),
                                        environment.data());
        posix_spawn_file_actions_destroy(&actions);
        WriterRun result;
        if (spawned != 0) {
            ADD_FAILURE() << "cannot start " << FAULT_WRITER;
            return result;
        }
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + runBound;
        while (::waitpid(child, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(child, SIGKILL);
                ::waitpid(child, &status, 0);
                ADD_FAILURE() << writer << " did not end within the bound";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        result.fired = fs::exists(marker);
        if (result.fired && result.exitCode >= 0)
            result.laterCalls = std::atol(readText(marker).c_str());
        result.output = readText(output);
        return result;
    }

    // Every fault at every step of one run of generation 2 over the prepared folder, each
    // followed by a run of generation 3 without faults.
    void sweep(const std::string& writer, const Prepare& prepare, const AfterFault& afterFault,
               const AfterRecovery& afterRecovery) {
        for (const Fault& fault : faults) {
            for (int step = 1;; ++step) {
                ASSERT_LT(step, maximumSteps) << fault.kind << " keeps firing";
                QuorixTest::TempDir folder;
                const std::string path = folder.path().string() + "/";
                prepare(path);
                const std::string setting =
                    std::string(fault.kind) + ":" + std::to_string(step) + ":" + fault.action;
                const WriterRun faulty = run(writer, path, 2, setting);
                SCOPED_TRACE(writer + " under " + setting + "\n" + faulty.output);
                if (!faulty.fired) {
                    EXPECT_EQ(faulty.exitCode, 0);
                    ASSERT_TRUE(step > 1 || !fault.kills()) << "no call on the folder";
                    break;
                }
                EXPECT_EQ(faulty.killed, fault.kills());
                afterFault(path, faulty, fault);
                const WriterRun recovery = run(writer, path, 3);
                EXPECT_EQ(recovery.exitCode, 0) << recovery.output;
                afterRecovery(path, recovery);
                if (HasFailure())
                    return;
            }
        }
    }

    QuorixTest::TempDir scratch;
};

// A lock left behind names an expiry within the writer's span, and once that has passed the
// next writer takes the file over. The clock's passing is played by moving the lock's times
// back.
void expectLockExpiring(const std::string& lockPath, const Fault& fault) {
    if (!fs::exists(lockPath))
        return;
    EXPECT_TRUE(fault.kills()) << "a writer that failed kept its lock";
    const std::vector<std::string> lines = linesOf(readText(lockPath));
    if (lines.empty())
        return; // an empty lock counts as expired
    ASSERT_EQ(lines.size(), 4u) << readText(lockPath);
    const DateTime taken(lines[0]), expiry(lines[1]);
    EXPECT_LE(expiry.seconds(), DateTime().seconds() + 31);
    const auto earlier = [](const DateTime& time) {
        return DateTime(time.seconds() - 3600).toString(true, true, false);
    };
    writeText(lockPath,
              earlier(taken) + "\n" + earlier(expiry) + "\n" + lines[2] + "\n" + lines[3] + "\n");
}

TEST_F(FaultTest, StatusFileIsOldOrNewAndItsLockExpires) {
    const std::string oldText = FaultContent::statusText(1);
    const std::string newText = FaultContent::statusText(2);
    sweep(
        "status", [&](const std::string& folder) { writeText(folder + "cold.status", oldText); },
        [&](const std::string& folder, const WriterRun& run, const Fault& fault) {
            const std::string text = readText(folder + "cold.status");
            EXPECT_TRUE(text == oldText || text == newText) << text;
            if (run.exitCode == 0) {
                EXPECT_EQ(text, newText);
            }
            expectLockExpiring(folder + "cold.status.lock", fault);
        },
        [&](const std::string& folder, const WriterRun&) {
            EXPECT_EQ(readText(folder + "cold.status"), FaultContent::statusText(3));
            EXPECT_FALSE(fs::exists(folder + "cold.status.tmp"));
            EXPECT_FALSE(fs::exists(folder + "cold.status.lock"));
        });
}

TEST_F(FaultTest, ReplyIsPublishedWholeOrNotAtAll) {
    std::size_t published = 0;
    sweep(
        "reply", [](const std::string&) {},
        [&](const std::string& folder, const WriterRun& run, const Fault& fault) {
            expectReportedOrMadeGood(run, fault);
            const auto replies = namesIn(folder, "disable-7-", ".reply");
            for (const std::string& name : replies)
                EXPECT_EQ(readText(folder + name), FaultContent::replyText(2)) << name;
            EXPECT_LE(replies.size(), 1u);
            if (run.exitCode == 0) {
                EXPECT_EQ(replies.size(), 1u);
            }
            published = replies.size();
        },
        [&](const std::string& folder, const WriterRun&) {
            const auto replies = namesIn(folder, "disable-7-", ".reply");
            ASSERT_EQ(replies.size(), published + 1);
            std::size_t recovered = 0;
            for (const std::string& name : replies)
                recovered += readText(folder + name) == FaultContent::replyText(3) ? 1 : 0;
            EXPECT_EQ(recovered, 1u);
        });
}

// The monitor's request for the Disabler goes out whole or not at all.
TEST_F(FaultTest, RequestIsHandedOverOnlyWhole) {
    QuorixTest::TempDir clean;
    const WriterRun baseline = run("request", clean.path().string() + "/", 1);
    ASSERT_EQ(baseline.exitCode, 0) << baseline.output;
    const auto cleanRequests = namesIn(clean.path().string(), "disable-", ".request");
    ASSERT_EQ(cleanRequests.size(), 1u);
    const std::string whole = readText(clean / cleanRequests[0]);
    ASSERT_NE(whole.find("proc=120\n"), std::string::npos) << whole;

    const auto handedOver = [&](const std::string& folder, const WriterRun& run) {
        const auto start = run.output.find("launched \"" + folder + "disable-");
        if (start == std::string::npos)
            return std::string();
        const auto pathStart = start + 10;
        return run.output.substr(pathStart, run.output.find('"', pathStart) - pathStart);
    };
    sweep(
        "request", [](const std::string&) {},
        [&](const std::string& folder, const WriterRun& run, const Fault& fault) {
            const std::string path = handedOver(folder, run);
            if (!path.empty()) {
                EXPECT_EQ(readText(path), whole);
                EXPECT_EQ(run.exitCode, 0);
                return;
            }
            EXPECT_NE(run.exitCode, 0);
            // Killed while writing, the monitor leaves a start that nobody was told of.
            for (const std::string& name : namesIn(folder, "disable-", ".request")) {
                EXPECT_TRUE(fault.kills()) << "a request that failed was left: " << name;
                EXPECT_TRUE(whole.starts_with(readText(folder + name)));
            }
        },
        [&](const std::string& folder, const WriterRun& recovery) {
            EXPECT_EQ(readText(handedOver(folder, recovery)), whole) << recovery.output;
        });
}

class FreezeLogFaultTest : public FaultTest {
protected:
    // The sweep takes a few seconds, all of them in one hour's file.
    void SetUp() override {
        const DateTime::Fields now = DateTime().utcFields();
        const int secondsLeft = 3600 - now.minute * 60 - now.second;
        if (secondsLeft < 60)
            std::this_thread::sleep_for(std::chrono::seconds(secondsLeft + 1));
    }

    // The hour's file as the writer names it.
    static std::string currentName() {
        const DateTime::Fields now = DateTime().utcFields();
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "-%04d%02d%02dT%d.temp", now.year, now.month, now.day,
                      now.hour);
        return FaultContent::freezeLogBase + stamp;
    }

    // The pids of the generation's rows, in file order; no line of the text may be malformed.
    static std::vector<int> rowPids(const std::string& text, int generation) {
        std::vector<std::size_t> malformed;
        std::vector<int> pids;
        for (const FreezeLogRun& logRun : readFreezeLogRuns(text, &malformed))
            for (const FreezeLogRow& row : logRun.rows)
                if (row.rule == "rule" + std::to_string(generation))
                    pids.push_back(std::stoi(row.pid));
        EXPECT_TRUE(malformed.empty()) << "malformed line " << malformed.front() << " in\n" << text;
        return pids;
    }
};

// A run killed in the middle of a row before (by a power cut, or a full disk) left a row's
// start at the end of this hour's file and of an earlier hour's.
TEST_F(FreezeLogFaultTest, RowsAreWholeOrAbsent) {
    QuorixTest::TempDir clean;
    const std::string cleanFolder = clean.path().string() + "/";
    ASSERT_EQ(run("freeze-log", cleanFolder, 1).exitCode, 0);
    const std::string current = currentName();
    const std::string oldText = readText(cleanFolder + current);
    ASSERT_EQ(rowPids(oldText, 1), FaultContent::freezeLogPids(1));
    const std::string cutRow = "rule1:cad:bob:19:/opt/ca";
    const std::string earlierHour = FaultContent::freezeLogBase + "-20200101T5";

    sweep(
        "freeze-log",
        [&](const std::string& folder) {
            writeText(folder + current, oldText + cutRow);
            writeText(folder + earlierHour + ".temp", oldText + cutRow);
        },
        [&](const std::string& folder, const WriterRun& run, const Fault& fault) {
            expectReportedOrMadeGood(run, fault);
            const std::string text = readText(folder + current);
            if (text != oldText + cutRow) {
                EXPECT_TRUE(text.starts_with(oldText)) << text;
                EXPECT_TRUE(endsWithWholeLine(text)) << text;
                const std::vector<int> pids = rowPids(text, 2);
                const std::vector<int> all = FaultContent::freezeLogPids(2);
                EXPECT_TRUE(std::includes(all.begin(), all.end(), pids.begin(), pids.end()));
                if (fault.kills()) {
                    EXPECT_TRUE(std::equal(pids.begin(), pids.end(), all.begin()));
                }
                if (run.exitCode == 0) {
                    EXPECT_EQ(pids, all);
                }
            }
            if (fs::exists(folder + earlierHour + ".data")) {
                EXPECT_EQ(readText(folder + earlierHour + ".data"), oldText);
            }
        },
        [&](const std::string& folder, const WriterRun&) {
            EXPECT_EQ(readText(folder + earlierHour + ".data"), oldText);
            EXPECT_FALSE(fs::exists(folder + earlierHour + ".temp"));
            const std::string text = readText(folder + current);
            EXPECT_TRUE(text.starts_with(oldText));
            EXPECT_EQ(rowPids(text, 1), FaultContent::freezeLogPids(1));
            EXPECT_EQ(rowPids(text, 3), FaultContent::freezeLogPids(3));
        });
}

// The log rotates at the start of each run: no line is lost across the rename but the one
// being written, none is cut, and the next run goes on logging.
TEST_F(FaultTest, DebugLogRotationKeepsEveryWholeLine) {
    const std::string oldText = "old line 1\r\nold line 2\r\n";
    // The old lines, then each run's, through the rotated files in their order and the current.
    const auto allLines = [](const std::string& folder) {
        std::vector<std::pair<long, std::string>> rotated;
        for (const std::string& name : namesIn(folder, "agent_", ".log")) {
            const std::string stem = name.substr(0, name.size() - 4);
            rotated.emplace_back(std::stol(stem.substr(stem.rfind('_') + 1)), name);
        }
        std::sort(rotated.begin(), rotated.end());
        std::vector<std::string> lines;
        for (const auto& [counter, name] : rotated) {
            const std::string text = readText(folder + name);
            EXPECT_TRUE(endsWithWholeLine(text)) << name << ":\n" << text;
            for (const std::string& line : linesOf(text))
                lines.push_back(line);
        }
        const std::string text = readText(folder + FaultContent::agentLogName);
        EXPECT_TRUE(endsWithWholeLine(text)) << text;
        for (const std::string& line : linesOf(text))
            lines.push_back(line);
        const auto firstOld = std::find(lines.begin(), lines.end(), "old line 1");
        EXPECT_TRUE(firstOld != lines.end() && firstOld + 1 != lines.end() &&
                    *(firstOld + 1) == "old line 2");
        return lines;
    };
    sweep(
        "agent-log",
        [&](const std::string& folder) { writeText(folder + FaultContent::agentLogName, oldText); },
        [&](const std::string& folder, const WriterRun& run, const Fault& fault) {
            expectLinesKept(lineNumbersOf(allLines(folder), 2), run, fault);
        },
        [&](const std::string& folder, const WriterRun&) {
            EXPECT_EQ(lineNumbersOf(allLines(folder), 3), (std::vector<int>{1, 2, 3, 4}));
        });
}

TEST_F(FaultTest, DisablerLogLinesAreWhole) {
    const auto logLines = [](const std::string& folder, int generation) {
        std::vector<int> numbers;
        for (const std::string& name : namesIn(folder, "disabler-fault-", ".log")) {
            const std::string text = readText(folder + name);
            EXPECT_TRUE(endsWithWholeLine(text)) << text;
            const auto found = lineNumbersOf(linesOf(text), generation);
            numbers.insert(numbers.end(), found.begin(), found.end());
        }
        return numbers;
    };
    sweep(
        "debug-log", [](const std::string&) {},
        [&](const std::string& folder, const WriterRun& run, const Fault& fault) {
            const std::vector<int> numbers = logLines(folder, 2);
            EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
            if (fault.kills()) {
                for (std::size_t i = 0; i < numbers.size(); ++i)
                    EXPECT_EQ(numbers[i], static_cast<int>(i) + 1);
            }
            if (!fault.kills() && run.exitCode != 0) {
                EXPECT_TRUE(numbers.empty()) << "a log that could not be opened has lines";
            }
        },
        [&](const std::string& folder, const WriterRun&) {
            EXPECT_EQ(logLines(folder, 3), (std::vector<int>{1, 2, 3, 4}));
        });
}

} // namespace
