// A stand-in for the server's local client port, for the agent: a process in
// the harness's namespace (the test program run again) that listens on
// 0.0.0.0:8877, cuts every report off the link at the format's offsets and
// appends it to "<ctl>/<name>.reports". Commands in "<ctl>/<name>.cmd":
// "close" ends the link in order, "reset" ends it with a reset.
#ifndef TESTS_KORV_FAKE_HS_SINK_H
#define TESTS_KORV_FAKE_HS_SINK_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "AgentReport.h"
#include "E2eHarness.h"

class FakeHsSink {
public:
    explicit FakeHsSink(E2eServer& server, std::string name = "sink");
    ~FakeHsSink();
    FakeHsSink(const FakeHsSink&) = delete;
    FakeHsSink& operator=(const FakeHsSink&) = delete;

    // Started by the namespace's script, before the agent.
    void startBeforeServer();
    // Started from the test into the running namespace.
    bool startNow();

    // The next report not yet taken; false when none came in time.
    bool next_report(AgentReport* out, std::chrono::milliseconds timeout = E2eServer::kWait);
    std::vector<AgentReport> reports() const;
    // Links the sink has accepted.
    int connections() const;
    // Returns once the sink has carried out the command.
    bool command(const std::string& line);
    // What went wrong inside the sink (a frame that is no report).
    std::string errors() const;

private:
    std::string path(const char* suffix) const;

    E2eServer& server_;
    std::string name_;
    size_t taken_ = 0;
    int commands_ = 0;
    pid_t child_ = -1;
};

#endif
