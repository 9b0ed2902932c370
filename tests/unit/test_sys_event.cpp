// The system-event recorder: posted events leave no trace, mismatches and
// failed peer connects keep one error record per peer address and event.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeClock.h"
#include "HsSysEvent.h"
#include "TraceCapture.h"

namespace {

// Holds copies of the three record fields that the table compares. In an ErrorRecord the event
// number and name refer to the recorder class's own constants, so this separate type lets an
// expected row be written with literal values.
struct Kept {
    std::string address;
    uint16_t event;
    std::string name;
};

// Copies the records in the order getErrorList yields them, without sorting. The table test
// compares by index, so order is part of what it checks: a record for a new address or event has
// to land behind those already there.
std::vector<Kept> kept(const HsSysEvent& recorder) {
    std::vector<Kept> out;
    for (const HsSysEvent::ErrorRecord& r : recorder.getErrorList()) out.push_back({r.ip_address, r.event_type, r.event_name});
    return out;
}

}  // namespace

// Pins numbers and names as literals, so a renumbered or renamed constant fails here even if the
// rest of the code follows the change. The numbers run without a gap from 4130 to 4141.
TEST(SysEvent, EventNumbersAndNames) {
    struct Row {
        uint16_t number;
        // A reference, so the row binds to the static string itself. Comparing it with want_name
        // still compares characters, because one side is a std::string.
        const std::string& name;
        uint16_t want_number;
        const char* want_name;
    };
    const Row rows[] = {
        {HsSysEvent::LOCAL_RLD_UP_EVENT, HsSysEvent::LOCAL_RLD_UP_EVENT_NAME, 4130, "LocRldUp"},
        {HsSysEvent::LOCAL_RLD_DOWN_EVENT, HsSysEvent::LOCAL_RLD_DOWN_EVENT_NAME, 4131, "LocRldDown"},
        {HsSysEvent::LOCAL_WTN_UP_EVENT, HsSysEvent::LOCAL_WTN_UP_EVENT_NAME, 4132, "LocWtnUp"},
        {HsSysEvent::LOCAL_WTN_DOWN_EVENT, HsSysEvent::LOCAL_WTN_DOWN_EVENT_NAME, 4133, "LocWtnDown"},
        {HsSysEvent::REMOTE_RLD_UP_EVENT, HsSysEvent::REMOTE_RLD_UP_EVENT_NAME, 4134, "RemRldUp"},
        {HsSysEvent::REMOTE_RLD_DOWN_EVENT, HsSysEvent::REMOTE_RLD_DOWN_EVENT_NAME, 4135, "RemRldDown"},
        {HsSysEvent::REMOTE_WTN_UP_EVENT, HsSysEvent::REMOTE_WTN_UP_EVENT_NAME, 4136, "RemWtnUp"},
        {HsSysEvent::REMOTE_WTN_DOWN_EVENT, HsSysEvent::REMOTE_WTN_DOWN_EVENT_NAME, 4137, "RemWtnDown"},
        {HsSysEvent::KVO_MISMATCH_EVENT, HsSysEvent::KVO_MISMATCH_EVENT_NAME, 4138, "KvoMismatch"},
        {HsSysEvent::KVO_UP_EVENT, HsSysEvent::KVO_UP_EVENT_NAME, 4139, "KvoUp"},
        {HsSysEvent::KVO_DOWN_EVENT, HsSysEvent::KVO_DOWN_EVENT_NAME, 4140, "KvoDown"},
        {HsSysEvent::CONNECT_FAIL_EVENT, HsSysEvent::CONNECT_FAIL_EVENT_NAME, 4141, "ConnectFail"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.number, r.want_number);
        EXPECT_EQ(r.name, r.want_name);
    }
    // The timer lengths are in seconds: the last test reads 300 back as 300000 ms and 120 as
    // 120000 ms.
    EXPECT_EQ(HsSysEvent::LEVEL_ONE_TIMER, 300);
    EXPECT_EQ(HsSysEvent::LEVEL_TWO_TIMER, 3600);
    EXPECT_EQ(HsSysEvent::ACTIVE_EVENT_WINDOW, 120);
    EXPECT_EQ(HsSysEvent::HS_PROPERTY_FILE, "hssysevent");
    EXPECT_EQ(HsSysEvent::IDLE, 0);
    EXPECT_EQ(HsSysEvent::LEVEL_ONE, 1);
    EXPECT_EQ(HsSysEvent::LEVEL_TWO, 2);
}

// The capture exists before the recorder, so text written by the constructor would count as well.
// Ten posts of the other event kinds have to leave both the error list and the trace empty.
TEST(SysEvent, VportAndPeerEventsChangeNothingObservable) {
    TraceCapture trace;
    HsSysEvent recorder;
    recorder.logLocalRldUpEvent("p", 3);
    recorder.logLocalRldDownEvent("p", 3);
    recorder.logLocalWtnUpEvent("p", 4);
    recorder.logLocalWtnDownEvent("p", 4);
    recorder.logRemoteRldUpEvent("10.0.0.2", 5);
    recorder.logRemoteRldDownEvent("10.0.0.2", 5);
    recorder.logRemoteWtnUpEvent("10.0.0.2", 6);
    recorder.logRemoteWtnDownEvent("10.0.0.2", 6);
    recorder.logKvoUpEvent("10.0.0.2");
    recorder.logKvoDownEvent("10.0.0.2");
    EXPECT_TRUE(recorder.getErrorList().empty());
    EXPECT_EQ(trace.text(), "");
}

TEST(SysEvent, ErrorRecordTable) {
    struct Post {
        bool mismatch;
        const char* address;
    };
    struct Case {
        const char* name;
        std::vector<Post> posts;
        std::vector<Kept> want;
    };
    const uint16_t fail = 4141, mismatch = 4138;
    const Case cases[] = {
        {"three connect failures, one record", {{false, "10.0.0.2"}, {false, "10.0.0.2"}, {false, "10.0.0.2"}},
         {{"10.0.0.2", fail, "ConnectFail"}}},
        {"a mismatch from the same peer adds its own record",
         {{false, "10.0.0.2"}, {false, "10.0.0.2"}, {true, "10.0.0.2"}, {true, "10.0.0.2"}},
         {{"10.0.0.2", fail, "ConnectFail"}, {"10.0.0.2", mismatch, "KvoMismatch"}}},
        {"one record per address", {{false, "10.0.0.2"}, {false, "10.0.0.3"}, {false, "10.0.0.2"}},
         {{"10.0.0.2", fail, "ConnectFail"}, {"10.0.0.3", fail, "ConnectFail"}}},
        {"the empty address is an address like any other", {{true, ""}, {true, ""}, {true, "10.0.0.2"}},
         {{"", mismatch, "KvoMismatch"}, {"10.0.0.2", mismatch, "KvoMismatch"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceCapture trace;
        HsSysEvent recorder;
        for (const Post& p : c.posts) {
            if (p.mismatch)
                recorder.logKvoMismatchEvent(p.address);
            else
                recorder.logConnectFailEvent(p.address);
        }
        std::vector<Kept> got = kept(recorder);
        // This has to stop the test, since the loop below indexes c.want by the size of got and
        // would read past its end if got were longer.
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].address, c.want[i].address) << i;
            EXPECT_EQ(got[i].event, c.want[i].event) << i;
            EXPECT_EQ(got[i].name, c.want[i].name) << i;
        }
        EXPECT_EQ(trace.text(), "");
    }
}

TEST(SysEvent, NewRecordTimersAndRepeatRestartsOnlyTheWindow) {
    FakeClock clock;
    HsSysEvent recorder;
    recorder.logConnectFailEvent("10.0.0.9");
    // A reference into the recorder's list, not a copy, so the checks after the second post see
    // the updated record. It relies on the repeat changing the record in place instead of adding
    // or replacing one.
    const HsSysEvent::ErrorRecord& r = recorder.getErrorList().front();
    EXPECT_EQ(r.error_state, HsSysEvent::LEVEL_ONE);
    EXPECT_EQ(r.event_type, HsSysEvent::CONNECT_FAIL_EVENT);
    // Compares addresses: the record refers to the class constants themselves, so those must
    // outlive it, as static members do.
    EXPECT_EQ(&r.event_type, &HsSysEvent::CONNECT_FAIL_EVENT);
    EXPECT_EQ(&r.event_name, &HsSysEvent::CONNECT_FAIL_EVENT_NAME);
    EXPECT_EQ(r.expired.getMillisecondsUntilTimerExpires(), 300000);
    EXPECT_EQ(r.inactive.getMillisecondsUntilTimerExpires(), 120000);
    // 100 s later the repeat must leave the 300 s timer running, with 200 s left, but start the
    // 120 s window afresh. Without the restart the window would show 20000 ms.
    clock.advance(100);
    recorder.logConnectFailEvent("10.0.0.9");
    EXPECT_EQ(r.expired.getMillisecondsUntilTimerExpires(), 200000);
    EXPECT_EQ(r.inactive.getMillisecondsUntilTimerExpires(), 120000);
    EXPECT_EQ(r.error_state, HsSysEvent::LEVEL_ONE);
}
