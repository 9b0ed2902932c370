// A power-controller link.
#ifndef HS_RLQ_CLIENT_H
#define HS_RLQ_CLIENT_H

#include <cstdint>
#include <cstdio>

#include "Client.h"

class RlqConnectionRecord;

class RlqClient : public Client {
public:
    explicit RlqClient(RlqConnectionRecord* record);
    ~RlqClient() override;

    // The record the client manager stores the link's last-down reason in.
    RlqConnectionRecord* getConnectionRecord() const { return connection_record; }
    uint32_t getIPAddress() override { return 0; }
    // The link's section of the state dump.
    virtual void dumpState(FILE* out);

protected:
    RlqConnectionRecord* connection_record;
};

#endif
