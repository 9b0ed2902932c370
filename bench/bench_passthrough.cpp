// Pass-throughs through the real server against the same KEL frames sent
// straight to a fake device, measured in the same namespace in the same run:
// bench client -> ostrand -> fake service processor (immediate replies,
// 8 buffers) -> back, against bench client -> second fake -> back.
// Figures: median and p99 latency at window 1 (16-byte requests), requests/s
// at window 8, MB/s with 32 KiB replies at window 8; every correlator is
// checked and no request may fail. Raw KEL framing, then the stand-in
// library's framing; the server at trace mask 0 and at the default mask 3.
// Then the same against the fake answering as a power controller (0x50/0x73
// through the server, the same frames straight to a second such fake), each
// ratio printed beside the service processor's of the same run.
// Goals at trace 0: median at most 3x the direct link, window-8 throughput at
// least half of it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BenchFakeSp.h"
#include "BenchKit.h"
#include "E2eHarness.h"

namespace {

constexpr long kLatencyRequests = 20000;
constexpr long kWindowRequests = 20000;
constexpr long kBulkRequests = 3000;
constexpr long kWarmUp = 500;
constexpr int kRounds = 10;  // the direct and the server links take turns
constexpr uint32_t kSmallReply = 16;
constexpr uint32_t kBulkReply = 32 * 1024;
constexpr uint16_t kDirectPort = 31000;

struct Figures {
    double median_us = 0, p99_us = 0, rps = 0, mbps = 0;
    double cpu_us_per_request = -1;  // server only
    double cpu_share_w8 = -1;        // server CPU / wall time at window 8
    double switches_per_request = -1;
    bool clean = true;
    std::string problems;
};

struct Scenario {
    bool ok = false;
    std::string failure;
    Figures direct, server;
};

void note(Figures& f, const char* what, const RunResult& r) {
    if (r.clean()) return;
    f.clean = false;
    f.problems += std::string(what) + ": " + describe(r) + "\n";
}

void add(RunResult& into, const RunResult& r) {
    into.latency_us.insert(into.latency_us.end(), r.latency_us.begin(), r.latency_us.end());
    into.seconds += r.seconds;
    into.reply_bytes += r.reply_bytes;
    into.answered += r.answered;
    into.failures_1004 += r.failures_1004;
    into.failures_1013 += r.failures_1013;
    into.failures_other += r.failures_other;
    into.bad_correlators += r.bad_correlators;
    into.lost += r.lost;
}

// Both links measured in alternating rounds, so that both see the same load of
// the machine; `pid` is the server's, whose CPU and wake-ups are read around
// its own rounds.
void measure(BenchLink& direct, BenchLink& server, pid_t pid, Figures& fd, Figures& fs) {
    uint64_t seq = 1;
    note(fd, "warm-up", runRequests(direct, kWarmUp, 1, kSmallReply, seq));
    seq += kWarmUp;
    note(fs, "warm-up", runRequests(server, kWarmUp, 1, kSmallReply, seq));
    seq += kWarmUp;
    RunResult lat[2], win[2], bulk[2];
    long long lat_ns = 0, win_ns = 0;  // the server's CPU, from /proc/<pid>/schedstat
    long switches = 0;
    for (int round = 0; round < kRounds; ++round) {
        for (int which = 0; which < 2; ++which) {
            BenchLink& link = which == 0 ? direct : server;
            const long long t0 = which == 1 ? cpuNanoseconds(pid) : 0;
            const long s0 = which == 1 ? voluntarySwitches(pid) : 0;
            add(lat[which], runRequests(link, kLatencyRequests / kRounds, 1, kSmallReply, seq));
            seq += kLatencyRequests / kRounds;
            const long long t1 = which == 1 ? cpuNanoseconds(pid) : 0;
            const long s1 = which == 1 ? voluntarySwitches(pid) : 0;
            add(win[which], runRequests(link, kWindowRequests / kRounds, 8, kSmallReply, seq));
            seq += kWindowRequests / kRounds;
            const long long t2 = which == 1 ? cpuNanoseconds(pid) : 0;
            add(bulk[which], runRequests(link, kBulkRequests / kRounds, 8, kBulkReply, seq));
            seq += kBulkRequests / kRounds;
            lat_ns += t1 - t0;
            win_ns += t2 - t1;
            switches += s1 - s0;
        }
    }
    for (int which = 0; which < 2; ++which) {
        Figures& f = which == 0 ? fd : fs;
        note(f, "window 1", lat[which]);
        note(f, "window 8", win[which]);
        note(f, "32 KiB replies", bulk[which]);
        f.median_us = percentile(lat[which].latency_us, 50);
        f.p99_us = percentile(lat[which].latency_us, 99);
        f.rps = win[which].seconds > 0 ? static_cast<double>(win[which].answered) / win[which].seconds : 0;
        f.mbps = bulk[which].seconds > 0 ? static_cast<double>(bulk[which].reply_bytes) / bulk[which].seconds / 1e6 : 0;
    }
    if (lat[1].answered > 0) {
        fs.cpu_us_per_request = static_cast<double>(lat_ns) / 1e3 / static_cast<double>(lat[1].answered);
        fs.switches_per_request = static_cast<double>(switches) / static_cast<double>(lat[1].answered);
    }
    if (win[1].seconds > 0) fs.cpu_share_w8 = static_cast<double>(win_ns) / 1e9 / win[1].seconds;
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
    const std::string line = pc ? "RLQ 127.0.0.2" : "KEL 127.0.0.2 -ttyport=0";
    server.placeDataFile("KvoNetConfig", std::string("VEV -mtms=TEST-CON*0001 -trace=") + std::to_string(trace) +
                                             "\n" + line + " -wirl=" + (wirl ? "y" : "n") + "\n");
    server.start({"run_kvo_only", "no_auto"});
    if (!waitListening(server)) {
        s.failure = "the server did not open its client port\n" + server.diagnostics();
        return s;
    }
    BenchLink control(server.openInside("127.0.0.1", 8877), BenchLink::Kind::Hs);
    std::vector<uint32_t> vports;
    int state = -1;
    server.waitUntil([&] {
        if (vports.empty()) vports = pc ? rlqVports(control) : kelVports(control);
        if (vports.size() != 1) return false;
        state = pc ? rlqState(control, vports[0]) : kelState(control, vports[0]);
        return state == 0;
    });
    if (state != 0) {
        s.failure = "the link did not come up (vports " + std::to_string(vports.size()) + ", state " +
                    std::to_string(state) + ")\n" + server.diagnostics();
        return s;
    }
    BenchLink hs(server.openInside("127.0.0.1", 8877), BenchLink::Kind::Hs, vports[0], pc);
    BenchLink direct(server.openInside("127.0.0.1", kDirectPort), wirl ? BenchLink::Kind::Wirl : BenchLink::Kind::Raw);
    if (!hs.ok() || !direct.ok()) {
        s.failure = "a bench connection failed\n" + server.diagnostics();
        return s;
    }
    measure(direct, hs, server.pid(), s.direct, s.server);
    BenchFakeStats sp = readBenchFakeStats(ctl + "sp.ready");
    if (sp.dropped != 0) {
        s.server.clean = false;
        s.server.problems += "the fake dropped " + std::to_string(sp.dropped) + " connection(s) for bad frames\n";
    }
    server.signal(SIGTERM);
    server.waitExit();
    s.ok = true;
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    runBenchFakeIfAsked(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    std::string why;
    if (!e2eNamespacesAvailable(&why)) {
        fprintf(stderr, "bench_passthrough: %s\n", why.c_str());
        return 1;
    }
    bool all_met = true;
    printf("Pass-through benchmark: %ld requests of 16 bytes at window 1 (16-byte replies), %ld at window 8,\n"
           "%ld at window 8 with 32 KiB replies; fake with 8 buffers, immediate replies. Each server run has its own\n"
           "direct-link baseline (the same KEL frames to a second fake in the same namespace), measured in %d alternating\n"
           "rounds; ratio = ostrand / direct.\n",
           kLatencyRequests, kWindowRequests, kBulkRequests, kRounds);
    // BENCH_ONLY="n0 y3 ..." limits the run to these framings and trace masks.
    const char* only = getenv("BENCH_ONLY");
    for (bool wirl : {false, true}) {
        for (int trace : {0, 3}) {
            const std::string key = std::string(wirl ? "y" : "n") + std::to_string(trace);
            if (only != nullptr && std::string(only).find(key) == std::string::npos) continue;
            Scenario sp;
            for (bool pc : {false, true}) {
                Scenario s = runScenario(wirl, trace, pc);
                printf("\n== %s, -wirl=%s, trace mask %d ==\n", pc ? "power controller" : "service processor",
                       wirl ? "y" : "n", trace);
                if (!s.ok) {
                    printf("FAILED: %s\n", s.failure.c_str());
                    all_met = false;
                    continue;
                }
                if (!pc) sp = s;
                const Figures& d = s.direct;
                const Figures& o = s.server;
                // A power controller's ratio, with the service processor's of this run beside it.
                auto beside = [&](double sp_ratio) {
                    if (!pc || !sp.ok) return std::string();
                    char text[32];
                    snprintf(text, sizeof text, "  (sp %.2fx)", sp_ratio);
                    return std::string(text);
                };
                const Figures& sd = sp.direct;
                const Figures& so = sp.server;
                printf("%-34s %12s %12s %8s\n", "", "direct", "ostrand", "ratio");
                printf("%-34s %12.1f %12.1f %7.2fx%s\n", "latency median, window 1 (us)", d.median_us, o.median_us,
                       o.median_us / d.median_us, beside(so.median_us / sd.median_us).c_str());
                printf("%-34s %12.1f %12.1f %7.2fx%s\n", "latency p99, window 1 (us)", d.p99_us, o.p99_us,
                       o.p99_us / d.p99_us, beside(so.p99_us / sd.p99_us).c_str());
                printf("%-34s %12.0f %12.0f %7.2fx%s\n", "requests/s, window 8", d.rps, o.rps, o.rps / d.rps,
                       beside(so.rps / sd.rps).c_str());
                printf("%-34s %12.1f %12.1f %7.2fx%s\n", "MB/s, 32 KiB replies, window 8", d.mbps, o.mbps,
                       o.mbps / d.mbps, beside(so.mbps / sd.mbps).c_str());
                printf("server CPU per request at window 1: %.1f us; server wake-ups (voluntary switches) per request: "
                       "%.2f;\nserver busy %.0f%% of the wall time at window 8 (%.1f us of CPU per request)\n",
                       o.cpu_us_per_request, o.switches_per_request, 100.0 * o.cpu_share_w8,
                       1e6 * o.cpu_share_w8 / o.rps);
                printf("checks: direct %s, ostrand %s\n", d.clean ? "every correlator right, no failure" : "PROBLEMS",
                       o.clean ? "every correlator right, no 1004, no 1013" : "PROBLEMS");
                if (!d.clean) printf("%s", d.problems.c_str());
                if (!o.clean) printf("%s", o.problems.c_str());
                if (trace == 0) {
                    const bool lat_ok = o.median_us <= 3.0 * d.median_us;
                    const bool rps_ok = o.rps >= 0.5 * d.rps;
                    printf("goal median <= 3x direct: %.2fx -> %s\n", o.median_us / d.median_us, verdict(lat_ok));
                    printf("goal window-8 throughput >= 0.5x direct: %.2fx -> %s\n", o.rps / d.rps, verdict(rps_ok));
                    all_met = all_met && lat_ok && rps_ok && o.clean && d.clean;
                } else {
                    printf("(trace mask 3: reported only)\n");
                    all_met = all_met && o.clean && d.clean;
                }
                fflush(stdout);
            }
        }
    }
    printf("\noverall: %s\n", all_met ? "every goal met, every check clean" : "NOT every goal met or check clean");
    return 0;
}
