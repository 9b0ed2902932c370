// The multi-console lab: several real ostrand servers, each in a network
// namespace cN of its own (veth vcN inside, vbN on the bridge br0
// 10.77.0.254/24, lo up, 10.77.0.N/24) and a mount namespace set up as the
// end-to-end harness sets up its one server (folders bound on /opt and
// /var/plw, overlays on /var and /usr/bin, the preload shim with a control
// folder per console). The test process itself moves into private network
// and mount namespaces (with a tmpfs on /run for the named namespaces)
// before building any of it, so everything vanishes with the process. Fake
// peers are this process's own sockets on extra bridge addresses.
#ifndef TESTS_LAB_RUNNER_H
#define TESTS_LAB_RUNNER_H

#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "E2eHarness.h"
#include "FakePeer.h"
#include "HsTestClient.h"

// Whether this machine can hold the lab (root, ip, named network namespaces,
// veth, bridge, overlay); why not when it cannot.
bool labAvailable(std::string* why);

// Fails (under CI) or skips the current test when the lab cannot be built.
#define LAB_REQUIRE()                                            \
    do {                                                         \
        std::string lab_why_;                                    \
        if (!labAvailable(&lab_why_)) {                          \
            if (e2eMissingFails()) FAIL() << lab_why_;           \
            GTEST_SKIP() << lab_why_;                            \
        }                                                        \
    } while (0)

class Lab {
public:
    using Ms = std::chrono::milliseconds;
    static constexpr Ms kWait{20000};

    explicit Lab(E2eBinaries binaries);
    ~Lab();
    Lab(const Lab&) = delete;
    Lab& operator=(const Lab&) = delete;

    // Console n (1..9) at 10.77.0.n, with further addresses ("10.77.1.n/24")
    // on its veth; its ReNetConfig is peer_list.
    void addConsole(int n, const std::string& peer_list, const std::vector<std::string>& more = {});
    // An address of this process on the bridge, for fakes ("10.77.0.50/24").
    void addBridgeAddress(const std::string& cidr);
    // A file placed in console n's "/opt/plw/data" ("KvoNetConfig" replaces the one addConsole wrote).
    void placeDataFile(int n, const std::string& name, const std::string& content);
    // A fake peer at `source` (a bridge address) linked to console n: the
    // console's announcements up to its 0x82 read (a test failure otherwise).
    FakePeer linkFake(int n, const std::string& source, int receive_buffer = 0);
    // A command run inside cN's network namespace before it starts.
    void runInside(int n, const std::string& command);
    // Runs body on this thread inside cN's network namespace: the sockets it
    // opens (a fake device's listener on 127.0.0.x) stay there.
    void inNetwork(int n, const std::function<void()>& body);
    void start(int n);
    // After the console's server has ended (SIGKILL, SIGTERM): a new one on
    // the same folders (the server rotates its log as it starts, so wait
    // until it is ready before reading the log).
    void restart(int n);
    // The console answers a version query.
    bool waitReady(int n, Ms timeout = kWait);
    // A local client of console n (127.0.0.1:8877 inside cN).
    HsTestClient client(int n);

    std::string log(int n) const;
    int countInLog(int n, const std::string& needle) const;
    bool waitForLog(int n, const std::string& needle, int count = 1, Ms timeout = kWait) const;
    // The state dump after SIGUSR1 ("" on time-out).
    std::string dump(int n);
    // The server's pid as this process sees it (0 before it has started).
    pid_t serverPid(int n) const;
    void signal(int n, int sig);
    // SIGTERM, then the server's exit status (-1 on time-out).
    int stop(int n, Ms timeout = kWait);
    // The bridge side of console n's link down or up again.
    void setLink(int n, bool up);
    void setUptimeOffset(int n, long seconds);
    long sleepCount(int n) const;
    // What the sanitizers of instrumented servers printed, "" when nothing.
    std::string sanitizerReports() const;
    std::string diagnostics() const;

    static bool waitUntil(const std::function<bool()>& condition, Ms timeout = kWait);

private:
    struct Console {
        std::string root;
        pid_t pid = -1;  // the namespace's starter
        bool started = false;
    };
    std::string ctl(int n, const std::string& name) const { return consoles_.at(n).root + "/ctl/" + name; }
    std::string startScript(int n) const;
    void spawn(int n);

    E2eBinaries binaries_;
    std::string root_;
    std::map<int, Console> consoles_;
};

// The fixture of lab tests: MAKE_LAB() builds the lab (or skips, under CI
// fails), and at the end no console's server may have printed a sanitizer report.
class LabTestBase : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::unique_ptr<Lab> lab_;
};

#define MAKE_LAB()                                                 \
    do {                                                           \
        LAB_REQUIRE();                                             \
        lab_ = std::make_unique<Lab>(builtE2eBinaries());          \
    } while (0)

// One record of console n's global address answer (0x10/0x27): this console
// first, then its peers; empty when it does not answer.
struct LabPeerState {
    uint8_t state = 0xFF;
    uint32_t address = 0;
    std::string mtms;
    std::string kvo;
    std::string udr;
    std::string traz;
};
std::vector<LabPeerState> labGlobalIps(Lab& lab, int n);
// Console n shows the peer at this address (host order) linked.
bool labPeerUp(Lab& lab, int n, uint32_t address);

#endif
