// Pass-throughs through the real server against the same KEL frames sent
// straight to a fake device, measured in the same namespace in the same run:
// bench client -> ostrand -> fake service processor (immediate replies,
// 8 buffers) -> back, against bench client -> second fake -> back.
// Figures: median and p99 latency at window 1 (16-byte requests), requests/s
// at window 8, MB/s with 32 KiB replies at window 8, and requests/s of 8
// clients at window 8 at once, each with its own device; at window 8 also the
// server's read and write calls (/proc/<pid>/io syscr + syscw) and CPU per
// pass-through against the bench client's own CPU per request on the direct
// link. Every correlator is checked and no request may fail. Raw KEL framing,
// then the stand-in library's framing; the server at trace mask 0 and at the
// default mask 3. Then the same against the fake answering as a power
// controller (0x50/0x73 through the server, the same frames straight to a
// second such fake), each ratio printed beside the service processor's of the
// same run. Each phase runs the direct link, then the server, in 5 rounds;
// the machine's load average is printed around each, and the figures are
// the rounds' medians (a loaded machine moves the direct baseline by up to 2x).
// Goals, raw framing at trace 0: window-1 median at most 3x the direct link,
// window-8 throughput at least 0.5x, 32 KiB replies at least 0.35x, at most
// 1.5 read and write calls and at most 1.5x the client's CPU per pass-through.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchFakeSp.h"
#include "BenchKit.h"
#include "E2eHarness.h"

namespace {

// Per round; every phase runs the direct link and then the server, so both see
// the same load of the machine, and each figure is the median of the rounds.
constexpr int kRounds = 5;
constexpr long kLatencyRequests = 2000;
constexpr long kWindowRequests = 4000;
constexpr long kBulkRequests = 400;
constexpr long kAggregateRequests = 1000;  // per client
constexpr int kDevices = 8;                // the aggregate's clients, each with its own device
constexpr long kWarmUp = 500;
constexpr uint32_t kSmallReply = 16;
constexpr uint32_t kBulkReply = 32 * 1024;
constexpr uint16_t kDirectPort = 31000;

// One figure per round for each link, and the rounds' ratios.
struct Series {
    std::vector<double> direct, server;
    double medianDirect() const { return percentile(direct, 50); }
    double medianServer() const { return percentile(server, 50); }
    double medianRatio() const {
        std::vector<double> r;
        for (size_t i = 0; i < direct.size() && i < server.size(); ++i)
            if (direct[i] > 0) r.push_back(server[i] / direct[i]);
        return percentile(r, 50);
    }
};

struct Figures {
    Series median_us, p99_us, rps, mbps, aggregate_rps;
    // Window 8: the server's read and write calls and CPU per pass-through, the
    // bench client's own CPU per request on the direct link.
    std::vector<double> calls_per_request, server_cpu_us, client_cpu_us, cpu_ratio;
    std::vector<double> w1_server_cpu_us, w1_switches;
    bool clean = true;
    std::string problems;
};

struct Scenario {
    bool ok = false;
    std::string failure;
    Figures f;
};

void note(Figures& f, const char* what, const RunResult& r) {
    if (r.clean()) return;
    f.clean = false;
    f.problems += std::string(what) + ": " + describe(r) + "\n";
}

double threadCpuNanoseconds() {
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

void printRound(int round, const char* phase, double load0, double load1, double direct, double server,
                const char* unit) {
    printf("  round %d %-27s load %5.2f -> %5.2f   direct %10.1f  ostrand %10.1f %-3s %6.2fx\n", round + 1, phase,
           load0, load1, direct, server, unit, direct > 0 ? server / direct : 0);
}

// The 8 links of one side at once, each its own thread; requests/s of them all.
double aggregate(std::vector<std::unique_ptr<BenchLink>>& links, uint64_t& seq, Figures& f, const char* what) {
    std::vector<RunResult> results(links.size());
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < links.size(); ++i) {
        uint64_t first = seq + static_cast<uint64_t>(i) * kAggregateRequests;
        threads.emplace_back([&, i, first] {
            results[i] = runRequests(*links[i], kAggregateRequests, 8, kSmallReply, first);
        });
    }
    for (std::thread& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    seq += static_cast<uint64_t>(links.size()) * kAggregateRequests;
    long answered = 0;
    for (const RunResult& r : results) {
        note(f, what, r);
        answered += r.answered;
    }
    return seconds > 0 ? static_cast<double>(answered) / seconds : 0;
}

// `pid` is the server's: its CPU, wake-ups and read and write calls are read
// around its own runs.
void measure(BenchLink& direct, BenchLink& server, std::vector<std::unique_ptr<BenchLink>>& direct_all,
             std::vector<std::unique_ptr<BenchLink>>& server_all, pid_t pid, Figures& f) {
    uint64_t seq = 1;
    note(f, "warm-up direct", runRequests(direct, kWarmUp, 1, kSmallReply, seq));
    seq += kWarmUp;
    note(f, "warm-up", runRequests(server, kWarmUp, 1, kSmallReply, seq));
    seq += kWarmUp;
    for (int round = 0; round < kRounds; ++round) {
        // Window 1.
        double load0 = loadAverage();
        RunResult d = runRequests(direct, kLatencyRequests, 1, kSmallReply, seq);
        seq += kLatencyRequests;
        const long long c0 = cpuNanoseconds(pid);
        const long s0 = voluntarySwitches(pid);
        RunResult o = runRequests(server, kLatencyRequests, 1, kSmallReply, seq);
        seq += kLatencyRequests;
        const long long c1 = cpuNanoseconds(pid);
        const long s1 = voluntarySwitches(pid);
        note(f, "window 1 direct", d);
        note(f, "window 1", o);
        f.median_us.direct.push_back(percentile(d.latency_us, 50));
        f.median_us.server.push_back(percentile(o.latency_us, 50));
        f.p99_us.direct.push_back(percentile(d.latency_us, 99));
        f.p99_us.server.push_back(percentile(o.latency_us, 99));
        if (o.answered > 0) {
            f.w1_server_cpu_us.push_back(static_cast<double>(c1 - c0) / 1e3 / static_cast<double>(o.answered));
            f.w1_switches.push_back(static_cast<double>(s1 - s0) / static_cast<double>(o.answered));
        }
        printRound(round, "latency median, window 1", load0, loadAverage(), f.median_us.direct.back(),
                   f.median_us.server.back(), "us");

        // Window 8.
        load0 = loadAverage();
        const double t0 = threadCpuNanoseconds();
        d = runRequests(direct, kWindowRequests, 8, kSmallReply, seq);
        const double t1 = threadCpuNanoseconds();
        seq += kWindowRequests;
        const long long io0 = readWriteCalls(pid);
        const long long w0 = cpuNanoseconds(pid);
        o = runRequests(server, kWindowRequests, 8, kSmallReply, seq);
        const long long w1 = cpuNanoseconds(pid);
        const long long io1 = readWriteCalls(pid);
        seq += kWindowRequests;
        note(f, "window 8 direct", d);
        note(f, "window 8", o);
        f.rps.direct.push_back(d.seconds > 0 ? static_cast<double>(d.answered) / d.seconds : 0);
        f.rps.server.push_back(o.seconds > 0 ? static_cast<double>(o.answered) / o.seconds : 0);
        if (o.answered > 0 && d.answered > 0) {
            const double server_us = static_cast<double>(w1 - w0) / 1e3 / static_cast<double>(o.answered);
            const double client_us = (t1 - t0) / 1e3 / static_cast<double>(d.answered);
            f.server_cpu_us.push_back(server_us);
            f.client_cpu_us.push_back(client_us);
            f.cpu_ratio.push_back(server_us / client_us);
            if (io0 >= 0 && io1 >= 0)
                f.calls_per_request.push_back(static_cast<double>(io1 - io0) / static_cast<double>(o.answered));
        }
        printRound(round, "requests/s, window 8", load0, loadAverage(), f.rps.direct.back(), f.rps.server.back(), "");

        // 32 KiB replies.
        load0 = loadAverage();
        d = runRequests(direct, kBulkRequests, 8, kBulkReply, seq);
        seq += kBulkRequests;
        o = runRequests(server, kBulkRequests, 8, kBulkReply, seq);
        seq += kBulkRequests;
        note(f, "32 KiB replies direct", d);
        note(f, "32 KiB replies", o);
        f.mbps.direct.push_back(d.seconds > 0 ? static_cast<double>(d.reply_bytes) / d.seconds / 1e6 : 0);
        f.mbps.server.push_back(o.seconds > 0 ? static_cast<double>(o.reply_bytes) / o.seconds / 1e6 : 0);
        printRound(round, "MB/s, 32 KiB replies", load0, loadAverage(), f.mbps.direct.back(), f.mbps.server.back(), "");

        // 8 clients, each with its own device.
        load0 = loadAverage();
        f.aggregate_rps.direct.push_back(aggregate(direct_all, seq, f, "aggregate direct"));
        f.aggregate_rps.server.push_back(aggregate(server_all, seq, f, "aggregate"));
        printRound(round, "requests/s, 8 clients, w8", load0, loadAverage(), f.aggregate_rps.direct.back(),
                   f.aggregate_rps.server.back(), "");
        fflush(stdout);
    }
}

// Local client port open: the server's start-up is done (at trace 0 the log stays empty).
bool waitListening(E2eServer& server) {
    return server.waitUntil([&] { return server.connectInside("127.0.0.1", 8877) == 0; });
}

Scenario runScenario(bool wirl, int trace, bool pc) {
    Scenario s;
    E2eServer server(builtE2eBinaries());
    server.setShim(false);  // the product's own clock: nothing here waits for a timer
    const std::string ctl = server.root() + "/ctl/";
    server.runBeforeServer(benchFakeCommand({30000}, wirl, ctl + "sp.ready", pc), "sp.ready");
    server.runBeforeServer(benchFakeCommand({kDirectPort}, wirl, ctl + "direct.ready", pc), "direct.ready");
    std::string config = std::string("VEV -mtms=TEST-CON*0001 -trace=") + std::to_string(trace) + "\n";
    for (int i = 0; i < kDevices; ++i) {
        const std::string address = "127.0.0." + std::to_string(2 + i);
        config += (pc ? "RLQ " + address : "KEL " + address + " -ttyport=0") + " -wirl=" + (wirl ? "y" : "n") + "\n";
    }
    server.placeDataFile("KvoNetConfig", config);
    server.start({"run_kvo_only", "no_auto"});
    if (!waitListening(server)) {
        s.failure = "the server did not open its client port\n" + server.diagnostics();
        return s;
    }
    BenchLink control(server.openInside("127.0.0.1", 8877), BenchLink::Kind::Hs);
    std::vector<uint32_t> vports;
    int up = 0;
    server.waitUntil([&] {
        if (vports.size() != kDevices) vports = pc ? rlqVports(control) : kelVports(control);
        if (vports.size() != kDevices) return false;
        up = 0;
        for (uint32_t vport : vports) up += (pc ? rlqState(control, vport) : kelState(control, vport)) == 0 ? 1 : 0;
        return up == kDevices;
    });
    if (up != kDevices) {
        s.failure = "the links did not come up (vports " + std::to_string(vports.size()) + ", up " +
                    std::to_string(up) + ")\n" + server.diagnostics();
        return s;
    }
    const BenchLink::Kind direct_kind = wirl ? BenchLink::Kind::Wirl : BenchLink::Kind::Raw;
    BenchLink hs(server.openInside("127.0.0.1", 8877), BenchLink::Kind::Hs, vports[0], pc);
    BenchLink direct(server.openInside("127.0.0.2", kDirectPort), direct_kind);
    std::vector<std::unique_ptr<BenchLink>> hs_all, direct_all;
    bool all_ok = hs.ok() && direct.ok();
    for (int i = 0; i < kDevices; ++i) {
        hs_all.emplace_back(new BenchLink(server.openInside("127.0.0.1", 8877), BenchLink::Kind::Hs, vports[i], pc));
        direct_all.emplace_back(
            new BenchLink(server.openInside("127.0.0." + std::to_string(2 + i), kDirectPort), direct_kind));
        all_ok = all_ok && hs_all.back()->ok() && direct_all.back()->ok();
    }
    if (!all_ok) {
        s.failure = "a bench connection failed\n" + server.diagnostics();
        return s;
    }
    measure(direct, hs, direct_all, hs_all, server.pid(), s.f);
    BenchFakeStats sp = readBenchFakeStats(ctl + "sp.ready");
    if (sp.dropped != 0) {
        s.f.clean = false;
        s.f.problems += "the fake dropped " + std::to_string(sp.dropped) + " connection(s) for bad frames\n";
    }
    server.signal(SIGTERM);
    server.waitExit();
    s.ok = true;
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (!benchReady(argc, argv, "bench_passthrough")) return 1;
    bool all_met = true;
    printf("Pass-through benchmark, %d rounds; per round %ld requests of 16 bytes at window 1 (16-byte replies),\n"
           "%ld at window 8, %ld at window 8 with 32 KiB replies, and %d clients with %ld each at window 8, each\n"
           "with its own device; fakes with 8 buffers, immediate replies. Each phase runs the direct link (the same\n"
           "frames to a second fake in the same namespace) and then the server; figures are medians of the rounds,\n"
           "ratio = ostrand / direct (the median of the rounds' ratios).\n",
           kRounds, kLatencyRequests, kWindowRequests, kBulkRequests, kDevices, kAggregateRequests);
    // BENCH_ONLY="n0 y3 ..." limits the run to these framings and trace masks; BENCH_KINDS="sp" or "pc" to one kind.
    const char* only = getenv("BENCH_ONLY");
    const char* kinds = getenv("BENCH_KINDS");
    for (bool wirl : {false, true}) {
        for (int trace : {0, 3}) {
            const std::string key = std::string(wirl ? "y" : "n") + std::to_string(trace);
            if (only != nullptr && std::string(only).find(key) == std::string::npos) continue;
            Scenario sp;
            for (bool pc : {false, true}) {
                if (kinds != nullptr && std::string(kinds).find(pc ? "pc" : "sp") == std::string::npos) continue;
                printf("\n== %s, -wirl=%s, trace mask %d ==\n", pc ? "power controller" : "service processor",
                       wirl ? "y" : "n", trace);
                fflush(stdout);
                Scenario s = runScenario(wirl, trace, pc);
                if (!s.ok) {
                    printf("FAILED: %s\n", s.failure.c_str());
                    all_met = false;
                    continue;
                }
                if (!pc) sp = s;
                const Figures& f = s.f;
                // A power controller's ratio, with the service processor's of this run beside it.
                auto beside = [&](const Series Figures::*series) {
                    if (!pc || !sp.ok) return std::string();
                    char text[32];
                    snprintf(text, sizeof text, "  (sp %.2fx)", (sp.f.*series).medianRatio());
                    return std::string(text);
                };
                auto row = [&](const char* label, const Series Figures::*series, const char* format) {
                    const Series& x = f.*series;
                    char d[32], o[32];
                    snprintf(d, sizeof d, format, x.medianDirect());
                    snprintf(o, sizeof o, format, x.medianServer());
                    printf("%-34s %12s %12s %7.2fx%s\n", label, d, o, x.medianRatio(), beside(series).c_str());
                };
                printf("%-34s %12s %12s %8s\n", "medians of the rounds", "direct", "ostrand", "ratio");
                row("latency median, window 1 (us)", &Figures::median_us, "%.1f");
                row("latency p99, window 1 (us)", &Figures::p99_us, "%.1f");
                row("requests/s, window 8", &Figures::rps, "%.0f");
                row("MB/s, 32 KiB replies, window 8", &Figures::mbps, "%.1f");
                row("requests/s, 8 clients x window 8", &Figures::aggregate_rps, "%.0f");
                const double calls = percentile(f.calls_per_request, 50);
                const double cpu_ratio = percentile(f.cpu_ratio, 50);
                printf("window 8: server read and write calls per pass-through %.2f (syscr + syscw; poll and sendmsg\n"
                       "not counted); server CPU per pass-through %.1f us against the bench client's %.1f us per request\n"
                       "on the direct link: %.2fx\n",
                       calls, percentile(f.server_cpu_us, 50), percentile(f.client_cpu_us, 50), cpu_ratio);
                printf("window 1: server CPU per request %.1f us; server wake-ups (voluntary switches) per request %.2f\n",
                       percentile(f.w1_server_cpu_us, 50), percentile(f.w1_switches, 50));
                printf("checks: %s\n", f.clean ? "every correlator right, no 1004, no 1013, nothing lost" : "PROBLEMS");
                if (!f.clean) printf("%s", f.problems.c_str());
                if (trace == 0 && !wirl) {
                    const double lat = f.median_us.medianRatio(), rps = f.rps.medianRatio();
                    const double bulk = f.mbps.medianRatio();
                    const bool lat_ok = lat <= 3.0, rps_ok = rps >= 0.5, bulk_ok = bulk >= 0.35;
                    const bool calls_ok = calls <= 1.5, cpu_ok = cpu_ratio <= 1.5;
                    printf("goal window-1 median <= 3x direct: %.2fx -> %s\n", lat, verdict(lat_ok));
                    printf("goal window-8 throughput >= 0.5x direct: %.2fx -> %s\n", rps, verdict(rps_ok));
                    printf("goal 32 KiB throughput >= 0.35x direct (0.5x wished): %.2fx -> %s\n", bulk, verdict(bulk_ok));
                    printf("goal read and write calls per pass-through <= 1.5: %.2f -> %s\n", calls, verdict(calls_ok));
                    printf("goal server CPU per pass-through <= 1.5x the client's per request: %.2fx -> %s\n",
                           cpu_ratio, verdict(cpu_ok));
                    all_met = all_met && lat_ok && rps_ok && bulk_ok && calls_ok && cpu_ok && f.clean;
                } else {
                    printf("(%s: reported only)\n", wirl ? "library framing" : "trace mask 3");
                    all_met = all_met && f.clean;
                }
                fflush(stdout);
            }
        }
    }
    printf("\noverall: %s\n", all_met ? "every goal met, every check clean" : "NOT every goal met or check clean");
    return 0;
}
