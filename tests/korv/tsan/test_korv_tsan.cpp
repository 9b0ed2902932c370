// The agent built with ThreadSanitizer under a storm of inventory changes:
// frames come and go while elements change, and a slow query widens every
// rebuild. No race may be reported, no session ended twice or held across
// an end, and the server must end up knowing exactly this console's elements.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <csignal>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "AgentRun.h"
#include "TraceCapture.h"

namespace {

struct Element {
    uint32_t frame;
    std::string ip_b;
};

std::string tsanReports(const std::string& dir) {
    std::string text;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return text;
    while (struct dirent* e = readdir(d))
        if (std::string(e->d_name).rfind("tsan", 0) == 0) text += readFile(dir + "/" + e->d_name);
    closedir(d);
    return text;
}

TEST(AgentUnderThreadSanitizer, FramesAndElementsChangingTogether) {
    E2E_REQUIRE_NAMESPACES();
    AgentRun run(KORV_VESSOLD_TSAN);
    const std::string ctl = run.server.root() + "/ctl";
    // TSan's own exit status would be the agent's 66, and _exit skips it anyway:
    // a report file is what fails the test.
    run.server.setEnvironment("TSAN_OPTIONS", "exitcode=86 log_path=" + ctl + "/tsan");
    run.server.addLoopbackAddress("10.9.9.9/32");
    run.store.domain(1, "");
    run.store.manager(1, "KVO", "10.9.9.9");
    run.store.manager(2, "KVO", "10.1.1.2");
    // Frames 1-4 of this console's manager, 5-6 of the other; 7-10 come and go.
    std::set<uint32_t> mine = {1, 2, 3, 4};
    for (uint32_t f = 1; f <= 6; ++f) run.store.frame(f, f <= 4 ? 1 : 2);
    std::map<uint32_t, Element> elements;
    for (uint32_t id = 1; id <= 30; ++id) {
        Element e{1 + (id - 1) % 10, "10.1.0." + std::to_string(id)};
        elements[id] = e;
        run.store.element(id, "KEL", "10.0.0." + std::to_string(id), e.ip_b, "MT*" + std::to_string(id), e.frame);
    }
    for (int i = 0; i < 3; ++i) run.store.addFault("delay kw_query_p_select_bp_1 150");
    run.start({"lpar"});
    ASSERT_TRUE(run.waitForLog("Enter event_dispatcher_thread with type 1", 1, std::chrono::seconds(60)));

    std::mt19937 rng(28);
    int frame_steps = 0, element_steps = 0, stamp = 0;
    while (frame_steps < 20 || element_steps < 200) {
        bool frame_step = frame_steps < 20 && (element_steps >= 200 || rng() % 11 == 0);
        if (frame_step) {
            uint32_t f = 7 + rng() % 4;
            if (mine.count(f)) {
                run.store.remove(K_FRAME, f);
                mine.erase(f);
            } else {
                run.store.frame(f, 1);
                mine.insert(f);
            }
            ++frame_steps;
        } else {
            uint32_t id = 1 + rng() % 30;
            Element& e = elements[id];
            ++stamp;
            e.ip_b = "10.2." + std::to_string(stamp / 250) + "." + std::to_string(stamp % 250);
            run.store.element(id, "KEL", "10.0.0." + std::to_string(id), e.ip_b, "MT*" + std::to_string(id), e.frame);
            ++element_steps;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 12));
    }

    // The server's view: every report applied in order.
    std::map<std::string, std::string> view;
    size_t applied = 0;
    auto apply = [&] {
        std::vector<AgentReport> all = run.sink.reports();
        for (; applied < all.size(); ++applied) {
            const AgentReport& r = all[applied];
            if (r.type() != 1) continue;
            if (r.action() == 3)
                view.erase(r.mtmsText());
            else
                view[r.mtmsText()] = r.brief().substr(4);
        }
    };
    // Settled: nothing new for two seconds.
    auto quiet_since = E2eServer::Clock::now();
    auto give_up = quiet_since + std::chrono::seconds(60);
    while (E2eServer::Clock::now() < give_up && E2eServer::Clock::now() - quiet_since < std::chrono::seconds(2)) {
        size_t before = applied;
        apply();
        if (applied != before) quiet_since = E2eServer::Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    std::map<std::string, std::string> expected;
    for (const auto& entry : elements) {
        if (!mine.count(entry.second.frame)) continue;
        std::string mtms = "MT*" + std::to_string(entry.first);
        char ips[32];
        snprintf(ips, sizeof ips, "%08x %08x ", ipNumber("10.0.0." + std::to_string(entry.first)),
                 ipNumber(entry.second.ip_b));
        expected[mtms] = "65 " + std::string(ips) + mtms;
    }
    EXPECT_GE(expected.size(), 12u);
    EXPECT_EQ(view, expected);

    run.server.signal(SIGTERM);
    EXPECT_EQ(run.server.waitExit(std::chrono::seconds(60)), 15);
    EXPECT_EQ(tsanReports(ctl), "");
    EXPECT_EQ(run.count("callback still running"), 0);
    std::string why;
    EXPECT_TRUE(run.store.everySessionEndedOnce(&why)) << why;
    EXPECT_EQ(run.store.faults(), "");
}

}  // namespace
