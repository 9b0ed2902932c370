// One run of the real vessold in the end-to-end harness: its own store bound
// over the stand-in's folder, a per-test /etc/opt, a fake server sink, and
// the agent's log read from outside.
#ifndef TESTS_KORV_AGENT_RUN_H
#define TESTS_KORV_AGENT_RUN_H

#include <chrono>
#include <string>
#include <vector>

#include "E2eHarness.h"
#include "FakeHsSink.h"
#include "KorvStore.h"

class AgentRun {
    std::string program_;  // first: the harness is built with it

public:
    // The agent of this build unless another program is named.
    explicit AgentRun(const std::string& program = "");
    ~AgentRun();
    AgentRun(const AgentRun&) = delete;
    AgentRun& operator=(const AgentRun&) = delete;

    E2eServer server;
    KorvStore store;
    FakeHsSink sink;
    // The host folder bound over /etc/opt.
    const std::string& etcOpt() const { return etc_opt_; }

    // A domain, this console's manager 1 at 10.9.9.9 and a second one 2, frames 1
    // and 2 of manager 1 and frame 3 of manager 2, elements 11 and 12 in frame
    // 1, 21 in frame 2 and 31 in frame 3.
    void defaultInventory();
    // Starts the sink (unless told not to) and then `vessold words...`.
    void start(const std::vector<std::string>& words, bool with_sink = true);

    std::string logPath(const std::string& name = "vessold.log") const;
    // The log's lines without their stamps.
    std::vector<std::string> lines(const std::string& name = "vessold.log") const;
    int count(const std::string& needle, const std::string& name = "vessold.log") const;
    bool waitForLog(const std::string& needle, int n = 1, std::chrono::milliseconds timeout = E2eServer::kWait,
                    const std::string& name = "vessold.log") const;
    // The next report, with what the log says when none comes.
    AgentReport next(std::chrono::milliseconds timeout = E2eServer::kWait);
    // No report arrives within the time.
    bool quietFor(std::chrono::milliseconds time);
    std::string diagnostics() const;

private:
    std::string etc_opt_;
};

// "yy-mm-dd HH:MM:SS.uuuuuu :tid: " taken off an agent log line.
std::string stripAgentStamp(const std::string& line);

#endif
