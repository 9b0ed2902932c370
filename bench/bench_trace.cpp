// A suppressed trace line (mask 0) against one that is written and flushed
// (mask 1, standard output on a temporary file). Target: at least 20 times cheaper.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <iostream>
#include <map>
#include <string>
#include <unistd.h>

#include "hs_util.h"

namespace {

// These must equal the function names, because BENCHMARK registers each function under its name
// and main looks the results up by it.
const char* const kSuppressed = "BM_TraceSuppressed";
const char* const kWritten = "BM_TraceWrittenFlushed";

// Standard output on a temporary file for as long as the object lives.
class StdoutToTempFile {
public:
    // Both output buffers are emptied before descriptor 1 is switched, so earlier text does not
    // end up in the file. saved_ keeps the real output for the destructor.
    StdoutToTempFile() {
        char tmpl[] = "/tmp/hs_bench_trace_XXXXXX";
        fd_ = mkstemp(tmpl);
        if (fd_ < 0) {
            perror("mkstemp");
            exit(1);
        }
        path_ = tmpl;
        // Appending, so a truncation between batches restarts the file at 0.
        fcntl(fd_, F_SETFL, O_APPEND);
        std::cout.flush();
        fflush(stdout);
        saved_ = dup(1);
        dup2(fd_, 1);
    }
    ~StdoutToTempFile() {
        // Must come before the switch back, or trace lines still buffered would appear on the real
        // output.
        fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        close(fd_);
        unlink(path_.c_str());
    }
    void truncate() {
        // Buffered lines go out first so that they are cut off too, not written after the cut.
        fflush(stdout);
        if (ftruncate(fd_, 0) != 0) perror("ftruncate");
    }

private:
    int fd_ = -1;
    int saved_ = -1;
    std::string path_;
};

// Runs one trace call per iteration under the given mask and puts the old mask back afterwards.
// out is null when nothing is written and so nothing needs truncating.
void traceLoop(benchmark::State& state, uint32_t mask, StdoutToTempFile* out) {
    const uint32_t saved_mask = hs_util_trace_level;
    hs_util_trace_level = mask;
    trace_entry_count = 0;
    int line = 0;
    for (auto _ : state) {
        hs_trace("KZTVUTIT: benchmark line %d of %s", ++line, "the trace sink");
        if (out != nullptr && (line & 0xFFFF) == 0) {
            state.PauseTiming();
            out->truncate();
            state.ResumeTiming();
        }
    }
    hs_util_trace_level = saved_mask;
    state.SetItemsProcessed(state.iterations());
}

void BM_TraceSuppressed(benchmark::State& state) { traceLoop(state, 0, nullptr); }

void BM_TraceWrittenFlushed(benchmark::State& state) {
    StdoutToTempFile out;
    traceLoop(state, USE_STDOUT_TRACE, &out);
}

BENCHMARK(BM_TraceSuppressed);
BENCHMARK(BM_TraceWrittenFlushed);

// Keeps each benchmark's time per line for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Prints the normal table, then keeps plain runs only, not aggregates such as a mean or failed
    // runs. With repetitions, the last one replaces those before it.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                ns_per_line[run.benchmark_name()] = run.GetAdjustedCPUTime();
    }
    // Nanoseconds hold because neither benchmark sets another unit, and one iteration is one line.
    std::map<std::string, double> ns_per_line;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto suppressed = reporter.ns_per_line.find(kSuppressed);
    auto written = reporter.ns_per_line.find(kWritten);
    // A command-line filter can leave out either benchmark; then there is no ratio to print. The
    // zero test guards the division below.
    if (suppressed == reporter.ns_per_line.end() || written == reporter.ns_per_line.end() ||
        suppressed->second <= 0.0)
        return 0;
    // For example, 2 ns suppressed and 400 ns written give 200x. The verdict is only printed; a
    // miss still exits with 0.
    const double ratio = written->second / suppressed->second;
    printf("\nsuppressed hs_trace: %.2f ns/line, written and flushed: %.1f ns/line (CPU time)\n", suppressed->second,
           written->second);
    printf("ratio: suppressed is %.0fx cheaper (target: at least 20x) -> %s\n", ratio,
           ratio >= 20.0 ? "meets the target" : "MISSES the target");
    return 0;
}
