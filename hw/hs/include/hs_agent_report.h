// The agent's report: an HS asynchronous message (HS_ASYNC, RM_HS_ASYNC) whose
// payload is this 32-byte head followed by the MTMS, the current password and
// the new password, each NUL-terminated and present only when its length is
// not 0. Every multi-byte field is little-endian; the writer sends the head as
// it lies in memory and the reader decodes by the offsets below.
#ifndef HS_AGENT_REPORT_H
#define HS_AGENT_REPORT_H

#include <cstddef>
#include <cstdint>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the report head is written as it lies in memory");

// Actions.
constexpr uint8_t RM_ACTION_DOMAIN_PWD = 1;
constexpr uint8_t RM_ACTION_ADD = 2;
constexpr uint8_t RM_ACTION_REMOVE = 3;
constexpr uint8_t RM_ACTION_CHANGE = 4;

// Element types.
constexpr uint8_t RM_TYPE_KEL = 1;        // service processor
constexpr uint8_t RM_TYPE_RLD = 2;        // power controller
constexpr uint8_t RM_TYPE_IB_SWITCH = 3;  // switch
constexpr uint8_t RM_TYPE_KVO = 4;        // peer console
constexpr uint8_t RM_TYPE_QRV = 5;        // cluster management server

constexpr uint32_t RM_REPORT_HEAD_SIZE = 32;

struct obj_t {
    uint8_t action;
    uint8_t type;
    uint8_t role;  // devices: slot character; managers: 1 for this console's own
    uint8_t mgr;   // management type of the records concerned
    uint32_t rsvd1;
    uint32_t ip_a;  // most significant byte = first octet
    uint32_t ip_b;  // 0 when there is none
    int32_t mtms_len;  // each length counts the string's NUL; 0 when absent
    int32_t curr_pwd_len;
    int32_t new_pwd_len;
    int32_t rsvd2;
};

static_assert(sizeof(obj_t) == RM_REPORT_HEAD_SIZE, "obj_t must be 32 bytes");
static_assert(offsetof(obj_t, action) == 0, "obj_t.action");
static_assert(offsetof(obj_t, type) == 1, "obj_t.type");
static_assert(offsetof(obj_t, role) == 2, "obj_t.role");
static_assert(offsetof(obj_t, mgr) == 3, "obj_t.mgr");
static_assert(offsetof(obj_t, rsvd1) == 4, "obj_t.rsvd1");
static_assert(offsetof(obj_t, ip_a) == 8, "obj_t.ip_a");
static_assert(offsetof(obj_t, ip_b) == 12, "obj_t.ip_b");
static_assert(offsetof(obj_t, mtms_len) == 16, "obj_t.mtms_len");
static_assert(offsetof(obj_t, curr_pwd_len) == 20, "obj_t.curr_pwd_len");
static_assert(offsetof(obj_t, new_pwd_len) == 24, "obj_t.new_pwd_len");
static_assert(offsetof(obj_t, rsvd2) == 28, "obj_t.rsvd2");

#endif
