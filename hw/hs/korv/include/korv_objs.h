// The agent's view of the hardware inventory: the four resource classes, their
// record lists, the facility sessions and the change detection.
#ifndef KORV_OBJS_H
#define KORV_OBJS_H

#include <cstdint>
#include <mutex>

#include "hs_agent_report.h"
#include "kw.h"

constexpr int ELEMENT_CLASS = 0;
constexpr int FRAME_CLASS = 1;
constexpr int MANAGER_CLASS = 2;
constexpr int DOMAIN_CLASS = 3;
constexpr int KORV_CLASS_COUNT = 4;

struct hw_class_t {
    int index;
    const char* name;
    const char* const* attrs;  // in request order
    uint32_t attr_count;
};
extern const hw_class_t hw_class[KORV_CLASS_COUNT];

struct OBJ {
    obj_t head;  // first: written to the server as it is
    unsigned char* vpayload;  // MTMS, current password, new password, each with its NUL
    int still_exist;
    kw_rsrc_hndl_t rh;  // the record's identity
    char rh_string[64];
    OBJ* next;
};

struct event_session_t {
    kw_session_t session;
    int in_use;
};

// Guards the lists, domain_info and event_session. Taken before
// korv_write_lock, never held across a facility call that waits.
extern std::mutex obj_list_lock;
extern OBJ* head[KORV_CLASS_COUNT];  // newest first
extern OBJ domain_info;
extern event_session_t event_session[KORV_CLASS_COUNT];
extern uint32_t local_ip[];  // network order, 0 ends the list

OBJ* new_obj();
void free_obj(OBJ* record);
void free_list(OBJ* list);

int start_korv_session(kw_session_t* session, kw_cmd_grp_t* grp);
// 0 and the class's records (newest first), or 1 and no records.
int query_objs(int cls, const char* selection, OBJ** list_out);
int enumerate_objs(int cls);
int stow_obj_attrs(int cls, const kw_attribute_t* attrs, uint32_t count, OBJ* record);
int stow_element_attrs(const kw_attribute_t* attrs, uint32_t count, OBJ* record);
int stow_frame_attrs(const kw_attribute_t* attrs, uint32_t count, OBJ* record);
int stow_mgr_attrs(const kw_attribute_t* attrs, uint32_t count, OBJ* record);
int stow_domain_attrs(const kw_attribute_t* attrs, uint32_t count, OBJ* record);

// The list operations expect obj_list_lock held. add_obj takes the record
// (kept or freed); delete_obj leaves it to the caller.
int add_obj(int cls, OBJ* record);
int delete_obj(int cls, const OBJ* record);
int is_cfg_change(const OBJ* fresh, const OBJ* old, int cls);
void check_send_info(int cls, OBJ* fresh_list);

void create_new_element_query();
int register_korv_event(int cls, const char* selection);
void create_thread(int cls);
void event_change_cb(kw_session_t session, kw_event_rsp_t* event, void* arg);
// Ends the class's event session unless it has been ended already.
void end_event_session(int cls);

OBJ* find_local_mgr(OBJ* list);
int getLocalAddress(uint32_t* array);
void log_attribute(const kw_attribute_t* attrs, uint32_t count);
void get_cu_error();

#endif
