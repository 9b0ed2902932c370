/*
 * Lets tests drive the server's client and link code step by step within one process.
 * RecordingClient stands as a message target and keeps copies of what it is sent, the factories
 * create real link clients, and pump runs turns of the main loop by hand. HsMain and the call log
 * are shared by the whole process, so resetLinkWorld is needed between tests that use them.
 */
#include "RecordingClient.h"

#include <algorithm>
#include <cstring>

#include "HsCallLog.h"
#include "KelClient.h"
#include "Message.h"
#include "RlqClient.h"

uint32_t ReceivedMessage::vport() const {
    uint32_t v = 0;
    // Bytes 8 to 11 in host order; a shorter header gives 0.
    if (header.size() >= 12) memcpy(&v, header.data() + 8, 4);
    return v;
}

std::vector<uint8_t> ReceivedMessage::correlator() const {
    if (header.size() < HS_HEADER_SIZE) return {};
    return std::vector<uint8_t>(header.begin() + 14, header.begin() + HS_HEADER_SIZE);
}

uint32_t ReceivedMessage::code() const {
    uint32_t v = 0;
    if (payload.size() >= 4) memcpy(&v, payload.data(), 4);
    return v;
}

RecordingClient::RecordingClient() : Client(HS_CLIENT) {
    fd = -1;
    client_status = CLIENT_ACTIVE;
}

// Takes ownership: the message is copied into received and then deleted, so the sender must not
// touch it afterwards.
void RecordingClient::sendMessage(Message* msg) {
    ReceivedMessage r;
    r.source = static_cast<int>(msg->getSourceClient());
    r.target = static_cast<int>(msg->getTargetClient());
    r.header.assign(msg->header, msg->header + HS_HEADER_SIZE);
    // The length is held within the buffer: a payload_len of 50 with a payload_size of 30 copies
    // 30 bytes, and a negative one copies none.
    int n = msg->payload == nullptr ? 0 : std::max(0, std::min(msg->payload_len, msg->payload_size));
    r.payload.assign(msg->payload, msg->payload + n);
    received.push_back(r);
    delete msg;
}

Client* KelLinkFactory::newKelClient(ClientManager& manager, KelConnectionRecord* record, bool is_stream,
                                     GlobalConfig& config) {
    return new KelClient(manager, record, is_stream, config);
}

int KelLinkFactory::openSocket(Client* link) {
    // The static casts are unchecked, so the client type must select the class; any type but
    // ZK_RLD_CLIENT is taken as a KelClient.
    if (link->getClientType() == ZK_RLD_CLIENT) return static_cast<RlqClient*>(link)->openSocket();
    return static_cast<KelClient*>(link)->openSocket();
}

Client* RlqLinkFactory::newRlqClient(ClientManager& manager, RlqConnectionRecord* record, GlobalConfig& config) {
    return new RlqClient(manager, record, config);
}

void pump(int turns) {
    HsMain* main_object = HsMain::getInstance();
    for (int i = 0; i < turns; ++i) {
        IoWatch& watch = main_object->getIoWatch();
        // Select comes first because the descriptor checks below use its result. Timers follow,
        // all given the same Timer within a turn.
        watch.doSelect();
        int peer_listener = main_object->getGlobalFd();
        if (peer_listener != -1 && watch.isReadFdSet(peer_listener)) main_object->acceptPeerConnection();
        main_object->checkGlobalFds();
        main_object->getClientManager().checkFds();
        Timer now(0);
        main_object->getClientManager().checkTimers(now);
        main_object->getGlobalConfig().checkTimers(now);
        HsMain::checkConnectionTimers(now, KEL_CLIENT);
        HsMain::checkConnectionTimers(now, ZK_RLD_CLIENT);
        main_object->writeMarkedKvoNetConfig();
    }
}

bool pumpUntil(const std::function<bool()>& done, int max_turns) {
    for (int i = 0; i < max_turns; ++i) {
        if (done()) return true;
        pump(1);
    }
    // One last check, so a condition met by the final turn still counts: with max_turns 3, done
    // runs up to four times.
    return done();
}

void resetLinkWorld() {
    HsMain::resetForTest();
    hsCallLog().clear();
    KelClient::clearQUILSessionConfig();
}
