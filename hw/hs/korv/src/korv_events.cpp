// List maintenance, event registrations, dispatcher threads and their callbacks.
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "korv_agent.h"
#include "korv_log.h"
#include "korv_objs.h"

// Whoever takes a session for ending clears in_use under the lock, so it is ended once even when
// its dispatcher and end_event_session race.
event_session_t event_session[KORV_CLASS_COUNT] = {};

namespace {

// Identity is the whole handle; addresses and passwords play no part, so a record with changed
// contents still finds its stored counterpart.
bool sameHandle(const OBJ* a, const OBJ* b) { return memcmp(&a->rh, &b->rh, sizeof a->rh) == 0; }

// Returns the link pointing at the match, not the record, so callers can unlink or replace it
// through *at alike at the head and further down. Null means no match.
OBJ** findSlot(int cls, const OBJ* like) {
    for (OBJ** at = &head[cls]; *at != nullptr; at = &(*at)->next)
        if (sameHandle(*at, like)) return at;
    return nullptr;
}

bool reported(int cls) { return cls == ELEMENT_CLASS || cls == MANAGER_CLASS; }

// The action is set first because sendmessage writes the head as it stands.
void report(OBJ* o, uint8_t action) {
    o->head.action = action;
    sendmessage(o);
}

// The class's session, taken over for ending when it is still this one and
// still in use; 0 otherwise. Called with obj_list_lock held.
kw_session_t takeSession(int cls, kw_session_t expected) {
    event_session_t& es = event_session[cls];
    // An expected value of 0 takes whatever session the slot holds. A dispatcher passes its own,
    // so one that finishes after the class was registered anew gets 0 and leaves the newer session
    // running.
    if (!es.in_use || (expected != 0 && es.session != expected)) return 0;
    es.in_use = 0;
    return es.session;
}

struct ThreadArg {
    int cls;
    kw_session_t session;
};

// p is a heap ThreadArg owned by the thread. The session is copied in it because the class's slot
// may hold another one by the time dispatching ends.
void* event_dispatcher_thread(void* p) {
    ThreadArg arg = *static_cast<ThreadArg*>(p);
    delete static_cast<ThreadArg*>(p);
    hs_trace("Enter event_dispatcher_thread with type %d", arg.cls);
    int rc = kw_dispatch_1(arg.session, 1);
    hs_trace("Return from kw_dispatch rc %d", rc);
    get_cu_error();
    if (rc == KW_DISPATCH_SESSION_ENDED) {
        // Only this thread's own session, and only when nobody ended it yet.
        kw_session_t mine;
        {
            std::lock_guard<std::mutex> lk(obj_list_lock);
            mine = takeSession(arg.cls, arg.session);
        }
        if (mine != 0) kw_end_session_1(mine);
    }
    hs_trace(">>>> event_dispatcher_thread(%d) exiting", arg.cls);
    return nullptr;
}

}  // namespace

void end_event_session(int cls) {
    kw_session_t session;
    {
        std::lock_guard<std::mutex> lk(obj_list_lock);
        session = takeSession(cls, 0);
    }
    if (session != 0) kw_end_session_1(session);
}

// Returns 1 when the record was linked and 0 for a duplicate, which is freed while the stored
// record stays as it was. Either way the caller must not use o afterwards.
int add_obj(int cls, OBJ* o) {
    hs_trace("add_obj for %d", cls);
    if (findSlot(cls, o) != nullptr) {
        hs_trace("Find duplicate obj");
        free_obj(o);
        return 0;
    }
    dump_obj(o);
    o->next = head[cls];
    head[cls] = o;
    if (reported(cls)) report(o, RM_ACTION_ADD);
    return 1;
}

// o serves only as a key: the stored record with the same handle is reported, unlinked and freed.
// Returns 1 if there was one, else 0.
int delete_obj(int cls, const OBJ* o) {
    OBJ** at = findSlot(cls, o);
    if (at == nullptr) {
        hs_trace("Can not find obj %d", cls);
        dump_obj(o);
        return 0;
    }
    OBJ* stored = *at;
    *at = stored->next;
    hs_trace("Delete obj");
    if (reported(cls)) report(stored, RM_ACTION_REMOVE);
    free_obj(stored);
    return 1;
}

int is_cfg_change(const OBJ* fresh, const OBJ* old, int cls) {
    auto known = [old](uint32_t ip) { return ip == old->head.ip_a || ip == old->head.ip_b; };
    if (!known(fresh->head.ip_a) || !known(fresh->head.ip_b)) return 1;
    if (cls != ELEMENT_CLASS) return 0;
    if (fresh->head.curr_pwd_len != old->head.curr_pwd_len) return 2;
    const unsigned char* a = fresh->vpayload + fresh->head.mtms_len;
    const unsigned char* b = old->vpayload + old->head.mtms_len;
    // The password follows the MTMS, whose length may differ between the records. The lengths
    // compared equal above, so memcmp stays within both payloads.
    if (fresh->head.curr_pwd_len > 0 && memcmp(a, b, fresh->head.curr_pwd_len) != 0) return 3;
    return 0;
}

// Reports the differences but leaves both lists linked as they are; the caller swaps them
// afterwards. With A and B stored and B and C fresh, C goes out as added, B as changed if
// is_cfg_change says so, and A as removed.
void check_send_info(int cls, OBJ* fresh_list) {
    if (cls != ELEMENT_CLASS) {
        hs_trace("Wrong class type for check_send_info %d", cls);
        return;
    }
    for (OBJ* o = head[cls]; o != nullptr; o = o->next) o->still_exist = 0;
    for (OBJ* n = fresh_list; n != nullptr; n = n->next) {
        OBJ** at = findSlot(cls, n);
        if (at == nullptr) {
            report(n, RM_ACTION_ADD);
            continue;
        }
        int change = is_cfg_change(n, *at, cls);
        if (change != 0) {
            hs_trace("check_send_info cfg changed %d", change);
            report(n, RM_ACTION_CHANGE);
        }
        (*at)->still_exist = 1;
    }
    for (OBJ* o = head[cls]; o != nullptr; o = o->next)
        if (!o->still_exist) report(o, RM_ACTION_REMOVE);
}

// Registration overwrites the class's slot, so a running element session has to be ended before
// this call, as event_change_cb does.
void create_new_element_query() {
    std::string selection;
    {
        std::lock_guard<std::mutex> lk(obj_list_lock);
        for (OBJ* f = head[FRAME_CLASS]; f != nullptr; f = f->next) {
            selection += " Element_FrameRH = '";
            selection += f->rh_string;
            selection += "' ||";
        }
        if (selection.empty()) {
            hs_trace("No frame founded");
            // Without frames this console manages no element: the server
            // must forget the ones it was told about.
            check_send_info(ELEMENT_CLASS, nullptr);
            free_list(head[ELEMENT_CLASS]);
            head[ELEMENT_CLASS] = nullptr;
            return;
        }
    }
    // Drops the final " ||", leaving for two frames: Element_FrameRH = 'a' || Element_FrameRH =
    // 'b'.
    selection.resize(selection.size() - 3);
    int registered = register_korv_event(ELEMENT_CLASS, selection.c_str());
    OBJ* fresh = nullptr;
    // A failed query keeps the old list and reports nothing; treating it as an empty answer would
    // announce every element as removed.
    if (query_objs(ELEMENT_CLASS, selection.c_str(), &fresh) == 0) {
        std::lock_guard<std::mutex> lk(obj_list_lock);
        check_send_info(ELEMENT_CLASS, fresh);
        free_list(head[ELEMENT_CLASS]);
        head[ELEMENT_CLASS] = fresh;
    }
    // Started after the swap, so that the thread begins with the fresh list in place where the
    // query succeeded.
    if (registered == 0) create_thread(ELEMENT_CLASS);
}

// Returns 0 with the session stored in the class's slot, or nonzero with no session left open.
// Dispatching starts separately, in create_thread.
int register_korv_event(int cls, const char* selection) {
    const hw_class_t& c = hw_class[cls];
    hs_trace(">>>> register_korv_event(%s)", c.name);
    kw_session_t session;
    int rc = start_korv_session(&session, nullptr);
    if (rc != 0) {
        hs_trace("Bad return code from start_korv_session %d", rc);
        return rc;
    }
    kw_reg_event_rsp_t* rsp = nullptr;
    rc = kw_reg_event_select_bp_2(session, &rsp, 2, c.name, selection, const_cast<const char**>(c.attrs),
                                  c.attr_count, "ConfigChanged", nullptr, event_change_cb,
                                  const_cast<hw_class_t*>(&c));
    if (rc != 0) {
        get_cu_error();
    } else if (rsp->rs_error.em_errnum != 0) {
        hs_trace("%s", rsp->rs_error.em_msg != nullptr ? rsp->rs_error.em_msg : "");
    }
    bool failed = rc != 0 || rsp->rs_error.em_errnum != 0;
    kw_free_response_1(rsp);
    if (failed) {
        kw_end_session_1(session);
        return 1;
    }
    {
        std::lock_guard<std::mutex> lk(obj_list_lock);
        event_session[cls] = {session, 1};
    }
    hs_trace(">>>> register_korv_event() returns %d", 0);
    return 0;
}

// Expects a session stored by register_korv_event. If the thread cannot start, the argument is
// still owned here, and the session is ended because nothing would dispatch it.
void create_thread(int cls) {
    ThreadArg* arg = new ThreadArg{cls, 0};
    {
        std::lock_guard<std::mutex> lk(obj_list_lock);
        arg->session = event_session[cls].session;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, event_dispatcher_thread, arg);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        hs_trace("pthread_create(): %s (%d)", strerror(rc), rc);
        delete arg;
        end_event_session(cls);
    }
}

// p is the hw_class entry given at registration. Each path out frees the event, and the new record
// ends up either in the list or freed.
void event_change_cb(kw_session_t, kw_event_rsp_t* event, void* p) {
    const hw_class_t& c = *static_cast<const hw_class_t*>(p);
    const int cls = c.index;
    hs_trace(">>>> mgr_event_change_cb( %s ) with flag 0x%x", c.name, event->rs_event_flags);
    if (event->rs_error.em_errnum != 0) {
        hs_trace("event error: %s", event->rs_error.em_msg != nullptr ? event->rs_error.em_msg : "");
        kw_free_response_1(event);
        return;
    }
    // An event must carry one attribute more than was requested: 11 for the 10 of an element, 7
    // for the 6 of a frame.
    if (event->rs_attr_count != c.attr_count + 1) {
        hs_trace("invalid kw_attr_count %d (%d)", static_cast<int>(event->rs_attr_count),
                 static_cast<int>(c.attr_count + 1));
        kw_free_response_1(event);
        return;
    }
    OBJ* o = new_obj();
    int taken = o != nullptr ? stow_obj_attrs(cls, event->rs_attrs, event->rs_attr_count, o) : 0;
    if (taken < 1) {
        hs_trace("Unknow attrs");
        log_attribute(event->rs_attrs, event->rs_attr_count);
        free_obj(o);
        kw_free_response_1(event);
        return;
    }
    const uint32_t flags = event->rs_event_flags;
    bool frames_changed = false;
    // Tested first, so a removal wins over other flags set in the same event.
    if (flags & KW_EVENT_REMOVED) {
        std::lock_guard<std::mutex> lk(obj_list_lock);
        frames_changed = delete_obj(cls, o) == 1 && cls == FRAME_CLASS;
        free_obj(o);
    } else if (flags & (KW_EVENT_ADDED | KW_EVENT_REGISTERED | KW_EVENT_NOW_MATCHES)) {
        std::lock_guard<std::mutex> lk(obj_list_lock);
        // A frame already listed gives 0 here, which spares a needless rebuild of the element
        // list.
        frames_changed = add_obj(cls, o) == 1 && cls == FRAME_CLASS;
    } else {
        hs_trace("find if attr changes");
        std::lock_guard<std::mutex> lk(obj_list_lock);
        OBJ** at = findSlot(cls, o);
        int change = at != nullptr ? is_cfg_change(o, *at, cls) : 0;
        if (at == nullptr) {
            hs_trace("can not find obj that match this one, ignore it");
            free_obj(o);
        } else if (change != 0) {
            hs_trace("check_send_info cfg changed %d", change);
            if (reported(cls)) report(o, RM_ACTION_CHANGE);
            o->next = (*at)->next;
            free_obj(*at);
            *at = o;
        } else {
            free_obj(o);
        }
    }
    // The frames make up the element selection, so a changed set needs a new registration and
    // query.
    if (frames_changed) {
        // Not under the list lock: ending waits for the element callback,
        // which may be waiting for that lock.
        end_event_session(ELEMENT_CLASS);
        create_new_element_query();
    }
    kw_free_response_1(event);
}
