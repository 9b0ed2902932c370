// A local client connection on TCP 8877.
#ifndef HS_HS_CLIENT_H
#define HS_HS_CLIENT_H

#include "Client.h"
#include "ClientManager.h"
#include "GlobalConfig.h"

class HsClient : public Client {
public:
    HsClient(ClientManager& manager, GlobalConfig& config);
    ~HsClient() override;

    int acceptConnection(int listen_fd);

    void sendMessage(Message* msg) override;
    void processMessages(bool can_read, bool can_write) override;
    void registrationRequest(RegType& reg, int source_client) override;
    uint32_t getIPAddress() override { return 0; }

private:
    ClientManager& client_manager;
    GlobalConfig& global_config;
};

#endif
