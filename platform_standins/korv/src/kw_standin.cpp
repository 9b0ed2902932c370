// The facility's calls over the file store.
//
// Faults, one per line of "<store>/faults", each used up as it fires (n times,
// default 1):
//   fail <call> <class|*> [n]        the call fails with a pending error
//   rsp_error <call> <class|*> [n]   the call succeeds, its response carries an error
//   event_error <class> [n]          the next event of the class carries an error
//   event_extra_attr <class> [n]     the next event of the class carries one attribute more
//   drop_session <class> [n]         the class's dispatch returns 3 with its session alive
//   delay <call> <ms> [n]            the call waits first
// calls.log, one line per call, tab-separated: call, session, scope, class,
// selection, result, and "DOUBLE-END" or "STALE" for a handle that was
// ended already or never handed out ("ENDED" for a dispatch that came after
// its session's end, which is no fault).
#include "kw.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "cu.h"
#include "kw_schema.h"

using namespace kwstandin;

namespace {

// The pause between two scans of the store while a dispatcher has nothing queued, and so roughly
// the delay before an edited file shows up as an event.
constexpr std::chrono::milliseconds kDispatchWait{20};
// How long kw_end_session_1() waits for a callback on another thread before it aborts the process.
constexpr std::chrono::seconds kEndWait{5};
constexpr int KW_ERR_FAILED = 1;
constexpr int KW_ERR_BAD_SESSION = 2;
constexpr int KW_ERR_BAD_ARGUMENT = 4;

// One comparison of a selection. The attribute points into the schema table, which is never freed,
// so a registration can keep it for as long as it lives.
struct Condition {
    const AttrDef* attr;
    std::string literal;
};

struct Registration {
    int class_index = 0;
    std::vector<Condition> select;
    std::vector<const AttrDef*> attrs;
    kw_event_cb_t callback = nullptr;
    void* arg = nullptr;
    std::map<uint32_t, Resource> snapshot;  // the matching resources as last seen
};

struct QueuedEvent {
    // An index into the session's regs and not a pointer, because a later registration can make
    // that vector move its elements.
    size_t reg;
    uint32_t flags;
    Resource resource;
};

// One slot of the session table, used again for later sessions. The slot's position and its gen
// together form the handle, which is how a handle from an earlier use of the slot is told from the
// current one.
struct Session {
    uint8_t gen = 0;
    bool live = false;
    int scope = 0;
    std::vector<Registration> regs;
    std::deque<QueuedEvent> queue;
    bool in_callback = false;
    pthread_t callback_thread{};
    // The number of threads inside kw_dispatch_1() for this session. While it is above zero the
    // slot is not handed out again and regs and queue are left in place.
    int dispatchers = 0;
};

// What one response owns; released whole by kw_free_response_1.
struct Owned {
    // The containers filled piece by piece are deques because push_back on a deque leaves existing
    // elements where they are. The response holds raw pointers into them, which a growing vector
    // of strings would break.
    std::deque<std::string> texts;
    std::deque<std::vector<unsigned char>> binaries;
    std::deque<kw_rsrc_hndl_t> handles;
    std::deque<std::vector<kw_attribute_t>> attr_arrays;
    std::vector<kw_query_rsp_t> queries;
    std::vector<kw_rsrc_hndl_t> enum_handles;
    kw_enumerate_rsp_t enumerate{};
    kw_event_rsp_t event{};
    kw_reg_event_rsp_t reg{};
};

struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::string store = "/var/opt/korv-standin";
    std::deque<Session> sessions;  // never shrinks: references stay valid
    // Keyed by the very address the caller received, which is how kw_free_response_1() finds
    // everything that belongs to a response.
    std::map<void*, Owned*> owned;
};

// Never destroyed: calls from threads still running at _exit stay safe.
State& st() {
    static State* state = new State;
    return *state;
}

enum class Flag { NONE, DOUBLE_END, STALE, ENDED };

// Called with the state lock held, as it reads the store path. A null class or selection is logged
// as a dash. The line goes out in a single write on an O_APPEND descriptor, so it lands at the end
// of the file as it then is. If the log cannot be opened, the line is dropped and the call carries
// on.
void logCall(const char* call, kw_session_t session, int scope, const char* cls, const char* sel, int rc,
             Flag flag = Flag::NONE) {
    std::ostringstream line;
    line << call << '\t' << session << '\t' << scope << '\t' << (cls ? cls : "-") << '\t' << (sel ? sel : "-")
         << '\t' << rc;
    if (flag == Flag::DOUBLE_END) line << "\tDOUBLE-END";
    if (flag == Flag::STALE) line << "\tSTALE";
    if (flag == Flag::ENDED) line << "\tENDED";
    line << '\n';
    std::string text = line.str();
    int fd = open((st().store + "/calls.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t ignored = write(fd, text.data(), text.size());
    (void)ignored;
    close(fd);
}

// Sets the pending error and hands the code back, so a caller can do both in one assignment. The
// text goes through "%s" because it can contain class names or selections from the caller, where a
// percent sign must not act as a format.
int fail(int code, const std::string& text) {
    cu_set_error_1(code, 0, "kw.cat", 1, code, "%s", text.c_str());
    return code;
}

// ---- Faults ----

struct Fault {
    std::string kind, call, cls;
    long count = 1;
    long ms = 0;
};

std::vector<Fault> readFaults(std::vector<std::string>* lines) {
    std::vector<Fault> out;
    std::ifstream in(st().store + "/faults");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        Fault f;
        words >> f.kind;
        if (f.kind == "fail" || f.kind == "rsp_error") {
            words >> f.call >> f.cls;
        } else if (f.kind == "delay") {
            words >> f.call >> f.ms;
        } else if (f.kind == "event_error" || f.kind == "event_extra_attr" || f.kind == "drop_session") {
            words >> f.cls;
        } else {
            // Blank lines and unknown kinds are not collected, so they are gone from the file
            // after the next writeFaults().
            continue;
        }
        long n;
        // Without a number at the end of the line the extraction fails and the count stays 1.
        if (words >> n) f.count = n;
        lines->push_back(line);
        out.push_back(f);
    }
    return out;
}

void writeFaults(const std::vector<Fault>& faults) {
    std::string text;
    for (const Fault& f : faults) {
        // Used-up faults are left out, which is how a line disappears from the file. A fault with
        // count 2 is written back with 1 after its first firing and is dropped after its second.
        if (f.count <= 0) continue;
        text += f.kind;
        if (!f.call.empty()) text += " " + f.call;
        if (f.kind == "delay")
            text += " " + std::to_string(f.ms);
        else
            text += " " + f.cls;
        text += " " + std::to_string(f.count) + "\n";
    }
    std::string path = st().store + "/faults";
    std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << text;
    }
    // Renaming over the old file means that a reader opens either the complete old list or the
    // complete new one, never a half-written file.
    rename(tmp.c_str(), path.c_str());
}

// Uses up one firing of the first matching fault; for "delay" its time.
bool takeFault(const char* kind, const char* call, const char* cls, long* ms = nullptr) {
    std::vector<std::string> lines;
    std::vector<Fault> faults = readFaults(&lines);
    for (Fault& f : faults) {
        if (f.kind != kind || f.count <= 0) continue;
        // A null call or class is not compared, which suits kinds whose lines lack that field.
        // Calls that have no class pass "-", so a fault line meant for them must give "-" or "*"
        // as its class.
        if (call != nullptr && f.call != call) continue;
        if (cls != nullptr && f.cls != "*" && f.cls != cls) continue;
        --f.count;
        if (ms != nullptr) *ms = f.ms;
        // Saved before the fault takes effect, so the firing counts as used whatever the call does
        // next.
        writeFaults(faults);
        return true;
    }
    return false;
}

// Expects the lock to be held and returns with it held, but sleeps without it so that other
// threads' calls go on meanwhile. Callers that take a session look it up only after this, since
// the session may end during the sleep.
void delayIfAsked(std::unique_lock<std::mutex>& lk, const char* call) {
    long ms = 0;
    if (!takeFault("delay", call, nullptr, &ms)) return;
    lk.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    lk.lock();
}

// ---- Sessions ----

Session* lookup(kw_session_t handle, Flag* flag) {
    *flag = Flag::NONE;
    // The upper bits are the slot number counted from 1 and the low byte is the gen. Handle 0x0203
    // means the second slot in its third use; handle 0 is rejected as stale.
    uint32_t slot = (handle >> 8);
    uint8_t gen = handle & 0xFF;
    if (slot == 0 || slot > st().sessions.size() || gen == 0 || st().sessions[slot - 1].gen != gen) {
        *flag = Flag::STALE;
        return nullptr;
    }
    Session& s = st().sessions[slot - 1];
    // The gen still matches, so this is the session last started in the slot, and it has ended.
    // Once the slot is started again the same handle fails the gen test above and counts as stale
    // instead.
    if (!s.live) {
        *flag = Flag::DOUBLE_END;
        return nullptr;
    }
    return &s;
}

int sessionError(const char* call, kw_session_t session, Flag flag) {
    logCall(call, session, 0, nullptr, nullptr, KW_ERR_BAD_SESSION, flag);
    return fail(KW_ERR_BAD_SESSION, std::string(call) + ": session " + std::to_string(session) +
                                        (flag == Flag::STALE ? " is not known" : " has ended"));
}

// ---- Selections ----

bool parseSelection(int cls, const char* text, std::vector<Condition>* out, std::string* why) {
    // Accepts Name = 'literal' terms joined by ||, with blanks allowed between the parts. Null or
    // blank text leaves the list empty, which matches() takes as everything. Frame_ID='1' ||
    // Frame_ID='2' yields two conditions. After a false return the list may hold the terms read
    // before the error.
    out->clear();
    if (text == nullptr) return true;
    const char* p = text;
    auto blanks = [&] {
        while (*p == ' ' || *p == '\t') ++p;
    };
    blanks();
    if (*p == '\0') return true;
    for (;;) {
        blanks();
        const char* start = p;
        while ((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '_') ++p;
        std::string name(start, p);
        const AttrDef* attr = findAttr(cls, name);
        if (attr == nullptr) {
            *why = "unknown attribute \"" + name + "\" in selection";
            return false;
        }
        blanks();
        // At the end of the text this moves p past the terminator, which is acceptable only
        // because the branch returns without reading p again. The same goes for the quote test
        // below.
        if (*p++ != '=') {
            *why = "\"=\" expected after " + name;
            return false;
        }
        blanks();
        if (*p++ != '\'') {
            *why = "quoted literal expected after " + name + " =";
            return false;
        }
        // The literal runs to the next single quote. There is no escape, so a literal cannot
        // contain one.
        const char* lit = p;
        while (*p != '\0' && *p != '\'') ++p;
        if (*p != '\'') {
            *why = "unterminated literal";
            return false;
        }
        out->push_back({attr, std::string(lit, p)});
        ++p;
        blanks();
        if (*p == '\0') return true;
        // The second character is looked at only if the first is a bar, so the test cannot read
        // past the terminator.
        if (p[0] != '|' || p[1] != '|') {
            *why = "\"||\" expected";
            return false;
        }
        p += 2;
    }
}

// The conditions are alternatives: one that holds is enough. Both sides are compared as text, so a
// numeric literal has to be written in plain decimal, as selectionText() produces it.
bool matches(int cls, const Resource& r, const std::vector<Condition>& select) {
    if (select.empty()) return true;
    for (const Condition& c : select)
        if (selectionText(cls, r, *c.attr) == c.literal) return true;
    return false;
}

// Keyed by id, which gives queries their ascending order and lets rescan() compare two states
// resource by resource.
std::map<uint32_t, Resource> matching(int cls, const std::vector<Condition>& select) {
    std::map<uint32_t, Resource> out;
    for (Resource& r : readClass(st().store, cls))
        if (matches(cls, r, select)) out[r.id] = r;
    return out;
}

// Keeps the caller's order and any repeated names, so attribute i of a response is the i-th name
// asked for. A count of 0 is valid even with null names and gives responses without attributes.
// One unknown name fails the whole call.
bool resolveAttrs(int cls, const char** names, uint32_t count, std::vector<const AttrDef*>* out, std::string* why) {
    out->clear();
    if (count > 0 && names == nullptr) {
        *why = "no attribute names";
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const AttrDef* a = names[i] ? findAttr(cls, names[i]) : nullptr;
        if (a == nullptr) {
            *why = std::string("unknown attribute \"") + (names[i] ? names[i] : "(null)") + "\"";
            return false;
        }
        out->push_back(a);
    }
    return true;
}

// ---- Responses ----

char* ownText(Owned& o, const std::string& text) {
    o.texts.push_back(text);
    // Gives the caller a writable, null-terminated text that lives until the response is released.
    return &o.texts.back()[0];
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

kw_attribute_t makeAttr(Owned& o, int cls, const Resource& r, const AttrDef& a) {
    kw_attribute_t at;
    memset(&at, 0, sizeof at);
    at.at_name = ownText(o, a.name);
    at.at_id = a.id;
    at.at_dtype = a.dtype;
    auto it = r.values.find(a.name);
    // An attribute with no line in the file is treated as empty text and becomes 0, an empty
    // string, a binary of length 0 or an all-zero handle, depending on its type.
    std::string raw = it == r.values.end() ? std::string() : it->second;
    switch (a.dtype) {
    case KW_DT_UINT32:
        at.at_value.val_uint32 = static_cast<uint32_t>(strtoul(raw.c_str(), nullptr, 0));
        break;
    case KW_DT_CHAR_PTR:
        at.at_value.ptr_char = ownText(o, raw);
        break;
    case KW_DT_BINARY: {
        // The first four bytes are reserved for the length field of kw_binary_t and filled in once
        // the data is known. The raw text 0aff gives length 2, the bytes 0A and FF and one closing
        // zero, 7 bytes in all.
        std::vector<unsigned char> bytes(sizeof(uint32_t));
        // Takes two digits at a time; a single digit left at the end is ignored, and the first
        // pair that is not hexadecimal ends the value.
        for (size_t i = 0; i + 1 < raw.size(); i += 2) {
            int hi = hexDigit(raw[i]), lo = hexDigit(raw[i + 1]);
            if (hi < 0 || lo < 0) break;
            bytes.push_back(static_cast<unsigned char>(hi << 4 | lo));
        }
        uint32_t length = static_cast<uint32_t>(bytes.size() - sizeof(uint32_t));
        memcpy(bytes.data(), &length, sizeof length);
        bytes.push_back(0);  // room for data[1] when empty
        o.binaries.push_back(std::move(bytes));
        at.at_value.ptr_binary = reinterpret_cast<kw_binary_t*>(o.binaries.back().data());
        break;
    }
    case KW_DT_RSRC_HANDLE:
        // The resource's own handle is computed from its id, so a ResourceHandle line in the file
        // has no effect.
        o.handles.push_back(a.id == 0 ? handleOf(cls, r.id) : referencedHandle(raw));
        at.at_value.ptr_rsrc_hndl = &o.handles.back();
        break;
    }
    return at;
}

kw_attribute_t* makeAttrs(Owned& o, int cls, const Resource& r, const std::vector<const AttrDef*>& attrs) {
    o.attr_arrays.emplace_back();
    std::vector<kw_attribute_t>& v = o.attr_arrays.back();
    for (const AttrDef* a : attrs) v.push_back(makeAttr(o, cls, r, *a));
    v.push_back(kw_attribute_t{});  // never empty, so the pointer is valid
    // Removing the element keeps the allocated storage, so data() is not null even when no
    // attributes were asked for.
    v.pop_back();
    return v.data();
}

void setRspError(Owned& o, kw_error_t* e, const std::string& text) {
    e->em_errnum = KW_ERR_FAILED;
    e->em_msg = ownText(o, text);
}

template <typename T>
T* keep(Owned* o, T* rsp) {
    // The pointer must lie inside o and must not move afterwards, so callers register a response
    // only once its containers have stopped growing.
    st().owned[rsp] = o;
    return rsp;
}

}  // namespace

void kw_standin_set_store(const char* path) {
    std::lock_guard<std::mutex> lk(st().mu);
    st().store = path;
}

// Points into the stored path itself, so the result lasts only until kw_standin_set_store() is
// called again.
const char* kw_standin_store() { return st().store.c_str(); }

int kw_start_session_3(void*, uint32_t, int scope, kw_session_t* session_out) {
    std::unique_lock<std::mutex> lk(st().mu);
    delayIfAsked(lk, "kw_start_session_3");
    int rc = 0;
    kw_session_t handle = 0;
    if (session_out == nullptr || scope < 1 || scope > 4) {
        rc = fail(KW_ERR_BAD_ARGUMENT, "kw_start_session_3: bad scope " + std::to_string(scope));
    } else if (takeFault("fail", "kw_start_session_3", "-")) {
        rc = fail(KW_ERR_FAILED, "kw_start_session_3: injected failure");
    } else {
        size_t slot = 0;
        // Looks for a slot whose session has ended and which no dispatcher or callback still uses.
        // A dispatcher on its way out would otherwise find the slot live again and go on serving a
        // session that is not its own.
        while (slot < st().sessions.size()) {
            const Session& s = st().sessions[slot];
            if (!s.live && s.dispatchers == 0 && !s.in_callback) break;
            ++slot;
        }
        if (slot == st().sessions.size()) st().sessions.emplace_back();
        Session& s = st().sessions[slot];
        // Runs from 1 to 255 and then starts at 1 again; 0 is skipped because lookup() treats it
        // as invalid.
        s.gen = static_cast<uint8_t>(s.gen == 255 ? 1 : s.gen + 1);
        s.live = true;
        s.scope = scope;
        s.regs.clear();
        s.queue.clear();
        // The first slot in its first use gives 1 << 8 | 1, which is 257.
        handle = static_cast<kw_session_t>((slot + 1) << 8 | s.gen);
        *session_out = handle;
    }
    logCall("kw_start_session_3", handle, scope, nullptr, nullptr, rc);
    return rc;
}

// A command group is just the session handle under another name, which is why
// kw_query_p_handle_bp_1() can pass its group to lookup(). It therefore becomes invalid together
// with the session.
int kw_start_cmd_grp_1(kw_session_t session, uint32_t, kw_cmd_grp_t* grp_out, int scope) {
    std::unique_lock<std::mutex> lk(st().mu);
    Flag flag;
    Session* s = lookup(session, &flag);
    if (s == nullptr) return sessionError("kw_start_cmd_grp_1", session, flag);
    int rc = 0;
    if (grp_out == nullptr)
        rc = fail(KW_ERR_BAD_ARGUMENT, "kw_start_cmd_grp_1: no output");
    else if (takeFault("fail", "kw_start_cmd_grp_1", "-"))
        rc = fail(KW_ERR_FAILED, "kw_start_cmd_grp_1: injected failure");
    else
        *grp_out = session;
    logCall("kw_start_cmd_grp_1", session, scope, nullptr, nullptr, rc);
    return rc;
}

int kw_end_session_1(kw_session_t session) {
    std::unique_lock<std::mutex> lk(st().mu);
    Flag flag;
    Session* s = lookup(session, &flag);
    if (s == nullptr) return sessionError("kw_end_session_1", session, flag);
    // Cleared before the wait below, so the dispatcher leaves its loop after the current callback
    // instead of starting another.
    s->live = false;
    st().cv.notify_all();
    // Waits until a callback running on another thread has returned. A callback that ends its own
    // session must not wait here, as it would be waiting for itself.
    if (s->in_callback && !pthread_equal(s->callback_thread, pthread_self())) {
        // The wait gives up the state lock, so the callback can still make calls and its
        // dispatcher can report the return. If the callback is blocked by something the ending
        // thread holds, it cannot finish, and the process aborts after the time limit.
        if (!st().cv.wait_for(lk, kEndWait, [s] { return !s->in_callback; })) {
            fprintf(stderr, "kw_end_session_1(%u): callback still running: lock held across end?\n", session);
            abort();
        }
    }
    // With a dispatcher still inside, the last one to leave kw_dispatch_1() does this clearing.
    if (s->dispatchers == 0) {
        s->regs.clear();
        s->queue.clear();
    }
    logCall("kw_end_session_1", session, s->scope, nullptr, nullptr, 0);
    return 0;
}

int kw_query_p_select_bp_1(kw_session_t session, kw_query_rsp_t** rsp_out, uint32_t* count_out,
                           const char* class_name, const char* select, const char** attr_names,
                           uint32_t attr_count) {
    std::unique_lock<std::mutex> lk(st().mu);
    delayIfAsked(lk, "kw_query_p_select_bp_1");
    Flag flag;
    Session* s = lookup(session, &flag);
    if (s == nullptr) return sessionError("kw_query_p_select_bp_1", session, flag);
    int cls = class_name ? classIndex(class_name) : -1;
    std::vector<const AttrDef*> attrs;
    std::vector<Condition> conditions;
    std::string why;
    int rc = 0;
    // Injected failures come last in this chain, so a call with bad arguments does not use one up.
    if (rsp_out == nullptr || count_out == nullptr)
        rc = fail(KW_ERR_BAD_ARGUMENT, "kw_query_p_select_bp_1: no output");
    else if (cls < 0)
        rc = fail(KW_ERR_BAD_ARGUMENT, std::string("unknown class \"") + (class_name ? class_name : "(null)") + "\"");
    else if (!resolveAttrs(cls, attr_names, attr_count, &attrs, &why) || !parseSelection(cls, select, &conditions, &why))
        rc = fail(KW_ERR_BAD_ARGUMENT, why);
    else if (takeFault("fail", "kw_query_p_select_bp_1", class_name))
        rc = fail(KW_ERR_FAILED, "kw_query_p_select_bp_1: injected failure");
    if (rc == 0) {
        Owned* o = new Owned;
        // The call still returns 0 with a count of 1; the error sits in the response, which has no
        // attributes. Callers therefore have to check rs_error as well as the return value.
        if (takeFault("rsp_error", "kw_query_p_select_bp_1", class_name)) {
            o->queries.resize(1);
            setRspError(*o, &o->queries[0].rs_error, "kw_query_p_select_bp_1: injected response error");
        } else {
            for (auto& entry : matching(cls, conditions)) {
                kw_query_rsp_t q{};
                q.rs_rsrc_hndl = handleOf(cls, entry.first);
                q.rs_attrs = makeAttrs(*o, cls, entry.second, attrs);
                q.rs_attr_count = attr_count;
                o->queries.push_back(q);
            }
        }
        *count_out = static_cast<uint32_t>(o->queries.size());
        // No match is a success with a count of 0 and a null response. Nothing is registered, and
        // kw_free_response_1() accepts the null.
        if (o->queries.empty()) {
            delete o;
            *rsp_out = nullptr;
        } else {
            *rsp_out = keep(o, o->queries.data());
        }
    }
    logCall("kw_query_p_select_bp_1", session, s->scope, class_name, select, rc);
    return rc;
}

int kw_enumerate_resources_bp_1(kw_session_t session, kw_enumerate_rsp_t** rsp_out, uint32_t* count_out,
                                const char* class_name, uint32_t) {
    std::unique_lock<std::mutex> lk(st().mu);
    Flag flag;
    Session* s = lookup(session, &flag);
    if (s == nullptr) return sessionError("kw_enumerate_resources_bp_1", session, flag);
    int cls = class_name ? classIndex(class_name) : -1;
    int rc = 0;
    if (rsp_out == nullptr || count_out == nullptr || cls < 0)
        rc = fail(KW_ERR_BAD_ARGUMENT, "kw_enumerate_resources_bp_1: bad arguments");
    else if (takeFault("fail", "kw_enumerate_resources_bp_1", class_name))
        rc = fail(KW_ERR_FAILED, "kw_enumerate_resources_bp_1: injected failure");
    if (rc == 0) {
        Owned* o = new Owned;
        if (takeFault("rsp_error", "kw_enumerate_resources_bp_1", class_name)) {
            setRspError(*o, &o->enumerate.rs_error, "kw_enumerate_resources_bp_1: injected response error");
        } else {
            for (const Resource& r : readClass(st().store, cls)) o->enum_handles.push_back(handleOf(cls, r.id));
            // Taken after the last handle was added, since growth would move the array. Unlike the
            // selection query, this call gives one response for the whole class, with a handle
            // count of 0 if the class is empty.
            o->enumerate.rs_rsrc_hndls = o->enum_handles.data();
            o->enumerate.rs_rsrc_hndl_count = static_cast<uint32_t>(o->enum_handles.size());
        }
        *rsp_out = keep(o, &o->enumerate);
        *count_out = 1;
    }
    logCall("kw_enumerate_resources_bp_1", session, s->scope, class_name, nullptr, rc);
    return rc;
}

int kw_query_p_handle_bp_1(kw_cmd_grp_t grp, kw_query_rsp_t** rsp_out, const kw_rsrc_hndl_t* handle,
                           const char** attr_names, uint32_t attr_count) {
    std::unique_lock<std::mutex> lk(st().mu);
    delayIfAsked(lk, "kw_query_p_handle_bp_1");
    Flag flag;
    Session* s = lookup(grp, &flag);
    if (s == nullptr) return sessionError("kw_query_p_handle_bp_1", grp, flag);
    int cls = -1;
    uint32_t id = 0;
    // The result can be ignored because a foreign handle leaves cls at -1, which is rejected
    // below.
    if (handle != nullptr) decodeHandle(*handle, &cls, &id);
    const char* class_name = cls >= 0 ? schema()[cls].name : nullptr;
    std::vector<const AttrDef*> attrs;
    std::string why;
    int rc = 0;
    if (rsp_out == nullptr || cls < 0)
        rc = fail(KW_ERR_BAD_ARGUMENT, "kw_query_p_handle_bp_1: bad handle");
    else if (!resolveAttrs(cls, attr_names, attr_count, &attrs, &why))
        rc = fail(KW_ERR_BAD_ARGUMENT, why);
    else if (takeFault("fail", "kw_query_p_handle_bp_1", class_name))
        rc = fail(KW_ERR_FAILED, "kw_query_p_handle_bp_1: injected failure");
    if (rc == 0) {
        Owned* o = new Owned;
        o->queries.resize(1);
        kw_query_rsp_t& q = o->queries[0];
        Resource r;
        q.rs_rsrc_hndl = *handle;
        if (takeFault("rsp_error", "kw_query_p_handle_bp_1", class_name)) {
            setRspError(*o, &q.rs_error, "kw_query_p_handle_bp_1: injected response error");
        } else if (!readResource(st().store, cls, id, &r)) {
            // A handle of the right form whose file cannot be read makes an error inside the
            // response, while the call itself returns 0.
            setRspError(*o, &q.rs_error, "kw_query_p_handle_bp_1: no such resource " + handleText(*handle));
        } else {
            q.rs_attrs = makeAttrs(*o, cls, r, attrs);
            q.rs_attr_count = attr_count;
        }
        *rsp_out = keep(o, o->queries.data());
    }
    logCall("kw_query_p_handle_bp_1", grp, s->scope, class_name, nullptr, rc);
    return rc;
}

int kw_reg_event_select_bp_2(kw_session_t session, kw_reg_event_rsp_t** rsp_out, int, const char* class_name,
                             const char* select, const char** attr_names, uint32_t attr_count,
                             const char* event_expr, const char*, kw_event_cb_t callback, void* arg) {
    std::unique_lock<std::mutex> lk(st().mu);
    delayIfAsked(lk, "kw_reg_event_select_bp_2");
    Flag flag;
    Session* s = lookup(session, &flag);
    if (s == nullptr) return sessionError("kw_reg_event_select_bp_2", session, flag);
    int cls = class_name ? classIndex(class_name) : -1;
    Registration reg;
    std::string why;
    int rc = 0;
    // event_expr has to be given but is not evaluated; events come from comparing the stored
    // values in rescan().
    if (rsp_out == nullptr || callback == nullptr || event_expr == nullptr || cls < 0)
        rc = fail(KW_ERR_BAD_ARGUMENT, "kw_reg_event_select_bp_2: bad arguments");
    else if (!resolveAttrs(cls, attr_names, attr_count, &reg.attrs, &why) ||
             !parseSelection(cls, select, &reg.select, &why))
        rc = fail(KW_ERR_BAD_ARGUMENT, why);
    else if (takeFault("fail", "kw_reg_event_select_bp_2", class_name))
        rc = fail(KW_ERR_FAILED, "kw_reg_event_select_bp_2: injected failure");
    if (rc == 0) {
        Owned* o = new Owned;
        if (takeFault("rsp_error", "kw_reg_event_select_bp_2", class_name)) {
            setRspError(*o, &o->reg.rs_error, "kw_reg_event_select_bp_2: injected response error");
        } else {
            reg.class_index = cls;
            reg.callback = callback;
            reg.arg = arg;
            // The state reported as registered is also the one later scans compare with, so a
            // change made after this read shows up as an event of its own.
            reg.snapshot = matching(cls, reg.select);
            // The registration is not in regs yet, so the present size is the index it is about to
            // get. The id set below is read after the insertion and so starts at 1.
            for (auto& entry : reg.snapshot) s->queue.push_back({s->regs.size(), KW_EVENT_REGISTERED, entry.second});
            s->regs.push_back(std::move(reg));
            o->reg.rs_reg_id = static_cast<uint32_t>(s->regs.size());
            st().cv.notify_all();
        }
        *rsp_out = keep(o, &o->reg);
    }
    logCall("kw_reg_event_select_bp_2", session, s->scope, class_name, select, rc);
    return rc;
}

namespace {

// Compares each registration's matching resources with those last seen and queues the differences.
// If 1 and 2 were known and the store now has a changed 2 and a new 3, the queue gets changed 2,
// added 3, then removed 1. A resource that is still stored but no longer fits the selection counts
// as removed.
void rescan(Session& s) {
    for (size_t i = 0; i < s.regs.size(); ++i) {
        Registration& reg = s.regs[i];
        std::map<uint32_t, Resource> now = matching(reg.class_index, reg.select);
        for (auto& entry : now) {
            auto old = reg.snapshot.find(entry.first);
            if (old == reg.snapshot.end())
                s.queue.push_back({i, KW_EVENT_ADDED, entry.second});
            else if (old->second.values != entry.second.values)
                s.queue.push_back({i, KW_EVENT_CHANGED, entry.second});
        }
        // A removed resource can no longer be read, so its event carries the values last seen.
        for (auto& entry : reg.snapshot)
            if (now.find(entry.first) == now.end()) s.queue.push_back({i, KW_EVENT_REMOVED, entry.second});
        reg.snapshot = std::move(now);
    }
}

kw_event_rsp_t* makeEvent(const Registration& reg, const QueuedEvent& ev) {
    static const AttrDef* const kChanged = findAttr(0, "ConfigChanged");
    const char* class_name = schema()[reg.class_index].name;
    Owned* o = new Owned;
    std::vector<const AttrDef*> attrs = reg.attrs;
    // Comes after the attributes asked for, so a callback finds it at the index equal to its own
    // attribute count.
    attrs.push_back(findAttr(reg.class_index, "ConfigChanged"));
    // The injected extra is a second ConfigChanged. Taking its definition from class 0 works for
    // any class, as the table gives it the same name, id and type in all of them.
    if (takeFault("event_extra_attr", nullptr, class_name)) attrs.push_back(kChanged);
    kw_event_rsp_t& e = o->event;
    e.rs_event_flags = ev.flags;
    e.rs_rsrc_hndl = handleOf(reg.class_index, ev.resource.id);
    e.rs_attrs = makeAttrs(*o, reg.class_index, ev.resource, attrs);
    e.rs_attr_count = static_cast<uint32_t>(attrs.size());
    // The error is added to a complete event, so flags, handle and attributes are filled in as
    // usual.
    if (takeFault("event_error", nullptr, class_name)) setRspError(*o, &e.rs_error, "injected event error");
    return keep(o, &e);
}

// A true result has already used up one firing of the fault.
bool dropAsked(const Session& s) {
    for (const Registration& reg : s.regs)
        if (takeFault("drop_session", nullptr, schema()[reg.class_index].name)) return true;
    return false;
}

}  // namespace

int kw_dispatch_1(kw_session_t session, int) {
    std::unique_lock<std::mutex> lk(st().mu);
    delayIfAsked(lk, "kw_dispatch_1");
    Flag flag;
    Session* found = lookup(session, &flag);
    if (found == nullptr) {
        // Ended before its dispatcher got here (its slot perhaps handed out
        // again): a normal end, not a fault of the caller.
        logCall("kw_dispatch_1", session, 0, nullptr, nullptr, KW_DISPATCH_SESSION_ENDED, Flag::ENDED);
        return KW_DISPATCH_SESSION_ENDED;
    }
    Session& s = *found;
    const char* class_name = s.regs.empty() ? nullptr : schema()[s.regs[0].class_index].name;
    ++s.dispatchers;
    // live is tested first, so an ended session uses up no drop_session fault. A dropped session
    // leaves the loop while still live, and it still has to be ended with kw_end_session_1().
    while (s.live && !dropAsked(s)) {
        if (s.queue.empty()) {
            st().cv.wait_for(lk, kDispatchWait);
            // The lock was released during the wait, so the session may have ended meanwhile. An
            // early wake-up merely brings the next scan forward.
            if (s.live) rescan(s);
            continue;
        }
        QueuedEvent ev = std::move(s.queue.front());
        s.queue.pop_front();
        const Registration& reg = s.regs[ev.reg];
        // Callback and argument are copied while the lock is held, because a registration made
        // during the callback can move the elements of regs and leave reg dangling.
        kw_event_cb_t callback = reg.callback;
        void* arg = reg.arg;
        kw_event_rsp_t* rsp = makeEvent(reg, ev);
        // Set before the lock is released, so kw_end_session_1() on another thread cannot miss the
        // callback that is about to run.
        s.in_callback = true;
        s.callback_thread = pthread_self();
        // The callback runs without the lock and can therefore call back into the library, even to
        // end this session. The response is not released here; that is left to the receiving side
        // through kw_free_response_1().
        lk.unlock();
        callback(session, rsp, arg);
        lk.lock();
        s.in_callback = false;
        // Wakes a kw_end_session_1() that is waiting for this callback to return.
        st().cv.notify_all();
    }
    --s.dispatchers;
    if (!s.live && s.dispatchers == 0) {
        s.regs.clear();
        s.queue.clear();
    }
    logCall("kw_dispatch_1", session, s.scope, class_name, nullptr, KW_DISPATCH_SESSION_ENDED);
    return KW_DISPATCH_SESSION_ENDED;
}

// Takes only the exact pointer a call or an event delivered; an address within a response is not
// found and aborts the process. One release frees everything the response points to, so texts and
// handles needed later must be copied first.
void kw_free_response_1(void* rsp) {
    if (rsp == nullptr) return;
    std::lock_guard<std::mutex> lk(st().mu);
    auto it = st().owned.find(rsp);
    if (it == st().owned.end()) {
        fprintf(stderr, "kw_free_response_1(%p): not a response of this library, or released twice\n", rsp);
        abort();
    }
    delete it->second;
    st().owned.erase(it);
}
