/*
 * Ties a server harness, an inventory store and a report sink together for one agent run. A test
 * fills the store, calls start, then takes reports from the sink and looks into the log files
 * under the server's root. The log is read afresh on each query, so repeated queries follow it as
 * it grows. The store and the sink are built from the server, which therefore has to be declared
 * before them.
 */
#include "AgentRun.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "TraceCapture.h"

// The pattern is anchored at the start, so a stamp quoted later in a line stays, and a line
// without a stamp comes back whole.
std::string stripAgentStamp(const std::string& line) {
    static const std::regex stamp(R"(^\d\d-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} :[0-9a-f]+: )");
    std::smatch m;
    if (std::regex_search(line, m, stamp)) return line.substr(m.length());
    return line;
}

AgentRun::AgentRun(const std::string& program)
    : program_(program.empty() ? builtE2eBinaries().vessold : program),
      server(builtE2eBinaries()),
      store(server.bindFolder("/var/opt/korv-standin")),
      sink(server) {
    server.setProgram(program_);
    server.setShim(false);
    server.setAgentPresent(false);
    etc_opt_ = server.bindFolder("/etc/opt");
}

AgentRun::~AgentRun() {
    // An instrumented agent writes its findings into its log (its stderr).
    for (const char* name : {"vessold.log", "vessold.logpvb", "vessold.logtraz"}) {
        // This body runs before the members are destroyed, so the server's root can still be asked
        // for. A finding counts as a test failure, which in turn makes the check below print the
        // diagnostics.
        std::string log = readFile(logPath(name));
        for (const char* finding : {"ERROR: AddressSanitizer", "runtime error:", "WARNING: ThreadSanitizer"})
            if (log.find(finding) != std::string::npos) ADD_FAILURE() << name << " holds a sanitizer report";
    }
    if (::testing::Test::HasFailure()) printf("%s", diagnostics().c_str());
}

void AgentRun::defaultInventory() {
    store.domain(1, "0100000005000102030405060708090a0b0c0d0e0f");
    store.manager(1, "KVO", "10.9.9.9", "10.9.9.10");
    store.manager(2, "KVO", "10.1.1.2");
    store.frame(1, 1);
    // Frame 2 has no A manager and names manager 1 as B, so the inventory holds both ways in which
    // a frame can refer to a manager.
    store.frame(2, 0, 1);
    store.frame(3, 2);
    store.element(11, "KEL", "10.0.1.1", "10.0.1.2", "MT-11*S11", 1, "A");
    store.element(12, "RLD", "10.0.1.3", "", "MT-12*S12", 1, "B");
    store.element(21, "KEL", "10.0.2.1", "", "MT-21*S21", 2, "A");
    store.element(31, "KEL", "10.0.3.1", "", "MT-31*S31", 3, "A");
    server.addLoopbackAddress("10.9.9.9/32");
}

void AgentRun::start(const std::vector<std::string>& words, bool with_sink) {
    // The sink only hands its command to the server here, so this has to come before server.start.
    if (with_sink) sink.startBeforeServer();
    server.start(words);
}

std::string AgentRun::logPath(const std::string& name) const { return server.root() + "/plw/log/" + name; }

std::vector<std::string> AgentRun::lines(const std::string& name) const {
    std::vector<std::string> out;
    std::istringstream in(readFile(logPath(name)));
    std::string line;
    while (std::getline(in, line)) out.push_back(stripAgentStamp(line));
    return out;
}

int AgentRun::count(const std::string& needle, const std::string& name) const {
    std::string text = readFile(logPath(name));
    int n = 0;
    // Matches do not overlap: "aa" is found twice in "aaaa". The needle must not be empty, or the
    // search would never move on.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

bool AgentRun::waitForLog(const std::string& needle, int n, std::chrono::milliseconds timeout,
                          const std::string& name) const {
    // Counts from the beginning of the log, not from this call: to wait for a second occurrence,
    // pass n = 2.
    return server.waitUntil([&] { return count(needle, name) >= n; }, timeout);
}

AgentReport AgentRun::next(std::chrono::milliseconds timeout) {
    AgentReport r;
    if (!sink.next_report(&r, timeout)) {
        ADD_FAILURE() << "no report came\n" << diagnostics();
        // Zeroed blocks of full size let the test go on calling the accessors after the recorded
        // failure, where empty vectors would be read out of bounds.
        r.header.assign(30, 0);
        r.head.assign(32, 0);
    }
    return r;
}

bool AgentRun::quietFor(std::chrono::milliseconds time) {
    AgentReport r;
    // A report that does arrive is taken from the sink, so a later next() returns the one after
    // it.
    if (!sink.next_report(&r, time)) return true;
    ADD_FAILURE() << "unexpected report " << r.brief();
    return false;
}

std::string AgentRun::diagnostics() const {
    std::string text;
    for (const char* name : {"vessold.log", "vessold.logpvb", "vessold.logtraz"}) {
        std::string log = readFile(logPath(name));
        if (log.empty()) continue;
        // Only the tail is kept: a log of 50000 bytes loses its first 20000.
        if (log.size() > 30000) log = "[...]\n" + log.substr(log.size() - 30000);
        text += std::string("---- ") + name + ":\n" + log;
    }
    text += "---- sink errors:\n" + sink.errors();
    text += "---- faults left:\n" + store.faults();
    return text;
}
