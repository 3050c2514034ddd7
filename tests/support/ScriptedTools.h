#pragma once

#include "disabler/LicenseJobSender.h"
#include "disabler/StepQueues.h"
#include "disabler/ToolRunner.h"

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace QuorixTest {

// One answer of a tool run.
struct ToolReply {
    int runResult = Quorix::RUN_FINISHED;
    int exitCode = 0;
    std::string output;
};

// Answers tool runs from a script per program; the last answer of a program repeats. Records
// every run as "program arguments".
class ScriptedTools : public Quorix::ToolRunner {
public:
    std::map<std::string, std::deque<ToolReply>> replies;
    std::vector<std::string> runs;
    std::function<void()> duringRun; // runs inside every tool run

    int run(const std::string& program, const std::string& arguments, int,
            const Quorix::RunCancelled& cancelled, std::string& output, int& exitCode) override {
        runs.push_back(program + " " + arguments);
        if (duringRun)
            duringRun();
        if (cancelled())
            return Quorix::RUN_CANCELLED;
        auto& script = replies[program];
        if (script.empty())
            return Quorix::RUN_CANNOT_START;
        const ToolReply reply = script.front();
        if (script.size() > 1)
            script.pop_front();
        output = reply.output;
        exitCode = reply.exitCode;
        return reply.runResult;
    }
};

// Takes or refuses jobs as told and records their texts.
class ScriptedSender : public Quorix::LicenseJobSender {
public:
    bool accepts = true;
    std::deque<bool> answers; // for the first jobs, in order; accepts for the rest
    std::vector<std::string> jobs;

    bool send(const Quorix::RequestSettings&, const Quorix::LicenseJob& job,
              const Quorix::CancelCheck&, std::string& error) override {
        jobs.push_back(Quorix::LicenseServerClient::jobText(job));
        error = "Unable to connect to Quorix server lic1, port 7600";
        if (answers.empty())
            return accepts;
        const bool answer = answers.front();
        answers.pop_front();
        return answer;
    }
};

// Every line of the details queue, oldest first.
inline std::vector<std::string> takeDetails(Quorix::StepQueues& queues) {
    std::vector<std::string> lines;
    while (auto line = queues.takeDetailLine())
        lines.push_back(*line);
    return lines;
}

} // namespace QuorixTest
