#include "Torvane/ActivitySources.h"
#include "IPC/MailSlot.h"
#include "IPC/NamedPipe.h"
#include "Logger/LogSettings.h"
#include "Torvane/DriverState.h"

#include "support/ChildProcesses.h"
#include "support/OtherAccount.h"
#include "support/RecordingLogger.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

using namespace Quorix;

namespace {

class ActivitySourcesTest : public testing::Test {
protected:
    void SetUp() override {
        setDebugLevel(5);
        publishDriverLogger(CountedHandle<LoggerUnit>::make(recording.logger, 25));
        hostName = "ws12";
    }
    void TearDown() override {
        publishDriverLogger(CountedHandle<LoggerUnit>());
        counterNameMap.clear();
        stopService = true;
        if (service.joinable())
            service.join();
    }

    // A counter service that answers every request from the table of replies.
    void startCounterService(std::map<std::string, std::string> replies) {
        auto listener = std::make_shared<PipeListener>("perfctr");
        ASSERT_TRUE(listener->ready()) << listener->error();
        service = std::thread([this, listener, replies] {
            while (!stopService) {
                auto connection = listener->accept(100);
                if (!connection)
                    continue;
                std::string request, block;
                int error = 0;
                while (std::count(request.begin(), request.end(), '\x1E') < 2 &&
                       connection->read(block, 1024, 1000, error) && !block.empty())
                    request += block;
                requests.push_back(request);
                const auto reply =
                    std::find_if(replies.begin(), replies.end(), [&](const auto& entry) {
                        return request.find(entry.first) != std::string::npos;
                    });
                connection->write(reply == replies.end() ? "ERR" : reply->second, error);
            }
        });
    }

    QuorixTest::RuntimeDir runtime;
    QuorixTest::RecordingLogger recording;
    ActivitySources sources;
    std::thread service;
    std::atomic<bool> stopService{false};
    std::vector<std::string> requests;
};

// The recorder is reached in the account of the process's owner, whatever name it is given.
TEST_F(ActivitySourcesTest, RegistrationNamesTheDataFileAndTheTarget) {
    const int pid = ::getpid();
    const std::string number = std::to_string(pid);
    MailSlot recorder(IPC_RECEIVER, "Recorder_test_user", ::geteuid());
    std::vector<RunningProcess> list;
    ASSERT_TRUE(sources.getRunningProcesses(list));
    ASSERT_TRUE(
        sources.registerWithRecorder(pid, "/opt/cad/bin/cad*", "test user", "/var/tmp/quorix/"));
    std::vector<std::string> messages;
    recorder.receive(messages);
    EXPECT_EQ(messages, std::vector<std::string>{"Quorix\x1B"
                                                 "COMMAND\x1B/var/tmp/quorix/recorder_test_user-" +
                                                 number + "\x1Bget_target," + number +
                                                 ",/opt/cad/bin/cad*\x1B"});
    EXPECT_FALSE(sources.registerWithRecorder(pid, "/x", "nobody here", "/tmp/"));
    EXPECT_FALSE(sources.registerWithRecorder(999999999, "/x", "test user", "/tmp/")); // not listed
    EXPECT_TRUE(recording.messenger->hasMessage(4));
}

TEST_F(ActivitySourcesTest, DataFileGivesEventsPerSecond) {
    const int pid = ::getpid();
    MailSlot recorder(IPC_RECEIVER, "Recorder_root", ::geteuid());
    std::vector<RunningProcess> list;
    ASSERT_TRUE(sources.getRunningProcesses(list));
    ASSERT_TRUE(sources.registerWithRecorder(pid, "/x", "root", runtime.path().string() + "/"));
    const std::string dataFile = runtime / ("recorder_root-" + std::to_string(pid));
    std::ofstream(dataFile) << "  " << DateTime().seconds() - 10 << ",30,12\n";
    ActivitySample sample;
    ASSERT_TRUE(sources.readRecorderData(pid, sample));
    EXPECT_EQ(sample.status, SAMPLE_OK);
    EXPECT_DOUBLE_EQ(sample.mouse, 3);
    EXPECT_DOUBLE_EQ(sample.keyboard, 1.2);
    EXPECT_FALSE(std::filesystem::exists(dataFile));
    // The lock shared with the recorder goes with the file.
    EXPECT_TRUE(std::filesystem::is_empty(runtime.path() / "user" / std::to_string(::geteuid()) /
                                          "quorix/lock"));

    std::ofstream(dataFile) << DateTime().seconds() + 30 << ",30,12";
    ASSERT_TRUE(sources.readRecorderData(pid, sample));
    EXPECT_DOUBLE_EQ(sample.mouse, 30); // a time stamp ahead leaves the counts as they are

    std::ofstream(dataFile) << "1,1,1";
    ASSERT_EQ(::truncate(dataFile.c_str(), 64 * 1024 + 1), 0); // not the recorder's one line
    EXPECT_FALSE(sources.readRecorderData(pid, sample));
    std::filesystem::remove(dataFile);

    std::ofstream(dataFile) << "ADDED";
    ASSERT_TRUE(sources.readRecorderData(pid, sample));
    EXPECT_EQ(sample.status, SAMPLE_ADDED);
    EXPECT_EQ(sample.mouse, 0);

    EXPECT_FALSE(sources.readRecorderData(pid, sample)); // no file within half a second
    EXPECT_TRUE(recording.messenger->hasMessage(51));
    EXPECT_FALSE(sources.readRecorderData(pid + 1, sample));
    EXPECT_TRUE(recording.messenger->hasMessage(55));

    std::filesystem::create_symlink("/etc/hostname", dataFile); // a planted link is not read
    EXPECT_FALSE(sources.readRecorderData(pid, sample));
    std::string params;
    EXPECT_TRUE(recording.messenger->hasMessage(4, &params));
    EXPECT_NE(params.find("File access error"), std::string::npos);
}

// A user with two displays has an agent on each: a process is measured, and its Disabler shown,
// by the agent of the display it was started for; one started without a display by the agent
// of the session that had input last.
TEST_F(ActivitySourcesTest, EachProcessIsAskedOfTheAgentOfItsOwnSession) {
    QuorixTest::ChildProcesses children;
    ::setenv("DISPLAY", "unix:7.1", 1);
    const pid_t onSeven = children.start("/bin/sleep", {"300"});
    ::unsetenv("DISPLAY");
    const pid_t withoutDisplay = children.start("/bin/sleep", {"300"});
    ASSERT_GT(onSeven, 0);
    ASSERT_GT(withoutDisplay, 0);
    MailSlot recorderSeven(IPC_RECEIVER, "Recorder_root", ::geteuid(), "display-7");
    MailSlot agentSeven(IPC_RECEIVER, "Vigilo_root", ::geteuid(), "display-7");
    MailSlot recorderThree(IPC_RECEIVER, "Recorder_root", ::geteuid(), "display-3");
    MailSlot recorderShared(IPC_RECEIVER, "Recorder_root", ::geteuid());
    const auto sessions = runtime.path() / "user" / std::to_string(::geteuid()) / "quorix";
    // A session whose agent ended is over, however late its last input.
    std::filesystem::create_directory(sessions / "display-4");
    const auto now = std::filesystem::file_time_type::clock::now();
    std::filesystem::last_write_time(sessions / "display-7", now - std::chrono::minutes(5));
    std::filesystem::last_write_time(sessions / "display-3", now - std::chrono::minutes(1));
    std::filesystem::last_write_time(sessions / "display-4", now);
    std::vector<RunningProcess> list;
    ASSERT_TRUE(sources.getRunningProcesses(list));

    const auto receivedBy = [](MailSlot& receiver) {
        std::vector<std::string> messages;
        receiver.receive(messages);
        return messages.size();
    };
    const std::string work = runtime.path().string() + "/";
    ASSERT_TRUE(sources.registerWithRecorder(onSeven, "/x", "root", work));
    EXPECT_EQ(receivedBy(recorderSeven), 1u);
    ASSERT_TRUE(sources.registerWithRecorder(withoutDisplay, "/x", "root", work));
    EXPECT_EQ(receivedBy(recorderThree), 1u);
    EXPECT_EQ(receivedBy(recorderSeven) + receivedBy(recorderShared), 0u);

    std::string error;
    ASSERT_TRUE(sources.runDisabler(onSeven, "root", "/opt/quorix/bin/disabler", "\"r\"", error));
    EXPECT_EQ(receivedBy(agentSeven), 1u);
    // A session without an agent is no session to measure in.
    ::setenv("DISPLAY", ":9", 1);
    const pid_t onNine = children.start("/bin/sleep", {"300"});
    ::unsetenv("DISPLAY");
    ASSERT_TRUE(sources.getRunningProcesses(list));
    EXPECT_FALSE(sources.registerWithRecorder(onNine, "/x", "root", work));
}

// Another account may put a file at a data file's predictable name in the shared work folder,
// before or after the registration: it is set aside, and the process is missing data, neither
// ended nor idle.
TEST_F(ActivitySourcesTest, AFilePlantedByAnotherAccountIsSetAsideAndIsMissingData) {
    QuorixTest::ChildProcesses children;
    const pid_t pid = children.start("/bin/sleep", {"300"});
    ASSERT_GT(pid, 0);
    const auto work = runtime.path() / "work";
    std::filesystem::permissions(runtime.path(), std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    std::filesystem::create_directory(work);
    std::filesystem::permissions(work,
                                 std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
    const std::string dataFile = work / ("recorder_root-" + std::to_string(pid));
    const auto plant = [&](const std::string& text) {
        return QuorixTest::runAsNobody([&] {
            std::ofstream file(dataFile);
            file << text;
            return file.good() ? 0 : 1;
        });
    };
    MailSlot recorder(IPC_RECEIVER, "Recorder_root", ::geteuid());
    std::vector<RunningProcess> list;
    ASSERT_TRUE(sources.getRunningProcesses(list));

    const auto setAside = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(work))
            if (entry.path().string().starts_with(dataFile + ".planted-by-65534."))
                names.push_back(entry.path());
        return names;
    };
    // A folder at the name, and a file at the name it was once set aside as.
    ASSERT_EQ(QuorixTest::runAsNobody([&] {
                  std::ofstream(dataFile + ".planted-by-65534") << "x";
                  return ::mkdir(dataFile.c_str(), 0755) == 0 ? 0 : 1;
              }),
              0);
    ASSERT_TRUE(sources.initGetActivityData(pid, "/x", "root", work.string() + "/"));
    EXPECT_FALSE(std::filesystem::exists(dataFile));
    EXPECT_EQ(setAside().size(), 1u);
    std::string params;
    EXPECT_TRUE(recording.messenger->hasMessage(4, &params));
    EXPECT_NE(params.find("belonged to uid 65534"), std::string::npos) << params;

    ASSERT_EQ(plant(std::to_string(DateTime().seconds()) + ",0,0"), 0);
    ActivitySample sample;
    ASSERT_TRUE(sources.getActivityData(pid, sample));
    EXPECT_EQ(sample.status, SAMPLE_ERR);
    EXPECT_FALSE(std::filesystem::exists(dataFile));
    EXPECT_EQ(setAside().size(), 2u);
    EXPECT_TRUE(requests.empty()); // no counters asked for a sample that is missing anyway
}

TEST_F(ActivitySourcesTest, CounterInstancesFollowTheExecutableName) {
    QuorixTest::ChildProcesses children;
    std::vector<int> pids;
    for (int i = 0; i < 3; ++i)
        pids.push_back(children.startCopyOfSleep(runtime.path() / "apps/app.bin"));
    children.startCopyOfSleep(runtime.path() / "apps/application.bin");
    std::sort(pids.begin(), pids.end());
    std::vector<RunningProcess> list;
    ASSERT_TRUE(sources.getRunningProcesses(list));
    counterNameMap["Process"] = "Prozess";
    for (const int pid : pids)
        sources.setUpCounters(pid, "/tmp/*/app*.bin");
    // Named by the pid, the service answers for that process and no other of the same name.
    std::vector<std::string> instances;
    for (const int pid : pids)
        instances.push_back("app:" + std::to_string(pid));
    for (std::size_t i = 0; i < pids.size(); ++i) {
        const auto* commands = sources.countersOf(pids[i]);
        ASSERT_NE(commands, nullptr);
        EXPECT_EQ(commands->first,
                  "command\x1E\\\\ws12\\Prozess(" + instances[i] + ")\\% Processor Time\x1E");
        EXPECT_EQ(commands->second,
                  "command\x1E\\\\ws12\\Prozess(" + instances[i] + ")\\IO Data Bytes/sec\x1E");
    }
}

TEST_F(ActivitySourcesTest, SampleCombinesRecorderAndCountersOncePerProcess) {
    const int pid = ::getpid();
    MailSlot recorder(IPC_RECEIVER, "Recorder_root", ::geteuid());
    std::vector<RunningProcess> list;
    ASSERT_TRUE(sources.getRunningProcesses(list));
    ASSERT_TRUE(sources.initGetActivityData(pid, "/x", "root", runtime.path().string() + "/"));
    std::ofstream(runtime / ("recorder_root-" + std::to_string(pid)))
        << DateTime().seconds() << ",0,4";
    startCounterService({{"% Processor Time", "12.5"}, {"IO Data Bytes/sec", "ADDED"}});
    ActivitySample sample;
    ASSERT_TRUE(sources.getActivityData(pid, sample));
    EXPECT_EQ(sample.status, SAMPLE_ADDED); // the smallest of the three
    EXPECT_DOUBLE_EQ(sample.cpu, 12.5);
    EXPECT_DOUBLE_EQ(sample.keyboard, 4);
    ActivitySample again;
    again.sampleTime = 7;
    ASSERT_TRUE(sources.getActivityData(pid, again)); // from the cache: no file, no request
    EXPECT_DOUBLE_EQ(again.cpu, 12.5);
    EXPECT_EQ(again.sampleTime, 7);
    EXPECT_EQ(requests.size(), 2u);
}

TEST_F(ActivitySourcesTest, MissingCounterServiceFailsTheSample) {
    std::string reply;
    EXPECT_FALSE(sources.exchange("command\x1Ex\x1E", reply));
    std::string params;
    EXPECT_TRUE(recording.messenger->hasMessage(6, &params));
    EXPECT_NE(params.find("Create pipe, error="), std::string::npos);
}

TEST(RecorderText, OnlyASaneTimeAndFiniteCountsAreActivity) {
    constexpr std::int64_t now = 1'800'000'000;
    const struct {
        const char* text;
        int status;
        double mouse;
    } cases[] = {
        {" 1799999990,30,12 \n", SAMPLE_OK, 3},
        {"1800000060,30,12", SAMPLE_OK, 30}, // the recorder's clock a minute ahead
        {"1800000061,30,12", SAMPLE_ERR, 0},
        {"-2147483648,30,12", SAMPLE_ERR, 0},
        {"9999999999,1,1", SAMPLE_ERR, 0},
        {"1799999990,nan,1", SAMPLE_ERR, 0},
        {"1799999990,inf,1", SAMPLE_ERR, 0},
        {"1799999990,-5,1", SAMPLE_ERR, 0},
        {"1799999990,0x10,1", SAMPLE_ERR, 0},
        {"1799999990,1e400,1", SAMPLE_ERR, 0},
        {"1799999990,1", SAMPLE_ERR, 0},
        {"1799999990,,1", SAMPLE_ERR, 0},
        {"x,1,1", SAMPLE_ERR, 0},
        {"ADDED", SAMPLE_ADDED, 0},
        {"TERM", SAMPLE_TERM, 0},
        {"ERR", SAMPLE_ERR, 0},
    };
    for (const auto& c : cases) {
        const ActivitySample sample = ActivitySources::parseRecorderText(c.text, now);
        EXPECT_EQ(sample.status, c.status) << c.text;
        EXPECT_DOUBLE_EQ(sample.mouse, c.mouse) << c.text;
    }
}

} // namespace
