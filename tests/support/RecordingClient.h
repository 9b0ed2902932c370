// A local client without a socket, registered in the real client manager:
// it keeps a copy of every message delivered to it. Also the turn of the main
// loop that link tests drive by hand, and the reset of the class-wide state.
#ifndef TESTS_RECORDING_CLIENT_H
#define TESTS_RECORDING_CLIENT_H

#include <cstdint>
#include <functional>
#include <vector>

#include "Client.h"
#include "HsMain.h"

struct ReceivedMessage {
    int source = 0;
    int target = 0;
    std::vector<uint8_t> header;   // the HS header
    std::vector<uint8_t> payload;
    uint8_t major() const { return header.size() > 4 ? header[4] : 0; }
    uint8_t minor() const { return header.size() > 5 ? header[5] : 0; }
    uint32_t vport() const;
    // The correlator bytes of the HS header.
    std::vector<uint8_t> correlator() const;
    // The 32-bit code of a failure answer (native byte order).
    uint32_t code() const;
};

class RecordingClient : public Client {
public:
    RecordingClient();
    void sendMessage(Message* msg) override;
    void processMessages(bool, bool) override {}
    void registrationRequest(RegType&, int) override {}
    uint32_t getIPAddress() override { return 0; }

    std::vector<ReceivedMessage> received;
};

// Makes no link: records stay without connection objects.
class NoDeviceLinks : public DeviceLinkFactory {
public:
    Client* newKelClient(ClientManager&, KelConnectionRecord*, bool, GlobalConfig&) override { return nullptr; }
    Client* newRlqClient(ClientManager&, RlqConnectionRecord*, GlobalConfig&) override { return nullptr; }
    int openSocket(Client*) override { return -1; }
};

// Makes real service-processor links for the main object's connection step.
class KelLinkFactory : public DeviceLinkFactory {
public:
    Client* newKelClient(ClientManager& manager, KelConnectionRecord* record, bool is_stream,
                         GlobalConfig& config) override;
    Client* newRlqClient(ClientManager&, RlqConnectionRecord*, GlobalConfig&) override { return nullptr; }
    // Opens either kind of link.
    int openSocket(Client* link) override;
};

// Makes real power-controller links too.
class RlqLinkFactory : public KelLinkFactory {
public:
    Client* newRlqClient(ClientManager& manager, RlqConnectionRecord* record, GlobalConfig& config) override;
};

// One turn of the main loop: readiness, the peer listener and pending peer
// connects, connections, timers, connection step of both kinds.
void pump(int turns = 1);
// Turns until the condition holds (true) or max_turns ran out (false).
bool pumpUntil(const std::function<bool()>& done, int max_turns = 400);
// Drops the main object, the records, the call journal and the session configuration.
void resetLinkWorld();

#endif
