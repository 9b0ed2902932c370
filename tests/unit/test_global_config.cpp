// The global configuration: peer list, own and peer vports, the fan-outs to
// local registrations and peers, routing, and the queries built from it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ClientManager.h"
#include "GlobalConfig.h"
#include "HsException.h"
#include "HsMain.h"
#include "Message.h"
#include "PeerRecords.h"
#include "RecordingClient.h"
#include "TraceCapture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Lays v out low byte first, whatever the host's byte order: 1010 is 0x3F2 and becomes F2 03 00
// 00. Expected payloads and query addresses are both built with it.
Bytes word(uint32_t v) { return Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// Builds a heap message with matching header length, payload_len and payload bytes. The caller
// owns it until a send takes it over; tests that only run a builder on it, or whose send throws,
// keep it and delete it themselves or send it again.
Message* message(uint8_t major, uint8_t minor, uint32_t vport, const Bytes& payload = {}) {
    Message* m = new Message();
    HsHeader* h = m->hsGetHdrPtr();
    memset(h, 0, HS_HEADER_SIZE);
    h->bop = HS_BOP;
    h->major = major;
    h->minor = minor;
    h->vport = vport;
    h->length = static_cast<uint16_t>(payload.size());
    // A non-zero correlator (0x60, 0x61, ...) makes it visible when a builder clears it:
    // PeerAttributesAndVevState expects corr[0] to be 0 afterwards.
    for (size_t i = 0; i < HS_CORRELATOR_SIZE; ++i) h->corr[i] = static_cast<uint8_t>(0x60 + i);
    m->header_len = static_cast<int>(HS_HEADER_SIZE);
    m->ensurePayloadAllocation(static_cast<uint32_t>(payload.size()));
    // The guard matters because data() of an empty vector may be null, and memcpy must not be
    // given a null pointer even for zero bytes.
    if (!payload.empty()) memcpy(m->payload, payload.data(), payload.size());
    m->payload_len = static_cast<int>(payload.size());
    return m;
}

// Copies payload_len bytes rather than the whole allocation, so the result can be compared for
// exact size and stays valid after the message is deleted.
Bytes payloadOf(const Message* m) { return Bytes(m->payload, m->payload + m->payload_len); }

// A recording client that also keeps the trailer and message type of each delivery, reports a
// chosen address, and can run one callback in the middle of a fan-out. Index i in trailers and
// types belongs to the same delivery as index i in received.
class Double : public RecordingClient {
public:
    explicit Double(ClientType type, uint32_t address = 0) : ip(address) { setClientType(type); }
    void sendMessage(Message* msg) override {
        // Trailer and type are read before the base class gets the message; msg is not touched
        // again after that call, so it does not matter here whether the message outlives it.
        trailers.emplace_back(msg->trailer, msg->trailer + msg->trailer_len);
        types.push_back(msg->getMessageType());
        RecordingClient::sendMessage(msg);
        if (on_delivery) {
            // The callback is copied out and cleared before it runs, so a further delivery to this
            // client, even one caused by the callback itself, does not run it again.
            auto step = on_delivery;
            on_delivery = nullptr;
            step();
        }
    }
    uint32_t getIPAddress() override { return ip; }
    uint32_t ip;
    std::function<void()> on_delivery;
    std::vector<Bytes> trailers;
    std::vector<uint8_t> types;
};

// Gives each test a fresh global state. The client manager and configuration are reached through
// the HsMain instance, so main_ has to be fetched after resetLinkWorld(); tests that reset again
// halfway fetch it again too.
class GlobalConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetLinkWorld();
        main_ = HsMain::getInstance();
    }
    void TearDown() override { resetLinkWorld(); }
    ClientManager& cm() { return main_->getClientManager(); }
    GlobalConfig& gc() { return main_->getGlobalConfig(); }

    // Registers a new Double and hands back the raw pointer for checking, with its client number
    // through the optional argument. The tests do not delete it; the pointer must not be used once
    // the client has been deleted through the manager.
    Double* add(ClientType type, int* number = nullptr, uint32_t address = 0) {
        Double* d = new Double(type, address);
        int n = cm().addClient(d);
        if (number != nullptr) *number = n;
        return d;
    }
    // Each registration from an address of its own.
    void registration(uint32_t hs_address, int client, uint32_t mask) {
        RegListRecord r;
        r.hs_address = hs_address;
        r.client_id = static_cast<uint32_t>(client);
        // A new address per call keeps two registrations of the same client distinct.
        // LocalListFanOut relies on this when it registers client a twice and expects two
        // deliveries.
        r.ip_address = next_ip++;
        r.reg_mask = mask;
        gc().insertRegistration(r);
    }
    uint32_t next_ip = 0x0B000001;
    static GlobalConfig::GlobalPeerRecord peer(uint32_t address) { return configuredPeer(address); }
    HsMain* main_ = nullptr;
};

}  // namespace

// The two widths add up to 32 bits, and 2 to the power 9 gives the 512 local vports. LOCAL_MASK
// has the upper 23 bits set and GLOBAL_MASK the lower 9, so together they cover the word without
// overlapping.
TEST_F(GlobalConfigTest, ConstantsAndInitialState) {
    EXPECT_EQ(GlobalConfig::NUM_LOCAL_BITS, 9u);
    EXPECT_EQ(GlobalConfig::NUM_GLOBAL_BITS, 23u);
    EXPECT_EQ(GlobalConfig::MAX_LOCAL_VPORTS, 512u);
    EXPECT_EQ(GlobalConfig::LOCAL_MASK, 0xFFFFFE00u);
    EXPECT_EQ(GlobalConfig::GLOBAL_MASK, 0x1FFu);
    EXPECT_EQ(GlobalConfig::MAX_CLIENT_REGS, 32u);
    EXPECT_EQ(GlobalConfig::NO_QUORUM_IP, 0xFFFFFFFFu);
    EXPECT_EQ(GlobalConfig::REG_LIST_TIME_OUT, 1500u);
    // Until localAddressUpdate() is called the own address is all ones, the same value as
    // NO_QUORUM_IP. Tests that skip the update register clients under this value.
    EXPECT_EQ(gc().getLocalIpAddress(), 0xFFFFFFFFu);
    EXPECT_EQ(gc().getLocalPeer().status, GlobalConfig::LOCAL_PEER);
    static_assert(sizeof(RegListRecord) == 24, "wire record");
    // A default record holds fill patterns, not zeros, and its mask has all bits set, so each
    // field must be assigned before the record is used, as registration() does.
    RegListRecord r;
    EXPECT_EQ(r.hs_address, 0xDEADBEEFu);
    EXPECT_EQ(r.client_id, 0xDEADBEEFu);
    EXPECT_EQ(r.ip_address, 0xDEADBEEFu);
    EXPECT_EQ(r.start_time.tv_sec, 0x0F0F0F0F);
    EXPECT_EQ(r.start_time.tv_usec, 0x0F0F0F0F);
    EXPECT_EQ(r.reg_mask, 0xFFFFFFFFu);
}

// Standalone mode gives base 0 with or without an address. Cluster mode shifts the own address
// left by 14 within 32 bits: 0x0A000005 loses its top bits and gives 0x14000, and the unset
// address 0xFFFFFFFF gives 0xFFFFC000.
TEST_F(GlobalConfigTest, VportBase) {
    struct Case {
        uint32_t mode;
        bool known;
        uint32_t address;
        uint32_t want;
    };
    const Case cases[] = {
        {STANDALONE_MODE, true, 0x0A000005, 0},
        {STANDALONE_MODE, false, 0, 0},
        {CLUSTER_MODE, false, 0, 0xFFFFC000},
        {CLUSTER_MODE, true, 0x0A000005, 0x0A000005u << 14},
    };
    for (const Case& c : cases) {
        // Without a reset per row, the address set by the first row would still be there in the
        // third, which expects the result for an unset address.
        resetLinkWorld();
        main_ = HsMain::getInstance();
        cm().setVEVMode(c.mode);
        if (c.known) gc().localAddressUpdate(c.address, "x");
        EXPECT_EQ(gc().getGlobalVport(), c.want);
    }
}

// The address order decides who connects: seen from 0x0A000005, the lower 0x0A000003 is one to
// connect to, and the higher 0x0A000009 is expected to connect to us. Three entries give two
// peers, because our own is marked LOCAL_PEER in the passed list and left out of the global one.
TEST_F(GlobalConfigTest, PeerListDirectionAndRemoval) {
    gc().localAddressUpdate(0x0A000005, "10.0.0.5");
    GlobalConfig::PeerList config = {peer(0x0A000005), peer(0x0A000003), peer(0x0A000009)};
    gc().addNewPeers(config);
    auto it = config.begin();
    EXPECT_EQ(it->status, GlobalConfig::LOCAL_PEER);
    ASSERT_EQ(gc().getGlobalList().size(), 2u);
    EXPECT_EQ(gc().getGlobalList().front().status, GlobalConfig::WAITING_TO_CONNECT);
    EXPECT_EQ(gc().getGlobalList().back().status, GlobalConfig::WAITING_FOR_CONNECT);
    // Adding the same configuration again must not create duplicates; the size stays 2.
    gc().addNewPeers(config);
    EXPECT_EQ(gc().getGlobalList().size(), 2u);
    // A linked peer that is no longer configured: its link goes, and its down runs first.
    int link = 0;
    add(ZK_KVO_PEER, &link);
    // The back entry is 0x0A000009. Storing the client number ties the record to the link, which
    // is how removal finds the client to delete.
    gc().getGlobalList().back().client_number = static_cast<uint32_t>(link);
    gc().getGlobalList().back().vport_list.push_back({0x77, KEL_CLIENT, static_cast<uint32_t>(link)});
    GlobalConfig::PeerList shorter = {peer(0x0A000003)};
    gc().removeDefunctPeers(shorter);
    ASSERT_EQ(gc().getGlobalList().size(), 1u);
    EXPECT_EQ(gc().getGlobalList().front().ip_address, 0x0A000003u);
    EXPECT_THROW(cm().getClientPtr(link), ClientNotFoundException);
}

// Changing the copy must leave the source alone, for the list as well as the string. The last
// check shows that the address record is carried over too.
TEST_F(GlobalConfigTest, PeerRecordCopiesAreDeep) {
    GlobalConfig::GlobalPeerRecord a = peer(0x0A000009);
    a.vport_list.push_back({1, KEL_CLIENT, 2});
    a.mtms = "m";
    GlobalConfig::GlobalPeerRecord b = a;
    b.vport_list.push_back({3, KEL_CLIENT, 4});
    b.mtms = "n";
    EXPECT_EQ(a.vport_list.size(), 1u);
    EXPECT_EQ(a.mtms, "m");
    EXPECT_TRUE(b.peer_ip_record.isExist(0x0A000009));
}

// Follows one peer's vport list through ups and downs. An up appends even when the same vport is
// already listed (4 records become 5), and a down removes one match, so one of the two 0x13
// records is left at the end. In each accepted pair the down opcode is the up opcode plus one,
// such as 0x72 and 0x73.
TEST_F(GlobalConfigTest, PeerVportsTable) {
    gc().localAddressUpdate(0x0A000005, "10.0.0.5");
    int listener = 0, narrow = 0;
    Double* l = add(HS_CLIENT, &listener);
    Double* n = add(HS_CLIENT, &narrow);
    registration(0x0A000005, listener, 0x10);
    registration(0x0A000005, narrow, 0x4);
    GlobalConfig::PeerList config = {peer(0x0A000009)};
    gc().addNewPeers(config);
    GlobalConfig::GlobalPeerRecord& p = gc().getGlobalList().front();
    // The number is written straight into the record, with no client added for it. Ups and downs
    // find the peer by it, so the step with client 71 matches no peer and changes nothing.
    p.client_number = 70;
    struct Step {
        bool up;
        uint32_t client;
        ClientType type;
        uint32_t vport;
        int want_minor;  // 0: nothing sent
        size_t want_records;
    };
    const Step steps[] = {
        {true, 70, RLD_CLIENT, 0x10, 0x72, 1},    {true, 70, WTN_CLIENT, 0x11, 0x74, 2},
        {true, 70, ZK_RLD_CLIENT, 0x12, 0x85, 3}, {true, 70, KEL_CLIENT, 0x13, 0x87, 4},
        {true, 70, KEL_CLIENT, 0x13, 0x87, 5},    {true, 70, HS_CLIENT, 0x14, 0, 5},
        {true, 71, KEL_CLIENT, 0x15, 0, 5},       {false, 70, KEL_CLIENT, 0x99, 0, 5},
        {false, 70, RLD_CLIENT, 0x10, 0x73, 4},   {false, 70, WTN_CLIENT, 0x11, 0x75, 3},
        {false, 70, ZK_RLD_CLIENT, 0x12, 0x86, 2}, {false, 70, KEL_CLIENT, 0x13, 0x88, 1},
    };
    // Counts the messages expected so far. On silent steps the received total must stay at this
    // value, which catches a stray message that checking the last one alone would miss.
    size_t heard = 0;
    for (const Step& s : steps) {
        if (s.up)
            gc().remoteVportUp(s.client, s.vport, s.type);
        else
            gc().remoteVportDown(s.client, s.vport, s.type);
        EXPECT_EQ(p.vport_list.size(), s.want_records);
        if (s.want_minor == 0) {
            EXPECT_EQ(l->received.size(), heard);
            continue;
        }
        ++heard;
        ASSERT_EQ(l->received.size(), heard);
        EXPECT_EQ(l->received.back().minor(), s.want_minor);
        EXPECT_EQ(l->received.back().vport(), s.vport);
    }
    // Mask 0x4 shares no bit with 0x10, so this client hears none of the peer's vport changes
    // although it is registered under the same address.
    EXPECT_TRUE(n->received.empty());
}

// Sets a peer's attributes by address and reads them back from the 100-byte record that
// buildVevStataAsync() writes. The setters must be called after addNewPeers(), as an address
// without a record has nothing to store them in.
TEST_F(GlobalConfigTest, PeerAttributesAndVevState) {
    gc().localAddressUpdate(0x0A000005, "10.0.0.5");
    GlobalConfig::PeerList config = {peer(0x0A000009)};
    gc().addNewPeers(config);
    gc().setPeerMtms(0x0A000009, "9119-MME*10ABCDE");
    gc().setPeerType(0x0A000009, "BRISKEL");
    gc().setKvoVersion(0x0A000009, "V7R3M0 with a very long version text beyond thirty");
    gc().setUdrVersion(0x0A000009, "udr");
    gc().setTrazVersion(0x0A000009, "traz");
    // No peer has this address, so the call must be ignored; the later check that udr_version is
    // still "udr" would catch a write to the wrong record.
    gc().setUdrVersion(0x0A0000FF, "nobody");
    const GlobalConfig::GlobalPeerRecord& p = gc().getGlobalList().front();
    EXPECT_EQ(p.peer_type, "BRISKEL");
    EXPECT_EQ(p.udr_version, "udr");
    Message* m = message(HS_QUERY, 0x26, 7);
    // The query is rewritten in place into an async message: opcodes, type and length change,
    // vport 7 becomes 0 and the correlator is cleared.
    gc().buildVevStataAsync(0x0A000009, m);
    EXPECT_EQ(m->hsGetMajorOpcode(), 0xA0);
    EXPECT_EQ(m->hsGetMinorOpcode(), 0x96);
    EXPECT_EQ(m->hsGetVport(), 0u);
    EXPECT_EQ(m->hsGetHdrPtr()->length, 100);
    EXPECT_EQ(m->getMessageType(), HS_ASYNC_MSG);
    EXPECT_EQ(m->hsGetHdrPtr()->corr[0], 0);
    Bytes r = payloadOf(m);
    ASSERT_EQ(r.size(), 100u);
    // The first byte is 1 for a peer that is not connected; this one has had no link yet.
    EXPECT_EQ(r[0], 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(r.data() + 9)), "9119-MME*10ABCDE");
    // The field runs from offset 29 to 58, so 29 characters fit and the terminating zero lands on
    // byte 58. The next text starts at 59.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(r.data() + 29)), "V7R3M0 with a very long versi");
    EXPECT_EQ(r[58], 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(r.data() + 59)), "udr");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(r.data() + 71)), "traz");
    EXPECT_EQ(r[99], 0);
    delete m;
    m = message(HS_QUERY, 0x26, 7, {1, 2, 3});
    // With an unknown address the three payload bytes of the query must not survive; the result is
    // an empty payload.
    gc().buildVevStataAsync(0x0A0000FF, m);
    EXPECT_EQ(m->payload_len, 0);
    delete m;
}

// Own vport changes reach registrations with 0x8000 or 0x80000 but not 0x10, the bit that hears
// peer vports. Accepted types are KEL_CLIENT and ZK_RLD_CLIENT. Unlike a peer's down, the down of
// an unlisted own vport is still announced: vport 9 sends 0x86 while the list stays at 2 records.
TEST_F(GlobalConfigTest, OwnVportsTable) {
    int kel_listener = 0, traz_listener = 0, other = 0;
    Double* a = add(HS_CLIENT, &kel_listener);
    Double* b = add(HS_CLIENT, &traz_listener);
    Double* c = add(HS_CLIENT, &other);
    registration(gc().getLocalIpAddress(), kel_listener, 0x8000);
    registration(gc().getLocalIpAddress(), traz_listener, 0x80000);
    registration(gc().getLocalIpAddress(), other, 0x10);
    struct Step {
        bool up;
        ClientType type;
        uint32_t vport;
        int want_minor;  // 0: nothing sent
        size_t want_records;
    };
    const Step steps[] = {
        {true, KEL_CLIENT, 3, 0x87, 1},    {true, KEL_CLIENT, 3, 0x87, 2},     {true, ZK_RLD_CLIENT, 5, 0x85, 3},
        {true, HS_CLIENT, 7, 0, 3},        {false, KEL_CLIENT, 3, 0x88, 2},    {false, ZK_RLD_CLIENT, 9, 0x86, 2},
        {false, WTN_CLIENT, 5, 0, 2},      {false, ZK_RLD_CLIENT, 5, 0x86, 1},
    };
    size_t heard = 0;
    for (const Step& s : steps) {
        // A new capture for each step keeps a trace line from an earlier rejected type from
        // satisfying a later check.
        TraceCapture trace;
        if (s.up)
            gc().localVportUp(42, s.vport, s.type, "");
        else
            gc().localVportDown(42, s.vport, s.type, "");
        EXPECT_EQ(gc().getLocalPeer().vport_list.size(), s.want_records);
        if (s.want_minor == 0) {
            // The received totals are not compared on this step, but an unwanted message would
            // break the exact count at the next accepted one.
            EXPECT_TRUE(trace.contains("invalid client_type."));
            continue;
        }
        ++heard;
        ASSERT_EQ(a->received.size(), heard);
        ASSERT_EQ(b->received.size(), heard);
        EXPECT_EQ(a->received.back().major(), 0xA0);
        EXPECT_EQ(a->received.back().minor(), s.want_minor);
        EXPECT_EQ(a->received.back().vport(), s.vport);
        EXPECT_EQ(a->types.back(), HS_ASYNC_MSG);
    }
    EXPECT_TRUE(c->received.empty());
}

// Selection is by registration, not by client: a has two matching ones and is sent two messages.
// Client c gets none, since its own-address mask lacks 0x2000 and its 0x2000 registration belongs
// to another server. The list also changes while the fan-out is running.
TEST_F(GlobalConfigTest, LocalListFanOut) {
    int a = 0, b = 0, c = 0, gone = 0;
    Double* da = add(HS_CLIENT, &a);
    Double* db = add(HS_CLIENT, &b);
    Double* dc = add(HS_CLIENT, &c);
    add(HS_CLIENT, &gone);
    uint32_t own = gc().getLocalIpAddress();
    registration(own, a, 0x2001);
    registration(own, a, 0x2000);  // a second registration of the same client
    registration(own, gone, 0x2100);
    registration(own, b, 0x2000);
    registration(own, c, 0x4);
    registration(0x0A000001, c, 0x2000);
    uint32_t failed = 0;
    // The hook holds a reference to a local variable, so it has to be removed before the test
    // returns; the reset in TearDown() would come after that variable is gone.
    gc().setRegListUpdateHook([&](uint32_t masks) { failed = masks; });
    // a's delivery deletes `gone` (and its registration with it).
    da->on_delivery = [&]() {
        cm().deleteClient(gone);
        gc().deleteRegistration(own, static_cast<uint32_t>(gone));
    };
    gc().sendAsyncToLocalList(message(HS_ASYNC, 0x83, 3, {1, 2}), 0x2000);
    EXPECT_EQ(da->received.size(), 2u);
    EXPECT_EQ(db->received.size(), 1u);
    EXPECT_TRUE(dc->received.empty());
    // Still 0 because the deleted client's registration was withdrawn as well, which leaves
    // nothing to report as failed.
    EXPECT_EQ(failed, 0u);
    // A registrant whose client is gone without withdrawing: its masks are updated.
    registration(own, 4242, 0x2080);
    gc().sendAsyncToLocalList(message(HS_ASYNC, 0x83, 3), 0x2000);
    // The hook gets the whole mask of the failed registration, 0x2080, and not just the bit that
    // selected it, 0x2000.
    EXPECT_EQ(failed, 0x2080u);
    TraceCapture trace;
    // No registration has this bit. The message is dropped with a trace line, and the caller does
    // not get it back.
    gc().sendAsyncToLocalList(message(HS_ASYNC, 0x83, 3), 0x40000000);
    EXPECT_TRUE(trace.contains("KZTVGLCD: GlobalConfig::sendAsyncToLocalList() empty Local list, dropped async."));
    gc().setRegListUpdateHook(nullptr);
}

// Gives five peers a real link and one state each. Just the two states with an established
// connection receive the async; CONNECTION_PENDING does not count as connected.
TEST_F(GlobalConfigTest, PeerFanOutOnlyToConnectedPeers) {
    gc().localAddressUpdate(0x0A000005, "10.0.0.5");
    GlobalConfig::PeerList config;
    std::vector<Double*> links;
    const GlobalConfig::GlobalPeerState states[] = {GlobalConfig::WAITING_TO_CONNECT, GlobalConfig::OUTBOUND_CONNECTION,
                                                    GlobalConfig::WAITING_FOR_CONNECT, GlobalConfig::INBOUND_CONNECTION,
                                                    GlobalConfig::CONNECTION_PENDING};
    for (uint32_t i = 0; i < 5; ++i) config.push_back(peer(0x0A000010 + i));
    gc().addNewPeers(config);
    uint32_t i = 0;
    for (GlobalConfig::GlobalPeerRecord& p : gc().getGlobalList()) {
        int n = 0;
        links.push_back(add(ZK_KVO_PEER, &n));
        p.client_number = static_cast<uint32_t>(n);
        // The status is overwritten by hand because addNewPeers() would leave all five waiting.
        // The list is walked in order, so links[k] and states[k] describe the same peer.
        p.status = states[i++];
    }
    gc().sendAsyncToGlobalPeers(message(HS_ASYNC, 0x78, 0), 0x10);
    for (size_t k = 0; k < links.size(); ++k) {
        bool want = states[k] == GlobalConfig::OUTBOUND_CONNECTION || states[k] == GlobalConfig::INBOUND_CONNECTION;
        ASSERT_EQ(links[k]->received.size(), want ? 1u : 0u) << k;
        if (want) {
            Bytes trailer = links[k]->trailers[0];
            // Forwarded messages carry a 24-byte trailer that is zero except for bytes 0 and 4;
            // byte 4 has the value of the mask argument, 0x10.
            Bytes expect(24, 0);
            expect[0] = 19;
            expect[4] = 0x10;
            EXPECT_EQ(trailer, expect);
        }
    }
}

// A vport is looked up by number and type together, first shown for one of our own and then for
// one behind a peer. The own vport must be announced with the number of a real client, because
// delivery goes to that client.
TEST_F(GlobalConfigTest, RoutingOwnPeerAndUnknownVports) {
    gc().localAddressUpdate(0x0A000005, "10.0.0.5");
    int own_link = 0, peer_link = 0;
    Double* own = add(KEL_CLIENT, &own_link);
    Double* pl = add(ZK_KVO_PEER, &peer_link);
    gc().localVportUp(static_cast<uint32_t>(own_link), 0x4003, KEL_CLIENT, "");
    GlobalConfig::PeerList config = {peer(0x0A000009)};
    gc().addNewPeers(config);
    GlobalConfig::GlobalPeerRecord& p = gc().getGlobalList().front();
    p.client_number = static_cast<uint32_t>(peer_link);
    p.status = GlobalConfig::INBOUND_CONNECTION;
    gc().remoteVportUp(static_cast<uint32_t>(peer_link), 0x24007, WTN_CLIENT);

    Message* m = message(HS_WTN_PASS_THROUGH, 0x57, 0x4003);
    // On a throw the message stays with the caller, which is why m can be used for three attempts.
    // Only the last one, with the matching type, takes it over.
    EXPECT_THROW(gc().sendToVport(m, 11, 0x4003, WTN_CLIENT), ClientNotFoundException);  // own, other type
    EXPECT_THROW(gc().sendToVport(m, 11, 0x9999, WTN_CLIENT), ClientNotFoundException);  // nobody's
    EXPECT_TRUE(own->received.empty());
    gc().sendToVport(m, 11, 0x4003, KEL_CLIENT);  // consumed
    ASSERT_EQ(own->received.size(), 1u);
    // The second argument of sendToVport() arrives as the source of the delivery.
    EXPECT_EQ(own->received[0].source, 11);
    m = message(HS_WTN_PASS_THROUGH, 0x57, 0x24007);
    m->header_len = 54;
    gc().sendToVport(m, 11, 0x24007, WTN_CLIENT);
    ASSERT_EQ(pl->received.size(), 1u);  // vport changes go to local registrations only
    // message() does not set a type, so HS_REQUEST_MSG must have been set on the way to the peer.
    EXPECT_EQ(pl->types.back(), HS_REQUEST_MSG);
    EXPECT_EQ(pl->received.back().minor(), 0x57);
}

// A message sent to a client registered with 0x200 is passed to the registration with 0x40
// instead. Both must be registered under the own address before the send.
TEST_F(GlobalConfigTest, BroadcasterAnswersReachListenersNotTheBroadcaster) {
    uint32_t own = gc().getLocalIpAddress();
    int bcast = 0, listen = 0;
    Double* b = add(HS_CLIENT, &bcast);
    Double* l = add(HS_CLIENT, &listen);
    registration(own, bcast, 0x200);
    registration(own, listen, 0x40);
    gc().sendToClient(message(HS_REGISTER, 0x32, 0), 0, static_cast<uint32_t>(bcast));
    EXPECT_TRUE(b->received.empty());
    ASSERT_EQ(l->received.size(), 1u);
    EXPECT_EQ(l->received[0].minor(), 0x32);
    // Plain delivery; a gone target leaves the message with the caller.
    gc().sendToClient(message(HS_REGISTER, 0x32, 0), 0, static_cast<uint32_t>(listen));
    EXPECT_EQ(l->received.size(), 2u);
    Message* m = message(HS_REGISTER, 0x32, 0);
    EXPECT_THROW(gc().sendToClient(m, 0, 4242), ClientNotFoundException);
    delete m;
}

// The response holds one 100-byte record for this server followed by one per peer. With 39 peers
// that is 40 records, or 4000 bytes in a 4096-byte buffer. One more peer gives 4100 bytes, and the
// buffer grows to 4124, which is the payload plus 24.
TEST_F(GlobalConfigTest, GlobalIpQueryLayoutAndBuffer) {
    gc().localAddressUpdate(0x0A000005, "10.0.0.5");
    // This value is set on the class rather than on an instance. The last line of the test puts
    // "undefined" back, which PeerUpAnnouncements expects to find in its 0x80 payload.
    GlobalConfig::setLocalKvoMtms("7310-C03*10ABCDEFGHIJKLMNOP");
    gc().setLocalKVOVersion("V7R3");
    GlobalConfig::PeerList config;
    for (uint32_t i = 0; i < 39; ++i) config.push_back(peer(0x0B000000 + i));
    gc().addNewPeers(config);
    // Just the first peer is marked connected, so the first bytes of the records at 100 and 200
    // must differ.
    gc().getGlobalList().front().status = GlobalConfig::INBOUND_CONNECTION;
    Message* m = message(HS_QUERY, 0x26, 0);
    gc().buildQueryGlobalIPResponse(m);
    EXPECT_EQ(m->hsGetMinorOpcode(), 0x27);
    EXPECT_EQ(m->payload_len, 4000);
    EXPECT_EQ(m->hsGetHdrPtr()->length, 4000);
    EXPECT_EQ(m->getPayloadAllocationSize(), 4096u);
    Bytes p = payloadOf(m);
    EXPECT_EQ(p[0], 0);
    // The address follows the status byte directly, low byte first, so it is not aligned; reading
    // it means copying bytes rather than casting to a word pointer.
    EXPECT_EQ(Bytes(p.begin() + 1, p.begin() + 5), word(0x0A000005));
    EXPECT_EQ(Bytes(p.begin() + 5, p.begin() + 9), Bytes(4, 0));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(p.data() + 9)), "7310-C03*10ABCDEFGH");  // cut to 19 characters
    EXPECT_EQ(std::string(reinterpret_cast<char*>(p.data() + 29)), "V7R3");
    EXPECT_EQ(p[100], 0);  // first peer: up
    EXPECT_EQ(p[200], 1);  // second: not
    EXPECT_EQ(Bytes(p.begin() + 201, p.begin() + 205), word(0x0B000001));
    delete m;
    GlobalConfig::PeerList one_more = {peer(0x0B0000FF)};
    gc().addNewPeers(one_more);
    m = message(HS_QUERY, 0x26, 0);
    gc().buildQueryGlobalIPResponse(m);
    EXPECT_EQ(m->payload_len, 4100);
    EXPECT_EQ(m->getPayloadAllocationSize(), 4124u);
    delete m;
    GlobalConfig::setLocalKvoMtms("undefined");
}

// Opcodes 0x29 and 0x2C ask about the peer whose address is in the payload, 0x17 and 0x1A about
// all peers. Answers list the vports of the wanted type in list order: 0x10 and 0x12 for
// WTN_CLIENT, 0x11 for RLD_CLIENT.
TEST_F(GlobalConfigTest, RemoteQueries) {
    gc().localAddressUpdate(0x0A000005, "10.0.0.5");
    GlobalConfig::PeerList config = {peer(0x0A000009)};
    gc().addNewPeers(config);
    GlobalConfig::GlobalPeerRecord& p = gc().getGlobalList().front();
    p.client_number = 99;
    p.vport_list = {{0x10, WTN_CLIENT, 99}, {0x11, RLD_CLIENT, 99}, {0x12, WTN_CLIENT, 99}};
    struct Case {
        uint8_t minor;
        Bytes payload;
        uint8_t want_minor;
        Bytes want;
    };
    Bytes two;
    two.insert(two.end(), {0x10, 0, 0, 0, 0x12, 0, 0, 0});
    // Our own address is valid and gives an empty success. An unknown address, or a payload that
    // is not exactly 4 bytes (here 3 and 8), gives the error opcode with 1010 as its payload.
    const Case cases[] = {
        {0x29, word(0x0A000009), 0x2A, two},      {0x2C, word(0x0A000009), 0x2D, word(0x11)},
        {0x29, word(0x0A000005), 0x2A, {}},       {0x29, word(0x0A0000FF), 0x2B, word(1010)},
        {0x29, {9, 0, 0}, 0x2B, word(1010)},      {0x2C, Bytes(8, 0), 0x2E, word(1010)},
        {0x17, {}, 0x18, two},                    {0x1A, {}, 0x1B, word(0x11)},
    };
    for (const Case& c : cases) {
        Message* m = message(HS_QUERY, c.minor, 0, c.payload);
        // The opcode picks the builder, which turns the query into its answer in place; c.minor is
        // used because the message's own opcode changes.
        switch (c.minor) {
        case 0x29: gc().buildQueryRemoteWtnResponse(m); break;
        case 0x2C: gc().buildQueryRemoteRldResponse(m); break;
        case 0x17: gc().buildQueryGlobalWtnResponse(m); break;
        case 0x1A: gc().buildQueryGlobalRldResponse(m); break;
        }
        EXPECT_EQ(m->hsGetMinorOpcode(), c.want_minor) << int(c.minor);
        EXPECT_EQ(payloadOf(m), c.want) << int(c.minor);
        delete m;
    }
    // More vports than the length field can count.
    p.vport_list.clear();
    // Each vport takes 4 bytes, so 16384 of them need 65536 bytes, one more than a 16-bit length
    // can hold. This must give the error opcode rather than a length wrapped to 0.
    for (uint32_t v = 0; v < 16384; ++v) p.vport_list.push_back({v, WTN_CLIENT, 99});
    Message* m = message(HS_QUERY, 0x29, 0, word(0x0A000009));
    gc().buildQueryRemoteWtnResponse(m);
    EXPECT_EQ(m->hsGetMinorOpcode(), 0x2B);
    delete m;
    // One vport fewer needs 65532 bytes, which fits, so the largest possible answer must still
    // succeed.
    p.vport_list.pop_back();
    m = message(HS_QUERY, 0x17, 0);
    gc().buildQueryGlobalWtnResponse(m);
    EXPECT_EQ(m->hsGetMinorOpcode(), 0x18);
    EXPECT_EQ(m->payload_len, 4 * 16383);
    delete m;
}

// The state a peer returns to depends on the state it was in, not on the addresses: 0x0A000009 is
// higher than ours and would start as WAITING_FOR_CONNECT, yet from OUTBOUND_CONNECTION or
// CONNECTION_PENDING it goes back to WAITING_TO_CONNECT.
TEST_F(GlobalConfigTest, PeerDownStateTable) {
    gc().localAddressUpdate(0x0A000005, "10.0.0.5");
    int vev = 0;
    Double* v = add(HS_CLIENT, &vev);
    registration(gc().getLocalIpAddress(), vev, 0x200000 | 0x10);
    struct Case {
        GlobalConfig::GlobalPeerState from, to;
    };
    const Case cases[] = {
        {GlobalConfig::WAITING_TO_CONNECT, GlobalConfig::WAITING_TO_CONNECT},
        {GlobalConfig::OUTBOUND_CONNECTION, GlobalConfig::WAITING_TO_CONNECT},
        {GlobalConfig::CONNECTION_PENDING, GlobalConfig::WAITING_TO_CONNECT},
        {GlobalConfig::WAITING_FOR_CONNECT, GlobalConfig::WAITING_FOR_CONNECT},
        {GlobalConfig::INBOUND_CONNECTION, GlobalConfig::WAITING_FOR_CONNECT},
    };
    GlobalConfig::PeerList config = {peer(0x0A000009)};
    gc().addNewPeers(config);
    GlobalConfig::GlobalPeerRecord& p = gc().getGlobalList().front();
    for (const Case& c : cases) {
        v->received.clear();
        p.status = c.from;
        p.client_number = 77;
        // Going down clears the client number and the vport list, so both must be filled in again
        // for each case, or the next call would find no peer.
        p.vport_list = {{0x30, KEL_CLIENT, 77}, {0x31, ZK_RLD_CLIENT, 77}};
        registration(0x0A000009, 5, 0x20);
        gc().globalPeerDown(77);
        EXPECT_EQ(p.status, c.to);
        EXPECT_EQ(p.client_number, 0u);
        EXPECT_TRUE(p.vport_list.empty());
        ASSERT_EQ(v->received.size(), 3u);
        // Both vports are withdrawn first, in list order (0x30, then 0x31), and the peer's own
        // state message comes last.
        EXPECT_EQ(v->received[0].minor(), 0x88);
        EXPECT_EQ(v->received[1].minor(), 0x86);
        EXPECT_EQ(v->received[2].minor(), 0x96);
        ASSERT_EQ(v->received[2].payload.size(), 100u);
        EXPECT_EQ(v->received[2].payload[0], 1);
        // The registration made under the peer's address goes with the peer; the one left is the
        // listener's, made before the loop.
        EXPECT_EQ(gc().getRegList().size(), 1u);
        EXPECT_FALSE(gc().isQuorumModificationInProgress());
    }
    v->received.clear();
    // A number that belongs to no peer must be ignored without sending anything.
    gc().globalPeerDown(12345);
    EXPECT_TRUE(v->received.empty());
}

namespace {

// Every delivery in one order across recipients: "<name>:<minor>".
std::vector<std::string> g_order;

// Adds to Double a shared log across recipients, a send that fails on demand, and a callback on
// destruction. Opcodes are logged in decimal, so 0x88 sent to "L" appears as "L:136". The log is
// global, so a test has to clear it before use.
class OrderedLink : public Double {
public:
    OrderedLink(ClientType type, std::string name, int fail_at = 0)
        : Double(type), label(std::move(name)), fail_on(fail_at) {}
    ~OrderedLink() override {
        // Lets a test run globalPeerDown() at the moment the manager deletes the link, so the
        // order of deletion and withdrawal can be checked.
        if (on_end) on_end();
    }
    void sendMessage(Message* msg) override {
        ++count;
        // The failing attempt is counted but not logged: with fail_at 3, two entries are recorded
        // before the throw. The default 0 disables it.
        if (fail_on != 0 && count == fail_on) throw IoException("gone");
        g_order.push_back(label + ":" + std::to_string(msg->hsGetMinorOpcode()));
        Double::sendMessage(msg);
    }
    std::string label;
    int fail_on;
    int count = 0;
    std::function<void()> on_end;
};

}  // namespace

// A new link is told our vports, then our registrations, then the texts about this server. A
// BRISKEL peer gets the first four messages and not the remaining four texts. The peer type must
// therefore be set before globalPeerUp().
TEST_F(GlobalConfigTest, PeerUpAnnouncements) {
    struct Case {
        const char* name;
        std::string peer_type;
        std::vector<int> want_minors;
    };
    const Case cases[] = {
        {"ordinary peer", "KVO", {0x87, 0x85, 0x78, 0x80, 0x95, 0x93, 0x94, 0x92}},
        {"BRISKEL peer", "BRISKEL", {0x87, 0x85, 0x78, 0x80}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetLinkWorld();
        main_ = HsMain::getInstance();
        gc().localAddressUpdate(0x0A000005, "10.0.0.5");
        gc().setLocalPeerType("KVO");
        gc().setLocalKVOVersion("kv");
        gc().setLocalUDRVersion("ud");
        gc().setLocalTRAZVersion("tr");
        gc().localVportUp(31, 3, KEL_CLIENT, "");
        gc().localVportUp(32, 5, ZK_RLD_CLIENT, "");
        registration(0x0A000005, 11, 0x20);
        registration(0x0A000007, 12, 0x20);  // another server's: not announced
        GlobalConfig::PeerList config = {peer(0x0A000009)};
        // The link below reports this second address, so the peer must be found through its
        // address record and not just its main address.
        config.front().peer_ip_record.addIpAddress(0x0A000019);
        gc().addNewPeers(config);
        gc().getGlobalList().front().peer_type = c.peer_type;
        int number = 0;
        Double* link = add(ZK_KVO_PEER, &number);
        // Matched by the peer's second address.
        gc().globalPeerUp(static_cast<uint32_t>(number), 0x0A000019, GlobalConfig::INBOUND_CONNECTION);
        const GlobalConfig::GlobalPeerRecord& p = gc().getGlobalList().front();
        EXPECT_EQ(p.client_number, static_cast<uint32_t>(number));
        EXPECT_EQ(p.status, GlobalConfig::INBOUND_CONNECTION);
        ASSERT_EQ(link->received.size(), c.want_minors.size());
        Bytes trailer(24, 0);
        trailer[0] = 19;
        trailer[4] = 0x10;
        for (size_t i = 0; i < c.want_minors.size(); ++i) {
            EXPECT_EQ(link->received[i].major(), 0xA0) << i;
            EXPECT_EQ(link->received[i].minor(), c.want_minors[i]) << i;
            EXPECT_EQ(link->trailers[i], trailer) << i;
        }
        EXPECT_EQ(link->received[0].vport(), 3u);
        EXPECT_EQ(link->received[1].vport(), 5u);
        // 24 bytes is exactly one RegListRecord, so the registration of the other server was left
        // out. Its first word is our own address.
        ASSERT_EQ(link->received[2].payload.size(), 24u);
        EXPECT_EQ(Bytes(link->received[2].payload.begin(), link->received[2].payload.begin() + 4), word(0x0A000005));
        // The length 10 includes the terminating zero after the nine letters, since texts are sent
        // with their terminator.
        EXPECT_EQ(std::string(link->received[3].payload.begin(), link->received[3].payload.end()),
                  std::string("undefined", 10));
        if (c.want_minors.size() > 4) {
            EXPECT_EQ(link->received[4].payload, (Bytes{'K', 'V', 'O', 0}));
            EXPECT_EQ(link->received[7].payload, (Bytes{'k', 'v', 0}));
        }
    }
}

// An address outside the configuration is refused with an exception, and the configured peer's
// record keeps client number 0. The trace prints the address in hex without its leading zero.
TEST_F(GlobalConfigTest, PeerUpFromAnUnknownAddressIsRefused) {
    gc().localAddressUpdate(0x0A000005, "10.0.0.5");
    GlobalConfig::PeerList config = {peer(0x0A000009)};
    gc().addNewPeers(config);
    TraceCapture trace;
    EXPECT_THROW(gc().globalPeerUp(50, 0x0A0000AA, GlobalConfig::INBOUND_CONNECTION), IoException);
    EXPECT_TRUE(trace.contains("KZTVGLCD: globalPeerUp() Peer Connection from Invalid Peer denied, ip_address = a0000aa"));
    EXPECT_EQ(gc().getGlobalList().front().client_number, 0u);
}

// A peer that connects again while its old link is still recorded must lose that link first.
// Otherwise listeners would keep a vport that is no longer reachable, and the old vport would stay
// in the new connection's list.
TEST_F(GlobalConfigTest, StaleLinkIsDeletedAndWithdrawnBeforeTheNewAnnouncements) {
    g_order.clear();
    gc().localAddressUpdate(0x0A000005, "10.0.0.5");
    GlobalConfig::PeerList config = {peer(0x0A000009)};
    gc().addNewPeers(config);
    int listener = 0;
    OrderedLink* l = new OrderedLink(HS_CLIENT, "L");
    listener = cm().addClient(l);
    registration(0x0A000005, listener, 0x88010);
    OrderedLink* old_link = new OrderedLink(ZK_KVO_PEER, "old");
    int old_number = cm().addClient(old_link);
    // Down is matched by client number, so this has to run while the record still holds the old
    // number; afterwards it would find no peer.
    old_link->on_end = [this, old_number]() { gc().globalPeerDown(static_cast<uint32_t>(old_number)); };
    gc().getGlobalList().front().client_number = static_cast<uint32_t>(old_number);
    gc().getGlobalList().front().status = GlobalConfig::INBOUND_CONNECTION;
    gc().remoteVportUp(static_cast<uint32_t>(old_number), 0x24003, KEL_CLIENT);
    OrderedLink* fresh = new OrderedLink(ZK_KVO_PEER, "new");
    int fresh_number = cm().addClient(fresh);
    // The up of 0x24003 has already been delivered to the listener, so the log is cleared again to
    // start with what globalPeerUp() causes.
    g_order.clear();
    gc().globalPeerUp(static_cast<uint32_t>(fresh_number), 0x0A000009, GlobalConfig::INBOUND_CONNECTION);
    EXPECT_THROW(cm().getClientPtr(old_number), ClientNotFoundException);
    ASSERT_GE(g_order.size(), 2u);
    EXPECT_EQ(g_order[0], "L:" + std::to_string(0x88));  // the old link's vport withdrawn
    EXPECT_EQ(g_order[1], "new:" + std::to_string(0x78));  // the listener's own registration
    EXPECT_TRUE(gc().getGlobalList().front().vport_list.empty());
    EXPECT_EQ(gc().getGlobalList().front().client_number, static_cast<uint32_t>(fresh_number));
}

// With one own vport and no registrations, the announcements are 0x87, 0x80 and then the first
// further text, on which the send throws. The exception must reach the caller, nothing more may be
// sent, and the link must be gone from the manager.
TEST_F(GlobalConfigTest, LinkFailingOnTheThirdAnnouncementStopsThem) {
    g_order.clear();
    gc().localAddressUpdate(0x0A000005, "10.0.0.5");
    GlobalConfig::PeerList config = {peer(0x0A000009)};
    gc().addNewPeers(config);
    gc().localVportUp(31, 3, KEL_CLIENT, "");
    OrderedLink* link = new OrderedLink(ZK_KVO_PEER, "P", 3);
    int number = cm().addClient(link);
    EXPECT_THROW(gc().globalPeerUp(static_cast<uint32_t>(number), 0x0A000009, GlobalConfig::OUTBOUND_CONNECTION),
                 IoException);
    EXPECT_EQ(g_order, (std::vector<std::string>{"P:" + std::to_string(0x87), "P:" + std::to_string(0x80)}));
    EXPECT_THROW(cm().getClientPtr(number), ClientNotFoundException);
}

// The down must run while the record is still in the list, or globalPeerDown() would find no peer.
// An empty configuration makes the single peer defunct.
TEST_F(GlobalConfigTest, RemovedPeerIsReportedDownBeforeItsRecordGoes) {
    gc().localAddressUpdate(0x0A000005, "10.0.0.5");
    GlobalConfig::PeerList config = {peer(0x0A000009)};
    gc().addNewPeers(config);
    OrderedLink* link = new OrderedLink(ZK_KVO_PEER, "P");
    int number = cm().addClient(link);
    gc().getGlobalList().front().client_number = static_cast<uint32_t>(number);
    gc().getGlobalList().front().status = GlobalConfig::OUTBOUND_CONNECTION;
    // Neither start value can be a correct result, so the checks fail if the link is not destroyed
    // during removal. The callback writes to these locals by reference, so it has to run before
    // the test ends.
    size_t records_at_down = 99;
    GlobalConfig::GlobalPeerState state_at_down = GlobalConfig::LOCAL_PEER;
    link->on_end = [&, number]() {
        records_at_down = gc().getGlobalList().size();
        gc().globalPeerDown(static_cast<uint32_t>(number));
        state_at_down = gc().getGlobalList().front().status;
    };
    GlobalConfig::PeerList none;
    gc().removeDefunctPeers(none);
    EXPECT_EQ(records_at_down, 1u);
    // The record is reset from OUTBOUND_CONNECTION as for an ordinary lost link, and only then
    // removed.
    EXPECT_EQ(state_at_down, GlobalConfig::WAITING_TO_CONNECT);
    EXPECT_TRUE(gc().getGlobalList().empty());
}
