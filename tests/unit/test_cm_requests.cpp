// The requests the client manager answers itself: registrations, the CIM
// daemons and their fan-out, resets and removals, the connection queries,
// the switch table and the requests queued for the main object.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ClientManager.h"
#include "FakeClock.h"
#include "GlobalConfig.h"
#include "HsException.h"
#include "HsMain.h"
#include "HsSettings.h"
#include "KelClient.h"
#include "KelConnectionRecord.h"
#include "KelLinkTestKit.h"
#include "Message.h"
#include "RecordingClient.h"
#include "RlqConnectionRecord.h"
#include "TraceCapture.h"

namespace {

// Encodes low byte first, the order in which codes and addresses appear in the payloads. For
// example 1003 is 0x3EB and becomes EB 03 00 00.
Bytes word(uint32_t v) { return Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
// Takes the first vector by value, so the caller's own bytes stay as they were and calls can be
// nested, as the sorted switch list does.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Builds a heap message. Who frees it depends on the call that gets it: the tests delete what they
// pass to the build methods that return an answer in place, but not what they hand to
// hsRegistrationRequest or to the sending methods. The correlator runs 0x40, 0x41 and so on up to
// 0x4F, so an answer that lost or shifted it can be told apart.
Message* request(uint8_t major, uint8_t minor, uint32_t vport, const Bytes& payload = {}) {
    Message* m = new Message();
    HsHeader* h = m->hsGetHdrPtr();
    // Clears the header first, so the fields not set below hold zero and not leftover heap bytes.
    memset(h, 0, HS_HEADER_SIZE);
    h->bop = HS_BOP;
    h->major = major;
    h->minor = minor;
    h->vport = vport;
    h->length = static_cast<uint16_t>(payload.size());
    for (size_t i = 0; i < HS_CORRELATOR_SIZE; ++i) h->corr[i] = static_cast<uint8_t>(0x40 + i);
    m->header_len = static_cast<int>(HS_HEADER_SIZE);
    m->ensurePayloadAllocation(static_cast<uint32_t>(payload.size()));
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!payload.empty()) memcpy(m->payload, payload.data(), payload.size());
    m->payload_len = static_cast<int>(payload.size());
    m->setMessageType(HS_REQUEST_MSG);
    return m;
}

Bytes payloadOf(const Message* m) { return Bytes(m->payload, m->payload + m->payload_len); }

// Reads with at(), so a payload that is too short raises an exception and fails the test; plain
// indexing would read past the end.
uint16_t le16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b.at(at) | (b.at(at + 1) << 8)); }

// A connection double of any type: records what it receives, may refuse
// registrations, may report an address and may run a step inside a delivery.
class Double : public RecordingClient {
public:
    // The address defaults to 0, which is what clients report in tests where the address plays no
    // part.
    explicit Double(ClientType type, uint32_t address = 0) : ip(address) { setClientType(type); }
    // Records the message first, then runs the step. The step is moved to a local and the member
    // cleared before the call, so it runs once even if it leads to another delivery here, and the
    // running closure is not destroyed under itself.
    void sendMessage(Message* msg) override {
        RecordingClient::sendMessage(msg);
        if (on_delivery) {
            auto step = on_delivery;
            on_delivery = nullptr;
            step();
        }
    }
    // Throws before anything is recorded, so the list holds accepted registrations only. The
    // manager turns this exception into the refusal with code 1000.
    void registrationRequest(RegType& reg, int source) override {
        if (refuse) throw RegFailException("no");
        registrations.push_back({static_cast<int>(reg.getRegType()), source});
    }
    uint32_t getIPAddress() override { return ip; }

    uint32_t ip;
    bool refuse = false;
    std::function<void()> on_delivery;
    // Pairs of registration type and number of the requesting client, in order of arrival.
    std::vector<std::pair<int, int>> registrations;
};

class CmRequestsTest : public ::testing::Test {
protected:
    // main_ is fetched after the reset, so it refers to the instance the test is going to use.
    // Tests that reset again inside a loop have to repeat both steps in this order.
    void SetUp() override {
        resetLinkWorld();
        main_ = HsMain::getInstance();
    }
    void TearDown() override { resetLinkWorld(); }

    ClientManager& cm() { return main_->getClientManager(); }
    GlobalConfig& gc() { return main_->getGlobalConfig(); }
    uint32_t local() { return gc().getLocalIpAddress(); }

    // A vport of 0 means no fixed slot: the one-argument addClient is used. The client number,
    // which requests and registrations refer to, comes back through the optional pointer. The
    // tests keep the returned double for inspection and do not delete it.
    Double* add(ClientType type, uint32_t vport = 0, int* number = nullptr, uint32_t address = 0) {
        Double* d = new Double(type, address);
        int n = vport != 0 ? cm().addClient(d, vport) : cm().addClient(d);
        if (number != nullptr) *number = n;
        return d;
    }
    // Writes straight into the configuration's list without going through the manager, so a record
    // may name a client that does not exist or belong to another console.
    void registration(uint32_t hs_address, int client, uint32_t mask) {
        RegListRecord r;
        r.hs_address = hs_address;
        r.client_id = static_cast<uint32_t>(client);
        r.reg_mask = mask;
        gc().getRegList().push_back(r);
    }
    // Puts the record directly into the static list that the manager searches by vport or address.
    // An empty mtms stands for a device that was never connected, which decides whether a plain
    // removal is allowed. Every record gets the same address, so vports must differ where the test
    // needs to tell them apart.
    KelConnectionRecord* kelRecord(uint32_t vport, const std::string& mtms = "",
                                   KelManagementType type = LPAR_MANAGEMENT) {
        KelConnectionRecord* r = new KelConnectionRecord("127.0.0.1");
        r->vport = vport;
        r->mtms = mtms;
        r->management_type = type;
        HsMain::s_kelConnectList.push_back(r);
        return r;
    }
    // The address differs from the one in kelRecord, so a lookup by address shows which of the two
    // lists supplied the answer.
    RlqConnectionRecord* rlqRecord(uint32_t vport, const std::string& mtms = "") {
        RlqConnectionRecord* r = new RlqConnectionRecord("127.0.0.2");
        r->vport = vport;
        r->mtms = mtms;
        HsMain::s_rlqConnectList.push_back(r);
        return r;
    }
    // Compares addresses without reading through r. This matters because a successful removal may
    // already have deleted the record when the test asks.
    static bool listed(const KelConnectionRecord* r) {
        for (auto* x : HsMain::s_kelConnectList)
            if (x == r) return true;
        return false;
    }
    static bool listed(const RlqConnectionRecord* r) {
        for (auto* x : HsMain::s_rlqConnectList)
            if (x == r) return true;
        return false;
    }

    HsMain* main_ = nullptr;
};

// Bytes 6 and 7 of the header hold the payload length, low byte first. Checking them against the
// real size catches an answer whose payload was replaced while the request's length stayed in the
// header.
void expectAnswer(const ReceivedMessage& m, uint8_t major, uint8_t minor, const Bytes& payload) {
    EXPECT_EQ(m.major(), major);
    EXPECT_EQ(m.minor(), minor);
    EXPECT_EQ(m.payload, payload);
    EXPECT_EQ(le16(m.header, 6), payload.size());
}

}  // namespace

// ---------------------------------------------------------------- registrations

TEST_F(CmRequestsTest, RegistrationTable) {
    // One row is one registration against slot 0x4007, with the link type found there, whether
    // that link refuses, and the expected answer.
    struct Case {
        const char* name;
        uint8_t minor;
        ClientType link;  // UNASSIGNED_CLIENT: empty slot
        bool refuse;
        uint8_t want_minor;
        Bytes want_payload;
    };
    // An accepted registration echoes these bytes, while a refusal replaces them with a four-byte
    // code. Both have the same length, so only the content tells them apart.
    const Bytes keep = {1, 2, 3, 4};
    // Each class has its own answer pair: 0x3A is answered by 0x3B or 0x3C, 0x49 by 0x4A or 0x4B.
    // Code 1003 means no usable link in the slot and 1000 that the link itself refused. For 0x43 a
    // power controller counts as no usable link, so that row expects the same 1003 as an empty
    // slot. 0x46 needs no link at all.
    const Case cases[] = {
        {"event handler, empty slot", 0x3A, UNASSIGNED_CLIENT, false, 0x3C, word(1003)},
        {"event handler, the link refuses", 0x3A, KEL_CLIENT, true, 0x3C, word(1000)},
        {"event handler, accepted", 0x3A, KEL_CLIENT, false, 0x3B, keep},
        {"power-controller event handler, empty slot", 0x49, UNASSIGNED_CLIENT, false, 0x4B, word(1003)},
        {"power-controller event handler, refused", 0x49, ZK_RLD_CLIENT, true, 0x4B, word(1000)},
        {"power-controller event handler, accepted", 0x49, ZK_RLD_CLIENT, false, 0x4A, keep},
        {"rpc-out on a power controller", 0x43, ZK_RLD_CLIENT, false, 0x45, word(1003)},
        {"rpc-out, empty slot", 0x43, UNASSIGNED_CLIENT, false, 0x45, word(1003)},
        {"cim daemon", 0x46, UNASSIGNED_CLIENT, false, 0x47, keep},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once for the whole table, so each row needs its own reset. Otherwise the link
        // left in slot 0x4007 by an earlier row would change the result of the next one.
        resetLinkWorld();
        main_ = HsMain::getInstance();
        TraceCapture trace;
        int requester = 0;
        Double* client = add(HS_CLIENT, 0, &requester);
        Double* link = nullptr;
        if (c.link != UNASSIGNED_CLIENT) {
            link = add(c.link, 0x4007);
            link->refuse = c.refuse;
        }
        // The request is given away here: the manager turns it into the answer and delivers it to
        // the requester, or frees it if that fails. The test must not touch it afterwards.
        cm().hsRegistrationRequest(request(HS_REGISTER, c.minor, 0x4007, keep), requester, local());
        ASSERT_EQ(client->received.size(), 1u);
        const ReceivedMessage& a = client->received[0];
        expectAnswer(a, HS_REGISTER, c.want_minor, c.want_payload);
        // Vport and correlator are taken over from the request, which lets the requester match the
        // answer to it.
        EXPECT_EQ(a.vport(), 0x4007u);
        EXPECT_EQ(a.correlator()[0], 0x40);
        // An answer made by the manager carries source 0. A request passed on to a peer link
        // carries the requester's number instead.
        EXPECT_EQ(a.source, 0);
        // The rows ending in 0x45 are left out because there the link is of the wrong type and
        // must not see a registration.
        if (link != nullptr && !c.refuse && c.want_minor != 0x45) {
            ASSERT_EQ(link->registrations.size(), 1u);
            EXPECT_EQ(link->registrations[0], std::make_pair(int(REG_VASK_EVENT_HANDLER), requester));
        }
        if (c.minor == 0x46) {
            EXPECT_TRUE(cm().isCimClientDaemon(requester));
        }
        EXPECT_TRUE(trace.contains("KZTVCLMD: ClientManager::hsRegistrationRequest from"));
    }
}

TEST_F(CmRequestsTest, UnknownClassGetsNoAnswerAndTheAnswerToAVanishedRequesterIsFreed) {
    TraceCapture trace;
    int requester = 0;
    Double* client = add(HS_CLIENT, 0, &requester);
    // 0x50 matches no known class. The manager only writes a trace line, so a requester waiting
    // for an answer would get none.
    cm().hsRegistrationRequest(request(HS_REGISTER, 0x50, 0x4007), requester, local());
    EXPECT_TRUE(client->received.empty());
    EXPECT_TRUE(trace.contains("invalid reg_class."));
    // Nobody holds the number: the answer cannot be delivered and is freed.
    cm().hsRegistrationRequest(request(HS_REGISTER, 0x3A, 0x4007), 77, local());
    EXPECT_TRUE(trace.contains("hsRegistrationRequest::Got Client Not Found Exception2!!"));
    // The daemon class takes a different path from the one above, with its own trace text. The
    // unknown number must not be remembered either, or the later fan-out would address a client
    // that is not there.
    cm().hsRegistrationRequest(request(HS_REGISTER, 0x46, 0), 77, local());
    EXPECT_TRUE(trace.contains("hsRegistrationRequest::Got Client Not Found Exception!!"));
    EXPECT_FALSE(cm().isCimClientDaemon(77));
}

TEST_F(CmRequestsTest, SecondEventHandlerReplacesTheFirstOnALiveLink) {
    TraceCapture trace;
    KelConnectionRecord* record = kelRecord(9);
    // Uses the real link class instead of a double, so that its own handling of a repeated
    // registration is exercised.
    KelClient* link = new KelClient(cm(), record, false, gc());
    cm().addClient(link, 9);
    int first = 0, second = 0;
    Double* a = add(HS_CLIENT, 0, &first);
    Double* b = add(HS_CLIENT, 0, &second);
    cm().hsRegistrationRequest(request(HS_REGISTER, 0x3A, 9), first, local());
    // The second registration is not treated as a duplicate. Both clients get the accepting 0x3B,
    // and the trace shows the link now naming the second one.
    cm().hsRegistrationRequest(request(HS_REGISTER, 0x3A, 9), second, local());
    ASSERT_EQ(a->received.size(), 1u);
    ASSERT_EQ(b->received.size(), 1u);
    EXPECT_EQ(a->received[0].minor(), 0x3B);
    EXPECT_EQ(b->received[0].minor(), 0x3B);
    EXPECT_TRUE(trace.contains("KelClient registered an Event Handler, client_id = " + std::to_string(second)));
    // 0x43 reaches the real service-processor link.
    cm().hsRegistrationRequest(request(HS_REGISTER, 0x43, 9), first, local());
    ASSERT_EQ(a->received.size(), 2u);
    EXPECT_EQ(a->received[1].minor(), 0x44);
    EXPECT_TRUE(trace.contains("torvenRPCClient registration from client_id = " + std::to_string(first)));
}

// The payload is a mask word followed by the address of a console. With the local address, the
// manager copies the request to the registered clients whose mask shares the bit and whose record
// is for this console, then confirms to the requester with 0x4D.
TEST_F(CmRequestsTest, SendToClientsOfThisConsole) {
    int requester = 0, holder = 0, other_bit = 0, both = 0, remote = 0;
    Double* client = add(HS_CLIENT, 0, &requester);
    Double* a = add(HS_CLIENT, 0, &holder);
    Double* b = add(HS_CLIENT, 0, &other_bit);
    Double* c = add(HS_CLIENT, 0, &both);
    Double* d = add(HS_CLIENT, 0, &remote);
    registration(local(), holder, 0x80);
    registration(local(), other_bit, 0x40);
    // 0x180 contains 0x80 along with another bit, so this client still matches. 0x40 above does
    // not overlap with 0x80 and gets nothing.
    registration(local(), both, 0x180);
    // The mask fits, but the record belongs to another console, so the address check alone has to
    // keep this client out.
    registration(0x0A000063, remote, 0x80);
    Bytes payload = cat(word(0x80), word(local()));
    cm().hsRegistrationRequest(request(HS_REGISTER, 0x4C, 0, payload), requester, local());
    ASSERT_EQ(a->received.size(), 1u);
    ASSERT_EQ(c->received.size(), 1u);
    EXPECT_TRUE(b->received.empty());
    EXPECT_TRUE(d->received.empty());
    EXPECT_EQ(a->received[0].minor(), 0x4C);
    EXPECT_EQ(a->received[0].payload, payload);
    ASSERT_EQ(client->received.size(), 1u);
    expectAnswer(client->received[0], HS_REGISTER, 0x4D, payload);

    // Nobody holds the mask: 1016, with the line on standard output.
    TraceCapture trace;
    cm().hsRegistrationRequest(request(HS_REGISTER, 0x4C, 0, cat(word(0x2), word(local()))), requester, local());
    ASSERT_EQ(client->received.size(), 2u);
    expectAnswer(client->received[1], HS_REGISTER, 0x4E, word(1016));
    EXPECT_TRUE(trace.contains("didnt find and correct ip address"));
}

TEST_F(CmRequestsTest, SendToClientsOfAnotherConsoleGoesToItsPeerLink) {
    int requester = 0, peer = 0;
    Double* client = add(HS_CLIENT, 0, &requester);
    // A peer with a different address, added first, so that taking the first peer found would send
    // the request to the wrong link.
    add(ZK_QRV_PEER, 0, nullptr, 0x0A000005);
    Double* link = add(ZK_KVO_PEER, 0, &peer, 0x0A000009);
    Bytes payload = cat(word(0x80), word(0x0A000009));
    cm().hsRegistrationRequest(request(HS_REGISTER, 0x4C, 0, payload), requester, local());
    // The requester hears nothing yet, because the request was passed on unanswered. The link sees
    // the requester's number as source, which is needed to bring a later answer back.
    EXPECT_TRUE(client->received.empty());
    ASSERT_EQ(link->received.size(), 1u);
    EXPECT_EQ(link->received[0].minor(), 0x4C);
    EXPECT_EQ(link->received[0].source, requester);
    EXPECT_EQ(link->received[0].payload, payload);
    // No link to that console.
    cm().hsRegistrationRequest(request(HS_REGISTER, 0x4C, 0, cat(word(0x80), word(0x0A0000FF))), requester,
                               local());
    ASSERT_EQ(client->received.size(), 1u);
    expectAnswer(client->received[0], HS_REGISTER, 0x4E, word(1016));
    // A short request: the missing words count as 0, never as leftover bytes.
    cm().hsRegistrationRequest(request(HS_REGISTER, 0x4C, 0, word(0x80)), requester, local());
    ASSERT_EQ(client->received.size(), 2u);
    expectAnswer(client->received[1], HS_REGISTER, 0x4E, word(1016));
}

// ---------------------------------------------------------------- CIM daemons

TEST_F(CmRequestsTest, CimFanOutGoesOnWhenADaemonIsDeletedDuringItsDelivery) {
    // The first daemon's delivery deletes the second one while the manager is still going through
    // the daemons. The loop must therefore not depend on an entry that can vanish during a
    // delivery, and the third daemon must still get its copy. No pointer to the second double is
    // kept, since it does not outlive the step.
    int n1 = 0, n2 = 0, n3 = 0;
    Double* d1 = add(HS_CLIENT, 0, &n1);
    add(HS_CLIENT, 0, &n2);
    Double* d3 = add(HS_CLIENT, 0, &n3);
    for (int n : {n1, n2, n3}) cm().registerCimClientDaemon(n);
    // A number without a client is refused at registration by an exception. hsRegistrationRequest
    // handles the same case itself and only traces it.
    EXPECT_THROW(cm().registerCimClientDaemon(4242), ClientNotFoundException);
    d1->on_delivery = [&]() { cm().deleteClient(n2); };
    cm().sendToCimClientDaemon(request(HS_ASYNC, 0x7B, 3, {9, 9}), 3);
    ASSERT_EQ(d1->received.size(), 1u);
    ASSERT_EQ(d3->received.size(), 1u);
    EXPECT_EQ(d3->received[0].source, 3);
    EXPECT_EQ(d3->received[0].payload, (Bytes{9, 9}));
    EXPECT_FALSE(cm().isCimClientDaemon(n2));
}

TEST_F(CmRequestsTest, StateChangeAsyncsCarryTheRecordAndItsNewState) {
    int daemon = 0;
    Double* d = add(HS_CLIENT, 0, &daemon);
    cm().hsRegistrationRequest(request(HS_REGISTER, 0x46, 0), daemon, local());
    KelConnectionRecord* kel = kelRecord(5);
    RlqConnectionRecord* rlq = rlqRecord(6);
    cm().sendKelSCAsyncToCIM(kel, CONNECTION_RESET_STATE);
    cm().sendRldSCAsyncToCIM(rlq, PERMANENTLY_DISCONNECTED_STATE);
    // Three messages: index 0 is the answer to the daemon registration, then one async for each
    // record.
    ASSERT_EQ(d->received.size(), 3u);
    const ReceivedMessage& k = d->received[1];
    EXPECT_EQ(k.major(), 0xA0);
    EXPECT_EQ(k.minor(), 0x7B);
    EXPECT_EQ(k.vport(), 5u);
    EXPECT_EQ(le16(k.header, 6), k.payload.size());
    EXPECT_EQ(le16(k.payload, 0), 36);  // 26 + "127.0.0.1" with its NUL
    // Offset 10 holds the new state as 16 bits: 0xFFFC for the reset and 0xFFFE for the permanent
    // disconnect.
    EXPECT_EQ(le16(k.payload, 10), 0xFFFC);
    // Sending the async also stores the announced state in the record. A caller that only wants to
    // announce a state has to see to it that the former one is restored.
    EXPECT_EQ(kel->connection_state, CONNECTION_RESET_STATE);
    const ReceivedMessage& r = d->received[2];
    EXPECT_EQ(r.major(), 0xA0);
    EXPECT_EQ(r.minor(), 0x89);
    EXPECT_EQ(r.vport(), 6u);
    EXPECT_EQ(le16(r.payload, 10), 0xFFFE);
    EXPECT_EQ(rlq->connection_state, PERMANENTLY_DISCONNECTED_STATE);
}

TEST_F(CmRequestsTest, AsyncToClientsCopiesToMatchingLocalRegistrations) {
    {
        TraceCapture trace;
        // With no registrations there is nobody to send to, so the message is dropped with a trace
        // line and the test does not free it.
        cm().sendAsyncToClients(request(HS_ASYNC, 0x96, 0), 0, 0x200000);
        EXPECT_TRUE(trace.contains("KZTVCLMD: ClientManager::sendAsyncToClients() empty list, dropped async."));
    }
    int a = 0, b = 0, c = 0;
    Double* da = add(HS_CLIENT, 0, &a);
    Double* db = add(HS_CLIENT, 0, &b);
    Double* dc = add(HS_CLIENT, 0, &c);
    registration(local(), a, 0x200000);
    registration(local(), 999, 0x200000);  // gone: its copy goes to the next one
    // Placed after the vanished client, so this delivery shows that a failed lookup does not end
    // the loop. The extra bit 0x1 does no harm here, since sharing 0x200000 is enough.
    registration(local(), b, 0x200001);
    registration(local(), c, 0x1);
    // Client c has the right console in one record and the right mask in the other. Both must hold
    // in the same record, so it gets nothing.
    registration(0x0A000001, c, 0x200000);
    TraceCapture trace;
    cm().sendAsyncToClients(request(HS_ASYNC, 0x96, 0, {7}), 4, 0x200000);
    EXPECT_EQ(da->received.size(), 1u);
    ASSERT_EQ(db->received.size(), 1u);
    EXPECT_EQ(db->received[0].source, 4);
    EXPECT_TRUE(dc->received.empty());
    EXPECT_TRUE(trace.contains("sendAsyncToClients() ClientNotFoundException, client_id = 999"));
}

// ---------------------------------------------------------------- resets and removals

TEST_F(CmRequestsTest, ResetAndRemoveTable) {
    enum Kind { KEL, RLD };
    enum Link { NONE, WRONG_TYPE };
    // One row is a reset or removal request together with the state of the device it meets. Where
    // has_record is false, record_stays is not checked.
    struct Case {
        const char* name;
        Kind kind;
        Bytes payload;
        bool has_record;
        std::string mtms;
        Link link;
        uint8_t want_major, want_minor;
        Bytes want_payload;
        bool record_stays;
        // Kept as an int so that -1 cannot collide with a 16-bit state such as 0xFFFE, which reads
        // back as 65534.
        int cim_state;  // -1: no CIM async
    };
    const Bytes ok;
    // The first payload byte chooses the action: 1 resets, 2 removes, 3 removes by force; one byte
    // is enough. Other values or an empty payload give 0xFFFF0000. Failures come back as major
    // 0xB0, minor 0 and a code, successes as 0x50 with an empty payload. Action 2 is refused with
    // 1013 once the record has an mtms, while 3 ignores that. A link of another type gives 1003
    // before any daemon is told. Without a link, a reset succeeds for a service processor but
    // gives 1003 for a power controller, although the daemons hear of both.
    const Case cases[] = {
        {"empty payload", KEL, {}, true, "", NONE, 0xB0, 0, word(0xFFFF0000), true, -1},
        {"subaction 0", KEL, {0, 0, 0, 0}, true, "", NONE, 0xB0, 0, word(0xFFFF0000), true, -1},
        {"subaction 4", KEL, {4, 0, 0, 0}, true, "", NONE, 0xB0, 0, word(0xFFFF0000), true, -1},
        {"no record", KEL, {1, 0, 0, 0}, false, "", NONE, 0xB0, 0, word(1003), true, -1},
        {"reset, no link", KEL, {1, 0, 0, 0}, true, "M*1", NONE, 0x50, 0x6A, ok, true, 0xFFFC},
        {"reset, link of another type", KEL, {1}, true, "M*1", WRONG_TYPE, 0xB0, 0, word(1003), true, -1},
        {"remove, connected before, no link", KEL, {2}, true, "M*1", NONE, 0xB0, 0, word(1013), true, 0xFFFE},
        {"remove, never connected", KEL, {2}, true, "", NONE, 0x50, 0x6A, ok, false, 0xFFFE},
        {"force remove", KEL, {3}, true, "M*1", NONE, 0x50, 0x6A, ok, false, 0xFFFE},
        {"remove, link of another type", KEL, {2}, true, "M*1", WRONG_TYPE, 0xB0, 0, word(1003), true, -1},
        {"power controller: empty payload", RLD, {}, true, "", NONE, 0xB0, 0, word(0xFFFF0000), true, -1},
        {"power controller: no record", RLD, {2}, false, "", NONE, 0xB0, 0, word(1003), true, -1},
        {"power controller: reset, no link", RLD, {1}, true, "M*1", NONE, 0xB0, 0, word(1003), true, 0xFFFC},
        {"power controller: remove, connected before", RLD, {2}, true, "M*1", NONE, 0xB0, 0, word(1013), true,
         0xFFFE},
        {"power controller: remove, never connected", RLD, {2}, true, "", NONE, 0x50, 0x7D, ok, false, 0xFFFE},
        {"power controller: force remove", RLD, {3}, true, "M*1", NONE, 0x50, 0x7D, ok, false, 0xFFFE},
        {"power controller: another type", RLD, {3}, true, "M*1", WRONG_TYPE, 0xB0, 0, word(1003), true, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetLinkWorld();
        main_ = HsMain::getInstance();
        FakeClock clock;
        TraceCapture trace;
        int daemon = 0;
        Double* d = add(HS_CLIENT, 0, &daemon);
        cm().registerCimClientDaemon(daemon);
        KelConnectionRecord* kel = nullptr;
        RlqConnectionRecord* rlq = nullptr;
        if (c.has_record && c.kind == KEL) kel = kelRecord(5, c.mtms);
        if (c.has_record && c.kind == RLD) rlq = rlqRecord(5, c.mtms);
        // Known starting values for the power controller row that resets without a link. The check
        // at the end expects client number 42 to survive it.
        if (rlq != nullptr) {
            rlq->alarm.setTimer(500);
            rlq->client_number = 42;
        }
        KelConnectionState before = LINE_UP;
        if (kel != nullptr) kel->connection_state = before;
        if (rlq != nullptr) rlq->connection_state = before;
        // The types are swapped on purpose: the slot is occupied, but by a link of the other kind.
        if (c.link == WRONG_TYPE) add(c.kind == KEL ? ZK_RLD_CLIENT : KEL_CLIENT, 5);
        Message* m = request(HS_KEL_MAJOR, c.kind == KEL ? 0x69 : 0x7C, 5, c.payload);
        // True means that m now holds the answer and still belongs to the caller, who deletes it
        // below. When a live link takes over the request the result is false and m must not be
        // touched.
        bool now = c.kind == KEL ? cm().buildResetKelConnectionResponse(m) : cm().buildResetConnectionResponse(6, m);
        EXPECT_TRUE(now);
        EXPECT_EQ(m->hsGetMajorOpcode(), c.want_major);
        EXPECT_EQ(m->hsGetMinorOpcode(), c.want_minor);
        EXPECT_EQ(payloadOf(m), c.want_payload);
        EXPECT_EQ(m->hsGetHdrPtr()->length, c.want_payload.size());
        EXPECT_EQ(m->hsGetVport(), 5u);
        delete m;
        if (c.has_record) {
            bool stays = c.kind == KEL ? listed(kel) : listed(rlq);
            EXPECT_EQ(stays, c.record_stays);
        }
        if (c.cim_state < 0) {
            EXPECT_TRUE(d->received.empty());
        } else {
            ASSERT_EQ(d->received.size(), 1u);
            EXPECT_EQ(d->received[0].minor(), c.kind == KEL ? 0x7B : 0x89);
            EXPECT_EQ(le16(d->received[0].payload, 10), c.cim_state);
        }
        // Selects the rows refused with 1013. The async to the daemons writes the permanent
        // disconnect into the record, as the state change test shows, so the state from before has
        // to be back when the call returns.
        if (c.record_stays && c.has_record && c.want_payload == word(1013)) {
            // The refusal is announced, but the record keeps its state.
            EXPECT_EQ(kel != nullptr ? kel->connection_state : rlq->connection_state, before);
        }
        // Holds only for the reset without a link. The record is made ready for a new connection
        // attempt: line down, no client number, and an alarm of 20000 ms. The exact comparison
        // works because the fake clock does not move by itself.
        if (kel != nullptr && c.want_minor == 0x6A && c.record_stays) {
            EXPECT_EQ(kel->connection_state, LINE_DOWN);
            EXPECT_EQ(kel->alarm.getMillisecondsUntilTimerExpires(), 20000);
            EXPECT_EQ(kel->client_number, 0);
            EXPECT_TRUE(trace.contains("KZTVFCLT:CM:Setting alarm to retry in 20.00 seconds"));
        }
        // A power controller record is treated differently from a service processor's: it stays in
        // the reset state with 5000 ms on the alarm and keeps its client number.
        if (rlq != nullptr && c.payload == Bytes{1}) {
            EXPECT_EQ(rlq->connection_state, CONNECTION_RESET_STATE);
            EXPECT_EQ(rlq->alarm.getMillisecondsUntilTimerExpires(), 5000);
            EXPECT_EQ(rlq->client_number, 42);
        }
    }
}

TEST_F(CmRequestsTest, RefusedRemovalKeepsTheRecordAndItsLiveLink) {
    FakeClock clock;
    TraceCapture trace;
    int daemon = 0;
    Double* d = add(HS_CLIENT, 0, &daemon);
    cm().registerCimClientDaemon(daemon);
    KelConnectionRecord* record = kelRecord(5, "7040-681*0123456");
    KelClient* link = new KelClient(cm(), record, false, gc());
    int number = cm().addClient(link, 5);
    // Record and link have to refer to each other as they would after a real connect. The
    // constructor only received the record, so the number is filled in here once addClient has
    // assigned it.
    record->client_number = number;
    record->connection_state = JNX_AUTHENTICATION_PENDING;
    // The record has an mtms, so the plain removal ends in 1013 as in the table, but here a link
    // exists that is still authenticating and cannot send a disconnect.
    Message* m = request(HS_KEL_MAJOR, 0x69, 5, {2, 0, 0, 0});
    EXPECT_TRUE(cm().buildResetKelConnectionResponse(m));
    EXPECT_EQ(m->hsGetMajorOpcode(), 0xB0);
    EXPECT_EQ(payloadOf(m), word(1013));
    delete m;
    ASSERT_EQ(d->received.size(), 1u);
    EXPECT_EQ(le16(d->received[0].payload, 10), 0xFFFE);
    EXPECT_TRUE(trace.contains("KZTVCLMF: sendDisconnect returned false"));
    Timer now(0);
    // Records to be removed are dropped in later timer passes, not only inside the request. Two
    // passes show that the refused removal left no such mark behind: record, link and state are
    // all unchanged.
    HsMain::checkConnectionTimers(now, KEL_CLIENT);
    HsMain::checkConnectionTimers(now, KEL_CLIENT);
    EXPECT_TRUE(listed(record));
    EXPECT_EQ(record->connection_state, JNX_AUTHENTICATION_PENDING);
    EXPECT_EQ(cm().getClientPtr(number), link);
    EXPECT_EQ(link->getConnectionRecord(), record);
}

TEST_F(CmRequestsTest, ResetOfALiveLinkDeletesItAndRearmsTheRecord) {
    FakeClock clock;
    TraceCapture trace;
    KelConnectionRecord* record = kelRecord(5, "7040-681*0123456");
    KelClient* link = new KelClient(cm(), record, false, gc());
    int number = cm().addClient(link, 5);
    record->client_number = number;
    record->connection_state = JNX_AUTHENTICATION_PENDING;
    Message* m = request(HS_KEL_MAJOR, 0x69, 5, {1, 0, 0, 0});
    EXPECT_TRUE(cm().buildResetKelConnectionResponse(m));
    EXPECT_EQ(m->hsGetMajorOpcode(), 0x50);
    EXPECT_EQ(m->hsGetMinorOpcode(), 0x6A);
    delete m;
    // The link is deleted before the call returns, with no timer pass in between, so its number
    // and the link pointer are unusable from here on.
    EXPECT_THROW(cm().getClientPtr(number), ClientNotFoundException);
    EXPECT_TRUE(listed(record));
    EXPECT_EQ(record->client_number, 0);
    // Force removal of the same device, now without a link.
    m = request(HS_KEL_MAJOR, 0x69, 5, {3});
    EXPECT_TRUE(cm().buildResetKelConnectionResponse(m));
    EXPECT_EQ(m->hsGetMinorOpcode(), 0x6A);
    delete m;
    EXPECT_FALSE(listed(record));
}

TEST_F(CmRequestsTest, TemporaryDisconnectOfAllLinksIsKeptByTheMainObject) {
    KelConnectionRecord* record = kelRecord(5);
    record->connection_state = LINE_DOWN;
    add(ZK_RLD_CLIENT, 6);
    Message* m = request(HS_KEL_MAJOR, KEL_TEMP_DISCONNECT_ALL_KELS_REQUEST, 0);
    cm().temporarilyDisconnectAllKels(m);
    // The main object keeps the message itself, not a copy, so the test must not delete it.
    EXPECT_EQ(HsMain::s_hs_temporary_disconnect_msg, m);
    EXPECT_EQ(record->connection_state, TEMPORARILY_DISCONNECTED_STATE);
}

// ---------------------------------------------------------------- queries

TEST_F(CmRequestsTest, QueryTable) {
    // All three records share one address and differ in vport and management type, so the list
    // queries have something to filter and the lookup by address has to choose.
    kelRecord(3);
    kelRecord(5);
    kelRecord(7, "", NETWORK_MANAGEMENT);
    struct Case {
        const char* name;
        uint8_t minor;
        Bytes payload;
        uint8_t want_minor;
        Bytes want_payload;
    };
    const Case cases[] = {
        {"service processors, 2-byte payload: partition management", 0x20, {1, 0}, 0x21, cat(word(3), word(5))},
        {"service processors, no payload", 0x20, {}, 0x21, cat(word(3), word(5))},
        {"service processors, network management", 0x20, word(1), 0x21, word(7)},
        {"service processors, type 2", 0x20, word(2), 0x22, word(1010)},
        {"power controllers", 0x11, word(5), 0x12, {}},
        {"wtns", 0x14, word(5), 0x15, {}},
        {"running mode", 0x40, {}, 0x41, word(1)},
        {"device by address", 0x43, word(0x7F000001), 0x44, {3, 0, 0, 0, 0x00, 0x80}},
        {"power controller by address", 0x43, word(0x7F000002), 0x44, {9, 0, 0, 0, 0x00, 0x80}},
    };
    rlqRecord(9);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Message* m = request(HS_QUERY, c.minor, 0x4003, c.payload);
        // Each builder rewrites the request into its answer in place, so the checks below read the
        // same object that was passed in.
        switch (c.minor) {
        case 0x20: cm().buildQueryKelResponse(m); break;
        case 0x11: cm().buildQueryRldResponse(m); break;
        case 0x14: cm().buildQueryWtnResponse(m); break;
        case 0x40: cm().buildVEVModeResponse(m); break;
        case 0x43: cm().buildKelRlqResponse(m); break;
        }
        EXPECT_EQ(m->hsGetHdrPtr()->bop, HS_BOP);
        EXPECT_EQ(m->hsGetMajorOpcode(), HS_QUERY);
        EXPECT_EQ(m->hsGetMinorOpcode(), c.want_minor);
        EXPECT_EQ(payloadOf(m), c.want_payload);
        EXPECT_EQ(m->hsGetHdrPtr()->length, c.want_payload.size());
        EXPECT_EQ(m->header_len, 30);
        EXPECT_EQ(m->hsGetVport(), 0x4003u);
        // The last correlator byte was set to 0x40 + 15, so 0x4F shows that the whole field was
        // kept up to its end.
        EXPECT_EQ(m->hsGetHdrPtr()->corr[15], 0x4F);
        delete m;
    }
    Message* m = request(HS_QUERY, 0x43, 0, word(0x0A0A0A0A));
    // The failing minor 0x45 is already in the message when the exception leaves the builder. The
    // caller still owns the message and has to free it.
    EXPECT_THROW(cm().buildKelRlqResponse(m), ClientNotFoundException);
    EXPECT_EQ(m->hsGetMinorOpcode(), 0x45);
    delete m;
    m = request(HS_QUERY, 0x43, 0, {1, 0});  // the address word is missing: no device has address 0
    EXPECT_THROW(cm().buildKelRlqResponse(m), ClientNotFoundException);
    delete m;
}

TEST_F(CmRequestsTest, DeviceDataAnswers) {
    KelConnectionRecord* kel = kelRecord(3);
    // The request below asks for vport 4, which is only this record's stream vport. The answer
    // must still describe the device with vport 3, as the closing 3 in "0-0*3" shows.
    kel->stream_vport = 4;
    rlqRecord(9);
    Message* m = request(HS_QUERY, 0x23, 4);
    cm().buildKelDataResponse(m);
    Bytes p = payloadOf(m);
    EXPECT_EQ(m->hsGetMinorOpcode(), 0x24);
    EXPECT_EQ(m->hsGetHdrPtr()->length, p.size());
    ASSERT_GE(p.size(), 36u);
    // The leading length covers the part up to the second string: 26 bytes plus 10 for the address
    // with its NUL is 36. The address starts at offset 24 and its size, 10, stands at offset 22.
    EXPECT_EQ(le16(p, 0), 36);
    EXPECT_EQ(le16(p, 10), 0x8000);
    EXPECT_EQ(le16(p, 22), 10);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.data() + 24)), "127.0.0.1");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.data() + 36)), "0-0*3");
    delete m;
    m = request(HS_QUERY, 0x38, 9);
    cm().buildRlqDataResponse(m);
    EXPECT_EQ(m->hsGetMinorOpcode(), 0x39);
    p = payloadOf(m);
    ASSERT_GE(p.size(), 36u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.data() + 24)), "127.0.0.2");
    EXPECT_EQ(le16(p, 16), 0xFFFF);
    delete m;
    // No record has this number as vport or stream vport. Both data builders report this by
    // exception and leave the message to the caller.
    m = request(HS_QUERY, 0x23, 77);
    EXPECT_THROW(cm().buildKelDataResponse(m), ClientNotFoundException);
    delete m;
    m = request(HS_QUERY, 0x38, 77);
    EXPECT_THROW(cm().buildRlqDataResponse(m), ClientNotFoundException);
    delete m;
}

// ---------------------------------------------------------------- switches

TEST_F(CmRequestsTest, SwitchTable) {
    int listener = 0, wider = 0;
    Double* l = add(HS_CLIENT, 0, &listener);
    Double* w = add(HS_CLIENT, 0, &wider);
    registration(local(), listener, 0x80000);
    // Contains the wanted bit plus another one. Unlike sendAsyncToClients, where sharing a bit is
    // enough, the switch async must not reach this client, which is checked after the loop.
    registration(local(), wider, 0x80001);
    struct Step {
        uint8_t minor;
        uint32_t address;
        uint8_t want_minor;
        Bytes want_payload;
        int async_minor;  // 0: none
    };
    // The steps build on each other and must keep their order. Two switches are added; adding the
    // first again gives 1017, removing an unknown one gives 1018, and removing 0x0A000001 leaves
    // only 0x0A000002 for the query after the loop.
    const Step steps[] = {
        {0x01, 0x0A000002, 0x02, word(0x0A000002), 0x90}, {0x01, 0x0A000001, 0x02, word(0x0A000001), 0x90},
        {0x01, 0x0A000002, 0x03, word(1017), 0},          {0x04, 0x0A000009, 0x06, word(1018), 0},
        {0x04, 0x0A000001, 0x05, word(0x0A000001), 0x91},
    };
    size_t heard = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(int(s.minor));
        Message* m = request(HS_IB_MAJOR, s.minor, 0, word(s.address));
        // A header length that differs from the expected 30, so the check below fails unless the
        // builder really sets it.
        m->header_len = 60;
        // Two messages result: m becomes the answer and stays with the caller, and a separate
        // async announces the change. A refused step changes nothing, so its async is null.
        Message* async = s.minor == 0x01 ? cm().addIBSwitch(m) : cm().removeIBSwitch(m);
        EXPECT_EQ(m->hsGetMajorOpcode(), HS_IB_MAJOR);
        EXPECT_EQ(m->hsGetMinorOpcode(), s.want_minor);
        EXPECT_EQ(payloadOf(m), s.want_payload);
        EXPECT_EQ(m->hsGetHdrPtr()->length, 4);
        EXPECT_EQ(m->header_len, 30);
        EXPECT_EQ(m->getMessageType(), HS_RESPONSE_MSG);
        delete m;
        if (s.async_minor == 0) {
            EXPECT_EQ(async, nullptr);
            continue;
        }
        ASSERT_NE(async, nullptr);
        EXPECT_EQ(async->hsGetMajorOpcode(), 0xA0);
        EXPECT_EQ(async->hsGetMinorOpcode(), s.async_minor);
        EXPECT_EQ(payloadOf(async), word(s.address));
        // Hands the async over, so it is not deleted here, unlike the ones further down that are
        // never sent.
        cm().sendIBSwitchAsync(async);
        ++heard;
        ASSERT_EQ(l->received.size(), heard);
        EXPECT_EQ(l->received.back().minor(), s.async_minor);
    }
    EXPECT_TRUE(w->received.empty());
    Message* q = request(HS_QUERY, 0x3B, 0);
    cm().buildQueryIBSwitch(q);
    EXPECT_EQ(q->hsGetMinorOpcode(), 0x3C);
    EXPECT_EQ(payloadOf(q), word(0x0A000002));
    delete q;
    // The returned async is deleted unsent, while the assignment inside the call keeps the request
    // reachable so that it can be freed on the next line.
    delete cm().addIBSwitch(q = request(HS_IB_MAJOR, 1, 0, word(0x01000000)));
    delete q;
    delete cm().addIBSwitch(q = request(HS_IB_MAJOR, 1, 0, word(0x0B000000)));
    delete q;
    q = request(HS_QUERY, 0x3B, 0);
    cm().buildQueryIBSwitch(q);
    // Sorted by numeric address, not by time of adding: 0x01000000 came after 0x0A000002 but is
    // listed first. Comparing the encoded bytes would instead put 0x0B000000 ahead of 0x0A000002.
    EXPECT_EQ(payloadOf(q), cat(cat(word(0x01000000), word(0x0A000002)), word(0x0B000000)));
    delete q;
}

// ---------------------------------------------------------------- queued and refused requests

TEST_F(CmRequestsTest, QueuedRequestsComeOutInOrder) {
    Message* a = request(HS_KEL_MAJOR, KEL_ADD_CONNECTION_REQUEST, 0);
    Message* b = request(HS_KEL_MAJOR, KEL_SET_PLATFORM_PWD_REQUEST, 0);
    Message* c = request(HS_KEL_MAJOR, KEL_ADD_CONNECTION_REQUEST, 1);
    // False means there is no answer yet: the message waits in the manager's queue for the main
    // object and belongs to the manager until it is fetched. Both kinds of request share one
    // queue, so they come out in the order they went in.
    EXPECT_FALSE(cm().buildAddKelResponse(a));
    EXPECT_FALSE(cm().buildSetKelPlatformPasswordResponse(b));
    EXPECT_FALSE(cm().buildAddKelResponse(c));
    EXPECT_EQ(cm().getNextHsMainMessage(), a);
    EXPECT_EQ(cm().getNextHsMainMessage(), b);
    EXPECT_EQ(cm().getNextHsMainMessage(), c);
    // An empty queue gives null and does not wait.
    EXPECT_EQ(cm().getNextHsMainMessage(), nullptr);
    delete a;
    delete b;
    // Left queued: the manager frees it.
    EXPECT_FALSE(cm().buildAddKelResponse(c));
}

TEST_F(CmRequestsTest, ChangePasswordIsRefused) {
    // The 40-byte payload and the odd header length set below both have to be replaced: the answer
    // has 4 payload bytes and a 30-byte header.
    Message* m = request(HS_KEL_MAJOR, KEL_CHANGE_PASSWORD_REQUEST, 3, Bytes(40, 's'));
    m->header_len = 54;
    // Answered at once and without any record for vport 3. The refusal uses major 0x50 with a
    // payload of FF bytes, not the 0xB0 form of the reset requests.
    EXPECT_TRUE(cm().buildChangeKelPasswordResponse(m));
    EXPECT_EQ(m->hsGetMajorOpcode(), 0x50);
    EXPECT_EQ(m->hsGetMinorOpcode(), 0x68);
    EXPECT_EQ(payloadOf(m), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(m->hsGetHdrPtr()->length, 4);
    EXPECT_EQ(m->header_len, 30);
    EXPECT_EQ(m->hsGetVport(), 3u);
    delete m;
}

TEST_F(CmRequestsTest, DefaultPasswordNeverReachesTheLogOrTheDump) {
    TempDir dir;
    TraceCapture trace;
    const std::string secret = HS_DEFAULT_LOCAL_PWD;
    EXPECT_EQ(cm().getDefaultLocalPWD(), secret);
    EXPECT_EQ(secret, "mof592");
    cm().setDomainPWD("dompw");
    EXPECT_EQ(cm().getDomainPWD(), "dompw");
    cm().setVEVPlatform(ON_QRV);
    EXPECT_EQ(cm().getVEVPlatform(), static_cast<uint32_t>(ON_QRV));
    cm().setKorvRunGlobalScope(true);
    EXPECT_TRUE(cm().korvRunGlobalScope());
    KelConnectionRecord* r = kelRecord(5, "M*1");
    r->authtok = secret;
    int daemon = 0;
    add(HS_CLIENT, 0, &daemon);
    cm().registerCimClientDaemon(daemon);
    // The mtms makes this removal fail, so it produces trace output and an async while the record
    // holding the password stays alive for the dump below.
    Message* m = request(HS_KEL_MAJOR, 0x69, 5, {2});
    cm().buildResetKelConnectionResponse(m);
    delete m;
    std::string path = dir.path() + "/dump";
    FILE* out = fopen(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    cm().dumpState(out);
    r->dumpState(out);
    // Closing the file writes out the buffered text. Reading it earlier could miss part of the
    // dump and let the search pass for the wrong reason.
    fclose(out);
    EXPECT_EQ(readFile(path).find(secret), std::string::npos);
    EXPECT_EQ(trace.text().find(secret), std::string::npos);
}

// ---------------------------------------------------------------- against a live link

class CmLiveLinkTest : public KelLinkTest {};

TEST_F(CmLiveLinkTest, EventHandlerResetAndRemoveOnALiveLink) {
    FakeServiceProcessor sp(61);
    KelConnectionRecord* r = addRecord(sp, 3);
    ASSERT_TRUE(reach(r, LINE_UP));
    ClientManager& cm = manager();
    int me = client_->getClientNumber();
    uint32_t own = HsMain::getInstance()->getGlobalConfig().getLocalIpAddress();
    cm.hsRegistrationRequest(request(HS_REGISTER, 0x3A, 3), me, own);
    ASSERT_EQ(client_->received.size(), 1u);
    EXPECT_EQ(client_->received[0].minor(), 0x3B);

    // Reset: answered at once, the link is gone and the record waits for its reconnect.
    int first_link = r->client_number;
    Message* m = request(HS_KEL_MAJOR, 0x69, 3, {1, 0, 0, 0});
    EXPECT_TRUE(cm.buildResetKelConnectionResponse(m));
    EXPECT_EQ(m->hsGetMajorOpcode(), 0x50);
    EXPECT_EQ(m->hsGetMinorOpcode(), 0x6A);
    delete m;
    EXPECT_THROW(cm.getClientPtr(first_link), ClientNotFoundException);
    EXPECT_EQ(r->client_number, 0);
    // Differs from the table's reset without a link, which leaves the record in LINE_DOWN. Here a
    // live link was taken down at the user's request.
    EXPECT_EQ(r->connection_state, RESET_REQUESTED_BY_USER);
    EXPECT_TRUE(r->alarm.isTimerSet());
    EXPECT_GT(r->alarm.getMillisecondsUntilTimerExpires(), 0);
    // The division drops the fraction, so one second is added to get past the alarm: 1500 ms gives
    // 1 + 1 = 2 seconds.
    clock_->advance(r->alarm.getMillisecondsUntilTimerExpires() / 1000 + 1);
    ASSERT_TRUE(reach(r, LINE_UP));
    EXPECT_NE(r->client_number, first_link);

    // Remove of an up link: the link keeps the request and answers it itself.
    m = request(HS_KEL_MAJOR, 0x69, 3, {2, 0, 0, 0});
    // The link answers later by itself, so it has to know which client asked.
    m->setSourceClient(static_cast<uint32_t>(me));
    // False: the link has taken over the request, so the test neither reads nor deletes it from
    // here on. The answer arrives only once the disconnect has gone through, hence the pumping
    // below.
    EXPECT_FALSE(cm.buildResetKelConnectionResponse(m));
    EXPECT_EQ(r->connection_state, DISCONNECT_PENDING);
    ASSERT_TRUE(pumpUntil([&]() { return client_->received.size() >= 2; }));
    EXPECT_EQ(client_->received[1].major(), 0x50);
    EXPECT_EQ(client_->received[1].minor(), 0x6A);
    // The next connection steps drop the removed record (compared by address only).
    EXPECT_TRUE(pumpUntil([&]() {
        const auto& list = HsMain::s_kelConnectList;
        return std::find(list.begin(), list.end(), r) == list.end();
    }));
}
