// Round trips of version queries by 1, 50 and 500 concurrent local clients
// on loopback, through the server's own main-loop steps (accept one client a
// turn, the client manager's descriptor pass, its timer pass) at trace masks
// 0 and 3, against a minimal poll() server of this program's own that answers
// the same frames, measured in the same run.
// Goals: at mask 0 with 50 clients at least 0.5x the baseline's round trips
// per second; the server's cost per served connection in one turn must not
// grow with the number of connections (per-turn cost at most linear).
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ClientManager.h"
#include "GlobalConfig.h"
#include "HsClient.h"
#include "HsException.h"
#include "HsMain.h"
#include "HsSysEvent.h"
#include "IoWatch.h"
#include "Timer.h"
#include "hs_util.h"

namespace {

using Clock = std::chrono::steady_clock;

// Given to the server in main and used by versionAnswer, so both sides send answers of the same
// length: 16 characters and a null.
constexpr const char* kMtms = "7040-681*0123456";
constexpr std::chrono::milliseconds kWindow{1500};
constexpr long kMaxRoundTrips = 2000000;  // bound per measurement

struct Result {
    double round_trips_per_s = 0;
    double turn_us = 0;          // mean time of one server turn
    double ready_per_turn = 0;   // connections served per turn
};

// A frame that is all header: 30 bytes, with the payload length in bytes 6 and 7 at zero. Bytes 14
// to 29 carry the values 1 to 16.
std::vector<uint8_t> versionQuery() {
    std::vector<uint8_t> f(30, 0);
    const uint8_t head[] = {0xAB, 0xAB, 0xAB, 0xAB, 0x10, 0x1D, 0, 0, 0x03, 0x40, 0, 0};
    memcpy(f.data(), head, sizeof head);
    for (int i = 0; i < 16; ++i) f[14 + i] = static_cast<uint8_t>(i + 1);
    return f;
}

// The answer the server gives, built by hand for the baseline.
std::vector<uint8_t> versionAnswer(const uint8_t* request) {
    // Starts from the request's own header, so the fields not changed below return to the client
    // as they came.
    std::vector<uint8_t> f(request, request + 30);
    size_t n = strlen(kMtms) + 1;
    f[5] = 0x1E;
    // Low byte of the payload length: 6 fixed bytes plus 17 for the string with its null make 23,
    // so the high byte is 0.
    f[6] = static_cast<uint8_t>(6 + n);
    f[7] = 0;
    const uint8_t head[] = {4, 5, 0xFF, 0xFF, static_cast<uint8_t>(n), 0};
    f.insert(f.end(), head, head + 6);
    f.insert(f.end(), kMtms, kMtms + n);
    return f;
}

// Port 0 lets the kernel pick a free one, which getsockname reports back through port.
int listenLoopback(uint16_t* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The backlog leaves room for all 500 clients to connect while the server still takes one a
    // turn.
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1024) != 0) {
        perror("listen");
        exit(1);
    }
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len);
    *port = ntohs(addr.sin_port);
    return fd;
}

// Shared between the server thread, which adds to the counters, and drive(), which sets the two
// flags and reads the totals after the join.
struct TurnStats {
    std::atomic<long> turns{0};
    std::atomic<long> busy_ns{0};
    std::atomic<long> ready{0};
    std::atomic<int> accepted{0};
    std::atomic<bool> measuring{false};
    std::atomic<bool> stop{false};
};

// Counts a descriptor once even if it is both readable and writable.
int readyCount(const IoWatch& watch, int max_fd) {
    int n = 0;
    for (int fd = 0; fd <= max_fd; ++fd)
        if (watch.isReadFdSet(fd) || watch.isWriteFdSet(fd)) ++n;
    return n;
}

// The server's loop steps, as the main object runs them each turn.
void runServer(int listen_fd, TurnStats* stats) {
    // The objects below are built from the earlier ones, so the order of declaration matters; they
    // are destroyed in reverse.
    IoWatch watch;
    watch.setTimeout(20);
    RegList reg_list;
    HsSysEvent sys_event;
    ClientManager manager(watch, reg_list);
    GlobalConfig config(manager, sys_event, reg_list);
    manager.setVEVMode(STANDALONE_MODE);
    watch.setFdFlags(listen_fd, true, false);
    while (!stats->stop.load()) {
        int rc = watch.doSelect();
        if (rc < 0) continue;
        // Taken before the clock starts, so that this scan of the descriptors is not charged to
        // the server's turn.
        int ready = stats->measuring.load() ? readyCount(watch, watch.getMaxFd()) : 0;
        auto begin = Clock::now();
        if (watch.isReadFdSet(listen_fd)) {
            HsClient* client = new HsClient(manager, config);
            try {
                int fd = client->acceptConnection(listen_fd);
                watch.setFdFlags(fd, true, false);
                client->setStatus(CLIENT_ACTIVE);
                manager.addClient(client);
                // Counted after the manager has the client, so drive() does not start measuring
                // while one is still on its way in.
                stats->accepted.fetch_add(1);
            } catch (HsException&) {
                delete client;
            }
        }
        manager.checkFds();
        Timer now(0);
        manager.checkTimers(now);
        if (stats->measuring.load()) {
            stats->turns.fetch_add(1);
            stats->ready.fetch_add(ready);
            // Covers the work after doSelect returned; the time spent waiting there is left out.
            stats->busy_ns.fetch_add(
                std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - begin).count());
        }
    }
}

// The minimal baseline: poll over everything, answer every complete query.
void runBaseline(int listen_fd, TurnStats* stats) {
    struct Conn {
        int fd;
        // Bytes received but not yet answered, which may end in the middle of a frame.
        std::vector<uint8_t> in;
    };
    std::vector<Conn> conns;
    std::vector<struct pollfd> fds;
    while (!stats->stop.load()) {
        // Rebuilt each turn with the listener in slot 0, so slot i belongs to conns[i - 1].
        fds.clear();
        fds.push_back({listen_fd, POLLIN, 0});
        for (const Conn& c : conns) fds.push_back({c.fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), 20) <= 0) continue;
        auto begin = Clock::now();
        int ready = 0;
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            ++ready;
            Conn& c = conns[i - 1];
            uint8_t buffer[4096];
            ssize_t n = recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) continue;
            c.in.insert(c.in.end(), buffer, buffer + n);
            // Answers every complete frame in the buffer. The payload length is little-endian:
            // bytes 0x17 0x00 mean 23, a frame of 53 bytes. An incomplete frame waits for the next
            // turn.
            while (c.in.size() >= 30) {
                size_t length = c.in[6] | (c.in[7] << 8);
                if (c.in.size() < 30 + length) break;
                std::vector<uint8_t> answer = versionAnswer(c.in.data());
                c.in.erase(c.in.begin(), c.in.begin() + 30 + static_cast<long>(length));
                if (send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
            }
        }
        // New connections are added only after the loop above, which holds references into conns
        // that a growing vector could invalidate.
        if (fds[0].revents & POLLIN) {
            int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                conns.push_back({fd, {}});
                stats->accepted.fetch_add(1);
            }
        }
        if (stats->measuring.load()) {
            stats->turns.fetch_add(1);
            stats->ready.fetch_add(ready);
            stats->busy_ns.fetch_add(
                std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - begin).count());
        }
    }
    for (const Conn& c : conns) close(c.fd);
}

// Closed loop: each client has one query outstanding; a new one follows each answer.
Result drive(bool use_server, int clients) {
    // Runs one server in its own thread and all clients in this one. Both server functions have
    // the same signature, so the flag just picks which to start.
    uint16_t port = 0;
    int listen_fd = listenLoopback(&port);
    TurnStats stats;
    std::thread server(use_server ? runServer : runBaseline, listen_fd, &stats);

    std::vector<int> socks;
    for (int i = 0; i < clients; ++i) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in to;
        memset(&to, 0, sizeof to);
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(s, reinterpret_cast<struct sockaddr*>(&to), sizeof to) != 0) {
            perror("connect");
            exit(1);
        }
        int one = 1;
        // Sends each small query at once instead of letting TCP hold it back to merge it with
        // later data.
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        socks.push_back(s);
    }
    auto deadline = Clock::now() + std::chrono::seconds(30);
    // Waits until every client is accepted, for at most 30 s, to keep the turns spent accepting
    // out of the figures.
    while (stats.accepted.load() < clients && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    const std::vector<uint8_t> query = versionQuery();
    // 30 + 6 + 17 = 53 bytes, the size versionAnswer produces.
    const size_t answer_size = 30 + 6 + strlen(kMtms) + 1;
    std::vector<size_t> pending(socks.size(), 0);
    std::vector<struct pollfd> fds(socks.size());
    for (size_t i = 0; i < socks.size(); ++i) {
        fds[i] = {socks[i], POLLIN, 0};
        // One query per client starts the loop; from here on each complete answer triggers the
        // next.
        send(socks[i], query.data(), query.size(), MSG_NOSIGNAL);
    }
    stats.measuring.store(true);
    long round_trips = 0;
    auto start = Clock::now();
    auto end = start + kWindow;
    while (Clock::now() < end && round_trips < kMaxRoundTrips) {
        if (poll(fds.data(), fds.size(), 100) <= 0) continue;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            uint8_t buffer[4096];
            ssize_t n = recv(socks[i], buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) continue;
            pending[i] += static_cast<size_t>(n);
            // An answer can arrive in pieces: 20 bytes and then 33 add up to 53, which counts as
            // one round trip.
            while (pending[i] >= answer_size) {
                pending[i] -= answer_size;
                ++round_trips;
                send(socks[i], query.data(), query.size(), MSG_NOSIGNAL);
            }
        }
    }
    // The real duration, because the loop can run past the window or stop early at the round-trip
    // bound.
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    stats.measuring.store(false);
    stats.stop.store(true);
    // The thread uses stats and listen_fd, so it must have ended before the totals are read, the
    // socket is closed and this function returns.
    server.join();
    for (int s : socks) close(s);
    close(listen_fd);

    Result r;
    r.round_trips_per_s = round_trips / seconds;
    long turns = stats.turns.load();
    // Without a measured turn both means stay 0, which main treats as no figure.
    if (turns > 0) {
        r.turn_us = stats.busy_ns.load() / 1000.0 / turns;
        r.ready_per_turn = static_cast<double>(stats.ready.load()) / turns;
    }
    return r;
}

}  // namespace

int main() {
    struct rlimit files;
    // Both ends of each connection live in this process, so 500 clients need about 1000
    // descriptors. The soft limit is raised to 4096, or to the hard limit if that is lower.
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 4096) {
        files.rlim_cur = files.rlim_max < 4096 ? files.rlim_max : 4096;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    HsMain::setKvoMTMS(kMtms);

    // The figures go to the real standard output; the server's trace goes to a file.
    FILE* report = fdopen(dup(STDOUT_FILENO), "w");
    char log_path[] = "/tmp/bench_local_clients_XXXXXX";
    int log_fd = mkstemp(log_path);
    if (report == nullptr || log_fd < 0) return 1;
    fflush(stdout);
    // Comes after the dup above, so report keeps the original output while everything printed
    // through stdout lands in the log.
    dup2(log_fd, STDOUT_FILENO);

    const int counts[] = {1, 50, 500};
    const uint32_t masks[] = {0, 3};
    fprintf(report, "%-9s %5s %8s %14s %14s %8s %12s %12s %14s\n", "server", "mask", "clients", "round trips/s",
            "baseline rt/s", "ratio", "turn us", "served/turn", "us per served");
    double per_served[2][3] = {};
    double ratio_50_mask0 = 0;
    for (int m = 0; m < 2; ++m) {
        for (int i = 0; i < 3; ++i) {
            // Set before drive() starts the server thread, so the whole measurement runs at one
            // mask.
            hs_util_trace_level = masks[m];
            // Empties the log and rewinds it before each pair of runs, so the trace does not grow
            // over the whole bench.
            if (ftruncate(log_fd, 0) != 0 || lseek(log_fd, 0, SEEK_SET) < 0) return 1;
            Result ours = drive(true, counts[i]);
            Result base = drive(false, counts[i]);
            double ratio = base.round_trips_per_s > 0 ? ours.round_trips_per_s / base.round_trips_per_s : 0;
            // A turn of 400 us that serves 50 connections costs 8 us for each.
            per_served[m][i] = ours.ready_per_turn > 0 ? ours.turn_us / ours.ready_per_turn : 0;
            if (masks[m] == 0 && counts[i] == 50) ratio_50_mask0 = ratio;
            fprintf(report, "%-9s %5u %8d %14.0f %14.0f %8.2f %12.1f %12.1f %14.2f\n", "ostrand", masks[m], counts[i],
                    ours.round_trips_per_s, base.round_trips_per_s, ratio, ours.turn_us, ours.ready_per_turn,
                    per_served[m][i]);
            fflush(report);
        }
    }
    fprintf(report, "\nthroughput at mask 0 with 50 clients: %.2fx the baseline (goal >= 0.50x): %s\n", ratio_50_mask0,
            ratio_50_mask0 >= 0.5 ? "met" : "MISSED");
    // Linear per-turn cost means a flat cost per served connection.
    double growth = per_served[0][1] > 0 ? per_served[0][2] / per_served[0][1] : 0;
    fprintf(report,
            "cost per served connection at mask 0, 500 vs 50 clients: %.2fx (goal <= 2.00x, per-turn cost at most "
            "linear): %s\n",
            growth, growth > 0 && growth <= 2.0 ? "met" : "MISSED");
    fflush(report);
    close(log_fd);
    unlink(log_path);
    // Missed goals are reported in the text only; the status stays 0.
    return 0;
}
