// A standalone console with 1000 configured service processors on 1000
// loopback addresses, served by one fake process: the time until every link
// is up, the server's memory per link, its CPU per idle minute with every
// link polled, and the pass-through latency with 1000 links up against a
// server with one link, with the cost of polling every descriptor measured
// beside it. Goals: under 64 KiB per idle link, idle CPU under 2% of a core.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <sstream>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchFakeSp.h"
#include "BenchKit.h"
#include "E2eHarness.h"
#include "TraceCapture.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLinks = 1000;
// With 20000 samples the 99th percentile still has 200 slower ones above it, so a single stray
// request does not set it.
constexpr long kLatencyRequests = 20000;
// Enough for the largest run of main, where the server holds 2000 device links plus its local
// clients. pollCostUs needs room in this process too: both ends of 1008 connections, about 2017
// descriptors.
constexpr rlim_t kFileLimit = 8192;
constexpr int kIdleWindowSeconds = 30;
// Only used in the arithmetic for the idle minute and in the printed text; it is not passed to the
// server. 1000 links polled once per 240 s make 250 polls a minute.
constexpr int kPollFrequencySeconds = 240;  // the default -pollfreq
// One step of 5 s every 500 ms gives about 60 steps in a 30 s window, so the server's clock gains
// about 300 s. That is more than the 240 s between two polls of a link, so each link falls due
// within the window.
constexpr int kClockStepSeconds = 5;        // far below the default 60 s reply time-out
constexpr int kClockStepMs = 500;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
// Turns the tick counts of cpuTicks into seconds. At 100 ticks per second, 150 ticks are 1.5 s,
// and nothing shorter than 10 ms can be seen.
double ticksToSeconds(long long ticks) { return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)); }

std::string addressOf(int index) {
    return "127.0." + std::to_string(1 + index / 250) + "." + std::to_string(1 + index % 250);
}

// Raw links; with stream links under partition management on the default stream port, else none.
std::string config(int links, int trace, bool stream) {
    // One header line carries the trace mask, then one line follows per device, so 1000 links make
    // a file of 1001 lines.
    std::string text = "VEV -mtms=TEST-CON*0001 -trace=" + std::to_string(trace) + "\n";
    for (int i = 0; i < links; ++i)
        text += "KEL " + addressOf(i) + (stream ? " -tooltype=lpar -wirl=n\n" : " -ttyport=0 -wirl=n\n");
    return text;
}

// What one started server leaves for the later steps. The path in fake_ready is where
// readBenchFakeStats finds the fake's counters, and started is the zero point of every start-up
// time. The callers declare their BenchLink after the Server, so the link is destroyed first and
// the server object last.
struct Server {
    std::unique_ptr<E2eServer> e2e;
    std::string fake_ready;
    Clock::time_point started;
    double listening_s = -1;
    long rss_before_kib = -1;
};

// Sets up and starts one server, and returns once its client port accepts a connection. The links
// may still be coming up then, so callers go on with waitAllUp. On failure the reason and the
// server's diagnostics are left in why, and the measured fields keep their -1.
bool startServer(Server& s, int links, int trace, bool shim, std::string& why, bool stream = false) {
    s.e2e.reset(new E2eServer(builtE2eBinaries()));
    E2eServer& server = *s.e2e;
    // The shim choice, the fake's command and the configuration file all have to be in place
    // before start(), because the server reads its records and connects to the devices from then
    // on.
    server.setShim(shim);
    s.fake_ready = server.root() + "/ctl/sp.ready";
    server.runBeforeServer(benchFakeCommand({30000, 30001}, false, s.fake_ready), "sp.ready");
    server.placeDataFile("KvoNetConfig", config(links, trace, stream));
    // Taken before start(), so listening_s and the later up_s include the launch of the processes
    // and not just the work of the server.
    s.started = Clock::now();
    server.start({"run_kvo_only", "no_auto"});
    if (!server.waitUntil([&] { return server.connectInside("127.0.0.1", 8877) == 0; }, std::chrono::seconds(60))) {
        why = "the server did not open its client port\n" + server.diagnostics();
        return false;
    }
    s.listening_s = secondsSince(s.started);
    // The baseline for memory per link. It is read as soon as the port answers, and the callers
    // subtract it from the size with all links up.
    s.rss_before_kib = vmRssKiB(server.pid());
    return true;
}

// Waits until every record's command link reports state 0 (LINE_UP) in its data record.
bool waitAllUp(Server& s, BenchLink& control, int links, double& up_s, std::vector<uint32_t>& vports, std::string& why,
               bool stream = false) {
    // Works in two stages: first it watches the counters of the fake, which costs the server
    // nothing, and only then asks the server for the state of each record.
    E2eServer& server = *s.e2e;
    const auto deadline = Clock::now() + std::chrono::seconds(300);
    while (Clock::now() < deadline) {
        BenchFakeStats st = readBenchFakeStats(s.fake_ready);
        // Each link ends its handshake with one limits exchange, so 1000 devices need 1000 of
        // them, or 2000 with stream links. Without this gate, each 20 ms pass would send state
        // queries to a server that is still starting and add to the CPU time reported for the
        // start-up.
        if (st.limits < (stream ? 2 : 1) * links) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        // The list is fetched again as long as it is incomplete and kept once it has the expected
        // size. A true result therefore leaves the caller with a filled vports, and the callers
        // use vports[0] without a check.
        if (static_cast<int>(vports.size()) != links) vports = kelVports(control);
        int up = 0;
        for (uint32_t v : vports) {
            int stream_state = -1;
            // Adds 1 for a record that is up and 0 otherwise. With stream links both states must
            // be 0; stream_state starts at -1, so a record whose stream state was not filled in
            // does not count as up.
            up += kelState(control, v, &stream_state) == 0 && (!stream || stream_state == 0);
        }
        if (up == links) {
            // The time includes the last pass of state queries and up to 20 ms of waiting between
            // passes, so it is slightly later than the moment the last link came up.
            up_s = secondsSince(s.started);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    BenchFakeStats st = readBenchFakeStats(s.fake_ready);
    why = "not every link came up: the fake answered " + std::to_string(st.limits) + " limits queries, the server lists " +
          std::to_string(vports.size()) + " records\n" + server.diagnostics();
    return false;
}

// The time of one poll() over n idle connected TCP sockets (nothing ready), in microseconds.
double pollCostUs(int n) {
    // Builds n loopback connections with both ends in this process and polls just the connecting
    // ends. The result is -1 if the listener or any of the connections could not be made.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    // The port in sa is still 0 at bind(), so the kernel picks a free one; getsockname() writes it
    // back into sa, which the connects below then use.
    if (listener < 0 || bind(listener, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0 ||
        listen(listener, 4096) != 0 || getsockname(listener, reinterpret_cast<struct sockaddr*>(&sa), &len) != 0) {
        if (listener >= 0) close(listener);
        return -1;
    }
    std::vector<int> fds;
    std::vector<struct pollfd> set;
    for (int i = 0; i < n; ++i) {
        int c = socket(AF_INET, SOCK_STREAM, 0);
        if (c < 0 || connect(c, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0) break;
        int a = accept(listener, nullptr, nullptr);
        fds.push_back(c);
        // The accepted end must stay open although it is never polled. Closing it would make the
        // other end readable, and poll() would then find ready descriptors instead of an idle set.
        if (a >= 0) fds.push_back(a);
        set.push_back({c, POLLIN, 0});
    }
    const int rounds = 20000;
    const auto t0 = Clock::now();
    // A time-out of 0 makes poll() return at once, so what is timed is the walk over the set and
    // not a wait.
    for (int i = 0; i < rounds; ++i) poll(set.data(), set.size(), 0);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / rounds;
    for (int fd : fds) close(fd);
    close(listener);
    // A set that came out short would give too low a cost for n, so it is reported as -1 and not
    // as a time.
    return static_cast<int>(set.size()) == n ? us : -1;
}

// One rewrite of a configuration file of this size: create/truncate, write by lines, close.
double rewriteCostMs(const std::string& dir, const std::string& text) {
    // The test file is truncated and written anew in each of the 50 rounds, and the result is the
    // mean of a round. A file that cannot be opened gives -1.
    const std::string path = dir + "/rewrite.test";
    const int rounds = 50;
    const auto t0 = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        FILE* f = fopen(path.c_str(), "w");
        if (f == nullptr) return -1;
        size_t at = 0;
        while (at < text.size()) {
            size_t nl = text.find('\n', at);
            // A last line without a newline is taken up to the end of the text. For "a\nbc" the
            // second pass has at = 2 and nl = 3, writes 2 bytes and ends the loop with at = 4.
            if (nl == std::string::npos) nl = text.size() - 1;
            fprintf(f, "%.*s", static_cast<int>(nl + 1 - at), text.c_str() + at);
            at = nl + 1;
        }
        fclose(f);
    }
    unlink(path.c_str());
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / rounds;
}

// The result of one latency run. A value of -1 in switches or cpu_us means that no request was
// answered and nothing could be divided; problems holds text only when clean is false.
struct Latency {
    double median_us = 0, p99_us = 0, switches = -1, cpu_us = -1;
    bool clean = false;
    std::string problems;
};

// Opens a client of its own for the given vport and sends one request at a time, so each latency
// is a full round trip with no queueing behind other requests of this client.
Latency passThroughLatency(E2eServer& server, uint32_t vport) {
    Latency l;
    BenchLink link(server.openInside("127.0.0.1", 8877), BenchLink::Kind::Hs, vport);
    if (!link.ok()) {
        l.problems = "no client connection";
        return l;
    }
    // The warm-up runs before the counters are read, so first-use costs stay out of the figures.
    // Its errors still count, because clean needs both runs to be without a problem.
    RunResult warm = runRequests(link, 500, 1, 16, 1);
    const long sw0 = voluntarySwitches(server.pid());
    const long long t0 = cpuTicks(server.pid());
    RunResult r = runRequests(link, kLatencyRequests, 1, 16, 1000);
    const long sw1 = voluntarySwitches(server.pid());
    const long long t1 = cpuTicks(server.pid());
    l.median_us = percentile(r.latency_us, 50);
    l.p99_us = percentile(r.latency_us, 99);
    if (r.answered > 0) {
        // Divided by the answers received and not by the requests sent, so lost requests do not
        // make the cost look lower. For CPU, 150 ticks of 10 ms over 20000 answers come to 75 us
        // per request.
        l.switches = static_cast<double>(sw1 - sw0) / static_cast<double>(r.answered);
        l.cpu_us = 1e6 * ticksToSeconds(t1 - t0) / static_cast<double>(r.answered);
    }
    l.clean = warm.clean() && r.clean();
    if (!l.clean) l.problems = describe(warm) + "; " + describe(r);
    return l;
}

// The server's waits (epoll_wait calls) per pass-through over n requests, counted by
// strace when it is installed (the tracing slows the requests, not the count).
double pollsPerRequest(E2eServer& server, uint32_t vport, long n) {
    // A result of -1 means that there is no count, and the table code in main then assumes one
    // wait per request.
    if (access("/usr/bin/strace", X_OK) != 0) return -1;
    BenchLink link(server.openInside("127.0.0.1", 8877), BenchLink::Kind::Hs, vport);
    if (!link.ok()) return -1;
    const std::string out = server.root() + "/ctl/polls.strace";
    fflush(stdout);
    pid_t tool = fork();
    if (tool == 0) {
        execl("/usr/bin/strace", "strace", "-c", "-e", "trace=epoll_wait", "-o", out.c_str(), "-p",
              std::to_string(server.pid()).c_str(), static_cast<char*>(nullptr));
        // Reached only if exec failed. _exit() ends the child without running the exit handlers or
        // flushing the output buffers it shares by copy with the parent.
        _exit(127);
    }
    // Gives strace time to attach; waits made before that would be missing from the count.
    usleep(500 * 1000);
    RunResult r = runRequests(link, n, 1, 16, 900000000);
    usleep(100 * 1000);
    // On SIGINT strace detaches from the server and writes its summary, so the file is complete
    // only after the tool has exited. The wait below is repeated when a signal interrupts it.
    kill(tool, SIGINT);
    while (waitpid(tool, nullptr, 0) < 0 && errno == EINTR) {
    }
    std::istringstream in(readFile(out));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string x; words >> x;) w.push_back(x);
        // In the summary of strace -c the fourth column is the number of calls. The column for
        // errors is blank when there were none, so a row has five or six words, but the count is
        // w[3] in both cases. 4000 calls for 2000 answers give 2.00.
        if (w.size() >= 5 && w.back() == "epoll_wait" && r.answered > 0) return atof(w[3].c_str()) / static_cast<double>(r.answered);
    }
    return -1;
}

// The "Max open files" line of a process's limits.
std::string maxOpenFiles(pid_t pid) {
    std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/limits"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Max open files", 0) == 0) {
            // The label is 14 characters long; what follows it is the soft limit, the hard limit
            // and the unit.
            std::istringstream words(line.substr(14));
            std::string soft, hard;
            words >> soft >> hard;
            return "soft " + soft + ", hard " + hard;
        }
    return "unknown";
}

}  // namespace

// The stretch run: 4000 service processors with stream links (8000 device
// descriptors) under partition management, one single-loop fake serving
// every address. Goals: all up within 5 s, under 16 KiB per link, an idle
// loop turn under 1 ms; the idle CPU per minute is reported.
constexpr int kStretchDevices = 4000;
// A quarter of the stretch size, which makes scale 4 in runStretch: far enough apart to tell
// linear growth from quadratic.
constexpr int kStretchBaseDevices = 1000;
// Has to exceed the 8000 device descriptors of the server, with room left for its client port,
// local clients and files.
constexpr rlim_t kStretchFileLimit = 10000;

// Both values run from the launch of the server to the moment when all links are up: wall time in
// up_s, CPU time of the server process in cpu_s.
struct StartUp {
    double up_s = 0;
    double cpu_s = 0;
};

// A start-up of the stretch shape with fewer devices, as the baseline of the
// cost per device: a step or lookup that walks every record makes the
// larger start-up cost more per device.
bool stretchBaseline(int devices, StartUp& out, std::string& why) {
    Server s;
    if (!startServer(s, devices, 0, false, why, true)) return false;
    BenchLink control(s.e2e->openInside("127.0.0.1", 8877), BenchLink::Kind::Hs);
    std::vector<uint32_t> vports;
    if (!waitAllUp(s, control, devices, out.up_s, vports, why, true)) return false;
    // Read before the shutdown, so the ticks cover the start-up and the state queries of waitAllUp
    // but not the work of ending.
    out.cpu_s = ticksToSeconds(cpuTicks(s.e2e->pid()));
    s.e2e->signal(SIGTERM);
    // Waits for the exit so that the small server does not compete for the CPU with the large one
    // that runStretch starts next.
    s.e2e->waitExit(std::chrono::seconds(60));
    return true;
}

// Runs the baseline first, then one large server through start-up, memory, idle and latency in
// that order. The result is 1 only when a run could not be made; a missed goal is printed and
// still returns 0.
int runStretch() {
    std::string why;
    if (!raiseFileLimit(kStretchFileLimit, why)) {
        fprintf(stderr, "bench_scale --stretch: cannot raise the descriptor limit to %lu: %s\n",
                static_cast<unsigned long>(kStretchFileLimit), why.c_str());
        return 1;
    }
    if (!e2eNamespacesAvailable(&why)) {
        fprintf(stderr, "bench_scale: %s\n", why.c_str());
        return 1;
    }
    printf("Stretch run: %d service processors on 127.0.1.1 .. %s, each with a command and a stream link\n"
           "(%d device descriptors), trace mask 0, one single-threaded fake; RLIMIT_NOFILE %lu.\n",
           kStretchDevices, addressOf(kStretchDevices - 1).c_str(), 2 * kStretchDevices,
           static_cast<unsigned long>(kStretchFileLimit));
    fflush(stdout);
    StartUp base;
    if (!stretchBaseline(kStretchBaseDevices, base, why)) {
        printf("FAILED (%d devices): %s\n", kStretchBaseDevices, why.c_str());
        return 1;
    }
    Server st;
    if (!startServer(st, kStretchDevices, 0, false, why, true)) {
        printf("FAILED: %s\n", why.c_str());
        return 1;
    }
    const pid_t pid = st.e2e->pid();
    BenchLink control(st.e2e->openInside("127.0.0.1", 8877), BenchLink::Kind::Hs);
    std::vector<uint32_t> vports;
    double up_s = 0;
    if (!waitAllUp(st, control, kStretchDevices, up_s, vports, why, true)) {
        printf("FAILED: %s\n", why.c_str());
        return 1;
    }
    const BenchFakeStats fs = readBenchFakeStats(st.fake_ready);
    // Taken before the pause below, so it can be compared with the CPU time of the baseline, which
    // is also read right after the links came up.
    const double up_cpu_s = ticksToSeconds(cpuTicks(pid));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long rss = vmRssKiB(pid);
    // Each device has two links, so the growth is divided by 8000. A growth of 80000 KiB would be
    // 10 KiB per link.
    const double per_link = static_cast<double>(rss - st.rss_before_kib) / (2 * kStretchDevices);
    printf("all %d command and %d stream links LINE_UP after %.2f s (client port open after %.2f s; server CPU %.2f s);\n"
           "  the fake saw %ld connections, %ld version and %ld limits exchanges, %ld dropped; %d descriptors open\n",
           kStretchDevices, kStretchDevices, up_s, st.listening_s, up_cpu_s, fs.accepted, fs.version, fs.limits, fs.dropped,
           openDescriptors(pid));
    printf("goal all up within 5 s: %s\n", verdict(up_s < 5.0));
    // Dividing by scale turns the ratio of two totals into a ratio per device. With a baseline of
    // 1 s, a large run of 4 s gives 1.00x (linear) and one of 16 s gives 4.00x (quadratic).
    const double scale = static_cast<double>(kStretchDevices) / kStretchBaseDevices;
    printf("against %d devices in the same run (all up after %.2f s, server CPU %.2f s): per device %.2fx the wall time\n"
           "  and %.2fx the server CPU (1x: the cost grows with the devices; %.0fx: with their square)\n",
           kStretchBaseDevices, base.up_s, base.cpu_s, up_s / base.up_s / scale, up_cpu_s / base.cpu_s / scale, scale);
    printf("memory: VmRSS %ld KiB when the client port opened, %ld KiB with all up: %.1f KiB per link\n", st.rss_before_kib,
           rss, per_link);
    printf("goal under 16 KiB per link: %s\n", verdict(per_link < 16.0));

    // Idle: no poll is due for minutes; each turn is one wake-up of the server.
    const int window_s = 20;
    // Nanoseconds are needed here, because a few idle turns can cost less than one 10 ms tick.
    const long long n0 = cpuNanoseconds(pid);
    const long w0 = voluntarySwitches(pid);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(window_s));
    const long long n1 = cpuNanoseconds(pid);
    const long w1 = voluntarySwitches(pid);
    const double wall = secondsSince(t0);
    const double cpu_s = static_cast<double>(n1 - n0) / 1e9;
    // A server that blocks in its wait gives up the CPU voluntarily, so the voluntary context
    // switches in the window stand for its loop turns.
    const long turns = w1 - w0;
    // Without a single turn there is nothing to divide, and the time is set to 0. The goal below
    // also asks for turns > 0, so that 0 cannot pass as a good result.
    const double turn_us = turns > 0 ? 1e6 * cpu_s / static_cast<double>(turns) : 0;
    printf("idle: %.1f s of wall time, %ld wake-ups (loop turns), %.4f s CPU: %.1f us per idle turn,\n"
           "  %.4f s CPU per idle minute (%.3f%% of a core; no poll fell due in the window)\n",
           wall, turns, cpu_s, turn_us, cpu_s / wall * 60.0, 100.0 * cpu_s / wall);
    printf("goal an idle loop turn under 1 ms: %s\n", verdict(turns > 0 && turn_us < 1000.0));

    Latency many = passThroughLatency(*st.e2e, vports[0]);
    printf("pass-through latency with %d links up, window 1: median %.1f us, p99 %.1f us; checks: %s\n",
           2 * kStretchDevices, many.median_us, many.p99_us, many.clean ? "every correlator right, no failure"
                                                                         : many.problems.c_str());
    st.e2e->signal(SIGTERM);
    printf("server exit status after SIGTERM: %d\n", st.e2e->waitExit(std::chrono::seconds(60)));
    return 0;
}

// Runs the sections one after another on separate servers: latency and start-up per trace mask,
// then idle CPU and high descriptors on a server with the shim, then stream links. The latency
// rows are collected early and printed late. As in runStretch, only a run that cannot be made
// gives exit status 1.
int main(int argc, char** argv) {
    runBenchFakeIfAsked(argc, argv);
    // A write to a connection that the server has closed then fails with an error instead of
    // ending the benchmark.
    signal(SIGPIPE, SIG_IGN);
    if (argc > 1 && strcmp(argv[1], "--stretch") == 0) return runStretch();
    std::string why;
    // Must come before the first server starts, since child processes inherit the descriptor limit
    // that is in force when they are created.
    if (!raiseFileLimit(kFileLimit, why)) {
        fprintf(stderr, "bench_scale: cannot raise the descriptor limit to %lu for the server and the fake: %s\n",
                static_cast<unsigned long>(kFileLimit), why.c_str());
        return 1;
    }
    if (!e2eNamespacesAvailable(&why)) {
        fprintf(stderr, "bench_scale: %s\n", why.c_str());
        return 1;
    }
    struct rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    printf("Scale benchmark: %d service processors on 127.0.1.1 .. %s (raw links, -ttyport=0, default time-outs and\n"
           "poll frequency), one single-threaded fake serving every address; RLIMIT_NOFILE at least %lu for the\n"
           "server and the fake (soft %lu, hard %lu here).\n",
           kLinks, addressOf(kLinks - 1).c_str(), static_cast<unsigned long>(kFileLimit),
           static_cast<unsigned long>(lim.rlim_cur), static_cast<unsigned long>(lim.rlim_max));
    fflush(stdout);

    // Measured while no server is running yet. The difference between the two is used at the end
    // as the price of polling 1000 more descriptors.
    const double poll_few = pollCostUs(8);
    const double poll_many = pollCostUs(kLinks + 8);

    struct LatencyRow {
        int trace;
        Latency one, many;
        double polls_per_request = -1;
    };
    std::vector<LatencyRow> rows;
    // Each trace mask gets its own pair of servers, one link against 1000, so that a row compares
    // runs which differ in the number of links alone.
    for (int trace : {3, 0}) {
        LatencyRow row;
        row.trace = trace;
        // The reference: the same server with one link.
        {
            // The inner scope closes the control link and destroys the reference server before the
            // one with 1000 links is started.
            Server s;
            if (!startServer(s, 1, trace, false, why)) {
                printf("FAILED (one link): %s\n", why.c_str());
                return 1;
            }
            BenchLink control(s.e2e->openInside("127.0.0.1", 8877), BenchLink::Kind::Hs);
            std::vector<uint32_t> vports;
            double up_s = 0;
            if (!waitAllUp(s, control, 1, up_s, vports, why)) {
                printf("FAILED (one link): %s\n", why.c_str());
                return 1;
            }
            row.one = passThroughLatency(*s.e2e, vports[0]);
            s.e2e->signal(SIGTERM);
            s.e2e->waitExit();
        }
        // The product's own clock here; the shim would add a file read to every reading of the uptime.
        Server s;
        if (!startServer(s, kLinks, trace, false, why)) {
            printf("FAILED: %s\n", why.c_str());
            return 1;
        }
        E2eServer& server = *s.e2e;
        const pid_t pid = server.pid();
        BenchLink control(server.openInside("127.0.0.1", 8877), BenchLink::Kind::Hs);
        std::vector<uint32_t> vports;
        double up_s = 0;
        if (!waitAllUp(s, control, kLinks, up_s, vports, why)) {
            printf("FAILED: %s\n", why.c_str());
            return 1;
        }
        // Ticks and counters are taken directly after the last link came up, before the file is
        // read and before the timed rewrites and latency runs can add to them.
        const long long start_ticks = cpuTicks(pid);
        const BenchFakeStats at_up = readBenchFakeStats(s.fake_ready);
        // Read back from the data directory and not taken from config(), because the server
        // rewrites the file and its size may have changed.
        const std::string rewritten = readFile(server.root() + "/opt/plw/data/KvoNetConfig");
        printf("\n-- start-up, trace mask %d --\n", trace);
        printf("client port open after %.2f s; all %d links LINE_UP (data record of every vport, state 0) after %.2f s\n",
               s.listening_s, kLinks, up_s);
        printf("server CPU until then: %.2f s; the fake saw %ld connections, %ld SLP, %ld version, %ld login, %ld limits\n",
               ticksToSeconds(start_ticks), at_up.accepted, at_up.slp, at_up.version, at_up.auth, at_up.limits);
        const double rewrite_ms = rewriteCostMs(server.root() + "/ctl", rewritten);
        // Milliseconds per rewrite times the number of replies: 2 ms and 1000 version replies
        // would make 2 s.
        const double rewrites_s = rewrite_ms * static_cast<double>(at_up.version) / 1e3;
        // A link that had to try again would raise the connections or version replies above 1000,
        // so exact equality together with no dropped connection shows one attempt per device.
        const bool one_try = at_up.accepted == kLinks && at_up.version == kLinks && at_up.dropped == 0;
        printf("rewrites: each of the %ld accepted version replies asks for a rewrite of the file (up to %zu bytes, %d\n"
               "  lines); they are written once per loop turn. One rewrite costs %.2f ms (timed beside the server): one\n"
               "  per reply would have been %.2f s against the %.2f s of server CPU until all were up; %s\n",
               at_up.version, rewritten.size(), kLinks + 1, rewrite_ms, rewrites_s, ticksToSeconds(start_ticks),
               one_try ? "no link timed out behind them (one connection and one handshake per device)"
                       : "SOME LINKS NEEDED MORE THAN ONE CONNECTION");
        printf("descriptor limit of the server: %s\n", maxOpenFiles(pid).c_str());

        // Memory once every link is up and idle.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const long rss_after = vmRssKiB(pid);
        const double per_link = static_cast<double>(rss_after - s.rss_before_kib) / kLinks;
        printf("memory: VmRSS %ld KiB when the client port opened (records read), %ld KiB with all up: %.1f KiB per link\n"
               "  (the resident high-water mark, start-up's handshake messages and rewrites included); %d descriptors open\n",
               s.rss_before_kib, rss_after, per_link, openDescriptors(pid));
        printf("goal under 64 KiB per idle link: %s\n", verdict(per_link < 64.0));

        // The latency comes before the run under strace, which slows the server down.
        row.many = passThroughLatency(server, vports[0]);
        row.polls_per_request = pollsPerRequest(server, vports[0], 2000);
        rows.push_back(row);
        server.signal(SIGTERM);
        server.waitExit(std::chrono::seconds(60));
    }

    // Idle CPU needs the shim, which moves the server's clock.
    Server s;
    if (!startServer(s, kLinks, 3, true, why)) {
        printf("FAILED: %s\n", why.c_str());
        return 1;
    }
    E2eServer& server = *s.e2e;
    const pid_t pid = server.pid();
    BenchLink control(server.openInside("127.0.0.1", 8877), BenchLink::Kind::Hs);
    std::vector<uint32_t> vports;
    {
        double up_s = 0;
        if (!waitAllUp(s, control, kLinks, up_s, vports, why)) {
            printf("FAILED: %s\n", why.c_str());
            return 1;
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // Idle CPU: a window with the clock left alone (every turn, no poll due),
    // then one in which the server's clock runs ahead so every link is polled.
    printf("\n-- idle CPU, trace mask 3, %d links up --\n", kLinks);
    const auto w0 = Clock::now();
    // Both counters are read at each edge of the windows: ticks for the main figure, nanoseconds
    // for the cross-check.
    const long long a0 = cpuTicks(pid), an0 = cpuNanoseconds(pid);
    std::this_thread::sleep_for(std::chrono::seconds(kIdleWindowSeconds));
    const long long a1 = cpuTicks(pid), an1 = cpuNanoseconds(pid);
    const double wall_a = secondsSince(w0);
    const BenchFakeStats before_polls = readBenchFakeStats(s.fake_ready);
    const auto w1 = Clock::now();
    const long long b0 = cpuTicks(pid), bn0 = cpuNanoseconds(pid);
    long offset = 0;
    while (secondsSince(w1) < kIdleWindowSeconds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kClockStepMs));
        offset += kClockStepSeconds;
        // The offset passed on is the running total and not the single step, so the server's clock
        // keeps moving forward. The section on high descriptors goes on adding to the same total.
        server.setUptimeOffset(offset);
    }
    const long long b1 = cpuTicks(pid), bn1 = cpuNanoseconds(pid);
    const double wall_b = secondsSince(w1);
    // The last polls sent may still be on their way.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const BenchFakeStats after_polls = readBenchFakeStats(s.fake_ready);
    const long polls = after_polls.polls - before_polls.polls;
    const double base_cpu_s = ticksToSeconds(a1 - a0);
    const double polled_cpu_s = ticksToSeconds(b1 - b0);
    // The idle cost of window A is scaled to the length of B and subtracted, so the cost of the
    // polls is what remains. With 0.03 s in A, 0.13 s in an equally long B and 1000 polls, one
    // poll costs 100 us.
    const double per_poll_us = polls > 0 ? 1e6 * (polled_cpu_s - base_cpu_s * wall_b / wall_a) / static_cast<double>(polls) : 0;
    const double polls_per_minute = kLinks * 60.0 / kPollFrequencySeconds;
    // The turns of one minute plus the polls of one minute. Continuing the example, 0.06 s and 250
    // polls of 100 us make 0.085 s, which is 0.14% of a core.
    const double idle_minute_s = base_cpu_s / wall_a * 60.0 + polls_per_minute * per_poll_us / 1e6;
    const double idle_percent = 100.0 * idle_minute_s / 60.0;
    printf("measured: utime+stime of the server from /proc/%d/stat over two windows of wall time;\n"
           "  A: %.1f s with the clock left alone (no poll due): %.3f s CPU (%.3f%% of a core)\n"
           "  B: %.1f s with the server's clock moved %d s ahead every %d ms (%ld s in all, through the uptime shim):\n"
           "     %.3f s CPU, %ld polls answered by the fake (%s)\n",
           static_cast<int>(pid), wall_a, base_cpu_s, 100.0 * base_cpu_s / wall_a, wall_b, kClockStepSeconds, kClockStepMs,
           offset, polled_cpu_s, polls, polls >= kLinks ? "every link polled" : "NOT every link polled");
    printf("  one poll exchange costs %.1f us of server CPU ((B - A) / polls); a real idle minute has the turns of A\n"
           "  and %.0f polls (%d links every %d s): %.3f s CPU per idle minute = %.3f%% of a core\n",
           per_poll_us, polls_per_minute, kLinks, kPollFrequencySeconds, idle_minute_s, idle_percent);
    // A negative reading means that the nanosecond counter was not available; the cross-check is
    // then left out and the figure from ticks stands alone.
    if (an0 >= 0 && an1 >= 0 && bn0 >= 0 && bn1 >= 0 && polls > 0) {
        // The same from /proc/<pid>/schedstat, which counts nanoseconds instead of 10 ms ticks.
        const double a_s = static_cast<double>(an1 - an0) / 1e9, b_s = static_cast<double>(bn1 - bn0) / 1e9;
        const double poll_us = 1e6 * (b_s - a_s * wall_b / wall_a) / static_cast<double>(polls);
        const double minute_s = a_s / wall_a * 60.0 + polls_per_minute * poll_us / 1e6;
        printf("  cross-check from /proc/%d/schedstat (ns): A %.4f s, B %.4f s, %.1f us per poll exchange,\n"
               "  %.4f s CPU per idle minute = %.3f%% of a core\n",
               static_cast<int>(pid), a_s, b_s, poll_us, minute_s, 100.0 * minute_s / 60.0);
    }
    printf("goal idle CPU under 2%% of a core: %s\n", verdict(idle_percent < 2.0));

    // Descriptors above 1024: links reset while idle local clients take the
    // lowest descriptors, so the new connects (and the connect's own poll) get
    // numbers above 1024.
    printf("\n-- descriptors above 1024 --\n");
    // The first 20 records are reset, so vports[0], used again below, is one of them.
    const int resets = 20;
    int reset_answers = 0;
    for (int i = 0; i < resets; ++i) {
        std::vector<uint8_t> answer;
        reset_answers += control.query(0x50, 0x69, vports[static_cast<size_t>(i)], {1, 0, 0, 0}, 0x6A, answer);
    }
    std::vector<std::unique_ptr<BenchLink>> idle_clients;
    // 80 clients for 20 freed descriptors: a new descriptor gets the lowest free number, so the
    // first clients fill the gaps and the rest, on top of the links still open, push the next free
    // number past 1024. They must stay open until the links have reconnected.
    for (int i = 0; i < resets + 60; ++i)
        idle_clients.emplace_back(new BenchLink(server.openInside("127.0.0.1", 8877), BenchLink::Kind::Hs));
    // The counters are read before the clock is moved, so each reconnect shows as one more limits
    // exchange than here.
    const BenchFakeStats before_reset = readBenchFakeStats(s.fake_ready);
    offset += 21;  // past the 20 s before a reconnect
    server.setUptimeOffset(offset);
    bool reconnected = server.waitUntil([&] { return readBenchFakeStats(s.fake_ready).limits >= before_reset.limits + resets; },
                                        std::chrono::seconds(60));
    int up = 0;
    // Counts all 1000 records and not just the 20 that were reset, so a link lost on the side
    // would show as well.
    for (uint32_t v : vports) up += kelState(control, v) == 0;
    int highest = -1;
    {
        std::string dir = "/proc/" + std::to_string(pid) + "/fd";
        std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
        // If the directory could not be opened, the loop is skipped and highest stays -1. The test
        // on the first character leaves out the entries for the directory itself and its parent.
        while (d) {
            struct dirent* e = readdir(d.get());
            if (e == nullptr) break;
            if (e->d_name[0] != '.') highest = std::max(highest, atoi(e->d_name));
        }
    }
    // Sends through a link that was reset, with up to 8 requests under way at once, to show that a
    // link on a high descriptor carries traffic and not just its login.
    BenchLink reset_link(server.openInside("127.0.0.1", 8877), BenchLink::Kind::Hs, vports[0]);
    RunResult after_reset = runRequests(reset_link, 2000, 8, 16, 800000000);
    printf("%d resets answered; %s; %d of %d links LINE_UP again; highest server descriptor %d; 2000 pass-throughs\n"
           "  to a reconnected link: %s\n",
           reset_answers, reconnected ? "every reset link reconnected and logged in" : "NOT every reset link reconnected",
           up, kLinks, highest, describe(after_reset).c_str());
    const auto dump0 = Clock::now();
    // Taken while the 80 idle clients are still connected; they are released only after it.
    const std::string dump = server.requestDump(std::chrono::seconds(60));
    printf("state dump (SIGUSR1) with %d links: %zu bytes in %.2f s\n", kLinks, dump.size(), secondsSince(dump0));
    idle_clients.clear();

    printf("\n-- pass-through latency, window 1, %ld requests of 16 bytes (servers on their own clock) --\n",
           kLatencyRequests);
    printf("%-28s %10s %10s %12s %12s\n", "", "median us", "p99 us", "CPU us/req", "waits/req");
    for (const LatencyRow& row : rows) {
        printf("%-28s %10.1f %10.1f %12.1f %12s\n", ("trace " + std::to_string(row.trace) + ", 1 link up").c_str(),
               row.one.median_us, row.one.p99_us, row.one.cpu_us, "");
        printf("%-28s %10.1f %10.1f %12.1f %12.2f\n", ("trace " + std::to_string(row.trace) + ", 1000 links up").c_str(),
               row.many.median_us, row.many.p99_us, row.many.cpu_us, row.polls_per_request);
        printf("  ratio 1000/1: median %.2fx, p99 %.2fx; checks: %s\n", row.many.median_us / row.one.median_us,
               row.many.p99_us / row.one.p99_us,
               row.one.clean && row.many.clean ? "every correlator right, no failure"
                                               : ("PROBLEMS " + row.one.problems + " " + row.many.problems).c_str());
        // Without strace the number of waits is unknown, and one per request is assumed for the
        // estimate.
        const double turns = row.polls_per_request > 0 ? row.polls_per_request : 1;
        const double added = row.many.median_us - row.one.median_us;
        // What a full poll() would add to one request: at 60 us for 1008 descriptors, 1 us for 8
        // and 2 turns, that is 118 us. It is printed beside the real growth of the median.
        const double poll_share = (poll_many - poll_few) * turns;
        printf("  a poll() over every descriptor would add %.2f turns per request x %.1f us = %.0f us per request; the\n"
               "  median here grew by %.0f us (the wait and the passes cost what is ready)\n",
               turns, poll_many - poll_few, poll_share, added);
    }
    printf("poll() over idle TCP sockets (measured here): %.2f us for 8, %.2f us for %d descriptors\n", poll_few, poll_many,
           kLinks + 8);

    server.signal(SIGTERM);
    const int status = server.waitExit(std::chrono::seconds(60));
    printf("\nserver exit status after SIGTERM: %d\n", status);

    // Stream links: every record under partition management, so each device
    // has a command link and a stream link (the stream link once the command
    // link is up), 2000 links in all.
    {
        Server st;
        // The shim stays off, as in the latency runs, so this server uses its own clock; the last
        // argument turns on the stream links.
        if (!startServer(st, kLinks, 3, false, why, true)) {
            printf("FAILED (stream links): %s\n", why.c_str());
            return 1;
        }
        BenchLink control2(st.e2e->openInside("127.0.0.1", 8877), BenchLink::Kind::Hs);
        std::vector<uint32_t> vports2;
        double up_s = 0;
        printf("\n-- stream links: %d devices, command and stream link each (%d links), trace mask 3 --\n", kLinks,
               2 * kLinks);
        if (!waitAllUp(st, control2, kLinks, up_s, vports2, why, true)) {
            printf("FAILED (stream links): %s\n", why.c_str());
            return 1;
        }
        // Read before the pause, so the exchanges belong to the start-up.
        const BenchFakeStats fs = readBenchFakeStats(st.fake_ready);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const long rss = vmRssKiB(st.e2e->pid());
        printf("all %d command and %d stream links LINE_UP after %.2f s (server CPU %.2f s); the fake saw %ld connections,\n"
               "  %ld version and %ld limits exchanges; %d descriptors open; VmRSS %ld KiB: %.1f KiB per link\n",
               kLinks, kLinks, up_s, ticksToSeconds(cpuTicks(st.e2e->pid())), fs.accepted, fs.version, fs.limits,
               openDescriptors(st.e2e->pid()), rss, static_cast<double>(rss - st.rss_before_kib) / (2 * kLinks));
        // Goes through the same function as the rows above, so its figures can be held against
        // those with 1000 links and trace mask 3.
        Latency stream_many = passThroughLatency(*st.e2e, vports2[0]);
        printf("pass-through latency with %d links up, window 1: median %.1f us, p99 %.1f us; checks: %s\n", 2 * kLinks,
               stream_many.median_us, stream_many.p99_us,
               stream_many.clean ? "every correlator right, no failure" : stream_many.problems.c_str());
        st.e2e->signal(SIGTERM);
        printf("server exit status after SIGTERM: %d\n", st.e2e->waitExit(std::chrono::seconds(60)));
    }
    return 0;
}
