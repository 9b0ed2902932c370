// Virtual-serial sessions: opening, sharing, writing and closing through the
// client manager, the commands on the wire, data from the partitions, the
// list answer and the clean-up when a client or the stream link goes.
#include <functional>

#include "CaseName.h"
#include "VserialTestKit.h"

namespace {


// One row of the table below. run takes the fixture as an argument, so the same function can be
// used with either kind of end.
struct SessionCase {
    std::string name;
    End end;
    std::function<void(SessionTest&)> run;
};

// SessionTest is already a gtest fixture, so the parameter comes from WithParamInterface. That
// leaves SessionTest usable for the plain TEST_F cases further down.
class SessionTableTest : public SessionTest, public ::testing::WithParamInterface<SessionCase> {};

// The cases of the table, one function each.
struct SessionCases {
// A repeated open by the owner is answered with success again, but adds neither a session nor a
// second open command. The first settle() matters: it completes the session before the repeat
// arrives.
static void ownerOpensTwice(SessionTest& t) {
    RecordingClient* c = t.client_;
    t.open(c, 1, 1, RAW_PROTOCOL, 0x10);
    t.settle();
    t.open(c, 1, 1, RAW_PROTOCOL, 0x20);
    t.settle();
    ASSERT_EQ(c->received.size(), 2u);
    for (const ReceivedMessage& m : c->received) {
        EXPECT_EQ(m.minor(), VSERIAL_OPEN_RESPONSE);
        EXPECT_EQ(m.code(), 0u);
    }
    EXPECT_EQ(t.manager().sessionCount(), 1u);
    EXPECT_EQ(t.countOf(PAIR_OPEN), 1u);
}

// A SLIP_REFCOUNT_PROTOCOL open joins an existing SLIP session. It is answered at once, without a
// settle() and without another open command, because the session is already up. The owner stays in
// hs_client_id and the sharer's number goes into hs_client_refcount_set.
static void sharerJoinsSlip(SessionTest& t) {
    RecordingClient* second = t.addLocalClient();
    t.open(t.client_, 2, 1, SLIP_PROTOCOL);
    t.settle();
    t.open(second, 2, 1, SLIP_REFCOUNT_PROTOCOL);
    ASSERT_EQ(second->received.size(), 1u);
    EXPECT_EQ(last(second).minor(), VSERIAL_OPEN_RESPONSE);
    // The sharer is told the address of the session it joined: 0x0AFD0002 is 10.253.0.2.
    EXPECT_EQ(last(second).code(), 0x0AFD0002u);
    const VserialConnectionNode* s = t.session(2, 1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->hs_client_id, t.client_->getClientNumber());
    EXPECT_EQ(s->hs_client_refcount_set, std::set<int>{second->getClientNumber()});
    EXPECT_EQ(t.countOf(PAIR_OPEN), 1u);
}

// Unlike the refcount variant, a plain SLIP_PROTOCOL open asks for ownership. While the session
// has an owner, another client gets failure code 1 immediately.
static void secondOwnerRefused(SessionTest& t) {
    RecordingClient* second = t.addLocalClient();
    t.open(t.client_, 2, 1, SLIP_PROTOCOL);
    t.settle();
    t.open(second, 2, 1, SLIP_PROTOCOL);
    ASSERT_EQ(second->received.size(), 1u);
    EXPECT_EQ(last(second).minor(), VSERIAL_OPEN_FAILURE);
    EXPECT_EQ(last(second).code(), 1u);
}

// A sharer keeps the session alive when its owner goes. The session then has no owner until
// another client's plain SLIP open takes it over, with the same address and without a close
// reaching the partition.
static void ownerlessSlipTakesOwner(SessionTest& t) {
    RecordingClient* sharer = t.addLocalClient();
    RecordingClient* third = t.addLocalClient();
    t.open(t.client_, 2, 1, SLIP_PROTOCOL);
    t.settle();
    t.open(sharer, 2, 1, SLIP_REFCOUNT_PROTOCOL);
    t.manager().deleteClient(t.client_->getClientNumber());
    const VserialConnectionNode* s = t.session(2, 1);
    ASSERT_NE(s, nullptr);
    // -1 marks a session without an owner.
    EXPECT_EQ(s->hs_client_id, -1);
    t.open(third, 2, 1, SLIP_PROTOCOL);
    ASSERT_EQ(third->received.size(), 1u);
    EXPECT_EQ(last(third).minor(), VSERIAL_OPEN_RESPONSE);
    EXPECT_EQ(last(third).code(), 0x0AFD0002u);
    EXPECT_EQ(t.session(2, 1)->hs_client_id, third->getClientNumber());
    EXPECT_EQ(t.countOf(PAIR_CLOSE), 0u);
}

// Four dynamic addresses serve four SLIP sessions. The fifth open fails with 1014 before a command
// is sent, so the PAIR_OPEN count stays at 4. A raw session takes no address and still opens
// afterwards.
static void addressesRunOut(SessionTest& t) {
    t.bringUpSlip(VserialTest::NET, 29);  // dynamic 10.253.0.2 to 10.253.0.5
    for (uint16_t p = 1; p <= 4; ++p) t.open(t.client_, p, 1, SLIP_PROTOCOL);
    t.settle();
    ASSERT_EQ(t.client_->received.size(), 4u);
    // Addresses are handed out in the order of the opens: for p = 2 the third answer carries
    // 0x0AFD0004, which is 10.253.0.4.
    for (uint16_t p = 0; p < 4; ++p) EXPECT_EQ(t.client_->received[p].code(), 0x0AFD0002u + p);
    t.open(t.client_, 5, 1, SLIP_PROTOCOL);
    EXPECT_EQ(last(t.client_).minor(), VSERIAL_OPEN_FAILURE);
    EXPECT_EQ(last(t.client_).code(), 1014u);
    EXPECT_EQ(t.countOf(PAIR_OPEN), 4u);
    t.open(t.client_, 6, 1, RAW_PROTOCOL);
    t.settle();
    EXPECT_EQ(last(t.client_).minor(), VSERIAL_OPEN_RESPONSE);
    EXPECT_EQ(last(t.client_).code(), 0u);
    EXPECT_EQ(t.countOf(PAIR_OPEN), 5u);
}

// Code 1012 covers two situations: the owner writing before its open has been answered, and
// another client writing to a session it does not own. The missing settle() before the first write
// is deliberate, since it keeps the open pending.
static void writesNeedAnOpenOwnedSession(SessionTest& t) {
    RecordingClient* other = t.addLocalClient();
    t.open(t.client_, 1, 1, RAW_PROTOCOL);
    t.write(t.client_, 1, 1, Bytes{'a'});
    ASSERT_EQ(t.client_->received.size(), 1u);
    EXPECT_EQ(last(t.client_).minor(), VSERIAL_WRITE_FAILURE);
    EXPECT_EQ(last(t.client_).code(), 1012u);
    t.settle();
    t.write(other, 1, 1, Bytes{'b'});
    ASSERT_EQ(other->received.size(), 1u);
    EXPECT_EQ(last(other).minor(), VSERIAL_WRITE_FAILURE);
    EXPECT_EQ(last(other).code(), 1012u);
    size_t before = t.client_->received.size();
    t.write(t.client_, 1, 1, Bytes{'c'});
    EXPECT_TRUE(pumpUntil([&]() { return t.countOf(PAIR_WRITE) == 1; }));
    // The write has already reached the far end here. The extra rounds give an unwanted answer
    // time to show up before the count is compared.
    pump(3);
    EXPECT_EQ(t.client_->received.size(), before);  // a successful write is not answered
    EXPECT_EQ(t.session(1, 1)->total_up_bytes_sent, 1u);
}

// The sizes 7, 3 and 5 each break off in the middle of a 16-bit field. Every request gets the
// failure minor of its own kind with the caller's correlator, and neither a command nor a session
// results.
static void shortPayloadsAreRefused(SessionTest& t) {
    struct Short {
        uint8_t minor;
        size_t size;
        uint8_t failure;
    } cases[] = {{VSERIAL_OPEN_REQUEST, 7, VSERIAL_OPEN_FAILURE},
                 {VSERIAL_CLOSE_REQUEST, 3, VSERIAL_CLOSE_FAILURE},
                 {VSERIAL_WRITE_REQUEST, 5, VSERIAL_WRITE_FAILURE}};
    for (const Short& s : cases) {
        dispatchVserial(t.manager(), t.client_,
                        vserialRequest(s.minor, VserialTest::STREAM_VPORT, Bytes(s.size, 0), 0x30));
        EXPECT_EQ(last(t.client_).minor(), s.failure);
        EXPECT_EQ(last(t.client_).code(), 0xF0000001u);
        EXPECT_EQ(last(t.client_).correlator(), corrOf(0x30));
    }
    EXPECT_TRUE(t.commands().empty());
    EXPECT_EQ(t.manager().sessionCount(), 0u);
}

// Nothing serves vport 77, so the open fails with 1003. The answer repeats the vport and
// correlator of the request, which is how a client can match it. No session or inflight entry may
// stay behind, as no answer would ever come to clear it.
static void noLinkAtTheVport(SessionTest& t) {
    t.open(t.client_, 1, 1, SLIP_PROTOCOL, 0x40, 77);
    ASSERT_EQ(t.client_->received.size(), 1u);
    EXPECT_EQ(last(t.client_).minor(), VSERIAL_OPEN_FAILURE);
    EXPECT_EQ(last(t.client_).code(), 1003u);
    EXPECT_EQ(last(t.client_).vport(), 77u);
    EXPECT_EQ(last(t.client_).correlator(), corrOf(0x40));
    EXPECT_EQ(t.manager().sessionCount(), 0u);
    EXPECT_EQ(t.manager().inflightCount(), 0u);
}

};

// Builds the product of both ends and the eight cases, 16 rows in all. The prefix tells the two
// runs of a case apart, as in Recording_OwnerOpensTwice and Device_OwnerOpensTwice.
std::vector<SessionCase> sessionCases() {
    const std::pair<const char*, void (*)(SessionTest&)> base[] = {
        {"OwnerOpensTwice", SessionCases::ownerOpensTwice},
        {"SharerJoinsSlip", SessionCases::sharerJoinsSlip},
        {"SecondOwnerRefused", SessionCases::secondOwnerRefused},
        {"OwnerlessSlipTakesOwner", SessionCases::ownerlessSlipTakesOwner},
        {"AddressesRunOut", SessionCases::addressesRunOut},
        {"WritesNeedAnOpenOwnedSession", SessionCases::writesNeedAnOpenOwnedSession},
        {"ShortPayloadsAreRefused", SessionCases::shortPayloadsAreRefused},
        {"NoLinkAtTheVport", SessionCases::noLinkAtTheVport},
    };
    std::vector<SessionCase> out;
    for (End end : {End::Recording, End::Device})
        for (const auto& b : base)
            out.push_back({std::string(end == End::Recording ? "Recording_" : "Device_") + b.first, end, b.second});
    return out;
}

TEST_P(SessionTableTest, Behaves) {
    makeEnd(GetParam().end);
    // A failed ASSERT inside makeEnd() leaves just that function. Without this check the case
    // would go on with an end that was not set up.
    if (HasFatalFailure()) return;
    GetParam().run(*this);
}

INSTANTIATE_TEST_SUITE_P(Sessions, SessionTableTest, ::testing::ValuesIn(sessionCases()), CaseName());

// A link that exists but is not up is refused with 1013, unlike the 1003 of a vport without a
// link. Nothing is queued on the link for later, which outgoingCount() confirms.
TEST_F(SessionTest, ALinkNotUpRefusesWith1013AndStoresNothing) {
    FakeServiceProcessor sp(91);
    // The silent service processor never finishes authentication, which holds the link in the
    // pending state that reach() waits for.
    sp.script([](SpScript& s) { s.auth = SpScript::Auth::Silence; });
    KelConnectionRecord* r = addRecord(sp, STREAM_VPORT);
    ASSERT_TRUE(reach(r, JNX_AUTHENTICATION_PENDING));
    open(client_, 1, 1, RAW_PROTOCOL, 0x11);
    close(client_, 1, 1, 0x12);
    ASSERT_EQ(client_->received.size(), 2u);
    EXPECT_EQ(client_->received[0].minor(), VSERIAL_OPEN_FAILURE);
    EXPECT_EQ(client_->received[1].minor(), VSERIAL_CLOSE_FAILURE);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(client_->received[i].code(), 1013u);
        EXPECT_EQ(client_->received[i].vport(), STREAM_VPORT);
        // The requests used the correlator seeds 0x11 and 0x12, so index i also checks that the
        // answers come in request order.
        EXPECT_EQ(client_->received[i].correlator(), corrOf(static_cast<uint8_t>(0x11 + i)));
    }
    EXPECT_EQ(manager().sessionCount(), 0u);
    EXPECT_EQ(manager().inflightCount(), 0u);
    EXPECT_EQ(link(r)->outgoingCount(), 0u);
}

// Follows two opens, a write, a close and a refused open down to the bytes on the wire, then
// compares the answers. The first two opens are sent without a settle() between them, so they are
// pending together and must be matched to their own correlators.
TEST_F(SessionTest, CommandsOnTheWireAndTheirAnswers) {
    makeEnd(End::Device);
    ASSERT_FALSE(HasFatalFailure());
    open(client_, 1, 2, RAW_PROTOCOL, 0x10);
    // An authenticated open: byte 8, the text's length at 10, the text at 12.
    Bytes auth = fields16({3, 4, 0, RAW_PROTOCOL});
    Bytes tail{7, 0, 5, 0, 'h', 'e', 'l', 'l', 'o'};
    // The length is written again through fields16(), giving it the same byte order as the other
    // 16-bit fields. The literal 5, 0 above just reserves its two bytes.
    memcpy(tail.data() + 2, fields16({5}).data(), 2);
    auth.insert(auth.end(), tail.begin(), tail.end());
    dispatchVserial(manager(), client_, vserialRequest(VSERIAL_OPEN_REQUEST, STREAM_VPORT, auth, 0x20));
    settle();
    write(client_, 1, 2, Bytes{'a', 'b', 'c'}, 0x30);
    close(client_, 1, 2, 0x40);
    settle();
    // From here on the device answers with an error, so the open of (5, 6) that follows must fail.
    answerWith(1, 2);
    open(client_, 5, 6, RAW_PROTOCOL, 0x50);
    settle();

    std::vector<SpFrame> c = commands();
    ASSERT_EQ(c.size(), 5u);
    EXPECT_EQ(c[0].pair(), PAIR_OPEN);
    EXPECT_EQ(c[0].token, 0x20000000u);
    EXPECT_EQ(c[0].flags, 0x08);
    // The two numbers of the session travel as 16-bit values with the high byte first: 0, 1 and 0,
    // 2 for (1, 2).
    EXPECT_EQ(c[0].payload, (Bytes{0, 1, 0, 2, 0, 0, 3, 0}));
    EXPECT_EQ(c[1].pair(), PAIR_AUTH_OPEN);
    EXPECT_EQ(c[1].token, 0x20000001u);
    // The length on the wire is 6, not the 5 the client sent, because a zero byte is appended to
    // "hello" and counted.
    EXPECT_EQ(c[1].payload, (Bytes{0, 3, 0, 4, 0, 0, 7, 0, 0, 6, 'h', 'e', 'l', 'l', 'o', 0}));
    EXPECT_EQ(c[2].pair(), PAIR_WRITE);
    EXPECT_EQ(c[2].flags, 0x00);
    // The count 0, 3 comes right before the three data bytes.
    EXPECT_EQ(c[2].payload, (Bytes{0, 1, 0, 2, 0, 3, 'a', 'b', 'c'}));
    EXPECT_EQ(c[3].pair(), PAIR_CLOSE);
    // Tokens go up by one per open or close. The write in between uses no number of this sequence,
    // so the close follows the second open directly with 0x20000002.
    EXPECT_EQ(c[3].token, 0x20000002u);
    EXPECT_EQ(c[3].payload, (Bytes{0, 1, 0, 2, 0}));
    EXPECT_EQ(c[4].token, 0x20000003u);

    const std::vector<ReceivedMessage>& got = client_->received;
    // Five commands lead to four answers, because a successful write is not answered.
    ASSERT_EQ(got.size(), 4u);
    const uint8_t minors[] = {VSERIAL_OPEN_RESPONSE, VSERIAL_OPEN_RESPONSE, VSERIAL_CLOSE_RESPONSE,
                              VSERIAL_OPEN_FAILURE};
    const uint8_t seeds[] = {0x10, 0x20, 0x40, 0x50};
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].major(), HS_VSERIAL);
        EXPECT_EQ(got[i].minor(), minors[i]) << i;
        EXPECT_EQ(got[i].vport(), STREAM_VPORT) << i;
        EXPECT_EQ(got[i].correlator(), corrOf(seeds[i])) << i;
    }
    // The two values given to answerWith() arrive in one code: 1 in the upper half and 2 in the
    // lower.
    EXPECT_EQ(got[3].code(), 0x00010002u);
    // A refused open leaves no session behind, while (3, 4), opened with a text, stays open.
    EXPECT_EQ(session(5, 6), nullptr);
    EXPECT_NE(session(3, 4), nullptr);
    EXPECT_TRUE(session(3, 4)->isSessionOpen);
    EXPECT_EQ(manager().inflightCount(), 0u);
}

TEST_F(SessionTest, DataFromAPartition) {
    makeEnd(End::Recording);
    open(client_, 1, 2, RAW_PROTOCOL);
    settle();
    // Removes the open's answer, so the indexes below count inbound data alone.
    client_->received.clear();
    // Announcing more than it carries: cut to what is there.
    dataFromPartition(1, 2, 100, Bytes{'x', 'y', 'z', 'w', 'v'});
    ASSERT_EQ(client_->received.size(), 1u);
    const ReceivedMessage& in = client_->received[0];
    EXPECT_EQ(in.major(), HS_VSERIAL);
    EXPECT_EQ(in.minor(), VSERIAL_INBOUND);
    EXPECT_EQ(in.vport(), STREAM_VPORT);
    // The forwarded length is the 5 bytes really carried, not the announced 100, and
    // total_down_bytes_sent grows by the same 5.
    EXPECT_EQ(in.payload, fields16({1, 2, 5}, Bytes{'x', 'y', 'z', 'w', 'v'}));
    EXPECT_EQ(session(1, 2)->total_down_bytes_sent, 5u);

    // Dropped: a payload under 6 bytes, an unknown session, a device error.
    Message* tiny = new Message();
    tiny->initRequestHeaderAndPayload(0x70000401, 5);
    tiny->header[14] = 0;
    manager().processVirtualSerialResponse(tiny, STREAM_VPORT);
    // Session (1, 3) was never opened. The next call addresses the open session (1, 2) but passes
    // 4 as the device error, so its byte must be neither delivered nor counted.
    dataFromPartition(1, 3, 1, Bytes{'q'});
    dataFromPartition(1, 2, 1, Bytes{'q'}, 4);
    EXPECT_EQ(client_->received.size(), 1u);
    EXPECT_EQ(session(1, 2)->total_down_bytes_sent, 5u);

    // More than the HS length field can announce behind the 6-byte head.
    TraceCapture trace;
    // The 6-byte head and 65535 data bytes would make 65541, more than a 16-bit length can hold.
    // The data is cut to 65535 - 6 = 65529, and both the inner length and the header length have
    // to agree with the cut.
    dataFromPartition(1, 2, 65535, Bytes(65535, 'L'));
    ASSERT_EQ(client_->received.size(), 2u);
    EXPECT_EQ(client_->received[1].payload.size(), 65535u);
    EXPECT_EQ(host16(client_->received[1].payload, 4), 65529u);
    EXPECT_EQ(host16(client_->received[1].header, 6), 65535u);
    EXPECT_TRUE(trace.contains("KZTVCLMD: inbound vserial data of 65535 bytes cut to 65529"));
}

// A list answer has a 4-byte head, followed by 8 bytes per session: two 16-bit key fields and a
// 32-bit word. Without sessions the head is still sent, as a success.
TEST_F(SessionTest, ListsTheSessionsOfAVport) {
    makeEnd(End::Recording);
    dispatchVserial(manager(), client_, vserialRequest(VSERIAL_LIST_REQUEST, STREAM_VPORT, Bytes(), 0x21));
    ASSERT_EQ(client_->received.size(), 1u);
    EXPECT_EQ(last(client_).minor(), VSERIAL_LIST_RESPONSE);
    EXPECT_EQ(last(client_).payload, (Bytes{0x0A, 0x00, 0x03, 0x00}));
    EXPECT_EQ(last(client_).correlator(), corrOf(0x21));

    open(client_, 2, 1, SLIP_PROTOCOL);
    open(client_, 1, 7, RAW_PROTOCOL);
    open(client_, 1, 3, SLIP_PROTOCOL);
    settle();
    client_->received.clear();
    dispatchVserial(manager(), client_, vserialRequest(VSERIAL_LIST_REQUEST, STREAM_VPORT, Bytes(), 0x22));
    // In key order: (1,3) SLIP, (1,7) raw, (2,1) SLIP.
    Bytes expected{0x0A, 0x00, 0x03, 0x00};
    const uint16_t keys[3][2] = {{1, 3}, {1, 7}, {2, 1}};
    // A SLIP session lists its address, a raw one 0xFFFFFFFF, as it has none.
    const uint32_t words[3] = {0x0AFD0003, 0xFFFFFFFF, 0x0AFD0002};
    for (int i = 0; i < 3; ++i) {
        Bytes entry = fields16({keys[i][0], keys[i][1]});
        entry.resize(8);
        memcpy(entry.data() + 4, &words[i], 4);
        expected.insert(expected.end(), entry.begin(), entry.end());
    }
    EXPECT_EQ(last(client_).payload, expected);
    // The header's length field must cover the whole payload: 4 + 3 * 8 = 28 bytes.
    EXPECT_EQ(host16(last(client_).header, 6), expected.size());
    // Another vport's sessions are not listed.
    dispatchVserial(manager(), client_, vserialRequest(VSERIAL_LIST_REQUEST, STREAM_VPORT + 1, Bytes(), 0x23));
    EXPECT_EQ(last(client_).payload.size(), 4u);
}

// The list is either sent whole or refused with 1010, never cut short as inbound data is. There is
// no settle() after the opens, so sessions still waiting for their answer are listed too.
TEST_F(SessionTest, AListTooLongForTheLengthFieldIsRefused) {
    makeEnd(End::Recording);
    // 8191 sessions fill 4 + 8 * 8191 = 65532 bytes; one more would pass 65535.
    for (uint32_t i = 0; i < 8191; ++i)
        open(client_, static_cast<uint16_t>(i >> 8), static_cast<uint16_t>(i & 0xFF), RAW_PROTOCOL);
    dispatchVserial(manager(), client_, vserialRequest(VSERIAL_LIST_REQUEST, STREAM_VPORT, Bytes(), 0x24));
    EXPECT_EQ(last(client_).minor(), VSERIAL_LIST_RESPONSE);
    EXPECT_EQ(last(client_).payload.size(), 65532u);
    // The loop's last key is (31, 254), from i = 8190, so (0x7F, 0x7F) is a new session. It brings
    // the list to 4 + 8 * 8192 = 65540 bytes.
    open(client_, 0x7F, 0x7F, RAW_PROTOCOL);
    dispatchVserial(manager(), client_, vserialRequest(VSERIAL_LIST_REQUEST, STREAM_VPORT, Bytes(), 0x25));
    EXPECT_EQ(last(client_).minor(), VSERIAL_LIST_FAILURE);
    EXPECT_EQ(last(client_).code(), 1010u);
    EXPECT_EQ(last(client_).correlator(), corrOf(0x25));
}

// With no sharer to keep it alive, a raw session goes at once when its owner is deleted, and the
// manager itself sends the close. The answer to that close has no client to go to: it must clear
// the inflight entry and reach nobody.
TEST_F(SessionTest, ADepartingOwnerClosesItsRawSessionAndTheAnswerIsDropped) {
    makeEnd(End::Recording);
    RecordingClient* owner = addLocalClient();
    open(owner, 1, 1, RAW_PROTOCOL);
    settle();
    manager().deleteClient(owner->getClientNumber());
    ASSERT_EQ(countOf(PAIR_CLOSE), 1u);
    // The close is recorded with source 0 instead of the number of the client that left.
    EXPECT_EQ(commandSources().back(), 0);
    EXPECT_EQ(manager().sessionCount(), 0u);
    size_t before = client_->received.size();
    settle();
    EXPECT_EQ(manager().inflightCount(), 0u);
    EXPECT_EQ(client_->received.size(), before);
}

// Deleting a sharer removes just its own number from the set. The owner and the other sharer still
// use the session, so the partition must not see a close.
TEST_F(SessionTest, OneOfTwoSharersLeavingKeepsTheSession) {
    makeEnd(End::Recording);
    RecordingClient* a = addLocalClient();
    RecordingClient* b = addLocalClient();
    open(client_, 1, 1, SLIP_PROTOCOL);
    settle();
    open(a, 1, 1, SLIP_REFCOUNT_PROTOCOL);
    open(b, 1, 1, SLIP_REFCOUNT_PROTOCOL);
    manager().deleteClient(a->getClientNumber());
    ASSERT_NE(session(1, 1), nullptr);
    EXPECT_EQ(session(1, 1)->hs_client_refcount_set, std::set<int>{b->getClientNumber()});
    EXPECT_EQ(countOf(PAIR_CLOSE), 0u);
}

// A client that neither owns nor shares the session may close it. The sharer is told before the
// close has been answered, as there is no settle() before that check, and the client that asked
// gets its response afterwards.
TEST_F(SessionTest, ACloseByAThirdClientTellsTheSharersNotTheOwner) {
    makeEnd(End::Recording);
    RecordingClient* sharer = addLocalClient();
    RecordingClient* third = addLocalClient();
    open(client_, 1, 1, SLIP_PROTOCOL);
    settle();
    open(sharer, 1, 1, SLIP_REFCOUNT_PROTOCOL);
    size_t owner_had = client_->received.size();
    close(third, 1, 1);
    // The first of the two messages is the answer to the sharer's own open, the second the notice
    // that the session is down.
    ASSERT_EQ(sharer->received.size(), 2u);
    EXPECT_EQ(last(sharer).major(), HS_ASYNC);
    EXPECT_EQ(last(sharer).minor(), VSERIAL_DOWN_ASYNC);
    EXPECT_EQ(last(sharer).vport(), STREAM_VPORT);
    EXPECT_EQ(last(sharer).payload, fields16({1, 1, 0}));
    EXPECT_EQ(client_->received.size(), owner_had);
    settle();
    EXPECT_EQ(last(third).minor(), VSERIAL_CLOSE_RESPONSE);
    EXPECT_EQ(manager().sessionCount(), 0u);
}

class StreamEndTest : public SessionTest, public ::testing::WithParamInterface<End> {};

// The link ends in one of two ways: the recording end is deleted as a client of the manager, the
// device end drops its connection. Either way the sessions go, and owners are told as well, unlike
// after a close by a third client.
TEST_P(StreamEndTest, TheStreamLinkEndingTellsOwnersAndSharersAndSendsNoClose) {
    makeEnd(GetParam());
    ASSERT_FALSE(HasFatalFailure());
    RecordingClient* sharer = addLocalClient();
    open(client_, 1, 1, SLIP_PROTOCOL);
    open(client_, 2, 1, RAW_PROTOCOL);
    settle();
    open(sharer, 1, 1, SLIP_REFCOUNT_PROTOCOL);
    size_t before_close = countOf(PAIR_CLOSE);
    client_->received.clear();
    sharer->received.clear();
    if (GetParam() == End::Recording) {
        manager().deleteClient(stream_->getClientNumber());
        stream_ = nullptr;
    } else {
        sp_->closeConnection();
        // The manager learns of the lost connection only while the loop is pumped, so the test
        // waits for the sessions to go. The further rounds then give a stray close command time to
        // appear.
        ASSERT_TRUE(pumpUntil([&]() { return manager().sessionCount() == 0; }));
        pump(5);
        EXPECT_EQ(countOf(PAIR_CLOSE), before_close);
    }
    EXPECT_EQ(manager().sessionCount(), 0u);
    // The owner held two sessions and gets one notice for each, in key order. The sharer joined
    // just (1, 1) and gets a single notice.
    ASSERT_EQ(client_->received.size(), 2u);
    EXPECT_EQ(client_->received[0].payload, fields16({1, 1, 0}));
    EXPECT_EQ(client_->received[1].payload, fields16({2, 1, 0}));
    ASSERT_EQ(sharer->received.size(), 1u);
    EXPECT_EQ(sharer->received[0].minor(), VSERIAL_DOWN_ASYNC);
    // The notice names the vport of the lost link as its source.
    EXPECT_EQ(sharer->received[0].source, static_cast<int>(STREAM_VPORT));
}

INSTANTIATE_TEST_SUITE_P(Ends, StreamEndTest, ::testing::Values(End::Recording, End::Device),
                         [](const ::testing::TestParamInfo<End>& i) {
                             return std::string(i.param == End::Recording ? "Recording" : "Device");
                         });

}  // namespace
