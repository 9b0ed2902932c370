/*
 * Runs a TCP listener in a process of its own and talks to it through files that share a base
 * path. The child's loop in runSink holds one link at a time, cuts the bytes into reports, appends
 * them to a file and then looks for new commands. The test side reads those files and waits on
 * them with the server's waitUntil. The child comes either from a shell command that runs the test
 * program again with HS_KORV_SINK set, or from a fork inside the harness; both ways lead to
 * runSink.
 */
#include "FakeHsSink.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "TraceCapture.h"

namespace {

void appendLine(const std::string& path, const std::string& line) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // Text and newline go out in one write, so a polling reader does not find the file between the
    // two.
    std::string text = line + "\n";
    ssize_t ignored = write(fd, text.data(), text.size());
    (void)ignored;
    close(fd);
}

void writeAtomically(const std::string& path, const std::string& text) {
    writeFile(path + ".tmp", text);
    // The rename swaps the file in one step, so a waiting test reads either the old number or the
    // new one, never a half-written file.
    rename((path + ".tmp").c_str(), path.c_str());
}

int runSink(const std::string& base) {
    signal(SIGPIPE, SIG_IGN);
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    // Lets a new sink bind the port while links of an earlier one still linger in TIME_WAIT.
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(8877);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(listener, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 4) != 0) {
        fprintf(stderr, "sink: cannot listen on 8877: %s\n", strerror(errno));
        return 3;
    }
    // Written only after listen has succeeded: whoever sees this file can connect at once.
    writeAtomically(base + ".ready", std::to_string(getpid()) + "\n");
    int conn = -1;
    int connections = 0;
    size_t commands_done = 0;
    std::string buffer;
    for (;;) {
        struct pollfd p[2] = {{listener, POLLIN, 0}, {conn, POLLIN, 0}};
        // The 10 ms limit keeps commands moving on a silent link, since the command file is looked
        // at once per turn. Without a link only the listener is polled.
        poll(p, conn >= 0 ? 2 : 1, 10);
        if (conn < 0 && (p[0].revents & POLLIN)) {
            conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn >= 0) writeAtomically(base + ".conns", std::to_string(++connections) + "\n");
            // Half a frame left over from the last link must not be joined to the first bytes of
            // this one.
            buffer.clear();
        } else if (conn >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            char chunk[4096];
            ssize_t n = read(conn, chunk, sizeof chunk);
            // An orderly end (0) and an error (-1) are treated alike: the link is dropped and the
            // next one can be accepted.
            if (n <= 0) {
                close(conn);
                conn = -1;
            } else {
                buffer.append(chunk, static_cast<size_t>(n));
                std::string error;
                // One chunk can hold several reports or part of one; the remainder waits in
                // buffer. Reports ahead of a bad frame are still returned and saved.
                for (const AgentReport& r : cutReports(buffer, &error)) appendLine(base + ".reports", encodeReport(r));
                if (!error.empty()) {
                    appendLine(base + ".errors", error);
                    // The stream has no mark to find the next frame by, so everything held is
                    // thrown away.
                    buffer.clear();
                }
            }
        }
        std::istringstream cmds(readFile(base + ".cmd"));
        std::string cmd;
        size_t index = 0;
        while (std::getline(cmds, cmd)) {
            // The file only grows and is read from its start each turn. With two commands done and
            // three lines present, indexes 0 and 1 are skipped and the third line runs.
            if (index++ < commands_done) continue;
            ++commands_done;
            if (conn >= 0 && cmd == "reset") {
                // Lingering for zero seconds makes the close below send a reset instead of an
                // orderly end.
                struct linger l = {1, 0};
                setsockopt(conn, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            }
            if (conn >= 0 && (cmd == "close" || cmd == "reset")) {
                close(conn);
                conn = -1;
            }
            // Counted after the close, and also for a command that found no link, because
            // command() waits for this number.
            writeAtomically(base + ".done", std::to_string(commands_done) + "\n");
        }
    }
}

// Runs before main: a process started as a sink never reaches the tests.
const bool g_sink_checked = [] {
    const char* base = getenv("HS_KORV_SINK");
    if (base == nullptr) return false;
    int rc = runSink(base);
    // _exit does not flush stdio, so this has to be done by hand.
    fflush(stdout);
    _exit(rc);
}();

std::string selfPath() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    // readlink adds no terminator, which is why one byte was held back; on failure the path
    // becomes empty.
    path[n > 0 ? n : 0] = '\0';
    return path;
}

}  // namespace

FakeHsSink::FakeHsSink(E2eServer& server, std::string name) : server_(server), name_(std::move(name)) {}

FakeHsSink::~FakeHsSink() {
    // Only startNow sets child_; a sink started through the server's script is not ended here.
    if (child_ > 0) {
        kill(child_, SIGKILL);
        int status;
        while (waitpid(child_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

std::string FakeHsSink::path(const char* suffix) const { return server_.root() + "/ctl/" + name_ + suffix; }

void FakeHsSink::startBeforeServer() {
    server_.runBeforeServer("HS_KORV_SINK='" + path("") + "' exec '" + selfPath() + "'", name_ + ".ready");
}

bool FakeHsSink::startNow() {
    std::string base = path("");
    // base is captured by value, so the child works on its own copy.
    child_ = server_.forkInside([base] { return runSink(base); });
    return child_ > 0 && server_.waitUntil([&] { return fileExists(path(".ready")); });
}

std::vector<AgentReport> FakeHsSink::reports() const {
    std::vector<AgentReport> out;
    std::istringstream in(readFile(path(".reports")));
    std::string line;
    AgentReport r;
    while (std::getline(in, line))
        if (decodeReport(line, &r)) out.push_back(r);
    return out;
}

bool FakeHsSink::next_report(AgentReport* out, std::chrono::milliseconds timeout) {
    bool got = server_.waitUntil(
        [&] {
            std::vector<AgentReport> all = reports();
            // With two reports taken, the third is all[2]. The index moves on only after a
            // success, so a timeout loses nothing.
            if (all.size() <= taken_) return false;
            *out = all[taken_];
            return true;
        },
        timeout);
    if (got) ++taken_;
    return got;
}

int FakeHsSink::connections() const { return atoi(readFile(path(".conns")).c_str()); }

bool FakeHsSink::command(const std::string& line) {
    std::ofstream(path(".cmd"), std::ios::app) << line << "\n";
    // Matches the sink's own count of lines, so line must hold a single command: a newline inside
    // it would be counted twice over there.
    ++commands_;
    return server_.waitUntil([&] { return atoi(readFile(path(".done")).c_str()) >= commands_; });
}

std::string FakeHsSink::errors() const { return readFile(path(".errors")); }
