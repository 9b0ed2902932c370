// One entry of the shared registration list.
#ifndef HS_REG_LIST_RECORD_H
#define HS_REG_LIST_RECORD_H

#include <cstdint>
#include <list>

struct RegListRecord {
    uint32_t server_address = 0;
    int client_number = 0;
    uint32_t client_address = 0;
    uint32_t start_time = 0;
    uint32_t registration_mask = 0;
};

using RegList = std::list<RegListRecord>;

#endif
