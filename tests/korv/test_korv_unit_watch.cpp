// The agent's records against the stand-in in a temporary folder: change
// detection, list comparison, all-or-nothing queries, the stowers and the
// failure paths of a rebuild.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "AgentReport.h"
#include "KorvStore.h"
#include "TraceCapture.h"
#include "korv_agent.h"
#include "korv_objs.h"

namespace {

// Builds a record as the agent keeps it: one payload with MTMS, current and new password, each
// closed by a NUL that its length includes. "MT*1", "pw-one" and "nx-one" give lengths 5, 7 and 7
// in 19 bytes. An empty password takes no bytes and has length 0, but an empty MTMS still takes
// one. The caller frees the record.
OBJ* element(uint32_t id, uint32_t ip_a, uint32_t ip_b, const std::string& mtms, const std::string& curr,
             const std::string& fresh) {
    OBJ* o = new_obj();
    o->rh.id[0] = 0x10001;
    o->rh.id[4] = id;
    o->head.type = 1;
    o->head.ip_a = ip_a;
    o->head.ip_b = ip_b;
    o->head.mtms_len = static_cast<int32_t>(mtms.size() + 1);
    o->head.curr_pwd_len = curr.empty() ? 0 : static_cast<int32_t>(curr.size() + 1);
    o->head.new_pwd_len = fresh.empty() ? 0 : static_cast<int32_t>(fresh.size() + 1);
    std::string all = mtms + std::string(1, '\0');
    if (!curr.empty()) all += curr + std::string(1, '\0');
    if (!fresh.empty()) all += fresh + std::string(1, '\0');
    o->vpayload = static_cast<unsigned char*>(malloc(all.size()));
    memcpy(o->vpayload, all.data(), all.size());
    return o;
}

// One changed record with the result expected for each class, as the same pair is compared once as
// elements and once as managers.
struct ChangeCase {
    const char* what;
    uint32_t ip_a, ip_b;
    const char* mtms;
    const char* curr;
    const char* fresh;
    int element_result;
    int manager_result;
};

TEST(IsCfgChange, ComparesAddressesAsSetsAndTheCurrentPasswordOnly) {
    // Old record: 10.0.0.1 / 10.0.0.2, "MT*1", current "pw-one", new "nx-one".
    const ChangeCase cases[] = {
        {"same", 0x0a000001, 0x0a000002, "MT*1", "pw-one", "nx-one", 0, 0},
        {"address B changed", 0x0a000001, 0x0a000009, "MT*1", "pw-one", "nx-one", 1, 1},
        {"address A changed", 0x0a000007, 0x0a000002, "MT*1", "pw-one", "nx-one", 1, 1},
        {"addresses swapped", 0x0a000002, 0x0a000001, "MT*1", "pw-one", "nx-one", 0, 0},
        {"MTMS only", 0x0a000001, 0x0a000002, "MT*2-longer", "pw-one", "nx-one", 0, 0},
        {"current password longer", 0x0a000001, 0x0a000002, "MT*1", "pw-one-1", "nx-one", 2, 0},
        {"current password gone", 0x0a000001, 0x0a000002, "MT*1", "", "nx-one", 2, 0},
        {"same length, other password", 0x0a000001, 0x0a000002, "MT*1", "pw-two", "nx-one", 3, 0},
        {"new password only", 0x0a000001, 0x0a000002, "MT*1", "pw-one", "nx-two-2", 0, 0},
    };
    OBJ* old = element(1, 0x0a000001, 0x0a000002, "MT*1", "pw-one", "nx-one");
    // The old record serves every case, so is_cfg_change must neither alter nor release it.
    for (const ChangeCase& c : cases) {
        OBJ* fresh = element(1, c.ip_a, c.ip_b, c.mtms, c.curr, c.fresh);
        EXPECT_EQ(is_cfg_change(fresh, old, ELEMENT_CLASS), c.element_result) << c.what;
        EXPECT_EQ(is_cfg_change(fresh, old, MANAGER_CLASS), c.manager_result) << c.what;
        free_obj(fresh);
    }
    free_obj(old);
}

// The agent pointed at a store in a temporary folder and at a socket pair as
// its server; the log captured.
class AgentInProcess : public ::testing::Test {
protected:
    AgentInProcess() : store(dir.file("store")) {
        kw_standin_set_store(store.dir().c_str());
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv_), 0);
        // The agent writes its reports to this global descriptor; the test reads them at the other
        // end, sv_[1]. These globals outlive a test, so each fixture sets them afresh.
        hsfd = sv_[0];
        do_test = 0;
        local_mgr_type = 0;
        current_scope = 1;
    }
    ~AgentInProcess() override {
        // Sessions end first, so that no callback is left to work on the lists or the socket when
        // they are torn down below.
        for (int cls = 0; cls < KORV_CLASS_COUNT; ++cls) end_event_session(cls);
        // Dispatchers log their exit once their session ended.
        for (int i = 0; i < 500 && capture.text().find("exiting") == std::string::npos && started_threads_; ++i)
            usleep(10000);
        // The lists are global: each is freed and set to null, otherwise the next test would start
        // with records from this one.
        std::lock_guard<std::mutex> lk(obj_list_lock);
        for (OBJ*& list : head) {
            free_list(list);
            list = nullptr;
        }
        hsfd = -1;
        close(sv_[0]);
        close(sv_[1]);
    }
    // Drains what has already arrived and never blocks, so it must be called after the agent code
    // has sent its reports. Bytes gather in pending_ because a stream socket keeps no boundaries
    // between reports.
    std::vector<AgentReport> reports() {
        char buf[65536];
        ssize_t n;
        while ((n = recv(sv_[1], buf, sizeof buf, MSG_DONTWAIT)) > 0) pending_.append(buf, static_cast<size_t>(n));
        std::string error;
        std::vector<AgentReport> out = cutReports(pending_, &error);
        EXPECT_EQ(error, "");
        return out;
    }
    static std::vector<std::string> briefs(const std::vector<AgentReport>& rs) {
        std::vector<std::string> out;
        for (const AgentReport& r : rs) out.push_back(r.brief());
        return out;
    }

    TempDir dir;
    KorvStore store;
    TraceCapture capture;
    bool started_threads_ = false;

private:
    int sv_[2] = {-1, -1};
    std::string pending_;
};

TEST_F(AgentInProcess, CheckSendInfoReportsAdditionsChangesAndRemovals) {
    head[ELEMENT_CLASS] = element(3, 0x0a000003, 0, "C", "", "");
    head[ELEMENT_CLASS]->next = element(2, 0x0a000002, 0, "B", "", "");
    head[ELEMENT_CLASS]->next->next = element(1, 0x0a000001, 0, "A", "", "");
    // Against the old list 3, 2, 1, record 4 is new, 2 has gained a second address, 3 is gone and
    // 1 differs in MTMS alone, which is no change. That makes three reports: 2 for the addition, 4
    // for the change, then 3 for the removal.
    OBJ* fresh = element(4, 0x0a000004, 0, "D", "", "");
    fresh->next = element(2, 0x0a000002, 0x0a000022, "B", "", "");
    fresh->next->next = element(1, 0x0a000001, 0, "A-other", "", "");
    {
        // check_send_info is called with the list lock held by its caller. The second call passes
        // a class it does not handle, which must be logged and send nothing.
        std::lock_guard<std::mutex> lk(obj_list_lock);
        check_send_info(ELEMENT_CLASS, fresh);
        check_send_info(FRAME_CLASS, fresh);
    }
    EXPECT_EQ(briefs(reports()), (std::vector<std::string>{"2/1/0 0a000004 00000000 D",
                                                            "4/1/0 0a000002 0a000022 B",
                                                            "3/1/0 0a000003 00000000 C"}));
    EXPECT_NE(capture.text().find("check_send_info cfg changed 1"), std::string::npos);
    EXPECT_NE(capture.text().find("Wrong class type for check_send_info 1"), std::string::npos);
    // The new list still belongs to the caller after the comparison; the old one stays in head for
    // the fixture to free.
    free_list(fresh);
}

TEST_F(AgentInProcess, AQueryIsAllOrNothing) {
    store.element(1, "KEL", "10.0.0.1", "", "MT*1", 1);
    store.element(2, "SOMETHING", "10.0.0.2", "", "MT*2", 1);
    store.element(3, "IB_SWITCH", "10.0.0.3", "10.0.0.4", "MT*3", 1, "U");
    OBJ* list = nullptr;
    ASSERT_EQ(query_objs(ELEMENT_CLASS, nullptr, &list), 0);
    // Newest first; the unknown type is refused.
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->rh.id[4], 3u);
    EXPECT_EQ(list->head.type, 3);
    EXPECT_EQ(list->head.role, 'U');
    EXPECT_EQ(list->head.ip_b, 0x0a000004u);
    // The first word, 0x10001, is written as two halves with the low one first, which is why a
    // frame's 0x10002 reads "0x0002 0x0001".
    EXPECT_STREQ(list->rh_string, "0x0001 0x0001 0x00000000 0x00000000 0x00000000 0x00000003");
    ASSERT_NE(list->next, nullptr);
    EXPECT_EQ(list->next->rh.id[4], 1u);
    EXPECT_EQ(list->next->next, nullptr);
    free_list(list);

    // The faults strike at three stages: the query call, an error inside its response, and the
    // session start before it.
    for (const char* fault : {"fail kw_query_p_select_bp_1 Ventrix.hw_element", "rsp_error kw_query_p_select_bp_1 *",
                              "fail kw_start_session_3 *"}) {
        store.addFault(fault);
        // A non-null marker that must never be followed: it shows that a failed query sets the
        // list to null itself and does not just leave it alone.
        list = reinterpret_cast<OBJ*>(1);
        EXPECT_EQ(query_objs(ELEMENT_CLASS, nullptr, &list), 1) << fault;
        EXPECT_EQ(list, nullptr) << fault;
    }
    EXPECT_NE(capture.text().find("kw_query_p_select_bp_1: injected response error"), std::string::npos);
    std::string why;
    EXPECT_TRUE(store.everySessionEndedOnce(&why)) << why;
}

TEST_F(AgentInProcess, StowersTakeAttributesByIdAndRefuseUnknownTypes) {
    store.manager(1, "QRV_MS", "10.9.9.9", "bad-address");
    // This type is not accepted for managers, so the list below holds manager 1 alone. The
    // unreadable second address of manager 1 becomes 0 and does not cost the record.
    store.manager(2, "HMC", "10.9.9.8");
    store.put(K_ELEMENT, 4, {{"Element_Type", "RLD"}, {"Element_IP_A", "10.0.0.4"}, {"Element_Slot", "B"}});
    OBJ* list = nullptr;
    ASSERT_EQ(query_objs(MANAGER_CLASS, nullptr, &list), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->next, nullptr);
    EXPECT_EQ(list->head.type, 4);
    EXPECT_EQ(list->head.ip_a, 0x0a090909u);
    EXPECT_EQ(list->head.ip_b, 0u);
    EXPECT_EQ(list->head.mtms_len, 0);
    free_list(list);
    ASSERT_EQ(query_objs(ELEMENT_CLASS, nullptr, &list), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->head.type, 2);
    EXPECT_EQ(list->head.role, 'B');
    // The missing MTMS comes back empty: one NUL. No password decrypts yet.
    EXPECT_EQ(list->head.mtms_len, 1);
    EXPECT_EQ(list->head.curr_pwd_len, 0);
    free_list(list);

    // An attribute of another data type than its id's counts as absent.
    kw_rsrc_hndl_t h = {{0x10001, 0, 0, 0, 9}};
    kw_attribute_t attrs[3];
    memset(attrs, 0, sizeof attrs);
    attrs[0] = {const_cast<char*>("ResourceHandle"), 0, KW_DT_RSRC_HANDLE, {}};
    attrs[0].at_value.ptr_rsrc_hndl = &h;
    // Id 2 is expected to be text, so this number is ignored and the type stays 0; an element
    // without a known type is refused with 1. The record remains the caller's to free.
    attrs[1] = {const_cast<char*>("Element_Type"), 2, KW_DT_UINT32, {}};
    attrs[1].at_value.val_uint32 = 1;
    attrs[2] = {const_cast<char*>("Element_MTMS"), 5, KW_DT_RSRC_HANDLE, {}};
    attrs[2].at_value.ptr_rsrc_hndl = &h;
    OBJ* o = new_obj();
    EXPECT_EQ(stow_obj_attrs(ELEMENT_CLASS, attrs, 3, o), 1);
    EXPECT_EQ(o->head.type, 0);
    EXPECT_EQ(o->head.mtms_len, 0);
    free_obj(o);
    // The name is now wrong but the id is still 0, and the handle is accepted: attributes are
    // recognised by id, not by name.
    attrs[0].at_name = const_cast<char*>("ResourceHandleX");
    o = new_obj();
    EXPECT_EQ(stow_obj_attrs(FRAME_CLASS, attrs, 1, o), 0);
    free_obj(o);
}

TEST_F(AgentInProcess, ARebuildWhoseQueryFailsReportsNothingAndAFailedRegistrationStartsNoThread) {
    store.frame(1, 1);
    store.element(11, "KEL", "10.0.1.1", "", "MT*11", 1);
    OBJ* frame = new_obj();
    frame->rh.id[0] = 0x10002;
    frame->rh.id[4] = 1;
    // The element query builds its selection from this text, as the check on c.selection below
    // shows, so it has to be filled in by hand here.
    strcpy(frame->rh_string, "0x0002 0x0001 0x00000000 0x00000000 0x00000000 0x00000001");
    head[FRAME_CLASS] = frame;
    // Already listed before the rebuild. If the failed query were taken for an empty result,
    // element 11 would be reported as removed and dropped from the list.
    head[ELEMENT_CLASS] = element(11, 0x0a000101, 0, "MT*11", "", "");

    store.addFault("fail kw_query_p_select_bp_1 Ventrix.hw_element");
    // Makes the registration call answer with an error in its response; no dispatcher may start
    // after that, which both the log and the recorded calls must show.
    store.addFault("rsp_error kw_reg_event_select_bp_2 Ventrix.hw_element");
    create_new_element_query();
    EXPECT_TRUE(reports().empty());
    ASSERT_NE(head[ELEMENT_CLASS], nullptr);
    EXPECT_EQ(head[ELEMENT_CLASS]->rh.id[4], 11u);
    EXPECT_EQ(capture.text().find("Enter event_dispatcher_thread"), std::string::npos);
    for (const KorvCall& c : store.calls()) {
        EXPECT_NE(c.name, "kw_dispatch_1");
        if (c.name == "kw_query_p_select_bp_1") {
            EXPECT_EQ(c.selection, " Element_FrameRH = '0x0002 0x0001 0x00000000 0x00000000 0x00000000 0x00000001'");
        }
    }
    std::string why;
    EXPECT_TRUE(store.everySessionEndedOnce(&why)) << why;
}

// Takes the first event the stand-in delivers, unreleased, and ends the dispatch.
struct EventCatcher {
    kw_event_rsp_t* event = nullptr;
    kw_session_t session = 0;
    static void cb(kw_session_t, kw_event_rsp_t* e, void* arg) {
        EventCatcher* c = static_cast<EventCatcher*>(arg);
        if (c->event == nullptr) {
            c->event = e;
            // Ending the session from inside its own callback lets kw_dispatch_1 return to the
            // test, on the same thread. The event is kept unreleased because the test still has to
            // hand it on.
            kw_end_session_1(c->session);
        } else {
            kw_free_response_1(e);
        }
    }
};

TEST_F(AgentInProcess, RemovalIsTestedBeforeAddition) {
    store.element(11, "KEL", "10.0.1.1", "", "MT*11", 1);
    OBJ* listed = element(11, 0x0a000101, 0, "MT*11", "", "");
    listed->rh.id[4] = 11;
    head[ELEMENT_CLASS] = listed;
    EventCatcher catcher;
    ASSERT_EQ(kw_start_session_3(nullptr, 0, 1, &catcher.session), 0);
    kw_reg_event_rsp_t* reg = nullptr;
    const hw_class_t& c = hw_class[ELEMENT_CLASS];
    // Registers with the agent's own class name and attribute list, so that the caught event has
    // the attributes event_change_cb expects.
    ASSERT_EQ(kw_reg_event_select_bp_2(catcher.session, &reg, 2, c.name, nullptr, const_cast<const char**>(c.attrs),
                                       c.attr_count, "ConfigChanged", nullptr, EventCatcher::cb, &catcher),
              0);
    kw_free_response_1(reg);
    EXPECT_EQ(kw_dispatch_1(catcher.session, 1), KW_DISPATCH_SESSION_ENDED);
    ASSERT_NE(catcher.event, nullptr);
    // A removal that also carries every addition flag.
    catcher.event->rs_event_flags = KW_EVENT_REMOVED | KW_EVENT_ADDED | KW_EVENT_REGISTERED | KW_EVENT_NOW_MATCHES;
    // Called directly, without a dispatcher, so its report is in the socket when it returns. Were
    // addition tested first, the action would not be 3 and the element would stay listed.
    event_change_cb(catcher.session, catcher.event, const_cast<hw_class_t*>(&c));
    // The stored record is the one reported.
    EXPECT_EQ(briefs(reports()), (std::vector<std::string>{"3/1/0 0a000101 00000000 MT*11"}));
    EXPECT_EQ(head[ELEMENT_CLASS], nullptr);
}

}  // namespace
