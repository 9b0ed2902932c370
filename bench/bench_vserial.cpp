// Virtual-serial throughput through the real server against a direct pty:
// SLIP frames of 576 bytes written on the server's pty slave to a SLIP
// session's address go to the fake partition and come back on the slave
// (bench -> pty -> ostrand -> stream link -> fake -> ostrand -> pty -> bench),
// against the same frames echoed between the two ends of one pty pair by a
// minimal echo program. 8 frames in flight; frames/s, the median and p99
// round trip, and every frame must come back. Also the MB/s of a raw session
// (4 KiB writes echoed back as 0x90/0x0D) against 4 KiB through the same echo
// pty. Rounds alternate the baseline and the server; figures are the rounds'
// medians. Server at trace mask 0 (goals) and at the default mask 3 (reported).
// Goals: at least 0.25x the direct pty's frames per second, median round trip
// at most 4x, no frame lost.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "BenchFakeSp.h"
#include "BenchKit.h"
#include "E2eHarness.h"
#include "HsTestClient.h"
#include "SlipKit.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;
constexpr long kFrames = 4000;
constexpr long kWarmUp = 200;
constexpr int kWindow = 8;
constexpr size_t kPacketBytes = 576;
constexpr long kRawWrites = 1500;
constexpr size_t kRawBytes = 4096;
constexpr uint32_t kGateway = 0x0AFD0001;
constexpr int kQuietMs = 3000;  // no echo for this long: the frames in flight are lost

std::vector<uint8_t> le16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }

// A frame whose packet ends in its sequence number as 8 hex digits; the body
// holds no END or ESC, so the number sits just before the closing END.
Bytes numberedFrame(uint32_t destination, uint32_t seq) {
    Bytes body(kPacketBytes - 20, 'b');
    char digits[9];
    snprintf(digits, sizeof digits, "%08x", seq);
    memcpy(body.data() + body.size() - 8, digits, 8);
    return slipEncode(ipv4Packet(kGateway, destination, body));
}

bool frameNumber(const uint8_t* end_byte, size_t frame_size, uint32_t& seq) {
    if (frame_size < 10) return false;
    char digits[9];
    memcpy(digits, end_byte - 8, 8);
    digits[8] = '\0';
    char* rest = nullptr;
    seq = static_cast<uint32_t>(strtoul(digits, &rest, 16));
    return rest == digits + 8;
}

// Writes what it can of `out` without blocking; false on an error.
bool writeSome(int fd, Bytes& out) {
    ssize_t n = write(fd, out.data(), out.size());
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    out.erase(out.begin(), out.begin() + n);
    return true;
}

// Waits for input, and for room to write while `out` holds bytes; a pty
// holds only a few KiB, so writing and reading must go on together.
int waitTerminal(int fd, bool writing, int timeout_ms) {
    struct pollfd p = {fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    if (poll(&p, 1, timeout_ms) <= 0) return 0;
    return p.revents;
}

struct SlipRun {
    double frames_per_s = 0;
    std::vector<double> rtt_us;
    long lost = 0;
    long bad = 0;
};

// n frames on the terminal with `kWindow` in flight; each echo is matched to its frame by number.
SlipRun runSlip(int fd, uint32_t destination, long n, uint32_t first) {
    SlipRun r;
    std::map<uint32_t, Clock::time_point> in_flight;
    std::vector<Bytes> frames;
    for (long i = 0; i < n; ++i) frames.push_back(numberedFrame(destination, first + static_cast<uint32_t>(i)));
    Bytes pending, out;
    uint8_t buf[65536];
    long next = 0, done = 0;
    const Clock::time_point start = Clock::now();
    Clock::time_point last_progress = start;
    while (done + r.lost < n) {
        while (next < n && static_cast<long>(in_flight.size()) < kWindow) {
            in_flight[first + static_cast<uint32_t>(next)] = Clock::now();
            out.insert(out.end(), frames[next].begin(), frames[next].end());
            ++next;
        }
        int ready = waitTerminal(fd, !out.empty(), 100);
        if (ready == 0) {
            if (Clock::now() - last_progress > std::chrono::milliseconds(kQuietMs)) {
                r.lost += static_cast<long>(in_flight.size());
                in_flight.clear();
                out.clear();
                last_progress = Clock::now();
            }
            continue;
        }
        if ((ready & POLLOUT) && !writeSome(fd, out)) return r;
        if (!(ready & POLLIN)) continue;
        ssize_t got = read(fd, buf, sizeof buf);
        if (got <= 0) continue;
        pending.insert(pending.end(), buf, buf + got);
        // Frames are END ... END; bytes before the first END are not a frame.
        size_t at = 0;
        for (;;) {
            while (at < pending.size() && pending[at] != 0xC0) ++at;
            size_t close = at + 1;
            while (close < pending.size() && pending[close] != 0xC0) ++close;
            if (close >= pending.size()) break;
            uint32_t seq = 0;
            auto it = in_flight.end();
            if (frameNumber(pending.data() + close, close - at + 1, seq)) it = in_flight.find(seq);
            if (it == in_flight.end()) {
                ++r.bad;
            } else {
                r.rtt_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - it->second).count());
                in_flight.erase(it);
                ++done;
                last_progress = Clock::now();
            }
            at = close + 1;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(std::min(at, pending.size())));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.frames_per_s = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    return r;
}

// MB/s of 4 KiB chunks echoed through the terminal, `kWindow` in flight.
double runPtyBytes(int fd, long writes) {
    const Bytes chunk(kRawBytes, 'r');
    uint8_t buf[65536];
    Bytes out;
    long queued = 0;
    size_t received = 0;
    const size_t total = static_cast<size_t>(writes) * kRawBytes;
    const Clock::time_point start = Clock::now();
    while (received < total) {
        while (queued < writes && static_cast<size_t>(queued) * kRawBytes - received < kWindow * kRawBytes) {
            out.insert(out.end(), chunk.begin(), chunk.end());
            ++queued;
        }
        int ready = waitTerminal(fd, !out.empty(), kQuietMs);
        if (ready == 0) return 0;
        if ((ready & POLLOUT) && !writeSome(fd, out)) return 0;
        if (!(ready & POLLIN)) continue;
        ssize_t got = read(fd, buf, sizeof buf);
        if (got > 0) received += static_cast<size_t>(got);
    }
    return static_cast<double>(total) / 1e6 / std::chrono::duration<double>(Clock::now() - start).count();
}

// MB/s of a raw session: 4 KiB writes, `kWindow` in flight, each echoed as 0x90/0x0D.
double runRawSession(HsTestClient& client, uint32_t stream, long writes, long& lost) {
    std::vector<uint8_t> data(kRawBytes, 'w');
    HsFrame write = HsFrame::request(0x90, 0x0A, stream, concat({le16(2), le16(1), le16(kRawBytes), data}));
    const std::vector<uint8_t> bytes = write.encode();
    long sent = 0, back = 0;
    const Clock::time_point start = Clock::now();
    while (back < writes) {
        while (sent < writes && sent - back < kWindow) {
            if (!client.sendBytes(bytes)) return 0;
            ++sent;
        }
        HsFrame f;
        if (!client.readFrame(f, kQuietMs)) {
            lost = sent - back;
            return 0;
        }
        if (f.major == 0x90 && f.minor == 0x0D && f.payload.size() == 6 + kRawBytes) ++back;
    }
    return static_cast<double>(writes) * kRawBytes / 1e6 / std::chrono::duration<double>(Clock::now() - start).count();
}

// The minimal echo program: one pty pair, everything read from the master
// written back to it. Returns the child's pid and the slave's name.
pid_t startPtyEcho(std::string& slave) {
    int names[2];
    if (pipe(names) != 0) return -1;
    fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(names[0]);
        int master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) _exit(2);
        const char* name = ptsname(master);
        if (name == nullptr || write(names[1], name, strlen(name)) <= 0) _exit(3);
        close(names[1]);
        uint8_t buf[65536];
        for (;;) {
            ssize_t n = read(master, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) _exit(0);
            for (ssize_t done = 0; done < n;) {
                ssize_t w = write(master, buf + done, static_cast<size_t>(n - done));
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) _exit(4);
                done += w;
            }
        }
    }
    close(names[1]);
    char name[256] = {0};
    ssize_t n = read(names[0], name, sizeof name - 1);
    close(names[0]);
    if (child < 0 || n <= 0) return -1;
    slave = name;
    return child;
}

struct Series {
    std::vector<double> direct, server;
    double ratio() const {
        std::vector<double> r;
        for (size_t i = 0; i < direct.size() && i < server.size(); ++i)
            if (direct[i] > 0) r.push_back(server[i] / direct[i]);
        return percentile(r, 50);
    }
};

struct Figures {
    Series fps, median_us, p99_us, raw_mbps;
    long lost = 0, bad = 0, raw_lost = 0;
    long long server_cpu_ns = 0;
    long frames = 0;
    size_t log_bytes = 0;  // what the server logged during the rounds
    std::string failure;
};

Figures runScenario(int trace) {
    Figures f;
    E2eServer server(builtE2eBinaries());
    server.setShim(false);  // nothing here waits for a timer
    const std::string ctl = server.root() + "/ctl/";
    server.runBeforeServer(benchFakeCommand({30000, 30001}, false, ctl + "sp.ready"), "sp.ready");
    server.placeDataFile("KvoNetConfig", "VEV -mtms=TEST-CON*0001 -trace=" + std::to_string(trace) +
                                             "\nKEL 127.0.0.2 -ttyport=30001 -wirl=n\n");
    server.start({"run_kvo_only", "no_auto"});
    if (!server.waitUntil([&] { return server.connectInside("127.0.0.1", 8877) == 0; })) {
        f.failure = "no client port\n" + server.diagnostics();
        return f;
    }
    BenchLink control(server.openInside("127.0.0.1", 8877), BenchLink::Kind::Hs);
    std::vector<uint32_t> vports;
    bool up = server.waitUntil([&] {
        vports = kelVports(control);
        int stream_state = -1;
        return vports.size() == 1 && kelState(control, vports[0], &stream_state) == 0 && stream_state == 0;
    });
    std::vector<std::string> helper = server.slipHelperArgs();
    if (!up || helper.size() < 3) {
        f.failure = "the links or the helper did not come up\n" + server.diagnostics();
        return f;
    }
    const uint32_t stream = vports[0] + 1;
    HsTestClient client = HsTestClient::adopt(server.openInside("127.0.0.1", 8877));
    HsFrame answer;
    auto open = [&](uint16_t partition, uint16_t protocol) {
        return client.send(HsFrame::request(0x90, 0x04, stream,
                                            concat({le16(partition), le16(1), le16(0), le16(protocol)}))) &&
               client.readFrame(answer, 5000) && answer.major == 0x90 && answer.minor == 0x05;
    };
    if (!open(1, 2)) {
        f.failure = "the SLIP session did not open\n" + server.diagnostics();
        return f;
    }
    const uint32_t partition_ip = answer.payloadWord(0);
    if (!open(2, 1)) {
        f.failure = "the raw session did not open\n" + server.diagnostics();
        return f;
    }
    PtySlave subject(helper[2]);
    std::string echo_slave;
    pid_t echo = startPtyEcho(echo_slave);
    PtySlave direct(echo_slave);
    if (!subject.isOpen() || echo < 0 || !direct.isOpen()) {
        f.failure = "a terminal did not open";
        return f;
    }
    uint32_t seq = 1;
    runSlip(direct.fd(), partition_ip, kWarmUp, seq);
    seq += kWarmUp;
    runSlip(subject.fd(), partition_ip, kWarmUp, seq);
    seq += kWarmUp;
    const size_t log_before = server.log().size();
    for (int round = 0; round < kRounds; ++round) {
        const double load0 = loadAverage();
        SlipRun d = runSlip(direct.fd(), partition_ip, kFrames, seq);
        seq += kFrames;
        const long long cpu0 = cpuNanoseconds(server.pid());
        SlipRun s = runSlip(subject.fd(), partition_ip, kFrames, seq);
        f.server_cpu_ns += cpuNanoseconds(server.pid()) - cpu0;
        f.frames += kFrames;
        seq += kFrames;
        f.lost += d.lost + s.lost;
        f.bad += d.bad + s.bad;
        f.fps.direct.push_back(d.frames_per_s);
        f.fps.server.push_back(s.frames_per_s);
        f.median_us.direct.push_back(percentile(d.rtt_us, 50));
        f.median_us.server.push_back(percentile(s.rtt_us, 50));
        f.p99_us.direct.push_back(percentile(d.rtt_us, 99));
        f.p99_us.server.push_back(percentile(s.rtt_us, 99));
        f.raw_mbps.direct.push_back(runPtyBytes(direct.fd(), kRawWrites));
        long raw_lost = 0;
        f.raw_mbps.server.push_back(runRawSession(client, stream, kRawWrites, raw_lost));
        f.raw_lost += raw_lost;
        printf("  round %d load %5.2f -> %5.2f  frames/s direct %8.0f ostrand %8.0f %5.2fx  median us %7.1f %7.1f"
               "  raw MB/s %6.1f %6.1f\n",
               round + 1, load0, loadAverage(), d.frames_per_s, s.frames_per_s,
               d.frames_per_s > 0 ? s.frames_per_s / d.frames_per_s : 0, f.median_us.direct.back(),
               f.median_us.server.back(), f.raw_mbps.direct.back(), f.raw_mbps.server.back());
        fflush(stdout);
    }
    f.log_bytes = server.log().size() - log_before;
    kill(echo, SIGKILL);
    waitpid(echo, nullptr, 0);
    server.signal(SIGTERM);
    server.waitExit();
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    if (!benchReady(argc, argv, "bench_vserial")) return 1;
    printf("Virtual-serial benchmark, %d rounds of %ld SLIP frames of %zu-byte packets, %d in flight, then %ld raw\n"
           "writes of %zu bytes; direct = one pty pair and a minimal echo program, ostrand = the server's pty, its\n"
           "stream link and an echoing fake partition. Figures are medians of the rounds, ratio = ostrand / direct.\n",
           kRounds, kFrames, kPacketBytes, kWindow, kRawWrites, kRawBytes);
    bool all_met = true;
    for (int trace : {0, 3}) {
        printf("\n== trace mask %d ==\n", trace);
        fflush(stdout);
        Figures f = runScenario(trace);
        if (!f.failure.empty()) {
            printf("FAILED: %s\n", f.failure.c_str());
            all_met = false;
            continue;
        }
        auto row = [](const char* label, const Series& s, const char* format) {
            char d[32], o[32];
            snprintf(d, sizeof d, format, percentile(s.direct, 50));
            snprintf(o, sizeof o, format, percentile(s.server, 50));
            printf("%-36s %10s %10s %7.2fx\n", label, d, o, s.ratio());
        };
        printf("%-36s %10s %10s %8s\n", "medians of the rounds", "direct", "ostrand", "ratio");
        row("SLIP frames/s, window 8", f.fps, "%.0f");
        row("round trip median (us)", f.median_us, "%.1f");
        row("round trip p99 (us)", f.p99_us, "%.1f");
        row("raw session MB/s, 4 KiB, window 8", f.raw_mbps, "%.1f");
        printf("server CPU per SLIP frame (both directions): %.1f us\n",
               f.frames > 0 ? static_cast<double>(f.server_cpu_ns) / 1e3 / static_cast<double>(f.frames) : 0);
        printf("log written per SLIP frame or raw write: %.0f bytes\n",
               static_cast<double>(f.log_bytes) / static_cast<double>(f.frames + kRounds * kRawWrites));
        printf("checks: %ld frames lost, %ld unexpected frames, %ld raw writes lost\n", f.lost, f.bad, f.raw_lost);
        const bool clean = f.lost == 0 && f.bad == 0 && f.raw_lost == 0;
        if (trace == 0) {
            const bool fps_ok = f.fps.ratio() >= 0.25, rtt_ok = f.median_us.ratio() <= 4.0;
            printf("goal frames/s >= 0.25x direct: %.2fx -> %s\n", f.fps.ratio(), verdict(fps_ok));
            printf("goal median round trip <= 4x direct: %.2fx -> %s\n", f.median_us.ratio(), verdict(rtt_ok));
            printf("goal no frame lost at window 8: %s\n", verdict(clean));
            all_met = all_met && fps_ok && rtt_ok && clean;
        } else {
            printf("(trace mask 3: reported only)\n");
        }
    }
    printf("\noverall: %s\n", all_met ? "every goal met, every check clean" : "NOT every goal met or check clean");
    return 0;
}
