// Fake service processors as processes, clients inside the namespace, and
// the checks end-to-end tests of a standalone console share.
#include "E2eStandaloneKit.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "FakeServiceProcessor.h"
#include "TraceCapture.h"

// expectNoPassword searches the logs and the dump for exactly this text, so that check proves
// something only in a test whose set-up uses this password.
const char* const kPassword = "Pl4ntedPw";
// Begins with a blank because it is appended straight to an address, as startWithOneLink does.
const char* const kKelOptions = " -ttyport=0 -msgtimeout=120 -pollfreq=240 -connecttimeout=5";
const char* const kLinkTimes = " -msgtimeout=120 -pollfreq=240 -connecttimeout=5";

namespace {

// The fields are separated by blanks and read back by decodeSetup in the same order, so a change
// here needs the same change there. No text field may contain white space, and mode, dir and name
// must not be empty, or the later fields would shift. An empty password travels as "-" to keep its
// place, which means "-" cannot serve as a real password.
std::string encodeSetup(const FakeSetup& s) {
    std::ostringstream out;
    out << s.octet << ' ' << s.port << ' ' << s.mode << ' ' << s.dir << ' ' << s.name << ' ' << s.up_buffers << ' '
        << (s.password.empty() ? "-" : s.password) << ' ' << s.serial << ' ' << s.slp_delay_ms << ' ' << s.stream_port
        << ' ' << (s.power_controller ? 1 : 0);
    return out.str();
}

// Needs all eleven fields. On false, s may already hold some of the new values, so the caller must
// not use it.
bool decodeSetup(const std::string& text, FakeSetup& s) {
    std::istringstream in(text);
    std::string password;
    int power_controller = 0;
    if (!(in >> s.octet >> s.port >> s.mode >> s.dir >> s.name >> s.up_buffers >> password >> s.serial >>
          s.slp_delay_ms >> s.stream_port >> power_controller))
        return false;
    s.power_controller = power_controller != 0;
    s.password = password == "-" ? "" : password;
    return true;
}

// rename() swaps the file in one step within the folder, so a test polling the path sees the old
// text or the complete new text, not a half-written one.
void writeAtomically(const std::string& path, const std::string& text) {
    std::string tmp = path + ".tmp";
    writeFile(tmp, text);
    rename(tmp.c_str(), path.c_str());
}

// The first `count` bytes of a 40-byte async frame, the whole frame with a
// broken eye-catcher, or a header alone that announces 2 MiB or `count` bytes.
Bytes brokenFrame(const std::string& how, size_t count) {
    RawFrame f;
    f.token = 0x0BAD0BAD;
    f.target = 0x0005;
    f.flags = 0;
    f.opcode = 0x0F0F;
    f.payload.assign(16, 0x5A);
    if (how == "badeye") f.bad_eyecatcher = true;
    if (how == "oversize") {
        f.override_total = true;
        // The header claims 2097152 bytes although just the 24 header bytes are sent below.
        f.total = 2u * 1024 * 1024;
    }
    if (how == "undersize") {
        f.override_total = true;
        f.total = static_cast<uint32_t>(count);
    }
    Bytes out = encodeRawFrame(f);
    // A count of 40 or more leaves the frame whole; "closemid 10" cuts it within the header.
    if (how == "closemid" && count < out.size()) out.resize(count);
    // Drops the 16 payload bytes, so what arrives is a 24-byte header with its false length and
    // nothing after it.
    if (how == "oversize" || how == "undersize") out.resize(24);
    return out;
}

// Carries out one line of the ".cmd" file; its first word picks the action. "echo", "password" and
// "async" parse their own arguments and return early, while the rest share one optional decimal
// count that stays 0 when missing. An unknown word changes nothing, yet runFake still counts it as
// done, so a misspelt command does not show up as a time-out.
void runCommand(FakeServiceProcessor& sp, FakeServiceProcessor* stream, const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "echo" && stream != nullptr) {
        std::string how;
        in >> how;
        // A missing or unknown word selects Whole.
        SpScript::Echo echo = how == "split"   ? SpScript::Echo::Split
                              : how == "off"   ? SpScript::Echo::Off
                              : how == "spoof" ? SpScript::Echo::Spoof
                                               : SpScript::Echo::Whole;
        stream->script([echo](SpScript& s) { s.echo = echo; });
        return;
    }
    if (cmd == "password") {
        std::string password;
        in >> password;
        auto require = [password](SpScript& s) {
            s.auth = SpScript::Auth::RequirePassword;
            s.expected_password = password;
        };
        sp.script(require);
        // The stream link logs in with the same password.
        if (stream != nullptr) stream->script(require);
        return;
    }
    if (cmd == "async") {
        uint32_t pair = 0;
        // The pair is read in hex and the size in decimal: "async 50f0f 32" sends pair 0x00050f0f
        // with 32 payload bytes.
        size_t size = 0;
        in >> std::hex >> pair >> std::dec >> size;
        sp.sendAsync(pair, Bytes(size, 0x5C));
        return;
    }
    size_t count = 0;
    in >> count;
    if (cmd == "close") sp.closeConnection();
    if (cmd == "hold") sp.script([](SpScript& s) { s.hold_pass_throughs = true; });
    if (cmd == "answer") sp.script([](SpScript& s) { s.hold_pass_throughs = false; });
    if (cmd == "holdlimits") sp.script([](SpScript& s) { s.limits = SpScript::Limits::Hold; });
    if (cmd == "release") sp.releaseHeld();
    if (cmd == "closemid") {
        // The partial frame has to be sent before the close, since the connection is what carries
        // it.
        sp.sendBytes(brokenFrame(cmd, count));
        sp.closeConnection();
    }
    if (cmd == "badeye" || cmd == "oversize") sp.sendBytes(brokenFrame(cmd, 0));
    if (cmd == "undersize") sp.sendBytes(brokenFrame(cmd, count));
    // "silence" stops the replies at each stage together, and "speak" sets fixed answering values
    // rather than the ones in force before. An earlier "hold" or "holdlimits" is therefore gone
    // after "speak".
    if (cmd == "silence" || cmd == "speak") {
        bool quiet = cmd == "silence";
        sp.script([quiet](SpScript& s) {
            s.slp = quiet ? SpScript::Slp::Silence : SpScript::Slp::Chain;
            s.version = quiet ? SpScript::Version::Silence : SpScript::Version::Good;
            // expected_password outlives the silence, so "speak" demands the password again if one
            // was set, be it by the set-up or by a "password" command.
            s.auth = quiet ? SpScript::Auth::Silence : (s.expected_password.empty() ? SpScript::Auth::Mask
                                                                                     : SpScript::Auth::RequirePassword);
            s.limits = quiet ? SpScript::Limits::Silence : SpScript::Limits::Good;
            s.poll = quiet ? SpScript::Poll::Silence : SpScript::Poll::Answer;
            s.answer_disconnect_poll = !quiet;
            s.hold_pass_throughs = quiet;
        });
    }
}

// FakeHandle::frames() parses this format: pair and token in hex, payload size in decimal, as in
// "00050f0f 0bad0bad 16".
std::string frameLines(const std::vector<SpFrame>& frames) {
    std::ostringstream out;
    for (const SpFrame& f : frames) {
        char line[64];
        snprintf(line, sizeof line, "%08x %08x %zu\n", f.pair(), f.token, f.payload.size());
        out << line;
    }
    return out.str();
}

// "<pair> <payload in hex>", one frame a line.
std::string payloadLine(const SpFrame& f) {
    // Eight hex digits and a blank put the payload at index 9, where streamPayloads() starts
    // reading; two bytes 0x5A give "00050f0f 5a5a".
    static const char digits[] = "0123456789abcdef";
    char head[16];
    snprintf(head, sizeof head, "%08x ", f.pair());
    std::string line = head;
    for (uint8_t b : f.payload) {
        line += digits[b >> 4];
        line += digits[b & 15];
    }
    return line + "\n";
}

// Serves one device until SIGTERM. Writes "<name>.frames", "<name>.credits"
// and "<name>.ready" (the pid as the host sees it); runs the lines that
// appear in "<name>.cmd" and counts them in "<name>.done".
int runFake(const FakeSetup& setup) {
    // Blocking keeps SIGTERM and SIGINT pending for the sigtimedwait below instead of letting them
    // end the process. It comes before the fakes are built because a thread inherits the mask of
    // the thread that starts it.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    FakeServiceProcessor::Mode mode =
        setup.mode == "wirl" ? FakeServiceProcessor::Mode::Wirl : FakeServiceProcessor::Mode::Raw;
    FakeServiceProcessor sp(setup.octet, mode, setup.port,
                            setup.power_controller ? FakeServiceProcessor::Profile::Pc : FakeServiceProcessor::Profile::Sp);
    std::unique_ptr<FakeServiceProcessor> stream;
    // The stream link is a second fake with the same octet on its own port; port 0 means there is
    // none.
    if (setup.stream_port != 0) stream.reset(new FakeServiceProcessor(setup.octet, mode, setup.stream_port));
    auto configure = [&](SpScript& s) {
        s.up_buffers = setup.up_buffers;
        s.serial = setup.serial;
        s.version_serial = setup.serial;
        s.slp_delay_ms = setup.slp_delay_ms;
        if (!setup.password.empty()) {
            s.auth = SpScript::Auth::RequirePassword;
            s.expected_password = setup.password;
        }
    };
    sp.script(configure);
    if (stream)
        stream->script([&](SpScript& s) {
            configure(s);
            s.echo = SpScript::Echo::Whole;
        });
    const std::string base = setup.dir + "/" + setup.name;
    // /proc/self names the pid in the namespace the proc mount belongs to, which getpid() would
    // not do. FakeHandle::stop() needs a pid it can signal from outside.
    char self[64];
    ssize_t n = readlink("/proc/self", self, sizeof self - 1);
    self[n > 0 ? n : 0] = '\0';
    // Written once the fakes are built and scripted, because both ways of starting a fake wait for
    // this file.
    writeAtomically(base + ".ready", std::string(self) + "\n");
    size_t recorded = 0;
    size_t stream_recorded = 0;
    std::string link_state;
    size_t commands_done = 0;
    struct timespec step = {0, 5 * 1000 * 1000};
    for (;;) {
        // The wait is also the loop's 5 ms pause. A time-out returns -1 and the round goes on; a
        // signal number ends the loop.
        if (sigtimedwait(&stop, nullptr, &step) > 0) break;
        if (stream && stream->frameCount() != stream_recorded) {
            // More frames may arrive after the frameCount() check. Working from this one copy and
            // storing its size below means that none is skipped or appended twice.
            std::vector<SpFrame> frames = stream->frames();
            // Appended, never rewritten: a run of a thousand frames stays linear.
            std::ofstream data(base + ".stream.data", std::ios::app);
            for (size_t i = stream_recorded; i < frames.size(); ++i) data << payloadLine(frames[i]);
            // The payloads are closed before the frame list is replaced, so a test whose waitFor()
            // saw a stream frame finds its payload in ".stream.data".
            data.close();
            writeAtomically(base + ".stream.frames", frameLines(frames));
            stream_recorded = frames.size();
        }
        // Gives text such as "2 up" or "0 down". link_state starts empty and this text is not, so
        // the first round writes the file even before any connection.
        std::string link = std::to_string(sp.connections()) + (sp.connected() ? " up\n" : " down\n");
        if (link != link_state) {
            writeAtomically(base + ".link", link);
            link_state = link;
        }
        std::vector<SpFrame> frames = sp.frames();
        if (frames.size() != recorded) {
            // A set, so a target with many frames gets one line in ".credits".
            std::set<uint16_t> targets;
            for (const SpFrame& f : frames) targets.insert(f.target);
            writeAtomically(base + ".frames", frameLines(frames));
            std::ostringstream credits;
            for (uint16_t t : targets) credits << std::hex << t << ' ' << std::dec << sp.maxOutstanding(t) << "\n";
            writeAtomically(base + ".credits", credits.str());
            recorded = frames.size();
        }
        // The file only grows during a run and is read from the top each round. With two commands
        // done, the lines at index 0 and 1 are skipped and the one at index 2 runs.
        std::istringstream cmds(readFile(base + ".cmd"));
        std::string cmd;
        size_t index = 0;
        while (std::getline(cmds, cmd)) {
            if (index++ < commands_done) continue;
            ++commands_done;
            runCommand(sp, stream.get(), cmd);
            // Written after the command has run, since FakeHandle::command() takes this number as
            // proof that it took effect.
            writeAtomically(base + ".done", std::to_string(commands_done) + "\n");
        }
    }
    return 0;
}

// Runs before main: a process started as a fake never reaches the tests.
const bool g_fake_checked = [] {
    const char* setup_text = getenv("HS_E2E_FAKE_SP");
    // An ordinary test run has no such variable and goes on to main.
    if (setup_text == nullptr) return false;
    FakeSetup setup;
    // Status 2 marks a set-up that could not be parsed; an exception from runFake leaves rc at 1.
    if (!decodeSetup(setup_text, setup)) _exit(2);
    int rc = 1;
    try {
        rc = runFake(setup);
    } catch (std::exception& e) {
        fprintf(stderr, "fake: %s\n", e.what());
    }
    fflush(stdout);
    // _exit skips the exit handlers and static destructors of the test program this process is a
    // copy of; that also skips flushing, hence the fflush before it.
    _exit(rc);
}();

// The path of the running test program, which startBeforeServer() starts again as a fake. One byte
// is kept back because readlink adds no terminator.
std::string selfPath() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    path[n > 0 ? n : 0] = '\0';
    return path;
}

}  // namespace

FakeHandle::FakeHandle(E2eServer& server, FakeSetup setup) : server_(server), setup_(std::move(setup)) {
    // Replaces any folder the caller chose: runBeforeServer() looks for the ready file under
    // "<root>/ctl", so the fake has to write there. An empty name becomes "sp2" for octet 2.
    setup_.dir = server.root() + "/ctl";
    if (setup_.name.empty()) setup_.name = "sp" + std::to_string(setup_.octet);
}

FakeHandle::~FakeHandle() { stop(SIGKILL); }

// Must come before the server's start(). The command runs this same test program with the set-up
// in its environment, where g_fake_checked picks it up before main. Both texts stand in single
// quotes, so neither may contain one.
void FakeHandle::startBeforeServer() {
    server_.runBeforeServer("HS_E2E_FAKE_SP='" + encodeSetup(setup_) + "' exec '" + selfPath() + "'",
                            setup_.name + ".ready");
}

bool FakeHandle::startNow() {
    // Leftovers of an earlier run would mislead both sides: an old ".ready" would end the wait at
    // once, an old ".done" would satisfy command() too early, and the new fake, counting from 0,
    // would run the old ".cmd" lines again.
    for (const char* suffix :
         {".ready", ".cmd", ".frames", ".stream.frames", ".stream.data", ".credits", ".done", ".link"})
        unlink(path(suffix).c_str());
    commands_ = 0;
    FakeSetup setup = setup_;
    // The forked child calls runFake directly, without an exec, so neither the environment
    // variable nor g_fake_checked plays a part here.
    child_ = server_.forkInside([setup] { return runFake(setup); });
    return child_ > 0 && server_.waitUntil([&] { return fileExists(path(".ready")); });
}

// Signals the pid from ".ready", then waits for the end of a fake from startNow(). One from
// startBeforeServer() is not waited for, so it may still be ending when this returns.
void FakeHandle::stop(int sig) {
    pid_t pid = pidFromFile();
    if (pid > 0) kill(pid, sig);
    if (child_ > 0) {
        int status;
        while (waitpid(child_, &status, 0) < 0 && errno == EINTR) {
        }
        child_ = -1;
    }
    // Forgetting the file and the pids keeps a second call, such as the destructor's after an
    // explicit stop, from signalling a pid that may by then belong to another process.
    unlink(path(".ready").c_str());
    ready_pid_ = -1;
}

// Returns true once the fake has run the line; the server may not have reacted yet. The text must
// be a single line, as the fake counts lines and commands_ counts calls.
bool FakeHandle::command(const std::string& line) {
    std::ofstream(path(".cmd"), std::ios::app) << line << "\n";
    ++commands_;
    return server_.waitUntil([&] { return atoi(readFile(path(".done")).c_str()) >= commands_; });
}

std::vector<FakeFrame> FakeHandle::frames(bool stream) const {
    std::vector<FakeFrame> out;
    std::istringstream in(readFile(path(stream ? ".stream.frames" : ".frames")));
    FakeFrame f;
    while (in >> std::hex >> f.pair >> f.token >> std::dec >> f.size) out.push_back(f);
    return out;
}

int FakeHandle::count(uint32_t pair, bool stream) const {
    int n = 0;
    for (const FakeFrame& f : frames(stream)) n += f.pair == pair;
    return n;
}

// Counts from the start of the list, so waiting for one more frame after two have been seen takes
// n = 3.
bool FakeHandle::waitFor(uint32_t pair, int n, bool stream) const {
    return server_.waitUntil([&] { return count(pair, stream) >= n; });
}

std::vector<Bytes> FakeHandle::streamPayloads(uint32_t pair) const {
    std::vector<Bytes> out;
    std::string text = readFile(path(".stream.data"));
    // A line still being written has no newline yet.
    std::istringstream in(text.substr(0, text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1));
    std::string line;
    while (std::getline(in, line)) {
        if (strtoul(line.substr(0, 8).c_str(), nullptr, 16) != pair) continue;
        Bytes payload;
        // Takes two digits at a time: "00050f0f 5a5a" has 13 characters, so i is 9 and then 11,
        // giving two bytes.
        for (size_t i = 9; i + 1 < line.size(); i += 2)
            payload.push_back(static_cast<uint8_t>(strtoul(line.substr(i, 2).c_str(), nullptr, 16)));
        out.push_back(payload);
    }
    return out;
}

int FakeHandle::probes() const {
    int n = 0;
    // Version frames with another token are left out.
    for (const FakeFrame& f : frames()) n += f.pair == kPairVersion && f.token == kProbeToken;
    return n;
}

int FakeHandle::connections() const { return atoi(readFile(path(".link")).c_str()); }

// The blank belongs to the match, which looks for the "up" after the number in a line such as "2
// up".
bool FakeHandle::connected() const { return readFile(path(".link")).find(" up") != std::string::npos; }

// Removes just the file. At the next change in the number of frames runFake writes it again with
// the whole list, earlier frames included.
void FakeHandle::forgetFrames() { unlink(path(".frames").c_str()); }

size_t FakeHandle::maxOutstanding(uint16_t target) const {
    std::istringstream in(readFile(path(".credits")));
    unsigned t = 0;
    size_t n = 0;
    while (in >> std::hex >> t >> std::dec >> n)
        if (t == target) return n;
    // A target without a line, one that has had no frame, counts as 0.
    return 0;
}

std::string FakeHandle::path(const char* suffix) const { return setup_.dir + "/" + setup_.name + suffix; }

pid_t FakeHandle::pidFromFile() {
    // A pid of 0 is not kept, so a call made before ".ready" exists does not stop a later one from
    // finding it.
    if (ready_pid_ <= 0) ready_pid_ = static_cast<pid_t>(atol(readFile(path(".ready")).c_str()));
    return ready_pid_;
}

HsTestClient localClient(const E2eServer& server) { return HsTestClient::adopt(server.openInside("127.0.0.1", 8877)); }

// The command vport the server gave the record of this address.
uint32_t vportOf(const E2eServer& server, const std::string& address, const char* kind) {
    return vportInLog(server.log(), address, kind);
}

// Finds the first record with this kind and address, then takes the decimal number of the next
// "vport(" after it; the 6 skips that word and its bracket. Later records of the same address are
// not looked at, and 0 means nothing was found.
uint32_t vportInLog(const std::string& log, const std::string& address, const char* kind) {
    std::string needle = std::string(kind) + " addr(" + address + "), port(";
    size_t at = log.find(needle);
    if (at == std::string::npos) return 0;
    size_t v = log.find("vport(", at);
    if (v == std::string::npos) return 0;
    return static_cast<uint32_t>(strtoul(log.c_str() + v + 6, nullptr, 10));
}

// A KEL message as a client writes it into a 0x50/0x60 pass-through.
std::vector<uint8_t> kelRequest(uint16_t target, uint16_t opcode, uint32_t token, size_t body) {
    // The body is filled up to at least 16 bytes, and the header's byte 15 tells how many were
    // added. A body of 4 gives a total of 24 + 16 = 40 with 12 bytes of filling; a body of 20
    // gives 44 with none. Length, token, target and opcode are written high byte first.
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
    // vev_extra follows without a separator, so a non-empty one must bring its own leading blank.
    std::string text = "VEV -mtms=TEST-CON*0001" + vev_extra + "\n";
    for (const std::string& l : kel_lines) text += "KEL " + l + "\n";
    return text;
}

std::string dataFile(const E2eServer& server, const char* name) {
    return readFile(server.root() + "/opt/plw/data/" + name);
}

namespace {

// Every generation of the agent's logs (its stderr is its log).
std::vector<std::string> agentLogPaths(const E2eServer& server) {
    std::vector<std::string> out;
    for (const char* mode : {"", "pvb", "traz"})
        for (int generation : {0, 1}) out.push_back(server.agentLogPath(generation, mode));
    return out;
}

}  // namespace

// What the sanitizers of an instrumented server or agent would have printed.
void expectNoSanitizerReport(const E2eServer& server) {
    // Leaks are reported when a process exits, so a call made while the server or agent still runs
    // cannot see them. background.log brings in the output of fakes started by
    // startBeforeServer().
    std::vector<std::string> places = agentLogPaths(server);
    places.push_back(server.root() + "/ctl/outer.log");
    places.push_back(server.root() + "/ctl/background.log");
    for (const std::string& place : places) {
        std::string out = readFile(place);
        for (const char* mark : {"AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer", "runtime error:"})
            EXPECT_EQ(out.find(mark), std::string::npos) << place << ":\n" << out;
    }
}

void expectNoSecret(const E2eServer& server, const std::string& secret) {
    std::vector<std::string> places = agentLogPaths(server);
    // Covers the current log and the generations ".old.1" to ".old.12".
    for (int generation = 0; generation <= 12; ++generation) places.push_back(server.logPath(generation));
    places.push_back(server.dumpPath());
    places.push_back(server.root() + "/ctl/outer.log");
    for (const std::string& place : places) EXPECT_EQ(readFile(place).find(secret), std::string::npos) << place;
}

void expectNoPassword(const E2eServer& server) { expectNoSecret(server, kPassword); }

// Reads whatever is there; false once the server has closed the connection.
bool drainOpen(int fd) {
    // What it reads is thrown away, so answers still wanted must be read first.
    uint8_t buffer[65536];
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n == 0) return false;
        // Nothing left to read means the connection is open; another error, such as a reset,
        // counts as closed.
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
}

// The version query answered: the server still serves this client.
bool versionAnswered(HsTestClient& client, uint16_t u) {
    HsFrame query = HsFrame::request(0x10, 0x1D, 0x4003);
    query.u = u;
    if (!client.send(query)) return false;
    HsFrame answer;
    // The 5000 ms apply to one frame, not to the whole wait. Frames that do not match, including
    // version answers with another u, are dropped.
    while (client.readFrame(answer, 5000)) {
        if (answer.major == 0x10 && answer.minor == 0x1E && answer.u == u) return true;
    }
    return false;
}

// The fake is registered and the configuration placed before start(), which is when both are used.
// The waits then follow the link upwards: listeners open, limits frame seen by the fake, line up
// in the log. The first one to time out gives false.
bool startLoggedIn(E2eServer& server, FakeHandle& fake, const std::string& net_config) {
    fake.startBeforeServer();
    server.placeDataFile("KvoNetConfig", net_config);
    server.start({"run_kvo_only", "no_auto"});
    return server.waitReady() && fake.waitFor(kPairLimits) && server.waitForLog("=> LINE_UP(0x0)");
}

// A server with one raw fake whose link is up; the vport of its record.
uint32_t startWithOneLink(E2eServer& server, FakeHandle& fake) {
    // 0 stands for a failed start as well as for a record missing from the log.
    if (!startLoggedIn(server, fake, netConfig("", {std::string("127.0.0.2") + kKelOptions + " -wirl=n"}))) return 0;
    return vportOf(server, "127.0.0.2");
}

// The uptime offset that leaves a timer of this many seconds, armed at armed_seen, just short of
// firing. With offset_then 0, 120 seconds and 2.3 s gone, the result is 120 - 1 - 3 = 116; the
// timer then stands at 118.3 s. Rounding up leaves between 1 and 2 s, less the delay between the
// arming and the moment the test saw it.
long offsetShortOf(long offset_then, long seconds, std::chrono::steady_clock::time_point armed_seen) {
    auto gone = std::chrono::steady_clock::now() - armed_seen;
    long whole = static_cast<long>(std::chrono::ceil<std::chrono::seconds>(gone).count());
    return offset_then + seconds - 1 - whole;
}

// The next frame of this major and minor, others skipped (state-change asyncs).
bool readAnswer(HsTestClient& client, uint8_t major, uint8_t minor, HsFrame& out, int timeout_ms) {
    // The deadline is checked between reads of up to 1000 ms, so the call can last up to about a
    // second longer than timeout_ms. On false, out may hold a skipped frame.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (!client.readFrame(out, 1000)) continue;
        if (out.major == major && out.minor == minor) return true;
    }
    return false;
}

