// One registration of the registration list shared by all peer servers; the
// record is also the 24-byte wire record of the registration announcements,
// so its layout must not depend on the platform's time types.
#ifndef HS_REG_LIST_RECORD_H
#define HS_REG_LIST_RECORD_H

#include <cstddef>
#include <cstdint>
#include <list>
#include <type_traits>

struct RegTimeval {
    int32_t tv_sec;
    int32_t tv_usec;
};

class RegListRecord {
public:
    RegListRecord()
        : hs_address(0xDEADBEEF),
          client_id(0xDEADBEEF),
          ip_address(0xDEADBEEF),
          start_time{0x0F0F0F0F, 0x0F0F0F0F},
          reg_mask(0xFFFFFFFF) {}
    ~RegListRecord() = default;

    uint32_t hs_address;
    uint32_t client_id;
    uint32_t ip_address;
    RegTimeval start_time;
    uint32_t reg_mask;
};

constexpr unsigned REG_LIST_RECORD_WIRE_SIZE = 24;

static_assert(sizeof(RegTimeval) == 8, "start_time is two 32-bit fields");
static_assert(sizeof(RegListRecord) == REG_LIST_RECORD_WIRE_SIZE, "RegListRecord must be 24 bytes");
static_assert(std::is_trivially_copyable<RegListRecord>::value, "records go on the wire by memcpy");
static_assert(offsetof(RegListRecord, start_time) == 12 && offsetof(RegListRecord, reg_mask) == 20,
              "RegListRecord wire layout");

using RegList = std::list<RegListRecord>;

// Registration-mask bits: a registration receives a message sent for a mask
// when the two share a bit.
constexpr uint32_t HS_SWITCH = 0x1;
constexpr uint32_t HS_ADAPTER = 0x2;
constexpr uint32_t HS_RLD = 0x4;
constexpr uint32_t HS_WTN = 0x8;
constexpr uint32_t HS_SERVER = 0x10;
constexpr uint32_t HS_PVB_MASTER = 0x20;
constexpr uint32_t HS_PVB_LISTEN = 0x40;
constexpr uint32_t HS_EL_MASTER = 0x80;
constexpr uint32_t HS_EL_LISTEN = 0x100;
constexpr uint32_t HS_PVB_BCAST = 0x200;
constexpr uint32_t HS_EL_BCAST = 0x400;
constexpr uint32_t HS_QUORUM = 0x800;
constexpr uint32_t HS_ZK_SWITCH = 0x1000;
constexpr uint32_t HS_ZK_ADAPTER = 0x2000;
constexpr uint32_t HS_ZK_RLD = 0x4000;
constexpr uint32_t HS_PVB_VPORTS = 0x8000;
constexpr uint32_t HS_LPAR_VPORTS = 0x10000;
constexpr uint32_t HS_TLOG_LISTEN = 0x20000;
constexpr uint32_t HS_TRAZ_LISTEN = 0x40000;
constexpr uint32_t HS_TRAZ_VPORTS = 0x80000;
constexpr uint32_t HS_IB_ADAPTER = 0x100000;
constexpr uint32_t HS_ZK_VEV_STATE = 0x200000;

// The masks of the PVB and EL list registrations.
constexpr uint32_t HS_PVB_LIST = 0x3833;
constexpr uint32_t HS_EL_LIST = 0xD94;

// One entry of a master list message; a list is a sequence of them.
struct RegMasterEntry {
    uint32_t ip_address;
    int32_t tv_sec;
    int32_t tv_usec;
};

constexpr unsigned REG_MASTER_ENTRY_WIRE_SIZE = 12;

static_assert(sizeof(RegMasterEntry) == REG_MASTER_ENTRY_WIRE_SIZE, "master list entry is 12 bytes");

#endif
