// One registration of the registration list shared by all peer servers; its
// first 24 bytes are also the wire record of the registration announcements.
#ifndef HS_REG_LIST_RECORD_H
#define HS_REG_LIST_RECORD_H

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

using RegList = std::list<RegListRecord>;

#endif
