// A service-processor link: the command link or, under partition management,
// its stream link for virtual-serial sessions.
#ifndef HS_KEL_CLIENT_H
#define HS_KEL_CLIENT_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <vector>

#include "Client.h"

class KelConnectionRecord;

struct SessionConfigRecord {
    uint32_t up_buffers = 1;
    uint32_t down_buffers = 0;
    std::vector<uint8_t> capabilities;
};

class KelClient : public Client {
public:
    KelClient(KelConnectionRecord* record, bool is_virtual_serial);
    ~KelClient() override;

    // The record the client manager stores a link's last-down reason in.
    KelConnectionRecord* getConnectionRecord() const { return connection_record; }
    bool isVirtualSerial() const { return is_virtual_serial; }
    uint32_t getIPAddress() override { return 0; }
    // The link's section of the state dump.
    virtual void dumpState(FILE* out);

    static SessionConfigRecord getQUILSessionConfig(uint16_t session_id);
    static void setQUILSessionConfig(uint16_t session_id, const SessionConfigRecord& config);

protected:
    KelConnectionRecord* connection_record;
    bool is_virtual_serial;

private:
    static std::map<uint16_t, SessionConfigRecord> s_quil_session_config;
};

#endif
