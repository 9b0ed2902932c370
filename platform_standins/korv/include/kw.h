// Client library of the resource-monitoring facility, as this machine has no
// platform copy of it: sessions, queries by selection or handle, enumeration,
// event registration and the blocking dispatch, over a file store of our own.
//
// Store layout (default "/var/opt/korv-standin"): one file per resource,
// "<store>/<class name>/<id>" (id decimal), of "Name=value" lines: text raw,
// binary values in hex, handles as references "@<class name>/<id>". The file
// "<store>/faults" injects failures (see kw_standin.cpp) and every call
// appends one line to "<store>/calls.log".
#ifndef KW_H
#define KW_H

#include <cstdint>

// Data types of attribute values.
constexpr int KW_DT_UINT32 = 3;
constexpr int KW_DT_CHAR_PTR = 8;
constexpr int KW_DT_BINARY = 9;
constexpr int KW_DT_RSRC_HANDLE = 10;

// Event flags.
constexpr uint32_t KW_EVENT_CHANGED = 0x001;
constexpr uint32_t KW_EVENT_ADDED = 0x004;
constexpr uint32_t KW_EVENT_REMOVED = 0x020;
constexpr uint32_t KW_EVENT_REGISTERED = 0x400;
constexpr uint32_t KW_EVENT_NOW_MATCHES = 0x800;

// Dispatch results.
constexpr int KW_DISPATCH_SESSION_ENDED = 3;

typedef uint32_t kw_session_t;
typedef uint32_t kw_cmd_grp_t;

struct kw_rsrc_hndl_t {
    uint32_t id[5];
};
static_assert(sizeof(kw_rsrc_hndl_t) == 20, "a resource handle is 20 bytes");

struct kw_binary_t {
    uint32_t length;
    unsigned char data[1];  // `length` bytes
};

union kw_value_t {
    uint32_t val_uint32;
    char* ptr_char;
    kw_binary_t* ptr_binary;
    kw_rsrc_hndl_t* ptr_rsrc_hndl;
};

struct kw_attribute_t {
    char* at_name;
    int at_id;
    int at_dtype;
    kw_value_t at_value;
};

struct kw_error_t {
    int em_errnum;    // 0: no error
    char* em_msg;     // text of the error, or null
};

struct kw_query_rsp_t {
    kw_error_t rs_error;
    kw_rsrc_hndl_t rs_rsrc_hndl;
    kw_attribute_t* rs_attrs;
    uint32_t rs_attr_count;
};

struct kw_enumerate_rsp_t {
    kw_error_t rs_error;
    kw_rsrc_hndl_t* rs_rsrc_hndls;
    uint32_t rs_rsrc_hndl_count;
};

struct kw_event_rsp_t {
    kw_error_t rs_error;
    uint32_t rs_event_flags;
    kw_rsrc_hndl_t rs_rsrc_hndl;
    kw_attribute_t* rs_attrs;
    uint32_t rs_attr_count;
};

struct kw_reg_event_rsp_t {
    kw_error_t rs_error;
    uint32_t rs_reg_id;
};

typedef void (*kw_event_cb_t)(kw_session_t session, kw_event_rsp_t* event, void* arg);

// Every call returns 0 on success; a failure leaves a pending error (cu.h).
int kw_start_session_3(void* contact_list, uint32_t contact_count, int scope, kw_session_t* session_out);
int kw_start_cmd_grp_1(kw_session_t session, uint32_t options, kw_cmd_grp_t* grp_out, int scope);
int kw_end_session_1(kw_session_t session);
// One response per resource; each carries the attributes asked for, in order.
int kw_query_p_select_bp_1(kw_session_t session, kw_query_rsp_t** rsp_out, uint32_t* count_out,
                           const char* class_name, const char* select, const char** attr_names,
                           uint32_t attr_count);
int kw_enumerate_resources_bp_1(kw_session_t session, kw_enumerate_rsp_t** rsp_out, uint32_t* count_out,
                                const char* class_name, uint32_t options);
int kw_query_p_handle_bp_1(kw_cmd_grp_t grp, kw_query_rsp_t** rsp_out, const kw_rsrc_hndl_t* handle,
                           const char** attr_names, uint32_t attr_count);
// Every resource matching at registration is queued as a 0x400 event; events
// carry the attributes asked for and "ConfigChanged" last.
int kw_reg_event_select_bp_2(kw_session_t session, kw_reg_event_rsp_t** rsp_out, int kind,
                             const char* class_name, const char* select, const char** attr_names,
                             uint32_t attr_count, const char* event_expr, const char* rearm_expr,
                             kw_event_cb_t callback, void* arg);
// Blocks, running the session's callbacks on this thread, until the session
// ends; returns KW_DISPATCH_SESSION_ENDED then.
int kw_dispatch_1(kw_session_t session, int options);
// Releases any response (query, enumerate, event, registration).
void kw_free_response_1(void* rsp);

// Test seam: the store folder (default "/var/opt/korv-standin").
void kw_standin_set_store(const char* path);
const char* kw_standin_store();

#endif
