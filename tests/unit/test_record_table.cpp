/*
 * Tests the two connection record lists that HsMain holds for service processors and power
 * controllers: when a due record gets its link, when it is removed, reset, answered for or found.
 * Most tests put records straight into the lists, run one or more turns and then read the records
 * back, while fake links and a fake factory take the place of device connections. A turn walks the
 * service processor records, then the power controller records, then writes the configuration.
 * HsMain's lists are static, so they are reset around each test and again inside tests that loop
 * over cases. The last test plays the same seeded random history through the full walk and through
 * the due steps and requires equal tables and traces.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

#include "FakeClock.h"
#include "HsException.h"
#include "HsMain.h"
#include "HsSettings.h"
#include "KelConnectionRecord.h"
#include "Message.h"
#include "RlqConnectionRecord.h"
#include "TraceCapture.h"
#include "hs_util.h"

namespace {

// Counts destructor runs, so a test can tell that a link was really destroyed and not merely
// dropped from its record. SetUp sets it back to zero.
int g_links_destroyed = 0;
class FakeLink;
// Holds the links between their constructor and destructor. The set is ordered by address, which
// differs between runs, so code that picks from it by a random index has to sort it first.
std::set<FakeLink*> g_live_links;

// A connection object that behaves towards its record as a device link does:
// on its way out it arms the reconnect alarm and reports its end.
class FakeLink : public Client {
public:
    // At most one of kel and rlq is non-null in this document. With both null the link stands for
    // an ordinary client and its end touches no record. The records are not owned, and one that is
    // given must outlive the link because the destructor writes to it.
    FakeLink(ClientType type, KelConnectionRecord* kel, RlqConnectionRecord* rlq, bool stream)
        : Client(type), kel_(kel), rlq_(rlq), stream_(stream) {
        // An eventfd with count zero is a real descriptor that can be handed out and closed like a
        // socket but does not become readable on its own.
        fd = eventfd(0, EFD_CLOEXEC);
        g_live_links.insert(this);
    }
    ~FakeLink() override {
        g_live_links.erase(this);
        close(fd);
        ++g_links_destroyed;
        // The destructor dereferences the record, so removing a record while a link exists must
        // not free it yet. The alarm is armed first and the end reported second. The delay is in
        // hundredths of a second: 2000 is 20 seconds, which the failed open test measures.
        if (kel_ != nullptr) {
            (stream_ ? kel_->stream_alarm : kel_->alarm).setTimer(2000);
            HsMain::linkEnded(kel_, stream_);
        } else if (rlq_ != nullptr) {
            rlq_->alarm.setTimer(2000);
            HsMain::linkEnded(rlq_);
        }
    }
    // Takes ownership of the message: the header fields are copied into received before the
    // message is deleted, so tests read the copy and not the message.
    void sendMessage(Message* msg) override {
        HsHeader* h = msg->hsGetHdrPtr();
        received.push_back({h->major, h->minor, msg->getSourceClient(), msg->getTargetClient()});
        delete msg;
    }
    void processMessages(bool, bool) override {}
    void registrationRequest(RegType&, int) override {}
    uint32_t getIPAddress() override { return 0; }
    // What the link does to its record the next time its timers are checked.
    void checkTimers(Timer&) override {
        // The callback is swapped out before it runs, so it runs once, and a callback that set a
        // new on_check would not have it wiped afterwards.
        std::function<void()> change;
        change.swap(on_check);
        if (change) change();
    }
    std::function<void()> on_check;
    // Must agree with on_check: a pending change asks for a check at every turn, otherwise the
    // link asks for none. Setting on_check on a registered link therefore needs a touchTimers
    // call, as the random history does.
    long nextTimerSecond() const override { return on_check ? TIMERS_EVERY_TURN : TIMERS_NEVER; }
    // Reports whichever record the link belongs to. A link with neither record, like the requester
    // in the stasis test, reports nothing.
    void touchOwnRecord() override {
        if (kel_ != nullptr) HsMain::touchRecord(kel_);
        if (rlq_ != nullptr) HsMain::touchRecord(rlq_);
    }

    struct Seen {
        uint8_t major, minor;
        uint32_t source, target;
    };
    std::vector<Seen> received;
    bool isStream() const { return stream_; }
    KelConnectionRecord* kelRecord() const { return kel_; }
    RlqConnectionRecord* rlqRecord() const { return rlq_; }

private:
    KelConnectionRecord* kel_;
    RlqConnectionRecord* rlq_;
    bool stream_;
};

// Makes fake links in place of device connections and remembers them, so a test can count the
// attempts as well as the links that survived.
class FakeFactory : public DeviceLinkFactory {
public:
    Client* newKelClient(ClientManager&, KelConnectionRecord* record, bool is_stream, GlobalConfig&) override {
        // The link goes into the list before its socket is opened, so an attempt that later fails
        // in openSocket still counts as one made.
        FakeLink* link = new FakeLink(KEL_CLIENT, record, nullptr, is_stream);
        kel_links.push_back(link);
        return link;
    }
    Client* newRlqClient(ClientManager&, RlqConnectionRecord* record, GlobalConfig&) override {
        FakeLink* link = new FakeLink(ZK_RLD_CLIENT, nullptr, record, false);
        rlq_links.push_back(link);
        return link;
    }
    // Hands back the link's own eventfd, so no network is used. With fail_open set it throws
    // instead, after the link object already exists, which leaves the caller a link to destroy.
    int openSocket(Client* link) override {
        if (fail_open) throw IoException("connect refused");
        return link->getFd();
    }
    // Entries may dangle once a link has ended, so use the size and do not follow the pointers
    // unless the link is known to be alive.
    std::vector<FakeLink*> kel_links;  // every one made, alive or not
    std::vector<FakeLink*> rlq_links;
    bool fail_open = false;
};

// Shared fixture: it gives each test empty lists, a temporary data directory and the fake factory,
// and supplies helpers to add records that are due at once.
class RecordTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The settings are copied before data_dir is changed, so TearDown can put back exactly
        // what was there.
        saved_ = hsSettings();
        hsTestSettings().data_dir = dir_.path();
        HsMain::resetForTest();
        HsMain::setKvoMTMS("");
        HsMain::setDeviceLinkFactory(&factory_);
        g_links_destroyed = 0;
    }
    void TearDown() override {
        // The reset runs while the factory, the clock and the directory still exist, since fixture
        // members are destroyed only after TearDown.
        HsMain::resetForTest();
        hsTestSettings() = saved_;
    }
    HsMain* main() { return HsMain::getInstance(); }
    ClientManager& manager() { return main()->getClientManager(); }
    // Adds a record whose command alarm is due at once, while the stream alarm stays unset, so a
    // test that wants a stream link must set it. After a reset the first record gets vport 3 and
    // stream vport 4. With stream false the stream vport stays 0 and the next record's vport moves
    // up by one.
    KelConnectionRecord* addKel(const char* address, bool stream = true) {
        auto* record = new KelConnectionRecord(address);
        record->vport = HsMain::allocateVport();
        if (stream) record->stream_vport = HsMain::allocateVport();
        record->alarm.setTimer(0);
        HsMain::s_kelConnectList.push_back(record);
        return record;
    }
    // The power controller counterpart: one vport and one alarm, no stream. Vports come from the
    // same allocator as the service processors', so numbers are not reused between the two lists.
    RlqConnectionRecord* addRlq(const char* address) {
        auto* record = new RlqConnectionRecord(address);
        record->vport = HsMain::allocateVport();
        record->alarm.setTimer(0);
        HsMain::s_rlqConnectList.push_back(record);
        return record;
    }
    // Runs one turn with the full walk. Both walks get the same time, and the configuration is
    // written last so that it shows the records as the walks left them, with removed ones gone.
    void turn() {
        Timer now(0);
        HsMain::checkConnectionTimers(now, KEL_CLIENT);
        HsMain::checkConnectionTimers(now, ZK_RLD_CLIENT);
        HsMain::getInstance()->writeMarkedKvoNetConfig();
    }
    FakeClock clock_;
    FakeFactory factory_;
    TempDir dir_;

private:
    HsSettings saved_;
};

uint32_t hostAddr(const char* dotted) { return ntohl(inet_addr(dotted)); }

}  // namespace

// Every record here has its alarms due, so the connection state alone decides. The three sticky
// states must keep a record from connecting even though its time has come.
TEST_F(RecordTableTest, DueRecordsGetLinksStickyStatesNever) {
    struct Case {
        KelConnectionState state;
        bool connects;
    };
    const Case cases[] = {
        {LINE_DOWN, true},
        {RESET_REQUESTED_BY_USER, true},
        {LINE_DOWN_IO_FAIL, true},
        {TEMPORARILY_DISCONNECTED_STATE, false},
        {JNX_AUTHENTICATION_FAILED, false},
        {INCOMPATIBLE_SERVER, false},
    };
    std::vector<KelConnectionRecord*> kels;
    std::vector<RlqConnectionRecord*> rlqs;
    for (const Case& c : cases) {
        KelConnectionRecord* k = addKel("10.0.0.1");
        k->connection_state = c.state;
        // addKel leaves this alarm unset. Without this line the stream checks below would fail for
        // the connecting states.
        k->stream_alarm.setTimer(0);
        kels.push_back(k);
        RlqConnectionRecord* r = addRlq("10.0.1.1");
        r->connection_state = c.state;
        rlqs.push_back(r);
    }
    TraceCapture trace;
    turn();
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        EXPECT_EQ(kels[i]->client_number != 0, cases[i].connects) << i;
        EXPECT_EQ(kels[i]->stream_client_number != 0, cases[i].connects) << i;
        EXPECT_EQ(rlqs[i]->client_number != 0, cases[i].connects) << i;
        if (cases[i].connects) {
            // A connected record has no alarm left running, and the manager's slot for each vport
            // must name the same client as the record does. Both sides are needed to route by
            // vport and to clean up by record.
            EXPECT_FALSE(kels[i]->alarm.isTimerSet());
            EXPECT_EQ(manager().getVportSlot(kels[i]->vport), kels[i]->client_number);
            EXPECT_EQ(manager().getVportSlot(kels[i]->stream_vport), kels[i]->stream_client_number);
            EXPECT_EQ(manager().getVportSlot(rlqs[i]->vport), rlqs[i]->client_number);
        }
    }
    EXPECT_TRUE(trace.contains("Rld TEMPORARY_DISCONNECTED vport="));
    EXPECT_TRUE(trace.contains("Rld JNX_AUTHENTICATION_FAILED vport="));
    EXPECT_TRUE(trace.contains("Rld INCOMPATIBLE_SERVER. Not recreate client, vport="));
    // A second turn makes nothing more: every due record has its links.
    size_t made = factory_.kel_links.size() + factory_.rlq_links.size();
    turn();
    // Three connecting states with a command, a stream and a power controller link each make nine
    // links in the first turn, and the total must still be nine.
    EXPECT_EQ(factory_.kel_links.size() + factory_.rlq_links.size(), made);
}

// A stream link needs three things together: partition management, a due stream alarm and a stream
// vport. Three of the records lack one of them each, and the command link must come up for all
// four regardless.
TEST_F(RecordTableTest, StreamLinksOnlyUnderPartitionManagementWhenDue) {
    KelConnectionRecord* lpar = addKel("10.0.0.1");
    KelConnectionRecord* network = addKel("10.0.0.2");
    KelConnectionRecord* not_due = addKel("10.0.0.3");
    KelConnectionRecord* no_stream = addKel("10.0.0.4", false);
    network->management_type = NETWORK_MANAGEMENT;
    lpar->stream_alarm.setTimer(0);
    network->stream_alarm.setTimer(0);
    no_stream->stream_alarm.setTimer(0);
    turn();
    EXPECT_NE(lpar->stream_client_number, 0);
    EXPECT_EQ(network->stream_client_number, 0);
    EXPECT_EQ(not_due->stream_client_number, 0);
    EXPECT_EQ(no_stream->stream_client_number, 0);
    for (KelConnectionRecord* r : {lpar, network, not_due, no_stream}) EXPECT_NE(r->client_number, 0);
}

// The removed service processors stand first and last with a kept one between them, so a walk that
// lost its place after erasing an entry would miss a removal or leave the middle record without a
// link.
TEST_F(RecordTableTest, PermanentlyDisconnectedRecordsAreRemovedAndTheWalkGoesOn) {
    KelConnectionRecord* gone1 = addKel("10.0.0.1");
    KelConnectionRecord* stays = addKel("10.0.0.2");
    KelConnectionRecord* gone2 = addKel("10.0.0.3");
    RlqConnectionRecord* rlq_gone = addRlq("10.0.1.1");
    RlqConnectionRecord* rlq_stays = addRlq("10.0.1.2");
    gone1->connection_state = PERMANENTLY_DISCONNECTED_STATE;
    gone2->connection_state = PERMANENTLY_DISCONNECTED_STATE;
    rlq_gone->connection_state = PERMANENTLY_DISCONNECTED_STATE;
    TraceCapture trace;
    turn();
    // The lists are compared by pointer, so this checks that the very same record object stayed,
    // not just one with an equal address.
    EXPECT_EQ(HsMain::s_kelConnectList, std::list<KelConnectionRecord*>{stays});
    EXPECT_EQ(HsMain::s_rlqConnectList, std::list<RlqConnectionRecord*>{rlq_stays});
    EXPECT_NE(stays->client_number, 0);
    EXPECT_NE(rlq_stays->client_number, 0);
    // The number is 3 because gone1 was the first record to take a vport after the reset. The tabs
    // belong to the expected text.
    EXPECT_TRUE(trace.contains("KZTVHSMF: Permanently disconnected, not going to \t\t\trecreate client, vport = 3\n"));
    EXPECT_TRUE(trace.contains("RLD permanently disconnected, not going to recreate client, \t\t\tvport = "));
    std::string file = readFile(dir_.file("KvoNetConfig"));
    EXPECT_EQ(file.find("10.0.0.1 "), std::string::npos);
    EXPECT_NE(file.find("KEL 10.0.0.2 "), std::string::npos);
    EXPECT_EQ(file.find("10.0.1.1 "), std::string::npos);
}

// A record in the permanent state is kept for as long as it has a link. The second turn must leave
// it listed, and only the turn after the link has ended removes it.
TEST_F(RecordTableTest, PermanentlyDisconnectedRecordWaitsForItsLink) {
    KelConnectionRecord* record = addKel("10.0.0.1");
    turn();
    ASSERT_NE(record->client_number, 0);
    record->connection_state = PERMANENTLY_DISCONNECTED_STATE;
    turn();
    ASSERT_EQ(HsMain::s_kelConnectList.size(), 1u);
    // Destroys the fake link, whose destructor reports the end to the record. That clears the way
    // for the removal in the next turn.
    manager().deleteClient(record->client_number);
    turn();
    EXPECT_TRUE(HsMain::s_kelConnectList.empty());
}

// A request to disconnect everything cannot be answered while a link remains. It is held until a
// turn finds no device link, then answered once if the requester still exists, or just traced if
// it has gone.
TEST_F(RecordTableTest, StasisAnswersTheRequestThenNothingMore) {
    struct Case {
        bool requester_alive;
    };
    for (Case c : {Case{true}, Case{false}}) {
        HsMain::resetForTest();
        HsMain::setDeviceLinkFactory(&factory_);
        KelConnectionRecord* idle = addKel("10.0.0.1");
        KelConnectionRecord* busy = addKel("10.0.0.2");
        RlqConnectionRecord* rlq_idle = addRlq("10.0.1.1");
        // With their alarms unset these two get no link in the turn, so the request can mark them
        // disconnected at once, while busy has to wait for its link to end.
        idle->alarm.resetTimer();
        rlq_idle->alarm.resetTimer();
        turn();
        ASSERT_NE(busy->client_number, 0);
        busy->connection_state = LINE_UP;
        // Has no record of its own, so deleting it arms no alarm and does not count as the end of
        // a device link.
        FakeLink* requester = new FakeLink(HS_CLIENT, nullptr, nullptr, false);
        int requester_number = manager().addClient(requester);

        Message* request = new Message();
        HsHeader* h = request->hsGetHdrPtr();
        h->bop = HS_BOP;
        h->major = HS_KEL_MAJOR;
        h->minor = KEL_TEMP_DISCONNECT_ALL_KELS_REQUEST;
        // The answer goes back with the two addresses exchanged: target 7 here comes back as
        // source 7, and the requester's number as target.
        request->setSourceClient(static_cast<uint32_t>(requester_number));
        request->setTargetClient(7);
        // The test does not touch or delete the request after this call. HsMain's pending message
        // pointer must be null again once stasis has begun.
        HsMain::temporarilyDisconnectAllKels(request);
        EXPECT_EQ(idle->connection_state, TEMPORARILY_DISCONNECTED_STATE);
        EXPECT_EQ(rlq_idle->connection_state, TEMPORARILY_DISCONNECTED_STATE);
        EXPECT_EQ(busy->connection_state, LINE_UP);

        turn();  // a link still exists: no answer yet
        EXPECT_TRUE(requester->received.empty());
        EXPECT_FALSE(HsMain::s_in_stasis);
        manager().deleteClient(busy->client_number);
        // The requester pointer dangles after this, so the second case can look at the trace only
        // and not at received.
        if (!c.requester_alive) manager().deleteClient(requester_number);
        TraceCapture trace;
        turn();
        EXPECT_TRUE(HsMain::s_in_stasis);
        EXPECT_EQ(HsMain::s_hs_temporary_disconnect_msg, nullptr);
        EXPECT_TRUE(trace.contains("checkConnectionTimers: All KELs & RLDs temporarily disconnected, \t\tentering stasis.\n"));
        if (c.requester_alive) {
            ASSERT_EQ(requester->received.size(), 1u);
            EXPECT_EQ(requester->received[0].major, 0x50);
            EXPECT_EQ(requester->received[0].minor, 0x71);
            EXPECT_EQ(requester->received[0].source, 7u);
            EXPECT_EQ(requester->received[0].target, static_cast<uint32_t>(requester_number));
        } else {
            EXPECT_TRUE(trace.contains(
                "All KELs & RLDs temporarily disconnected, \t\tcould not send disconnect message response because "
                "client went down.\n"));
        }
        // In stasis the main object's timers do nothing; the record is never reconnected.
        size_t made = factory_.kel_links.size();
        Timer now(0);
        main()->checkTimers(now);
        EXPECT_EQ(factory_.kel_links.size(), made);
        EXPECT_EQ(busy->client_number, 0);
    }
}

// The first attempt fails after its link was made, so that link must be destroyed and the record
// left without a client number. The link's destructor arms the alarm for 20 seconds: nothing
// happens at 19, and the second link is made at 20.
TEST_F(RecordTableTest, FailedOpenDestroysTheLinkAndRetriesAfterItsDelay) {
    KelConnectionRecord* record = addKel("10.0.0.1");
    factory_.fail_open = true;
    TraceCapture trace;
    turn();
    EXPECT_TRUE(trace.contains("ERROR: KZTVHSMT: Socket open failed\n"));
    EXPECT_EQ(g_links_destroyed, 1);
    EXPECT_EQ(record->client_number, 0);
    EXPECT_EQ(manager().clientCount(), 0u);
    factory_.fail_open = false;
    clock_.advance(19);
    turn();
    // Still one, and that one is the failed attempt, because kel_links also keeps links that were
    // destroyed.
    EXPECT_EQ(factory_.kel_links.size(), 1u);
    clock_.advance(1);
    turn();
    EXPECT_EQ(factory_.kel_links.size(), 2u);
    EXPECT_NE(record->client_number, 0);
}

// Removal takes a record out of the list at once, but its memory has to last until the last of its
// links has ended, as those destructors still write to it.
TEST_F(RecordTableTest, RemovalNeverFreesARecordALinkPointsAt) {
    // Which links exist when the record is removed, and which ends last.
    struct Case {
        bool command, stream;
        bool remove_by_stream;
    };
    const Case cases[] = {
        {false, false, false}, {true, false, false}, {false, true, false},
        {true, true, false},   {true, true, true},
    };
    for (const Case& c : cases) {
        HsMain::resetForTest();
        HsMain::setDeviceLinkFactory(&factory_);
        KelConnectionRecord* record = addKel("10.0.0.1");
        // addKel made the command alarm due, so it is unset for the cases without a command link.
        // The stream alarm is the other way round and has to be set where a stream link is wanted.
        if (!c.command) record->alarm.resetTimer();
        if (c.stream) record->stream_alarm.setTimer(0);
        turn();
        // Copied before the removal, since the record may be gone once its last link has ended and
        // must not be read after that.
        int command = record->client_number;
        int stream = record->stream_client_number;
        ASSERT_EQ(command != 0, c.command);
        ASSERT_EQ(stream != 0, c.stream);
        // Either of the two vports identifies the whole record, so removal by the stream vport
        // also takes the command side out of the list.
        EXPECT_TRUE(HsMain::removeConnectionRecordForVport(c.remove_by_stream ? record->stream_vport : record->vport,
                                                           KEL_CLIENT));
        EXPECT_TRUE(HsMain::s_kelConnectList.empty());
        // Links end one by one; the record is touched by each (ASan checks the rest).
        if (command != 0) manager().deleteClient(command);
        if (stream != 0) manager().deleteClient(stream);
    }
    // The same for a power controller.
    RlqConnectionRecord* rlq = addRlq("10.0.1.1");
    turn();
    ASSERT_NE(rlq->client_number, 0);
    int number = rlq->client_number;
    EXPECT_TRUE(HsMain::removeDupConnectionRecord(rlq, ZK_RLD_CLIENT));
    // The live link still keeps the object in existence, but it has already left the list, so a
    // second removal finds nothing and returns false.
    EXPECT_FALSE(HsMain::removeDupConnectionRecord(rlq, ZK_RLD_CLIENT));
    manager().deleteClient(number);
    EXPECT_FALSE(HsMain::removeConnectionRecordForVport(999, KEL_CLIENT));
    EXPECT_FALSE(HsMain::removeConnectionRecordForVport(3, HS_CLIENT));
}

TEST_F(RecordTableTest, ResetDeletesTheLinksAndMarksTheRecord) {
    KelConnectionRecord* record = addKel("10.0.0.1");
    KelConnectionRecord* no_stream = addKel("10.0.0.2", false);
    RlqConnectionRecord* rlq = addRlq("10.0.1.1");
    turn();
    TraceCapture trace;
    // The reset is asked for by stream vport and still acts on the command link and on both
    // connection states.
    EXPECT_TRUE(HsMain::resetConnectionsAtVport(record->stream_vport, KEL_CLIENT));
    EXPECT_EQ(record->client_number, 0);
    EXPECT_TRUE(record->alarm.isTimerSet());
    EXPECT_EQ(record->connection_state, RESET_REQUESTED_BY_USER);
    EXPECT_EQ(record->stream_connection_state, RESET_REQUESTED_BY_USER);
    EXPECT_EQ(record->last_down_cmd_external_reason, CONNFAIL_USER_RESET);
    EXPECT_EQ(record->last_down_cmd_internal_category, CONNFAILCAT_INTERNAL);
    EXPECT_EQ(record->last_down_stream_external_reason, CONNFAIL_USER_RESET);
    // Vport 4 is the first record's stream vport. Its stream alarm was never set, so there was no
    // stream link to delete, and the attempt is traced instead of treated as an error.
    EXPECT_TRUE(trace.contains("Vport[4] was not active\n"));
    trace.clear();
    EXPECT_TRUE(HsMain::resetConnectionsAtVport(no_stream->vport, KEL_CLIENT));
    EXPECT_FALSE(trace.contains("was not active"));  // no stream vport: no stream delete
    EXPECT_TRUE(HsMain::resetConnectionsAtVport(rlq->vport, ZK_RLD_CLIENT));
    EXPECT_EQ(rlq->connection_state, RESET_REQUESTED_BY_USER);
    // The turn made three links, one for each record, and the three resets have ended them all.
    EXPECT_EQ(manager().clientCount(), 0u);
    // An unknown vport and a client type without a record list are both refused with false, but
    // only the type is checked here for a trace.
    EXPECT_FALSE(HsMain::resetConnectionsAtVport(999, KEL_CLIENT));
    trace.clear();
    EXPECT_FALSE(HsMain::resetConnectionsAtVport(3, GLOBAL_PEER));
    EXPECT_TRUE(trace.contains("ERROR(INT): Unrecognized clienType=7\n"));
    // The reset state is not sticky: the record connects again once its alarm is due.
    clock_.advance(20);
    turn();
    EXPECT_NE(record->client_number, 0);
}

// The lookups answer with the first match in list order, also after records
// leave, join and gain addresses.
TEST_F(RecordTableTest, LookupsFollowListOrderAsTheTableChanges) {
    const uint32_t shared = hostAddr("10.0.0.1");
    const uint32_t later = hostAddr("10.0.0.7");
    KelConnectionRecord* a = addKel("10.0.0.1");
    KelConnectionRecord* b = addKel("10.0.0.2");
    KelConnectionRecord* no_stream = addKel("10.0.0.3", false);
    RlqConnectionRecord* r = addRlq("10.0.0.7");
    // Now two records carry the same address, so the answer depends on list order and on whose
    // hostname is left out.
    b->ip_record.addIpAddress(shared);
    EXPECT_EQ(HsMain::findDuplicateIPAddress("10.0.0.1", shared), b->vport);
    EXPECT_EQ(HsMain::findDuplicateIPAddress("elsewhere", shared), a->vport);
    EXPECT_EQ(HsMain::getKelConnectionRecordFromIP(shared), a);
    // Vport 0 is not special to this lookup. It matches the first record whose stream vport was
    // left at 0, which is no_stream, since a and b both have one.
    EXPECT_EQ(HsMain::getConnectionRecordFromVport(0), no_stream);
    // A power controller's address until a service processor takes it too.
    EXPECT_EQ(HsMain::findDuplicateIPAddress("elsewhere", later), r->vport);
    no_stream->ip_record.addIpAddress(later);
    // The service processor list is searched before the power controllers, so the answer moves
    // from r to no_stream although r had the address first. The lookup for power controllers alone
    // is not affected.
    EXPECT_EQ(HsMain::findDuplicateIPAddress("elsewhere", later), no_stream->vport);
    EXPECT_EQ(HsMain::getRlqConnectionRecordFromIP(later), r);

    // A record joining behind the others with a vport already held: the first keeps it.
    auto* twin = new KelConnectionRecord("10.0.0.4");
    // With allocation starting at 3, b and twin now share vport 5. The lookup must keep naming b
    // until b leaves, and then fall back to twin.
    twin->vport = b->vport;
    twin->stream_vport = HsMain::allocateVport();
    HsMain::s_kelConnectList.push_back(twin);
    EXPECT_EQ(HsMain::getConnectionRecordFromVport(b->vport), b);
    EXPECT_EQ(HsMain::getConnectionRecordFromVport(twin->stream_vport), twin);

    ASSERT_TRUE(HsMain::removeConnectionRecordForVport(a->vport, KEL_CLIENT));
    EXPECT_EQ(HsMain::findDuplicateIPAddress("elsewhere", shared), b->vport);
    // With a gone, b is the one record left with this address, and it carries the hostname asked
    // about, so nothing counts as a duplicate.
    EXPECT_EQ(HsMain::findDuplicateIPAddress("10.0.0.2", shared), 0u);
    EXPECT_EQ(HsMain::getKelConnectionRecordFromIP(shared), b);
    // The number is copied first because b is not to be read after its removal. The same is done
    // for r below.
    const uint32_t b_vport = b->vport;
    ASSERT_TRUE(HsMain::removeDupConnectionRecord(b, KEL_CLIENT));
    EXPECT_EQ(HsMain::getConnectionRecordFromVport(b_vport), twin);
    EXPECT_EQ(HsMain::getKelConnectionRecordFromIP(shared), nullptr);
    EXPECT_EQ(HsMain::findDuplicateIPAddress("elsewhere", shared), 0u);
    const uint32_t r_vport = r->vport;
    ASSERT_TRUE(HsMain::removeConnectionRecordForVport(r_vport, ZK_RLD_CLIENT));
    EXPECT_EQ(HsMain::getConnectRecordFromVport(r_vport), nullptr);
}

// Checks each lookup against a fixed table where records share an MTMS, a slot or an address, so
// that each search key has to do its part.
TEST_F(RecordTableTest, Lookups) {
    KelConnectionRecord* a = addKel("10.0.0.1");
    KelConnectionRecord* b = addKel("10.0.0.2");
    KelConnectionRecord* c = addKel("10.0.0.3");
    RlqConnectionRecord* r = addRlq("10.0.1.1");
    RlqConnectionRecord* s = addRlq("10.0.0.3");
    // Gives b a second address beside the one from its constructor, so the lookup by address must
    // look at more than the first.
    b->ip_record.addIpAddress(hostAddr("10.0.0.9"));
    a->mtms = b->mtms = c->mtms = "9119-FHA*1";
    a->authtok_last_upd_timestamp = 5;
    b->authtok_last_upd_timestamp = 9;
    c->authtok_last_upd_timestamp = 9;
    b->slot = 'A';
    c->slot = 'A';
    c->management_type = NETWORK_MANAGEMENT;
    r->mtms = "8203*1";
    r->slot = 'B';
    EXPECT_EQ(HsMain::getConnectionRecordFromVport(a->vport), a);
    EXPECT_EQ(HsMain::getConnectionRecordFromVport(b->stream_vport), b);
    // This lookup covers service processors only, so a power controller's vport gives null. The
    // next one finds it.
    EXPECT_EQ(HsMain::getConnectionRecordFromVport(r->vport), nullptr);
    EXPECT_EQ(HsMain::getConnectRecordFromVport(r->vport), r);
    EXPECT_EQ(HsMain::getConnectionRecordFromHostname("10.0.0.2"), b);
    // Hostnames are compared exactly, and a trailing space is enough to miss.
    EXPECT_EQ(HsMain::getConnectionRecordFromHostname("10.0.0.2 "), nullptr);
    // b and c agree in MTMS and slot, so the management type alone separates them.
    EXPECT_EQ(HsMain::getKelConnectionRecord("9119-FHA*1", 'A', LPAR_MANAGEMENT), b);
    EXPECT_EQ(HsMain::getKelConnectionRecord("9119-FHA*1", 'A', NETWORK_MANAGEMENT), c);
    // No service processor here has an empty MTMS, so this finds none. The power controller s was
    // given no MTMS or slot, and the same search in its list finds it.
    EXPECT_EQ(HsMain::getKelConnectionRecord("", 'U', LPAR_MANAGEMENT), nullptr);
    EXPECT_EQ(HsMain::getRlqConnectionRecord("8203*1", 'B', LPAR_MANAGEMENT), r);
    EXPECT_EQ(HsMain::getRlqConnectionRecord("", 'U', LPAR_MANAGEMENT), s);  // empty matches empty
    EXPECT_EQ(HsMain::getKelConnectionRecordFromIP(hostAddr("10.0.0.9")), b);
    EXPECT_EQ(HsMain::getKelConnectionRecordFromIP(0), nullptr);
    EXPECT_EQ(HsMain::getRlqConnectionRecordFromIP(hostAddr("10.0.0.3")), s);
    // b and c both have stamp 9 and a has 5. A later record replaces the best so far only if its
    // stamp is greater, so b stays.
    EXPECT_EQ(HsMain::getKelRecLastUpdAuthtok("9119-FHA*1"), b);  // of equal stamps the earlier
    EXPECT_EQ(HsMain::getKelRecLastUpdAuthtok("none"), nullptr);
    EXPECT_EQ(HsMain::getRlqRecLastUpdAuthtok("8203*1"), r);
    EXPECT_TRUE(HsMain::isDuplicateHostname("10.0.1.1"));
    EXPECT_TRUE(HsMain::isDuplicateHostname("10.0.0.1"));
    EXPECT_FALSE(HsMain::isDuplicateHostname("10.0.9.9"));
    // Never the record that carries the given hostname.
    EXPECT_EQ(HsMain::findDuplicateIPAddress("10.0.0.3", hostAddr("10.0.0.3")), 0u);
    EXPECT_EQ(HsMain::findDuplicateIPAddress("other", hostAddr("10.0.0.3")), c->vport);
    EXPECT_EQ(HsMain::findDuplicateIPAddress("other", hostAddr("10.0.1.1")), r->vport);
    EXPECT_EQ(HsMain::findDuplicateIPAddress("10.0.1.1", hostAddr("10.0.1.1")), 0u);

    Message msg(64, 4, 64);
    // c is left out for its management type. The list holds one four-byte vport for each remaining
    // record, in list order, and stream vports are not in it.
    EXPECT_EQ(HsMain::getKelVportListFromConnectionRecordTable(&msg, LPAR_MANAGEMENT), 2);
    uint32_t words[2];
    memcpy(words, msg.payload, 8);
    EXPECT_EQ(words[0], a->vport);
    EXPECT_EQ(words[1], b->vport);

    Message query(64, 4, 64);
    // The query's payload is the wanted management type as four bytes. The answer is written over
    // the same message: two vports of four bytes make the new payload length 8.
    uint32_t type = LPAR_MANAGEMENT;
    memcpy(query.payload, &type, 4);
    query.payload_len = 4;
    query.hsGetHdrPtr()->vport = 0x1234;
    EXPECT_EQ(HsMain::getRlqConnectionList(&query), 2);
    const uint8_t expected_header[] = {0xAB, 0xAB, 0xAB, 0xAB, 0x10, 0x36, 0x08, 0x00, 0x34, 0x12, 0x00, 0x00};
    EXPECT_EQ(memcmp(query.header, expected_header, sizeof expected_header), 0);
    EXPECT_EQ(query.header_len, 30);
    EXPECT_EQ(query.payload_len, 8);
    memcpy(words, query.payload, 8);
    EXPECT_EQ(words[0], r->vport);
    EXPECT_EQ(words[1], s->vport);
    // A type no record can have names none (and is never made a management type).
    for (uint32_t other : {2u, 0xFFFFFFFFu}) {
        Message unknown(64, 4, 64);
        memcpy(unknown.payload, &other, 4);
        unknown.payload_len = 4;
        EXPECT_EQ(HsMain::getRlqConnectionList(&unknown), 0);
        EXPECT_EQ(unknown.payload_len, 0);
        EXPECT_EQ(unknown.hsGetHdrPtr()->minor, 0x36);
    }
}

// Two operations act on all records of one MTMS: one resets those still waiting to authenticate,
// the other hands out a new password. One table of rows gives the expected result of each, and a
// pass over fresh records checks one at a time.
TEST_F(RecordTableTest, SameMtmsOperations) {
    const std::string mtms = "9119-FHA*0212345";
    struct Row {
        KelConnectionState state;
        const char* authtok;
        bool reset_unauth;  // by resetSameMtmsUnAuthConnections(mtms, caller, 5, "given")
        bool reset_update;  // by updateSameKelMtmsAuthtoks(..., caller)
    };
    const Row rows[] = {
        {JNX_AUTHENTICATION_PENDING, "", true, true},         // the caller's record
        {JNX_AUTHENTICATION_PENDING, "", true, true},
        {JNX_PASSWORD_CHANGE_PENDING, "", true, false},
        {JNX_AUTHENTICATION_FAILED, "", true, true},
        {JNX_AUTHENTICATION_PENDING, "given", false, true},  // already has the given password
        {LINE_UP, "", false, false},
        {LINE_DOWN, "", false, false},
    };
    for (int pass = 0; pass < 2; ++pass) {
        HsMain::resetForTest();
        HsMain::setDeviceLinkFactory(&factory_);
        std::vector<KelConnectionRecord*> records;
        for (const Row& row : rows) {
            KelConnectionRecord* r = addKel("10.0.0.1");
            r->mtms = mtms;
            r->authtok = row.authtok;
            records.push_back(r);
        }
        // Has a state that would be reset in both passes but another MTMS, so it shows that the
        // match is made on the MTMS.
        KelConnectionRecord* other = addKel("10.0.0.2");
        other->mtms = "other";
        other->connection_state = JNX_AUTHENTICATION_PENDING;
        // Gives the records command links while they are still in their starting state. The states
        // from the table are set afterwards, so a reset can be seen by its client number going
        // back to 0.
        turn();
        for (size_t i = 0; i < records.size(); ++i) records[i]->connection_state = rows[i].state;
        uint32_t caller = records[0]->vport;
        if (pass == 0)
            HsMain::resetSameMtmsUnAuthConnections(mtms, caller, KEL_CLIENT, "given");
        else
            HsMain::updateSameKelMtmsAuthtoks("newpw", 77, mtms, caller);
        for (size_t i = 0; i < records.size(); ++i) {
            // The first row would qualify by its state but is the caller's own record, which is
            // not reset. A waiting record that already holds the given password is spared in pass
            // 0.
            bool expected = i != 0 && (pass == 0 ? rows[i].reset_unauth : rows[i].reset_update);
            EXPECT_EQ(records[i]->connection_state == RESET_REQUESTED_BY_USER, expected) << pass << " row " << i;
            EXPECT_EQ(records[i]->client_number == 0, expected) << pass << " row " << i;
            if (pass == 1) {
                // In pass 1 the password and its stamp go to every record of the MTMS, including
                // the caller's and those that are not reset.
                EXPECT_EQ(records[i]->authtok, "newpw");
                EXPECT_EQ(records[i]->authtok_last_upd_timestamp, 77u);
            }
        }
        EXPECT_EQ(other->connection_state, JNX_AUTHENTICATION_PENDING);
        EXPECT_EQ(other->authtok, "");
    }
    // An empty MTMS changes nothing.
    KelConnectionRecord* blank = addKel("10.0.0.3");
    blank->connection_state = JNX_AUTHENTICATION_FAILED;
    HsMain::updateSameKelMtmsAuthtoks("x", 1, "", 0);
    HsMain::resetSameMtmsUnAuthConnections("", 0, KEL_CLIENT, "");
    EXPECT_EQ(blank->authtok, "");
    EXPECT_EQ(blank->connection_state, JNX_AUTHENTICATION_FAILED);

    RlqConnectionRecord* r1 = addRlq("10.0.1.1");
    RlqConnectionRecord* r2 = addRlq("10.0.1.2");
    r1->mtms = r2->mtms = "8203*9";
    r1->connection_state = r2->connection_state = JNX_AUTHENTICATION_FAILED;
    HsMain::updateSameRlqMtmsAuthtoks("rpw", 5, "8203*9", r1->vport);
    // As with the service processors, the caller's record receives the new password but is not
    // reset.
    EXPECT_EQ(r1->connection_state, JNX_AUTHENTICATION_FAILED);
    EXPECT_EQ(r2->connection_state, RESET_REQUESTED_BY_USER);
    EXPECT_EQ(r1->authtok, "rpw");
    EXPECT_EQ(r2->authtok, "rpw");
}

// The sweep changes the authentication failures alone and leaves a line that is up as it is. Line
// down is a state from which a due record connects again, so this ends the sticky state.
TEST_F(RecordTableTest, CheckAllTurnsAuthenticationFailuresBackToLineDown) {
    std::vector<KelConnectionRecord*> kels;
    for (int i = 0; i < 3; ++i) kels.push_back(addKel("10.0.0.1"));
    RlqConnectionRecord* rlq = addRlq("10.0.1.1");
    kels[0]->connection_state = JNX_AUTHENTICATION_FAILED;
    kels[1]->connection_state = LINE_UP;
    kels[2]->connection_state = JNX_AUTHENTICATION_FAILED;
    rlq->connection_state = JNX_AUTHENTICATION_FAILED;
    HsMain::check_all_kel_rld();
    EXPECT_EQ(kels[0]->connection_state, LINE_DOWN);
    EXPECT_EQ(kels[1]->connection_state, LINE_UP);
    EXPECT_EQ(kels[2]->connection_state, LINE_DOWN);
    EXPECT_EQ(rlq->connection_state, LINE_DOWN);
}

TEST_F(RecordTableTest, DefaultFactoryMakesServiceProcessorLinksOnly) {
    // A loopback listener stands in for the device, so the link's connect stays on this machine.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    // The zeroed port makes the system choose a free one. It is read back with getsockname below,
    // so the test does not depend on a fixed port.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);

    // Null brings back the built-in factory. It opens a real connection to the listener for the
    // service processor and makes no link for the power controller, although that record is due as
    // well.
    HsMain::setDeviceLinkFactory(nullptr);
    KelConnectionRecord* record = addKel("127.0.0.1", false);
    record->port_number = ntohs(addr.sin_port);
    RlqConnectionRecord* rlq = addRlq("127.0.0.1");
    TraceCapture trace;
    turn();
    EXPECT_NE(record->client_number, 0);
    EXPECT_EQ(rlq->client_number, 0);
    close(listener);
}

// A console's life in turns, made from one seed: links that end, links that
// change their record's state or arm its stream alarm, resets, removals and
// the authentication sweep, refused connects, the clock moving 0-2 seconds.
// Run once with the full walk and once with the due steps, the two must give
// the same traces and the same table after every turn.
struct RecordLife {
    std::string table;    // each turn's records, in list order
    std::string traces;
    unsigned long steps;  // record steps taken
};

// Plays one history and records it. Both ways of stepping must draw the same random numbers in the
// same order, so each choice may depend only on the seed and on state that the two runs should
// share.
RecordLife liveThrough(FakeFactory& factory, FakeClock& clock, bool due, unsigned seed) {
    HsMain::resetForTest();
    HsMain::setKvoMTMS("");
    HsMain::setDeviceLinkFactory(&factory);
    factory.kel_links.clear();
    factory.rlq_links.clear();
    factory.fail_open = false;
    // Both runs start at the same second, so the times written into the table can be compared
    // directly.
    clock.set(1000);
    std::mt19937 rng(seed);
    // Returns 0 to n-1. n must not be zero, which is why empty lists are ruled out before a draw
    // from them.
    auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
    const KelConnectionState states[] = {LINE_UP, LINE_DOWN, PERMANENTLY_DISCONNECTED_STATE, TEMPORARILY_DISCONNECTED_STATE,
                                         JNX_AUTHENTICATION_FAILED, INCOMPATIBLE_SERVER, RESET_REQUESTED_BY_USER};
    auto someState = [&] { return states[pick(sizeof states / sizeof states[0])]; };
    // Leaves the alarm unset in one draw out of four and otherwise sets it 0, 1, 2 or 3 seconds
    // ahead, so some records are due at once and some not at all.
    auto someAlarm = [&](Timer& t) {
        if (pick(4) == 0)
            t.resetTimer();
        else
            t.setTimer(static_cast<int>(pick(4)) * 100);
    };
    // The records are built by hand instead of with addKel, so that stream vports, management
    // types, states and alarms are mixed from the start.
    for (int i = 0; i < 30; ++i) {
        auto* k = new KelConnectionRecord(("10.0.0." + std::to_string(i + 1)).c_str());
        k->vport = HsMain::allocateVport();
        if (pick(3) != 0) k->stream_vport = HsMain::allocateVport();
        if (pick(5) == 0) k->management_type = NETWORK_MANAGEMENT;
        k->connection_state = pick(3) == 0 ? someState() : LINE_DOWN;
        someAlarm(k->alarm);
        if (pick(2) == 0) someAlarm(k->stream_alarm);
        HsMain::s_kelConnectList.push_back(k);
    }
    for (int i = 0; i < 12; ++i) {
        auto* r = new RlqConnectionRecord(("10.0.1." + std::to_string(i + 1)).c_str());
        r->vport = HsMain::allocateVport();
        r->connection_state = pick(3) == 0 ? someState() : LINE_DOWN;
        someAlarm(r->alarm);
        HsMain::s_rlqConnectList.push_back(r);
    }
    ClientManager& manager = HsMain::getInstance()->getClientManager();
    unsigned long steps_before = HsMain::recordsStepped();
    RecordLife life;
    std::ostringstream table;
    TraceCapture trace;
    for (int turn = 0; turn < 150; ++turn) {
        for (int event = static_cast<int>(pick(4)); event > 0; --event) {
            // Taken anew for every event, because the one before may have destroyed links.
            std::vector<FakeLink*> live(g_live_links.begin(), g_live_links.end());
            // Address order differs between the two runs. Sorting by client number makes the same
            // index name the same link in both.
            std::sort(live.begin(), live.end(), [](const FakeLink* a, const FakeLink* b) {
                return a->getClientNumber() < b->getClientNumber();
            });
            // Draws below 25 end a link, up to 54 plan a change, up to 69 reset or remove a
            // record, 70 and 71 run the sweep, 72 to 84 switch connect failures on or off, and the
            // rest do nothing. With no live link, the first two ranges fall through to the record
            // branch.
            size_t kind = pick(100);
            if (kind < 25 && !live.empty()) {
                manager.deleteClient(live[pick(live.size())]->getClientNumber());
            } else if (kind < 55 && !live.empty()) {
                FakeLink* link = live[pick(live.size())];
                // All values are drawn now and copied into the callback, even if it will not use
                // them. Drawing them when it runs would tie the random sequence to the order of
                // the timer checks.
                KelConnectionState state = someState();
                bool stream_alarm = pick(2) == 0;
                int stream_seconds = static_cast<int>(pick(3));
                // The callback belongs to the link it points to, so it cannot outlive it. If the
                // link ends first, the planned change is lost.
                link->on_check = [link, state, stream_alarm, stream_seconds] {
                    if (KelConnectionRecord* k = link->kelRecord()) {
                        (link->isStream() ? k->stream_connection_state : k->connection_state) = state;
                        if (stream_alarm && !link->isStream()) k->stream_alarm.setTimer(stream_seconds * 100);
                    } else if (RlqConnectionRecord* r = link->rlqRecord()) {
                        r->connection_state = state;
                    }
                };
                // The link had asked for no timer checks until now, so the manager has to be told
                // to ask it again.
                manager.touchTimers(link->getClientNumber());
            } else if (kind < 70) {
                bool kel = pick(3) != 0;
                size_t n = kel ? HsMain::s_kelConnectList.size() : HsMain::s_rlqConnectList.size();
                if (n == 0) continue;
                size_t at = pick(n);
                uint32_t vport = kel ? (*std::next(HsMain::s_kelConnectList.begin(), static_cast<long>(at)))->vport
                                     : (*std::next(HsMain::s_rlqConnectList.begin(), static_cast<long>(at)))->vport;
                // One draw in four removes the record and the other three reset it, so the lists
                // last long enough for the later turns to have work.
                if (pick(4) == 0)
                    HsMain::removeConnectionRecordForVport(vport, kel ? KEL_CLIENT : ZK_RLD_CLIENT);
                else
                    HsMain::resetConnectionsAtVport(vport, kel ? KEL_CLIENT : ZK_RLD_CLIENT);
            } else if (kind < 72) {
                HsMain::check_all_kel_rld();
            } else if (kind < 85) {
                factory.fail_open = !factory.fail_open;
            }
        }
        // Zero is possible, so several turns can fall within the same second.
        clock.advance(static_cast<long>(pick(3)));
        Timer now(0);
        // Link timers run first, so a state or alarm changed by a callback is there for the record
        // steps of the same turn.
        manager.checkTimers(now);
        if (due) {
            // The two ways differ here and nowhere else. Both take the service processors first,
            // because the order in which links are made decides their client numbers.
            HsMain::checkDueConnectionTimers(now, KEL_CLIENT);
            HsMain::checkDueConnectionTimers(now, ZK_RLD_CLIENT);
        } else {
            HsMain::checkConnectionTimers(now, KEL_CLIENT);
            HsMain::checkConnectionTimers(now, ZK_RLD_CLIENT);
        }
        // The client numbers are part of the line, so it is not enough for both ways to connect
        // the same records: they must do it in the same order.
        table << "turn " << turn << " at " << FakeClock::now() << ":";
        for (const KelConnectionRecord* k : HsMain::s_kelConnectList)
            table << " k" << k->vport << "/" << k->connection_state << "/" << k->client_number << "/"
                  << k->stream_client_number;
        for (const RlqConnectionRecord* r : HsMain::s_rlqConnectList)
            table << " r" << r->vport << "/" << r->connection_state << "/" << r->client_number;
        table << "\n";
    }
    // The stamps are cut off, so lines are compared by their text.
    for (const std::string& line : trace.lines()) life.traces += stripStamp(line) + "\n";
    life.table = table.str();
    // The counter is read before and after, so steps taken outside this history's turns are not
    // counted.
    life.steps = HsMain::recordsStepped() - steps_before;
    return life;
}

// The first line where the two texts part, with the one before it; empty when they agree.
std::string firstDifference(const std::string& a, const std::string& b) {
    std::istringstream ia(a), ib(b);
    std::string la, lb, before;
    for (int n = 1;; ++n) {
        bool more_a = static_cast<bool>(std::getline(ia, la));
        bool more_b = static_cast<bool>(std::getline(ib, lb));
        if (!more_a && !more_b) return "";
        // One text ending early is a difference too, even when the shared lines agree. The missing
        // side is shown as an end mark.
        if (more_a != more_b || la != lb)
            return "line " + std::to_string(n) + " after \"" + before + "\":\n  full: " + (more_a ? la : "<end>") +
                   "\n  due:  " + (more_b ? lb : "<end>");
        before = la;
    }
}

// Equal tables and traces show that leaving records out changed nothing that can be seen, and the
// step count shows that records really were left out.
TEST_F(RecordTableTest, DueStepsActAsTheFullWalkDoes) {
    for (unsigned seed : {1u, 2u, 3u, 4u}) {
        RecordLife full = liveThrough(factory_, clock_, false, seed);
        RecordLife due = liveThrough(factory_, clock_, true, seed);
        EXPECT_EQ("", firstDifference(full.table, due.table)) << "seed " << seed;
        EXPECT_EQ("", firstDifference(full.traces, due.traces)) << "seed " << seed;
        // The due steps leave out the records with nothing to do.
        EXPECT_LT(due.steps * 2, full.steps) << "seed " << seed << ": " << due.steps << " of " << full.steps;
    }
}
