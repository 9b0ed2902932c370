// A real peer link in the test's main object against a fake peer over
// loopback. This console is 127.0.0.9; the configured peers are 127.0.1.20
// (second address 127.0.0.20, higher: it connects here) and 127.0.0.5
// (lower: this console connects to it).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include "FakeClock.h"
#include "FakePeer.h"
#include "GlobalPeer.h"
#include "HsException.h"
#include "HsMain.h"
#include "HsSettings.h"
#include "Message.h"
#include "RecordingClient.h"
#include "TraceCapture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Addresses are held with the first octet in the top byte, so comparing the numbers compares the
// addresses: 0x7F000005 is below 0x7F000009, and 0x7F000014 and 0x7F000114 are above it.
const uint32_t kOwn = 0x7F000009;       // 127.0.0.9
const uint32_t kHigh = 0x7F000114;        // 127.0.1.20, main address of the peer that connects here
const uint32_t kHighSecond = 0x7F000014;  // 127.0.0.20, its second address
const uint32_t kLow = 0x7F000005;       // 127.0.0.5, the peer this console connects to

// Texts travel with their closing NUL, so "KVO" becomes four bytes. Build the byte list by hand
// where a payload without the NUL is wanted.
Bytes text(const std::string& s) {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

// A local client that a delivery can fail: its destructor withdraws its
// registrations as a local client's does.
class FailingClient : public Client {
public:
    explicit FailingClient(GlobalConfig& config) : Client(HS_CLIENT), config_(config) {
        fd = -1;
        client_status = CLIENT_ACTIVE;
    }
    // The client number is the one the manager gave in addClient(), so the withdrawal names the
    // right registration only for a client that was added first.
    ~FailingClient() override { config_.localRegDown(static_cast<uint32_t>(client_number)); }
    // The hook runs before the throw, so a test can change the world at the exact moment of a
    // delivery and then have that delivery fail. An unset hook is skipped, because calling an
    // empty std::function would throw something other than IoException.
    void sendMessage(Message*) override {
        if (before_failing) before_failing();
        throw IoException();
    }
    void processMessages(bool, bool) override {}
    void registrationRequest(RegType&, int) override {}
    uint32_t getIPAddress() override { return 0; }
    std::function<void()> before_failing;

private:
    GlobalConfig& config_;
};

// Fixture for one console and its links in a single thread. What a fake sends waits in the kernel
// until pump() turns the main loop, so a test sends, pumps, and only then looks at the records, at
// the clients or at what the fake can read.
class PeerWorld : public ::testing::Test {
protected:
    void SetUp() override {
        // Several tests make the console write to a socket whose other end is closed or reset.
        // With the default action the signal would kill the whole test process; ignored, the write
        // just fails with an error the link can handle.
        signal(SIGPIPE, SIG_IGN);
        // Taken before a test changes peer_port, so that TearDown() can put the settings back for
        // the next test.
        saved_ = hsSettings();
        resetLinkWorld();
        // Retries go on at once instead of spending real time; TearDown() takes the replacement
        // out again.
        PeerInterface::setRetrySleep([](long) {});
        main_ = HsMain::getInstance();
        main_->getIoWatch().setTimeout(10);
        // The own address has to be known before the peers are added, since which side connects
        // follows from comparing it with theirs.
        config().localAddressUpdate(kOwn, "127.0.0.9");
        GlobalConfig::setLocalKvoMtms("MTMS-OWN");
        config().setLocalPeerType("KVO");
        config().setLocalKVOVersion("KVO v3 r2 0009");
        config().setLocalUDRVersion("1.4.9");
        config().setLocalTRAZVersion("2.0.9");
        std::istringstream lines("127.0.0.20 127.0.1.20\n127.0.0.5\n");
        GlobalConfig::PeerList list;
        HsMain::readPeerList(lines, HsMain::RE_NET_CONFIG, list);
        config().addNewPeers(list);
    }
    void TearDown() override {
        resetLinkWorld();
        // Set by linkedOut() alone. Tests that open a listener of their own close it themselves.
        if (out_listener_ >= 0) close(out_listener_);
        PeerInterface::setRetrySleep(nullptr);
        hsTestSettings() = saved_;
    }

    GlobalConfig& config() { return main_->getGlobalConfig(); }
    ClientManager& manager() { return main_->getClientManager(); }
    // Returns the record in the live list, so a reference held by a test shows later changes, but
    // it must not be used once the peers are removed. An unknown address throws, which ends the
    // test with a clear message instead of a null access.
    GlobalConfig::GlobalPeerRecord& record(uint32_t address) {
        for (auto& r : config().getGlobalList())
            if (r.ip_address == address) return r;
        throw std::runtime_error("no such peer");
    }
    // Gives null in three cases: the record has no client number, the manager no longer knows that
    // number, or the client is not a peer link. Tests use the null result to see that a link has
    // ended.
    GlobalPeer* link(uint32_t address) {
        uint32_t number = record(address).client_number;
        if (number == 0 || !manager().hasClient(static_cast<int>(number))) return nullptr;
        return dynamic_cast<GlobalPeer*>(manager().getClientPtr(static_cast<int>(number)));
    }

    // The server's peer listener on a port of its own.
    uint16_t openListener() {
        // Port 0 lets the kernel choose a free port, so the tests depend on no fixed number.
        // getsockname() then tells which one it was, and ntohs() turns it into host order for the
        // fake.
        hsTestSettings().peer_port = 0;
        int fd = main_->openReHsSocket();
        main_->getIoWatch().setFdFlags(fd, true, false);
        struct sockaddr_in a;
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }

    // The higher peer connects from `source` and the link is accepted.
    FakePeer connectIn(const std::string& source) {
        uint16_t port = openListener();
        // The source address decides which configured peer the console takes the fake for. The
        // connect succeeds before the console has accepted, because the kernel completes it for a
        // listening socket; the one turn that follows does the accept and the announcements.
        FakePeer fake = FakePeer::connectFrom(source, "127.0.0.1", port);
        EXPECT_TRUE(fake.connected());
        pump(1);
        return fake;
    }

    // An inbound link that is up, its handshake read.
    FakePeer linked() {
        FakePeer fake = connectIn("127.0.1.20");
        // Reading the announcements here leaves the stream empty, so the next frame a test reads
        // is a reaction to its own step. The last of them must be 0x82, which ends the handshake.
        handshake_ = fake.readFrames();
        EXPECT_FALSE(handshake_.empty());
        EXPECT_EQ(handshake_.back().hs.minor, 0x82);
        return fake;
    }

    // The lower peer linked by this console's connect, announced as "KVO".
    FakePeer linkedOut() {
        uint16_t port = 0;
        // The listener has to exist and its port has to be in the settings before
        // checkGlobalPeers(), which starts the connect. openListener() writes the same peer_port,
        // so a test that mixes both directions must set it again before a further connect.
        out_listener_ = FakePeer::listenOn("127.0.0.5", 0, &port);
        hsTestSettings().peer_port = port;
        main_->checkGlobalPeers();
        FakePeer fake = FakePeer::acceptOn(out_listener_);
        EXPECT_TRUE(fake.connected());
        pump(2);
        // The console stays silent on a link it opened until the peer says 0x82. The 0x95 after it
        // gives the link its type, and the final read throws away what the console announced in
        // return.
        fake.send(PeerFrame::async(0x82, 0));
        fake.send(PeerFrame::async(0x95, 0, {'K', 'V', 'O', 0}));
        pump(3);
        fake.readFrames(100);
        return fake;
    }

    // Adds a client and puts its registration straight into the configuration, without a request.
    // The manager holds the client, so the returned pointer is dead after deleteClient(). Address
    // and start time come from the number to keep the records distinct: client 11 gets 0x0A00000B
    // and 111.0. The mask picks the messages it receives; with 0 it is there to receive answers.
    RecordingClient* registrant(uint32_t mask, int* number = nullptr) {
        RecordingClient* c = new RecordingClient();
        int n = manager().addClient(c);
        RegListRecord r;
        r.hs_address = kOwn;
        r.client_id = static_cast<uint32_t>(n);
        r.ip_address = 0x0A000000u + static_cast<uint32_t>(n);
        r.start_time = {100 + n, 0};
        r.reg_mask = mask;
        config().insertRegistration(r);
        if (number != nullptr) *number = n;
        return c;
    }

    // Turns until the fake's frame was handled.
    void deliver(FakePeer& fake, const PeerFrame& frame, int turns = 3) {
        // ASSERT_* may stand only in a function returning void. The helpers that return a fake
        // therefore use EXPECT_*, and a failure there does not stop the test.
        ASSERT_TRUE(fake.send(frame));
        pump(turns);
    }

    HsMain* main_ = nullptr;
    std::vector<PeerFrame> handshake_;
    int out_listener_ = -1;
    // As a member it exists before SetUp() and until after TearDown(), so links are made and ended
    // under the same clock. Tests move it with advance() and need not wait for real minutes.
    FakeClock clock_;

private:
    HsSettings saved_;
};

// ---------------------------------------------------------------- handshake

TEST_F(PeerWorld, InboundFromSecondAddressAnnouncesThenSaysUp) {
    registrant(0x10);
    RegListRecord own;
    own.hs_address = kOwn;
    // No client has this number; the record is there to be announced. Its early start time puts it
    // before the registrant's record although it is inserted later.
    own.client_id = 77;
    own.ip_address = 0x0A000077;
    own.start_time = {5, 6};
    own.reg_mask = 0x3;
    config().insertRegistration(own);
    config().localVportUp(55, 0x1234, KEL_CLIENT, "sp-1");

    FakePeer fake = connectIn("127.0.0.20");
    std::vector<PeerFrame> got = fake.readFrames();
    // vport, the two registrations (list order: start time 5.6 before 111.0), MTMS, type, versions, up.
    struct Want {
        // An empty payload means "not compared", not "must be empty". The third row needs this
        // because the registrant's number is not fixed in the table.
        uint8_t minor;
        uint32_t mask;
        Bytes payload;
    };
    std::vector<Want> want = {
        {0x87, 0x10, {}},
        {0x78, 0x10, regRecord(kOwn, 77, 0x0A000077, 5, 6, 0x3)},
        {0x78, 0x10, {}},  // the registrant's own record, checked by its head below
        {0x80, 0x10, text("MTMS-OWN")},
        {0x95, 0x10, text("KVO")},
        {0x93, 0x10, text("1.4.9")},
        {0x94, 0x10, text("2.0.9")},
        {0x92, 0x10, text("KVO v3 r2 0009")},
        {0x82, 0x0, {}},
    };
    // Fatal on purpose: the loop and the checks after it index into the frames by position.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].hs.major, 0xA0);
        EXPECT_EQ(got[i].hs.minor, want[i].minor);
        EXPECT_TRUE(got[i].has_trailer);
        EXPECT_EQ(got[i].trailerType(), 19);
        EXPECT_EQ(got[i].mask(), want[i].mask);
        if (!want[i].payload.empty()) {
            EXPECT_EQ(got[i].hs.payload, want[i].payload);
        }
    }
    EXPECT_EQ(got[0].hs.vport, 0x1234u);
    // One registration record is six words of four bytes: console, client, address, two for the
    // start time, and mask. That makes 24.
    EXPECT_EQ(got[2].hs.payload.size(), 24u);
    EXPECT_EQ(record(kHigh).status, GlobalConfig::INBOUND_CONNECTION);
    GlobalPeer* peer = link(kHigh);
    ASSERT_NE(peer, nullptr);
    // The link goes under the peer's main address although the connection came from the second
    // one; the address really used is kept apart.
    EXPECT_EQ(peer->getIPAddress(), kHigh);
    EXPECT_EQ(peer->getRealIpAddress(), kHighSecond);
    EXPECT_EQ(peer->getStatus(), CLIENT_ACTIVE);
    EXPECT_TRUE(peer->hasPollTimer());
    EXPECT_TRUE(peer->hasKillTimer());
}

TEST_F(PeerWorld, UnconfiguredAddressIsToldMismatchAndRefused) {
    FakePeer fake = connectIn("127.0.0.77");
    PeerFrame f;
    // The refusal must be readable before the close, so the frame is read first and the end of the
    // connection is checked after it.
    ASSERT_TRUE(fake.readFrame(f));
    EXPECT_EQ(f.hs.minor, 0x81);
    EXPECT_EQ(f.trailerType(), 19);
    EXPECT_EQ(f.mask(), 0u);
    EXPECT_TRUE(fake.waitClosed());
    EXPECT_EQ(manager().clientCount(), 0u);
    bool mismatch = false;
    // The event carries no address, so the match is on the type together with an empty address
    // field.
    for (const auto& e : main_->getSysEvent().getErrorList())
        if (e.event_type == HsSysEvent::KVO_MISMATCH_EVENT && e.ip_address.empty()) mismatch = true;
    EXPECT_TRUE(mismatch);
}

TEST_F(PeerWorld, OutboundSendsNothingBeforeTheUpAndItsOwnAfter) {
    uint16_t port = 0;
    int listener = FakePeer::listenOn("127.0.0.5", 0, &port);
    ASSERT_GE(listener, 0);
    hsTestSettings().peer_port = port;
    EXPECT_EQ(record(kLow).status, GlobalConfig::WAITING_TO_CONNECT);
    main_->checkGlobalPeers();
    EXPECT_EQ(record(kLow).status, GlobalConfig::CONNECTION_PENDING);
    FakePeer fake = FakePeer::acceptOn(listener);
    ASSERT_TRUE(fake.connected());
    pump(2);
    // The connection is already established here, yet nothing may be sent and the record must stay
    // pending: a finished connect does not count as a link until the peer's 0x82.
    EXPECT_TRUE(fake.readFrames(200).empty());
    EXPECT_EQ(record(kLow).status, GlobalConfig::CONNECTION_PENDING);
    deliver(fake, PeerFrame::async(0x82, 0));
    std::vector<PeerFrame> got = fake.readFrames();
    // The inbound handshake above has nine frames. Without its vport, its two registrations and
    // the closing 0x82, five remain: 0x80, 0x95, 0x93, 0x94 and 0x92. No 0x82 is sent back on this
    // side.
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].hs.minor, 0x80);
    EXPECT_EQ(got[4].hs.minor, 0x92);
    EXPECT_EQ(record(kLow).status, GlobalConfig::OUTBOUND_CONNECTION);
    close(listener);
}

// ---------------------------------------------------------------- requests from the peer

TEST_F(PeerWorld, RequestsFromThePeerAreAnsweredWithTheirTrailer) {
    int number = 0;
    RecordingClient* target = registrant(0x4, &number);
    FakePeer low = linkedOut();
    // The third console must be linked and known as a KVO peer. Otherwise the 1016 for a request
    // naming it could simply mean that it was not reachable, and the test would not show that
    // requests are not relayed between peers.
    ASSERT_NE(link(kLow), nullptr);
    ASSERT_EQ(link(kLow)->getClientType(), ZK_KVO_PEER);
    FakePeer fake = linked();
    struct Case {
        const char* name;
        uint8_t major, minor;
        Bytes payload;
        uint8_t answer_major, answer_minor;
        uint32_t code;  // 0: none checked
    };
    // The 0x4C payload is a mask followed by the console it is meant for. Rows answered with major
    // 0xB0 are refusals told apart by their code; their minor is not compared, so the 0x00 in that
    // column is only a filler.
    const Case cases[] = {
        {"rld query", 0x10, 0x11, {}, 0x10, 0x12, 0},
        {"wtn query", 0x10, 0x14, {}, 0x10, 0x15, 0},
        {"global wtn query", 0x10, 0x17, {}, 0x10, 0x18, 0},
        {"global rld query", 0x10, 0x1A, {}, 0x10, 0x1B, 0},
        {"send to a client here", 0x20, 0x4C, concat({le32(0x4), le32(kOwn)}), 0x20, 0x4D, 0},
        {"send to a third console", 0x20, 0x4C, concat({le32(0x4), le32(kLow)}), 0x20, 0x4E, 1016},
        {"send to an unknown console", 0x20, 0x4C, concat({le32(0x4), le32(0x7F000042)}), 0x20, 0x4E, 1016},
        {"query without handler", 0x10, 0x2F, {}, 0xB0, 0x00, 1002},
        {"register without handler", 0x20, 0x31, {}, 0xB0, 0x00, 1002},
        {"wtn pass-through", 0x40, 0x57, {}, 0xB0, 0x00, 1003},
        {"rld pass-through", 0x80, 0x51, {}, 0xB0, 0x00, 1003},
        {"keepalive", 0x00, 0xFF, {}, 0xB0, 0x00, 1001},
        {"unknown major", 0xFF, 0x00, {}, 0xB0, 0x00, 1001},
    };
    uint32_t seq = 500;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The target keeps what it received in earlier rows, so the check below uses the
        // difference and not the total.
        size_t before = target->received.size();
        // Each row gets its own sequence number, from 501 to 513, so a late answer to an earlier
        // row cannot pass for the present one. Sequence number and source must come back
        // unchanged, with trailer type 18 in place of 17.
        deliver(fake, PeerFrame::synch(17, c.major, c.minor, ++seq, 4242, c.payload));
        PeerFrame answer;
        ASSERT_TRUE(fake.readFrame(answer));
        EXPECT_EQ(answer.hs.major, c.answer_major);
        if (c.answer_major != 0xB0) {
            EXPECT_EQ(answer.hs.minor, c.answer_minor);
        }
        if (c.code != 0) {
            EXPECT_EQ(answer.hs.payloadWord(0), c.code);
        }
        EXPECT_EQ(answer.trailerType(), 18);
        EXPECT_EQ(answer.seq(), seq);
        EXPECT_EQ(answer.source(), 4242u);
        const uint8_t* corr = answer.hs.corr;
        EXPECT_EQ(Bytes(corr, corr + 16), Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
        // Only the request for this console reaches its client; nothing is relayed.
        size_t delivered = std::string(c.name) == "send to a client here" ? 1 : 0;
        EXPECT_EQ(target->received.size(), before + delivered);
        EXPECT_TRUE(fake.readFrames(50).empty());
        EXPECT_TRUE(low.readFrames(20).empty());
    }
    // Frames without a trailer or of another trailer type are dropped; the link stays.
    PeerFrame bare = PeerFrame::synch(17, 0x10, 0x11, 900, 1);
    bare.has_trailer = false;
    deliver(fake, bare);
    deliver(fake, PeerFrame::synch(0x55, 0x10, 0x11, 901, 1));
    EXPECT_TRUE(fake.readFrames(50).empty());
    // The target and the two links: neither dropped frame cost a connection.
    EXPECT_EQ(manager().clientCount(), 3u);
}

// ---------------------------------------------------------------- answers from the peer

TEST_F(PeerWorld, ForwardedRequestsCarrySequenceNumbersAndAnswersReachTheirClient) {
    int number = 0;
    RecordingClient* requester = registrant(0, &number);
    FakePeer fake = linked();
    GlobalPeer* peer = link(kHigh);
    ASSERT_NE(peer, nullptr);
    // Sends a request from the local client to the link through the manager and returns it as the
    // peer sees it on the wire. The correlator bytes run from 0x40 to 0x4F, so a shifted or
    // partial copy would show.
    auto forward = [&]() {
        Message* m = new Message();
        HsHeader* h = m->hsGetHdrPtr();
        h->bop = 0xABABABAB;
        h->major = 0x10;
        h->minor = 0x26;
        for (int i = 0; i < 16; ++i) h->corr[i] = static_cast<uint8_t>(0x40 + i);
        m->header_len = 30;
        m->setMessageType(HS_REQUEST_MSG);
        manager().sendToClient(m, number, peer->getClientNumber());
        PeerFrame f;
        EXPECT_TRUE(fake.readFrame(f));
        return f;
    };
    PeerFrame first = forward();
    EXPECT_EQ(first.trailerType(), 17);
    EXPECT_EQ(first.seq(), 16u);
    EXPECT_EQ(first.source(), static_cast<uint32_t>(number));
    EXPECT_EQ(first.hs.u >> 8, 1);
    // Numbers start at 16, and 0xEFFFFFEF is the last one used before they start over. The third
    // request therefore gets 16 again while the first is still open. Three pending requests show
    // that the second 16 did not replace the first.
    peer->setSequenceNumber(0xEFFFFFEF);
    EXPECT_EQ(forward().seq(), 0xEFFFFFEFu);
    EXPECT_EQ(forward().seq(), 16u);
    EXPECT_EQ(peer->pendingRequests(), 3u);

    // The answer to the first, out of order.
    PeerFrame answer = first;
    // The answer is the request as read from the wire with type 18, so it carries the same
    // sequence number and source. Of the two open requests numbered 16, it settles one and leaves
    // two pending.
    answer.trailer[0] = 18;
    answer.hs.minor = 0x27;
    answer.hs.payload = Bytes(100, 0x33);
    deliver(fake, answer);
    ASSERT_EQ(requester->received.size(), 1u);
    EXPECT_EQ(requester->received[0].minor(), 0x27);
    EXPECT_EQ(requester->received[0].correlator(), Bytes({0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48,
                                                          0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F}));
    EXPECT_EQ(peer->pendingRequests(), 2u);

    // An answer nobody asked for is dropped; one for a client that has gone too.
    TraceCapture capture;
    deliver(fake, PeerFrame::synch(18, 0x10, 0x27, 12345, number));
    EXPECT_TRUE(capture.contains("KZTVGLPF: processGlobalResponse unexpected HS_RESPONSE_MSG deleted"));
    // The requester goes while its request is still open; the pointer must not be used from here
    // on.
    manager().deleteClient(number);
    // Bytes 4 to 7 of the trailer hold the sequence number. They now name the second request,
    // 0xEFFFFFEF, which reads the same in either byte order. The entry is found and removed
    // although its client is gone, so one request stays pending.
    answer.trailer[4] = 0xEF;
    answer.trailer[5] = 0xFF;
    answer.trailer[6] = 0xFF;
    answer.trailer[7] = 0xEF;
    deliver(fake, answer);
    EXPECT_TRUE(capture.contains("KZTVGLPD: processGlobalResponse ClientNotFoundException"));
    EXPECT_EQ(peer->pendingRequests(), 1u);
}

// ---------------------------------------------------------------- announcements from the peer

TEST_F(PeerWorld, AsyncMinorTable) {
    // One registrant for each mask, so that who received a message shows how it was routed.
    RecordingClient* vports = registrant(0x10);
    RecordingClient* switches = registrant(0x1);
    RecordingClient* rlds = registrant(0x4);
    RecordingClient* listeners = registrant(0x40);
    RecordingClient* states = registrant(0x200000);
    FakePeer fake = linked();
    GlobalConfig::GlobalPeerRecord& peer = record(kHigh);
    // Counted after the registrants were added, so later differences come from the peer's records
    // alone.
    size_t regs = config().getRegList().size();

    // Vports of the peer's links, relayed to vport registrants.
    deliver(fake, PeerFrame::async(0x87, 0x10, {}, 0x51234));
    deliver(fake, PeerFrame::async(0x85, 0x10, {}, 0x51235));
    ASSERT_EQ(peer.vport_list.size(), 2u);
    EXPECT_EQ(peer.vport_list.front().client_type, KEL_CLIENT);
    deliver(fake, PeerFrame::async(0x88, 0x10, {}, 0x51234));
    ASSERT_EQ(peer.vport_list.size(), 1u);
    ASSERT_EQ(vports->received.size(), 3u);
    EXPECT_EQ(vports->received[0].minor(), 0x87);
    EXPECT_EQ(vports->received[2].minor(), 0x88);
    EXPECT_EQ(vports->received[2].vport(), 0x51234u);

    // Registrations: only the peer's own clients count; remainders are ignored.
    Bytes two = concat({regRecord(kHigh, 31, 0x0B000001, 50, 0, 0x2), regRecord(kHigh, 32, 0x0B000002, 51, 0, 0x2)});
    deliver(fake, PeerFrame::async(0x78, 0, two));
    EXPECT_EQ(config().getRegList().size(), regs + 2);
    Bytes thirty = regRecord(kHigh, 33, 0x0B000003, 52, 0, 0x2);
    thirty.resize(30, 0xEE);
    deliver(fake, PeerFrame::async(0x78, 0, thirty));
    EXPECT_EQ(config().getRegList().size(), regs + 3);
    deliver(fake, PeerFrame::async(0x78, 0, regRecord(kOwn, 34, 0x0B000004, 53, 0, 0x2)));
    deliver(fake, PeerFrame::async(0x78, 0, regRecord(0x7F000042, 35, 0x0B000005, 54, 0, 0x2)));
    EXPECT_EQ(config().getRegList().size(), regs + 3);
    Bytes short_down = regRecord(kHigh, 31, 0x0B000001, 50, 0, 0x2);
    // Twenty bytes are less than one record, so nothing is withdrawn although the fields present
    // would name client 31.
    short_down.resize(20);
    deliver(fake, PeerFrame::async(0x79, 0, short_down));
    EXPECT_EQ(config().getRegList().size(), regs + 3);
    // A withdrawal naming a registration of this console is refused.
    size_t own_before = config().getRegList().size();
    deliver(fake, PeerFrame::async(0x79, 0, regRecord(kOwn, static_cast<uint32_t>(states->getClientNumber()), 0, 0, 0, 0)));
    EXPECT_EQ(config().getRegList().size(), own_before);
    deliver(fake, PeerFrame::async(0x79, 0, regRecord(kHigh, 31, 0x0B000001, 50, 0, 0x2)));
    EXPECT_EQ(config().getRegList().size(), regs + 2);

    // Device messages by class.
    deliver(fake, PeerFrame::async(0x71, 0, {0x7A, 1, 2}));
    deliver(fake, PeerFrame::async(0x71, 0, {0x7B, 1, 2}));
    TraceCapture capture;
    deliver(fake, PeerFrame::async(0x71, 0, {}));
    EXPECT_TRUE(capture.contains("KZTVGLPD: processGlobalAsync, unknown RLD_ASYNC"));
    EXPECT_EQ(switches->received.size(), 1u);
    EXPECT_EQ(rlds->received.size(), 1u);

    // Identity: MTMS schedules both list updates; types; versions.
    deliver(fake, PeerFrame::async(0x80, 0, text("LAB-0020")));
    EXPECT_EQ(peer.mtms, "LAB-0020");
    EXPECT_TRUE(config().isRegListUpdateScheduled(0x20));
    EXPECT_TRUE(config().isRegListUpdateScheduled(0x80));
    GlobalPeer* l = link(kHigh);
    ASSERT_NE(l, nullptr);
    struct TypeCase {
        const char* text;
        ClientType want;
    };
    // The record keeps the text as sent, while the link's type is derived from it, so two texts
    // lead to the same type. Changing back to KVO shows that a later announcement replaces an
    // earlier one.
    for (const TypeCase& t : {TypeCase{"QRV", ZK_QRV_PEER}, TypeCase{"BRISKEL", ZK_QRV_PEER}, TypeCase{"KVO", ZK_KVO_PEER}}) {
        SCOPED_TRACE(t.text);
        deliver(fake, PeerFrame::async(0x95, 0, text(t.text)));
        EXPECT_EQ(peer.peer_type, t.text);
        EXPECT_EQ(l->getClientType(), t.want);
    }
    deliver(fake, PeerFrame::async(0x93, 0, text("1.4.20")));
    deliver(fake, PeerFrame::async(0x94, 0, Bytes{'2', '.', '0'}));  // no NUL: the payload ends the text
    EXPECT_EQ(peer.udr_version, "1.4.20");
    EXPECT_EQ(peer.traz_version, "2.0");
    deliver(fake, PeerFrame::async(0x92, 0, text("KVO v3 r2 0020")));
    EXPECT_EQ(peer.kvo_version, "KVO v3 r2 0020");
    // One message for the whole series of identity frames. It already contains the version that
    // was sent last, so it was the 0x92 that set it off.
    ASSERT_EQ(states->received.size(), 1u);
    const ReceivedMessage& state = states->received[0];
    EXPECT_EQ(state.major(), 0xA0);
    EXPECT_EQ(state.minor(), 0x96);
    ASSERT_EQ(state.payload.size(), 100u);
    // State byte 0 while the link is up; the test of the link's end expects 1. The version text
    // starts at offset 29 of the fixed 100 bytes.
    EXPECT_EQ(state.payload[0], 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(state.payload.data() + 29)), "KVO v3 r2 0020");

    // Anything else goes to the registrants of the trailer's mask.
    deliver(fake, PeerFrame::async(0x76, 0x40, Bytes(12, 1)));
    ASSERT_EQ(listeners->received.size(), 1u);
    EXPECT_EQ(listeners->received[0].minor(), 0x76);
    EXPECT_EQ(manager().clientCount(), 6u);
}

// ---------------------------------------------------------------- keepalive

TEST_F(PeerWorld, KeepaliveEveryNinetySecondsAndTheLinkDeadAfterThreeHundred) {
    FakePeer fake = linked();
    GlobalPeer* peer = link(kHigh);
    ASSERT_NE(peer, nullptr);
    int number = peer->getClientNumber();
    clock_.advance(90);
    pump(1);
    PeerFrame ka;
    ASSERT_TRUE(fake.readFrame(ka));
    EXPECT_EQ(ka.hs.major, 0x00);
    EXPECT_EQ(ka.hs.minor, 0xFF);
    EXPECT_EQ(ka.hs.length, 0);
    EXPECT_EQ(ka.hs.vport, 0u);
    EXPECT_EQ(ka.hs.u & 0xFF, 0);
    EXPECT_EQ(Bytes(ka.hs.corr, ka.hs.corr + 16), Bytes(16, 0));
    EXPECT_EQ(ka.trailerType(), 17);
    // Keepalives take their numbers from the same start as forwarded requests, and the source is
    // the link's own client number.
    EXPECT_EQ(ka.seq(), 16u);
    EXPECT_EQ(ka.source(), static_cast<uint32_t>(number));
    // Two unanswered keepalives and other traffic do not keep it alive past 300 s.
    clock_.advance(90);
    pump(1);
    deliver(fake, PeerFrame::async(0x93, 0, text("1.4.7")));
    EXPECT_TRUE(manager().hasClient(number));
    // The time so far is 90 + 90 + 119 = 299 seconds, one short of the limit; the next second
    // reaches 300. The version frame at 180 must not have moved that limit.
    clock_.advance(119);
    pump(1);
    EXPECT_TRUE(manager().hasClient(number));
    clock_.advance(1);
    pump(1);
    EXPECT_FALSE(manager().hasClient(number));
    // The record goes back to waiting for the peer's connect, since this peer is the side that
    // connects.
    EXPECT_EQ(record(kHigh).status, GlobalConfig::WAITING_FOR_CONNECT);
    EXPECT_EQ(record(kHigh).client_number, 0u);
}

TEST_F(PeerWorld, AnsweredKeepalivesKeepTheLink) {
    FakePeer fake = linked();
    int number = link(kHigh)->getClientNumber();
    // Five rounds of 90 seconds make 450, well past the 300 at which an unanswered link ends. The
    // answer is a refusal with code 1001, just what this console itself replies to a keepalive, so
    // any matching answer must count as a sign of life.
    for (int round = 0; round < 5; ++round) {
        clock_.advance(90);
        pump(1);
        PeerFrame ka;
        ASSERT_TRUE(fake.readFrame(ka));
        PeerFrame answer = PeerFrame::synch(18, 0xB0, 0x00, ka.seq(), ka.source(), le32(1001));
        deliver(fake, answer);
    }
    EXPECT_TRUE(manager().hasClient(number));
}

TEST_F(PeerWorld, UnwritableKeepaliveEndsTheLink) {
    FakePeer fake = linked();
    GlobalPeer* peer = link(kHigh);
    ASSERT_NE(peer, nullptr);
    fake.reset();
    // Real time, not the fake clock: the reset has to arrive at the console's socket before the
    // write is tried.
    usleep(10000);
    clock_.advance(90);
    Timer now(0);
    // Called directly and not through pump(), so that the exception itself can be seen before the
    // main loop acts on it.
    EXPECT_THROW(peer->checkTimers(now), ClientDownException);
}

TEST_F(PeerWorld, PendingConnectWithoutUpEndsAtThreeHundredAndIsRetried) {
    uint16_t port = 0;
    int listener = FakePeer::listenOn("127.0.0.5", 0, &port);
    hsTestSettings().peer_port = port;
    main_->checkGlobalPeers();
    FakePeer silent = FakePeer::acceptOn(listener);
    ASSERT_TRUE(silent.connected());
    pump(2);
    // Kept now, because the record loses the number when the link ends.
    uint32_t first = record(kLow).client_number;
    clock_.advance(299);
    pump(1);
    EXPECT_EQ(record(kLow).status, GlobalConfig::CONNECTION_PENDING);
    clock_.advance(1);
    pump(1);
    EXPECT_FALSE(manager().hasClient(static_cast<int>(first)));
    EXPECT_EQ(record(kLow).status, GlobalConfig::WAITING_TO_CONNECT);
    EXPECT_TRUE(silent.waitClosed());
    // The ended link is not replaced by itself in this test; the next check of the peers starts
    // the new connect, and the same listener sees it arrive.
    main_->checkGlobalPeers();
    EXPECT_EQ(record(kLow).status, GlobalConfig::CONNECTION_PENDING);
    EXPECT_TRUE(FakePeer::acceptOn(listener).connected());
    close(listener);
}

TEST_F(PeerWorld, RefusedConnectLeavesTheRecordWaitingAndNoLink) {
    uint16_t port = 0;
    // Opened and closed again only to learn a port on which a connect will be refused.
    int listener = FakePeer::listenOn("127.0.0.5", 0, &port);
    close(listener);  // nobody listens there now
    hsTestSettings().peer_port = port;
    main_->checkGlobalPeers();
    // The refusal may show up at once or in a later turn, so the test waits for the state, for at
    // most 20 turns.
    pumpUntil([&] { return record(kLow).status == GlobalConfig::WAITING_TO_CONNECT; }, 20);
    EXPECT_EQ(record(kLow).status, GlobalConfig::WAITING_TO_CONNECT);
    EXPECT_EQ(record(kLow).client_number, 0u);
    // In the record 0 means no descriptor, so both it and the client number have to be cleared.
    EXPECT_EQ(record(kLow).fd, 0);
    EXPECT_EQ(manager().clientCount(), 0u);
    bool failed = false;
    for (const auto& e : main_->getSysEvent().getErrorList())
        if (e.event_type == HsSysEvent::CONNECT_FAIL_EVENT && e.ip_address == "127.0.0.5") failed = true;
    EXPECT_TRUE(failed);
}

TEST_F(PeerWorld, ConnectsAlternateBetweenAPeersTwoAddresses) {
    GlobalConfig::PeerList none;
    config().removeDefunctPeers(none);
    config().localAddressUpdate(0x7F000209, "127.0.2.9");
    std::istringstream lines("127.0.0.5 127.0.1.5\n");
    GlobalConfig::PeerList list;
    HsMain::readPeerList(lines, HsMain::RE_NET_CONFIG, list);
    config().addNewPeers(list);
    uint16_t port = 0;
    int first = FakePeer::listenOn("127.0.0.5", 0, &port);
    // Both listeners need the same port, because one setting serves for either address. The kernel
    // chose it for the first address, so it can still be taken on the second.
    int second = FakePeer::listenOn("127.0.1.5", port);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0) << "port " << port << " taken on 127.0.1.5";
    hsTestSettings().peer_port = port;
    std::vector<std::string> order;
    for (int attempt = 0; attempt < 4; ++attempt) {
        ASSERT_EQ(record(0x7F000105).status, GlobalConfig::WAITING_TO_CONNECT);
        main_->checkGlobalPeers();
        FakePeer a = FakePeer::acceptOn(first, 200);
        FakePeer b = a.connected() ? FakePeer() : FakePeer::acceptOn(second, 200);
        order.push_back(a.connected() ? "first" : b.connected() ? "second" : "none");
        // Closing the fake ends the attempt, and the record must be waiting again before the next
        // round can connect.
        a.close();
        b.close();
        pumpUntil([&] { return record(0x7F000105).status == GlobalConfig::WAITING_TO_CONNECT; }, 20);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"second", "first", "second", "first"}));
    close(first);
    close(second);
}

TEST_F(PeerWorld, AcceptWithNothingPendingLeavesNoLink) {
    openListener();
    TraceCapture capture;
    // Called with an empty queue. The accept must return instead of blocking and must not count as
    // an error: the trace shows the method leaving, without either failure line.
    main_->acceptPeerConnection();
    EXPECT_EQ(manager().clientCount(), 0u);
    EXPECT_TRUE(capture.contains("KZTVHSMT: <- HsMain::acceptPeerConnection()"));
    EXPECT_FALSE(capture.contains("KZTVHSMD: acceptPeerConnection errno"));
    EXPECT_FALSE(capture.contains("KZTVGLPD: GlobalPeer::acceptConnection failed."));
}

// ---------------------------------------------------------------- the end of a link

TEST_F(PeerWorld, LinkEndFailsPendingRequestsAndWithdrawsThePeer) {
    RecordingClient* vports = registrant(0x10);
    RecordingClient* states = registrant(0x200000);
    FakePeer fake = linked();
    GlobalPeer* peer = link(kHigh);
    deliver(fake, PeerFrame::async(0x87, 0x10, {}, 0x51234));
    deliver(fake, PeerFrame::async(0x78, 0, regRecord(kHigh, 31, 0x0B000001, 50, 0, 0x2)));
    auto peerRegs = [&] {
        size_t n = 0;
        for (const RegListRecord& r : config().getRegList()) n += r.hs_address == kHigh;
        return n;
    };
    EXPECT_EQ(peerRegs(), 1u);
    struct Req {
        uint8_t major, minor, failure_minor;
    };
    // A failure has the request's minor plus two, as in 0x26 to 0x28, where a good answer has plus
    // one. Each request comes from a client of its own, so each failure can be checked at its
    // requester.
    const Req reqs[] = {{0x10, 0x26, 0x28}, {0x10, 0x17, 0x19}, {0x80, 0x51, 0x53}};
    std::vector<RecordingClient*> requesters;
    for (const Req& r : reqs) {
        int n = 0;
        requesters.push_back(registrant(0, &n));
        Message* m = new Message();
        HsHeader* h = m->hsGetHdrPtr();
        h->bop = 0xABABABAB;
        h->major = r.major;
        h->minor = r.minor;
        m->header_len = 30;
        m->setMessageType(HS_REQUEST_MSG);
        manager().sendToClient(m, n, peer->getClientNumber());
    }
    EXPECT_EQ(peer->pendingRequests(), 3u);
    // From the next turns on the link is deleted, so its pointer must not be used; link() looks it
    // up afresh.
    fake.close();
    pump(2);
    EXPECT_EQ(link(kHigh), nullptr);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(requesters[i]->received.size(), 1u);
        EXPECT_EQ(requesters[i]->received[0].major(), reqs[i].major);
        EXPECT_EQ(requesters[i]->received[0].minor(), reqs[i].failure_minor);
        EXPECT_EQ(requesters[i]->received[0].code(), 1011u);
    }
    ASSERT_GE(vports->received.size(), 2u);
    // The peer never sent this 0x88: the console makes it for the vport that was still in the
    // record when the link ended.
    EXPECT_EQ(vports->received.back().minor(), 0x88);
    EXPECT_TRUE(record(kHigh).vport_list.empty());
    EXPECT_EQ(peerRegs(), 0u);
    // The peer-state message tells the end: the record's state byte is 1 now.
    ASSERT_FALSE(states->received.empty());
    const ReceivedMessage& down = states->received.back();
    EXPECT_EQ(down.minor(), 0x96);
    ASSERT_EQ(down.payload.size(), 100u);
    EXPECT_EQ(down.payload[0], 1);
    uint32_t address = 0;
    // The address starts at offset 1, which is not aligned for a four-byte read, so it is copied
    // out.
    memcpy(&address, down.payload.data() + 1, 4);
    EXPECT_EQ(address, kHigh);
}

// ---------------------------------------------------------------- a link deleted under its own feet

TEST_F(PeerWorld, ResetDuringTheAnnouncementsLeavesNothingBehind) {
    uint16_t port = openListener();
    FakePeer fake = FakePeer::connectFrom("127.0.1.20", "127.0.0.1", port);
    ASSERT_TRUE(fake.connected());
    // The reset comes before the console has had a turn, so the connection is already dead when it
    // is accepted, and the announcements meet the error while the link is still being set up.
    fake.reset();
    usleep(10000);
    pump(2);
    EXPECT_EQ(manager().clientCount(), 0u);
    EXPECT_EQ(record(kHigh).client_number, 0u);
    EXPECT_EQ(record(kHigh).status, GlobalConfig::WAITING_FOR_CONNECT);
}

// One delivery starts a chain inside the link's read: the client fails and is deleted, its
// destructor withdraws its registration, the withdrawal is written to the reset socket, and that
// failure deletes the link. After the delivery returns, the read must not touch the link again.
TEST_F(PeerWorld, DeliveryThatDeletesTheLinkInsideItsReadIsSurvived) {
    FakePeer fake = linked();
    int link_number = link(kHigh)->getClientNumber();
    FailingClient* failing = new FailingClient(config());
    int n = manager().addClient(failing);
    RegListRecord r;
    r.hs_address = kOwn;
    r.client_id = static_cast<uint32_t>(n);
    r.ip_address = 0x0C000001;
    r.start_time = {1, 0};
    r.reg_mask = 0x40;
    config().insertRegistration(r);
    // The delivery fails; the failing client's end announces its withdrawal to
    // the peer, whose socket has just been reset.
    failing->before_failing = [&] { fake.reset(); };
    ASSERT_TRUE(fake.send(PeerFrame::async(0x76, 0x40, Bytes(12, 1))));
    // Sent before the turns begin, as the fake's socket is gone once the hook has run. This second
    // frame lies behind the fatal one, so its text in the record would mean that reading went on
    // after the link was deleted.
    ASSERT_TRUE(fake.send(PeerFrame::async(0x93, 0, text("never read"))));
    pump(3);
    EXPECT_FALSE(manager().hasClient(n));
    EXPECT_FALSE(manager().hasClient(link_number));
    EXPECT_EQ(record(kHigh).status, GlobalConfig::WAITING_FOR_CONNECT);
    EXPECT_NE(record(kHigh).udr_version, "never read");
}

}  // namespace
