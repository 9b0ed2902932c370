// A service-processor link.
#ifndef HS_KEL_CLIENT_H
#define HS_KEL_CLIENT_H

#include <cstdint>
#include <map>
#include <vector>

struct SessionConfigRecord {
    uint32_t up_buffers = 1;
    uint32_t down_buffers = 0;
    std::vector<uint8_t> capabilities;
};

class KelClient {
public:
    static SessionConfigRecord getQUILSessionConfig(uint16_t session_id);
    static void setQUILSessionConfig(uint16_t session_id, const SessionConfigRecord& config);

private:
    static std::map<uint16_t, SessionConfigRecord> s_quil_session_config;
};

#endif
