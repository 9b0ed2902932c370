// Local clients that push the real server to its limits: one that never reads
// its answers, and more connections than the server may hold descriptors.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "E2eHarness.h"
#include "E2eStandaloneKit.h"
#include "HsTestClient.h"
#include "TraceCapture.h"

namespace {

long statusKiB(pid_t pid, const char* field) {
    std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find(std::string("\n") + field);
    return at == std::string::npos ? -1 : atol(status.c_str() + at + 1 + strlen(field));
}

// User and system CPU of a process, in clock ticks.
long cpuTicks(pid_t pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t at = stat.rfind(')');
    if (at == std::string::npos) return -1;
    std::vector<std::string> fields;
    std::string field;
    for (size_t i = at + 2; i <= stat.size(); ++i) {
        if (i == stat.size() || stat[i] == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field.push_back(stat[i]);
        }
    }
    // utime and stime are fields 14 and 15; the list starts at field 3.
    return fields.size() > 12 ? atol(fields[11].c_str()) + atol(fields[12].c_str()) : -1;
}

HsFrame versionQuery(uint32_t i) {
    HsFrame q = HsFrame::request(0x10, 0x1D, 0x4003);
    q.u = static_cast<uint16_t>(i);
    memcpy(q.corr, &i, sizeof i);
    return q;
}

bool answered(E2eServer& server) {
    HsTestClient other = HsTestClient::adopt(server.openInside("127.0.0.1", 8877));
    if (!other.connected() || !other.send(versionQuery(7))) return false;
    HsFrame answer;
    return other.readFrame(answer, 10000) && answer.minor == 0x1E && answer.u == 7;
}

// 200 000 version queries from a client that reads nothing: the server stops
// reading it instead of keeping every answer, serves others meanwhile, and
// hands every answer over in order once the client reads again.
// Sends all of `all` on fd from a thread of its own, counting in `sent`.
std::thread flood(int fd, const std::vector<uint8_t>& all, std::atomic<size_t>& sent) {
    return std::thread([fd, &all, &sent] {
        while (sent < all.size()) {
            ssize_t n = send(fd, all.data() + sent, all.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<size_t>(n);
        }
    });
}

// Until neither the writer nor the server's memory moves for a second.
void waitUntilStill(pid_t server, const std::atomic<size_t>& sent) {
    size_t last_sent = 0;
    long last_rss = 0;
    for (int still = 0; still < 10;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        long rss = statusKiB(server, "VmRSS:");
        still = sent == last_sent && rss == last_rss ? still + 1 : 0;
        last_sent = sent;
        last_rss = rss;
    }
}

TEST(E2eLocalClientLimits, AClientThatDoesNotReadIsHeldBack) {
    E2E_REQUIRE_NAMESPACES();
    signal(SIGPIPE, SIG_IGN);
    E2eServer server(builtE2eBinaries());
    server.start({"run_kvo_only", "no_auto"});
    ASSERT_TRUE(server.waitReady()) << server.diagnostics();
    HsTestClient client = HsTestClient::adopt(server.openInside("127.0.0.1", 8877));
    ASSERT_TRUE(client.connected());
    // A small receive buffer, so the answers wait in the server, not in the kernel.
    int small = 4096;
    ASSERT_EQ(setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    ASSERT_TRUE(answered(server));
    const long rss_start = statusKiB(server.pid(), "VmRSS:");
    ASSERT_GT(rss_start, 0);

    constexpr uint32_t kQueries = 200000;
    std::vector<uint8_t> all;
    for (uint32_t i = 0; i < kQueries; ++i) {
        std::vector<uint8_t> one = versionQuery(i).encode();
        all.insert(all.end(), one.begin(), one.end());
    }
    std::atomic<size_t> sent{0};
    std::thread writer = flood(client.fd(), all, sent);
    waitUntilStill(server.pid(), sent);
    // The sanitizers' quarantine keeps freed answers resident: memory is measured in the plain build.
    const bool measure = HS_E2E_SANITIZED == 0;
    const long rss_held = statusKiB(server.pid(), "VmRSS:");
    if (measure) {
        EXPECT_LT(rss_held - rss_start, 16 * 1024) << "KiB at start " << rss_start << ", held " << rss_held;
    }
    EXPECT_TRUE(answered(server)) << server.diagnostics();

    // Reading again: every answer, in order.
    int large = 4 << 20;
    ASSERT_EQ(setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &large, sizeof large), 0);
    uint32_t next = 0;
    HsFrame answer;
    while (next < kQueries && client.readFrame(answer, 20000)) {
        uint32_t i;
        memcpy(&i, answer.corr, sizeof i);
        if (answer.minor != 0x1E || i != next || answer.u != static_cast<uint16_t>(next)) {
            ADD_FAILURE() << "answer " << i << " (minor 0x" << std::hex << int(answer.minor) << ") where "
                          << std::dec << next << " was due";
            break;
        }
        ++next;
    }
    writer.join();
    EXPECT_EQ(next, kQueries) << server.diagnostics();
    if (measure) {
        EXPECT_LT(statusKiB(server.pid(), "VmHWM:") - rss_start, 16 * 1024);
    }
    server.signal(SIGTERM);
    EXPECT_EQ(SIGTERM, server.waitExit());
}

// The same against a power controller: 20 000 pass-throughs from a client that
// reads nothing (their replies would take 80 MiB with their buffers). The
// server stops reading it rather than keep every reply,
// serves others meanwhile, and answers every request once the client reads
// again (a refusal, 0x75 with 1013, counts as its answer).
TEST(E2eLocalClientLimits, AClientThatDoesNotReadPowerControllerRepliesIsHeldBack) {
    E2E_REQUIRE_NAMESPACES();
    signal(SIGPIPE, SIG_IGN);
    E2eServer server(builtE2eBinaries());
    FakeSetup setup;
    setup.power_controller = true;
    FakeHandle fake(server, setup);
    ASSERT_TRUE(startLoggedIn(server, fake,
                              netConfig("", {}) + "RLQ 127.0.0.2 -msgtimeout=120 -pollfreq=240 -connecttimeout=5 -wirl=n\n"))
        << server.diagnostics();
    uint32_t vport = vportOf(server, "127.0.0.2", "RLQ");
    ASSERT_NE(vport, 0u) << server.diagnostics();
    HsTestClient client = localClient(server);
    ASSERT_TRUE(client.connected());
    int small = 4096;
    ASSERT_EQ(setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    ASSERT_TRUE(answered(server));
    const long rss_start = statusKiB(server.pid(), "VmRSS:");
    ASSERT_GT(rss_start, 0);

    constexpr uint32_t kRequests = 20000;
    std::vector<uint8_t> all;
    for (uint32_t i = 0; i < kRequests; ++i) {
        HsFrame request = HsFrame::request(0x50, 0x73, vport, kelRequest(0x0007, 0x0100, 0x7000 + i, 4));
        memcpy(request.corr, &i, sizeof i);
        std::vector<uint8_t> one = request.encode();
        all.insert(all.end(), one.begin(), one.end());
    }
    std::atomic<size_t> sent{0};
    std::thread writer = flood(client.fd(), all, sent);
    waitUntilStill(server.pid(), sent);
    const bool measure = HS_E2E_SANITIZED == 0;
    const long rss_held = statusKiB(server.pid(), "VmRSS:");
    if (measure) {
        EXPECT_LT(rss_held - rss_start, 16 * 1024) << "KiB at start " << rss_start << ", held " << rss_held;
    }
    EXPECT_TRUE(answered(server)) << server.diagnostics();

    int large = 4 << 20;
    ASSERT_EQ(setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &large, sizeof large), 0);
    std::vector<bool> seen(kRequests, false);
    uint32_t count = 0, refused = 0;
    HsFrame answer;
    while (count < kRequests && client.readFrame(answer, 20000)) {
        if (answer.major == 0xA0) continue;  // the link's state-change asyncs
        uint32_t i;
        memcpy(&i, answer.corr, sizeof i);
        bool refusal = answer.minor == 0x75 && answer.payloadWord(0) == 1013;
        if (answer.major != 0x50 || (answer.minor != 0x74 && !refusal) || i >= kRequests || seen[i]) {
            ADD_FAILURE() << "answer 0x" << std::hex << int(answer.major) << "/0x" << int(answer.minor) << std::dec
                          << " for request " << i;
            break;
        }
        seen[i] = true;
        refused += refusal ? 1 : 0;
        ++count;
    }
    writer.join();
    EXPECT_EQ(count, kRequests) << refused << " refused\n" << server.diagnostics();
    if (measure) {
        EXPECT_LT(statusKiB(server.pid(), "VmHWM:") - rss_start, 16 * 1024);
    }
    server.signal(SIGTERM);
    EXPECT_EQ(SIGTERM, server.waitExit());
    expectNoSanitizerReport(server);
}

// More connections than the descriptor limit allows: the listener leaves the
// readiness set instead of spinning, says so once, and serves a new client
// once others have gone.
TEST(E2eLocalClientLimits, DescriptorLimitDoesNotSpin) {
    E2E_REQUIRE_NAMESPACES();
    signal(SIGPIPE, SIG_IGN);
    E2eServer server(builtE2eBinaries());
    server.start({"run_kvo_only", "no_auto"});
    ASSERT_TRUE(server.waitReady()) << server.diagnostics();
    struct rlimit limit = {64, 64};
    ASSERT_EQ(prlimit(server.pid(), RLIMIT_NOFILE, &limit, nullptr), 0) << strerror(errno);

    // 200 connections: the first 60 made one by one, so the server reaches its
    // limit at once, the rest held by a child inside the namespace until it is killed.
    std::vector<int> first;
    for (int i = 0; i < 60; ++i) {
        int fd = server.openInside("127.0.0.1", 8877);
        ASSERT_GE(fd, 0);
        first.push_back(fd);
    }
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = server.forkInside([&] {
        close(ready[0]);
        std::vector<int> held;
        struct sockaddr_in to;
        memset(&to, 0, sizeof to);
        to.sin_family = AF_INET;
        to.sin_port = htons(8877);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < 140; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            if (fd < 0) return 1;
            connect(fd, reinterpret_cast<struct sockaddr*>(&to), sizeof to);
            held.push_back(fd);
        }
        if (write(ready[1], "r", 1) != 1) return 2;
        for (;;) pause();
    });
    ASSERT_GT(holder, 0);
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    ASSERT_TRUE(server.waitForLog("no new connection until one ends or a second has passed")) << server.diagnostics();

    const long ticks_per_second = sysconf(_SC_CLK_TCK);
    long before = cpuTicks(server.pid());
    std::this_thread::sleep_for(std::chrono::seconds(3));
    long used = cpuTicks(server.pid()) - before;
    EXPECT_LT(used, 3 * ticks_per_second * 5 / 100) << used << " ticks in 3 s";
    EXPECT_LE(server.countInLog("accept() on the local port"), 3) << server.diagnostics();

    kill(holder, SIGKILL);
    int status;
    waitpid(holder, &status, 0);
    for (int fd : first) close(fd);
    EXPECT_TRUE(server.waitUntil([&] { return answered(server); })) << server.diagnostics();
    server.signal(SIGTERM);
    EXPECT_EQ(SIGTERM, server.waitExit());
}

}  // namespace
