// A stand-in for the agent in end-to-end runs: connects to 0.0.0.0:8877 as
// the agent does (retrying every second, at most 60 times), sends the
// reports of its script in order and stays connected until the server closes
// the link or SIGTERM arrives (exit status 15). The script is the file named
// by FAKE_AGENT_REPORTS, else the program's path with ".reports" appended;
// one report a line: action type role mgr ip_a ip_b mtms pwd1 pwd2, the
// addresses dotted (0 for none), "-" for an empty string, "#" lines ignored;
// a line "wait <path>" holds the reports after it until that file exists.
// Its words (the mode word the server passes) go to the program's path with
// ".argv" appended, one a line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "AgentReports.h"

namespace {

uint32_t hostOrder(const std::string& dotted) {
    struct in_addr in;
    if (dotted == "0" || inet_pton(AF_INET, dotted.c_str(), &in) != 1) return 0;
    return ntohl(in.s_addr);
}

std::string text(const std::string& word) { return word == "-" ? std::string() : word; }

// A report to send, or (frame empty) a file to wait for.
struct Step {
    std::vector<uint8_t> frame;
    std::string wait_for;
};

bool readScript(const std::string& path, std::vector<Step>& steps) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line.rfind("wait ", 0) == 0) {
            steps.push_back({{}, line.substr(5)});
            continue;
        }
        std::istringstream words(line);
        unsigned action, type, role, mgr;
        std::string ip_a, ip_b, mtms, pwd1, pwd2;
        if (!(words >> action >> type >> role >> mgr >> ip_a >> ip_b >> mtms >> pwd1 >> pwd2)) {
            fprintf(stderr, "fake_agent: bad line: %s\n", line.c_str());
            return false;
        }
        AgentReportFields s;
        s.action = static_cast<uint8_t>(action);
        s.type = static_cast<uint8_t>(type);
        s.role = static_cast<uint8_t>(role);
        s.mgr = static_cast<uint8_t>(mgr);
        s.ip_a = hostOrder(ip_a);
        s.ip_b = hostOrder(ip_b);
        s.mtms = text(mtms);
        s.pwd1 = text(pwd1);
        s.pwd2 = text(pwd2);
        steps.push_back({agentReportFrame(s).encode(), ""});
    }
    return true;
}

bool sendAll(int fd, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGTERM, [](int) { _exit(SIGTERM); });
    {
        std::ofstream words(std::string(argv[0]) + ".argv");
        for (int i = 1; i < argc; ++i) words << argv[i] << "\n";
    }
    const char* named = getenv("FAKE_AGENT_REPORTS");
    std::string path = named != nullptr ? named : std::string(argv[0]) + ".reports";
    std::vector<Step> steps;
    if (!readScript(path, steps)) {
        fprintf(stderr, "fake_agent: cannot read %s\n", path.c_str());
        return 1;
    }
    int fd = -1;
    for (int attempt = 0; attempt < 60 && fd < 0; ++attempt) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(8877);
        to.sin_addr.s_addr = htonl(INADDR_ANY);
        if (fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr*>(&to), sizeof to) == 0) break;
        if (fd >= 0) close(fd);
        fd = -1;
        sleep(1);
    }
    if (fd < 0) {
        fprintf(stderr, "fake_agent: no server on 8877\n");
        return 3;
    }
    size_t sent = 0;
    for (const Step& step : steps) {
        if (!step.wait_for.empty()) {
            while (access(step.wait_for.c_str(), F_OK) != 0) usleep(5 * 1000);
            continue;
        }
        if (!sendAll(fd, step.frame)) return 66;
        ++sent;
    }
    printf("fake_agent: sent %zu reports\n", sent);
    fflush(stdout);
    char byte;
    while (read(fd, &byte, 1) > 0) {
    }
    return 0;
}
