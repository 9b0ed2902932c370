/*
 * Each Lab moves the test process into fresh network and mount namespaces, puts a bridge there,
 * and keeps one folder tree and one namespace per console under a temporary root. Control is
 * mostly by shell commands and by small files in a console's ctl folder: the start script leaves
 * its exit status there, and the pid and uptime offset pass the same way. A console goes through
 * addConsole, then start, then waitReady; restart needs the old server to have ended. Methods that
 * wait poll through waitUntil, and the destructor reads its diagnostics before it removes the
 * folders.
 */
#include "LabRunner.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "TraceCapture.h"

namespace {

std::string quote(const std::string& text) { return e2eShellQuote(text); }

// A command line, quietly; its output goes to the lab's log when given.
bool sh(const std::string& command, const std::string& log = "/dev/null") {
    // The parentheses make the redirections cover a whole && chain and not just its last command.
    // Appending lets successive commands share one log, and the empty stdin keeps a command from
    // waiting for input.
    std::string line = "( " + command + " ) >>" + quote(log) + " 2>&1 </dev/null";
    int rc = system(line.c_str());
    // A shell that could not be started or was ended by a signal counts as failure, just like a
    // non-zero exit.
    return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

void makeDirs(const std::string& root, const std::vector<std::string>& dirs) {
    for (const std::string& d : dirs) {
        if (!sh("mkdir -p " + quote(root + "/" + d))) throw std::runtime_error("mkdir " + root + "/" + d);
    }
}

std::string consoleAddress(int n) { return "10.77.0." + std::to_string(n); }

// Private network and mount namespaces for this process, with a tmpfs on
// /run where the named network namespaces are kept.
bool enterLabNamespaces(std::string* why) {
    // The unshare comes first: the two mounts below would otherwise change the mount table the
    // process started with.
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        *why = std::string("unshare(net, mount): ") + strerror(errno);
        return false;
    }
    // A new mount namespace still shares propagation with the old one where / is a shared mount,
    // so without this step the tmpfs would also cover the host's /run.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        *why = std::string("private mount propagation: ") + strerror(errno);
        return false;
    }
    if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
        *why = std::string("tmpfs on /run: ") + strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

// The probe runs once per process and its answer is kept in the statics, so later calls are cheap
// and agree with the first. why may be null and is written only when the answer is no.
bool labAvailable(std::string* why) {
    static int state = -1;  // -1 unknown, 0 no, 1 yes
    static std::string reason;
    if (state < 0) {
        if (geteuid() != 0) {
            state = 0;
            reason = "the lab needs root";
        } else if (!sh("command -v ip")) {
            state = 0;
            reason = "the ip command is missing";
        } else {
            // Every check runs in a throw-away child, so the probe leaves nothing behind.
            fflush(stdout);
            // unshare changes the process that calls it, so probing without a fork would already
            // move the test process out of its own namespaces.
            pid_t child = fork();
            if (child == 0) {
                std::string w;
                // The exit code names the step that failed, 10 to 15 in order. _exit skips the
                // exit handlers and stdio buffers inherited from the test process.
                if (!enterLabNamespaces(&w)) _exit(10);
                if (!sh("ip netns add labprobe")) _exit(11);
                if (!sh("ip link add vprobe type veth peer name vprobe2")) _exit(12);
                if (!sh("ip link add brprobe type bridge")) _exit(13);
                char dir[] = "/tmp/hs_lab_probe_XXXXXX";
                if (mkdtemp(dir) == nullptr) _exit(14);
                std::string d = dir;
                // A real mount is tried, because the kernel may know overlay and still refuse it
                // here. Upper and work folders sit side by side since overlay wants them on one
                // file system.
                bool overlay = sh("mkdir " + d + "/l " + d + "/u " + d + "/w " + d + "/m && mount -t overlay overlay -o lowerdir=" +
                                  d + "/l,upperdir=" + d + "/u,workdir=" + d + "/w " + d + "/m && umount " + d + "/m");
                // /tmp is still the host's file system, so this folder would outlive the child,
                // unlike the interfaces and mounts.
                sh("rm -rf " + quote(d));
                _exit(overlay ? 0 : 15);
            }
            int status = 0;
            waitpid(child, &status, 0);
            // 99 stands for a child that did not exit by itself. It lies outside 10 to 15, so it
            // gets the general reason below.
            int rc = WIFEXITED(status) ? WEXITSTATUS(status) : 99;
            const char* reasons[] = {"", "private namespaces with a tmpfs on /run", "named network namespaces (ip netns)",
                                     "veth pairs", "bridges", "a temporary folder", "overlay mounts"};
            state = rc == 0 ? 1 : 0;
            // Code 10 maps to reasons[1] and 15 to reasons[6]; a failed veth step, 12, gives
            // reasons[3], "veth pairs".
            if (rc != 0) reason = std::string("the lab cannot build ") + (rc >= 10 && rc <= 15 ? reasons[rc - 9] : "its namespaces");
        }
    }
    if (state == 0 && why != nullptr) *why = reason;
    return state == 1;
}

// Each Lab unshares again, so br0 and the names c1, c2 and so on are free even when an earlier
// test in this process used them.
Lab::Lab(E2eBinaries binaries) : binaries_(std::move(binaries)) {
    std::string why;
    if (!enterLabNamespaces(&why)) throw std::runtime_error(why);
    char tmpl[] = "/tmp/hs_lab_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    // mkdtemp makes the folder with mode 0700; this lets processes under other users reach the
    // files below it.
    chmod(root_.c_str(), 0755);
    std::string log = root_ + "/lab.log";
    // A new network namespace starts with lo down and no other usable link, so both lo and the
    // bridge are brought up here.
    if (!sh("ip link set lo up && ip link add br0 type bridge && ip addr add 10.77.0.254/24 dev br0 && "
            "ip link set br0 up",
            log))
        throw std::runtime_error("bridge set-up failed: " + readFile(log));
}

Lab::~Lab() {
    for (auto& entry : consoles_) {
        Console& c = entry.second;
        if (c.pid > 0) {
            // c.pid is the starter, not the server. Its --kill-child option passes the death on to
            // the forked shell, and as that shell is pid 1 of its pid namespace, the kernel ends
            // everything else in it.
            kill(c.pid, SIGKILL);
            int status = 0;
            waitpid(c.pid, &status, 0);
        }
    }
    // This must precede the removal below, since the diagnostics are read from files under root_.
    if (::testing::Test::HasFailure()) printf("%s", diagnostics().c_str());
    for (auto& entry : consoles_) sh("ip netns delete c" + std::to_string(entry.first));
    if (!getenv("LAB_KEEP")) sh("chmod -R u+rwX " + quote(root_) + "; rm -rf " + quote(root_));
}

void Lab::addConsole(int n, const std::string& peer_list, const std::vector<std::string>& more) {
    Console c;
    c.root = root_ + "/c" + std::to_string(n);
    makeDirs(c.root, {"ctl", "opt/plw/data", "opt/plw/ostrand", "opt/plw/bin", "opt/qrv/bin", "plw/log", "var_upper",
                      "var_work", "bin_upper", "bin_work"});
    // The entry is stored before the network commands run, so startup errors still leave a console
    // that the destructor knows and can clear away.
    consoles_[n] = c;
    const std::string ns = "c" + std::to_string(n);
    const std::string vc = "vc" + std::to_string(n);
    const std::string vb = "vb" + std::to_string(n);
    std::string cmd = "ip netns add " + ns + " && ip link add " + vb + " type veth peer name " + vc +
                      " && ip link set " + vc + " netns " + ns + " && ip link set " + vb + " master br0 up" +
                      " && ip -n " + ns + " link set lo up && ip -n " + ns + " addr add " + consoleAddress(n) +
                      "/24 dev " + vc;
    for (const std::string& cidr : more) cmd += " && ip -n " + ns + " addr add " + cidr + " dev " + vc;
    cmd += " && ip -n " + ns + " link set " + vc + " up";
    if (!sh(cmd, root_ + "/lab.log")) throw std::runtime_error("console " + ns + " set-up failed: " + readFile(root_ + "/lab.log"));

    const std::string data = c.root + "/opt/plw/data/";
    writeFile(data + "ReNetConfig", peer_list);
    writeFile(data + "KvoNetConfig", "VEV -mtms=LAB-000" + std::to_string(n) + "\n");
    writeFile(data + "DVH_RPM", "pkg-1.4." + std::to_string(n) + "\n");
    writeFile(data + "TRAZ_RPM", "traz-2.0." + std::to_string(n) + "\n");
    writeFile(c.root + "/opt/plw/bin/plw",
              "#!/bin/sh\necho 'Version: 3'\necho 'Release: 2'\necho 'KVO Build level 000" + std::to_string(n) + "'\n",
              0755);
}

void Lab::addBridgeAddress(const std::string& cidr) {
    if (!sh("ip addr add " + cidr + " dev br0", root_ + "/lab.log"))
        throw std::runtime_error("bridge address " + cidr + " failed");
}

// Frames are read until 0x82 or 0x81 arrives or one read takes over 5 seconds. Both codes end the
// loop but only 0x82 passes. The expectations do not stop the test, so the peer is returned even
// after a failure.
FakePeer Lab::linkFake(int n, const std::string& source, int receive_buffer) {
    FakePeer fake = FakePeer::connectFrom(source, consoleAddress(n), 8899, receive_buffer);
    EXPECT_TRUE(fake.connected());
    std::vector<PeerFrame> frames;
    PeerFrame f;
    while (fake.readFrame(f, 5000)) {
        frames.push_back(f);
        if (f.hs.minor == 0x82 || f.hs.minor == 0x81) break;
    }
    EXPECT_FALSE(frames.empty());
    if (!frames.empty()) {
        EXPECT_EQ(frames.back().hs.minor, 0x82);
    }
    return fake;
}

void Lab::runInside(int n, const std::string& command) {
    // Quoting hands the command to the inner sh as one argument, so its own pipes, variables and
    // && are handled inside the namespace.
    if (!sh("ip netns exec c" + std::to_string(n) + " sh -c " + quote(command), root_ + "/lab.log"))
        throw std::runtime_error("in c" + std::to_string(n) + ": " + command + " failed");
}

std::string Lab::startScript(int n) const {
    const std::string r = consoles_.at(n).root;
    std::ostringstream s;
    // Under set -e a failed mount ends the script before the server can run on the wrong folders.
    // set +e is then needed so that a server ending with an error still gets its status written,
    // which stop() waits for.
    s << "set -e\n" << e2eMountLines(r) << "set +e\n" << e2eServerCommand(binaries_, r + "/ctl", true);
    s << " run_kvo_only no_auto\n"
      << "echo $? > " << quote(r + "/ctl/status") << "\n";
    return s.str();
}

void Lab::placeDataFile(int n, const std::string& name, const std::string& content) {
    writeFile(consoles_.at(n).root + "/opt/plw/data/" + name, content);
}

void Lab::inNetwork(int n, const std::function<void()>& body) {
    // Network namespaces belong to a thread, so the way back is taken from thread-self and not
    // from the process.
    int own = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int inside = open(("/run/netns/c" + std::to_string(n)).c_str(), O_RDONLY | O_CLOEXEC);
    bool entered = own >= 0 && inside >= 0 && setns(inside, CLONE_NEWNET) == 0;
    // Once setns has succeeded the thread itself holds the namespace, so the descriptor is no
    // longer needed.
    if (inside >= 0) close(inside);
    if (!entered) {
        if (own >= 0) close(own);
        throw std::runtime_error("cannot enter the network of c" + std::to_string(n));
    }
    // A destructor does the return, so the thread also comes back when body throws.
    struct Back {
        int fd;
        ~Back() {
            if (setns(fd, CLONE_NEWNET) != 0) abort();  // the test would go on in the wrong network
            close(fd);
        }
    } back{own};
    body();
}

void Lab::start(int n) {
    Console& c = consoles_.at(n);
    // A second spawn would overwrite c.pid, and the first starter could then be neither killed nor
    // waited for.
    if (c.started) throw std::logic_error("console started twice");
    spawn(n);
}

// The wait below has no time limit: the server must already have been told to end, or this call
// blocks.
void Lab::restart(int n) {
    Console& c = consoles_.at(n);
    if (!c.started) throw std::logic_error("console restarted before its start");
    int status = 0;
    // The old namespace must be gone, so its overlays release their work folders.
    if (c.pid > 0) waitpid(c.pid, &status, 0);
    c.pid = -1;
    // A leftover status would make the next stop() return the old result at once, and a leftover
    // pid would send signals to a process that is gone.
    for (const char* name : {"pid", "status"}) unlink(ctl(n, name).c_str());
    spawn(n);
}

void Lab::spawn(int n) {
    Console& c = consoles_.at(n);
    const std::string script = c.root + "/ctl/start.sh";
    writeFile(script, startScript(n), 0755);
    // ip puts the process into cN's network, then unshare adds mount and pid namespaces. --fork is
    // needed because a new pid namespace holds only later children, and private propagation keeps
    // the script's mounts inside.
    std::vector<std::string> args = {"ip",      "netns",   "exec",   "c" + std::to_string(n), "unshare", "--mount",
                                     "--pid",   "--fork",  "--kill-child=SIGKILL", "--propagation", "private",
                                     "/bin/sh", script};
    pid_t child = e2eSpawn(args, c.root + "/ctl/outer.log");
    c.pid = child;
    c.started = true;
}

HsTestClient Lab::client(int n) {
    return HsTestClient::adopt(openInNetworkNamespace("/run/netns/c" + std::to_string(n), "127.0.0.1", 8877));
}

bool Lab::waitReady(int n, Ms timeout) {
    return waitUntil(
        [&] {
            // The checks go from cheap to costly: the pid file, a connection, then a 0x10/0x1D
            // request answered by 0x10/0x1E. Each try uses a new client, so a half-started server
            // cannot spoil the next one.
            if (!fileExists(ctl(n, "pid"))) return false;
            HsTestClient c = client(n);
            if (!c.connected()) return false;
            if (!c.send(HsFrame::request(0x10, 0x1D))) return false;
            HsFrame answer;
            return c.readFrame(answer, 2000) && answer.major == 0x10 && answer.minor == 0x1E;
        },
        timeout);
}

std::string Lab::log(int n) const { return readFile(consoles_.at(n).root + "/plw/log/ostrand.log"); }

// Counts matches that do not overlap: "aa" is found twice in "aaaa". The needle must not be empty,
// because the search moves on by its length.
int Lab::countInLog(int n, const std::string& needle) const {
    std::string text = log(n);
    int count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
    return count;
}

// count is a total over the whole current log, so to wait for a new line, pass the earlier count
// plus one, as dump() does.
bool Lab::waitForLog(int n, const std::string& needle, int count, Ms timeout) const {
    return waitUntil([&] { return countInLog(n, needle) >= count; }, timeout);
}

pid_t Lab::serverPid(int n) const {
    long pid = 0;
    std::istringstream in(readFile(ctl(n, "pid")));
    in >> pid;
    return static_cast<pid_t>(pid);
}

void Lab::signal(int n, int sig) {
    pid_t pid = serverPid(n);
    // The guard matters: kill with pid 0 would signal the test's own process group.
    if (pid > 0) kill(pid, sig);
}

// Only the status file is awaited; the starter is reaped later, by restart() or the destructor.
int Lab::stop(int n, Ms timeout) {
    signal(n, SIGTERM);
    if (!waitUntil([&] { return fileExists(ctl(n, "status")); }, timeout)) return -1;
    std::istringstream in(readFile(ctl(n, "status")));
    int status = -1;
    in >> status;
    return status;
}

void Lab::setLink(int n, bool up) {
    // Only the bridge end changes, so inside cN the interface keeps its addresses and settings and
    // merely loses its carrier, as with a pulled cable.
    sh("ip link set vb" + std::to_string(n) + (up ? " up" : " down"), root_ + "/lab.log");
}

std::string Lab::dump(int n) {
    const std::string done = "KZTVMAND: Done dumping hardware server state.";
    // Counted before the signal, so older dumps do not satisfy the wait: with two in the log, it
    // waits for the third.
    int before = countInLog(n, done);
    signal(n, SIGUSR1);
    if (!waitForLog(n, done, before + 1)) return "";
    return readFile(consoles_.at(n).root + "/plw/log/ostrand.dump");
}

void Lab::setUptimeOffset(int n, long seconds) {
    // Written aside and renamed, since a rename replaces the file in one step and a reader never
    // sees half a number.
    writeFile(ctl(n, "uptime_offset.tmp"), std::to_string(seconds) + "\n");
    rename(ctl(n, "uptime_offset.tmp").c_str(), ctl(n, "uptime_offset").c_str());
}

long Lab::sleepCount(int n) const {
    std::istringstream in(readFile(ctl(n, "sleeps")));
    long count = 0;
    in >> count;
    return count;
}

bool Lab::waitUntil(const std::function<bool()>& condition, Ms timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The condition is tried before the clock is read, so it runs at least once even with a
        // zero timeout. A slow condition can overrun the limit, as it is not interrupted.
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(Ms(20));
    }
}

std::string Lab::sanitizerReports() const {
    std::string found;
    for (const auto& entry : consoles_) {
        std::string out = readFile(entry.second.root + "/ctl/outer.log");
        // "runtime error:" catches undefined-behaviour lines that do not name their sanitizer. The
        // break adds a console's output once, however many marks it holds.
        for (const char* mark : {"AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer", "runtime error:"})
            if (out.find(mark) != std::string::npos) {
                found += "---- c" + std::to_string(entry.first) + ":\n" + out;
                break;
            }
    }
    return found;
}

std::string Lab::diagnostics() const {
    std::ostringstream out;
    out << "---- lab " << root_ << "\n---- lab log:\n" << readFile(root_ + "/lab.log");
    for (const auto& entry : consoles_) {
        std::string text = log(entry.first);
        // Only the end of a long log is kept: one of 20000 bytes loses its first 5000.
        if (text.size() > 15000) text = "[...]\n" + text.substr(text.size() - 15000);
        out << "---- c" << entry.first << " namespace output:\n"
            << readFile(entry.second.root + "/ctl/outer.log") << "---- c" << entry.first << " ostrand.log:\n"
            << text;
    }
    out << "---- end\n";
    return out.str();
}

namespace {

// Reads a fixed-width field that may fill its width without a final zero: it stops at the first
// zero byte, the field's end or the buffer's end.
std::string textAt(const std::vector<uint8_t>& b, size_t at, size_t width) {
    std::string s;
    for (size_t i = at; i < at + width && i < b.size() && b[i] != 0; ++i) s += static_cast<char>(b[i]);
    return s;
}

}  // namespace

std::vector<LabPeerState> labGlobalIps(Lab& lab, int n) {
    std::vector<LabPeerState> out;
    HsTestClient c = lab.client(n);
    if (!c.connected() || !c.send(HsFrame::request(0x10, 0x26))) return out;
    HsFrame answer;
    if (!c.readFrame(answer, 5000) || answer.minor != 0x27) return out;
    // Records are 100 bytes and an incomplete tail is ignored, so 250 bytes give two. The text
    // fields follow each other from offset 9: 9 + 20 = 29, + 30 = 59, + 12 = 71, + 29 = 100.
    for (size_t at = 0; at + 100 <= answer.payload.size(); at += 100) {
        LabPeerState s;
        s.state = answer.payload[at];
        // memcpy because the address starts at an odd offset; its bytes are taken in host order.
        memcpy(&s.address, answer.payload.data() + at + 1, 4);
        s.mtms = textAt(answer.payload, at + 9, 20);
        s.kvo = textAt(answer.payload, at + 29, 30);
        s.udr = textAt(answer.payload, at + 59, 12);
        s.traz = textAt(answer.payload, at + 71, 29);
        out.push_back(s);
    }
    return out;
}

// The first record with the address decides, and state 0 means linked. An unknown address or a
// missing answer gives false.
bool labPeerUp(Lab& lab, int n, uint32_t address) {
    for (const LabPeerState& s : labGlobalIps(lab, n))
        if (s.address == address) return s.state == 0;
    return false;
}

// Writing to a connection whose server was killed would otherwise end the test process; now the
// write fails with an error instead.
void LabTestBase::SetUp() { ::signal(SIGPIPE, SIG_IGN); }

void LabTestBase::TearDown() {
    // lab_ is null when the test was skipped before the lab was built.
    if (lab_) {
        EXPECT_EQ(lab_->sanitizerReports(), "");
    }
}
