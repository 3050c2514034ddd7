#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

// The usual table, then the cost of the measured benchmark against the reference one and their
// ratio against the target, from the value each run reports (its CPU time, or a counter of that
// name). A cost stays under its target; a speed, such as rows a second, reaches it.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    enum class Target { AT_MOST, AT_LEAST };

    RatioReporter(std::string reference, std::string measured, std::string counter, double scale,
                  const char* unit, double target = 2, Target bound = Target::AT_MOST)
        : reference_(std::move(reference)), measured_(std::move(measured)),
          counter_(std::move(counter)), scale_(scale), unit_(unit), target_(target), bound_(bound) {
    }

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            const auto counter = run.counters.find(counter_);
            values_[run.run_name.function_name] =
                counter != run.counters.end() ? counter->second.value : run.GetAdjustedCPUTime();
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        const double reference = values_[reference_];
        const double measured = values_[measured_];
        if (reference > 0 && measured > 0)
            std::printf("%s %.1f %s, %s %.1f %s, ratio %.2f (target: at %s %g)\n",
                        reference_.c_str(), reference * scale_, unit_, measured_.c_str(),
                        measured * scale_, unit_, measured / reference,
                        bound_ == Target::AT_MOST ? "most" : "least", target_);
    }

private:
    std::string reference_, measured_, counter_;
    double scale_;
    const char* unit_;
    double target_;
    Target bound_;
    std::map<std::string, double> values_;
};
