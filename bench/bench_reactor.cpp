// Scoring one joke against the history a writing batch passes: 150 joke-length
// texts. Every joke of a batch is scored inline, so this must stay instant; the
// history scan is the heavy part, and bench/difflib_scan.py times CPython's
// difflib on the same inputs so that the two figures can be divided.
//
// Inputs: bench/reactor_inputs.txt (candidate first, then one entry per line),
// or the file named by JESTREL_REACTOR_INPUTS.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "jestrel/comedy/jestrel_reactor.h"
#include "jestrel/core/text.h"

namespace {

using namespace jestrel;

struct Inputs {
    std::string candidate;
    std::vector<std::string> history;
};

const Inputs& inputs() {
    static const Inputs loaded = [] {
        const char* env = std::getenv("JESTREL_REACTOR_INPUTS");
        const std::filesystem::path path =
            env ? std::filesystem::path(env) : std::filesystem::path(__FILE__).parent_path() / "reactor_inputs.txt";
        std::ifstream in(path);
        if (!in) throw std::runtime_error("cannot read " + path.string());
        Inputs result;
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty()) continue;
            if (result.candidate.empty())
                result.candidate = line;
            else
                result.history.push_back(line);
        }
        return result;
    }();
    return loaded;
}

std::u32string lowered_candidate() {
    return text::py::lower(text::py::strip(text::py::decode(inputs().candidate)));
}

void BM_ScoreAgainstHistory(benchmark::State& state) {
    const JestrelReactor reactor;
    for (auto _ : state) benchmark::DoNotOptimize(reactor.score(inputs().candidate, inputs().history));
    state.counters["entries"] = static_cast<double>(inputs().history.size());
}
BENCHMARK(BM_ScoreAgainstHistory)->Unit(benchmark::kMicrosecond);

// The scan alone, as difflib_scan.py runs it.
void BM_SimilarityScan(benchmark::State& state) {
    const std::u32string candidate = lowered_candidate();
    for (auto _ : state) benchmark::DoNotOptimize(best_history_similarity(candidate, inputs().history));
}
BENCHMARK(BM_SimilarityScan)->Unit(benchmark::kMicrosecond);

// One pair against a long entry, where the position-list search takes over.
void BM_SimilarityLongEntry(benchmark::State& state) {
    const std::u32string a = lowered_candidate();
    std::u32string b;
    for (const std::string& entry : inputs().history) {
        if (b.size() >= 2000) break;
        b += text::py::lower(text::py::decode(entry)) + U' ';
    }
    for (auto _ : state) benchmark::DoNotOptimize(similarity_ratio(a, b));
    state.counters["entry_chars"] = static_cast<double>(b.size());
}
BENCHMARK(BM_SimilarityLongEntry)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // The same figure difflib_scan.py prints, to show both ran the same scan.
    std::printf("entries=%zu best_ratio=%.17g\n", inputs().history.size(),
                best_history_similarity(lowered_candidate(), inputs().history));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
