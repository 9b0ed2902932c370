// Runs the real ostrand isolated: private mount, network and pid namespaces
// (user namespace too when not root), loopback up, a per-test folder bound on
// /opt and on /var/plw, an overlay on /usr/bin for the fake platform commands.
// The test sees the log, the dump and what the fakes recorded from outside,
// signals the server, probes its ports inside its namespace and moves its
// clock through the preload shim.
#ifndef TESTS_E2E_HARNESS_H
#define TESTS_E2E_HARNESS_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "PrivateNetwork.h"

struct E2eBinaries {
    std::string ostrand;      // the server under test
    std::string shim;         // the uptime/sleep preload library
    std::string port_holder;  // helper that keeps a port busy
    std::string vessold;      // the agent, when the build has it
    std::string fake_agent;   // the agent's scripted stand-in, when the build has it
    bool sanitized = false;   // the server was built with AddressSanitizer
};

#if defined(HS_E2E_OSTRAND) && defined(HS_E2E_SHIM) && defined(HS_E2E_PORT_HOLDER)
// The binaries of this build tree, handed in by CMake.
inline E2eBinaries builtE2eBinaries() {
    E2eBinaries b;
    b.ostrand = HS_E2E_OSTRAND;
    b.shim = HS_E2E_SHIM;
    b.port_holder = HS_E2E_PORT_HOLDER;
#ifdef HS_E2E_VESSOLD
    b.vessold = HS_E2E_VESSOLD;
#endif
#ifdef HS_E2E_FAKE_AGENT
    b.fake_agent = HS_E2E_FAKE_AGENT;
#endif
#ifdef HS_E2E_SANITIZED
    b.sanitized = HS_E2E_SANITIZED != 0;
#endif
    return b;
}
#endif

// How a fake platform command behaves.
struct FakeCommand {
    enum Kind { ABSENT, EXITS, KILLED };
    Kind kind = ABSENT;
    int value = 0;  // exit status or signal number

    static FakeCommand absent() { return {ABSENT, 0}; }
    static FakeCommand exits(int status) { return {EXITS, status}; }
    static FakeCommand killedBy(int sig) { return {KILLED, sig}; }
};

// Whether unshare can give this process the namespaces the harness needs.
// As root this is taken for granted, so a broken set-up fails the tests.
bool e2eNamespacesAvailable(std::string* why = nullptr);

// Pieces of a server's start script: the shell quoting, the mounts that give
// it the folders under root (overlays on /var, /usr/bin and, with etc_overlay,
// /etc first, so none hides a bind; then /var/plw and /opt bound), and
// "env ... <ostrand>" with the shim pointed at ctl_dir and the extra environment.
std::string e2eShellQuote(const std::string& text);
std::string e2eMountLines(const std::string& root, bool etc_overlay = false);
std::string e2eServerCommand(const E2eBinaries& binaries, const std::string& ctl_dir, bool use_shim,
                             const std::vector<std::pair<std::string, std::string>>& environment = {});
// Starts the command with its output appended to a file; it dies with this process.
pid_t e2eSpawn(std::vector<std::string> args, const std::string& output);

// Skips (or, under CI, fails) the current test on an unprivileged machine
// without user namespaces.
#define E2E_REQUIRE_NAMESPACES()                                  \
    do {                                                          \
        std::string e2e_why_;                                     \
        if (!e2eNamespacesAvailable(&e2e_why_)) {                 \
            if (e2eMissingFails()) FAIL() << e2e_why_;            \
            GTEST_SKIP() << e2e_why_;                             \
        }                                                         \
    } while (0)

// Moves the test process into its own network namespace with lo up (once per
// process), or skips (under CI fails) the current test where that cannot be done.
#define REQUIRE_PRIVATE_LOOPBACK()                                \
    do {                                                          \
        std::string loopback_why_;                                \
        if (!enterPrivateLoopback(&loopback_why_)) {              \
            if (e2eMissingFails()) FAIL() << loopback_why_;       \
            GTEST_SKIP() << loopback_why_;                        \
        }                                                         \
    } while (0)

// A TCP connection to address:port made from inside the network namespace
// named by net_ns_path ("/run/netns/<name>" or "/proc/<pid>/ns/net"), handed
// back as a blocking socket of this process; -1 on failure.
int openInNetworkNamespace(const std::string& net_ns_path, const std::string& address, uint16_t port);

class E2eServer {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kWait{20000};

    explicit E2eServer(E2eBinaries binaries);
    ~E2eServer();
    E2eServer(const E2eServer&) = delete;
    E2eServer& operator=(const E2eServer&) = delete;

    // ---- Set-up, before start() ----
    // "/opt/qrv/bin/mgmtsvr" (absent by default).
    void setMgmtsvr(FakeCommand behaviour) { mgmtsvr_ = behaviour; }
    // "/usr/bin/vindrel" printing these lines (absent until called).
    void setVindrelLines(const std::vector<std::string>& lines);
    // "/opt/plw/ostrand/vessold" (present by default): records "<path> <words>"
    // per start, then waits for SIGTERM and records that too.
    void setAgentPresent(bool present) { agent_present_ = present; }
    // Installs a copy of this program as "/opt/plw/ostrand/vessold" in place of
    // the recorder (agentStarts() and agentTermCount() then see nothing).
    void setAgentProgram(const std::string& path) { agent_program_ = path; }
    // The agent's path as this process sees it; files beside it (a fake
    // agent's ".reports") are seen by the agent at "/opt/plw/ostrand/".
    std::string agentPath() const { return root_ + "/opt/plw/ostrand/vessold"; }
    // "/opt/plw/bin/ostrand_helper" (present by default): records its
    // arguments, one per line, and exits 0.
    void setSlipHelperPresent(bool present) { slip_helper_present_ = present; }
    // An address added to lo inside the namespace before the server starts.
    void addLoopbackAddress(const std::string& cidr) { lo_addresses_.push_back(cidr); }
    // A socket listening on address:port inside the namespace before the server
    // starts. With release_after_sleeps >= 0 it closes once the server has
    // slept that often, each sleep held until the holder has seen it.
    void holdPort(const std::string& address, uint16_t port, long release_after_sleeps = -1);
    // A file placed in "/var/plw/log" before the server starts.
    void placeLogFile(const std::string& name, const std::string& content);
    // A file placed in "/opt/plw/data" before the server starts.
    void placeDataFile(const std::string& name, const std::string& content);
    // A file seen at "/etc/<name>" inside the namespace ("db_file.cr", "hosts"),
    // through an overlay on /etc, so the host's /etc stays as it is.
    void placeEtcFile(const std::string& name, const std::string& content);
    // Whether the preload shim is used (on by default).
    void setShim(bool use) { use_shim_ = use; }
    // A shell command run in the background inside the namespace before the
    // server starts; the start waits until it creates "<root>/ctl/<ready_name>".
    // Its output goes to "<root>/ctl/background.log".
    void runBeforeServer(const std::string& shell_command, const std::string& ready_name);
    // Runs this program instead of ostrand (its name is what the harness looks
    // for among the namespace's processes; use it with setShim(false)).
    void setProgram(const std::string& path) { program_ = path; }
    // Leaves lo down: the namespace then has no IPv4 address at all.
    void setLoopbackUp(bool up) { lo_up_ = up; }
    // A per-test folder bound over this absolute path inside the namespace
    // (created there when missing, /etc and /var under overlays); the folder
    // as this process sees it.
    std::string bindFolder(const std::string& inside);
    // An environment variable for the program.
    void setEnvironment(const std::string& name, const std::string& value);

    // Starts `ostrand words...` and waits until its process is known.
    void start(const std::vector<std::string>& words);

    // ---- Observation ----
    const std::string& root() const { return root_; }
    std::string logPath(int generation = 0) const;  // 0: "ostrand.log", n: ".old.n"
    std::string dumpPath() const;
    // The agent's log in its mode ("", "pvb" or "traz"); generation 1 is the ".old" file.
    std::string agentLogPath(int generation = 0, const std::string& mode = "") const;
    std::string log(int generation = 0) const;
    // Lines of a log generation, time stamps stripped.
    std::vector<std::string> logLines(int generation = 0) const;
    int countInLog(const std::string& needle, int generation = 0) const;

    pid_t pid() const { return outer_pid_; }        // as the host sees it
    pid_t innerPid() const { return inner_pid_; }  // as the server sees itself
    void signal(int sig) const;

    bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kWait) const;
    bool waitForLog(const std::string& needle, int count = 1, std::chrono::milliseconds timeout = kWait) const;
    // Both listeners open and start-up done: the loop runs next.
    bool waitReady(std::chrono::milliseconds timeout = kWait) const;
    // SIGUSR1, then the dump once the server reports it written ("" on time-out).
    std::string requestDump(std::chrono::milliseconds timeout = kWait);
    // Waits for the namespace to end; the server's exit status, -1 on time-out.
    int waitExit(std::chrono::milliseconds timeout = kWait);
    bool exited() const { return exited_; }
    // Processes of the server's program in the namespace that have not ended
    // (a forked child that has not yet exec'd counts, a zombie does not).
    int liveServerProcesses() const;

    // Connects to address:port inside the namespace (also after the server
    // ended): 0 when the connect succeeds, else the errno of the failure.
    int connectInside(const std::string& address, uint16_t port) const;
    // A TCP connection to address:port made inside the namespace, handed back
    // as a blocking socket of this process; -1 on failure.
    int openInside(const std::string& address, uint16_t port) const;

    // Forks a child that joins the server's network namespace (and its user
    // namespace when not root) and runs body there; the child's pid, -1 on failure.
    pid_t forkInside(const std::function<int()>& body) const;

    // The preload shim's records and clock.
    long sleepCount() const;
    long sleptSeconds() const;
    void setUptimeOffset(long seconds);

    // What the fakes recorded.
    int commandRuns(const std::string& name) const;  // "mgmtsvr" or "vindrel"
    std::vector<std::string> agentStarts() const;
    bool waitAgentReady(std::chrono::milliseconds timeout = kWait) const;
    int agentTermCount() const;
    // Agents still running when the start script ended, after it waited for
    // their exit lines ("Stopping the agent") and their end.
    int agentsLeftRunning() const;
    // The arguments of the last ostrand_helper run, its path first.
    std::vector<std::string> slipHelperArgs() const;
    // The descriptors it inherited ("ls -l /proc/self/fd" run by it).
    std::string slipHelperDescriptors() const;

    // The log, the dump and the namespace's own output, for failure messages.
    std::string diagnostics() const;

private:
    std::string ctl(const std::string& name) const { return root_ + "/ctl/" + name; }
    void writeFakes();
    std::string startScript(const std::vector<std::string>& words) const;
    void reap(bool block);

    E2eBinaries binaries_;
    std::string root_;
    FakeCommand mgmtsvr_;
    bool vindrel_present_ = false;
    std::vector<std::string> vindrel_lines_;
    bool agent_present_ = true;
    std::string agent_program_;  // empty: the recorder
    bool etc_files_ = false;
    bool slip_helper_present_ = true;
    bool use_shim_ = true;
    std::vector<std::string> lo_addresses_;
    struct Holder {
        std::string address;
        uint16_t port;
        long release_after;
    };
    std::vector<Holder> holders_;
    struct Background {
        std::string command;
        std::string ready;
    };
    std::vector<Background> background_;
    std::string program_;  // empty: binaries_.ostrand
    bool lo_up_ = true;
    std::vector<std::pair<std::string, std::string>> binds_;  // inside path, host folder
    std::vector<std::pair<std::string, std::string>> environment_;
    std::string programPath() const { return program_.empty() ? binaries_.ostrand : program_; }
    // The name the kernel gives the program's processes (comm).
    std::string programComm() const;

    pid_t unshare_pid_ = -1;
    pid_t outer_pid_ = -1;
    pid_t inner_pid_ = -1;
    int net_ns_fd_ = -1;
    int user_ns_fd_ = -1;
    bool exited_ = false;
    int unshare_status_ = -1;
};

#endif
