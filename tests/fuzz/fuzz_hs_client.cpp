// The byte stream of one local client through the real read and dispatch,
// with device records and their links present and a CIM daemon registered:
// no stream of bytes crashes the server, leaks, or reaches undefined
// behaviour. The input: a flags byte, then pieces (a length byte and that
// many bytes), each written in one send and followed by a few loop turns.
#include <cstdint>
#include <vector>

#include "ClientManager.h"
#include "FakeClient.h"
#include "HsMain.h"
#include "KelConnectionRecord.h"
#include "RecordingClient.h"
#include "RlqConnectionRecord.h"
#include "hs_fuzz_world.h"

namespace {

NoDeviceLinks s_no_links;

// Records at vports 3 (its stream at 4) and 5, each with a link that keeps
// what it is sent.
void addDevices(ClientManager& manager) {
    auto* kel = new KelConnectionRecord("10.0.0.5");
    kel->vport = 3;
    kel->stream_vport = 4;
    kel->authtok = "secret1";
    kel->connection_state = LINE_UP;
    HsMain::s_kelConnectList.push_back(kel);
    kel->client_number = manager.addClient(new FakeClient(KEL_CLIENT), 3);
    auto* rlq = new RlqConnectionRecord("10.0.0.9");
    rlq->vport = 5;
    rlq->authtok = "secret";
    rlq->connection_state = LINE_UP;
    HsMain::s_rlqConnectList.push_back(rlq);
    rlq->client_number = manager.addClient(new FakeClient(ZK_RLD_CLIENT), 5);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    hsFuzzSetUp();
    FuzzReader in(data, size);
    uint8_t flags = in.u8();
    HsMain::resetForTest();
    HsMain::setDeviceLinkFactory(&s_no_links);
    HsMain::setKvoMTMS("7042-CR9*1234567");
    RUN_ADD = (flags & 2) != 0;
    HsMain* main_object = HsMain::getInstance();
    ClientManager& manager = main_object->getClientManager();
    manager.setVEVMode(flags & 1 ? CLUSTER_MODE : STANDALONE_MODE);
    addDevices(manager);
    auto* daemon = new RecordingClient();
    manager.registerCimClientDaemon(manager.addClient(daemon));
    {
        FuzzLocalClient client;
        if (!client.connected()) return 0;
        // A client that does not read leaves its answers queued.
        bool reads = (flags & 4) == 0;
        while (!in.empty()) {
            client.send(in.bytes(in.u8()));
            pumpTurns(2);
            if (reads) client.drain();
        }
        pumpTurns(4);
        client.close();
        pumpTurns(2);
    }
    HsMain::resetForTest();
    RUN_ADD = false;
    return 0;
}
