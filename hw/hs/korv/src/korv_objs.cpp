// Records of the inventory: the classes, queries, the domain enumeration and
// the stowing of attributes.
#include "korv_objs.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "KorvSettings.h"
#include "cu.h"
#include "korv_agent.h"
#include "korv_key.h"
#include "korv_log.h"

namespace {

// Stowing goes by each attribute's at_id, not by its place here. The length matters, though: it is
// the count sent with requests, and event_change_cb expects exactly one more.
const char* const kElementAttrs[] = {"Element_Type",     "Element_IP_A",            "Element_IP_B",
                                     "Element_MTMS",     "Element_JNX_Name",        "Element_Password",
                                     "Element_Change_Password", "Element_FrameRH", "Element_Slot",
                                     "ResourceHandle"};
// Of these, stow_frame_attrs keeps the ResourceHandle alone, which is what the element selection
// is built from.
const char* const kFrameAttrs[] = {"Frame_ID",          "Frame_Type",     "Frame_ManagerRH_A",
                                   "Frame_ManagerRH_B", "Frame_RLD_MTMS", "ResourceHandle"};
const char* const kManagerAttrs[] = {"Manager_Type", "Manager_IP_A",       "Manager_IP_B",  "Manager_Name",
                                     "Manager_MTMS", "Manager_Configured", "ResourceHandle"};
const char* const kDomainAttrs[] = {"Domain_Password", "ResourceHandle"};

template <size_t N>
constexpr uint32_t countOf(const char* const (&)[N]) {
    // N is deduced from the array type, so passing a plain pointer does not compile.
    return N;
}

unsigned long addressOf(const void* p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)); }

// Checks the type tag before touching ptr_char, and gives null for another type as well as for a
// null string.
const char* textOf(const kw_attribute_t& a) {
    return a.at_dtype == KW_DT_CHAR_PTR && a.at_value.ptr_char != nullptr ? a.at_value.ptr_char : nullptr;
}

// Dotted text as a host-order number; 0 when absent or not an address.
uint32_t addressValue(const kw_attribute_t& a) {
    const char* text = textOf(a);
    struct in_addr in;
    if (text == nullptr || inet_pton(AF_INET, text, &in) != 1) return 0;
    return ntohl(in.s_addr);
}

// Copies the handle out of the response, so the record stays valid once the response is freed.
// Callers add the result to their count of attributes taken.
bool stowHandle(const kw_attribute_t& a, OBJ* o) {
    if (strcmp(a.at_name != nullptr ? a.at_name : "", "ResourceHandle") != 0 || a.at_dtype != KW_DT_RSRC_HANDLE ||
        a.at_value.ptr_rsrc_hndl == nullptr)
        return false;
    o->rh = *a.at_value.ptr_rsrc_hndl;
    // The first word is printed as its low half, then its high half: 0x00120034 gives "0x0034
    // 0x0012". The text takes 57 characters plus the NUL and so fits the 64 bytes.
    // create_new_element_query puts it into the selection, so its form must stay what the facility
    // matches.
    snprintf(o->rh_string, sizeof o->rh_string, "0x%04x 0x%04x 0x%08x 0x%08x 0x%08x 0x%08x", o->rh.id[0] & 0xFFFF,
             o->rh.id[0] >> 16, o->rh.id[1], o->rh.id[2], o->rh.id[3], o->rh.id[4]);
    return true;
}

// A stored password decrypted into out; its length with the NUL, 0 when it
// cannot be decrypted.
int32_t decryptAttr(const kw_attribute_t& a, char* out) {
    // out must hold KORV_PASSWORD_MAX bytes. It is emptied first because pw_decrypt can return
    // without writing to it.
    out[0] = '\0';
    if (a.at_dtype != KW_DT_BINARY) return 0;
    const kw_binary_t* b = a.at_value.ptr_binary;
    uint32_t length = 0;
    if (pw_decrypt(out, &length, b != nullptr ? b->data : nullptr, b != nullptr ? b->length : 0) != 0 ||
        length >= KORV_PASSWORD_MAX) {
        out[0] = '\0';
        return 0;
    }
    // An 8-character password gives 9, and an empty one that decrypts gives 1, which keeps it
    // distinct from the 0 of a failure.
    return static_cast<int32_t>(length) + 1;
}

// The volatile access keeps the compiler from dropping writes to memory that is about to be freed
// or go out of scope.
void wipe(void* p, size_t n) {
    volatile unsigned char* b = static_cast<volatile unsigned char*>(p);
    while (n-- > 0) *b++ = 0;
}

// One buffer of the three strings, back to back with their NULs.
void setPayload(OBJ* o, const std::string& mtms, const char* curr, const char* fresh) {
    // The three lengths in the head must be set beforehand and the old payload released, as
    // resetStrings does. "ABC" with an 8-character current password and no new one makes 4 + 9 + 0
    // = 13 bytes, with the password at offset 4.
    size_t total = static_cast<size_t>(o->head.mtms_len) + o->head.curr_pwd_len + o->head.new_pwd_len;
    if (total == 0) return;
    o->vpayload = static_cast<unsigned char*>(calloc(total, 1));
    if (o->vpayload == nullptr) {
        // Lengths without a payload would describe bytes that do not exist, so they go back to 0
        // together.
        o->head.mtms_len = o->head.curr_pwd_len = o->head.new_pwd_len = 0;
        return;
    }
    unsigned char* p = o->vpayload;
    // mtms_len counts the NUL, which c_str supplies.
    memcpy(p, mtms.c_str(), o->head.mtms_len);
    p += o->head.mtms_len;
    memcpy(p, curr, o->head.curr_pwd_len);
    p += o->head.curr_pwd_len;
    memcpy(p, fresh, o->head.new_pwd_len);
}

// The lengths tell how much to wipe, so this has to run while they still describe the buffer,
// before new ones are stored.
void resetStrings(OBJ* o) {
    if (o->vpayload != nullptr) {
        wipe(o->vpayload, static_cast<size_t>(o->head.mtms_len) + o->head.curr_pwd_len + o->head.new_pwd_len);
        free(o->vpayload);
    }
    o->vpayload = nullptr;
    o->head.mtms_len = o->head.curr_pwd_len = o->head.new_pwd_len = 0;
}

}  // namespace

// Indexed by the class constants, so the entries must keep their order. register_korv_event hands
// an entry's address to the callback, which reads the class back from index.
const hw_class_t hw_class[KORV_CLASS_COUNT] = {
    {ELEMENT_CLASS, "Ventrix.hw_element", kElementAttrs, countOf(kElementAttrs)},
    {FRAME_CLASS, "Ventrix.hw_frame", kFrameAttrs, countOf(kFrameAttrs)},
    {MANAGER_CLASS, "Ventrix.hw_manager", kManagerAttrs, countOf(kManagerAttrs)},
    {DOMAIN_CLASS, "Ventrix.hw_domain", kDomainAttrs, countOf(kDomainAttrs)},
};

std::mutex obj_list_lock;
OBJ* head[KORV_CLASS_COUNT] = {nullptr, nullptr, nullptr, nullptr};
// A static record outside the lists, refilled by enumerate_objs; it must not be given to free_obj,
// which would free static storage.
OBJ domain_info;

// Zeroed memory gives a null payload, zero lengths and no successor, the state resetStrings and
// free_obj rely on. Returns null when memory runs out.
OBJ* new_obj() { return static_cast<OBJ*>(calloc(1, sizeof(OBJ))); }

// Accepts null. resetStrings wipes the passwords before the memory is given back.
void free_obj(OBJ* o) {
    if (o == nullptr) return;
    resetStrings(o);
    free(o);
}

void free_list(OBJ* list) {
    while (list != nullptr) {
        OBJ* next = list->next;
        free_obj(list);
        list = next;
    }
}

// Logs the error left by the last failed library call, if there is one, and releases both the
// message and the error.
void get_cu_error() {
    cu_error_t* err = nullptr;
    if (cu_get_error_1(&err) != 0 || err == nullptr) return;
    char* msg = nullptr;
    if (err->cu_error_id != 0 && cu_get_errmsg_1(err, &msg) == 0 && msg != nullptr) {
        hs_trace("%s", msg);
        cu_rel_errmsg_1(msg);
    }
    cu_rel_error_1(err);
}

// The command group is optional: with grp null only a session is started. On failure 1 is returned
// and nothing stays open, so the caller has nothing to end.
int start_korv_session(kw_session_t* session, kw_cmd_grp_t* grp) {
    hs_trace(">>>> start_korv_session");
    korv_print("current_scope is %d\n", current_scope);
    if (kw_start_session_3(nullptr, 0, current_scope, session) != 0) {
        get_cu_error();
        return 1;
    }
    if (grp != nullptr && kw_start_cmd_grp_1(*session, 0, grp, current_scope) != 0) {
        get_cu_error();
        kw_end_session_1(*session);
        return 1;
    }
    return 0;
}

// Returns how many attributes were taken, or -1 for an element type it does not know; callers drop
// a record when the result is below 1. Attributes with other ids are passed over, and one of the
// wrong data type is not counted.
int stow_element_attrs(const kw_attribute_t* attrs, uint32_t count, OBJ* o) {
    if (count == 0) return 0;
    // Done before the loop, because the loop overwrites the lengths that resetStrings needs to
    // wipe an earlier payload.
    resetStrings(o);
    std::string mtms;
    bool has_mtms = false;
    char curr[KORV_PASSWORD_MAX];
    char fresh[KORV_PASSWORD_MAX];
    curr[0] = fresh[0] = '\0';
    int taken = 0;
    int result = 0;
    for (uint32_t i = 0; i < count && result == 0; ++i) {
        const kw_attribute_t& a = attrs[i];
        switch (a.at_id) {
        case 0:
            taken += stowHandle(a, o);
            break;
        case 2: {
            const char* type = textOf(a);
            if (type == nullptr) break;
            if (strcmp(type, "KEL") == 0)
                o->head.type = RM_TYPE_KEL;
            else if (strcmp(type, "RLD") == 0)
                o->head.type = RM_TYPE_RLD;
            else if (strcmp(type, "IB_SWITCH") == 0)
                o->head.type = RM_TYPE_IB_SWITCH;
            else
                result = -1;
            ++taken;
            break;
        }
        case 3:
            if (a.at_dtype != KW_DT_CHAR_PTR) break;
            // Text that is not an address still counts as taken and leaves the address 0.
            o->head.ip_a = addressValue(a);
            hs_trace("element_p->ip_a 0x%x\n", o->head.ip_a);
            ++taken;
            break;
        case 4:
            if (a.at_dtype != KW_DT_CHAR_PTR) break;
            o->head.ip_b = addressValue(a);
            hs_trace("element_p->ip_b 0x%x\n", o->head.ip_b);
            ++taken;
            break;
        case 5:
            if (textOf(a) == nullptr) break;
            // Kept aside until the loop ends, since the payload is a single buffer whose size
            // depends on all three strings.
            mtms = textOf(a);
            has_mtms = true;
            ++taken;
            break;
        case 7:
            if (a.at_dtype != KW_DT_BINARY) break;
            // A password that cannot be decrypted gets length 0 and is left out of the payload,
            // while the record itself is kept.
            o->head.curr_pwd_len = decryptAttr(a, curr);
            ++taken;
            break;
        case 8:
            if (a.at_dtype != KW_DT_BINARY) break;
            o->head.new_pwd_len = decryptAttr(a, fresh);
            ++taken;
            break;
        case 10:
            if (textOf(a) == nullptr) break;
            // The role is the first character of the text: "B" is stored as 0x42, and an empty
            // text as 0.
            o->head.role = static_cast<uint8_t>(textOf(a)[0]);
            ++taken;
            break;
        default:
            break;
        }
    }
    // The payload's 16-bit length bounds the MTMS; sendmessage refuses the rest.
    if (mtms.size() > 0xFFFF) mtms.resize(0xFFFF);
    // has_mtms tells an empty MTMS from a missing one: the first has length 1, just its NUL, and
    // the second 0.
    o->head.mtms_len = has_mtms ? static_cast<int32_t>(mtms.size() + 1) : 0;
    if (result == 0) setPayload(o, mtms, curr, fresh);
    // Runs on the failing path too, so no plain password stays behind on the stack.
    wipe(curr, sizeof curr);
    wipe(fresh, sizeof fresh);
    if (result != 0) {
        // No payload was built on this path, so the lengths must say so before free_obj uses them.
        o->head.mtms_len = o->head.curr_pwd_len = o->head.new_pwd_len = 0;
        return result;
    }
    return taken;
}

// Returns at least 1 only if the handle was present, so a frame without one is dropped by the
// callers.
int stow_frame_attrs(const kw_attribute_t* attrs, uint32_t count, OBJ* o) {
    int taken = 0;
    for (uint32_t i = 0; i < count; ++i)
        if (attrs[i].at_id == 0) taken += stowHandle(attrs[i], o);
    return taken;
}

// Returns the number of attributes taken, or -1 for an unknown type. The record may be partly
// filled by then, and the callers free it.
int stow_mgr_attrs(const kw_attribute_t* attrs, uint32_t count, OBJ* o) {
    int taken = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const kw_attribute_t& a = attrs[i];
        switch (a.at_id) {
        case 0:
            taken += stowHandle(a, o);
            break;
        case 2: {
            const char* type = textOf(a);
            if (type == nullptr) break;
            // Both names are stored as RM_TYPE_KVO, so the difference between them is not kept.
            if (strcmp(type, "KVO") != 0 && strcmp(type, "QRV_MS") != 0) return -1;
            o->head.type = RM_TYPE_KVO;
            ++taken;
            break;
        }
        case 3:
        case 4:
            // One branch serves both addresses: id 3 fills ip_a and id 4 fills ip_b.
            if (a.at_dtype != KW_DT_CHAR_PTR) break;
            (a.at_id == 3 ? o->head.ip_a : o->head.ip_b) = addressValue(a);
            ++taken;
            break;
        default:
            break;
        }
    }
    return taken;
}

int stow_domain_attrs(const kw_attribute_t* attrs, uint32_t count, OBJ* o) {
    hs_trace("Enter stow_domain_attrs, ap 0x%lx, count %d", addressOf(attrs), static_cast<int>(count));
    int taken = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // Other attributes are skipped before the reset, so an answer without the password leaves
        // an earlier payload of the record in place.
        if (attrs[i].at_id != 2 || attrs[i].at_dtype != KW_DT_BINARY) continue;
        resetStrings(o);
        char pwd[KORV_PASSWORD_MAX];
        o->head.curr_pwd_len = decryptAttr(attrs[i], pwd);
        // Here the payload is the current password alone; the other two lengths are 0 after the
        // reset.
        setPayload(o, std::string(), pwd, "");
        wipe(pwd, sizeof pwd);
        ++taken;
    }
    return taken;
}

// Returns 0 for a null array or an unknown class, which callers treat like a record with nothing
// usable in it.
int stow_obj_attrs(int cls, const kw_attribute_t* attrs, uint32_t count, OBJ* o) {
    hs_trace("stow_obj_attrs(%d, 0x%lx, %d)", cls, addressOf(attrs), static_cast<int>(count));
    if (attrs == nullptr) return 0;
    switch (cls) {
    case ELEMENT_CLASS:
        return stow_element_attrs(attrs, count, o);
    case FRAME_CLASS:
        return stow_frame_attrs(attrs, count, o);
    case MANAGER_CLASS:
        return stow_mgr_attrs(attrs, count, o);
    case DOMAIN_CLASS:
        return stow_domain_attrs(attrs, count, o);
    }
    return 0;
}

// Works on its own short-lived session and touches none of the shared lists, so it runs without
// obj_list_lock; the caller puts the result in place.
int query_objs(int cls, const char* selection, OBJ** list_out) {
    *list_out = nullptr;
    hs_trace(">>>> query_objs (%d, %s)", cls, selection != nullptr ? selection : "(null)");
    kw_session_t session;
    if (start_korv_session(&session, nullptr) != 0) return 1;
    kw_query_rsp_t* rsp = nullptr;
    uint32_t count = 0;
    int failed = 0;
    const hw_class_t& c = hw_class[cls];
    if (kw_query_p_select_bp_1(session, &rsp, &count, c.name, selection, const_cast<const char**>(c.attrs),
                               c.attr_count) != 0) {
        get_cu_error();
        failed = 1;
    }
    OBJ* list = nullptr;
    for (uint32_t i = 0; !failed && i < count; ++i) {
        // One bad entry fails the whole answer: a partial list would read as removals.
        if (rsp[i].rs_error.em_errnum != 0) {
            hs_trace("%s", rsp[i].rs_error.em_msg != nullptr ? rsp[i].rs_error.em_msg : "");
            failed = 1;
            break;
        }
        OBJ* o = new_obj();
        if (o == nullptr) {
            failed = 1;
            break;
        }
        // Unlike an error entry, a record that cannot be stowed, such as an element of unknown
        // type, is skipped without failing the query.
        if (stow_obj_attrs(cls, rsp[i].rs_attrs, rsp[i].rs_attr_count, o) < 1) {
            free_obj(o);
            continue;
        }
        dump_obj(o);
        // Prepending reverses the answer: entries 1, 2, 3 end up as 3, 2, 1.
        o->next = list;
        list = o;
    }
    if (failed) free_list(list);
    else *list_out = list;
    // Stowing copied all that the records keep, so the response can go while the list lives on.
    kw_free_response_1(rsp);
    kw_end_session_1(session);
    return failed;
}

// Lists the handles of the class, then queries each one and sends the result at once. Results go
// into domain_info with the domain password action, so this suits DOMAIN_CLASS. The first failure
// ends the loop and gives a nonzero result; reports already sent stay sent.
int enumerate_objs(int cls) {
    const hw_class_t& c = hw_class[cls];
    hs_trace("enumerate_objs for %s", c.name);
    kw_session_t session;
    kw_cmd_grp_t grp;
    int rc = start_korv_session(&session, &grp);
    hs_trace("enumerate_objs start_korv_session rc %d", rc);
    if (rc != 0) return rc;
    kw_enumerate_rsp_t* rsp = nullptr;
    uint32_t count = 0;
    rc = kw_enumerate_resources_bp_1(session, &rsp, &count, c.name, 0);
    hs_trace("enumerate_objs kw_enumerate_resources_bp rc %d", rc);
    if (rc != 0) get_cu_error();
    bool stop = rc != 0;
    for (uint32_t i = 0; !stop && i < count; ++i) {
        if (rsp[i].rs_error.em_errnum != 0) {
            hs_trace("%s", rsp[i].rs_error.em_msg != nullptr ? rsp[i].rs_error.em_msg : "");
            rc = 1;
            break;
        }
        hs_trace("enumerate_objs kw_rsrc_handle_count %d", static_cast<int>(rsp[i].rs_rsrc_hndl_count));
        for (uint32_t j = 0; !stop && j < rsp[i].rs_rsrc_hndl_count; ++j) {
            const kw_rsrc_hndl_t& h = rsp[i].rs_rsrc_hndls[j];
            hs_trace("enumerate_objs query rh 0x%04x 0x%04x 0x%08x 0x%08x  0x%08x  0x%08x", h.id[0] & 0xFFFF,
                     h.id[0] >> 16, h.id[1], h.id[2], h.id[3], h.id[4]);
            kw_query_rsp_t* q = nullptr;
            rc = kw_query_p_handle_bp_1(grp, &q, &h, const_cast<const char**>(c.attrs), c.attr_count);
            if (rc != 0) {
                get_cu_error();
                stop = true;
            } else if (q->rs_error.em_errnum != 0) {
                hs_trace("%s", q->rs_error.em_msg != nullptr ? q->rs_error.em_msg : "");
                rc = 1;
                stop = true;
            } else {
                // domain_info is shared and reused for each handle, so the lock covers everything
                // from stowing to sending. sendmessage takes korv_write_lock inside it, which
                // keeps the lock order.
                std::lock_guard<std::mutex> lk(obj_list_lock);
                stow_obj_attrs(cls, q->rs_attrs, q->rs_attr_count, &domain_info);
                domain_info.head.action = RM_ACTION_DOMAIN_PWD;
                sendmessage(&domain_info);
            }
            // Freed in every round, after the record has been filled and sent.
            kw_free_response_1(q);
            if (!stop) hs_trace("\t-----------------------");
        }
    }
    hs_trace(">>>> enumerate_objs () returns %d", rc);
    kw_free_response_1(rsp);
    kw_end_session_1(session);
    return rc;
}

// Reads the value that at_dtype names and prints a null pointer as an empty or zero value; other
// types show just their number.
void log_attribute(const kw_attribute_t* attrs, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        const kw_attribute_t& a = attrs[i];
        const char* name = a.at_name != nullptr ? a.at_name : "";
        switch (a.at_dtype) {
        case KW_DT_UINT32:
            hs_trace("\t%s = %u", name, a.at_value.val_uint32);
            break;
        case KW_DT_CHAR_PTR:
            hs_trace("\t%s = %s", name, a.at_value.ptr_char != nullptr ? a.at_value.ptr_char : "");
            break;
        case KW_DT_BINARY: {
            std::string hex;
            const kw_binary_t* b = a.at_value.ptr_binary;
            for (uint32_t k = 0; b != nullptr && k < b->length; ++k) {
                char two[3];
                // Groups the bytes by four: the six bytes 01 to 06 print as "0x01020304 0x0506 ".
                if (k % 4 == 0) hex += "0x";
                snprintf(two, sizeof two, "%02x", b->data[k]);
                hex += two;
                if (k % 4 == 3 || k + 1 == b->length) hex += ' ';
            }
            hs_trace("\t%s = %s", name, hex.c_str());
            break;
        }
        case KW_DT_RSRC_HANDLE: {
            const kw_rsrc_hndl_t* h = a.at_value.ptr_rsrc_hndl;
            kw_rsrc_hndl_t zero = {{0, 0, 0, 0, 0}};
            if (h == nullptr) h = &zero;
            hs_trace("\t%s = %04x %04x %08x %08x %08x %08x", name, h->id[0] & 0xFFFF, h->id[0] >> 16, h->id[1],
                     h->id[2], h->id[3], h->id[4]);
            break;
        }
        default:
            hs_trace("\t%s = type: %d", name, a.at_dtype);
            break;
        }
    }
}
