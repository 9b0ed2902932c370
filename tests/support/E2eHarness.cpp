/*
 * Runs a server program in mount, network and pid namespaces of its own, over a temporary root
 * folder, and lets a test drive and watch it from outside. Settings made before start() become
 * fake commands and a shell script; unshare runs that script, which mounts folders, starts
 * helpers, runs the server and records its exit status. The two sides exchange files in the root's
 * ctl folder, which the waiting methods poll. Once the server's process is found, start() keeps
 * descriptors of its namespaces, and the socket methods fork children that enter them. The
 * destructor kills what still runs and removes the root.
 */
#include "E2eHarness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "TraceCapture.h"

namespace {

// Pause between two tests of a condition in waitUntil; the conditions read files and /proc, so a
// much shorter step would cost load.
constexpr std::chrono::milliseconds kPollStep{5};

// Single quotes stop the shell from expanding anything. A quote inside the text closes the string,
// adds an escaped quote and opens it again, so it's becomes 'it'\''s'.
std::string shellQuote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Works like mkdir -p: a folder that exists is accepted through EEXIST, so repeated calls are
// fine. The path is rebuilt from a leading slash, so it must be absolute; "a/b" would make /a and
// then /a/b.
void makeDirs(const std::string& path) {
    std::string partial;
    std::stringstream in(path);
    std::string part;
    while (std::getline(in, part, '/')) {
        if (part.empty()) continue;
        partial += "/" + part;
        if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
            throw std::runtime_error("mkdir " + partial + ": " + strerror(errno));
    }
}

// The index counts from 0 among numbers separated by white space: in "120 7", index 1 gives 7. Too
// few numbers, or text that is no number, give 0, which callers cannot tell from a real 0.
long firstNumber(const std::string& path, int index) {
    std::istringstream in(readFile(path));
    long value = 0;
    for (int i = 0; i <= index; ++i)
        if (!(in >> value)) return 0;
    return value;
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// Matches do not overlap, because the search goes on behind the last one: "aa" is found twice in
// "aaaa". An empty needle would match at the same place forever, so it is answered first.
int countOf(const std::string& haystack, const std::string& needle) {
    if (needle.empty()) return 0;
    int count = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size()))
        ++count;
    return count;
}

// Runs a command line quietly; true when it exits 0.
bool runQuietly(const std::string& command) {
    std::string line = command + " >/dev/null 2>&1 </dev/null";
    int rc = system(line.c_str());
    // system() gives -1 when it could not run the shell, and the exit status means something only
    // after a normal exit; a command ended by a signal counts as failed.
    return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

// The descendants of pid, breadth first, from the kernel's children lists.
std::vector<pid_t> descendantsOf(pid_t pid) {
    std::vector<pid_t> out;
    std::vector<pid_t> queue{pid};
    // The queue starts with pid itself, which is kept out of the result. The limit of 256 is
    // tested between processes, so one with many children can still carry the list past it.
    for (size_t i = 0; i < queue.size() && queue.size() < 256; ++i) {
        std::string base = "/proc/" + std::to_string(queue[i]) + "/task/";
        // The kernel keeps these lists per thread; the one read here is the main thread's, whose
        // id equals the pid.
        std::istringstream children(readFile(base + std::to_string(queue[i]) + "/children"));
        pid_t child;
        while (children >> child) {
            queue.push_back(child);
            out.push_back(child);
        }
    }
    return out;
}

}  // namespace

std::string e2eShellQuote(const std::string& text) { return shellQuote(text); }

std::string e2eMountLines(const std::string& r, bool etc_overlay) {
    std::ostringstream s;
    // Writes inside the namespace land in the upper folder under r, while the host's folder is the
    // lower layer and stays unchanged. The upper and work folders sit side by side because an
    // overlay needs them on the same file system.
    auto overlay = [&](const std::string& inside, const std::string& name) {
        const std::string upper = r + "/" + name + "_upper", work = r + "/" + name + "_work";
        s << "mkdir -p " << shellQuote(upper) << " " << shellQuote(work) << "\n"
          << "mount -t overlay overlay -o " << shellQuote("lowerdir=" + inside + ",upperdir=" + upper + ",workdir=" + work)
          << " " << inside << "\n";
    };
    // Overlays first: one mounted later over a bound folder's parent would hide the bind.
    overlay("/var", "var");
    overlay("/usr/bin", "bin");
    if (etc_overlay) overlay("/etc", "etc");
    // Comes after the /var overlay, so that /var/plw is made in its upper layer and not on the
    // host. The log folder is made after the bind and so lies in r/plw, where logPath() reads it
    // from outside.
    s << "mkdir -p /var/plw\n"
      << "mount --bind " << shellQuote(r + "/plw") << " /var/plw\n"
      << "mkdir -p /var/plw/log\n"
      << "mount --bind " << shellQuote(r + "/opt") << " /opt\n";
    return s.str();
}

// The result ends with the program's path, so a caller can append arguments to it. Variables from
// environment come after the fixed ones, and env lets the last assignment of a name win.
std::string e2eServerCommand(const E2eBinaries& binaries, const std::string& ctl_dir, bool use_shim,
                             const std::vector<std::pair<std::string, std::string>>& environment) {
    std::ostringstream s;
    s << "env";
    if (use_shim) s << " LD_PRELOAD=" << shellQuote(binaries.shim) << " HS_E2E_SHIM_DIR=" << shellQuote(ctl_dir);
    if (binaries.sanitized) {
        const char* current = getenv("ASAN_OPTIONS");
        // Options already set go first, so the ones added behind them win for the same flag. The
        // link order check must be off because a preloaded shim comes ahead of the sanitizer's
        // runtime.
        std::string options = current && *current ? std::string(current) + ":" : std::string();
        // The leak checker reads /proc/<own pid>/task, but the namespace sees the
        // host's /proc, where the server's inner pid names another process; the
        // in-process tests cover leaks instead.
        s << " ASAN_OPTIONS=" << shellQuote(options + "verify_asan_link_order=0:detect_leaks=0");
    }
    for (const auto& var : environment) s << " " << shellQuote(var.first + "=" + var.second);
    s << " " << shellQuote(binaries.ostrand);
    return s.str();
}

// Takes args by value because argv points into these strings, which must stay in place until
// execvp. The caller gets the child's pid and has to wait for it.
pid_t e2eSpawn(std::vector<std::string> args, const std::string& output) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    fflush(stdout);
    fflush(stderr);
    pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        // This setting survives execvp, so the spawned program is killed as well when the test
        // ends early or crashes.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int in = open("/dev/null", O_RDONLY);
        int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (in >= 0) dup2(in, 0);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        // Returns only on failure; _exit then ends the child without running exit handlers copied
        // from the parent.
        execvp(argv[0], argv.data());
        _exit(126);
    }
    return child;
}

// Just the exact value "true" counts: CI=1 or an unset CI gives false.
bool e2eMissingFails() {
    const char* ci = getenv("CI");
    return ci != nullptr && strcmp(ci, "true") == 0;
}

// Root is accepted without a trial. For other users the trial runs once per process and its result
// is kept. A non-null why is filled in only when the answer is false.
bool e2eNamespacesAvailable(std::string* why) {
    if (geteuid() == 0) return true;
    // The start script needs overlays too, which not every kernel allows a user namespace.
    static const bool ok = [] {
        char tmpl[] = "/tmp/hs_e2e_probe_XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return false;
        const std::string d = tmpl;
        bool made = runQuietly("unshare --mount --net --pid --fork --user --map-root-user /bin/sh -c " +
                               shellQuote("mkdir " + d + "/u " + d + "/w " + d + "/m && mount -t overlay overlay -o "
                                          "lowerdir=/usr/bin,upperdir=" + d + "/u,workdir=" + d + "/w " + d + "/m"));
        runQuietly("chmod -R u+rwX " + shellQuote(d) + "; rm -rf " + shellQuote(d));
        return made;
    }();
    if (!ok && why != nullptr) *why = "unshare cannot create mount, network and pid namespaces with overlays here";
    return ok;
}

// Makes the folders that e2eMountLines later uses as bind sources and overlay layers, so the names
// must agree: overlay "var" needs var_upper and var_work. Those for /etc are not made here, as
// that overlay is optional.
E2eServer::E2eServer(E2eBinaries binaries) : binaries_(std::move(binaries)) {
    char tmpl[] = "/tmp/hs_e2e_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    chmod(root_.c_str(), 0755);
    for (const char* dir : {"ctl", "opt/plw/data", "opt/plw/ostrand", "opt/plw/bin", "opt/qrv/bin", "plw/log",
                            "var_upper", "var_work", "bin_upper", "bin_work"})
        makeDirs(root_ + "/" + dir);
}

// The order matters: the server is stopped first, then the diagnostics read files under the root,
// and the root is removed last.
E2eServer::~E2eServer() {
    if (unshare_pid_ > 0 && !exited_) {
        // --kill-child takes the namespace's first process, and with it every
        // process inside, down with unshare.
        kill(unshare_pid_, SIGKILL);
        // Waits for unshare itself, so that no zombie stays behind and its status is known to the
        // diagnostics.
        reap(true);
    }
    // One place that shows what the server did, for every failed expectation.
    if (::testing::Test::HasFailure()) printf("%s", diagnostics().c_str());
    if (net_ns_fd_ >= 0) close(net_ns_fd_);
    if (user_ns_fd_ >= 0) close(user_ns_fd_);
    // The overlays' work folders are left without permissions.
    runQuietly("chmod -R u+rwX " + shellQuote(root_) + "; rm -rf " + shellQuote(root_));
}

// An empty list still makes the command present, one that prints nothing; leaving out this call is
// what makes it absent.
void E2eServer::setVindrelLines(const std::vector<std::string>& lines) {
    vindrel_present_ = true;
    vindrel_lines_ = lines;
}

// With a negative release_after_sleeps the start script passes no release count to the holder; 0
// is passed on as a count.
void E2eServer::holdPort(const std::string& address, uint16_t port, long release_after_sleeps) {
    holders_.push_back({address, port, release_after_sleeps});
}

// The command must itself create the file ready_name in the ctl folder, since the start script
// waits for it before running the server.
void E2eServer::runBeforeServer(const std::string& shell_command, const std::string& ready_name) {
    background_.push_back({shell_command, ready_name});
}

// Returns the host's side of the mount, which a test can fill before start() and read later.
// Folders are numbered by the binds so far, so the first is binds/0 and the same inside path can
// be given twice without a clash.
std::string E2eServer::bindFolder(const std::string& inside) {
    std::string host = root_ + "/binds/" + std::to_string(binds_.size());
    makeDirs(host);
    binds_.push_back({inside, host});
    return host;
}

void E2eServer::setEnvironment(const std::string& name, const std::string& value) {
    environment_.push_back({name, value});
}

// The kernel cuts a process's command name to 15 characters and ends /proc/<pid>/comm with a
// newline. Doing the same here allows a plain comparison with that file: a name of 20 characters
// is matched by its first 15.
std::string E2eServer::programComm() const {
    std::string path = programPath();
    std::string name = path.substr(path.rfind('/') + 1);
    return name.substr(0, 15) + "\n";
}

// Writes to the host's side of the bind mount; inside, the file appears under /var/plw/log.
void E2eServer::placeLogFile(const std::string& name, const std::string& content) {
    writeFile(root_ + "/plw/log/" + name, content);
}

void E2eServer::placeDataFile(const std::string& name, const std::string& content) {
    writeFile(root_ + "/opt/plw/data/" + name, content);
}

// The file goes into the overlay's upper layer, and etc_files_ makes startScript mount that
// overlay; without the flag the server would see just the host's /etc. Must be called before
// start().
void E2eServer::placeEtcFile(const std::string& name, const std::string& content) {
    makeDirs(root_ + "/etc_upper");
    writeFile(root_ + "/etc_upper/" + name, content);
    etc_files_ = true;
}

std::string E2eServer::logPath(int generation) const {
    std::string path = root_ + "/plw/log/ostrand.log";
    if (generation > 0) path += ".old." + std::to_string(generation);
    return path;
}

std::string E2eServer::dumpPath() const { return root_ + "/plw/log/ostrand.dump"; }

// The mode counts for generation 0 alone: mode "pvb" gives vessold.logpvb, while a generation of 1
// or more gives vessold.log.old whatever the mode.
std::string E2eServer::agentLogPath(int generation, const std::string& mode) const {
    return root_ + "/plw/log/vessold.log" + (generation > 0 ? std::string(".old") : mode);
}

std::string E2eServer::log(int generation) const { return readFile(logPath(generation)); }

std::vector<std::string> E2eServer::logLines(int generation) const {
    std::vector<std::string> out;
    for (const std::string& line : splitLines(log(generation))) out.push_back(stripStamp(line));
    return out;
}

int E2eServer::countInLog(const std::string& needle, int generation) const {
    return countOf(log(generation), needle);
}

void E2eServer::writeFakes() {
    const std::string record = shellQuote(root_ + "/ctl");
    if (mgmtsvr_.kind != FakeCommand::ABSENT) {
        std::string script = "#!/bin/sh\necho ran >> " + record + "/mgmtsvr.ran\n";
        // For EXITS the value is the exit status; otherwise it is a signal the script sends to
        // itself, and the exit 0 is reached only if that signal does not end it.
        if (mgmtsvr_.kind == FakeCommand::EXITS)
            script += "exit " + std::to_string(mgmtsvr_.value) + "\n";
        else
            script += "kill -" + std::to_string(mgmtsvr_.value) + " $$\nexit 0\n";
        writeFile(root_ + "/opt/qrv/bin/mgmtsvr", script, 0755);
    }
    if (vindrel_present_) {
        std::string out;
        for (const std::string& line : vindrel_lines_) out += line + "\n";
        // The output is kept in a file and printed with cat, so the lines need no quoting for the
        // shell.
        writeFile(ctl("vindrel.out"), out);
        writeFile(root_ + "/bin_upper/vindrel",
                  "#!/bin/sh\necho ran >> " + record + "/vindrel.ran\ncat " + record + "/vindrel.out\n", 0755);
    } else if (geteuid() == 0 && access("/usr/bin/vindrel", F_OK) == 0) {
        // Hide a command of the host: an overlay whiteout.
        mknod((root_ + "/bin_upper/vindrel").c_str(), S_IFCHR | 0600, 0);
    }
    // A given agent program takes precedence over the fake script below.
    if (!agent_program_.empty()) {
        // A copy, not a link: the agent's own path and ".reports" beside it stay under /opt.
        std::string copy = "cp " + shellQuote(agent_program_) + " " + shellQuote(agentPath()) + " && chmod 0755 " +
                           shellQuote(agentPath());
        if (!runQuietly(copy)) throw std::runtime_error("cannot install " + agent_program_ + " as the agent");
    } else if (agent_present_) {
        // The trap comes first, so a SIGTERM after "ready" is never missed.
        writeFile(root_ + "/opt/plw/ostrand/vessold",
                  "#!/bin/sh\n"
                  "trap 'echo TERM >> " + record + "/agent.term; rm -f " + record + "/agent.running; exit 0' TERM\n"
                  "touch " + record + "/agent.running\n"
                  "echo \"$0 $*\" >> " + record + "/agent.starts\n"
                  "touch " + record + "/agent.ready\n"
                  "while :; do sleep 1 & wait $!; done\n",
                  0755);
    }
    // Records the script's own path and then its arguments, one per line. ls inherits the script's
    // descriptors, so those the server passed on show up in the listing, next to ls's own.
    if (slip_helper_present_)
        writeFile(root_ + "/opt/plw/bin/ostrand_helper",
                  "#!/bin/sh\nfor a in \"$0\" \"$@\"; do echo \"$a\"; done > " + record + "/helper.argv\n" +
                      "ls -l /proc/self/fd > " + record + "/helper.fds\n",
                  0755);
}

// Writes the script in the order the steps depend on: mounts, addresses, port holders, background
// commands, server. Under set -e a failed setup step ends the script with no status file, which
// start() reports as a failed start.
std::string E2eServer::startScript(const std::vector<std::string>& words) const {
    const std::string r = root_;
    std::ostringstream s;
    bool etc_overlay = etc_files_;
    // Searching from position 0 tests for a prefix: /etc/x needs the overlay, /etcetera does not.
    for (const auto& bind : binds_) etc_overlay = etc_overlay || bind.first.rfind("/etc/", 0) == 0;
    // Mount points below /etc are made in the overlay, never on the host.
    s << "set -e\n" << e2eMountLines(r, etc_overlay);
    for (const auto& bind : binds_)
        s << "mkdir -p " << shellQuote(bind.first) << "\nmount --bind " << shellQuote(bind.second) << " "
          << shellQuote(bind.first) << "\n";
    if (lo_up_) s << "ip link set lo up\n";
    for (const std::string& cidr : lo_addresses_) s << "ip addr add " << shellQuote(cidr) << " dev lo\n";
    for (size_t i = 0; i < holders_.size(); ++i) {
        const Holder& h = holders_[i];
        // The script goes on only when the holder has made this file. It tries 2000 times at 5 ms,
        // about 10 seconds, and then exits with 90; background commands are awaited the same way
        // and give 91.
        std::string ready = ctl("holder" + std::to_string(i) + ".ready");
        s << shellQuote(binaries_.port_holder) << " " << shellQuote(h.address) << " " << h.port << " "
          << shellQuote(ready);
        if (h.release_after >= 0) s << " " << shellQuote(r + "/ctl") << " " << h.release_after;
        s << " >>" << shellQuote(ctl("holder.log")) << " 2>&1 &\n"
          << "i=0; while [ ! -e " << shellQuote(ready) << " ]; do i=$((i+1)); [ $i -le 2000 ] || exit 90; "
          << "sleep 0.005; done\n";
    }
    for (const Background& b : background_) {
        std::string ready = ctl(b.ready);
        s << "( " << b.command << " ) >>" << shellQuote(ctl("background.log")) << " 2>&1 &\n"
          << "i=0; while [ ! -e " << shellQuote(ready) << " ]; do i=$((i+1)); [ $i -le 2000 ] || exit 91; "
          << "sleep 0.005; done\n";
    }
    // From here a failing command must not end the script, or a server with a non-zero exit would
    // leave no status behind.
    s << "set +e\n";
    E2eBinaries run = binaries_;
    run.ostrand = programPath();
    s << e2eServerCommand(run, r + "/ctl", use_shim_, environment_);
    for (const std::string& word : words) s << " " << shellQuote(word);
    // The status is saved at once because the next command overwrites $?. It is written to a
    // temporary file and renamed, so that a reader polling for it does not find it half written.
    s << "\nrc=$?\n"
      << "echo $rc > " << shellQuote(ctl("status.tmp")) << " && mv " << shellQuote(ctl("status.tmp")) << " "
      << shellQuote(ctl("status")) << "\n"
      // The end of this shell ends every process in the namespace: give an
      // agent that got SIGTERM the moment to record it.
      << "i=0; while [ -e " << shellQuote(ctl("agent.running")) << " ] && [ $i -lt 1000 ]; do i=$((i+1)); "
      << "sleep 0.005; done\n"
      // A real agent (its log names its pid) is given as long to write its
      // exit lines and end; one still running then is recorded.
      << "for f in /var/plw/log/vessold.log /var/plw/log/vessold.logpvb /var/plw/log/vessold.logtraz; do\n"
      << "  [ -e \"$f\" ] || continue\n"
      << "  p=$(sed -n 's/^Pid = \\([0-9][0-9]*\\)$/\\1/p' \"$f\" | tail -n 1)\n"
      << "  i=0; while [ $i -lt 1000 ] && { ! grep -q 'Stopping the agent' \"$f\" || "
      << "{ [ -n \"$p\" ] && kill -0 \"$p\" 2>/dev/null; }; }; do i=$((i+1)); sleep 0.005; done\n"
      << "  if [ -n \"$p\" ] && kill -0 \"$p\" 2>/dev/null; then echo \"$p\" >> " << shellQuote(ctl("agent.left"))
      << "; fi\n"
      << "done\n"
      << "exit $rc\n";
    return s.str();
}

// Works once per object. It returns when the server's process is known, or when the server has
// already ended and left a status; otherwise it throws with the diagnostics.
void E2eServer::start(const std::vector<std::string>& words) {
    if (unshare_pid_ > 0) throw std::logic_error("E2eServer started twice");
    writeFakes();
    const std::string script_path = ctl("start.sh");
    writeFile(script_path, startScript(words), 0755);
    const std::string outer_log = ctl("outer.log");

    // With --pid only children of unshare enter the new pid namespace, hence --fork: the shell
    // becomes its first process, and the kernel ends the others there when it exits.
    std::vector<std::string> args = {"unshare", "--mount", "--net", "--pid", "--fork", "--kill-child=SIGKILL"};
    // An ordinary user needs a user namespace as well, in which it is mapped to root, to be
    // allowed to mount and to set addresses.
    if (geteuid() != 0) {
        args.push_back("--user");
        args.push_back("--map-root-user");
    }
    args.push_back("/bin/sh");
    args.push_back(script_path);
    pid_t child = e2eSpawn(args, outer_log);
    unshare_pid_ = child;

    // The server's process: the shim names it, or the kernel's children lists do.
    bool found = waitUntil([&] {
        // Collecting unshare in each round ends the wait early if the script fails before the
        // server is seen.
        reap(false);
        if (exited_) return true;
        if (use_shim_) {
            if (!fileExists(ctl("pid"))) return false;
            // The file holds the pid seen from the host, then the one inside. If it exists but is
            // still empty, both read as 0 and the polling goes on.
            outer_pid_ = static_cast<pid_t>(firstNumber(ctl("pid"), 0));
            inner_pid_ = static_cast<pid_t>(firstNumber(ctl("pid"), 1));
            return outer_pid_ > 0;
        }
        for (pid_t pid : descendantsOf(unshare_pid_)) {
            std::string comm = readFile("/proc/" + std::to_string(pid) + "/comm");
            if (comm != programComm()) continue;
            // The NSpid line lists the pid from the outer to the innermost namespace, separated by
            // tabs, so the part after the last tab is the inner one: 4210 then 9 gives 9.
            outer_pid_ = pid;
            for (const std::string& line : splitLines(readFile("/proc/" + std::to_string(pid) + "/status")))
                if (line.rfind("NSpid:", 0) == 0) inner_pid_ = static_cast<pid_t>(atol(line.substr(line.rfind('\t') + 1).c_str()));
            return true;
        }
        return false;
    });
    // A program may end before it is seen; its recorded status shows it ran.
    if (found && outer_pid_ <= 0 && exited_ && fileExists(ctl("status"))) return;
    if (!found || outer_pid_ <= 0) throw std::runtime_error("the server did not start\n" + diagnostics());
    std::string ns = "/proc/" + std::to_string(outer_pid_) + "/ns/";
    // An open descriptor keeps the namespace in reach after the server has ended, when its /proc
    // entry is gone. Root runs without a user namespace of its own, so that one is opened for
    // other users only.
    net_ns_fd_ = open((ns + "net").c_str(), O_RDONLY | O_CLOEXEC);
    if (geteuid() != 0) user_ns_fd_ = open((ns + "user").c_str(), O_RDONLY | O_CLOEXEC);
}

// Uses the host's pid, as the inner one means another process out here. Does nothing before the
// server is found or after unshare was collected.
void E2eServer::signal(int sig) const {
    if (outer_pid_ > 0 && !exited_) kill(outer_pid_, sig);
}

// The condition is tested before the clock, so it runs at least once even with a timeout of 0, and
// once more after the last sleep.
bool E2eServer::waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const {
    const Clock::time_point end = Clock::now() + timeout;
    for (;;) {
        if (condition()) return true;
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(kPollStep);
    }
}

// Counts over the whole current log, not from the time of the call, so earlier matches are part of
// count.
bool E2eServer::waitForLog(const std::string& needle, int count, std::chrono::milliseconds timeout) const {
    return waitUntil([&] { return countInLog(needle) >= count; }, timeout);
}

bool E2eServer::waitReady(std::chrono::milliseconds timeout) const {
    return waitForLog("<<-: KZTVHSMT: HsMain::startPortMonitoring()", 1, timeout);
}

// The count is taken before the signal, so a quick dump is not missed and older ones do not pass
// for it: with 2 in the log it waits for the third. Gives an empty string on timeout.
std::string E2eServer::requestDump(std::chrono::milliseconds timeout) {
    const std::string done = "KZTVMAND: Done dumping hardware server state.";
    int before = countInLog(done);
    signal(SIGUSR1);
    if (!waitForLog(done, before + 1, timeout)) return "";
    return readFile(dumpPath());
}

// A pid can be collected once, so exited_ turns later calls into no-ops. Without block, waitpid
// gives 0 while unshare still runs and nothing changes.
void E2eServer::reap(bool block) {
    if (unshare_pid_ <= 0 || exited_) return;
    int status = 0;
    pid_t rc;
    do {
        rc = waitpid(unshare_pid_, &status, block ? 0 : WNOHANG);
    } while (rc < 0 && errno == EINTR);
    if (rc == unshare_pid_) {
        exited_ = true;
        // A signal is reported the way shells do it: SIGKILL gives 128 + 9 = 137.
        unshare_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else if (rc < 0) {
        // With an error such as ECHILD there is nothing left to wait for, so it counts as ended
        // and the status stays as it was.
        exited_ = true;
    }
}

// Waits for the whole namespace to end but returns the server's own status, as the script recorded
// it. The result is -1 if nothing was started, the time ran out or no status was written.
int E2eServer::waitExit(std::chrono::milliseconds timeout) {
    if (unshare_pid_ <= 0) return -1;
    if (!waitUntil([&] {
            reap(false);
            return exited_;
        }, timeout))
        return -1;
    if (fileExists(ctl("status"))) return static_cast<int>(firstNumber(ctl("status"), 0));
    return -1;
}

int E2eServer::liveServerProcesses() const {
    if (unshare_pid_ <= 0 || exited_) return 0;
    int count = 0;
    for (pid_t pid : descendantsOf(unshare_pid_)) {
        std::string base = "/proc/" + std::to_string(pid);
        if (readFile(base + "/comm") != programComm()) continue;
        // The state follows the command name, which is in parentheses.
        std::string stat = readFile(base + "/stat");
        // The name may itself contain a parenthesis, so the last one is taken; in "12 (a) b) S 1"
        // the state S stands two characters behind it. Zombies (Z) are not counted.
        size_t close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z') ++count;
    }
    return count;
}

namespace {

// A one-byte message with room for one descriptor, to pass a socket between processes.
struct DescriptorMessage {
    // A stream socket carries descriptors only along with real data, so one byte is sent with
    // them.
    char byte = 'f';
    struct iovec iov;
    char control[CMSG_SPACE(sizeof(int))];
    struct msghdr msg;
    DescriptorMessage() {
        iov = {&byte, 1};
        memset(control, 0, sizeof control);
        memset(&msg, 0, sizeof msg);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
    }
    // msg points into this very object, so a copy would still refer to the original's iov and
    // control buffer.
    DescriptorMessage(const DescriptorMessage&) = delete;
    DescriptorMessage& operator=(const DescriptorMessage&) = delete;
};

bool sendDescriptor(int channel, int fd) {
    DescriptorMessage m;
    struct cmsghdr* cm = CMSG_FIRSTHDR(&m.msg);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(cm), &fd, sizeof fd);
    // With MSG_NOSIGNAL a closed peer gives an error instead of a SIGPIPE; success means that the
    // single byte was sent.
    return sendmsg(channel, &m.msg, MSG_NOSIGNAL) == 1;
}

// Gives -1 when the sender closed its end without sending. Otherwise the number is a new
// descriptor in this process, which the caller has to close.
int receiveDescriptor(int channel) {
    DescriptorMessage m;
    int fd = -1;
    if (recvmsg(channel, &m.msg, MSG_CMSG_CLOEXEC) == 1) {
        struct cmsghdr* cm = CMSG_FIRSTHDR(&m.msg);
        if (cm != nullptr && cm->cmsg_type == SCM_RIGHTS) memcpy(&fd, CMSG_DATA(cm), sizeof fd);
    }
    return fd;
}

// A socket connected to address:port by a child that fork_into starts in the
// namespace wanted, handed back to this process; -1 on failure.
int openThroughChild(const std::string& address, uint16_t port,
                     const std::function<pid_t(const std::function<int()>&)>& fork_into) {
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    // Checked before anything is opened or forked, so a malformed address costs no child.
    if (inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) return -1;
    int channel[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) return -1;
    pid_t child = fork_into([&]() -> int {
        close(channel[0]);
        // A socket belongs to the network namespace it was created in and keeps it when handed
        // over. That is why a child makes and connects it, and this process never has to change
        // its own namespace.
        int s = socket(AF_INET, SOCK_STREAM, 0);
        if (s < 0 || connect(s, reinterpret_cast<struct sockaddr*>(&to), sizeof to) != 0) return 4;
        return sendDescriptor(channel[1], s) ? 0 : 5;
    });
    // The parent must drop its copy of the child's end, or a child that fails before sending would
    // leave receiveDescriptor waiting forever instead of seeing the end of the stream.
    close(channel[1]);
    int fd = child > 0 ? receiveDescriptor(channel[0]) : -1;
    if (child > 0) {
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    close(channel[0]);
    return fd;
}

}  // namespace

int E2eServer::openInside(const std::string& address, uint16_t port) const {
    return openThroughChild(address, port, [this](const std::function<int()>& body) { return forkInside(body); });
}

int openInNetworkNamespace(const std::string& net_ns_path, const std::string& address, uint16_t port) {
    int ns = open(net_ns_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) return -1;
    int fd = openThroughChild(address, port, [ns](const std::function<int()>& body) -> pid_t {
        fflush(stdout);
        fflush(stderr);
        pid_t child = fork();
        if (child != 0) return child;
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // This status, like the body's 4 and 5, is not read by the parent; a failure shows as a
        // closed channel and so as -1.
        if (setns(ns, CLONE_NEWNET) != 0) _exit(3);
        _exit(body());
    });
    close(ns);
    return fd;
}

// Returns an errno value, 0 for a successful connect and for example ECONNREFUSED for a closed
// port. The child passes it back as its exit status, which has 8 bits, hence the cap at 255.
int E2eServer::connectInside(const std::string& address, uint16_t port) const {
    if (net_ns_fd_ < 0) return EBADF;
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) return EINVAL;

    fflush(stdout);
    fflush(stderr);
    pid_t child = fork();
    if (child < 0) return errno;
    if (child == 0) {
        // The user namespace comes first: joining it gives the child the rights it needs to enter
        // the network namespace owned by it.
        if (user_ns_fd_ >= 0 && setns(user_ns_fd_, CLONE_NEWUSER) != 0) _exit(EPERM);
        if (setns(net_ns_fd_, CLONE_NEWNET) != 0) _exit(EPERM);
        // Non-blocking, so that an address that does not answer costs at most the 3 seconds of the
        // poll; SO_ERROR then holds the outcome of the connect.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0) _exit(EMFILE);
        int err = 0;
        if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
            err = errno;
            if (err == EINPROGRESS) {
                struct pollfd p = {fd, POLLOUT, 0};
                if (poll(&p, 1, 3000) == 1) {
                    socklen_t len = sizeof err;
                    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                } else {
                    err = ETIMEDOUT;
                }
            }
        }
        close(fd);
        _exit(err > 255 ? 255 : err);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : EINTR;
}

// The parent gets the child's pid, or -1, and must wait for it. The child exits with what body
// returns, with 120 or 121 if it cannot enter a namespace, or with 122 if body throws.
pid_t E2eServer::forkInside(const std::function<int()>& body) const {
    if (net_ns_fd_ < 0) return -1;
    // The child flushes stdout before it ends, so text still buffered here would be printed twice.
    fflush(stdout);
    fflush(stderr);
    pid_t child = fork();
    if (child != 0) return child;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (user_ns_fd_ >= 0 && setns(user_ns_fd_, CLONE_NEWUSER) != 0) _exit(120);
    if (setns(net_ns_fd_, CLONE_NEWNET) != 0) _exit(121);
    int rc = 122;
    // An exception must not leave this block, or the child would go on running the parent's test
    // code.
    try {
        rc = body();
    } catch (...) {
    }
    fflush(stdout);
    _exit(rc);
}

// The file holds the number of sleeps and then their seconds: "3 45" gives 3 here and 45 from
// sleptSeconds().
long E2eServer::sleepCount() const { return firstNumber(ctl("sleeps"), 0); }

long E2eServer::sleptSeconds() const { return firstNumber(ctl("sleeps"), 1); }

void E2eServer::setUptimeOffset(long seconds) {
    writeFile(ctl("uptime_offset.tmp"), std::to_string(seconds) + "\n");
    // The rename swaps in the complete file, so a reader sees the old offset or the new one, not a
    // partial number.
    rename(ctl("uptime_offset.tmp").c_str(), ctl("uptime_offset").c_str());
}

int E2eServer::commandRuns(const std::string& name) const {
    return static_cast<int>(splitLines(readFile(ctl(name + ".ran"))).size());
}

std::vector<std::string> E2eServer::agentStarts() const { return splitLines(readFile(ctl("agent.starts"))); }

// The fake agent writes agent.ready after its line in agent.starts, so that line can be read once
// this returns true. The file is not removed, so later starts find it in place.
bool E2eServer::waitAgentReady(std::chrono::milliseconds timeout) const {
    return waitUntil([&] { return fileExists(ctl("agent.ready")); }, timeout);
}

std::vector<std::string> E2eServer::slipHelperArgs() const { return splitLines(readFile(ctl("helper.argv"))); }

std::string E2eServer::slipHelperDescriptors() const { return readFile(ctl("helper.fds")); }

// The script writes these lines at its very end, so the count is final only after waitExit().
int E2eServer::agentsLeftRunning() const {
    return static_cast<int>(splitLines(readFile(ctl("agent.left"))).size());
}

int E2eServer::agentTermCount() const { return static_cast<int>(splitLines(readFile(ctl("agent.term"))).size()); }

std::string E2eServer::diagnostics() const {
    std::ostringstream out;
    out << "---- e2e root " << root_ << " (unshare status " << unshare_status_ << ")\n";
    out << "---- namespace output:\n" << readFile(ctl("outer.log"));
    out << "---- holder output:\n" << readFile(ctl("holder.log"));
    if (!background_.empty()) out << "---- background output:\n" << readFile(ctl("background.log"));
    std::string text = log();
    // Keeps the end of a long log, where the last events before a failure are.
    if (text.size() > 20000) text = "[...]\n" + text.substr(text.size() - 20000);
    out << "---- ostrand.log:\n" << text;
    out << "---- end\n";
    return out.str();
}
