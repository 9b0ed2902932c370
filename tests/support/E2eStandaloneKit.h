// What end-to-end tests of a standalone console share: fake service
// processors as processes of their own inside the server's namespace, local
// clients connected from inside, and the server's configuration and checks.
//
// The fake is the test program run again: with HS_E2E_FAKE_SP set it serves
// one device instead of running tests (the check runs before main, in this
// kit's object, which every user of FakeHandle links). It records every frame
// it receives in a file and takes commands from a second one, so the test
// observes and steers it from outside.
#ifndef TESTS_E2E_STANDALONE_KIT_H
#define TESTS_E2E_STANDALONE_KIT_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "E2eHarness.h"
#include "HsTestClient.h"

constexpr uint32_t kPairSlp = 0x7000B;
constexpr uint32_t kPairVersion = 0x70002;
constexpr uint32_t kPairAuth = 0x77412;
constexpr uint32_t kPairLimits = 0x5000A;
constexpr uint32_t kPairPoll = 0x50009;  // the surveillance poll: set-polling-frequency
constexpr uint16_t kKelPort = 30000;

// Planted in configurations; must never reach a log, a dump or the output.
extern const char* const kPassword;
// Options of every configured service-processor line: no tty, replies time
// out after 120 s (above the largest clock jump a test makes while links must
// live), polls every 240 s, connects time out after 5 s.
extern const char* const kKelOptions;
// The same times alone, for a power-controller line or one with its own tty port.
extern const char* const kLinkTimes;
// The correlation token of the discovery probe (a version request).
constexpr uint32_t kProbeToken = 0x42424242;

struct FakeSetup {
    int octet = 2;
    uint16_t port = kKelPort;
    std::string mode = "raw";  // "raw" or "wirl"
    std::string dir;           // record and command files live here
    std::string name;          // prefix of this fake's files (empty: "sp<octet>")
    std::string password;      // required at login; empty accepts any
    uint16_t up_buffers = 4;
    std::string serial = "10ABCDE";  // in the SLP and the version reply
    int slp_delay_ms = 0;            // the SLP reply waits this long
    // A stream link on the same address (0: none): it answers virtual-serial
    // opens and closes and its partitions echo what is written to them.
    uint16_t stream_port = 0;
    bool power_controller = false;   // the fake's power-controller profile
};

// Commands a running fake takes from its command file, one per line:
//   "hold" / "answer"  switch the holding of pass-throughs
//   "holdlimits"       holds the implementation-limits reply with the pass-throughs
//   "release"          answers the held ones in arrival order
//   "close"            ends the connection (orderly)
//   "closemid N"       sends the first N bytes of a 40-byte frame, then closes
//   "badeye"           sends a whole frame whose eye-catcher is wrong
//   "oversize"         sends a header that announces 2 MiB
//   "undersize N"      sends a header that announces N bytes (below its own 24)
//   "silence" / "speak" stops / resumes answering anything (polls included)
//   "echo whole|split|off|spoof" how the stream link's partitions echo (whole by default)
//   "async P N"        sends an async of pair P (hex) with N payload bytes
//   "password P"       the next logins must give P (on the stream link too)
// Files it writes: "<name>.link" (connections accepted, "up" or "down"),
// "<name>.frames" and, with a stream link, "<name>.stream.frames"
// and "<name>.stream.data" (pair and payload in hex, a line per frame)
// (one line per frame received: pair and
// token in hex, payload size), "<name>.credits" (per pass-through target in
// hex, the most pass-throughs it ever had unanswered at once), "<name>.ready".

struct FakeFrame {
    uint32_t pair = 0;
    uint32_t token = 0;
    size_t size = 0;
};

// The test's handle on a fake process.
class FakeHandle {
public:
    FakeHandle(E2eServer& server, FakeSetup setup);
    ~FakeHandle();
    FakeHandle(const FakeHandle&) = delete;
    FakeHandle& operator=(const FakeHandle&) = delete;

    // Started by the namespace's script, before the server.
    void startBeforeServer();
    // Started from the test into the running namespace.
    bool startNow();
    void stop(int sig);
    // Returns once the fake has taken the command.
    bool command(const std::string& line);
    std::vector<FakeFrame> frames(bool stream = false) const;
    int count(uint32_t pair, bool stream = false) const;
    bool waitFor(uint32_t pair, int n = 1, bool stream = false) const;
    // The payloads of the stream link's frames of this pair, in arrival order.
    std::vector<std::vector<uint8_t>> streamPayloads(uint32_t pair) const;
    // Discovery probes answered so far (the fake answers them as version requests).
    int probes() const;
    // Command-link connections accepted so far, and whether one is open now.
    int connections() const;
    bool connected() const;
    void forgetFrames();
    // The most pass-throughs to this target unanswered at once (0: none seen).
    size_t maxOutstanding(uint16_t target) const;
    const FakeSetup& setup() const { return setup_; }

private:
    std::string path(const char* suffix) const;
    pid_t pidFromFile();

    E2eServer& server_;
    FakeSetup setup_;
    pid_t child_ = -1;
    pid_t ready_pid_ = -1;
    int commands_ = 0;
};

// A local client connected to 127.0.0.1:8877 from inside the server's
// namespace; connected() is false when the connect failed.
HsTestClient localClient(const E2eServer& server);

// The command vport the server gave the record of this address (0: none yet);
// kind "RLQ" for a power controller's record.
uint32_t vportOf(const E2eServer& server, const std::string& address, const char* kind = "KEL");
// The same, read from a server's log text (a lab console's).
uint32_t vportInLog(const std::string& log, const std::string& address, const char* kind = "KEL");

// A KEL message as a client writes it into a 0x50/0x60 pass-through.
std::vector<uint8_t> kelRequest(uint16_t target, uint16_t opcode, uint32_t token, size_t body);

// The network configuration: the console line and one "KEL " line each.
std::string netConfig(const std::string& vev_extra, const std::vector<std::string>& kel_lines);

std::string dataFile(const E2eServer& server, const char* name);

// What the sanitizers of an instrumented server or agent would have printed
// (the namespace's output and the agent's logs).
void expectNoSanitizerReport(const E2eServer& server);
// The text in none of the places the server and the agent write to: every
// generation of both logs, the server's dump, the namespace's output.
void expectNoSecret(const E2eServer& server, const std::string& secret);
// The same for the password planted in configurations.
void expectNoPassword(const E2eServer& server);

// Reads whatever is there; false once the server has closed the connection.
bool drainOpen(int fd);
// The version query answered: the server still serves this client.
bool versionAnswered(HsTestClient& client, uint16_t u);
// The fake, then the server with this network configuration, until the fake's link is up.
bool startLoggedIn(E2eServer& server, FakeHandle& fake, const std::string& net_config);
// A server with one raw fake whose link is up; the vport of its record.
uint32_t startWithOneLink(E2eServer& server, FakeHandle& fake);
// The uptime offset that puts the server's clock just short of `seconds`
// after an alarm armed, at offset `offset_then`, no later than `armed_seen`:
// the real time gone by since then is taken off, so a slow run never crosses it.
long offsetShortOf(long offset_then, long seconds, std::chrono::steady_clock::time_point armed_seen);

// The next frame of this major and minor, others skipped (state-change asyncs).
bool readAnswer(HsTestClient& client, uint8_t major, uint8_t minor, HsFrame& out, int timeout_ms = 10000);

#endif
