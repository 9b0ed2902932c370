// The service-processor link's traffic: credits, correlation of replies,
// answers to requests that cannot be served, hypervisor sessions, the
// dispatch of unsolicited messages, disconnects, a misbehaving device and
// the state dump.
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "CaseName.h"
#include "VserialTestKit.h"

namespace {

// These constants are in the form SpFrame::pair() returns: target in the upper 16 bits, opcode in
// the lower. So 0x5910D is target 5, opcode 0x910D, and the pair of TARGET and OPCODE below
// compares as 0x00210102.
constexpr uint32_t CHANNEL_OPEN = 0x5910D;
constexpr uint32_t POLL = 0x50009;
constexpr uint16_t TARGET = 0x0021;
constexpr uint16_t OPCODE = 0x0102;

// Shared steps for the tests below. client_ sends to vport 3 unless told otherwise, the fake
// device records the frames it receives, and a test calls pump or pumpUntil to let the link take
// its turns.
class KelTrafficTest : public KelLinkTest {
protected:
    // A link at LINE_UP (or the given state) with the fake's script applied first.
    KelConnectionRecord* upLink(FakeServiceProcessor& sp, KelConnectionState state = LINE_UP) {
        KelConnectionRecord* r = addRecord(sp);
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be
        // used in a function that returns a pointer. A link that fails to come up is still handed
        // to the test.
        EXPECT_TRUE(reach(r, state));
        // Let the first poll come and go so it does not mix with the traffic under test.
        if (state == LINE_UP) {
            // The poll must be seen at the device first. A count of zero outstanding polls alone
            // could also mean that none has been sent yet.
            EXPECT_TRUE(seen(sp, POLL));
            EXPECT_TRUE(pumpUntil([&]() { return link(r)->getOutstandingPollRequests() == 0; }));
        }
        return r;
    }
    // The sender's client number travels with the message, so that the reply or the error is
    // delivered to that client.
    void send(RecordingClient* from, Message* msg, uint32_t vport = 3) {
        manager().sendToKelVport(msg, from->getClientNumber(), vport);
    }
    // Counts what the device has received, answered or not, and ignores the flags: a one-way
    // message with the same target and opcode counts as well. The condition before the question
    // mark is the whole conjunction, so a frame adds 1 or 0.
    size_t passCount(FakeServiceProcessor& sp, uint16_t target = TARGET) {
        size_t n = 0;
        for (const SpFrame& f : sp.frames()) n += f.target == target && f.opcode == OPCODE ? 1 : 0;
        return n;
    }
};

// While the device's limits are not known the link works with one credit. Three requests are sent,
// and each may leave only after the reply to the one before it has returned the credit.
TEST_F(KelTrafficTest, OneCreditBeforeTheLimitsReplyThenTheDevicesCount) {
    FakeServiceProcessor sp(70);
    sp.script([](SpScript& s) {
        s.auth_mask = 0x80;  // stays in JNX_PASSWORD_CHANGE_PENDING, up set, before the limits
        s.hold_pass_throughs = true;
    });
    KelConnectionRecord* r = upLink(sp, JNX_PASSWORD_CHANGE_PENDING);
    // The handshake's own requests took no credit.
    EXPECT_EQ(link(r)->getKelSessionState().up_buffers_in_use, 0);
    // The correlator bytes are 0x40, 0x50 and 0x60. They are checked again at the end to show that
    // the replies came back in the order of the requests.
    for (uint8_t i = 0; i < 3; ++i) send(client_, passThrough(3, TARGET, OPCODE, static_cast<uint8_t>(0x40 + 16 * i)));
    ASSERT_TRUE(pumpUntil([&]() { return sp.heldCount() == 1; }));
    // Spare turns in which a second request would go out if the credit did not hold it back.
    // Without them the next check could pass merely because it came too early.
    pump(10);
    EXPECT_EQ(sp.heldCount(), 1u);
    EXPECT_EQ(link(r)->outgoingCount(), 2u);
    sp.releaseHeld();
    ASSERT_TRUE(pumpUntil([&]() { return sp.heldCount() == 1 && passCount(sp) == 2; }));
    sp.releaseHeld();
    ASSERT_TRUE(pumpUntil([&]() { return passCount(sp) == 3; }));
    sp.releaseHeld();
    ASSERT_TRUE(pumpUntil([&]() { return client_->received.size() == 3; }));
    // The device's own high-water mark proves that two requests were not outstanding even for a
    // moment between the checks above.
    EXPECT_EQ(sp.maxOutstanding(TARGET), 1u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(client_->received[i].minor(), 0x61);
        EXPECT_EQ(client_->received[i].correlator(), corrOf(static_cast<uint8_t>(0x40 + 16 * i)));
    }
}

// Two credits are shared by two clients. The device answers out of order, so a reply has to be
// matched by its token and not by its position, and each reply must reach the client that asked.
TEST_F(KelTrafficTest, CreditsBoundOutstandingRequestsAndRepliesFindTheirClients) {
    FakeServiceProcessor sp(71);
    sp.script([](SpScript& s) {
        s.up_buffers = 2;
        s.hold_pass_throughs = true;
    });
    KelConnectionRecord* r = upLink(sp);
    RecordingClient* second = new RecordingClient();
    manager().addClient(second);
    send(client_, passThrough(3, TARGET, OPCODE, 0x10));
    send(second, passThrough(3, TARGET, OPCODE, 0x20));
    send(client_, passThrough(3, TARGET, OPCODE, 0x30));
    // A one-way message needs no credit and is not answered.
    send(client_, passThrough(3, TARGET, OPCODE, 0x50, Bytes(4, 1), 0x00));
    ASSERT_TRUE(pumpUntil([&]() { return sp.heldCount() == 2; }));
    pump(10);
    // Four messages were sent. Two requests hold the two credits, the request 0x30 waits in the
    // link's queue, and the one-way message is not held by the device because it expects no
    // answer.
    EXPECT_EQ(sp.heldCount(), 2u);
    EXPECT_EQ(link(r)->getKelSessionState().up_buffers_in_use, 2);
    // Out of order: the second client's request is answered first.
    sp.releaseHeld({1, 0});
    ASSERT_TRUE(pumpUntil([&]() { return client_->received.size() == 1 && second->received.size() == 1; }));
    EXPECT_EQ(second->received[0].correlator(), corrOf(0x20));
    EXPECT_EQ(client_->received[0].correlator(), corrOf(0x10));
    // The two replies returned both credits, so the waiting request 0x30 goes out and is the one
    // now held.
    ASSERT_TRUE(pumpUntil([&]() { return sp.heldCount() == 1; }));
    // Three requests and the one-way message make four frames.
    ASSERT_TRUE(pumpUntil([&]() { return passCount(sp) == 4; }));
    EXPECT_EQ(sp.maxOutstanding(TARGET), 2u);
    // A reply whose token is unknown changes nothing.
    sp.script([](SpScript& s) { s.pass_unknown_token = true; });
    sp.releaseHeld();
    // Waits for the device to finish sending, then gives the link turns to read. A check that
    // nothing changed means little before the reply has been processed.
    ASSERT_TRUE(sp.waitIdle());
    pump(10);
    EXPECT_EQ(client_->received.size(), 1u);
    // The reply did not match the kept request, so that request still holds its credit and its
    // place among the kept messages.
    EXPECT_EQ(link(r)->getKelSessionState().up_buffers_in_use, 1);
    EXPECT_EQ(link(r)->keptCount(), 1u);
}

// The link's own request for the device's limits is made to queue behind a stalled write. It must
// pass the messages waiting there and leave the credit count alone, both when it is sent and when
// it is answered.
TEST_F(KelTrafficTest, AQueuedHandshakeRequestTakesNoCredit) {
    FakeServiceProcessor sp(85);
    sp.script([](SpScript& s) { s.auth_mask = 0x80; });  // the platform password is to be changed by a client
    KelConnectionRecord* r = upLink(sp, JNX_PASSWORD_CHANGE_PENDING);
    // upLink waits for the first poll only at LINE_UP, so it is done here for the earlier state.
    ASSERT_TRUE(seen(sp, POLL));
    ASSERT_TRUE(pumpUntil([&]() { return link(r)->getOutstandingPollRequests() == 0; }));
    KelClient* l = link(r);
    // With the device not reading, the socket buffers fill up and the link's writes come to a
    // halt.
    sp.script([](SpScript& s) { s.pause_reading = true; });
    ASSERT_TRUE(sp.waitIdle());

    // The client's change of the platform password takes the one credit.
    Bytes change = {1, 0, 0, 0, 0, 4, 'o', 'l', 'd', 0, 0, 6, 'n', 'e', 'w', 'p', 'w', 0, 0, 0};
    send(client_, passThrough(3, 0x0007, 0x8741, 0x10, change));
    // Sending took a token, so the one just used is the next one less 1. It must be read before
    // another message takes a token, because the reply built by hand below has to carry it.
    uint32_t change_token = l->getNextCorrelationToken() - 1;
    ASSERT_TRUE(pumpUntil([&]() { return l->keptCount() == 1; }));
    EXPECT_EQ(l->getKelSessionState().up_buffers_in_use, 1);

    // One-way messages until one stays half-written behind the unread socket and others queue up.
    size_t queued = 0;
    // One-way messages need no credit, so only the full socket can stop them. Once two or more are
    // queued, 20 further turns without a change in the count show that the write is stuck. The
    // limit of 2000 ends the loop if that does not happen.
    for (int sent = 0; sent < 2000; ++sent) {
        send(client_, passThrough(3, TARGET, OPCODE, 0x20, Bytes(60000, 0x5C), 0x00));
        pump(8);
        queued = l->outgoingCount();
        if (queued < 2) continue;
        pump(20);
        if (l->outgoingCount() == queued) break;
    }
    ASSERT_GE(queued, 2u);
    ASSERT_EQ(l->outgoingCount(), queued);

    // The device accepts the change: the link asks for its limits while the write is unfinished.
    SpFrame accepted;
    // The reply is built by hand and carries the token, target, opcode and payload of the change,
    // since the device is not reading and cannot answer on its own. Its sending direction still
    // works.
    accepted.token = change_token;
    accepted.target = 0x0007;
    accepted.opcode = 0x8741;
    accepted.flags = 0x08;
    accepted.payload = change;
    sp.answerWith(accepted, SpScript());
    ASSERT_TRUE(pumpUntil([&]() { return r->connection_state == JNX_INTERFACE_IMPL_LIMITS_PENDING; }));
    // The reply gave back the credit of the change, and the limits request that is now waiting did
    // not take it again.
    EXPECT_EQ(l->getKelSessionState().up_buffers_in_use, 0);
    ASSERT_EQ(client_->received.size(), 1u);
    EXPECT_EQ(client_->received[0].minor(), 0x61);

    // A pass-through behind it; the device holds it to show the credits in use.
    sp.script([](SpScript& s) {
        // Reading starts again, which lets the stalled write finish. The new request is sent
        // before the link gets another turn, so it joins the queue behind the limits request.
        s.pause_reading = false;
        s.hold_pass_throughs = true;
    });
    send(client_, passThrough(3, TARGET, OPCODE, 0x30));
    ASSERT_TRUE(reach(r, LINE_UP));
    ASSERT_TRUE(pumpUntil([&]() { return sp.heldCount() == 1; }));
    // Queued at the front and chosen from there: it went out right after the half-written message and
    // overtook the messages queued behind it.
    std::vector<SpFrame> frames = sp.frames();
    // Finds the limits request, target 5 and opcode 0x000A, in the order in which the device
    // received the frames.
    size_t at = 0;
    while (at < frames.size() && frames[at].pair() != 0x5000A) ++at;
    ASSERT_LT(at, frames.size());
    ASSERT_GT(at, 0u);
    // The frame just before it is the half-written one-way message. Part of that frame was already
    // on the wire, so it had to be completed before another could begin.
    EXPECT_EQ(frames[at - 1].pair(), 0x00210102u);
    size_t after = 0;
    // Flags of 0 pick out the one-way messages and leave out the request 0x30, which has the same
    // target and opcode.
    for (size_t i = at + 1; i < frames.size(); ++i) after += frames[i].pair() == 0x00210102u && frames[i].flags == 0;
    // The allowance of one is for a counted message that may have gone ahead of the limits
    // request.
    EXPECT_GE(after, queued - 1);
    // Neither the limits request nor its reply touched the credits: only the held pass-through counts.
    EXPECT_EQ(l->getKelSessionState().up_buffers, 4);
    EXPECT_EQ(l->getKelSessionState().up_buffers_in_use, 1);
    sp.releaseHeld();
    ASSERT_TRUE(pumpUntil([&]() { return client_->received.size() == 2; }));
    EXPECT_EQ(client_->received[1].correlator(), corrOf(0x30));
    EXPECT_EQ(l->getKelSessionState().up_buffers_in_use, 0);
}

// What the next write call on one descriptor takes, as a socket with that
// much room would: -1 off, 0 refuses with EAGAIN, n takes the first n bytes.
std::atomic<int> g_write_cap{-1};
// The descriptor the cap is meant for. -1 matches no open descriptor, so other writes pass through
// untouched. A test sets the cap before the descriptor, so that a write that matches the
// descriptor also finds its cap.
std::atomic<int> g_write_cap_fd{-1};

}  // namespace

// Takes the place of the C library's writev for the whole test program, which is why it has C
// linkage and stands outside the unnamed namespace. It limits one write on one descriptor and
// hands every other call on unchanged.
extern "C" ssize_t writev(int fd, const struct iovec* iov, int count) {
    using Real = ssize_t (*)(int, const struct iovec*, int);
    // RTLD_NEXT looks for the definition that follows this one in the search order. A plain call
    // to writev here would come back to this function without end. The lookup is done once, on the
    // first call.
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "writev"));
    if (fd != g_write_cap_fd.load()) return real(fd, iov, count);
    // The exchange uses up the cap, and the descriptor is cleared with it. The next write on the
    // same socket is therefore not limited, and the queued messages can drain.
    int cap = g_write_cap.exchange(-1);
    g_write_cap_fd = -1;
    if (cap < 0) return real(fd, iov, count);
    if (cap == 0) {
        // This is what a non-blocking socket with a full buffer reports: nothing was taken and the
        // caller is to try again later.
        errno = EAGAIN;
        return -1;
    }
    // The caller's array is const and stays as it was, so shortened entries go into a copy. With
    // room for 5000 bytes and messages of 3024, the first message fits whole, 1976 bytes of the
    // second are kept, and the rest is left out.
    std::vector<struct iovec> cut;
    size_t room = static_cast<size_t>(cap);
    for (int i = 0; i < count && room > 0; ++i) {
        struct iovec part = iov[i];
        part.iov_len = std::min(part.iov_len, room);
        room -= part.iov_len;
        cut.push_back(part);
    }
    // The real call returns the number of bytes it took, so the caller sees an ordinary short
    // write.
    return real(fd, cut.data(), static_cast<int>(cut.size()));
}

namespace {

// Six requests queued together would go out in one write; when the socket
// takes less, the ones the write did not begin are queued again in their
// order with their credits, so every request is in exactly one place and the
// dump lists it once. Then all of them reach the device in order.
struct PartialWriteCase {
    const char* name;
    // Goes into g_write_cap: the number of bytes the next write takes, or 0 for a refusal.
    int room;
    // What outgoingCount and keptCount must give after the capped write. A message that was chosen
    // but not fully written is in neither count.
    size_t queued, kept;
    int in_use;
    std::vector<std::string> lines;  // the write lines of the capped call
};

// Each message has a 24-byte header and 3000 bytes of payload, 3024 in all. With 5000 bytes of
// room the first is written and kept, the second is under way with 1976 bytes, and four are
// queued: 1 + 1 + 4 = 6, with two credits in use. When the socket refuses, the first stays chosen,
// five are queued and one credit is in use.
const PartialWriteCase kPartialWrites[] = {
    {"SocketTakes5000Bytes",
     5000,
     4,
     1,
     2,
     {"KEL OUT WROTE: 0 (3024) of 3024 (tl= 3024)", "KEL OUT WROTE: 0 (1976) of 3024 (tl= 3024)"}},
    {"SocketRefuses", 0, 5, 0, 1, {"KEL OUT WROTE: 0 (-1) of 3024 (tl= 3024)"}},
};

// Continues one character after the last hit, so overlapping matches would be counted too.
size_t countIn(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

class KelPartialWriteTest : public KelTrafficTest, public ::testing::WithParamInterface<PartialWriteCase> {};

TEST_P(KelPartialWriteTest, RestoresTheQueueAndTheCredits) {
    const PartialWriteCase& c = GetParam();
    FakeServiceProcessor sp(86);
    sp.script([](SpScript& s) {
        // Far more credits than the six requests need, so that the room in the socket decides how
        // many leave.
        s.up_buffers = 200;
        s.hold_pass_throughs = true;
    });
    KelConnectionRecord* r = upLink(sp);
    KelClient* l = link(r);
    // Read before the first send, so that the tokens of the six requests are this one and the five
    // after it.
    uint32_t first_token = l->getNextCorrelationToken();
    for (uint8_t i = 0; i < 6; ++i)
        send(client_, passThrough(3, TARGET, OPCODE, static_cast<uint8_t>(16 * i), Bytes(3000, i)));
    EXPECT_EQ(l->getKelSessionState().up_buffers_in_use, 1);  // the first is chosen at once
    {
        // The trace covers just the one turn with the capped write. Later writes add lines of the
        // same form and would spoil the count.
        TraceCapture trace;
        g_write_cap = c.room;
        g_write_cap_fd = l->getFd();
        pump(1);
        EXPECT_EQ(countIn(trace.text(), "KEL OUT WROTE: "), c.lines.size()) << trace.text();
        for (const std::string& line : c.lines) EXPECT_TRUE(trace.contains(line)) << line;
    }
    EXPECT_EQ(l->outgoingCount(), c.queued);
    EXPECT_EQ(l->keptCount(), c.kept);
    EXPECT_EQ(l->getKelSessionState().up_buffers_in_use, c.in_use);

    std::string path = dir_.file("dump");
    FILE* out = fopen(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    l->dumpState(out);
    fclose(out);
    std::string text = readFile(path);
    // Each dumped message shows its header length once. Six hits mean that no request was lost or
    // listed twice among the queue, the kept messages and the one being written.
    EXPECT_EQ(countIn(text, " header_len = "), 6u);
    EXPECT_EQ(countIn(text, "out_msgs["), c.queued);
    EXPECT_EQ(countIn(text, "correlation_map[0x"), c.kept);

    // The cap has been used up, so the rest goes out normally. The tokens in order of arrival must
    // be consecutive, which shows that the messages put back in the queue kept their places.
    ASSERT_TRUE(pumpUntil([&]() { return passCount(sp) == 6; }));
    std::vector<uint32_t> tokens;
    for (const SpFrame& f : sp.frames())
        if (f.target == TARGET && f.opcode == OPCODE) tokens.push_back(f.token);
    std::vector<uint32_t> expected;
    for (uint32_t i = 0; i < 6; ++i) expected.push_back(first_token + i);
    EXPECT_EQ(tokens, expected);
    ASSERT_TRUE(pumpUntil([&]() {
        // The release is repeated with each check, so it does not matter whether the device held
        // all six at the first one.
        sp.releaseHeld();
        return client_->received.size() == 6;
    }));
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(client_->received[i].correlator(), corrOf(static_cast<uint8_t>(16 * i))) << i;
    EXPECT_EQ(l->getKelSessionState().up_buffers_in_use, 0);
}

INSTANTIATE_TEST_SUITE_P(Write, KelPartialWriteTest, ::testing::ValuesIn(kPartialWrites), CaseName());

// A local client stand-in whose readable socket stands for one request: it
// routes the request while the descriptor pass serves it, as a local client does.
class RoutingClient : public RecordingClient {
public:
    // Takes over both the socket and the request. The socket goes into the inherited fd, where the
    // manager's descriptor pass finds it.
    RoutingClient(int socket, Message* request) : request_(request) { fd = socket; }
    ~RoutingClient() override {
        // Does nothing once the request has been routed, since request_ is then null. A request
        // that was never routed is freed here.
        delete request_;
        close(fd);
    }
    // Runs inside the manager's descriptor pass. One byte on the socket releases the request, and
    // further bytes are read without effect.
    void processMessages(bool, bool) override {
        char byte;
        if (read(fd, &byte, 1) != 1 || request_ == nullptr) return;
        Message* msg = request_;
        // Cleared before the message is handed on, so that the destructor does not free a message
        // that is no longer held here.
        request_ = nullptr;
        HsMain::getInstance()->getClientManager().sendToKelVport(msg, client_number, 3);
    }

private:
    Message* request_;
};

// The link had nothing to write when poll returned, so the pass does not
// serve it; the request reaches the device in the same turn all the same.
TEST_F(KelTrafficTest, ARequestRoutedDuringThePassIsWrittenInThatTurn) {
    FakeServiceProcessor sp(88);
    upLink(sp);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    RoutingClient* router = new RoutingClient(pair[0], passThrough(3, TARGET, OPCODE, 0x10));
    manager().addClient(router);
    // Watches the socket for reading and not for writing.
    manager().setFdFlags(pair[0], true, false);
    ASSERT_EQ(write(pair[1], "x", 1), 1);
    TraceCapture trace;
    // Exactly one turn: the request is routed in it and must also be written in it.
    pump(1);
    // 28 bytes are the 24-byte header and the 4-byte payload.
    EXPECT_TRUE(trace.contains("KEL OUT WROTE: 0 (28) of 28 (tl= 28)")) << trace.text();
    // Only the far end is closed here. The other end belongs to the RoutingClient, which closes it
    // in its destructor.
    close(pair[1]);
}

// With one credit, the first request is at the device waiting for its reply and the second is
// still queued when the link is deleted. Both clients' requests must be answered, wherever they
// are at that moment.
TEST_F(KelTrafficTest, RequestsHeldWhenTheLinkEndsAreAnswered1013) {
    FakeServiceProcessor sp(72);
    sp.script([](SpScript& s) {
        s.up_buffers = 1;
        s.hold_pass_throughs = true;
    });
    KelConnectionRecord* r = upLink(sp);
    send(client_, passThrough(3, TARGET, OPCODE, 0x10));
    send(client_, passThrough(3, TARGET, OPCODE, 0x20));
    ASSERT_TRUE(pumpUntil([&]() { return sp.heldCount() == 1; }));
    manager().deleteClient(r->client_number);
    // No turn is needed: deleteClient itself delivers the errors, the request already sent first
    // and the queued one after it.
    ASSERT_EQ(client_->received.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(client_->received[i].minor(), 0x62);
        EXPECT_EQ(client_->received[i].code(), 1013u);
    }
    EXPECT_EQ(client_->received[0].correlator(), corrOf(0x10));
    EXPECT_EQ(client_->received[1].correlator(), corrOf(0x20));
}

// The first request has no timer and occupies the only credit, so the two with timers must wait in
// the queue until they expire.
TEST_F(KelTrafficTest, AnExpiredCommandTimerIsAnswered1004) {
    FakeServiceProcessor sp(73);
    sp.script([](SpScript& s) {
        s.up_buffers = 1;
        s.hold_pass_throughs = true;
    });
    KelConnectionRecord* r = upLink(sp);
    send(client_, passThrough(3, TARGET, OPCODE, 0x10));
    ASSERT_TRUE(pumpUntil([&]() { return sp.heldCount() == 1; }));
    Message* late = passThrough(3, TARGET, OPCODE, 0x20);
    late->setTimer(100);
    send(client_, late);
    Message* later = passThrough(3, TARGET, OPCODE, 0x30);
    later->setTimer(100);
    send(client_, later);
    clock_->advance(2);
    // Both timers have run out, but one turn answers just one of them, the older first. The second
    // error needs another turn.
    pump(1);
    ASSERT_EQ(client_->received.size(), 1u);  // one per call
    EXPECT_EQ(client_->received[0].code(), 1004u);
    EXPECT_EQ(client_->received[0].correlator(), corrOf(0x20));
    pump(1);
    ASSERT_EQ(client_->received.size(), 2u);
    EXPECT_EQ(client_->received[1].correlator(), corrOf(0x30));
    // Only the first request ever reached the device; the expired ones were taken out of the queue
    // unsent.
    EXPECT_EQ(passCount(sp), 1u);
    EXPECT_EQ(link(r)->outgoingCount(), 0u);
}

// The request is an ordinary one and the device does answer it. The 65536-byte body of the reply
// is what cannot be passed on, so the client gets an error in its place and is not left waiting.
TEST_F(KelTrafficTest, AReplyTooLongForHsIsAnswered1010) {
    FakeServiceProcessor sp(74);
    sp.script([](SpScript& s) { s.pass_payload_size = 65536; });
    upLink(sp);
    send(client_, passThrough(3, TARGET, OPCODE, 0x10));
    ASSERT_TRUE(pumpUntil([&]() { return !client_->received.empty(); }));
    EXPECT_EQ(client_->received[0].minor(), 0x62);
    EXPECT_EQ(client_->received[0].code(), 1010u);
}

// Requests to hypervisor targets need a channel, opened once for the link, and then a session for
// each target. Both are opened on demand by the first request, which waits in the meantime.
TEST_F(KelTrafficTest, HypervisorChannelThenSessionThenRequest) {
    SessionConfigRecord config;
    config.up_buffers = 5;
    config.down_buffers = 6;
    config.capabilities = {0x77};
    // Has to be set before the first request to 0x8001, because the session request is built from
    // it.
    KelClient::setQUILSessionConfig(0x8001, config);
    FakeServiceProcessor sp(75);
    sp.script([](SpScript& s) {
        // The link carries on with this status and opens the session, whereas status 9 in the
        // failure cases below ends the attempt.
        s.channel_status = 23;
        s.session_flag_count = 12;
        s.session_flags = Bytes(12, 0x5A);
    });
    KelConnectionRecord* r = upLink(sp);
    send(client_, passThrough(3, 0x8001, OPCODE, 0x10, Bytes(4, 0xAB), 0x80));
    send(client_, passThrough(3, 0x8002, OPCODE, 0x20, Bytes(4, 0xAB), 0x80));
    ASSERT_TRUE(pumpUntil([&]() { return client_->received.size() == 2; }));
    std::vector<SpFrame> frames = sp.frames();
    std::vector<uint32_t> pairs;
    for (const SpFrame& f : frames)
        if (f.pair() != POLL) pairs.push_back(f.pair());
    ASSERT_GE(pairs.size(), 4u);
    // One channel request serves both targets. After it, each target shows its session request,
    // opcode 0x0001, followed by the client's request.
    EXPECT_EQ(pairs[pairs.size() - 5], CHANNEL_OPEN);
    EXPECT_EQ(pairs[pairs.size() - 4], 0x80010001u);
    EXPECT_EQ(pairs[pairs.size() - 3], 0x80010102u);
    EXPECT_EQ(pairs[pairs.size() - 2], 0x80020001u);
    EXPECT_EQ(pairs[pairs.size() - 1], 0x80020102u);
    for (const SpFrame& f : frames) {
        if (f.pair() == 0x80010001u) {
            // Two-byte numbers: 5 buffers up, 6 down, 1 capability, then the capability 0x77
            // itself.
            EXPECT_EQ(f.payload, (Bytes{0, 5, 0, 6, 0, 1, 0x77}));
        }
        if (f.pair() == 0x80020001u) {
            // No configuration was set for 0x8002, so it asks for 1 buffer up, none down and no
            // capabilities.
            EXPECT_EQ(f.payload, (Bytes{0, 1, 0, 0, 0, 0}));
        }
    }
    EXPECT_EQ(link(r)->getQUILCommunicationState(), KelClient::UP);
    const KelClient::SessionState& s = link(r)->getSessionMap().at(0x8001);
    // The session keeps the device's figures, 2 and 3, and not the 5 and 6 that were asked for.
    EXPECT_EQ(s.up_buffers, 2);
    EXPECT_EQ(s.down_buffers, 3);
    EXPECT_EQ(s.flag_length, 12);
    EXPECT_EQ(s.flags[7], 0x5A);
    // A timer left running after the reply would later fail a session that is open.
    EXPECT_FALSE(s.session_open_timer.isTimerSet());
    EXPECT_EQ(client_->received[0].correlator(), corrOf(0x10));
}

struct FlushCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*setup)(SpScript&);
    // The device stays silent in this case, so the test has to move the clock to bring about the
    // failure.
    bool timeout;
};

class KelSessionFailureTest : public KelTrafficTest, public ::testing::WithParamInterface<FlushCase> {};

// Two requests wait for the same session. When the opening fails, the first gets 1012, the second
// is flushed with 1015, and the session's entry is removed from the map.
TEST_P(KelSessionFailureTest, FlushesTheQueue) {
    const FlushCase& c = GetParam();
    FakeServiceProcessor sp(76);
    sp.script(c.setup);
    KelConnectionRecord* r = upLink(sp);
    send(client_, passThrough(3, 0x8001, OPCODE, 0x10, Bytes(4, 0xAB), 0x80));
    send(client_, passThrough(3, 0x8001, OPCODE, 0x20, Bytes(4, 0xAB), 0x80));
    if (c.timeout) {
        // The session request must have gone out before the clock moves, since its timer is what
        // is meant to expire.
        ASSERT_TRUE(seen(sp, 0x80010001u));
        pump(2);
        clock_->advance(121);
    }
    ASSERT_TRUE(pumpUntil([&]() { return client_->received.size() == 2; }));
    EXPECT_EQ(client_->received[0].code(), 1012u);
    EXPECT_EQ(client_->received[0].correlator(), corrOf(0x10));
    EXPECT_EQ(client_->received[1].code(), 1015u);
    EXPECT_EQ(link(r)->getSessionMap().count(0x8001), 0u);
}

// The failures come at successive steps: the channel is refused, the session is refused, the
// session reply is cut short before its flags or among them, and no session reply comes at all.
const FlushCase kFlushCases[] = {
    {"ChannelRefused", [](SpScript& s) { s.channel_status = 9; }, false},
    {"SessionError", [](SpScript& s) { s.session = SpScript::Session::Error; }, false},
    {"SessionBeforeFlags", [](SpScript& s) {
         s.session = SpScript::Session::Truncated;
         s.session_truncate_to = 5;
     }, false},
    {"SessionInFlags", [](SpScript& s) {
         s.session = SpScript::Session::Truncated;
         s.session_flag_count = 8;
         s.session_flags = Bytes(8, 1);
         s.session_truncate_to = 13;
     }, false},
    {"SessionTimeout", [](SpScript& s) { s.session = SpScript::Session::Silence; }, true},
};

INSTANTIATE_TEST_SUITE_P(Opens, KelSessionFailureTest, ::testing::ValuesIn(kFlushCases), CaseName());

// A run state of 15 leaves the sessions alone. A run state of 1, or a hypervisor reply with status
// 33, ends the channel and removes them.
TEST_F(KelTrafficTest, HypervisorStateRepliesKeepOrCleanUpSessions) {
    FakeServiceProcessor sp(77);
    KelConnectionRecord* r = upLink(sp);
    // Ties vport 4 to this link as its stream vport, so that a virtual-serial session opened there
    // has to end together with the hypervisor channel.
    r->stream_vport = 4;
    send(client_, passThrough(3, 0x8001, OPCODE, 0x10, Bytes(4, 0xAB), 0x80));
    ASSERT_TRUE(pumpUntil([&]() { return client_->received.size() == 1; }));
    ASSERT_EQ(link(r)->getSessionMap().size(), 1u);
    // Builds an unsolicited state message. The run state is the fifth byte of the payload.
    auto jnxState = [&](uint8_t run) {
        SpFrame f;
        f.target = 5;
        f.opcode = 0x110C;
        f.flags = 0x00;
        f.payload = {0x00, 0x00, 1, 0, run, 0};
        sp.sendFrame(f);
    };
    jnxState(15);
    ASSERT_TRUE(pumpUntil([&]() { return r->jnx_run_state == JNX_QUIL_FUNCTIONAL; }));
    EXPECT_EQ(link(r)->getSessionMap().size(), 1u);
    // A session on the stream vport ends with the hypervisor channel.
    RecordingClient* stream = new RecordingClient();
    stream->setClientType(KEL_CLIENT);
    manager().addClient(stream, 4);
    dispatchVserial(manager(), client_, vserialRequest(VSERIAL_OPEN_REQUEST, 4, fields16({1, 1, 0, RAW_PROTOCOL})));
    ASSERT_EQ(manager().sessionCount(), 1u);
    jnxState(1);
    ASSERT_TRUE(pumpUntil([&]() { return link(r)->getSessionMap().empty(); }));
    EXPECT_EQ(link(r)->getQUILCommunicationState(), KelClient::DOWN);
    EXPECT_EQ(manager().sessionCount(), 0u);
    ASSERT_EQ(client_->received.size(), 2u);
    EXPECT_EQ(client_->received[1].minor(), VSERIAL_DOWN_ASYNC);
    EXPECT_EQ(client_->received[1].vport(), 4u);
    // Removes the notice again, so that one received message is the baseline for the check that
    // the next request gets no answer.
    client_->received.pop_back();

    // A hypervisor reply with 33 cleans up as well, and its request gets no answer.
    sp.script([](SpScript& s) { s.hold_pass_throughs = true; });
    // The channel and session were cleaned up, so this request has them opened again before the
    // device can hold it.
    send(client_, passThrough(3, 0x8001, OPCODE, 0x20, Bytes(4, 0xAB), 0x80));
    ASSERT_TRUE(pumpUntil([&]() { return sp.heldCount() == 1; }));
    SpFrame held;
    for (const SpFrame& f : sp.frames())
        if (f.pair() == 0x80010102u) held = f;
    // A copy of the held request with the response flag 0x40, so its token, target and opcode
    // match what the link is waiting for.
    SpFrame down = held;
    down.flags = 0x40;
    down.status = 33;
    down.payload.clear();
    sp.sendFrame(down);
    ASSERT_TRUE(pumpUntil([&]() { return link(r)->getSessionMap().empty(); }));
    pump(5);
    EXPECT_EQ(client_->received.size(), 1u);
    // Although the client got no answer, the request is not kept any longer.
    EXPECT_EQ(link(r)->keptCount(), 0u);
}

// Copies of hypervisor asyncs wait for an acknowledgement only when an event
// handler can give one, and a device that is never acknowledged pins at most
// 256 of them and 16 MiB per link, the oldest giving way.
struct AsyncCopyCase {
    const char* name;
    bool handler;
    int asyncs;
    size_t payload;
    size_t copies;  // at most
    bool oldest_dropped;
};

// The last row reaches the limit in bytes before the one in number. 16 MiB is 16777216 bytes;
// sixteen copies of 1000000 bytes fit, while seventeen would exceed it.
const AsyncCopyCase kAsyncCopyCases[] = {
    {"NoHandlerKeepsNoCopy", false, 10, 4, 0, false},
    {"AHandlerKeepsEach", true, 10, 4, 10, false},
    {"AtMost256Copies", true, 300, 4, 256, true},
    {"AtMost16MiBOfCopies", true, 20, 1000000, 16, true},
};

class KelAsyncCopyTest : public KelTrafficTest, public ::testing::WithParamInterface<AsyncCopyCase> {};

TEST_P(KelAsyncCopyTest, StayWithinTheBound) {
    const AsyncCopyCase& c = GetParam();
    FakeServiceProcessor sp(78);
    KelConnectionRecord* r = upLink(sp);
    // Without this registration nobody could acknowledge the asyncs, and the link must then keep
    // no copy.
    if (c.handler) {
        RegType reg(REG_VASK_EVENT_HANDLER);
        manager().sendRegistrationRequest(reg, client_->getClientNumber(), r->client_number);
    }
    TraceCapture trace;
    SpFrame async;
    async.target = 0x8002;
    async.opcode = 0x0300;
    async.flags = 0x00;
    async.payload.assign(c.payload, 0x5A);
    for (int i = 0; i < c.asyncs; ++i) {
        // Consecutive tokens make 0x70000000 the oldest copy, which is the one the trace must name
        // when room is needed.
        async.token = 0x70000000u + static_cast<uint32_t>(i);
        sp.sendFrame(async);
    }
    // Counts arrivals in the trace and not at the client, because without a handler the client
    // receives nothing.
    auto received = [&]() {
        std::string text = trace.text();
        int n = 0;
        for (size_t at = 0; (at = text.find("KZTVFCLT: Found a QUIL async message.", at)) != std::string::npos; ++at)
            ++n;
        return n;
    };
    ASSERT_TRUE(pumpUntil([&]() { return received() == c.asyncs; }));
    // An upper bound, as the exact number under pressure may be lower. The exact count is checked
    // below for the rows where nothing is dropped.
    EXPECT_LE(link(r)->asyncCopyCount(), c.copies);
    EXPECT_LE(link(r)->asyncCopyBytes(), 16u << 20);
    if (!c.oldest_dropped) {
        EXPECT_EQ(link(r)->asyncCopyCount(), c.copies);
    }
    EXPECT_EQ(trace.contains("KZTVFCLD: KelClient dropped the unacknowledged async 0x70000000 to keep a new one"),
              c.oldest_dropped);
}

INSTANTIATE_TEST_SUITE_P(Asyncs, KelAsyncCopyTest, ::testing::ValuesIn(kAsyncCopyCases), CaseName());

// The link holds a copy of a hypervisor async until the acknowledgement with the same token is
// chosen for sending. An acknowledgement with another token is still passed on to the device but
// frees nothing.
TEST_F(KelTrafficTest, HypervisorAsyncCopyIsFreedWhenItsAckIsChosen) {
    FakeServiceProcessor sp(78);
    KelConnectionRecord* r = upLink(sp);
    RegType reg(REG_VASK_EVENT_HANDLER);
    manager().sendRegistrationRequest(reg, client_->getClientNumber(), r->client_number);
    send(client_, passThrough(3, 0x8002, OPCODE, 0x10, Bytes(4, 0xAB), 0x80));
    ASSERT_TRUE(pumpUntil([&]() { return client_->received.size() == 1; }));
    SpFrame async;
    async.token = 0x12345678;
    async.target = 0x8002;
    async.opcode = 0x0300;
    async.flags = 0x00;
    async.payload = {1, 2, 3, 4};
    sp.sendFrame(async);
    ASSERT_TRUE(pumpUntil([&]() { return client_->received.size() == 2; }));
    EXPECT_EQ(client_->received[1].major(), 0xA0);
    EXPECT_EQ(client_->received[1].minor(), 0x83);
    EXPECT_EQ(client_->received[1].vport(), 3u);
    // An async answers no request, so its correlator is filled with 0xFF.
    EXPECT_EQ(client_->received[1].correlator(), std::vector<uint8_t>(HS_CORRELATOR_SIZE, 0xFF));
    EXPECT_EQ(link(r)->asyncCopyCount(), 1u);
    // The console's acknowledgement: response flag, no response expected, same token.
    Message* ack = passThrough(3, 0x8002, 0x0300, 0x30, Bytes(4, 0), 0x40);
    // The token stands at bytes 8 to 11 of the message, highest byte first, and must equal the
    // async's 0x12345678.
    ack->payload[8] = 0x12;
    ack->payload[9] = 0x34;
    ack->payload[10] = 0x56;
    ack->payload[11] = 0x78;
    send(client_, ack);
    ASSERT_TRUE(pumpUntil([&]() { return link(r)->asyncCopyCount() == 0; }));
    // The acknowledgement reaches the device as it was given: same token, target and opcode, flag 0x40.
    ASSERT_TRUE(pumpUntil([&]() { return sp.waitForAcks(1, 0); }));
    ASSERT_EQ(sp.acks().size(), 1u);
    SpFrame on_wire = sp.acks()[0];
    EXPECT_EQ(on_wire.token, 0x12345678u);
    EXPECT_EQ(on_wire.pair(), 0x80020300u);
    EXPECT_EQ(on_wire.flags, 0x40);
    EXPECT_EQ(sp.unackedAsyncs(), 0u);
    EXPECT_EQ(sp.ackFailures(), 0);

    // An acknowledgement under another token leaves the async's copy, and the device sees a stray ack.
    async.token = 0x12345679;
    sp.sendFrame(async);
    ASSERT_TRUE(pumpUntil([&]() { return link(r)->asyncCopyCount() == 1; }));
    Message* stray = passThrough(3, 0x8002, 0x0300, 0x40, Bytes(4, 0), 0x40);
    // These bytes already make the token differ from 0x12345679, so no copy matches.
    stray->payload[8] = 0x0B;
    stray->payload[11] = 0x0D;
    send(client_, stray);
    ASSERT_TRUE(pumpUntil([&]() { return sp.waitForAcks(2, 0); }));
    EXPECT_EQ(sp.ackFailures(), 1);
    EXPECT_EQ(sp.unackedAsyncs(), 1u);
    EXPECT_EQ(link(r)->asyncCopyCount(), 1u);
    // The reply to the request and the two asyncs.
    EXPECT_EQ(client_->received.size(), 3u);  // an ack gets no reply
}

// Messages the device sends unasked are routed by target, opcode and registration: to the event
// handler, to the RPC client, to the local list or to a virtual-serial session. One with no taker
// is dropped.
TEST_F(KelTrafficTest, UnsolicitedMessagesReachTheirClients) {
    FakeServiceProcessor sp(79);
    KelConnectionRecord* r = upLink(sp);
    KelClient* l = link(r);
    auto frame = [](uint16_t target, uint16_t opcode, uint8_t flags) {
        SpFrame f;
        f.token = 0x77;
        f.target = target;
        f.opcode = opcode;
        f.flags = flags;
        f.payload = {9, 8, 7, 6};
        return f;
    };
    // No event handler, no RPC client: both dropped.
    sp.sendFrame(frame(0x7000, 0x0001, 0));
    sp.sendFrame(frame(0x7000, 0x4D4D, 0));
    ASSERT_TRUE(sp.waitIdle());
    // Turns for the link to read and route both messages, since the next check expects that
    // nothing arrives.
    pump(10);
    EXPECT_TRUE(client_->received.empty());

    RegType reg(REG_VASK_EVENT_HANDLER);
    l->registrationRequest(reg, client_->getClientNumber());
    l->registerTorvenRPCClient(client_->getClientNumber());
    sp.sendFrame(frame(0x7000, 0x0001, 0));
    ASSERT_TRUE(pumpUntil([&]() { return client_->received.size() == 1; }));
    EXPECT_EQ(client_->received[0].major(), 0xA0);
    EXPECT_EQ(client_->received[0].minor(), 0x83);
    EXPECT_EQ(client_->received[0].vport(), 3u);
    EXPECT_EQ(client_->received[0].correlator(), std::vector<uint8_t>(HS_CORRELATOR_SIZE, 0xFF));
    ASSERT_GE(client_->received[0].payload.size(), 28u);
    // 24 bytes of header and 4 of payload make the 28 required above, and index 24 is the first
    // payload byte.
    EXPECT_EQ(client_->received[0].payload[24], 9);  // KEL header, then the payload

    sp.sendFrame(frame(0x7000, 0x4D4D, 0));
    ASSERT_TRUE(pumpUntil([&]() { return client_->received.size() == 2; }));
    EXPECT_EQ(client_->received[1].major(), 0x50);
    EXPECT_EQ(client_->received[1].minor(), 0x61);
    EXPECT_EQ(client_->received[1].vport(), 3u);

    // Cleared so that the first logged call is the one this message causes.
    hsCallLog().clear();
    sp.sendFrame(frame(0x7000, 0xA00E, 0));
    ASSERT_TRUE(pumpUntil([&]() { return !callsOf("GlobalConfig::sendAsyncToLocalList").empty(); }));
    HsLoggedCall qof = callsOf("GlobalConfig::sendAsyncToLocalList")[0];
    EXPECT_EQ(qof.args, (std::vector<int64_t>{0x2000}));
    EXPECT_EQ(qof.header[4], 0xA0);
    EXPECT_EQ(qof.header[5], 0x83);

    // Virtual-serial traffic goes to the sessions of this link's vport: an
    // answer nobody waits for is dropped, a partition's data reaches its session.
    sp.sendFrame(frame(0x0004, 0x2108, 0x40));
    ASSERT_TRUE(sp.waitIdle());
    pump(10);
    EXPECT_EQ(client_->received.size(), 2u);
    // Inbound data needs an open session on vport 3 to go to.
    dispatchVserial(manager(), client_, vserialRequest(VSERIAL_OPEN_REQUEST, 3, fields16({1, 1, 0, RAW_PROTOCOL})));
    ASSERT_TRUE(pumpUntil([&]() { return client_->received.size() == 3; }));
    EXPECT_EQ(client_->received[2].minor(), VSERIAL_OPEN_RESPONSE);
    SpFrame data;
    data.target = 0x7000;
    data.opcode = 0x0401;
    // Three two-byte numbers, 1, 1 and 2, then the data; the last number is the length of the
    // text. The client must get the same three fields and the same two letters.
    data.payload = {0, 1, 0, 1, 0, 2, 'h', 'i'};
    sp.sendFrame(data);
    ASSERT_TRUE(pumpUntil([&]() { return client_->received.size() == 4; }));
    EXPECT_EQ(client_->received[3].minor(), VSERIAL_INBOUND);
    EXPECT_EQ(client_->received[3].vport(), 3u);
    EXPECT_EQ(client_->received[3].payload, fields16({1, 1, 2}, Bytes{'h', 'i'}));
}

// The open request travels under a token given by the manager and not by the link's own counter.
// The reply must still find the kept request, reach the client under its correlator and return the
// credit.
TEST_F(KelTrafficTest, VirtualSerialReplyReturnsItsCredit) {
    FakeServiceProcessor sp(84);
    KelConnectionRecord* r = upLink(sp);
    // Virtual-serial commands arrive in KEL form and keep the manager's token.
    dispatchVserial(manager(), client_,
                    vserialRequest(VSERIAL_OPEN_REQUEST, 3, fields16({1, 2, 0, RAW_PROTOCOL}), 0x44));
    SpFrame seen_open;
    // Target 4, opcode 0x2106.
    ASSERT_TRUE(seen(sp, 0x42106, 1, &seen_open));
    EXPECT_EQ(seen_open.token, 0x20000000u);
    ASSERT_TRUE(pumpUntil([&]() { return client_->received.size() == 1; }));
    EXPECT_EQ(client_->received[0].minor(), VSERIAL_OPEN_RESPONSE);
    EXPECT_EQ(client_->received[0].correlator(), corrOf(0x44));
    EXPECT_EQ(link(r)->getKelSessionState().up_buffers_in_use, 0);
    EXPECT_EQ(link(r)->keptCount(), 0u);
}

struct DisconnectCase {
    const char* name;
    uint8_t minor;
    // First payload byte of the request: 1 resets, 2 removes and 3 removes by force.
    uint8_t kind;
    bool answer;             // the device answers the disconnect poll
    uint16_t answer_status;
    KelConnectionState final_state;
    int answer_minor;        // what the requester gets from the link, -1 none
    uint32_t answer_code;
};

class KelDisconnectTest : public KelTrafficTest, public ::testing::WithParamInterface<DisconnectCase> {};

// A disconnect is announced to the device in a poll, and the link ends when that poll is answered
// or times out. A reset takes a path of its own and ends when the link is deleted.
TEST_P(KelDisconnectTest, EndsAsAsked) {
    const DisconnectCase& c = GetParam();
    FakeServiceProcessor sp(80);
    uint16_t status = c.answer_status;
    bool answer = c.answer;
    sp.script([=](SpScript& s) {
        s.answer_disconnect_poll = answer;
        s.disconnect_status = status;
    });
    KelConnectionRecord* r = upLink(sp);
    Message* request = new Message();
    request->ensurePayloadAllocation(4);
    request->payload[0] = c.kind;
    request->payload_len = 1;
    HsHeader* h = request->hsGetHdrPtr();
    // Clears the header fields that are not set below, which would otherwise hold leftover bytes.
    memset(h, 0, HS_HEADER_SIZE);
    h->bop = HS_BOP;
    h->major = HS_KEL_MAJOR;
    h->minor = c.minor;
    h->vport = 3;
    request->header_len = static_cast<int>(HS_HEADER_SIZE);
    // Lets the link send its answer to the client that made the request.
    request->setSourceClient(static_cast<uint32_t>(client_->getClientNumber()));
    bool held = link(r)->sendDisconnect(request);
    EXPECT_TRUE(held);
    if (c.kind == 1) {
        // A reset stays with the caller; the object goes when the vport is reset.
        hsCallLog().clear();
        manager().deleteClient(r->client_number);
        // CONNECTION_RESET_STATE is reported, then the end's LINE_DOWN.
        EXPECT_EQ(callsOf("ClientManager::sendToCimClientDaemon").size(), 2u);
        EXPECT_EQ(r->connection_state, LINE_DOWN);
        EXPECT_TRUE(client_->received.empty());
        delete request;
        return;
    }
    EXPECT_EQ(r->connection_state, DISCONNECT_PENDING);
    // Turns without the connection step, which would remove a permanently disconnected record.
    HsMain* m = HsMain::getInstance();
    // One pass over the descriptors and the timers, in the order of waiting, serving, then timing.
    auto turn = [&]() {
        m->getIoWatch().doSelect();
        manager().checkFds();
        Timer now(0);
        manager().checkTimers(now);
    };
    // The first poll belongs to upLink, so the second one is the disconnect poll. The link needs
    // turns to send it, so they are taken until it arrives or the link is gone, with a longer wait
    // at the end.
    ASSERT_TRUE(sp.waitForPair(POLL, 2, 0) || [&]() {
        for (int i = 0; i < 400 && r->client_number != 0; ++i) {
            turn();
            if (sp.waitForPair(POLL, 2, 0)) return true;
        }
        return sp.waitForPair(POLL, 2, 1000);
    }());
    SpFrame poll;
    ASSERT_TRUE(sp.waitForPair(POLL, 2, 1000, &poll));
    // The fourth payload byte tells the device the kind of disconnect: 2 for temporary, 3 for
    // removal.
    EXPECT_EQ(poll.payload[3], c.minor == 0x70 ? 2 : 3);
    if (!c.answer) {
        for (int i = 0; i < 3; ++i) turn();
        // Moves the clock past the time allowed for the poll's answer.
        clock_->advance(121);
    }
    for (int i = 0; i < 400 && r->client_number != 0; ++i) turn();
    // The record's client number falls to 0 when the link object has ended.
    ASSERT_EQ(r->client_number, 0);
    EXPECT_EQ(r->connection_state, c.final_state);
    if (c.answer_minor < 0) {
        EXPECT_TRUE(client_->received.empty());
        EXPECT_EQ(cmdTriple(r), (Triple{4, 0xFFFF, 0}));
        delete request;  // the main object answers it
        return;
    }
    ASSERT_EQ(client_->received.size(), 1u);
    EXPECT_EQ(client_->received[0].minor(), c.answer_minor);
    // 0x6B reports a failure and carries a code; 0x6A reports success and has none to compare.
    if (c.answer_minor == 0x6B) {
        EXPECT_EQ(client_->received[0].code(), c.answer_code);
    }
}

// A device that refuses or stays silent makes a plain removal fail, with its own status 5 or with
// 1004 for the timeout. Removal by force succeeds without an answer. The temporary disconnect gets
// no answer from the link itself.
const DisconnectCase kDisconnects[] = {
    {"RemoveAnswered", 0x69, 2, true, 0, PERMANENTLY_DISCONNECTED_STATE, 0x6A, 0},
    {"RemoveRefused", 0x69, 2, true, 5, LINE_DOWN, 0x6B, 5},
    {"RemoveUnanswered", 0x69, 2, false, 0, LINE_DOWN, 0x6B, 1004},
    {"ForceUnanswered", 0x69, 3, false, 0, PERMANENTLY_DISCONNECTED_STATE, 0x6A, 0},
    {"Temporary", 0x70, 0, true, 0, TEMPORARILY_DISCONNECTED_STATE, -1, 0},
    {"Reset", 0x69, 1, true, 0, LINE_DOWN, -1, 0},
};

INSTANTIATE_TEST_SUITE_P(Requests, KelDisconnectTest, ::testing::ValuesIn(kDisconnects), CaseName());

TEST_F(KelTrafficTest, DisconnectRefusedOutsideTheUpStates) {
    FakeServiceProcessor sp(81);
    // The silent device keeps the link in the authentication state, where a disconnect is not
    // accepted.
    sp.script([](SpScript& s) { s.auth = SpScript::Auth::Silence; });
    KelConnectionRecord* r = addRecord(sp);
    ASSERT_TRUE(reach(r, JNX_AUTHENTICATION_PENDING));
    Message request;
    request.ensurePayloadAllocation(4);
    request.payload[0] = 2;
    request.payload_len = 1;
    HsHeader* h = request.hsGetHdrPtr();
    memset(h, 0, HS_HEADER_SIZE);
    h->bop = HS_BOP;
    h->major = HS_KEL_MAJOR;
    h->minor = 0x69;
    // False means the link did not take the request. It stays with the caller, which is why it can
    // live on the stack here, and the state is unchanged.
    EXPECT_FALSE(link(r)->sendDisconnect(&request));
    EXPECT_EQ(r->connection_state, JNX_AUTHENTICATION_PENDING);
}

struct MisbehaviourCase {
    const char* name;
    Bytes bytes;
    bool reset;
    Triple triple;
};

// Encodes a frame whose total length field says whatever the case needs, independent of the bytes
// really sent.
Bytes header(uint32_t total, bool good_eye = true) {
    RawFrame f;
    f.bad_eyecatcher = !good_eye;
    f.override_total = true;
    f.total = total;
    Bytes b = encodeRawFrame(f);
    return b;
}

class KelMisbehaviourTest : public KelTrafficTest, public ::testing::WithParamInterface<MisbehaviourCase> {};

// The device sends the given bytes and drops the connection. The reason must reach the record, and
// the link must connect again after the delay.
TEST_P(KelMisbehaviourTest, EndsTheLinkWithTheTransportsReason) {
    const MisbehaviourCase& c = GetParam();
    FakeServiceProcessor sp(82);
    KelConnectionRecord* r = upLink(sp);
    // With no bytes the connection ends between two messages.
    if (!c.bytes.empty()) sp.sendBytes(c.bytes);
    if (c.reset)
        sp.resetConnection();
    else
        sp.closeConnection();
    ASSERT_TRUE(ended(r));
    EXPECT_EQ(cmdTriple(r), c.triple);
    EXPECT_EQ(r->connection_state, LINE_DOWN);
    // Moves past the wait before the next attempt; a second connection at the device shows that
    // the failure did not stop the link for good.
    clock_->advance(20);
    EXPECT_TRUE(pumpUntil([&]() { return sp.connections() == 2; }, 60));
}

// A close in the header or between messages gives 1009, a close in the payload 1011: header(100)
// announces 100 bytes, of which only the header follows. For a bad length the third number is the
// length itself, 10 being less than the 24-byte header and 0x200000 being 2 MiB.
const MisbehaviourCase kMisbehaviours[] = {
    {"CloseAtRest", {}, false, {7, 0xFFFF, 1009}},
    {"CloseInHeader", Bytes{0xDE, 0xCA, 0xFF, 0x00, 0, 0}, false, {7, 0xFFFF, 1009}},
    {"CloseInPayload", header(100), false, {7, 0xFFFF, 1011}},
    {"BadEyecatcher", header(24, false), false, {7, 0xFFFF, 1008}},
    {"ShortTotal", header(10), false, {7, 6, 10}},
    {"HugeTotal", header(0x200000), false, {7, 6, 0x200000}},
};

INSTANTIATE_TEST_SUITE_P(Device, KelMisbehaviourTest, ::testing::ValuesIn(kMisbehaviours), CaseName());

// The unanswered authentication request stays among the kept messages with the password in its
// payload, so the dump has to list it without showing that payload.
TEST_F(KelTrafficTest, StateDumpShowsNoPassword) {
    FakeServiceProcessor sp(83);
    sp.script([](SpScript& s) { s.auth = SpScript::Auth::Silence; });
    KelConnectionRecord* r = addRecord(sp);
    r->authtok = "Zq9secretpw";
    ASSERT_TRUE(reach(r, JNX_AUTHENTICATION_PENDING));
    // Target 7, opcode 0x7412: the authentication request has reached the device.
    ASSERT_TRUE(seen(sp, 0x77412));
    pump(2);
    ASSERT_EQ(link(r)->keptCount(), 1u);
    std::string path = dir_.file("dump");
    FILE* out = fopen(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    link(r)->dumpState(out);
    fclose(out);
    std::string text = readFile(path);
    EXPECT_NE(text.find("   ********* KelClient state:"), std::string::npos);
    // The request is listed under its token, so the password is absent because it was withheld and
    // not because the message was missing.
    EXPECT_NE(text.find("correlation_map[0xca000002]:"), std::string::npos) << text;
    EXPECT_NE(text.find("password payload not shown"), std::string::npos);
    EXPECT_EQ(text.find("Zq9secretpw"), std::string::npos);
    // The password's first three characters as hex bytes, in both letter cases, in case the
    // payload was printed as a hex dump.
    EXPECT_EQ(text.find("5a 71 39"), std::string::npos);
    EXPECT_EQ(text.find("5A 71 39"), std::string::npos);
}

}  // namespace
