// The real agent watching the inventory: element and manager events, frames
// added and removed, and the failure paths of the watches.
#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <string>
#include <vector>

#include "AgentRun.h"

namespace {

// An lpar agent on the default inventory, past its start-up reports.
class Watching : public ::testing::Test {
protected:
    void SetUp() override {
        E2E_REQUIRE_NAMESPACES();
        run.defaultInventory();
        run.start({"lpar"});
        for (int i = 0; i < 6; ++i) run.next();  // domain, own manager, 3 elements, other manager
        ASSERT_TRUE(run.waitForLog("Find duplicate obj", 6));
    }
    void TearDown() override {
        if (run.server.exited()) return;
        run.server.signal(SIGTERM);
        EXPECT_EQ(run.server.waitExit(), 15);
        std::string why;
        EXPECT_TRUE(run.store.everySessionEndedOnce(&why)) << why;
        EXPECT_EQ(run.sink.errors(), "");
    }
    std::set<std::string> nextBriefs(int n) {
        std::set<std::string> out;
        for (int i = 0; i < n; ++i) out.insert(run.next().brief());
        return out;
    }
    AgentRun run;
};

TEST_F(Watching, ElementAndManagerEvents) {
    struct Step {
        const char* what;
        KorvFields fields;  // element 11 after the step
        const char* expected;  // "": not reported, as the marker after it shows
    };
    const std::string frame1 = KorvStore::ref(K_FRAME, 1);
    auto el11 = [&](const char* type, const char* a, const char* b, const char* mtms) {
        return KorvFields{{"Element_Type", type}, {"Element_IP_A", a}, {"Element_IP_B", b},
                          {"Element_MTMS", mtms}, {"Element_FrameRH", frame1}, {"Element_Slot", "A"}};
    };
    const Step steps[] = {
        {"address B changed", el11("KEL", "10.0.1.1", "10.0.1.9", "MT-11*S11"),
         "4/1/65 0a000101 0a000109 MT-11*S11"},
        {"MTMS only", el11("KEL", "10.0.1.1", "10.0.1.9", "MT-11*NEW"), ""},
        {"addresses swapped", el11("KEL", "10.0.1.9", "10.0.1.1", "MT-11*NEW"), ""},
        {"a name of no known type", el11("FOO", "10.0.1.7", "", "MT-11*NEW"), ""},
        {"address A changed", el11("KEL", "10.0.1.7", "10.0.1.1", "MT-11*NEW"), "4/1/65 0a000107 0a000101 MT-11*NEW"},
    };
    int marker = 0;
    for (const Step& s : steps) {
        run.store.put(K_ELEMENT, 11, s.fields);
        if (*s.expected != '\0') {
            EXPECT_EQ(run.next().brief(), s.expected) << s.what;
            continue;
        }
        // Element 12 comes after 11 in every rescan: its report shows that
        // 11's event came and went without one.
        ++marker;
        std::string ip = "10.0.1." + std::to_string(100 + marker);
        run.store.element(12, "RLD", "10.0.1.3", ip, "MT-12*S12", 1, "B");
        char expected[64];
        snprintf(expected, sizeof expected, "4/2/66 0a000103 0a0001%02x MT-12*S12", 100 + marker);
        EXPECT_EQ(run.next().brief(), expected) << s.what;
    }
    EXPECT_EQ(run.count("Unknow attrs"), 1);

    // An unknown element never reaches the server, not even as an addition.
    run.store.element(13, "SWITCH", "10.0.1.13", "", "MT-13", 1);
    run.store.manager(3, "QRV_MS", "10.1.1.3");
    EXPECT_EQ(run.next().brief(), "2/4/0 0a010103 00000000 ");
    EXPECT_TRUE(run.waitForLog("Unknow attrs", 2));
    run.store.manager(3, "QRV_MS", "10.1.1.3", "10.1.1.4");
    EXPECT_EQ(run.next().brief(), "4/4/0 0a010103 0a010104 ");
    run.store.remove(K_MANAGER, 3);
    EXPECT_EQ(run.next().brief(), "3/4/0 0a010103 0a010104 ");

    // Events with an error or the wrong number of attributes are dropped.
    run.store.addFault("event_error Ventrix.hw_element");
    run.store.element(21, "KEL", "10.0.2.1", "10.0.2.2", "MT-21*S21", 2);
    EXPECT_TRUE(run.waitForLog("event error: injected event error"));
    run.store.addFault("event_extra_attr Ventrix.hw_element");
    run.store.element(21, "KEL", "10.0.2.1", "10.0.2.3", "MT-21*S21", 2);
    EXPECT_TRUE(run.waitForLog("invalid kw_attr_count 12 (11)"));
    run.store.element(21, "KEL", "10.0.2.1", "10.0.2.4", "MT-21*S21", 2);
    EXPECT_EQ(run.next().brief(), "4/1/65 0a000201 0a000204 MT-21*S21");
    run.store.remove(K_ELEMENT, 21);
    EXPECT_EQ(run.next().brief(), "3/1/65 0a000201 0a000204 MT-21*S21");
}

TEST_F(Watching, AFrameRemovedOrAddedRebuildsTheElementWatch) {
    int threads = run.count("Enter event_dispatcher_thread with type 0");
    run.store.remove(K_FRAME, 1);
    EXPECT_EQ(nextBriefs(2), (std::set<std::string>{"3/1/65 0a000101 0a000102 MT-11*S11",
                                                     "3/2/66 0a000103 00000000 MT-12*S12"}));
    EXPECT_TRUE(run.waitForLog("Enter event_dispatcher_thread with type 0", threads + 1));
    // The new watch sees the remaining frame's element; the old one is gone.
    run.store.element(21, "KEL", "10.0.2.1", "10.0.2.2", "MT-21*S21", 2);
    EXPECT_EQ(run.next().brief(), "4/1/65 0a000201 0a000202 MT-21*S21");
    run.store.element(11, "KEL", "10.0.1.1", "10.0.1.5", "MT-11*S11", 1);
    EXPECT_TRUE(run.quietFor(std::chrono::milliseconds(300)));

    run.store.element(41, "IB_SWITCH", "10.0.4.1", "", "MT-41*S41", 4, "U");
    run.store.frame(4, 1);
    EXPECT_EQ(run.next().brief(), "2/3/85 0a000401 00000000 MT-41*S41");
    EXPECT_TRUE(run.quietFor(std::chrono::milliseconds(300)));

    // The last frame gone: its elements go too, and nothing is watched.
    threads = run.count("Enter event_dispatcher_thread with type 0");
    run.store.remove(K_FRAME, 2);
    EXPECT_EQ(run.next().brief(), "3/1/65 0a000201 0a000202 MT-21*S21");
    EXPECT_TRUE(run.waitForLog("Enter event_dispatcher_thread with type 0", threads + 1));
    ++threads;
    run.store.remove(K_FRAME, 4);
    EXPECT_EQ(run.next().brief(), "3/3/85 0a000401 00000000 MT-41*S41");
    EXPECT_TRUE(run.waitForLog("No frame founded"));
    run.store.element(41, "IB_SWITCH", "10.0.4.1", "10.0.4.2", "MT-41*S41", 4, "U");
    EXPECT_TRUE(run.quietFor(std::chrono::milliseconds(300)));
    EXPECT_EQ(run.count("Enter event_dispatcher_thread with type 0"), threads);
}

TEST_F(Watching, AFailedRebuildQueryReportsNothingAndAFailedRegistrationStartsNoThread) {
    run.store.addFault("fail kw_query_p_select_bp_1 Ventrix.hw_element");
    run.store.remove(K_FRAME, 2);
    EXPECT_TRUE(run.waitForLog("kw_query_p_select_bp_1: injected failure"));
    EXPECT_TRUE(run.quietFor(std::chrono::milliseconds(500)));
    // The watch itself was rebuilt: element 11 is still seen.
    run.store.element(11, "KEL", "10.0.1.1", "10.0.1.5", "MT-11*S11", 1);
    EXPECT_EQ(run.next().brief(), "4/1/65 0a000101 0a000105 MT-11*S11");

    int threads = run.count("Enter event_dispatcher_thread with type 0");
    run.store.addFault("rsp_error kw_reg_event_select_bp_2 Ventrix.hw_element");
    // Frame 2 is not watched now: its new element shows only with the frame.
    run.store.element(22, "KEL", "10.0.2.2", "", "MT-22*S22", 2);
    run.store.frame(2, 0, 1);
    EXPECT_TRUE(run.waitForLog("kw_reg_event_select_bp_2: injected response error"));
    // The query still runs.
    EXPECT_EQ(run.next().brief(), "2/1/65 0a000202 00000000 MT-22*S22");
    EXPECT_TRUE(run.waitForLog(">>>> event_dispatcher_thread(0) exiting", 2));
    EXPECT_EQ(run.count("Enter event_dispatcher_thread with type 0"), threads);
}

TEST_F(Watching, ADroppedSessionEndsItsDispatcher) {
    run.store.addFault("drop_session Ventrix.hw_manager");
    EXPECT_TRUE(run.waitForLog(">>>> event_dispatcher_thread(2) exiting"));
    EXPECT_TRUE(run.waitForLog("Return from kw_dispatch rc 3"));
    run.store.manager(3, "KVO", "10.1.1.3");
    EXPECT_TRUE(run.quietFor(std::chrono::milliseconds(300)));
    // The other watches go on.
    run.store.element(11, "KEL", "10.0.1.1", "10.0.1.5", "MT-11*S11", 1);
    EXPECT_EQ(run.next().brief(), "4/1/65 0a000101 0a000105 MT-11*S11");
}

}  // namespace
