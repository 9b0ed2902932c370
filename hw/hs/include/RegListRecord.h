// One registration of the registration list shared by all peer servers; the
// record is also the 24-byte wire record of the registration announcements,
// so its layout must not depend on the platform's time types.
#ifndef HS_REG_LIST_RECORD_H
#define HS_REG_LIST_RECORD_H

#include <cstddef>
#include <cstdint>
#include <list>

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
    ~RegListRecord() {}

    uint32_t hs_address;
    uint32_t client_id;
    uint32_t ip_address;
    RegTimeval start_time;
    uint32_t reg_mask;
};

constexpr unsigned REG_LIST_RECORD_WIRE_SIZE = 24;

static_assert(sizeof(RegTimeval) == 8, "start_time is two 32-bit fields");
static_assert(sizeof(RegListRecord) == REG_LIST_RECORD_WIRE_SIZE, "RegListRecord must be 24 bytes");
static_assert(offsetof(RegListRecord, start_time) == 12 && offsetof(RegListRecord, reg_mask) == 20,
              "RegListRecord wire layout");

using RegList = std::list<RegListRecord>;

#endif
