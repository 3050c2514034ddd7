// Parsing a large "lmstat -a" report (500 features, 100,000 holder lines) against only splitting
// the same text into trimmed lines. The parse should cost at most twice the split.
#include "System/StringUtils.h"
#include "Torvane/LicenseUsage.h"

#include "RatioReporter.h"

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

using namespace Quorix;

// The text is built once on the first call and shared by both benchmarks. Each of 500 features
// gets a header block and 200 holder lines, and every tenth holder also carries ", 4 licenses".
const std::string& report() {
    static const std::string text = [] {
        std::string out =
            "lmutil - Copyright (c) 1989-2016 Flexera Software LLC. All Rights Reserved.\r\n"
            "Flexible License Manager status on Mon 3/8/2007 13:57\r\n\r\nFeature usage "
            "info:\r\n\r\n";
        // snprintf cuts any line longer than 255 characters, and the formatted lines stay below
        // that.
        char line[256];
        for (int feature = 0; feature < 500; ++feature) {
            std::snprintf(line, sizeof line,
                          "Users of FEATURE_%d:  (Total of 400 licenses issued;  Total of 200 "
                          "licenses in use)\r\n\r\n"
                          "  \"FEATURE_%d\" v%d.500, vendor: cadd, expiry: 31-dec-2030\r\n  "
                          "floating license\r\n\r\n",
                          feature, feature, feature % 12);
            out += line;
            for (int holder = 0; holder < 200; ++holder) {
                std::snprintf(line, sizeof line,
                              "    user%d ws%d.site.example /dev/pts/%d (v%d.5) "
                              "(lic1.site.example/27000 %d), start Mon "
                              "3/8 %d:%02d%s\r\n",
                              holder, holder % 97, holder % 13, feature % 12, 1000 + holder,
                              holder % 24, holder % 60, holder % 10 == 0 ? ", 4 licenses" : "");
                out += line;
            }
            out += "\r\n";
        }
        return out;
    }();
    return text;
}

void splitOnly(benchmark::State& state) {
    const std::string& text = report();
    for (auto _ : state) {
        std::vector<std::string> lines;
        std::size_t start = 0;
        // Using <= lets the segment after the last newline be visited. Since the report ends with
        // a line break, that segment is empty and gets dropped.
        while (start <= text.size()) {
            auto end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            std::string line = text.substr(start, end - start);
            trim(line);
            if (!line.empty())
                lines.push_back(std::move(line));
            start = end + 1;
        }
        benchmark::DoNotOptimize(lines.size());
    }
}

void parse(benchmark::State& state) {
    const std::string& text = report();
    for (auto _ : state) {
        // Fresh holders and cache in each iteration, so every parse starts empty.
        LicenseHolders holders;
        LicenseUseCache cache;
        parseFlexOutput(text, "27000@lic1", "ws12", holders, cache);
        benchmark::DoNotOptimize(cache.size());
    }
}

BENCHMARK(splitOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(parse)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The reporter is given both benchmark names and receives every result in place of the default
    // output.
    RatioReporter reporter("splitOnly", "parse", "", 1.0, "ms");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
