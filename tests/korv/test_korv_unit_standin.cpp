// The inventory service's stand-in: selections, values, sessions, events and
// faults, against a store in a temporary folder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KorvStore.h"
#include "TraceCapture.h"
#include "cu.h"
#include "kw.h"

namespace {

// Takes the error that the last failed call left behind. The text is copied into a std::string
// before the message and the error are released, because msg must not be read after its release; a
// null message gives an empty string.
std::string pendingText() {
    cu_error_t* err = nullptr;
    cu_get_error_1(&err);
    char* msg = nullptr;
    cu_get_errmsg_1(err, &msg);
    std::string text = msg != nullptr ? msg : "";
    cu_rel_errmsg_1(msg);
    cu_rel_error_1(err);
    return text;
}

class Standin : public ::testing::Test {
protected:
    Standin() : store(dir.file("store")) { kw_standin_set_store(store.dir().c_str()); }
    ~Standin() override {
        for (kw_session_t s : open_) kw_end_session_1(s);
    }
    // The caller owns the session and has to end it. The check is an EXPECT because gtest's fatal
    // ASSERT macros need a function that returns void.
    kw_session_t session(int scope = 1) {
        kw_session_t s = 0;
        EXPECT_EQ(kw_start_session_3(nullptr, 0, scope, &s), 0);
        return s;
    }
    // The ids (last handle word) a query gives; -1 for a failed call, -2 for a
    // response that carries an error.
    std::vector<long> ids(const char* cls, const char* select) {
        kw_session_t s = session();
        kw_query_rsp_t* rsp = nullptr;
        uint32_t n = 0;
        const char* attrs[] = {"ResourceHandle"};
        int rc = kw_query_p_select_bp_1(s, &rsp, &n, cls, select, attrs, 1);
        std::vector<long> out;
        if (rc != 0) out.push_back(-1);
        // With rc in the loop condition a failed call leaves exactly one entry, -1, and rsp is not
        // read. Ids keep the order of the response, and the callers compare that order too.
        for (uint32_t i = 0; rc == 0 && i < n; ++i)
            out.push_back(rsp[i].rs_error.em_errnum != 0 ? -2 : static_cast<long>(rsp[i].rs_rsrc_hndl.id[4]));
        kw_free_response_1(rsp);
        kw_end_session_1(s);
        return out;
    }
    // Manager 1 is the A manager of frame 1 and the B manager of frame 2; manager 2 is the A
    // manager of frames 2 and 3. The expected ids in the tests below follow from this layout.
    void frames() {
        store.manager(1, "KVO", "10.9.9.9");
        store.manager(2, "KVO", "10.9.9.8");
        store.frame(1, 1);
        store.frame(2, 2, 1);
        store.frame(3, 2);
    }

    TempDir dir;
    KorvStore store;
    std::vector<kw_session_t> open_;
};

struct SelectCase {
    const char* select;
    std::vector<long> ids;  // {-1}: the call fails
};

TEST_F(Standin, SelectionsAreTermsJoinedByOr) {
    frames();
    const std::string m1 = KorvStore::handleText(K_MANAGER, 1);
    // Frame 1 matches through its A handle and frame 2 through its B handle, while frame 3 names
    // manager 2 alone, so the result is {1, 2}. The first term by itself would give just {1}.
    const std::string by_handle = "Frame_ManagerRH_A = '" + m1 + "' || Frame_ManagerRH_B = '" + m1 + "'";
    // An empty list and {-1} are different outcomes: a well-formed selection that matches nothing
    // succeeds with no rows, while bad quoting, ==, &&, a dangling || or an attribute of another
    // class fails the call.
    const SelectCase cases[] = {
        {nullptr, {1, 2, 3}},
        {"", {1, 2, 3}},
        {"Frame_ID = 'F2'", {2}},
        {" Frame_ID = 'F1' || Frame_ID = 'F3'", {1, 3}},
        {"Frame_ID='F1'||Frame_ID='F2'", {1, 2}},
        {"Frame_ID = 'nothing'", {}},
        {by_handle.c_str(), {1, 2}},
        {"ResourceHandle = '0x0002 0x0001 0x00000000 0x00000000 0x00000000 0x00000003'", {3}},
        {"Frame_ID = F1", {-1}},
        {"Frame_ID == 'F1'", {-1}},
        {"Frame_ID = 'F1' ||", {-1}},
        {"Frame_ID = 'F1' && Frame_ID = 'F2'", {-1}},
        {"Frame_ID = 'F1", {-1}},
        {"Element_MTMS = 'x'", {-1}},
    };
    for (const SelectCase& c : cases) {
        EXPECT_EQ(ids("Ventrix.hw_frame", c.select), c.ids) << (c.select ? c.select : "(none)");
        // ids() has already released the response and ended its session by now, so the error text
        // has to outlive both.
        if (c.ids == std::vector<long>{-1}) {
            EXPECT_FALSE(pendingText().empty()) << c.select;
        }
    }
}

TEST_F(Standin, ValuesComeInTheOrderAskedWithTheSchemasIdsAndTypes) {
    // Slot and change password are left out to get absent values. The password is hex text, 14
    // digits for 7 bytes, and "@Ventrix.hw_frame/9" is turned into a handle although no frame 9 is
    // in the store.
    store.put(K_ELEMENT, 5,
              {{"Element_Type", "KEL"}, {"Element_Password", "0100000005aabb"}, {"Element_FrameRH", "@Ventrix.hw_frame/9"}});
    store.put(K_MANAGER, 3, {{"Manager_Configured", "7"}});
    kw_session_t s = session();
    // Deliberately out of schema order: the ids expected below run 10, 7, 0, 9, 2, 8, so a
    // response built in id order would fail.
    const char* attrs[] = {"Element_Slot", "Element_Password", "ResourceHandle", "Element_FrameRH", "Element_Type",
                           "Element_Change_Password"};
    kw_query_rsp_t* rsp = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(kw_query_p_select_bp_1(s, &rsp, &n, "Ventrix.hw_element", nullptr, attrs, 6), 0);
    ASSERT_EQ(n, 1u);
    ASSERT_EQ(rsp[0].rs_attr_count, 6u);
    const kw_attribute_t* a = rsp[0].rs_attrs;
    EXPECT_STREQ(a[0].at_name, "Element_Slot");
    EXPECT_EQ(a[0].at_id, 10);
    EXPECT_EQ(a[0].at_dtype, KW_DT_CHAR_PTR);
    EXPECT_STREQ(a[0].at_value.ptr_char, "");  // missing: empty
    EXPECT_EQ(a[1].at_id, 7);
    EXPECT_EQ(a[1].at_dtype, KW_DT_BINARY);
    ASSERT_EQ(a[1].at_value.ptr_binary->length, 7u);
    // Both strings are built with an explicit length of 7, since the value contains zero bytes and
    // a plain C string would end after its first byte.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a[1].at_value.ptr_binary->data), 7),
              std::string("\x01\x00\x00\x00\x05\xaa\xbb", 7));
    EXPECT_EQ(a[2].at_id, 0);
    EXPECT_EQ(a[2].at_dtype, KW_DT_RSRC_HANDLE);
    const uint32_t own[5] = {0x10001, 0, 0, 0, 5};
    EXPECT_EQ(memcmp(a[2].at_value.ptr_rsrc_hndl->id, own, 20), 0);
    EXPECT_EQ(a[3].at_id, 9);
    const uint32_t frame[5] = {0x10002, 0, 0, 0, 9};
    EXPECT_EQ(memcmp(a[3].at_value.ptr_rsrc_hndl->id, frame, 20), 0);
    EXPECT_EQ(a[4].at_id, 2);
    EXPECT_STREQ(a[4].at_value.ptr_char, "KEL");
    EXPECT_EQ(a[5].at_id, 8);
    // An absent binary value still has a structure behind its pointer, with length 0, so its
    // length can be read without a null test.
    EXPECT_EQ(a[5].at_value.ptr_binary->length, 0u);
    kw_free_response_1(rsp);

    const char* mgr_attrs[] = {"Manager_Configured", "Manager_Type"};
    ASSERT_EQ(kw_query_p_select_bp_1(s, &rsp, &n, "Ventrix.hw_manager", nullptr, mgr_attrs, 2), 0);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(rsp[0].rs_attrs[0].at_dtype, KW_DT_UINT32);
    EXPECT_EQ(rsp[0].rs_attrs[0].at_value.val_uint32, 7u);
    kw_free_response_1(rsp);

    // One unknown name fails the whole call even though Element_Type beside it is valid, and the
    // error text has to name the unknown one.
    const char* bad[] = {"Element_Type", "Element_Colour"};
    EXPECT_NE(kw_query_p_select_bp_1(s, &rsp, &n, "Ventrix.hw_element", nullptr, bad, 2), 0);
    EXPECT_NE(pendingText().find("Element_Colour"), std::string::npos);
    EXPECT_NE(kw_query_p_select_bp_1(s, &rsp, &n, "Ventrix.hw_nothing", nullptr, attrs, 1), 0);
    kw_end_session_1(s);
}

TEST_F(Standin, SessionsAreCheckedHandles) {
    kw_session_t none = 0;
    EXPECT_NE(kw_start_session_3(nullptr, 0, 0, &none), 0);
    EXPECT_NE(kw_start_session_3(nullptr, 0, 5, &none), 0);
    kw_session_t s = session(4);
    kw_cmd_grp_t grp = 0;
    EXPECT_EQ(kw_start_cmd_grp_1(s, 0, &grp, 4), 0);
    EXPECT_EQ(kw_end_session_1(s), 0);
    EXPECT_NE(kw_end_session_1(s), 0);
    // No start gave out this value, so it is logged as STALE, whereas s was valid once and is
    // logged as DOUBLE-END.
    EXPECT_NE(kw_end_session_1(s + 0x10000), 0);
    kw_query_rsp_t* rsp = nullptr;
    uint32_t n = 0;
    const char* attrs[] = {"ResourceHandle"};
    EXPECT_NE(kw_query_p_select_bp_1(s, &rsp, &n, "Ventrix.hw_frame", nullptr, attrs, 1), 0);
    std::vector<KorvCall> calls = store.calls();
    // The last four entries are the three ends and the query, so counting from the back does not
    // depend on how the earlier calls were logged. The first end shows scope 4 although the call
    // takes no scope: the log has it from the session.
    ASSERT_GE(calls.size(), 5u);
    EXPECT_EQ(calls[calls.size() - 4].flag, "");
    EXPECT_EQ(calls[calls.size() - 4].scope, 4);
    EXPECT_EQ(calls[calls.size() - 3].flag, "DOUBLE-END");
    EXPECT_EQ(calls[calls.size() - 2].flag, "STALE");
    EXPECT_EQ(calls.back().name, "kw_query_p_select_bp_1");
    EXPECT_EQ(calls.back().flag, "DOUBLE-END");
}

// Events of one registration, recorded by a dispatcher thread.
struct Recorder {
    // Guards seen, which the dispatcher thread fills while the test thread polls it.
    std::mutex mu;
    std::vector<std::string> seen;  // "flags id attr-count error"
    static void cb(kw_session_t, kw_event_rsp_t* e, void* arg) {
        Recorder* r = static_cast<Recorder*>(arg);
        std::lock_guard<std::mutex> lk(r->mu);
        char text[96];
        // With the text attributes added below, a line reads like "400 2 3 F2": flags in hex, id
        // 2, three attributes, then the frame's name. A handle counts as an attribute but adds no
        // text.
        snprintf(text, sizeof text, "%03x %u %u%s", e->rs_event_flags, e->rs_rsrc_hndl.id[4], e->rs_attr_count,
                 e->rs_error.em_errnum ? " error" : "");
        std::string line = text;
        for (uint32_t i = 0; i < e->rs_attr_count; ++i)
            if (e->rs_attrs[i].at_dtype == KW_DT_CHAR_PTR) line += std::string(" ") + e->rs_attrs[i].at_value.ptr_char;
        r->seen.push_back(line);
        // The callback owns the event, so it is released here, after everything needed from it was
        // copied into line.
        kw_free_response_1(e);
    }
    // Polls for up to about five seconds, 500 rounds of 10 ms. The lock is dropped before each
    // sleep, otherwise the callback could hardly get in to record anything.
    bool waitFor(size_t n) {
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard<std::mutex> lk(mu);
                if (seen.size() >= n) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lk(mu);
        return seen;
    }
};

TEST_F(Standin, ARegistrationSeesWhatExistsThenAdditionsChangesAndRemovals) {
    frames();
    kw_session_t s = session();
    Recorder rec;
    const char* attrs[] = {"Frame_ID", "ResourceHandle"};
    kw_reg_event_rsp_t* reg = nullptr;
    const std::string m2 = KorvStore::handleText(K_MANAGER, 2);
    // Only the A manager is selected, so frames 2 and 3 match at the start and frame 1 stays
    // silent.
    std::string select = "Frame_ManagerRH_A = '" + m2 + "'";
    ASSERT_EQ(kw_reg_event_select_bp_2(s, &reg, 2, "Ventrix.hw_frame", select.c_str(), attrs, 2, "ConfigChanged",
                                       nullptr, Recorder::cb, &rec),
              0);
    EXPECT_EQ(reg->rs_error.em_errnum, 0);
    kw_free_response_1(reg);
    std::atomic<int> rc{-1};
    // kw_dispatch_1 blocks until the session ends, so it needs its own thread. The waits below
    // keep the store from changing before the earlier events are recorded, which fixes their
    // order.
    std::thread dispatcher([&] { rc = kw_dispatch_1(s, 1); });
    ASSERT_TRUE(rec.waitFor(2));
    store.frame(4, 2);     // added
    // Only the B manager goes, from 1 to none; A is still manager 2, so the frame keeps matching
    // and counts as changed.
    store.frame(2, 2, 0);  // changed
    ASSERT_TRUE(rec.waitFor(4));
    store.frame(3, 1);  // no longer matching: gone
    ASSERT_TRUE(rec.waitFor(5));
    // A deleted frame gives the same flag, 020, as one that stopped matching, and its event still
    // carries the last known name, F4.
    store.remove(K_FRAME, 4);
    ASSERT_TRUE(rec.waitFor(6));
    EXPECT_EQ(kw_end_session_1(s), 0);
    // The join must come before rc and the final list are checked, as the thread stores rc only
    // once dispatch has returned.
    dispatcher.join();
    EXPECT_EQ(rc, KW_DISPATCH_SESSION_ENDED);
    std::vector<std::string> seen = rec.take();
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[0], "400 2 3 F2");
    EXPECT_EQ(seen[1], "400 3 3 F3");
    // One rescan may see the addition and the change together, in id order.
    std::vector<std::string> pair = {seen[2], seen[3]};
    std::sort(pair.begin(), pair.end());
    EXPECT_EQ(pair, (std::vector<std::string>{"001 2 3 F2", "004 4 3 F4"}));
    EXPECT_EQ(seen[4], "020 3 3 F3");
    EXPECT_EQ(seen[5], "020 4 3 F4");
}

TEST_F(Standin, FaultsFireAsOftenAsAskedThenAreUsedUp) {
    frames();
    store.addFault("fail kw_query_p_select_bp_1 Ventrix.hw_frame 2");
    store.addFault("rsp_error kw_query_p_select_bp_1 * 1");
    // The manager query passes by the first fault, which is bound to the frame class, and uses up
    // the second. Two managers are stored, yet the failed response holds a single entry.
    EXPECT_EQ(ids("Ventrix.hw_manager", nullptr), (std::vector<long>{-2}));  // the "*" one
    EXPECT_EQ(ids("Ventrix.hw_frame", nullptr), (std::vector<long>{-1}));
    EXPECT_EQ(ids("Ventrix.hw_frame", nullptr), (std::vector<long>{-1}));
    EXPECT_EQ(ids("Ventrix.hw_frame", nullptr), (std::vector<long>{1, 2, 3}));
    EXPECT_EQ(store.faults(), "");

    store.addFault("delay kw_start_session_3 300");
    auto before = std::chrono::steady_clock::now();
    session();
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(300));
}

TEST_F(Standin, EventFaultsAndADroppedSession) {
    frames();
    store.addFault("event_error Ventrix.hw_frame 1");
    store.addFault("event_extra_attr Ventrix.hw_frame 1");
    kw_session_t s = session();
    Recorder rec;
    const char* attrs[] = {"Frame_ID", "ResourceHandle"};
    kw_reg_event_rsp_t* reg = nullptr;
    ASSERT_EQ(kw_reg_event_select_bp_2(s, &reg, 2, "Ventrix.hw_frame", nullptr, attrs, 2, "ConfigChanged", nullptr,
                                       Recorder::cb, &rec),
              0);
    kw_free_response_1(reg);
    std::atomic<int> rc{-1};
    std::thread dispatcher([&] { rc = kw_dispatch_1(s, 1); });
    ASSERT_TRUE(rec.waitFor(3));
    // No call ends the session here: the fault alone makes kw_dispatch_1 return, and the join
    // below depends on that.
    store.addFault("drop_session Ventrix.hw_frame");
    dispatcher.join();
    EXPECT_EQ(rc, KW_DISPATCH_SESSION_ENDED);
    std::vector<std::string> seen = rec.take();
    // Both event faults hit the first event: it has an error and four attributes in place of
    // three, while the next event is normal again.
    EXPECT_EQ(seen[0], "400 1 4 error F1");
    EXPECT_EQ(seen[1], "400 2 3 F2");
    // The session outlived its dispatch and is ended once, by its owner.
    EXPECT_EQ(kw_end_session_1(s), 0);
}

TEST_F(Standin, EndingASessionWhoseCallbackCannotFinishAborts) {
    // Forked without a re-run of the test: the child shares this fixture's
    // store, which the parent removes after the child's abort. The process
    // has no thread yet; the statement starts its own in the child.
    GTEST_FLAG_SET(death_test_style, "fast");
    frames();
    EXPECT_DEATH(
        {
            kw_session_t s = session();
            static std::mutex held;
            held.lock();  // the callback waits for this for ever
            kw_reg_event_rsp_t* reg = nullptr;
            const char* attrs[] = {"ResourceHandle"};
            kw_reg_event_select_bp_2(
                s, &reg, 2, "Ventrix.hw_frame", nullptr, attrs, 1, "ConfigChanged", nullptr,
                [](kw_session_t, kw_event_rsp_t*, void*) { std::lock_guard<std::mutex> lk(held); }, nullptr);
            std::thread([s] { kw_dispatch_1(s, 1); }).detach();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            kw_end_session_1(s);
        },
        "callback still running: lock held across end\\?");
}

}  // namespace
