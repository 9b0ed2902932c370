// A standalone console with configured service processors, end to end: the
// real server in its namespace, each fake service processor a process of its
// own inside that namespace, and local clients connected from inside.
//
// The fake is this test program run again: with HS_E2E_FAKE_SP set it serves
// one device instead of running tests. It records every frame it receives in
// a file and takes commands from a second one, so the test observes and
// steers it from outside.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <poll.h>
#include <random>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "E2eHarness.h"
#include "FakeServiceProcessor.h"
#include "HsTestClient.h"
#include "TraceCapture.h"

namespace {

constexpr uint32_t kPairSlp = 0x7000B;
constexpr uint32_t kPairVersion = 0x70002;
constexpr uint32_t kPairAuth = 0x77412;
constexpr uint32_t kPairLimits = 0x5000A;
constexpr uint16_t kKelPort = 30000;

const char* const kPassword = "Pl4ntedPw";

// ---- The fake as a process ----

struct FakeSetup {
    int octet = 2;
    uint16_t port = kKelPort;
    std::string mode = "raw";
    std::string dir;        // record and command files live here
    std::string name;       // prefix of this fake's files
    std::string password;   // required at login; empty accepts any
    uint16_t up_buffers = 4;
};
// Commands a running fake takes from its command file, one per line:
// "hold" and "answer" switch the holding of pass-throughs, "release"
// answers the held ones, "close" ends the connection.

std::string encodeSetup(const FakeSetup& s) {
    std::ostringstream out;
    out << s.octet << ' ' << s.port << ' ' << s.mode << ' ' << s.dir << ' ' << s.name << ' ' << s.up_buffers << ' '
        << (s.password.empty() ? "-" : s.password);
    return out.str();
}

bool decodeSetup(const std::string& text, FakeSetup& s) {
    std::istringstream in(text);
    std::string password;
    if (!(in >> s.octet >> s.port >> s.mode >> s.dir >> s.name >> s.up_buffers >> password)) return false;
    s.password = password == "-" ? "" : password;
    return true;
}

void writeAtomically(const std::string& path, const std::string& text) {
    std::string tmp = path + ".tmp";
    writeFile(tmp, text);
    rename(tmp.c_str(), path.c_str());
}

// Serves one device until SIGTERM. Writes "<name>.frames" (one line per
// frame: pair and token in hex, payload size) and "<name>.ready" (the pid as
// the host sees it); runs the lines that appear in "<name>.cmd".
int runFake(const FakeSetup& setup) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    FakeServiceProcessor::Mode mode =
        setup.mode == "wirl" ? FakeServiceProcessor::Mode::Wirl : FakeServiceProcessor::Mode::Raw;
    FakeServiceProcessor sp(setup.octet, mode, setup.port);
    sp.script([&](SpScript& s) {
        s.up_buffers = setup.up_buffers;
        if (!setup.password.empty()) {
            s.auth = SpScript::Auth::RequirePassword;
            s.expected_password = setup.password;
        }
    });
    const std::string base = setup.dir + "/" + setup.name;
    char self[64];
    ssize_t n = readlink("/proc/self", self, sizeof self - 1);
    self[n > 0 ? n : 0] = '\0';
    writeAtomically(base + ".ready", std::string(self) + "\n");
    size_t recorded = 0;
    size_t commands_done = 0;
    struct timespec step = {0, 5 * 1000 * 1000};
    for (;;) {
        if (sigtimedwait(&stop, nullptr, &step) > 0) break;
        std::vector<SpFrame> frames = sp.frames();
        if (frames.size() != recorded) {
            std::ostringstream out;
            for (const SpFrame& f : frames) {
                char line[64];
                snprintf(line, sizeof line, "%08x %08x %zu\n", f.pair(), f.token, f.payload.size());
                out << line;
            }
            writeAtomically(base + ".frames", out.str());
            recorded = frames.size();
        }
        std::istringstream cmds(readFile(base + ".cmd"));
        std::string cmd;
        size_t index = 0;
        while (std::getline(cmds, cmd)) {
            if (index++ < commands_done) continue;
            ++commands_done;
            if (cmd == "close") sp.closeConnection();
            if (cmd == "hold") sp.script([](SpScript& s) { s.hold_pass_throughs = true; });
            if (cmd == "answer") sp.script([](SpScript& s) { s.hold_pass_throughs = false; });
            if (cmd == "release") sp.releaseHeld();
            writeAtomically(base + ".done", std::to_string(commands_done) + "\n");
        }
    }
    return 0;
}

// Runs before main: a process started as a fake never reaches the tests.
const bool g_fake_checked = [] {
    const char* setup_text = getenv("HS_E2E_FAKE_SP");
    if (setup_text == nullptr) return false;
    FakeSetup setup;
    if (!decodeSetup(setup_text, setup)) _exit(2);
    int rc = 1;
    try {
        rc = runFake(setup);
    } catch (std::exception& e) {
        fprintf(stderr, "fake: %s\n", e.what());
    }
    fflush(stdout);
    _exit(rc);
}();

std::string selfPath() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    path[n > 0 ? n : 0] = '\0';
    return path;
}

struct FakeFrame {
    uint32_t pair = 0;
    uint32_t token = 0;
    size_t size = 0;
};

// The test's handle on a fake process.
class FakeHandle {
public:
    FakeHandle(E2eServer& server, FakeSetup setup) : server_(server), setup_(std::move(setup)) {
        setup_.dir = server.root() + "/ctl";
    }
    ~FakeHandle() { stop(SIGKILL); }

    // Started by the namespace's script, before the server.
    void startBeforeServer() {
        server_.runBeforeServer("HS_E2E_FAKE_SP='" + encodeSetup(setup_) + "' exec '" + selfPath() + "'",
                                setup_.name + ".ready");
    }
    // Started from the test into the running namespace.
    bool startNow() {
        unlink(path(".ready").c_str());
        unlink(path(".cmd").c_str());
        unlink(path(".frames").c_str());
        unlink(path(".done").c_str());
        commands_ = 0;
        FakeSetup setup = setup_;
        child_ = server_.forkInside([setup] { return runFake(setup); });
        return child_ > 0 && server_.waitUntil([&] { return fileExists(path(".ready")); });
    }
    void stop(int sig) {
        pid_t pid = pid_from_file();
        if (pid > 0) kill(pid, sig);
        if (child_ > 0) {
            int status;
            while (waitpid(child_, &status, 0) < 0 && errno == EINTR) {
            }
            child_ = -1;
        }
        unlink(path(".ready").c_str());
        ready_pid_ = -1;
    }
    // Returns once the fake has taken the command.
    bool command(const std::string& line) {
        std::ofstream(path(".cmd"), std::ios::app) << line << "\n";
        ++commands_;
        return server_.waitUntil([&] { return atoi(readFile(path(".done")).c_str()) >= commands_; });
    }
    std::vector<FakeFrame> frames() const {
        std::vector<FakeFrame> out;
        std::istringstream in(readFile(path(".frames")));
        FakeFrame f;
        while (in >> std::hex >> f.pair >> f.token >> std::dec >> f.size) out.push_back(f);
        return out;
    }
    int count(uint32_t pair) const {
        int n = 0;
        for (const FakeFrame& f : frames()) n += f.pair == pair;
        return n;
    }
    bool waitFor(uint32_t pair, int n = 1) const {
        return server_.waitUntil([&] { return count(pair) >= n; });
    }
    void forgetFrames() { unlink(path(".frames").c_str()); }

private:
    std::string path(const char* suffix) const { return setup_.dir + "/" + setup_.name + suffix; }
    pid_t pid_from_file() {
        if (ready_pid_ <= 0) ready_pid_ = static_cast<pid_t>(atol(readFile(path(".ready")).c_str()));
        return ready_pid_;
    }

    E2eServer& server_;
    FakeSetup setup_;
    pid_t child_ = -1;
    pid_t ready_pid_ = -1;
    int commands_ = 0;
};

// A TCP connection made inside the server's network namespace, handed back.
int connectInside(E2eServer& server, const char* address, uint16_t port) {
    int channel[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) return -1;
    pid_t child = server.forkInside([&]() -> int {
        close(channel[0]);
        int s = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in to;
        memset(&to, 0, sizeof to);
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        inet_pton(AF_INET, address, &to.sin_addr);
        if (s < 0 || connect(s, reinterpret_cast<struct sockaddr*>(&to), sizeof to) != 0) return 4;
        char byte = 'f';
        struct iovec iov = {&byte, 1};
        char control[CMSG_SPACE(sizeof(int))];
        memset(control, 0, sizeof control);
        struct msghdr msg;
        memset(&msg, 0, sizeof msg);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        struct cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(cm), &s, sizeof s);
        return sendmsg(channel[1], &msg, 0) == 1 ? 0 : 5;
    });
    close(channel[1]);
    int fd = -1;
    if (child > 0) {
        char byte = 0;
        struct iovec iov = {&byte, 1};
        char control[CMSG_SPACE(sizeof(int))];
        struct msghdr msg;
        memset(&msg, 0, sizeof msg);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        if (recvmsg(channel[0], &msg, 0) == 1) {
            struct cmsghdr* cm = CMSG_FIRSTHDR(&msg);
            if (cm != nullptr && cm->cmsg_type == SCM_RIGHTS) memcpy(&fd, CMSG_DATA(cm), sizeof fd);
        }
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    close(channel[0]);
    return fd;
}

// The command vport the server gave the record of this address.
uint32_t vportOf(const E2eServer& server, const std::string& address) {
    std::string needle = "KEL addr(" + address + "), port(";
    std::string log = server.log();
    size_t at = log.find(needle);
    if (at == std::string::npos) return 0;
    size_t v = log.find("vport(", at);
    if (v == std::string::npos) return 0;
    return static_cast<uint32_t>(strtoul(log.c_str() + v + 6, nullptr, 10));
}

// A KEL message as a client writes it into a 0x50/0x60 pass-through.
std::vector<uint8_t> kelRequest(uint16_t target, uint16_t opcode, uint32_t token, size_t body) {
    size_t padded = body < 16 ? 16 : body;
    uint32_t total = static_cast<uint32_t>(24 + padded);
    std::vector<uint8_t> k = {0xDE, 0xCA, 0xFF, 0x00,
                              static_cast<uint8_t>(total >> 24), static_cast<uint8_t>(total >> 16),
                              static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total),
                              static_cast<uint8_t>(token >> 24), static_cast<uint8_t>(token >> 16),
                              static_cast<uint8_t>(token >> 8), static_cast<uint8_t>(token),
                              static_cast<uint8_t>(target >> 8), static_cast<uint8_t>(target),
                              0x08, static_cast<uint8_t>(padded - body),
                              0, 0, 0, 0,
                              static_cast<uint8_t>(opcode >> 8), static_cast<uint8_t>(opcode), 0, 0};
    for (size_t i = 0; i < padded; ++i) k.push_back(i < body ? static_cast<uint8_t>(0xA0 + i) : 0);
    return k;
}

std::string netConfig(const std::string& vev_extra, const std::vector<std::string>& kel_lines) {
    std::string text = "VEV -mtms=TEST-CON*0001" + vev_extra + "\n";
    for (const std::string& l : kel_lines) text += "KEL " + l + "\n";
    return text;
}

const char* const kKelOptions = " -ttyport=0 -msgtimeout=30 -pollfreq=60 -connecttimeout=5";

std::string dataFile(const E2eServer& server, const char* name) {
    return readFile(server.root() + "/opt/plw/data/" + name);
}

}  // namespace

// What the sanitizers of an instrumented server would have printed.
void expectNoSanitizerReport(const E2eServer& server) {
    std::string out = readFile(server.root() + "/ctl/outer.log") + readFile(server.root() + "/ctl/background.log");
    for (const char* mark : {"AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer", "runtime error:"})
        EXPECT_EQ(out.find(mark), std::string::npos) << out;
}

// Every place the server writes to that a planted password must never reach.
void expectNoPassword(const E2eServer& server) {
    std::vector<std::string> places = {server.logPath(0), server.logPath(1), server.logPath(2), server.dumpPath(),
                                       server.root() + "/ctl/outer.log"};
    for (const std::string& place : places) EXPECT_EQ(readFile(place).find(kPassword), std::string::npos) << place;
}

class E2eStandaloneLink : public ::testing::TestWithParam<const char*> {};

// One service processor, raw or through the stand-in: login with the planted
// password, the file rewritten with a token, a pass-through and back, a lost
// link recovered after the 20 s retry; a restart logs in from the token.
TEST_P(E2eStandaloneLink, LogsInPassesThroughReconnectsAndRestartsFromToken) {
    E2E_REQUIRE_NAMESPACES();
    const std::string mode = GetParam();
    const std::string wirl = mode == "wirl" ? "y" : "n";
    E2eServer server(builtE2eBinaries());
    FakeSetup setup;
    setup.octet = 2;
    setup.name = "sp2";
    setup.mode = mode;
    setup.password = kPassword;
    FakeHandle fake(server, setup);
    fake.startBeforeServer();
    server.placeDataFile("KvoNetConfig",
                         netConfig(" -nocrypt", {std::string("127.0.0.2") + kKelOptions + " -wirl=" + wirl +
                                                 " -authtok=" + kPassword}));
    server.start({"run_kvo_only", "no_auto"});
    ASSERT_TRUE(server.waitReady()) << server.diagnostics();

    // The handshake in order, the login with the planted password.
    ASSERT_TRUE(fake.waitFor(kPairLimits)) << server.diagnostics();
    std::vector<FakeFrame> frames = fake.frames();
    ASSERT_GE(frames.size(), 4u);
    EXPECT_EQ(frames[0].pair, kPairSlp);
    EXPECT_EQ(frames[1].pair, kPairVersion);
    EXPECT_EQ(frames[2].pair, kPairAuth);
    EXPECT_EQ(frames[3].pair, kPairLimits);

    // The clear password became a token.
    ASSERT_TRUE(server.waitUntil([&] { return dataFile(server, "KvoNetConfig").find("-authtok=00") != std::string::npos; }))
        << dataFile(server, "KvoNetConfig");
    std::string config = dataFile(server, "KvoNetConfig");
    EXPECT_EQ(config.find(kPassword), std::string::npos) << config;
    EXPECT_EQ(config.find("-nocrypt"), std::string::npos) << config;
    // The writer puts a blank after the keyword and one before each option.
    EXPECT_EQ(config.rfind("VEV  -mtms=TEST-CON*0001 ", 0), 0u) << config;

    uint32_t vport = vportOf(server, "127.0.0.2");
    ASSERT_NE(vport, 0u) << server.diagnostics();

    // A pass-through reaches the fake and its reply comes back to the client.
    int fd = connectInside(server, "127.0.0.1", 8877);
    ASSERT_GE(fd, 0) << server.diagnostics();
    HsTestClient client = HsTestClient::adopt(fd);
    size_t before = fake.frames().size();
    HsFrame request = HsFrame::request(0x50, 0x60, vport, kelRequest(0x0007, 0x0100, 0x11223344, 4));
    for (int i = 0; i < 16; ++i) request.corr[i] = static_cast<uint8_t>(0xC0 + i);
    ASSERT_TRUE(server.waitUntil([&] {
        // The link may still be finishing its start-up: a 1013 means "not yet".
        if (!client.send(request)) return false;
        HsFrame reply;
        if (!client.readFrame(reply, 5000)) return false;
        if (reply.minor == 0x62) return false;
        EXPECT_EQ(reply.major, 0x50);
        EXPECT_EQ(reply.minor, 0x61);
        EXPECT_EQ(reply.vport, vport);
        EXPECT_EQ(memcmp(reply.corr, request.corr, 16), 0);
        EXPECT_EQ(reply.length, reply.payload.size());
        EXPECT_GE(reply.payload.size(), 24u + 8u);
        if (reply.payload.size() >= 32) {
            EXPECT_EQ(reply.payload[12], 0x00);
            EXPECT_EQ(reply.payload[13], 0x07);
            EXPECT_EQ(reply.payload[14] & 0x40, 0x40);
            EXPECT_EQ(reply.payload[20], 0x01);
            EXPECT_EQ(reply.payload[21], 0x00);
            EXPECT_EQ(std::vector<uint8_t>(reply.payload.begin() + 24, reply.payload.begin() + 32),
                      (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7}));
        }
        return true;
    })) << server.diagnostics();
    EXPECT_TRUE(server.waitUntil([&] {
        std::vector<FakeFrame> after = fake.frames();
        for (size_t i = before; i < after.size(); ++i)
            if (after[i].pair == 0x00070100u && after[i].token != 0x11223344u) return true;
        return false;
    })) << "the pass-through reached the fake with a token of the link's own";

    // The fake goes away: the link goes down and waits 20 s before the retry.
    int retries_before = server.countInLog("KZTVFCLT: Setting alarm to retry in 20.00 seconds");
    fake.stop(SIGKILL);
    ASSERT_TRUE(server.waitForLog("KZTVFCLT: Setting alarm to retry in 20.00 seconds", retries_before + 1))
        << server.diagnostics();
    FakeHandle again(server, setup);
    ASSERT_TRUE(again.startNow()) << server.diagnostics();
    usleep(300 * 1000);  // several turns of the loop: nothing may connect before the 20 s
    EXPECT_TRUE(again.frames().empty()) << server.diagnostics();
    server.setUptimeOffset(21);
    ASSERT_TRUE(again.waitFor(kPairLimits)) << server.diagnostics();
    // The first SLP reply set the slot: the new link starts with the version.
    std::vector<FakeFrame> second = again.frames();
    ASSERT_GE(second.size(), 3u);
    EXPECT_EQ(second[0].pair, kPairVersion);
    EXPECT_EQ(second[1].pair, kPairAuth);
    EXPECT_EQ(second[2].pair, kPairLimits);

    EXPECT_FALSE(server.requestDump().empty());
    server.signal(SIGTERM);
    EXPECT_EQ(SIGTERM, server.waitExit());
    again.stop(SIGTERM);
    expectNoPassword(server);

    // A second server reads the token back and logs in with the same password
    // (the fake refuses any other).
    std::string rewritten = dataFile(server, "KvoNetConfig");
    E2eServer restarted(builtE2eBinaries());
    FakeHandle fake2(restarted, setup);
    fake2.startBeforeServer();
    restarted.placeDataFile("KvoNetConfig", rewritten);
    restarted.start({"run_kvo_only", "no_auto"});
    ASSERT_TRUE(restarted.waitReady()) << restarted.diagnostics();
    ASSERT_TRUE(fake2.waitFor(kPairLimits)) << restarted.diagnostics();
    std::vector<FakeFrame> third = fake2.frames();
    ASSERT_GE(third.size(), 3u);
    // The slot came back from the file: no SLP query this time.
    EXPECT_EQ(third[0].pair, kPairVersion);
    EXPECT_EQ(third[1].pair, kPairAuth);
    EXPECT_EQ(third[2].pair, kPairLimits);
    EXPECT_TRUE(restarted.waitForLog("LINE_UP(0x0)")) << restarted.diagnostics();
    EXPECT_EQ(dataFile(restarted, "KvoNetConfig").find(kPassword), std::string::npos);
    restarted.signal(SIGTERM);
    EXPECT_EQ(SIGTERM, restarted.waitExit());
    expectNoPassword(restarted);
    expectNoSanitizerReport(server);
    expectNoSanitizerReport(restarted);
}

INSTANTIATE_TEST_SUITE_P(Framing, E2eStandaloneLink, ::testing::Values("raw", "wirl"));

namespace {

// Reads whatever is there; false once the server has closed the connection.
bool drainOpen(int fd) {
    uint8_t buffer[65536];
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n == 0) return false;
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
}

// The version query answered: the server still serves this client.
bool versionAnswered(HsTestClient& client, uint16_t u) {
    HsFrame query = HsFrame::request(0x10, 0x1D, 0x4003);
    query.u = u;
    if (!client.send(query)) return false;
    HsFrame answer;
    while (client.readFrame(answer, 5000)) {
        if (answer.major == 0x10 && answer.minor == 0x1E && answer.u == u) return true;
    }
    return false;
}

// A server with one raw fake whose link is up; the vport of its record.
uint32_t startWithOneLink(E2eServer& server, FakeHandle& fake) {
    fake.startBeforeServer();
    server.placeDataFile("KvoNetConfig", netConfig("", {std::string("127.0.0.2") + kKelOptions + " -wirl=n"}));
    server.start({"run_kvo_only", "no_auto"});
    if (!server.waitReady() || !fake.waitFor(kPairLimits) || !server.waitForLog("=> LINE_UP(0x0)")) return 0;
    return vportOf(server, "127.0.0.2");
}

}  // namespace

// A client that goes with pass-throughs in flight: their replies are dropped,
// the link and the server carry on, and the next client is served.
TEST(E2eStandaloneHostile, ClientGoneWithRequestsInFlight) {
    E2E_REQUIRE_NAMESPACES();
    signal(SIGPIPE, SIG_IGN);
    E2eServer server(builtE2eBinaries());
    FakeSetup setup;
    setup.name = "sp2";
    FakeHandle fake(server, setup);
    uint32_t vport = startWithOneLink(server, fake);
    ASSERT_NE(vport, 0u) << server.diagnostics();

    ASSERT_TRUE(fake.command("hold"));
    {
        int fd = connectInside(server, "127.0.0.1", 8877);
        ASSERT_GE(fd, 0);
        HsTestClient gone = HsTestClient::adopt(fd);
        for (uint32_t i = 0; i < 3; ++i) {
            HsFrame request = HsFrame::request(0x50, 0x60, vport, kelRequest(0x0007, 0x0100, 0x100 + i, 4));
            request.corr[0] = static_cast<uint8_t>(i);
            ASSERT_TRUE(gone.send(request));
        }
        ASSERT_TRUE(server.waitUntil([&] { return fake.count(0x00070100u) >= 3; })) << server.diagnostics();
        gone.close();
    }
    ASSERT_TRUE(server.waitForLog("HsClient::~HsClient() run for client_id = ")) << server.diagnostics();
    ASSERT_TRUE(fake.command("answer"));
    ASSERT_TRUE(fake.command("release"));
    EXPECT_TRUE(server.waitForLog("dropped a Message to a missing Client(id = ", 3)) << server.diagnostics();

    int fd = connectInside(server, "127.0.0.1", 8877);
    ASSERT_GE(fd, 0);
    HsTestClient next = HsTestClient::adopt(fd);
    HsFrame request = HsFrame::request(0x50, 0x60, vport, kelRequest(0x0007, 0x0101, 0x200, 4));
    for (int i = 0; i < 16; ++i) request.corr[i] = static_cast<uint8_t>(0x70 + i);
    ASSERT_TRUE(next.send(request));
    HsFrame reply;
    ASSERT_TRUE(next.readFrame(reply, 10000)) << server.diagnostics();
    // Only its own reply: none of the three held for the client that went.
    EXPECT_EQ(reply.minor, 0x61);
    EXPECT_EQ(memcmp(reply.corr, request.corr, 16), 0);
    ASSERT_GE(reply.payload.size(), 24u);
    EXPECT_EQ(reply.payload[21], 0x01);
    EXPECT_TRUE(next.readAvailable(300).empty());
    EXPECT_TRUE(versionAnswered(next, 7));
    EXPECT_EQ(1, server.liveServerProcesses());
    server.signal(SIGTERM);
    EXPECT_EQ(SIGTERM, server.waitExit());
    expectNoSanitizerReport(server);
}

// A bounded run of random, malformed and truncated frames from one client
// while a second, well-behaved client keeps being answered.
TEST(E2eStandaloneHostile, RandomFramesLeaveTheServerServing) {
    E2E_REQUIRE_NAMESPACES();
    signal(SIGPIPE, SIG_IGN);
    E2eServer server(builtE2eBinaries());
    FakeSetup setup;
    setup.name = "sp2";
    FakeHandle fake(server, setup);
    uint32_t vport = startWithOneLink(server, fake);
    ASSERT_NE(vport, 0u) << server.diagnostics();

    int good_fd = connectInside(server, "127.0.0.1", 8877);
    ASSERT_GE(good_fd, 0);
    HsTestClient good = HsTestClient::adopt(good_fd);
    ASSERT_TRUE(versionAnswered(good, 1));

    // Majors the dispatcher knows, and the requests that would take the links
    // down for every client (reset, remove, disconnect-all), which are
    // legitimate and covered elsewhere.
    const uint8_t majors[] = {0x10, 0x20, 0x40, 0x50, 0x60, 0x80, 0x90, 0xA0, 0x33, 0x00, 0xFF};
    std::mt19937 random(9);
    auto byte = [&] { return static_cast<uint8_t>(random() & 0xFF); };
    std::unique_ptr<HsTestClient> bad;
    int reconnects = 0;
    for (int round = 0; round < 400; ++round) {
        if (!bad || !drainOpen(bad->fd())) {
            int fd = connectInside(server, "127.0.0.1", 8877);
            ASSERT_GE(fd, 0) << "round " << round << server.diagnostics();
            bad.reset(new HsTestClient(HsTestClient::adopt(fd)));
            ++reconnects;
        }
        std::vector<uint8_t> bytes;
        int kind = static_cast<int>(random() % 4);
        if (kind == 0) {
            size_t n = 1 + random() % 100;
            for (size_t i = 0; i < n; ++i) bytes.push_back(byte());
        } else {
            uint8_t major = majors[random() % sizeof majors];
            uint8_t minor = byte();
            if (major == 0x50 && (minor == 0x69 || minor == 0x70 || minor == 0x7C)) minor = 0x60;
            uint32_t port = random() % 3 == 0 ? vport : static_cast<uint32_t>(random());
            std::vector<uint8_t> payload(random() % 64);
            for (uint8_t& b : payload) b = byte();
            if (major == 0x50 && minor == 0x60 && random() % 2 == 0) payload = kelRequest(byte(), byte(), random(), 4);
            HsFrame frame = HsFrame::request(major, minor, port, payload);
            frame.u = static_cast<uint16_t>(random() % 3);
            if (kind == 1) frame.length = static_cast<uint16_t>(random());
            bytes = frame.encode(kind == 1);
            if (kind == 3) bytes.resize(random() % bytes.size());
        }
        bad->sendBytes(bytes);
        if (kind == 3) bad.reset();
        if (round % 50 == 49) {
            good.readAvailable(0);
            ASSERT_TRUE(versionAnswered(good, static_cast<uint16_t>(round))) << "round " << round
                                                                             << server.diagnostics();
        }
    }
    bad.reset();
    EXPECT_TRUE(versionAnswered(good, 999)) << server.diagnostics();
    // The link still carries pass-throughs.
    HsFrame request = HsFrame::request(0x50, 0x60, vport, kelRequest(0x0007, 0x0102, 0x300, 4));
    request.corr[15] = 0x5A;
    good.readAvailable(0);
    ASSERT_TRUE(good.send(request));
    HsFrame reply;
    bool answered = false;
    while (!answered && good.readFrame(reply, 10000)) answered = reply.major == 0x50 && reply.corr[15] == 0x5A;
    EXPECT_TRUE(answered) << server.diagnostics();
    EXPECT_EQ(reply.minor, 0x61);
    EXPECT_EQ(1, server.liveServerProcesses());
    EXPECT_GT(reconnects, 1);
    server.signal(SIGTERM);
    EXPECT_EQ(SIGTERM, server.waitExit());
    expectNoSanitizerReport(server);
}

namespace {

// The next frame of this major and minor, others skipped (state-change asyncs).
bool readAnswer(HsTestClient& client, uint8_t major, uint8_t minor, HsFrame& out, int timeout_ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (!client.readFrame(out, 1000)) continue;
        if (out.major == major && out.minor == minor) return true;
    }
    return false;
}

}  // namespace

// Reset brings the link back through a new handshake; remove ends it for good
// and takes its line out of the file.
TEST(E2eStandaloneRequests, ResetThenRemove) {
    E2E_REQUIRE_NAMESPACES();
    signal(SIGPIPE, SIG_IGN);
    E2eServer server(builtE2eBinaries());
    FakeSetup setup;
    setup.name = "sp2";
    FakeHandle fake(server, setup);
    uint32_t vport = startWithOneLink(server, fake);
    ASSERT_NE(vport, 0u) << server.diagnostics();
    int fd = connectInside(server, "127.0.0.1", 8877);
    ASSERT_GE(fd, 0);
    HsTestClient client = HsTestClient::adopt(fd);

    HsFrame reset = HsFrame::request(0x50, 0x69, vport, {1, 0, 0, 0});
    ASSERT_TRUE(client.send(reset));
    HsFrame answer;
    ASSERT_TRUE(readAnswer(client, 0x50, 0x6A, answer)) << server.diagnostics();
    EXPECT_EQ(memcmp(answer.corr, reset.corr, 16), 0);
    server.setUptimeOffset(21);
    ASSERT_TRUE(fake.waitFor(kPairLimits, 2)) << server.diagnostics();
    ASSERT_TRUE(server.waitForLog("=> LINE_UP(0x0)", 2)) << server.diagnostics();

    HsFrame remove = HsFrame::request(0x50, 0x69, vport, {2, 0, 0, 0});
    remove.corr[0] = 0x99;
    ASSERT_TRUE(client.send(remove));
    ASSERT_TRUE(readAnswer(client, 0x50, 0x6A, answer)) << server.diagnostics();
    EXPECT_EQ(answer.corr[0], 0x99);
    ASSERT_TRUE(server.waitUntil([&] { return dataFile(server, "KvoNetConfig").find("KEL ") == std::string::npos; }))
        << dataFile(server, "KvoNetConfig");
    // Gone for good: no retry, whatever the clock does.
    usleep(100 * 1000);  // the fake records what it got every few milliseconds
    size_t frames = fake.frames().size();
    server.setUptimeOffset(100);
    usleep(500 * 1000);
    EXPECT_EQ(fake.frames().size(), frames);
    EXPECT_TRUE(versionAnswered(client, 3));
    server.signal(SIGTERM);
    EXPECT_EQ(SIGTERM, server.waitExit());
    expectNoSanitizerReport(server);
}

// "Temporarily disconnect all": answered 0x71 once every link is gone, then
// the server stays in stasis and connects nothing.
TEST(E2eStandaloneRequests, TemporaryDisconnectAllEndsInStasis) {
    E2E_REQUIRE_NAMESPACES();
    signal(SIGPIPE, SIG_IGN);
    E2eServer server(builtE2eBinaries());
    FakeSetup setup;
    setup.name = "sp2";
    FakeHandle fake(server, setup);
    uint32_t vport = startWithOneLink(server, fake);
    ASSERT_NE(vport, 0u) << server.diagnostics();
    int fd = connectInside(server, "127.0.0.1", 8877);
    ASSERT_GE(fd, 0);
    HsTestClient client = HsTestClient::adopt(fd);

    HsFrame request = HsFrame::request(0x50, 0x70, 0x4003);
    request.corr[3] = 0x3C;
    ASSERT_TRUE(client.send(request));
    HsFrame answer;
    ASSERT_TRUE(readAnswer(client, 0x50, 0x71, answer)) << server.diagnostics();
    EXPECT_EQ(answer.corr[3], 0x3C);
    EXPECT_TRUE(server.waitForLog("All KELs & RLDs temporarily disconnected, \t\tentering stasis.")) << server.diagnostics();
    usleep(100 * 1000);  // the fake records what it got every few milliseconds
    size_t frames = fake.frames().size();
    server.setUptimeOffset(45);
    usleep(500 * 1000);
    EXPECT_EQ(fake.frames().size(), frames) << "no reconnect in stasis: 0x" << std::hex << fake.frames().back().pair;
    EXPECT_TRUE(versionAnswered(client, 4));
    server.signal(SIGTERM);
    EXPECT_EQ(SIGTERM, server.waitExit());
    expectNoSanitizerReport(server);
}
