// The power-controller link's traffic: where each received message goes, the
// controller's credits, answers to requests that cannot be served,
// disconnects and the state dump.
#include <cstdio>

#include "CaseName.h"
#include "KelLinkTestKit.h"

namespace {

using Mode = FakeServiceProcessor::Mode;

// A pair packs the target into the high 16 bits and the opcode into the low 16, so 0x50009 means
// target 0x0005 with opcode 0x0009.
constexpr uint32_t POLL = 0x50009;
// A target below 0x8000 that expects a reply takes one of the controller's credits, which is what
// the tests about waiting requests depend on.
constexpr uint16_t TARGET = 0x0001;
constexpr uint16_t OPCODE = 0x0102;

// The helpers here give the tests a quiet link, a count of what reached the fake controller and a
// way to name the event handler. The tests then move the link forward themselves by pumping turns,
// so a check made without pumping in between shows that an answer was given within the call
// itself.
class RlqTrafficTest : public RlqLinkTest {
protected:
    // A link at LINE_UP (or the given state) whose first poll has come and gone.
    RlqConnectionRecord* upLink(FakeServiceProcessor& pc, KelConnectionState state = LINE_UP) {
        RlqConnectionRecord* r = addRlq(pc);
        // gtest's ASSERT macros return without a value, so a helper that returns a pointer has to
        // use EXPECT and carry on after a failure.
        EXPECT_TRUE(reach(r, state));
        if (state == LINE_UP) {
            // The poll has to be seen before the count is checked, because the count is also 0
            // before the poll goes out. Once it has been answered, the next poll a test meets is
            // the second one, and keptCount is no longer raised by the first.
            EXPECT_TRUE(seen(pc, POLL));
            EXPECT_TRUE(pumpUntil([&]() { return rlq(r)->getOutstandingPollRequests() == 0; }));
        }
        return r;
    }
    size_t framesTo(FakeServiceProcessor& pc, uint16_t target, uint16_t opcode) {
        size_t n = 0;
        // The conditional binds more loosely than the comparisons and the &&, so 1 is added just
        // for a frame where both target and opcode match.
        for (const SpFrame& f : pc.frames()) n += f.target == target && f.opcode == opcode ? 1 : 0;
        return n;
    }
    void registerEventHandler(RlqConnectionRecord* r, RecordingClient* c) {
        RegType reg(REG_VASK_EVENT_HANDLER);
        // The handler is registered with the link itself, by client number. A link without one
        // drops the asyncs meant for it, as NoEventHandlerFreesTheAsync checks.
        rlq(r)->registrationRequest(reg, c->getClientNumber());
    }
};

// One table from what the power controller sends to who receives it.
TEST_F(RlqTrafficTest, ReceivedMessagesReachTheirRecipients) {
    FakePowerController pc(160);
    RlqConnectionRecord* r = upLink(pc);
    RecordingClient* handler = new RecordingClient();
    manager().addClient(handler);
    registerEventHandler(r, handler);
    // The two kinds of recipient are independent: a switch message goes just to a local list, a
    // fru_led message just to the handler, and a type 1 error log to both. For type 1 the word in
    // payload bytes 4 to 7 decides: 02 00 00 00 adds the 0x4000 list, 00 00 00 02 does not, and a
    // 6-byte payload ends before the word is complete.
    struct Case {
        const char* name;
        uint32_t pair;
        Bytes payload;
        bool to_handler;
        std::vector<int64_t> masks;  // local registration lists, in order
    } cases[] = {
        {"fru_led", 0x7000A019, {1, 2, 3}, true, {}},
        {"frame_number", 0x7000A01A, {1, 2, 3}, true, {}},
        {"frame_info", 0x7000A01B, {1, 2, 3}, true, {}},
        {"comm_active", 0x7000A01C, {1, 2, 3}, true, {}},
        {"rlq_status", 0x7000A01D, {1, 2, 3}, true, {}},
        {"yort_status", 0x7000A01E, {1, 2, 3}, true, {}},
        {"switch", 0x7000A018, {1, 2, 3}, false, {0x1000}},
        {"environmental", 0x7000A016, {1, 2, 3}, false, {0x4000}},
        {"type1_error_log", 0x70000001, {9, 9, 9, 9, 0x02, 0x00, 0x00, 0x00}, true, {0x4000}},
        {"type1_other", 0x70000001, {9, 9, 9, 9, 0x00, 0x00, 0x00, 0x02}, true, {}},
        // The error-log word is read only when the payload holds it.
        {"type1_short", 0x70000001, {9, 9, 9, 9, 0x02, 0x00}, true, {}},
        {"other_async", 0x70001234, {5}, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both records are emptied for each row, so a delivery from the row before cannot satisfy
        // this one.
        handler->received.clear();
        hsCallLog().clear();
        pc.sendAsync(c.pair, c.payload, 0x77);
        ASSERT_TRUE(pc.waitIdle());
        // The wait ends as soon as both counts match. The three extra turns after it give a
        // surplus delivery time to arrive and fail the count below.
        ASSERT_TRUE(pumpUntil([&]() {
            return handler->received.size() == (c.to_handler ? 1u : 0u) &&
                   callsOf("GlobalConfig::sendAsyncToLocalList").size() == c.masks.size();
        }, 50));
        pump(3);
        EXPECT_EQ(handler->received.size(), c.to_handler ? 1u : 0u);
        // The fixture's own client is not the registered handler, so it must see none of these
        // messages.
        EXPECT_TRUE(client_->received.empty());
        if (c.to_handler) {
            const ReceivedMessage& m = handler->received[0];
            EXPECT_EQ(m.major(), 0xA0);
            EXPECT_EQ(m.minor(), 0x84);
            EXPECT_EQ(m.vport(), 3u);
            // An async answers no request, so there is no correlator to return and the field is
            // filled with 0xFF.
            EXPECT_EQ(m.correlator(), std::vector<uint8_t>(HS_CORRELATOR_SIZE, 0xFF));
            // The comparison is "at least" because short RLQ payloads are padded to 16 bytes: 3
            // bytes of content arrive as 24 + 16 = 40.
            ASSERT_GE(m.payload.size(), 24u + c.payload.size());
            // The RLQ header, then the payload.
            EXPECT_EQ(m.payload[0], 0xDE);
            // The target sits big-endian at offset 12 of the RLQ header. For 0x7000A019 these two
            // bytes are 0x70 and 0x00.
            EXPECT_EQ(m.payload[12], static_cast<uint8_t>(c.pair >> 24));
            EXPECT_EQ(m.payload[13], static_cast<uint8_t>(c.pair >> 16));
            EXPECT_EQ(Bytes(m.payload.begin() + 24, m.payload.begin() + 24 + static_cast<long>(c.payload.size())),
                      c.payload);
        }
        std::vector<HsLoggedCall> lists = callsOf("GlobalConfig::sendAsyncToLocalList");
        // The sizes must be equal before the loop, since the same index is used for the logged
        // calls and the expected masks.
        ASSERT_EQ(lists.size(), c.masks.size());
        for (size_t i = 0; i < lists.size(); ++i) {
            EXPECT_EQ(lists[i].args, std::vector<int64_t>{c.masks[i]});
            EXPECT_EQ(lists[i].header[4], 0xA0);
            EXPECT_EQ(lists[i].header[5], 0x84);
            uint32_t vport;
            // The header was logged as raw bytes, so the 4-byte vport at offset 8 is copied out,
            // which avoids a misaligned read, and is compared in host byte order.
            memcpy(&vport, lists[i].header.data() + 8, 4);
            EXPECT_EQ(vport, 3u);
            EXPECT_EQ(lists[i].payload[0], 0xDE);
        }
    }
}

TEST_F(RlqTrafficTest, NoEventHandlerFreesTheAsync) {
    FakePowerController pc(161);
    upLink(pc);
    // The capture has to exist before the message is sent, or the trace of the drop could be
    // missed.
    TraceCapture trace;
    pc.sendAsync(0x7000A01D, {1});
    ASSERT_TRUE(pc.waitIdle());
    ASSERT_TRUE(pumpUntil([&]() {
        // The tabs are part of the traced text, so the expected string must keep them.
        return trace.contains("RlqClient dropped an async message because \t\t\tthere was no Event Handler, client_id = ");
    }, 50));
    EXPECT_TRUE(client_->received.empty());
}

// The acknowledgement is swallowed; the requester gets the real reply, and the
// credit stays taken until then.
TEST_F(RlqTrafficTest, AcknowledgementThenTheRealReply) {
    FakePowerController pc(162);
    pc.script([](SpScript& s) {
        // With a single credit and the real reply held back, the link stays in the state between
        // acknowledgement and answer for as long as the test needs.
        s.up_buffers = 1;
        s.hold_pass_throughs = true;
        s.pass_payload_size = 6;
    });
    RlqConnectionRecord* r = upLink(pc);
    TraceCapture trace;
    sendRld(client_, 0x001A, 0x8000, 0x10);
    ASSERT_TRUE(pumpUntil([&]() { return pc.heldCount() == 1; }));
    ASSERT_TRUE(pumpUntil([&]() { return trace.contains("Ignore RLD ACK resp from client_id = "); }, 50));
    // Seeing the trace first proves that the acknowledgement was processed, so an empty client
    // here means it was dropped and not merely late.
    EXPECT_TRUE(client_->received.empty());
    // The request stays kept after the acknowledgement, because its HS header is still needed to
    // answer the requester.
    EXPECT_EQ(rlq(r)->keptCount(), 1u);
    EXPECT_EQ(rlq(r)->getRlqSessionState().up_buffers_in_use, 1);
    // A second command waits for the credit.
    sendRld(client_, 0x001A, 0x8001, 0x20);
    // There is no event to wait for when nothing should happen, so a fixed number of turns gives a
    // wrongly sent command the chance to show up.
    pump(10);
    EXPECT_EQ(framesTo(pc, 0x001A, 0x8001), 0u);
    pc.releaseHeld();
    ASSERT_TRUE(pumpUntil([&]() { return client_->received.size() == 1; }));
    const ReceivedMessage& m = client_->received[0];
    EXPECT_EQ(m.major(), 0x50);
    EXPECT_EQ(m.minor(), 0x74);
    EXPECT_EQ(m.correlator(), corrOf(0x10));
    // The 24-byte RLQ header is followed by 6 bytes of content padded to 16, and the padding is
    // passed on to the client as well.
    ASSERT_EQ(m.payload.size(), 24u + 16u);
    EXPECT_EQ(Bytes(m.payload.begin() + 24, m.payload.begin() + 30), (Bytes{0, 1, 2, 3, 4, 5}));
    // The first reply gave the credit back, which lets the waiting command out. Its own reply is
    // still held, so the highest number outstanding stays at 1.
    ASSERT_TRUE(pumpUntil([&]() { return framesTo(pc, 0x001A, 0x8001) == 1; }));
    EXPECT_EQ(pc.maxOutstanding(0x001A), 1u);
}

// A single 0x5B byte is no acknowledgement: as a reply it answers the request.
TEST_F(RlqTrafficTest, SingleAckByteAndNackAreReplies) {
    FakePowerController pc(163);
    RlqConnectionRecord* r = upLink(pc);
    const struct {
        SpScript::Rld rld;
        uint8_t byte;
    } cases[] = {{SpScript::Rld::SingleAck, 0x5B}, {SpScript::Rld::Nack, 0x51}, {SpScript::Rld::Nack, 0x58}};
    // Each case sends with a new seed, 0x10, 0x20 and 0x30, so a late reply to an earlier case
    // would fail the correlator check.
    uint8_t seed = 0x10;
    for (const auto& c : cases) {
        client_->received.clear();
        pc.script([&](SpScript& s) {
            s.rld = c.rld;
            s.rld_nack = c.byte;
        });
        sendRld(client_, 0x001A, 0x8000, seed);
        ASSERT_TRUE(pumpUntil([&]() { return client_->received.size() == 1; }));
        EXPECT_EQ(client_->received[0].minor(), 0x74);
        EXPECT_EQ(client_->received[0].correlator(), corrOf(seed));
        // Offset 24 is the first byte after the RLQ header, so the client sees the device's answer
        // byte unchanged.
        EXPECT_EQ(client_->received[0].payload[24], c.byte);
        // These replies are final, unlike the two-byte acknowledgement, so the credit must be back
        // before the next case sends.
        EXPECT_EQ(rlq(r)->getRlqSessionState().up_buffers_in_use, 0);
        seed = static_cast<uint8_t>(seed + 0x10);
    }
}

TEST_F(RlqTrafficTest, CreditsOfTheController) {
    FakePowerController pc(164);
    pc.script([](SpScript& s) {
        s.up_buffers = 1;
        s.hold_pass_throughs = true;
    });
    RlqConnectionRecord* r = upLink(pc);
    // This request takes the one credit and keeps it until releaseHeld. The messages after it show
    // which traffic can still pass.
    sendRld(client_, TARGET, OPCODE, 0x10);
    ASSERT_TRUE(pumpUntil([&]() { return pc.heldCount() == 1; }));
    EXPECT_EQ(rlq(r)->getRlqSessionState().up_buffers_in_use, 1);
    // A target of 0x8000 and above is written at once, without any credit.
    sendRld(client_, 0x8001, OPCODE, 0x30);
    ASSERT_TRUE(pumpUntil([&]() { return framesTo(pc, 0x8001, OPCODE) == 1; }));
    // A message that expects no reply goes free and is not answered.
    sendRld(client_, TARGET, 0x0777, 0x40, Bytes(4, 1), 0x00);
    ASSERT_TRUE(pumpUntil([&]() { return framesTo(pc, TARGET, 0x0777) == 1; }));
    EXPECT_EQ(rlq(r)->getRlqSessionState().up_buffers_in_use, 1);
    // The same target waits while one is outstanding.
    sendRld(client_, TARGET, OPCODE, 0x20);
    pump(10);
    EXPECT_EQ(framesTo(pc, TARGET, OPCODE), 1u);
    EXPECT_EQ(rlq(r)->getRlqSessionState().up_buffers_in_use, 1);
    // Polls go free too.
    clock_->advance(181);
    ASSERT_TRUE(seen(pc, POLL, 2));
    EXPECT_EQ(framesTo(pc, TARGET, OPCODE), 1u);
    pc.releaseHeld();
    ASSERT_TRUE(pumpUntil([&]() { return framesTo(pc, TARGET, OPCODE) == 2; }));
    // The second command reached a controller that still holds its replies, so it needs a release
    // of its own.
    pc.releaseHeld();
    // Three answers are due, for the seeds 0x10, 0x30 and 0x20. The message with seed 0x40 asked
    // for none.
    ASSERT_TRUE(pumpUntil([&]() { return client_->received.size() == 3; }));
    EXPECT_EQ(pc.maxOutstanding(TARGET), 1u);
    EXPECT_EQ(rlq(r)->getRlqSessionState().up_buffers_in_use, 0);
    for (const ReceivedMessage& m : client_->received) EXPECT_EQ(m.minor(), 0x74);
}

TEST_F(RlqTrafficTest, AnExpiredCommandTimerIsAnswered1004Once) {
    FakePowerController pc(165);
    pc.script([](SpScript& s) {
        s.up_buffers = 1;
        s.hold_pass_throughs = true;
    });
    RlqConnectionRecord* r = upLink(pc);
    sendRld(client_, TARGET, OPCODE, 0x10);
    ASSERT_TRUE(pumpUntil([&]() { return pc.heldCount() == 1; }));
    // The short command timer of 100 belongs to the request that waits for the credit. The first
    // request keeps its default timer, so the clock step ends just the second one.
    sendRld(client_, TARGET, OPCODE, 0x20, Bytes(4, 0xAB), 0x08, 100);
    clock_->advance(2);
    pump(5);
    ASSERT_EQ(client_->received.size(), 1u);
    EXPECT_EQ(client_->received[0].minor(), 0x75);
    EXPECT_EQ(client_->received[0].code(), 1004u);
    EXPECT_EQ(client_->received[0].correlator(), corrOf(0x20));
    // The expired command must leave the queue, or it would be sent when the credit comes back.
    EXPECT_EQ(rlq(r)->outgoingCount(), 0u);
    pc.releaseHeld();
    ASSERT_TRUE(pumpUntil([&]() { return client_->received.size() == 2; }));
    // More turns after the first reply would expose a second answer to seed 0x20 or a late send.
    // The controller must have seen one frame in all.
    pump(5);
    EXPECT_EQ(client_->received.size(), 2u);
    EXPECT_EQ(framesTo(pc, TARGET, OPCODE), 1u);
}

TEST_F(RlqTrafficTest, EveryHeldRequestIsAnswered1013WhenTheLinkEnds) {
    FakePowerController pc(166);
    pc.script([](SpScript& s) {
        s.up_buffers = 1;
        s.hold_pass_throughs = true;
    });
    RlqConnectionRecord* r = upLink(pc);
    // The three requests are placed in the three spots where the link can hold one, so each must
    // be found and answered when the link goes.
    sendRld(client_, TARGET, OPCODE, 0x10);  // kept
    ASSERT_TRUE(pumpUntil([&]() { return pc.heldCount() == 1; }));
    sendRld(client_, TARGET, OPCODE, 0x20);  // current, waiting for the credit
    sendRld(client_, TARGET, OPCODE, 0x30);  // queued
    pump(2);
    manager().deleteClient(r->client_number);
    // Nothing is pumped after the delete, so the answers are given during deleteClient itself.
    // They come in sending order: i = 0, 1, 2 gives the seeds 0x10, 0x20, 0x30.
    ASSERT_EQ(client_->received.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(client_->received[i].minor(), 0x75);
        EXPECT_EQ(client_->received[i].code(), 1013u);
        EXPECT_EQ(client_->received[i].correlator(), corrOf(static_cast<uint8_t>(0x10 + 0x10 * i)));
    }
}

TEST_F(RlqTrafficTest, RefusedOutsideTheUpStates) {
    FakePowerController pc(167);
    // A controller that does not answer the login leaves the link at the authentication step,
    // where pass-throughs are not accepted. The helper upLink cannot be used, as it would wait for
    // LINE_UP.
    pc.script([](SpScript& s) { s.auth = SpScript::Auth::Silence; });
    RlqConnectionRecord* r = addRlq(pc);
    ASSERT_TRUE(reach(r, JNX_AUTHENTICATION_PENDING));
    TraceCapture trace;
    sendRld(client_, TARGET, OPCODE, 0x10);
    // The refusal is given inside the send, so no turn is pumped before the check.
    ASSERT_EQ(client_->received.size(), 1u);
    EXPECT_EQ(client_->received[0].minor(), 0x75);
    EXPECT_EQ(client_->received[0].code(), 1013u);
    EXPECT_TRUE(trace.contains("WARNING: Try to send a passthrough message in an invalid state"));
}

TEST_F(RlqTrafficTest, AReplyTooLongForHsIsAnswered1010) {
    FakePowerController big(168);
    // The HS header stores its length in 16 bits, at most 65535. With the RLQ header in front,
    // this reply would need 24 + 65536 = 65560.
    big.script([](SpScript& s) { s.pass_payload_size = 65536; });
    upLink(big);
    sendRld(client_, TARGET, OPCODE, 0x20);
    ASSERT_TRUE(pumpUntil([&]() { return !client_->received.empty(); }));
    EXPECT_EQ(client_->received[0].minor(), 0x75);
    EXPECT_EQ(client_->received[0].code(), 1010u);
}

// ---------------------------------------------------------------- disconnects

struct DisconnectCase {
    const char* name;
    uint8_t kind;            // payload byte 0
    bool answer;             // the fake answers the disconnect poll
    uint16_t answer_status;
    KelConnectionState final_state;
    int answer_minor;        // -1: none from the link
    // Compared just for a 0x7E answer, as the 0x7D answer is checked by its minor opcode alone.
    uint32_t answer_code;
};

// The fixture already brings in gtest's Test class, so the parameter is added through
// WithParamInterface; TestWithParam would bring in a second Test base.
class RlqDisconnectTest : public RlqTrafficTest, public ::testing::WithParamInterface<DisconnectCase> {};

// Turns without the connection step, which would remove a permanently disconnected record.
void turnWithoutConnectionStep() {
    HsMain* m = HsMain::getInstance();
    // The select comes first because checkFds acts on what it found ready. Timers are checked
    // last, so input that has already arrived is handled before a timeout.
    m->getIoWatch().doSelect();
    m->getClientManager().checkFds();
    Timer now(0);
    m->getClientManager().checkTimers(now);
}

TEST_P(RlqDisconnectTest, RemoveThroughTheClientManager) {
    const DisconnectCase& c = GetParam();
    FakePowerController pc(170);
    uint16_t status = c.answer_status;
    bool answer = c.answer;
    pc.script([=](SpScript& s) {
        s.answer_disconnect_poll = answer;
        s.disconnect_status = status;
    });
    RlqConnectionRecord* r = upLink(pc);
    r->mtms = "9119-MME*10ABCDE";
    Message* request = hsRequest(ZK_RLD_RESET_CONNECTION_REQUEST, 3, Bytes{c.kind}, 0x50, client_->getClientNumber());
    // True means the request object has been turned into the answer and is still the caller's to
    // delete. False means the link will answer later, and the test no longer touches the request.
    bool now = manager().buildResetConnectionResponse(ZK_RLD_CLIENT, request);
    if (c.kind == 1) {
        // The reset is answered by the client manager at once; the link is gone.
        EXPECT_TRUE(now);
        EXPECT_EQ(request->hsGetMinorOpcode(), 0x7D);
        EXPECT_EQ(r->client_number, 0);
        EXPECT_EQ(r->connection_state, RESET_REQUESTED_BY_USER);
        EXPECT_TRUE(client_->received.empty());
        delete request;
        return;
    }
    ASSERT_FALSE(now);
    EXPECT_EQ(r->connection_state, DISCONNECT_PENDING);
    // The zero timeout lets the loop look for the second poll without blocking, since the link
    // runs on this same thread and sends only when it gets a turn. The call after the loop fetches
    // the frame.
    for (int i = 0; i < 400 && !pc.waitForPair(POLL, 2, 0); ++i) turnWithoutConnectionStep();
    SpFrame poll;
    ASSERT_TRUE(pc.waitForPair(POLL, 2, 1000, &poll));
    // The last byte tells the controller that the disconnect is permanent. It is 3 for both remove
    // and force, so it is not a copy of the request kind.
    EXPECT_EQ(poll.payload[3], 3);
    if (!c.answer) {
        // The turns come before the clock step so that the step meets a poll that is already under
        // way and runs out its timer.
        for (int i = 0; i < 3; ++i) turnWithoutConnectionStep();
        clock_->advance(121);
    }
    for (int i = 0; i < 400 && r->client_number != 0; ++i) turnWithoutConnectionStep();
    ASSERT_EQ(r->client_number, 0);
    EXPECT_EQ(r->connection_state, c.final_state);
    ASSERT_EQ(client_->received.size(), 1u);
    EXPECT_EQ(client_->received[0].minor(), c.answer_minor);
    EXPECT_EQ(client_->received[0].correlator(), corrOf(0x50));
    if (c.answer_minor == 0x7E) {
        EXPECT_EQ(client_->received[0].code(), c.answer_code);
    }
}

// Kinds 2 and 3 differ when the controller stays silent: remove fails with 1004 and leaves the
// record at LINE_DOWN, while force still succeeds and disconnects for good. A refusal's status,
// here 5, is handed to the requester as the code.
const DisconnectCase kDisconnects[] = {
    {"RemoveAnswered", 2, true, 0, PERMANENTLY_DISCONNECTED_STATE, 0x7D, 0},
    {"RemoveRefused", 2, true, 5, LINE_DOWN, 0x7E, 5},
    {"RemoveUnanswered", 2, false, 0, LINE_DOWN, 0x7E, 1004},
    {"ForceUnanswered", 3, false, 0, PERMANENTLY_DISCONNECTED_STATE, 0x7D, 0},
    {"Reset", 1, true, 0, LINE_DOWN, -1, 0},
};

// The last argument names the instances; gtest needs these names to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Requests, RlqDisconnectTest, ::testing::ValuesIn(kDisconnects),
                         CaseName());

TEST_F(RlqTrafficTest, RemoveRefusedOutsideTheUpStates) {
    FakePowerController pc(171);
    pc.script([](SpScript& s) { s.auth = SpScript::Auth::Silence; });
    RlqConnectionRecord* r = addRlq(pc);
    ASSERT_TRUE(reach(r, JNX_AUTHENTICATION_PENDING));
    r->mtms = "9119-MME*10ABCDE";
    Message* request = hsRequest(ZK_RLD_RESET_CONNECTION_REQUEST, 3, Bytes{2}, 0x50, client_->getClientNumber());
    TraceCapture trace;
    // True here carries a failure: the request itself now holds the answer, with major 0xB0 and a
    // 4-byte code in host order. The link keeps its client number, so a refused remove does not
    // take it down.
    EXPECT_TRUE(manager().buildResetConnectionResponse(ZK_RLD_CLIENT, request));
    EXPECT_EQ(request->hsGetMajorOpcode(), 0xB0);
    EXPECT_EQ(request->payload_len, 4);
    uint32_t code;
    memcpy(&code, request->payload, 4);
    EXPECT_EQ(code, 1013u);
    EXPECT_TRUE(trace.contains("sendDisconnect returned false"));
    EXPECT_NE(r->client_number, 0);
    delete request;
}

// Temporarily disconnecting every link reaches service processors and power
// controllers alike; the answer comes once both are down.
TEST_F(RlqTrafficTest, TemporaryDisconnectOfAllLinksReachesBothKinds) {
    FakePowerController pc(172);
    FakeServiceProcessor sp(173);
    RlqConnectionRecord* r = upLink(pc);
    KelConnectionRecord* k = addRecord(sp, 5);
    ASSERT_TRUE(reach(k, LINE_UP));
    Message* request = hsRequest(KEL_TEMP_DISCONNECT_ALL_KELS_REQUEST, 0, Bytes(), 0x60, client_->getClientNumber());
    manager().temporarilyDisconnectAllKels(request);
    // Both states change within the call, before any turn is pumped, while the answer waits for
    // the disconnects to finish.
    EXPECT_EQ(r->connection_state, DISCONNECT_PENDING);
    EXPECT_EQ(k->connection_state, DISCONNECT_PENDING);
    ASSERT_TRUE(pumpUntil([&]() { return !client_->received.empty(); }));
    // The extra turns would reveal a second answer, for instance one for each link instead of one
    // for the whole request.
    pump(5);
    ASSERT_EQ(client_->received.size(), 1u);
    EXPECT_EQ(client_->received[0].minor(), 0x71);
    EXPECT_EQ(client_->received[0].correlator(), corrOf(0x60));
    EXPECT_EQ(r->connection_state, TEMPORARILY_DISCONNECTED_STATE);
    EXPECT_EQ(k->connection_state, TEMPORARILY_DISCONNECTED_STATE);
    EXPECT_TRUE(HsMain::s_in_stasis);
    SpFrame poll;
    ASSERT_TRUE(pc.waitForPair(POLL, 2, 1000, &poll));
    // The value 2 marks a temporary disconnect, where the remove tests expect 3.
    EXPECT_EQ(poll.payload[3], 2);
}

// ---------------------------------------------------------------- state dump and logs

TEST_F(RlqTrafficTest, StateDumpInOrderWithoutPasswords) {
    FakePowerController pc(174);
    pc.script([](SpScript& s) { s.auth = SpScript::Auth::Silence; });
    RlqConnectionRecord* r = addRlq(pc);
    // Set before the link is driven to the login, so that this text is the password that gets sent
    // and later searched for.
    r->authtok = "Zq9secretpw";
    TraceCapture trace;
    {
        // The destructor puts the trace level back even when one of the ASSERTs in the block
        // returns early. The saved value is read before the constructor body changes the level.
        struct Mask {
            uint32_t saved = hs_util_trace_level;
            Mask() { hs_util_trace_level = 3; }
            ~Mask() { hs_util_trace_level = saved; }
        } mask;
        ASSERT_TRUE(reach(r, JNX_AUTHENTICATION_PENDING));
        // Pair 0x77412 is the password request. Waiting for it makes sure the password has really
        // passed through the link before its absence is checked.
        ASSERT_TRUE(seen(pc, 0x77412));
        pump(2);
    }
    // The unanswered password request is still kept, so the dump has a password payload to hide.
    ASSERT_EQ(rlq(r)->keptCount(), 1u);
    std::string path = dir_.file("dump");
    FILE* out = fopen(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    rlq(r)->dumpState(out);
    // Closing the file flushes it, which has to happen before the text is read back.
    fclose(out);
    std::string text = readFile(path);
    // The kept request has token 0xca000002, so the next token is 0xca000003. No pass-through was
    // sent, hence 0 of 1 credits in use.
    const char* order[] = {"   ********* RlqClient state:\n",
                           "                    rlq_name: \n",
                           "              kill_alarm_ptr:",
                           "              poll_alarm_ptr:",
                           "   outstanding_poll_requests: 0\n",
                           "               event_handler: 0\n",
                           "                 current_msg: ",
                           "                 next_cortok: 0xca000003\n",
                           "              ***** out_msgs: 0 (msg count)\n",
                           "    correlation_map[0xca000002]:",
                           "password payload not shown",
                           "       session[0x0000] = up[0 of 1]\n",
                           "           async_message_map: EMPTY\n"};
    size_t at = 0;
    for (const char* line : order) {
        // Each search starts where the previous text was found, so a line that is present but out
        // of order fails too.
        size_t found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << text;
        at = found;
    }
    EXPECT_EQ(text.find("             correlation_map: EMPTY"), std::string::npos);
    for (const std::string& t : {text, trace.text()}) {
        EXPECT_EQ(t.find("Zq9secretpw"), std::string::npos);
        // The bytes 5a 71 39 are "Zq9" in ASCII. Searching in both letter cases catches a password
        // that leaks through a hex dump.
        EXPECT_EQ(t.find("5a 71 39"), std::string::npos);
        EXPECT_EQ(t.find("5A 71 39"), std::string::npos);
    }
}

}  // namespace
