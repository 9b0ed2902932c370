// Peer fan-out through real linked consoles in the lab (three consoles A, B
// and C in network namespaces of their own, on one bridge): a client on A
// sends a registration message (0x20/0x4C) for B's address, which A forwards
// over the peer link and B delivers to N registrations before its 0x4D comes
// back; the baseline is the same request for A's own address, delivered by A
// to N registrations on A. N = 1, 10 and 100. Every round runs the local
// requests, then the remote ones; the figures are medians of the rounds.
// Each N is also timed until the last recipient holds its copy (a peer's
// 0x4D leaves before its copies are written out, the local one after them).
// Also: the time from a REG_PVB on A until the candidates on B and C both
// hold the new master list, beside the time until A's own candidate holds it.
// Goals: the remote round trip at most 3x the local one at every N, and a
// cost per recipient that grows no worse than linearly with N (B's CPU per
// further recipient at N = 100 at most 1.5x that at N = 10). Beside each N:
// the servers' CPU and read/write calls per request (/proc: sendmsg is not
// counted there, so the answers to local clients are not in the calls). The servers
// run at trace mask 0; a second lab at the default mask 3 is reported only.
// Needs root (namespaces, veth, a bridge).
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchKit.h"
#include "E2eHarness.h"
#include "HsTestClient.h"
#include "LabRunner.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr int kRounds = 7;
constexpr int kRequests = 300;  // per link and round, one at a time
constexpr int kWarmUp = 50;
constexpr int kListRounds = 15;
constexpr int kDeliveredRounds = 5;
constexpr int kDeliveredRequests = 100;
constexpr uint32_t kMask = 0x100000;  // a bit nothing else is sent for
const int kCounts[] = {1, 10, 100};

uint32_t consoleAddress(int n) { return 0x0A4D0000u + static_cast<uint32_t>(n); }

double microsSince(Clock::time_point t) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

// Reads and drops everything the registrants receive, on a thread of its own,
// so no copy ever waits in a full socket.
class Drain {
public:
    Drain() : epoll_(epoll_create1(EPOLL_CLOEXEC)), thread_([this] { run(); }) {}
    ~Drain() {
        stop_ = true;
        thread_.join();
        close(epoll_);
    }
    void add(int fd) {
        struct epoll_event e = {};
        e.events = EPOLLIN;
        e.data.fd = fd;
        epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e);
    }
    long long bytes() const { return bytes_; }

private:
    void run() {
        struct epoll_event events[64];
        char buffer[65536];
        while (!stop_) {
            int n = epoll_wait(epoll_, events, 64, 50);
            for (int i = 0; i < n; ++i) {
                ssize_t got = recv(events[i].data.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (got > 0) bytes_ += got;
                if (got == 0) epoll_ctl(epoll_, EPOLL_CTL_DEL, events[i].data.fd, nullptr);
            }
        }
    }
    int epoll_;
    std::atomic<bool> stop_{false};
    std::atomic<long long> bytes_{0};
    std::thread thread_;
};

// The servers' CPU and read/write calls over a phase.
struct Usage {
    long long cpu_ns[2] = {0, 0};
    long long calls[2] = {0, 0};
};

struct Snapshot {
    long long cpu[2], calls[2];
};

Snapshot snapshot(const pid_t pids[2]) {
    Snapshot s;
    for (int i = 0; i < 2; ++i) {
        s.cpu[i] = cpuNanoseconds(pids[i]);
        s.calls[i] = readWriteCalls(pids[i]);
    }
    return s;
}

void addUsage(Usage& u, const Snapshot& from, const pid_t pids[2]) {
    Snapshot to = snapshot(pids);
    for (int i = 0; i < 2; ++i) {
        u.cpu_ns[i] += to.cpu[i] - from.cpu[i];
        u.calls[i] += to.calls[i] - from.calls[i];
    }
}

struct Series {
    std::vector<double> local, remote;
    Usage local_use, remote_use;
    double local50() const { return percentile(local, 50); }
    double remote50() const { return percentile(remote, 50); }
    double ratio50() const {
        std::vector<double> r;
        for (size_t i = 0; i < local.size() && i < remote.size(); ++i)
            if (local[i] > 0) r.push_back(remote[i] / local[i]);
        return percentile(r, 50);
    }
};

std::vector<uint8_t> registration(uint8_t minor, uint32_t ip, uint32_t sec, uint32_t mask) {
    Bytes payload = concat({le32(ip), le32(sec), le32(0)});
    if (minor == 0x40) payload = concat({payload, le32(mask)});
    return HsFrame::request(0x20, minor, 0, payload).encode();
}

// The next master list (0x20/0x32 or 0xA0/0x76) that holds `ip` as `present` says.
bool waitList(HsTestClient& c, uint32_t ip, bool present, int timeout_ms = 10000) {
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    HsFrame f;
    while (Clock::now() < end) {
        if (!c.readFrame(f, 200)) continue;
        bool list = (f.major == 0x20 && f.minor == 0x32) || (f.major == 0xA0 && f.minor == 0x76);
        if (!list) continue;
        bool holds = false;
        for (size_t at = 0; at + 12 <= f.payload.size(); at += 12) {
            uint32_t entry;
            memcpy(&entry, f.payload.data() + at, 4);
            holds = holds || entry == ip;
        }
        if (holds == present) return true;
    }
    return false;
}

int runLab(int trace) {
    Lab lab(builtE2eBinaries());
    const char* peers = "10.77.0.1\n10.77.0.2\n10.77.0.3\n";
    for (int n : {1, 2, 3}) {
        lab.addConsole(n, peers);
        lab.placeDataFile(n, "KvoNetConfig", "VEV -mtms=LAB-000" + std::to_string(n) + " -trace=" + std::to_string(trace) + "\n");
    }
    for (int n : {1, 2, 3}) {
        lab.start(n);
        if (!lab.waitReady(n)) {
            printf("console %d did not start\n%s", n, lab.diagnostics().c_str());
            return 1;
        }
    }
    auto linked = [&](int a, int b) {
        return labPeerUp(lab, a, consoleAddress(b)) && labPeerUp(lab, b, consoleAddress(a));
    };
    if (!Lab::waitUntil([&] { return linked(1, 2) && linked(1, 3) && linked(2, 3); })) {
        printf("the consoles did not link\n%s", lab.diagnostics().c_str());
        return 1;
    }
    const pid_t pids[2] = {lab.serverPid(1), lab.serverPid(2)};
    HsTestClient sender_socket = lab.client(1);
    BenchLink sender(dup(sender_socket.fd()), BenchLink::Kind::Hs);
    Drain drain;
    std::vector<HsTestClient> registrants;
    auto addRegistrants = [&](int console, int count) {
        for (int i = 0; i < count; ++i) {
            HsTestClient c = lab.client(console);
            uint32_t ip = 0x0B000000u + static_cast<uint32_t>(console << 16) + static_cast<uint32_t>(registrants.size());
            HsFrame answer;
            if (!c.sendBytes(registration(0x40, ip, 1, kMask)) || !c.readFrame(answer, 5000) || answer.minor != 0x41)
                return false;
            drain.add(c.fd());
            registrants.push_back(std::move(c));
        }
        return true;
    };

    printf("\n== trace mask %d: 0x4C round trips, one at a time, %d per link and round, %d rounds ==\n", trace, kRequests,
           kRounds);
    printf("  %5s %14s %14s %8s  %s\n", "N", "local us", "remote us", "ratio", "per round: local / remote median us");
    int have = 0;
    std::vector<Series> all, delivered;
    long long expected = 0;  // bytes the registrants will have received once every copy is out
    constexpr long long kCopy = 30 + 12;
    // Round trips of 0x4C for `target`'s console, one at a time, until the
    // 0x4D or until the last recipient holds its copy too; empty on a failure.
    auto roundTrips = [&](uint32_t target, int count, bool until_delivered = false) {
        std::vector<double> out;
        const Bytes payload = concat({le32(kMask), le32(target), le32(0x5EED)});
        Bytes answer;
        for (int i = 0; i < count; ++i) {
            auto t = Clock::now();
            if (!sender.query(0x20, 0x4C, 0, payload, 0x4D, answer, 10000)) return std::vector<double>();
            expected += have * kCopy;
            while (until_delivered && drain.bytes() < expected) {
                if (microsSince(t) > 10e6) return std::vector<double>();
                std::this_thread::yield();
            }
            out.push_back(microsSince(t));
        }
        return out;
    };
    for (int n : kCounts) {
        if (!addRegistrants(1, n - have) || !addRegistrants(2, n - have)) {
            printf("registrations failed\n");
            return 1;
        }
        have = n;
        roundTrips(consoleAddress(1), kWarmUp);
        roundTrips(consoleAddress(2), kWarmUp);
        Series s;
        std::string rounds;
        for (int r = 0; r < kRounds; ++r) {
            Snapshot at = snapshot(pids);
            std::vector<double> local = roundTrips(consoleAddress(1), kRequests);
            addUsage(s.local_use, at, pids);
            at = snapshot(pids);
            std::vector<double> remote = roundTrips(consoleAddress(2), kRequests);
            addUsage(s.remote_use, at, pids);
            if (local.empty() || remote.empty()) {
                printf("a request was not answered 0x4D (N = %d)\n%s", n, lab.diagnostics().c_str());
                return 1;
            }
            s.local.push_back(percentile(local, 50));
            s.remote.push_back(percentile(remote, 50));
            char text[64];
            snprintf(text, sizeof text, " %.0f/%.0f", s.local.back(), s.remote.back());
            rounds += text;
        }
        printf("  %5d %14.1f %14.1f %7.2fx %s\n", n, s.local50(), s.remote50(), s.ratio50(), rounds.c_str());
        const double requests = static_cast<double>(kRounds) * kRequests;
        printf("        per request: local A %.1f us CPU, %.2f read/write calls; remote A %.1f + B %.1f us CPU, "
               "%.2f + %.2f calls\n",
               s.local_use.cpu_ns[0] / requests / 1000, s.local_use.calls[0] / requests,
               s.remote_use.cpu_ns[0] / requests / 1000, s.remote_use.cpu_ns[1] / requests / 1000,
               s.remote_use.calls[0] / requests, s.remote_use.calls[1] / requests);
        all.push_back(s);
        // The same until every recipient holds its copy: a peer's 0x4D leaves
        // before the copies are written out, the local one is written after them.
        Series d;
        for (int r = 0; r < kDeliveredRounds; ++r) {
            std::vector<double> local = roundTrips(consoleAddress(1), kDeliveredRequests, true);
            std::vector<double> remote = roundTrips(consoleAddress(2), kDeliveredRequests, true);
            if (local.empty() || remote.empty()) {
                printf("copies went missing (N = %d)\n", n);
                return 1;
            }
            d.local.push_back(percentile(local, 50));
            d.remote.push_back(percentile(remote, 50));
        }
        printf("        until the last recipient holds its copy: local %.1f us, remote %.1f us, %.2fx\n", d.local50(),
               d.remote50(), d.ratio50());
        delivered.push_back(d);
    }
    bool ratios_met = true;
    for (const Series& s : all) ratios_met = ratios_met && s.ratio50() <= 3.0;
    for (const Series& s : delivered) ratios_met = ratios_met && s.ratio50() <= 3.0;
    // Cost per further recipient: the growth of the median from N = 1 on.
    auto perRecipient = [&](size_t i, bool remote) {
        double base = remote ? all[0].remote50() : all[0].local50();
        double at = remote ? all[i].remote50() : all[i].local50();
        return (at - base) / (kCounts[i] - 1);
    };
    printf("  cost per further recipient (us): local N=10 %.2f, N=100 %.2f; remote N=10 %.2f, N=100 %.2f\n",
           perRecipient(1, false), perRecipient(2, false), perRecipient(1, true), perRecipient(2, true));
    // B's CPU for each further recipient: flat when the cost grows linearly
    // (latency differences of a shared machine are too noisy to judge this).
    auto cpuPerRecipient = [&](size_t i) {
        double requests = static_cast<double>(kRounds) * kRequests;
        return static_cast<double>(all[i].remote_use.cpu_ns[1] - all[0].remote_use.cpu_ns[1]) / requests / 1000 /
               (kCounts[i] - 1);
    };
    printf("  B's CPU per further recipient (us): N=10 %.2f, N=100 %.2f\n", cpuPerRecipient(1), cpuPerRecipient(2));
    bool linear = cpuPerRecipient(2) <= 1.5 * cpuPerRecipient(1);
    if (trace == 0) {
        printf("  remote at most 3x local at every N (to the 0x4D and to the last copy): %s\n", verdict(ratios_met));
        printf("  cost per recipient no worse than linear: %s\n", verdict(linear));
    }
    Lab::waitUntil([&] { return drain.bytes() >= expected; });
    printf("  copies drained by the registrants: %.1f MB of %.1f MB sent\n", static_cast<double>(drain.bytes()) / 1e6,
           static_cast<double>(expected) / 1e6);

    // Master list propagation.
    HsTestClient cand_a = lab.client(1), cand_b = lab.client(2), cand_c = lab.client(3);
    cand_a.sendBytes(registration(0x31, 0x0C000001, 50, 0));
    cand_b.sendBytes(registration(0x31, 0x0C000002, 60, 0));
    cand_c.sendBytes(registration(0x31, 0x0C000003, 70, 0));
    for (HsTestClient* c : {&cand_a, &cand_b, &cand_c})
        if (!waitList(*c, 0x0C000003, true)) {
            printf("the candidates' lists did not settle\n");
            return 1;
        }
    std::vector<double> local_list, peers_list;
    for (int r = 0; r < kListRounds; ++r) {
        uint32_t ip = 0x0D000000u + static_cast<uint32_t>(r);
        HsTestClient newcomer = lab.client(1);
        auto t = Clock::now();
        newcomer.sendBytes(registration(0x31, ip, 1, 0));
        if (!waitList(cand_a, ip, true)) return 1;
        local_list.push_back(microsSince(t));
        if (!waitList(cand_b, ip, true) || !waitList(cand_c, ip, true)) {
            printf("a peer's candidate never held the new list\n");
            return 1;
        }
        peers_list.push_back(microsSince(t));
        newcomer.close();
        for (HsTestClient* c : {&cand_a, &cand_b, &cand_c})
            if (!waitList(*c, ip, false)) return 1;
    }
    printf("  REG_PVB on A until A's candidate holds the list: median %.1f us; until B's and C's both do: median %.1f "
           "us (%d rounds)\n",
           percentile(local_list, 50), percentile(peers_list, 50), kListRounds);
    std::string reports = lab.sanitizerReports();
    if (!reports.empty()) printf("%s", reports.c_str());
    return trace == 0 && !(ratios_met && linear) ? 2 : 0;
}

}  // namespace

int main() {
    std::string why;
    if (!labAvailable(&why)) {
        printf("bench_peer_fanout: %s\n", why.c_str());
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    int worst = 0;
    // Each lab in a child of its own: its namespaces end with it.
    for (int trace : {0, 3}) {
        fflush(stdout);
        pid_t child = fork();
        if (child == 0) {
            int rc = runLab(trace);
            fflush(stdout);
            _exit(rc);
        }
        int status = 0;
        waitpid(child, &status, 0);
        int rc = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
        if (rc == 1) printf("the lab at trace mask %d failed\n", trace);
        worst = std::max(worst, rc);
    }
    return worst;
}
