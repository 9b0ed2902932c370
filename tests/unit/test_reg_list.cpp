// The registration list shared with the peers: ranking, caps and duplicates,
// the quorum and its no-quorum records, master lists and their timers, the
// announcements to peer links, cleanup, and walks that the deliveries change.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ClientManager.h"
#include "FakeClock.h"
#include "GlobalConfig.h"
#include "HsClient.h"
#include "HsException.h"
#include "HsMain.h"
#include "HsTestClient.h"
#include "Message.h"
#include "PeerRecords.h"
#include "RecordingClient.h"
#include "TraceCapture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The fixture registers this as the local address, so a record whose hs_address is kOwn belongs to
// this console. On the wire it reads 05 00 00 0A.
constexpr uint32_t kOwn = 0x0A000005;  // 10.0.0.5

// A local client or, with type ZK_KVO_PEER, a peer link. A local one that
// registered withdraws its records when it goes, as a local client link does.
class Sink : public RecordingClient {
public:
    // The configuration is held by reference because the destructor calls back into it, so it must
    // outlive the sink.
    Sink(ClientType type, GlobalConfig& config) : gc(config) { setClientType(type); }
    // Deleting a client through the manager runs this, which is how the tests end a link. on_end
    // comes first and reports a peer link as down; a registered local client then withdraws its
    // records by client number, which is still valid here because the base class part is destroyed
    // later.
    ~Sink() override {
        if (on_end) on_end();
        if (withdraws) gc.localRegDown(static_cast<uint32_t>(client_number));
    }
    // A forced failure throws before anything is stored, so a failed write shows up neither in
    // received nor in trailers. The flag is cleared first, so only one write fails.
    void sendMessage(Message* msg) override {
        if (fail_next) {
            fail_next = false;
            throw IoException("gone");
        }
        // Stored just before the base class records the message, so trailers[i] belongs to
        // received[i].
        trailers.emplace_back(msg->trailer, msg->trailer + msg->trailer_len);
        RecordingClient::sendMessage(msg);
        if (on_delivery) {
            // The hook is copied out and cleared before it runs, because it may cause another
            // message to this same sink. Left in place it would run again for that nested
            // delivery.
            auto step = on_delivery;
            on_delivery = nullptr;
            step();
        }
    }
    // Messages received with this minor.
    std::vector<ReceivedMessage> with(uint8_t minor) const {
        // The result holds copies in arrival order, so it stays usable after the sink is cleared
        // or gets more messages.
        std::vector<ReceivedMessage> out;
        for (const ReceivedMessage& r : received)
            if (r.minor() == minor) out.push_back(r);
        return out;
    }
    // Both vectors are emptied together to keep their indexes paired.
    void clear() {
        received.clear();
        trailers.clear();
    }
    GlobalConfig& gc;
    // Set by registered() only. Peer links and plain local clients keep it false and withdraw
    // nothing when they end.
    bool withdraws = false;
    // One shot: the next sendMessage() throws IoException as a broken link would.
    bool fail_next = false;
    // One shot: runs inside the next successful delivery, after the message has been recorded, so
    // a test can change the client table or the list in the middle of a walk.
    std::function<void()> on_delivery;
    // Runs at the start of the destructor; link() uses it to report the peer as down.
    std::function<void()> on_end;
    std::vector<Bytes> trailers;
};

// The arguments come in the order in which an announcement carries them, six 4-byte values making
// 24 bytes: console address, client id, IP address, seconds, microseconds, mask.
RegListRecord record(uint32_t hs, uint32_t client, uint32_t ip, int32_t sec, int32_t usec, uint32_t mask) {
    RegListRecord r;
    r.hs_address = hs;
    r.client_id = client;
    r.ip_address = ip;
    r.start_time = {sec, usec};
    r.reg_mask = mask;
    return r;
}

// Low byte first whatever the host order: 0x0A010203 becomes 03 02 01 0A.
Bytes le(uint32_t v) { return Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A 12-byte master list entry.
Bytes entry(uint32_t ip, uint32_t sec, uint32_t usec) { return cat({le(ip), le(sec), le(usec)}); }

// The peer trailer of an asynchronous message for a mask.
Bytes trailer(uint32_t mask) {
    // The 24 bytes are zero except for byte 0 and the mask at offset 4, which is copied in host
    // byte order.
    Bytes t(24, 0);
    t[0] = 19;
    memcpy(t.data() + 4, &mask, 4);
    return t;
}

// A REG_PVB request as a local client sends it.
Message* request(uint8_t minor = 0x31) {
    // The caller owns the message and deletes it after localRegUp(), which does not keep or alter
    // it. The payload stays empty because the registration itself is passed as a separate record.
    Message* m = new Message();
    HsHeader* h = m->hsGetHdrPtr();
    memset(h, 0, HS_HEADER_SIZE);
    h->bop = HS_BOP;
    h->major = HS_REGISTER;
    h->minor = minor;
    h->vport = 0x4003;
    // A recognizable correlator, 0x60, 0x61 and so on, lets a test prove that an answer carries
    // the one of the request.
    for (size_t i = 0; i < HS_CORRELATOR_SIZE; ++i) h->corr[i] = static_cast<uint8_t>(0x60 + i);
    m->header_len = static_cast<int>(HS_HEADER_SIZE);
    m->payload_len = 0;
    return m;
}

// Fixture around the HsMain singleton. Sinks are created with new and handed to the client
// manager; the tests keep raw pointers to them but never delete them directly, so a pointer is
// stale once its client is deleted or fresh() has run.
class RegListTest : public ::testing::Test {
protected:
    void SetUp() override { fresh(); }
    void TearDown() override {
        // The hooks of a test see its own locals only.
        gc().setRegListUpdateHook(nullptr);
        // The reset comes after the hook is cleared: clients that end here may still withdraw
        // records, and the resulting list update would call a hook whose captured variables are
        // gone.
        resetLinkWorld();
    }
    // Also called between the cases of a table, so that no record, peer or quorum state leaks from
    // one case to the next. The instance is fetched again after the reset, and the own address
    // must be set before anything registers.
    void fresh() {
        resetLinkWorld();
        main_ = HsMain::getInstance();
        gc().localAddressUpdate(kOwn, "10.0.0.5");
    }
    ClientManager& cm() { return main_->getClientManager(); }
    GlobalConfig& gc() { return main_->getGlobalConfig(); }

    // Adds a client without registering it. The number from addClient() doubles as the client_id
    // of the records made for it.
    Sink* local(int* number = nullptr) {
        Sink* s = new Sink(HS_CLIENT, gc());
        int n = cm().addClient(s);
        if (number != nullptr) *number = n;
        return s;
    }
    // Registers a new local client as a local list registration does.
    Sink* registered(uint32_t ip, int32_t sec, uint32_t mask, int* number = nullptr) {
        // The client is added first because the record needs its number. The record's hs_address
        // of 0 is a placeholder: localRegUp() puts in the own address.
        int n = 0;
        Sink* s = local(&n);
        s->withdraws = true;
        // The request is a REG_PVB even for an EL mask. The answer's minor follows the mask, so an
        // EL master still gets 0x38.
        Message* req = request();
        gc().localRegUp(req, record(0, static_cast<uint32_t>(n), ip, sec, 0, mask));
        delete req;
        if (number != nullptr) *number = n;
        return s;
    }
    // Peers 10.0.0.9, 10.0.0.10, ... configured.
    void configure(int peers) {
        GlobalConfig::PeerList config;
        // Peer i has address 0x0A000009 + i, the same formula link() uses, so a linked index must
        // be below the configured count.
        for (int i = 0; i < peers; ++i) config.push_back(configuredPeer(0x0A000009 + static_cast<uint32_t>(i)));
        gc().addNewPeers(config);
    }
    // Links the i-th configured peer; its link ends as a peer link does.
    Sink* link(int i, int* number = nullptr) {
        // The number must be known before globalPeerUp() can tie the link to its peer record.
        // on_end captures the fixture, which works because TearDown() resets the world while the
        // fixture still exists.
        Sink* s = new Sink(ZK_KVO_PEER, gc());
        int n = cm().addClient(s);
        s->on_end = [this, n]() { gc().globalPeerDown(static_cast<uint32_t>(n)); };
        gc().globalPeerUp(static_cast<uint32_t>(n), 0x0A000009 + static_cast<uint32_t>(i),
                          GlobalConfig::INBOUND_CONNECTION);
        // Drops what the link-up itself announced, so tests see later messages only. A test of the
        // link-up sequence has to build its sink by hand.
        s->clear();
        if (number != nullptr) *number = n;
        return s;
    }
    // Looks by console and client only, so a client registered with two addresses matches through
    // either record. With kOwn, client 1 is the PVB no-quorum record and client 2 the EL one.
    bool hasRecord(uint32_t hs, uint32_t client) {
        for (const RegListRecord& r : gc().getRegList())
            if (r.hs_address == hs && r.client_id == client) return true;
        return false;
    }
    static Bytes payloadOf(const Message* m) { return Bytes(m->payload, m->payload + m->payload_len); }
    static uint32_t clientOf(const ReceivedMessage& m) {
        // The client id sits at offset 4 of an announced record, after the console address. A
        // payload shorter than 8 bytes gives 0 instead of being read past its end.
        uint32_t v = 0;
        if (m.payload.size() >= 8) memcpy(&v, m.payload.data() + 4, 4);
        return v;
    }
    HsMain* main_ = nullptr;
};

}  // namespace

TEST_F(RegListTest, RecordsAreRankedByStartTime) {
    struct Case {
        const char* name;
        std::vector<std::pair<int32_t, int32_t>> times;  // inserted in this order, client = index
        std::vector<uint32_t> want;                     // clients in list order
    };
    // First row traced: clients 0 to 3 arrive with 5.0, 3.2, 3.1 and 5.0. Sorted by seconds, then
    // microseconds, that is client 2, 1, 0, 3; client 3 stays behind client 0 because a tie goes
    // after the earlier arrival.
    const Case cases[] = {
        {"equal times keep their arrival", {{5, 0}, {3, 2}, {3, 1}, {5, 0}}, {2, 1, 0, 3}},
        {"a negative second sorts first", {{3, 0}, {-1, 500000}, {0, 5}}, {1, 2, 0}},
        {"microseconds after seconds", {{7, 9}, {7, 2}, {6, 999999}}, {2, 1, 0}},
        {"the no-quorum time 0.0 goes before real ones", {{0, 500}, {2, 0}, {0, 0}}, {2, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        // Every record gets its own address and no master bit, so neither the duplicate rule nor
        // the cap of 32 can interfere with the ranking.
        for (size_t i = 0; i < c.times.size(); ++i)
            gc().insertRegistration(record(kOwn, static_cast<uint32_t>(i), 0x0B000000 + static_cast<uint32_t>(i),
                                           c.times[i].first, c.times[i].second, HS_PVB_VPORTS));
        std::vector<uint32_t> order;
        for (const RegListRecord& r : gc().getRegList()) order.push_back(r.client_id);
        EXPECT_EQ(order, c.want);
    }
}

TEST_F(RegListTest, CapsDuplicatesAndMerges) {
    // OK covers a new record as well as a merge into an existing one; want_records tells the two
    // apart.
    enum Outcome { OK, DUP, MAX };
    struct Insert {
        uint32_t hs, client, ip, mask;
        Outcome want;
    };
    struct Case {
        const char* name;
        uint32_t fill;  // 32 masters of 10.0.0.7 with this bit put in first, or none
        std::vector<Insert> rows;
        size_t want_records;
        uint32_t want_pvb, want_el;
    };
    const uint32_t other = 0x0A000007;
    // A merge needs the same console, client and address. A duplicate is the same address held by
    // another client or console with the same master bit. The cap is tested before the merge: with
    // 32 masters, client 5 registering again with the master bit is refused although it would add
    // no record, while without the bit it merges. PVB and EL masters are counted apart, so one
    // address may hold one of each.
    const Case cases[] = {
        {"the 33rd master", HS_PVB_MASTER, {{kOwn, 99, 0x0C000001, HS_PVB_MASTER, MAX}}, 32, 32, 0},
        {"the 33rd EL master, by the EL list", HS_EL_MASTER, {{kOwn, 99, 0x0C000001, HS_EL_LIST, MAX}}, 32, 0, 32},
        {"one of 32 masters again with the bit", HS_PVB_MASTER, {{other, 5, 0x0B000005, HS_PVB_MASTER, MAX}}, 32, 32,
         0},
        {"one of 32 masters again without it", HS_PVB_MASTER, {{other, 5, 0x0B000005, HS_ZK_ADAPTER, OK}}, 32, 32, 0},
        {"PVB list then mask 0x40000: one record",
         0,
         {{kOwn, 11, 0x0A010203, HS_PVB_LIST, OK}, {kOwn, 11, 0x0A010203, HS_TRAZ_LISTEN, OK}},
         1,
         1,
         0},
        {"the same master twice counts once",
         0,
         {{kOwn, 11, 0x0A010203, HS_PVB_LIST, OK}, {kOwn, 11, 0x0A010203, HS_PVB_MASTER, OK}},
         1,
         1,
         0},
        {"another client, same address, both PVB masters",
         0,
         {{kOwn, 11, 0x0A010203, HS_PVB_MASTER, OK}, {kOwn, 12, 0x0A010203, HS_PVB_LIST, DUP}},
         1,
         1,
         0},
        {"another console, same address, both EL masters",
         0,
         {{kOwn, 11, 0x0A010203, HS_EL_LIST, OK}, {other, 11, 0x0A010203, HS_EL_MASTER, DUP}},
         1,
         0,
         1},
        {"same address without master bits",
         0,
         {{kOwn, 11, 0x0A010203, HS_PVB_VPORTS, OK}, {other, 12, 0x0A010203, HS_PVB_VPORTS, OK}},
         2,
         0,
         0},
        {"same address, one PVB and one EL master",
         0,
         {{kOwn, 11, 0x0A010203, HS_PVB_MASTER, OK}, {kOwn, 12, 0x0A010203, HS_EL_MASTER, OK}},
         2,
         1,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        // The fill uses addresses from 0x0B000000 up, one for each client, so the 32 masters are
        // no duplicates of each other. A fill of 0 skips the loop.
        for (uint32_t i = 0; c.fill != 0 && i < 32; ++i)
            gc().insertRegistration(record(other, i, 0x0B000000 + i, 10, 0, c.fill));
        for (const Insert& r : c.rows) {
            // A new capture for each insert, so a trace match can only come from this row.
            TraceCapture trace;
            Outcome got = OK;
            try {
                gc().insertRegistration(record(r.hs, r.client, r.ip, 20, 0, r.mask));
            } catch (RegDupException&) {
                got = DUP;
                EXPECT_TRUE(trace.contains("KZTVGLCD: insertRegistration() RegDupException"));
            } catch (RegMaxExceededException&) {
                got = MAX;
                EXPECT_TRUE(trace.contains("KZTVGLCD: insertRegistration() RegMaxExceededException"));
            }
            EXPECT_EQ(got, r.want) << std::hex << r.client << " " << r.mask;
        }
        // Also proves that a refused insert leaves the list and both counters as they were.
        EXPECT_EQ(gc().getRegList().size(), c.want_records);
        EXPECT_EQ(gc().getPvbRegs(), c.want_pvb);
        EXPECT_EQ(gc().getElRegs(), c.want_el);
    }
    // The merge keeps the first record's place and time and gains the bits.
    fresh();
    gc().insertRegistration(record(kOwn, 11, 0x0A010203, 20, 0, HS_PVB_LIST));
    gc().insertRegistration(record(kOwn, 11, 0x0A010203, 5, 0, HS_TRAZ_LISTEN));
    ASSERT_EQ(gc().getRegList().size(), 1u);
    // The mask is the OR of both inserts: the 0x40000 of the second joins the bits of the first.
    EXPECT_EQ(gc().getRegList().front().reg_mask, 0x43833u);
    // The second insert carried the earlier time 5, yet 20 stays, so registering again does not
    // move a client up the ranking.
    EXPECT_EQ(gc().getRegList().front().start_time.tv_sec, 20);
}

// Sends the refusals through a real connection: the exception of insertRegistration() has to come
// back as a negative answer whose minor is the request's plus 2, with the reason in the payload.
// 1008 stands for a duplicate, 1007 for a full list.
TEST_F(RegListTest, RefusedRegistrationsThroughTheDispatch) {
    struct Case {
        const char* name;
        uint8_t minor;
        uint32_t mask;    // for REG_MASK
        bool fill;        // 32 masters of another console first (else one holder of the address)
        uint8_t want_minor;
        uint32_t want_code;
    };
    const Case cases[] = {
        {"PVB duplicate", 0x31, 0, false, 0x33, 1008},
        {"EL duplicate", 0x37, 0, false, 0x39, 1008},
        {"mask duplicate", 0x40, HS_PVB_MASTER | HS_PVB_VPORTS, false, 0x42, 1008},
        {"PVB list full", 0x31, 0, true, 0x33, 1007},
        {"EL list full", 0x37, 0, true, 0x39, 1007},
        {"mask list full", 0x40, HS_EL_MASTER, true, 0x42, 1007},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalServerRig rig;
        rig.config().localAddressUpdate(kOwn, "10.0.0.5");
        // The records put in first must carry the master bit the request will ask for, otherwise
        // neither rule would apply. Minor 0x31 implies PVB and 0x37 EL; for 0x40 the mask decides.
        uint32_t bit = c.minor == 0x31 || (c.mask & HS_PVB_MASTER) ? HS_PVB_MASTER : HS_EL_MASTER;
        if (c.fill) {
            for (uint32_t i = 0; i < 32; ++i)
                rig.config().insertRegistration(record(0x0A000007, i, 0x0B000000 + i, 1, 0, bit));
        } else {
            // The same address that the request will register, held by another console, makes this
            // a duplicate. The fill above avoids that address, so there only the cap can refuse.
            rig.config().insertRegistration(record(0x0A000007, 3, 0x0A010203, 1, 0, bit));
        }
        int number = 0;
        HsTestClient client = rig.connectClient(&number);
        // Address, seconds and microseconds make 12 bytes. Only minor 0x40 appends a mask, giving
        // 16; the other two imply theirs.
        std::vector<uint8_t> payload = concat({le32(0x0A010203), le32(1000), le32(5)});
        if (c.minor == 0x40) payload = concat({payload, le32(c.mask)});
        HsFrame req = HsFrame::request(0x20, c.minor, 0x4003, payload);
        ASSERT_TRUE(client.send(req));
        rig.turn();
        HsFrame answer;
        ASSERT_TRUE(client.readFrame(answer, 1000));
        EXPECT_EQ(answer.major, 0x20);
        EXPECT_EQ(answer.minor, c.want_minor);
        EXPECT_EQ(answer.payload, le32(c.want_code));
        // The vport and the correlator are echoed, so the client can match the refusal to its
        // request.
        EXPECT_EQ(answer.vport, 0x4003u);
        EXPECT_EQ(memcmp(answer.corr, req.corr, 16), 0);
        EXPECT_EQ(rig.config().getRegList().size(), c.fill ? 32u : 1u);
        // Not registered: its end withdraws nothing.
        TraceCapture trace;
        client.close();
        // The server notices the close in a later turn, so up to five turns are allowed.
        for (int i = 0; i < 5 && rig.manager().clientCount() != 0; ++i) rig.turn(100);
        EXPECT_EQ(rig.manager().clientCount(), 0u);
        EXPECT_FALSE(trace.contains("localRegDown"));
    }
}

TEST_F(RegListTest, QuorumByConfiguredAndLinkedPeers) {
    struct Case {
        int configured, linked;
        bool quorum_bit;
        uint32_t master;  // the candidate's master bit
        GlobalConfig::QuorumStatus want;
    };
    using G = GlobalConfig;
    // This console counts itself, and a quorum is strictly more than half. {3, 1} is 2 of 4,
    // exactly half and not enough; {2, 1} is 2 of 3 and enough; {1, 0} is 1 of 2 and not. A
    // candidate without HS_QUORUM switches the check off whatever the links are.
    const Case cases[] = {
        {0, 0, true, HS_PVB_MASTER, G::QUORUM_AVAILABLE},    {0, 0, false, HS_PVB_MASTER, G::QUORUM_CHECK_DISABLED},
        {1, 0, true, HS_PVB_MASTER, G::QUORUM_UNAVAILABLE},  {1, 0, false, HS_PVB_MASTER, G::QUORUM_CHECK_DISABLED},
        {1, 1, true, HS_PVB_MASTER, G::QUORUM_AVAILABLE},    {1, 1, false, HS_PVB_MASTER, G::QUORUM_CHECK_DISABLED},
        {2, 0, true, HS_PVB_MASTER, G::QUORUM_UNAVAILABLE},  {2, 0, false, HS_PVB_MASTER, G::QUORUM_CHECK_DISABLED},
        {2, 1, true, HS_PVB_MASTER, G::QUORUM_AVAILABLE},    {2, 1, false, HS_PVB_MASTER, G::QUORUM_CHECK_DISABLED},
        {2, 2, true, HS_PVB_MASTER, G::QUORUM_AVAILABLE},    {2, 2, false, HS_PVB_MASTER, G::QUORUM_CHECK_DISABLED},
        {3, 1, true, HS_PVB_MASTER, G::QUORUM_UNAVAILABLE},  {3, 1, false, HS_PVB_MASTER, G::QUORUM_CHECK_DISABLED},
        {3, 2, true, HS_PVB_MASTER, G::QUORUM_AVAILABLE},    {1, 0, true, HS_EL_MASTER, G::QUORUM_UNAVAILABLE},
        {3, 1, true, HS_EL_MASTER, G::QUORUM_UNAVAILABLE},   {2, 1, true, HS_EL_MASTER, G::QUORUM_AVAILABLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.configured << " configured, " << c.linked << " linked"
                                          << (c.quorum_bit ? ", HS_QUORUM" : "")
                                          << (c.master == HS_EL_MASTER ? ", EL" : ", PVB"));
        fresh();
        configure(c.configured);
        std::vector<Sink*> links;
        // The links come up before the candidate registers, so they receive its announcement as a
        // live change and not as part of the link-up.
        for (int i = 0; i < c.linked; ++i) links.push_back(link(i));
        TraceCapture trace;
        Sink* candidate = registered(0x0A010203, 100, c.master | (c.quorum_bit ? HS_QUORUM : 0));
        bool pvb = c.master == HS_PVB_MASTER;
        uint32_t nq_id = pvb ? 1 : 2;
        EXPECT_EQ(pvb ? gc().getPvbQuorumStatus() : gc().getElQuorumStatus(), c.want);
        // The two lists keep separate states: a PVB candidate must leave the EL status disabled,
        // and the other way round.
        EXPECT_EQ(pvb ? gc().getElQuorumStatus() : gc().getPvbQuorumStatus(), GlobalConfig::QUORUM_CHECK_DISABLED);
        bool no_quorum = c.want == GlobalConfig::QUORUM_UNAVAILABLE;
        EXPECT_EQ(hasRecord(kOwn, nq_id), no_quorum);
        const std::string kind = pvb ? "pvb" : "el";
        EXPECT_TRUE(trace.contains("KZTVGLCD: updateQuorumStatus(), " + kind + "_quorum_status = " +
                                   GlobalConfig::quorumString(c.want)));
        if (c.quorum_bit) {
            // For three configured peers and one link this looks for "2/4 KVOs, there is no
            // quorum."
            EXPECT_TRUE(trace.contains(::testing::PrintToString(1 + c.linked) + "/" +
                                       ::testing::PrintToString(1 + c.configured) + " KVOs, there is " +
                                       (no_quorum ? "no quorum." : "a quorum.")));
        }
        if (no_quorum) {
            // The no-quorum record has the start time 0.0 and so ranks before the candidate's 100.
            EXPECT_EQ(gc().getRegList().front().client_id, nq_id);
            EXPECT_TRUE(trace.contains(std::string("KZTVGLCD: insertNoQuorum() ") + (pvb ? "PVB" : "EL") +
                                       " NO QUORUM record inserted."));
        }
        for (Sink* l : links) {
            // The no-quorum record is announced first, then the candidate.
            std::vector<ReceivedMessage> ups = l->with(0x78);
            ASSERT_EQ(ups.size(), no_quorum ? 2u : 1u);
            if (no_quorum) {
                // The no-quorum record goes out as an ordinary 24-byte record: own address, id 1
                // or 2, address 0xFFFFFFFF, then zero for the time and the mask.
                EXPECT_EQ(ups[0].payload, cat({le(kOwn), le(nq_id), le(0xFFFFFFFF), le(0), le(0), le(0)}));
            }
            EXPECT_TRUE(l->with(0x79).empty());
        }
        // The candidate's answer: the list, with the no-quorum prefix when there is no quorum.
        std::vector<ReceivedMessage> answers = candidate->with(pvb ? 0x32 : 0x38);
        ASSERT_EQ(answers.size(), 1u);
        // A list entry carries only the address and the start time, without the console or client
        // id.
        Bytes want_list = entry(0x0A010203, 100, 0);
        if (no_quorum) want_list = cat({entry(0xFFFFFFFF, 0, 0), want_list});
        EXPECT_EQ(answers[0].payload, want_list);
    }
}

TEST_F(RegListTest, LinkUpRemovesTheNoQuorumRecordBeforeAnnouncingRecords) {
    configure(1);
    // Gives the link-up something to send before the registrations, so their place after the
    // vports can be checked.
    gc().localVportUp(40, 0x4003, KEL_CLIENT, "");
    // With one configured peer and no link this is 1 of 2, so the registration brings in the
    // no-quorum record that the link-up must remove.
    registered(0x0A010203, 100, HS_PVB_LIST);
    ASSERT_TRUE(hasRecord(kOwn, 1));
    ASSERT_EQ(gc().getPvbQuorumStatus(), GlobalConfig::QUORUM_UNAVAILABLE);
    // Built by hand because link() clears the very messages this test looks at.
    Sink* s = new Sink(ZK_KVO_PEER, gc());
    int n = cm().addClient(s);
    gc().globalPeerUp(static_cast<uint32_t>(n), 0x0A000009, GlobalConfig::OUTBOUND_CONNECTION);
    EXPECT_FALSE(hasRecord(kOwn, 1));
    EXPECT_EQ(gc().getPvbQuorumStatus(), GlobalConfig::QUORUM_AVAILABLE);
    std::vector<int> minors;
    for (const ReceivedMessage& r : s->received) minors.push_back(r.minor());
    // Must be an ASSERT, since the indexes up to 3 below rely on it.
    ASSERT_GE(minors.size(), 4u);
    EXPECT_EQ(minors[0], 0x87);  // the vport
    EXPECT_EQ(minors[1], 0x79);  // the no-quorum record withdrawn
    EXPECT_EQ(s->received[1].payload, cat({le(kOwn), le(1), le(0xFFFFFFFF), le(0), le(0), le(0)}));
    EXPECT_EQ(minors[2], 0x78);  // the candidate, and no no-quorum record after it
    for (const ReceivedMessage& up : s->with(0x78)) EXPECT_NE(clientOf(up), 1u);
    // Exactly one record is announced, the candidate's. Had the no-quorum record still been in the
    // list when the records were walked, the new peer would have got it again after its
    // withdrawal.
    EXPECT_EQ(s->with(0x78).size(), 1u);
    EXPECT_EQ(minors[3], 0x80);
}

TEST_F(RegListTest, QuorumLossSchedulesALocalListAfterFifteenSeconds) {
    FakeClock clock(5000);
    // Two links of three peers give 3 of 4, a quorum. Losing one leaves 2 of 4, which is no longer
    // more than half.
    configure(3);
    int a_number = 0;
    Sink* a = link(0, &a_number);
    Sink* b = link(1);
    Sink* candidate = registered(0x0A010203, 100, HS_PVB_LIST);
    ASSERT_EQ(gc().getPvbQuorumStatus(), GlobalConfig::QUORUM_AVAILABLE);
    a->clear();
    b->clear();
    candidate->clear();
    cm().deleteClient(a_number);  // its end reports the link down
    EXPECT_EQ(gc().getPvbQuorumStatus(), GlobalConfig::QUORUM_UNAVAILABLE);
    EXPECT_TRUE(hasRecord(kOwn, 1));
    EXPECT_EQ(b->with(0x78).size(), 1u);  // the no-quorum record, at once
    clock.advance(14);
    // checkTimers() is given the time, so a new Timer is made after each advance of the clock.
    Timer now(0);
    gc().checkTimers(now);
    EXPECT_TRUE(candidate->with(0x76).empty());
    clock.advance(1);
    Timer later(0);
    gc().checkTimers(later);
    std::vector<ReceivedMessage> lists = candidate->with(0x76);
    ASSERT_EQ(lists.size(), 1u);
    // The delayed list is built when it is sent and so starts with the no-quorum entry.
    EXPECT_EQ(lists[0].payload, cat({entry(0xFFFFFFFF, 0, 0), entry(0x0A010203, 100, 0)}));
    EXPECT_TRUE(b->with(0x76).empty());  // local candidates only
    // The timer is used up by the one list and does not stay armed.
    EXPECT_FALSE(gc().isRegListUpdateScheduled(HS_PVB_MASTER));
}

// Each broadcast restarts the 15 seconds for both lists. The first, at 5000, would be due at 5015;
// the second, at 5010, moves that to 5025, which is second 15 of the loop.
TEST_F(RegListTest, PeerBroadcastsPushTheUpdateBack) {
    FakeClock clock(5000);
    Sink* pvb = registered(0x0A010203, 100, HS_PVB_MASTER);
    Sink* el = registered(0x0A010204, 100, HS_EL_MASTER);
    pvb->clear();
    el->clear();
    gc().peerConnectionRegBroadcast(0x0A000009);
    clock.advance(10);
    // No peer is configured in this test, so the address given does not have to be a known one for
    // the update to be scheduled.
    gc().peerConnectionRegBroadcast(0x12345678);
    for (int second = 1; second <= 30; ++second) {
        clock.advance(1);
        Timer now(0);
        gc().checkTimers(now);
        // The count must stay at 1 up to second 30: the postponed update is sent once and does not
        // repeat.
        size_t want = second >= 15 ? 1 : 0;
        ASSERT_EQ(pvb->with(0x76).size(), want) << second;
        ASSERT_EQ(el->with(0x77).size(), want) << second;
    }
    EXPECT_TRUE(pvb->with(0x77).empty());
    EXPECT_EQ(el->with(0x77)[0].payload, entry(0x0A010204, 100, 0));
}

// begin returns true only to the outermost caller, and that value must be handed back to the
// matching end. An inner end just notes which lists need an update; the outer end acts on the
// notes.
TEST_F(RegListTest, NestedModificationsOnlyAddTheirRequests) {
    FakeClock clock(5000);
    TraceCapture trace;
    bool outer = gc().beginQuorumModification();
    bool inner = gc().beginQuorumModification();
    EXPECT_TRUE(outer);
    EXPECT_FALSE(inner);
    EXPECT_TRUE(trace.contains("KZTVGLCD: beginQuorumModification(), quorum mod already in progress."));
    // Asks for a PVB update only. Nothing may be scheduled yet, since the outer bracket is still
    // open.
    gc().endQuorumModification(inner, true, false);
    EXPECT_TRUE(trace.contains("KZTVGLCD: endQuorumModification(), quorum mod still in progress."));
    EXPECT_TRUE(gc().isQuorumModificationInProgress());
    EXPECT_FALSE(gc().isRegListUpdateScheduled(HS_PVB_MASTER));
    // The outer end requests nothing itself, so the PVB update scheduled below comes from the
    // inner bracket's note.
    gc().endQuorumModification(outer, false, false);
    EXPECT_FALSE(gc().isQuorumModificationInProgress());
    EXPECT_TRUE(trace.contains("KZTVGLCD: PVB Reg List update requested, independent of quorum."));
    EXPECT_TRUE(trace.contains("KZTVGLCD: endQuorumModification(), quorum mod has ended."));
    EXPECT_TRUE(gc().isRegListUpdateScheduled(HS_PVB_MASTER));
    EXPECT_FALSE(gc().isRegListUpdateScheduled(HS_EL_MASTER));
    // A new bracket starts without the old requests.
    gc().endQuorumModification(gc().beginQuorumModification(), false, false);
    EXPECT_FALSE(gc().isRegListUpdateScheduled(HS_EL_MASTER));
}

TEST_F(RegListTest, QuorumNamesAndTransitions) {
    using G = GlobalConfig;
    EXPECT_EQ(G::quorumString(G::QUORUM_CHECK_DISABLED), "QUORUM_CHECK_DISABLED");
    EXPECT_EQ(G::quorumString(G::QUORUM_AVAILABLE), "QUORUM_AVAILABLE");
    EXPECT_EQ(G::quorumString(G::QUORUM_UNAVAILABLE), "QUORUM_UNAVAILABLE");
    // A value outside the enum must give a fixed text and no failure.
    EXPECT_EQ(G::quorumString(static_cast<G::QuorumStatus>(7)), "INTERNAL_ERROR_UNDEFINED_QUORUM_STATUS");
    // All nine pairs are tried. Only entering or leaving QUORUM_UNAVAILABLE is a transition, so
    // going from disabled to available is none.
    const G::QuorumStatus all[] = {G::QUORUM_CHECK_DISABLED, G::QUORUM_AVAILABLE, G::QUORUM_UNAVAILABLE};
    for (G::QuorumStatus from : all)
        for (G::QuorumStatus to : all)
            EXPECT_EQ(G::quorumTransitionDetected(from, to),
                      (from == G::QUORUM_UNAVAILABLE) != (to == G::QUORUM_UNAVAILABLE))
                << from << "->" << to;
}

TEST_F(RegListTest, MasterLists) {
    Message* m = new Message();
    gc().buildRegListMessage(m, HS_PVB_MASTER);
    EXPECT_EQ(m->payload_len, 0);  // no candidates
    // 32 masters, the first of them local with HS_QUORUM and one unlinked peer.
    configure(1);
    // Client 20 + i has address 0x0B000000 + i and start time (100 + i).i, so each entry's bytes
    // can be told from its place. All 32 fit although the no-quorum record joins after the first:
    // it takes none of the 32 places.
    for (uint32_t i = 0; i < 32; ++i)
        gc().insertRegistration(record(i == 0 ? kOwn : 0x0A000009, 20 + i, 0x0B000000 + i,
                                       static_cast<int32_t>(100 + i), static_cast<int32_t>(i),
                                       i == 0 ? HS_PVB_LIST : HS_PVB_MASTER));
    // Its time of 50 ranks it before the masters, so it would show near the front of the list if
    // the master bit were ignored.
    gc().insertRegistration(record(0x0A000009, 90, 0x0C000000, 50, 0, HS_PVB_VPORTS));  // not a candidate
    ASSERT_TRUE(hasRecord(kOwn, 1));
    // The message is reused: each build replaces the previous payload.
    gc().buildRegListMessage(m, HS_PVB_MASTER);
    Bytes list = payloadOf(m);
    // 33 entries of 12 bytes: the no-quorum prefix and the 32 masters.
    ASSERT_EQ(list.size(), 396u);
    EXPECT_EQ(Bytes(list.begin(), list.begin() + 12), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Bytes(list.begin() + 12, list.begin() + 24),
              (Bytes{0x00, 0x00, 0x00, 0x0B, 100, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Bytes(list.begin() + 24, list.begin() + 36),
              (Bytes{0x01, 0x00, 0x00, 0x0B, 101, 0, 0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(Bytes(list.end() - 12, list.end()), (Bytes{0x1F, 0x00, 0x00, 0x0B, 131, 0, 0, 0, 31, 0, 0, 0}));
    // An EL list of the same list is empty; the prefix belongs to the PVB candidate's server.
    gc().buildRegListMessage(m, HS_EL_MASTER);
    EXPECT_EQ(m->payload_len, 0);
    delete m;
}

TEST_F(RegListTest, LocalRegistrationIsAnnouncedToLinkedPeersOnly) {
    configure(2);
    Sink* linked = link(0);
    // The second peer's link is still being connected.
    int pending_number = 0;
    // link() would complete the connection, so the pending state is set by hand in the peer
    // record. back() is the second peer, which relies on the list keeping the configured order.
    Sink* pending = new Sink(ZK_KVO_PEER, gc());
    pending_number = cm().addClient(pending);
    gc().getGlobalList().back().client_number = static_cast<uint32_t>(pending_number);
    gc().getGlobalList().back().status = GlobalConfig::CONNECTION_PENDING;
    Sink* earlier = registered(0x0A010201, 50, HS_PVB_MASTER);
    earlier->clear();
    linked->clear();
    int number = 0;
    Sink* me = local(&number);
    Message* req = request();
    // The foreign hs_address 0x01010101 must not survive: the announcement below carries the own
    // address 05 00 00 0A instead.
    gc().localRegUp(req, record(0x01010101, static_cast<uint32_t>(number), 0x0A010203, 1000, 5,
                                HS_PVB_MASTER | HS_PVB_VPORTS));
    EXPECT_EQ(req->hsGetMinorOpcode(), 0x31);  // the caller's request is untouched
    EXPECT_EQ(req->payload_len, 0);
    delete req;
    // The announcement of the record has to come before the list answer that already contains it.
    ASSERT_EQ(linked->received.size(), 2u);
    EXPECT_EQ(linked->received[0].minor(), 0x78);
    // The number is written as a single byte, which presumes a client number below 256. The last
    // four bytes are the two mask bits, 0x8020.
    EXPECT_EQ(linked->received[0].payload,
              (Bytes{0x05, 0x00, 0x00, 0x0A, uint8_t(number), 0, 0, 0, 0x03, 0x02, 0x01, 0x0A, 0xE8, 0x03, 0x00,
                     0x00, 0x05, 0x00, 0x00, 0x00, 0x20, 0x80, 0x00, 0x00}));
    EXPECT_EQ(linked->trailers[0], trailer(0));
    // The list answer reaches the peer links with the master bit in the trailer.
    EXPECT_EQ(linked->received[1].minor(), 0x32);
    EXPECT_EQ(linked->trailers[1], trailer(HS_PVB_MASTER));
    Bytes want_list = cat({entry(0x0A010201, 50, 0), entry(0x0A010203, 1000, 5)});
    EXPECT_EQ(linked->received[1].payload, want_list);
    // A peer record with a client number is not enough: its status must say the link is up.
    EXPECT_TRUE(pending->received.empty());
    // ...and every local candidate, the registering one included, as the answer to its request.
    for (Sink* s : {earlier, me}) {
        // The earlier candidate asked for nothing now, yet gets the same answer, with the vport
        // and correlator of the new request.
        ASSERT_EQ(s->received.size(), 1u);
        EXPECT_EQ(s->received[0].major(), 0x20);
        EXPECT_EQ(s->received[0].minor(), 0x32);
        EXPECT_EQ(s->received[0].vport(), 0x4003u);
        EXPECT_EQ(s->received[0].correlator()[0], 0x60);
        EXPECT_EQ(s->received[0].payload, want_list);
    }
}

TEST_F(RegListTest, AClientWithTwoAddressesLeavesNoRecord) {
    // Uses a real client connection, so the withdrawal comes from the server's own handling of the
    // close and not from the Sink destructor.
    LocalServerRig rig;
    GlobalConfig& config = rig.config();
    config.localAddressUpdate(kOwn, "10.0.0.5");
    GlobalConfig::PeerList peers = {configuredPeer(0x0A000009)};
    config.addNewPeers(peers);
    Sink* link = new Sink(ZK_KVO_PEER, config);
    int link_number = rig.manager().addClient(link);
    config.globalPeerUp(static_cast<uint32_t>(link_number), 0x0A000009, GlobalConfig::INBOUND_CONNECTION);
    int number = 0;
    HsTestClient client = rig.connectClient(&number);
    // The address is part of a record's identity, so the second registration adds a record instead
    // of merging. Both count as masters, and the end of the client must take out both.
    for (uint32_t ip : {0x0A010203u, 0x0A010204u}) {
        HsFrame req = HsFrame::request(0x20, 0x40, 0, concat({le32(ip), le32(1000), le32(5), le32(HS_PVB_MASTER)}));
        ASSERT_TRUE(client.send(req));
        rig.turn();
    }
    ASSERT_EQ(config.getRegList().size(), 2u);
    EXPECT_EQ(config.getPvbRegs(), 2u);
    link->clear();
    client.close();
    // One client remains when the wait succeeds: the peer link, which has to see the withdrawals.
    for (int i = 0; i < 5 && rig.manager().clientCount() != 1; ++i) rig.turn(100);
    ASSERT_EQ(rig.manager().clientCount(), 1u);
    EXPECT_TRUE(config.getRegList().empty());
    EXPECT_EQ(config.getPvbRegs(), 0u);
    std::vector<ReceivedMessage> downs = link->with(0x79);
    ASSERT_EQ(downs.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        ASSERT_EQ(downs[i].payload.size(), 24u);
        EXPECT_EQ(downs[i].payload, cat({le(kOwn), le(static_cast<uint32_t>(number)), le(0x0A010203 + i), le(1000),
                                         le(5), le(HS_PVB_MASTER)}));
    }
    // Each withdrawal sends the list again, empty now.
    EXPECT_EQ(link->with(0x76).size(), 2u);
}

TEST_F(RegListTest, APeersRecordsGoWithItsLink) {
    FakeClock clock(5000);
    configure(1);
    int number = 0;
    link(0, &number);
    // The first and the third share address 0x0B000001 as PVB masters of different clients, so the
    // third is refused. The refusal must not cost the two valid records.
    RegListRecord wire[3] = {record(0x0A000009, 30, 0x0B000001, 10, 0, HS_PVB_MASTER),
                             record(0x0A000009, 31, 0x0B000002, 11, 0, HS_PVB_VPORTS),
                             record(0x0A000009, 32, 0x0B000001, 12, 0, HS_PVB_MASTER)};  // a duplicate master
    // Off the wire at any alignment.
    uint8_t bytes[1 + sizeof wire];
    // Offset 1 misaligns the records, so remoteRegUp() cannot count on an aligned pointer.
    memcpy(bytes + 1, wire, sizeof wire);
    TraceCapture trace;
    gc().remoteRegUp(reinterpret_cast<RegListRecord*>(bytes + 1), 3);
    EXPECT_TRUE(trace.contains("KZTVGLCD: RegDupException in remoteRegUp."));
    EXPECT_EQ(gc().getRegList().size(), 2u);
    // A count of 0 must be taken at its word, although the pointer leads to a record that is in
    // the list.
    gc().remoteRegDown(wire, 0);  // no record: nothing changes
    EXPECT_EQ(gc().getRegList().size(), 2u);
    EXPECT_FALSE(gc().isRegListUpdateScheduled(HS_PVB_MASTER));
    // The link's end runs globalPeerDown(), which takes out the records of that console. One was a
    // PVB master and none an EL master, so only the PVB list is scheduled.
    cm().deleteClient(number);
    EXPECT_TRUE(gc().getRegList().empty());
    EXPECT_EQ(gc().getPvbRegs(), 0u);
    // The trace prints hex: 1e is client 30, and 20 its PVB master bit.
    EXPECT_TRUE(trace.contains("KZTVGLCD: remoteRegDown for hs_address = a000009, client_id = 1e, reg_mask = 20"));
    EXPECT_TRUE(gc().isRegListUpdateScheduled(HS_PVB_MASTER));
    EXPECT_FALSE(gc().isRegListUpdateScheduled(HS_EL_MASTER));
    // Withdrawn once only.
    gc().remoteRegDown(wire, 1);
    EXPECT_TRUE(trace.contains("KZTVGLCD: ClientNotFoundException in remoteRegDown"));
}

TEST_F(RegListTest, AStaleRecordEndsAfterOneListUpdate) {
    int number = 0;
    Sink* live = registered(0x0A010203, 100, HS_PVB_MASTER | HS_PVB_VPORTS, &number);
    // A record without a client behind it.
    gc().insertRegistration(record(kOwn, 4242, 0x0A0109FF, 50, 0, HS_PVB_MASTER | HS_PVB_VPORTS));
    // Removes the answer to the registration, so the counts below belong to the walk.
    live->clear();
    int updates = 0;
    // Counts the list updates. TearDown() removes the hook because it refers to this local
    // variable.
    gc().setRegListUpdateHook([&](uint32_t) { ++updates; });
    TraceCapture trace;
    Message* m = new Message();
    m->hsVportAsync(ZK_KEL_UP_ASYNC, 0x4003);
    // The stale record has start time 50 and precedes the live one, so the walk meets it first.
    // Finding no client behind it removes the record, which sends a list update in the middle of
    // this walk; the live client must still get its message afterwards.
    gc().sendAsyncToLocalList(m, HS_PVB_VPORTS);
    EXPECT_EQ(updates, 1);
    EXPECT_TRUE(trace.contains("reglist update already under way"));
    EXPECT_EQ(live->with(0x87).size(), 1u);
    EXPECT_EQ(live->with(0x76).size(), 1u);
}

TEST_F(RegListTest, ADeliveryThatDeletesAnotherCandidate) {
    int a = 0, b = 0, c = 0;
    Sink* da = registered(0x0A010201, 10, HS_PVB_MASTER, &a);
    registered(0x0A010202, 20, HS_PVB_MASTER, &b);
    Sink* dc = registered(0x0A010203, 30, HS_PVB_MASTER, &c);
    Sink* d = registered(0x0A010204, 40, HS_PVB_VPORTS);
    da->clear();
    dc->clear();
    d->clear();
    int updates = 0;
    gc().setRegListUpdateHook([&](uint32_t) { ++updates; });
    // Runs while the update is being delivered to a, the first in the list. The record the walk
    // would visit next disappears, and its withdrawal starts a second update inside the first.
    da->on_delivery = [&]() { cm().deleteClient(b); };  // b withdraws its record as it goes
    TraceCapture trace;
    gc().sendRegListUpdate(HS_PVB_MASTER);
    EXPECT_EQ(updates, 2);  // this one, and the one b's withdrawal sent
    // The walk must pass over b without looking up a client that has gone.
    EXPECT_FALSE(trace.contains("ClientNotFoundException, client_id"));
    // Each got this update once, and the one that followed b's withdrawal.
    Bytes before = cat({entry(0x0A010201, 10, 0), entry(0x0A010202, 20, 0), entry(0x0A010203, 30, 0)});
    Bytes after = cat({entry(0x0A010201, 10, 0), entry(0x0A010203, 30, 0)});
    ASSERT_EQ(da->with(0x76).size(), 2u);
    EXPECT_EQ(da->with(0x76)[0].payload, before);
    EXPECT_EQ(da->with(0x76)[1].payload, after);
    ASSERT_EQ(dc->with(0x76).size(), 2u);
    // The outer list was built before b went. The nested update reaches c with the new list while
    // the outer walk is still at a; the outer walk then goes on and hands c the older one.
    EXPECT_EQ(dc->with(0x76)[0].payload, after);  // the nested update reached c first
    EXPECT_EQ(dc->with(0x76)[1].payload, before);
    // d has no master bit, so list updates pass it by.
    EXPECT_TRUE(d->received.empty());
}

// One link's end causes another link's end inside it. Going from 3 of 4 to 2 of 4 loses the
// quorum, the no-quorum record is announced to b, that write throws, and b is taken down while the
// handling of a is still under way.
TEST_F(RegListTest, PeerDownWhileAnotherLinkFailsOnTheNoQuorumAnnouncement) {
    FakeClock clock(5000);
    configure(3);
    int a = 0, b = 0;
    link(0, &a);
    Sink* sb = link(1, &b);
    Sink* candidate = registered(0x0A010203, 100, HS_PVB_LIST);
    RegListRecord of_a = record(0x0A000009, 30, 0x0B000001, 10, 0, HS_PVB_MASTER);
    // An EL master, unlike the record of a, so the two link losses can be told apart by which list
    // gets scheduled.
    RegListRecord of_b = record(0x0A00000A, 31, 0x0B000002, 11, 0, HS_EL_MASTER);
    gc().remoteRegUp(&of_a, 1);
    gc().remoteRegUp(&of_b, 1);
    ASSERT_EQ(gc().getPvbQuorumStatus(), GlobalConfig::QUORUM_AVAILABLE);
    sb->fail_next = true;  // b's write of the no-quorum record fails and ends b
    // After this call sb points to a deleted client and must not be used any more.
    cm().deleteClient(a);
    EXPECT_THROW(cm().getClientPtr(b), ClientNotFoundException);
    // All three peers must be back to waiting, the one that never linked included, with no client
    // number left over.
    for (const GlobalConfig::GlobalPeerRecord& p : gc().getGlobalList()) {
        EXPECT_EQ(p.client_number, 0u);
        EXPECT_EQ(p.status, GlobalConfig::WAITING_FOR_CONNECT);
    }
    EXPECT_EQ(gc().getPvbQuorumStatus(), GlobalConfig::QUORUM_UNAVAILABLE);
    std::vector<uint32_t> clients;
    for (const RegListRecord& r : gc().getRegList()) clients.push_back(r.client_id);
    // Only the no-quorum record and the local candidate remain; the records of both peers are
    // gone.
    EXPECT_EQ(clients, (std::vector<uint32_t>{1, static_cast<uint32_t>(candidate->getClientNumber())}));
    // The no-quorum record is not counted as a master, so the candidate alone makes 1.
    EXPECT_EQ(gc().getPvbRegs(), 1u);
    EXPECT_EQ(gc().getElRegs(), 0u);
    EXPECT_TRUE(gc().isRegListUpdateScheduled(HS_PVB_MASTER));
    // The EL update comes from the nested loss of b, so its request must survive until the outer
    // handling ends.
    EXPECT_TRUE(gc().isRegListUpdateScheduled(HS_EL_MASTER));
    // The nested failure must not leave the bracket open, or later updates would be noted but not
    // scheduled.
    EXPECT_FALSE(gc().isQuorumModificationInProgress());
}
