// What the end-to-end benchmarks share: a pass-through client that speaks to
// the server (HS 0x50/0x60, or 0x50/0x73 to a power controller) or straight to a fake device (raw KEL or the
// stand-in framing), a request loop with a window, and readings of a
// process's CPU time, memory and context switches.
#ifndef BENCH_KIT_H
#define BENCH_KIT_H

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

class BenchLink {
public:
    enum class Kind { Hs, Raw, Wirl };

    // Takes a connected socket. Wirl sends the preface and waits for its echo.
    // Hs to a power controller passes through with 0x73 (answers 0x74, 0x75).
    BenchLink(int fd, Kind kind, uint32_t vport = 0, bool power_controller = false);
    ~BenchLink();
    BenchLink(const BenchLink&) = delete;
    BenchLink& operator=(const BenchLink&) = delete;

    bool ok() const { return fd_ >= 0; }
    Kind kind() const { return kind_; }

    struct Reply {
        uint64_t seq = 0;
        bool answered = false;  // a pass-through response (not a failure)
        uint32_t code = 0;      // the failure code of a 0x50/0x62 (0x50/0x75)
        bool corr_ok = false;   // correlator (HS) or token (direct) of the request
        size_t payload = 0;     // the device's reply payload, KEL header excluded
        bool skipped = false;   // a frame that is not an answer (asyncs)
    };

    // A pass-through asking the device for a reply of reply_size bytes.
    bool send(uint64_t seq, uint32_t reply_size);
    // The next frame; false on time-out, end of stream or a broken frame.
    bool read(Reply& reply, int timeout_ms = 10000);
    // HS only: a request of our own (major, minor, vport, payload); the answer
    // of the given minor is returned in `answer`, other frames skipped.
    bool query(uint8_t major, uint8_t minor, uint32_t vport, const std::vector<uint8_t>& payload, uint8_t answer_minor,
               std::vector<uint8_t>& answer, int timeout_ms = 10000);

private:
    bool fill(size_t need, int timeout_ms);
    bool writeAll(const uint8_t* data, size_t size);

    int fd_;
    Kind kind_;
    uint32_t vport_;
    uint8_t pass_minor_;  // the pass-through request; its answer and failure follow it
    std::vector<uint8_t> buf_;
    size_t start_ = 0;
    size_t end_ = 0;
    std::vector<uint8_t> out_;
};

struct RunResult {
    std::vector<double> latency_us;  // one per request
    double seconds = 0;
    uint64_t reply_bytes = 0;
    long answered = 0;
    long failures_1004 = 0;
    long failures_1013 = 0;
    long failures_other = 0;
    long bad_correlators = 0;
    long lost = 0;  // requests without an answer when the link went quiet
    bool clean() const {
        return failures_1004 == 0 && failures_1013 == 0 && failures_other == 0 && bad_correlators == 0 && lost == 0;
    }
};

// n requests with at most `window` unanswered at once; sequence numbers start at first_seq.
RunResult runRequests(BenchLink& link, long n, int window, uint32_t reply_size, uint64_t first_seq);

// The command vports of every configured service processor (0x10/0x20), both
// management types; empty when the server does not answer.
std::vector<uint32_t> kelVports(BenchLink& link);
// The vports of every configured power controller (0x10/0x35).
std::vector<uint32_t> rlqVports(BenchLink& link);
// The command link state of the record at this vport from its data record
// (0x10/0x23), and that of its stream link when asked; -1 when there is no answer.
int kelState(BenchLink& link, uint32_t vport, int* stream_state = nullptr);
// The link state of the power-controller record at this vport (0x10/0x38), -1 when there is no answer.
int rlqState(BenchLink& link, uint32_t vport);

double percentile(std::vector<double> values, double p);
std::string describe(const RunResult& r);

// utime + stime in clock ticks (-1 when unreadable), VmRSS in KiB, voluntary context switches.
long long cpuTicks(pid_t pid);
long vmRssKiB(pid_t pid);
// Nanoseconds on a CPU from the scheduler's statistics; -1 when unreadable.
long long cpuNanoseconds(pid_t pid);
long voluntarySwitches(pid_t pid);
// Read and write calls of the process so far (/proc/<pid>/io syscr + syscw); -1 when unreadable.
long long readWriteCalls(pid_t pid);
int openDescriptors(pid_t pid);

// The machine's one-minute load average, -1 when unreadable.
double loadAverage();
// What an end-to-end benchmark's main does first: a program started as the
// bench fake serves and never returns; SIGPIPE is ignored; false (the reason
// printed under the program's name) when the namespaces cannot be made here.
bool benchReady(int argc, char** argv, const char* program);

// "meets the goal" or "MISSES the goal".
const char* verdict(bool met);

// Raises RLIMIT_NOFILE (soft and hard) to at least n; false with the reason otherwise.
bool raiseFileLimit(rlim_t n, std::string& why);

#endif
