// Reset, remove, forced remove and temporary disconnection of a
// service-processor link in every link state: what sendDisconnect returns,
// who answers the request and with what, the state the record is left in and
// whether the main object then removes the record.
#include <algorithm>
#include <functional>
#include <memory>

#include "KelLinkTestKit.h"

namespace {

// Crosses each row of a state table with four disconnect requests and runs one parameterised test
// per pair. A case brings a fake-backed link into the row's state, sends the request, lets the
// link end by poll answer, kill alarm, timer run or client deletion, and compares the result with
// the row's expected outcome. The row's four outcomes and the request table share one index, so
// their order must stay the same. The step that removes records runs last, because the checks
// before it still read the record.
constexpr uint32_t POLL = 0x50009;

enum class Reach {
    Device,  // the fake's script leaves the link in the state
    Write,   // the link waits for its authentication reply; the state is written into the record
};

// Matters where the link waits for the device before it ends. A plain remove depends on it: answer
// 0 gives 0x6A and removal, 5 gives 0x6B with code 5, silence gives 0x6B with code 1004. Force and
// temporary have the same outcome in all three cases.
enum class Disconnect {
    Answer0,  // the device answers the disconnect poll with 0
    Answer5,  // with 5
    Silent,   // never: the kill alarm ends the link
};

enum class Answerer {
    Caller,      // the link answers nothing; the request is the caller's
    Link6A,      // the link answers 0x50/0x6A when it ends
    Link6B,      // the link answers 0x50/0x6B with a code when it ends
};

// A true held does not mean that the link answers: reset and temporary return true and still leave
// the request with the caller. The code is compared only for Link6B. final_state is read once the
// link has ended but before the removal step, and removed is read after that step.
struct Outcome {
    bool held;
    Answerer answerer;
    uint32_t code;
    KelConnectionState final_state;
    bool removed;
};

struct StateRow {
    const char* name;
    KelConnectionState state;
    bool stream;
    Reach how;
    void (*script)(SpScript&);
    Disconnect disconnect;
    // Reset (0x69, 1), remove (0x69, 2), force (0x69, 3), temporary (0x70).
    Outcome outcome[4];
};

struct Request {
    const char* name;
    uint8_t minor;
    uint8_t kind;
};
// The position here selects the entry in StateRow::outcome, so reordering one without the other
// would test requests against the wrong expectations. The kind also steers the test: 1 marks a
// reset, and the temporary request carries 0 because its minor alone tells it apart.
const Request kRequests[4] = {{"Reset", 0x69, 1}, {"Remove", 0x69, 2}, {"Force", 0x69, 3}, {"Temporary", 0x70, 0}};

// In these states the test expects the link to poll, so it waits for a first poll to finish before
// it sends the request.
bool isUpState(KelConnectionState s) {
    return s == LINE_UP || s == JNX_PASSWORD_CHANGE_PENDING || s == JNX_INTERFACE_IMPL_LIMITS_PENDING;
}

void noScript(SpScript&) {}
void authSilent(SpScript& s) { s.auth = SpScript::Auth::Silence; }

// Used for every state, including the ones that otherwise outlive the link: an accepted reset
// leaves the record at LINE_DOWN once the link ends. For example, INCOMPATIBLE_SERVER becomes
// LINE_DOWN after a reset but stays as it is after a refused remove.
constexpr Outcome kReset = {true, Answerer::Caller, 0, LINE_DOWN, false};
constexpr Outcome kRefused = {false, Answerer::Caller, 0, LINE_DOWN, false};
constexpr Outcome kRemoved = {true, Answerer::Link6A, 0, PERMANENTLY_DISCONNECTED_STATE, true};
constexpr Outcome kTemporary = {true, Answerer::Caller, 0, TEMPORARILY_DISCONNECTED_STATE, false};
// Refused while the record keeps a sticky state through the link's end.
constexpr Outcome refusedKeeping(KelConnectionState state) {
    // Removal follows the state of the record, not the fate of the request. A refused request on a
    // permanently disconnected record therefore still expects removal, while the other sticky
    // states expect the record to stay listed.
    return {false, Answerer::Caller, 0, state, state == PERMANENTLY_DISCONNECTED_STATE};
}

// Each row gives the state, how to reach it and one outcome per request. A new row yields four
// more cases without further code, but its name must be unique and usable in a test name.
const StateRow kStates[] = {
    {"LineUp", LINE_UP, false, Reach::Device, noScript, Disconnect::Answer0,
     {kReset, kRemoved, kRemoved, kTemporary}},
    {"PasswordChangePending", JNX_PASSWORD_CHANGE_PENDING, false, Reach::Device,
     [](SpScript& s) { s.auth_mask = 0x80; }, Disconnect::Answer5,
     {kReset, {true, Answerer::Link6B, 5, LINE_DOWN, false}, kRemoved, kTemporary}},
    {"ImplLimitsPending", JNX_INTERFACE_IMPL_LIMITS_PENDING, false, Reach::Device,
     [](SpScript& s) { s.limits = SpScript::Limits::Silence; }, Disconnect::Silent,
     {kReset, {true, Answerer::Link6B, 1004, LINE_DOWN, false}, kRemoved, kTemporary}},
    {"QuerySlpPending", QUERY_SLP_PENDING, false, Reach::Device, [](SpScript& s) { s.slp = SpScript::Slp::Silence; },
     Disconnect::Answer0, {kReset, kRefused, kRefused, kRefused}},
    {"VersionPending", JNX_VERSION_PENDING, false, Reach::Device,
     [](SpScript& s) { s.version = SpScript::Version::Silence; }, Disconnect::Answer0,
     {kReset, kRefused, kRefused, kRefused}},
    {"AuthenticationPending", JNX_AUTHENTICATION_PENDING, false, Reach::Device, authSilent, Disconnect::Answer0,
     {kReset, kRefused, kRefused, kRefused}},
    {"IncompatibleServer", INCOMPATIBLE_SERVER, false, Reach::Device,
     [](SpScript& s) { s.version = SpScript::Version::BadFamily; }, Disconnect::Answer0,
     {kReset, refusedKeeping(INCOMPATIBLE_SERVER), refusedKeeping(INCOMPATIBLE_SERVER),
      refusedKeeping(INCOMPATIBLE_SERVER)}},
    // A remove from another client is already pending and its disconnect poll is not answered.
    {"DisconnectPending", DISCONNECT_PENDING, false, Reach::Device,
     [](SpScript& s) { s.answer_disconnect_poll = false; }, Disconnect::Silent,
     {kReset, kRefused, kRefused, kRefused}},
    {"LineDown", LINE_DOWN, false, Reach::Write, authSilent, Disconnect::Answer0,
     {kReset, kRefused, kRefused, kRefused}},
    {"WaitingForCmdServer", WAITING_FOR_CMD_SERVER_CONNECT, false, Reach::Write, authSilent, Disconnect::Answer0,
     {kReset, kRefused, kRefused, kRefused}},
    {"LineDownBadName", LINE_DOWN_BAD_NAME, false, Reach::Write, authSilent, Disconnect::Answer0,
     {kReset, kRefused, kRefused, kRefused}},
    {"LineConnecting", LINE_CONNECTING, false, Reach::Write, authSilent, Disconnect::Answer0,
     {kReset, kRefused, kRefused, kRefused}},
    {"ConnectRefused", LINE_DOWN_CONNECT_REFUSED, false, Reach::Write, authSilent, Disconnect::Answer0,
     {kReset, kRefused, kRefused, kRefused}},
    {"LineDownIoFail", LINE_DOWN_IO_FAIL, false, Reach::Write, authSilent, Disconnect::Answer0,
     {kReset, kRefused, kRefused, kRefused}},
    {"AuthenticationFailed", JNX_AUTHENTICATION_FAILED, false, Reach::Write, authSilent, Disconnect::Answer0,
     {kReset, refusedKeeping(JNX_AUTHENTICATION_FAILED), refusedKeeping(JNX_AUTHENTICATION_FAILED),
      refusedKeeping(JNX_AUTHENTICATION_FAILED)}},
    {"PollTimeout", LINE_DOWN_POLL_TIMEOUT, false, Reach::Write, authSilent, Disconnect::Answer0,
     {kReset, kRefused, kRefused, kRefused}},
    {"ResetRequestedByUser", RESET_REQUESTED_BY_USER, false, Reach::Write, authSilent, Disconnect::Answer0,
     {kReset, kRefused, kRefused, kRefused}},
    {"ConnectionReset", CONNECTION_RESET_STATE, false, Reach::Write, authSilent, Disconnect::Answer0,
     {kReset, kRefused, kRefused, kRefused}},
    {"PermanentlyDisconnected", PERMANENTLY_DISCONNECTED_STATE, false, Reach::Write, authSilent,
     Disconnect::Answer0,
     {kReset, refusedKeeping(PERMANENTLY_DISCONNECTED_STATE), refusedKeeping(PERMANENTLY_DISCONNECTED_STATE),
      refusedKeeping(PERMANENTLY_DISCONNECTED_STATE)}},
    {"TemporarilyDisconnected", TEMPORARILY_DISCONNECTED_STATE, false, Reach::Write, authSilent,
     Disconnect::Answer0,
     {kReset, refusedKeeping(TEMPORARILY_DISCONNECTED_STATE), refusedKeeping(TEMPORARILY_DISCONNECTED_STATE),
      refusedKeeping(TEMPORARILY_DISCONNECTED_STATE)}},
    // A stream link ends at the next timer run whatever its state; the request stays with the caller.
    {"StreamLineUp", LINE_UP, true, Reach::Device, noScript, Disconnect::Answer0,
     {kReset, kRefused, kRefused, kRefused}},
    {"StreamAuthenticationPending", JNX_AUTHENTICATION_PENDING, true, Reach::Device, authSilent,
     Disconnect::Answer0, {kReset, kRefused, kRefused, kRefused}},
};

struct DisconnectParam {
    const StateRow* row;
    int request;
};

void PrintTo(const DisconnectParam& p, std::ostream* os) { *os << p.row->name << "/" << kRequests[p.request].name; }

// Cases hold pointers into kStates, which works because that array has static storage. The inner
// bound of 4 must match both kRequests and the outcome array.
std::vector<DisconnectParam> allCases() {
    std::vector<DisconnectParam> out;
    for (const StateRow& row : kStates)
        for (int i = 0; i < 4; ++i) out.push_back(DisconnectParam{&row, i});
    return out;
}

// Returns a heap message that the caller owns until a link takes it over. The header is zeroed
// first, so fields not set here are 0. One payload byte is used, and payload_len and the header
// length must both say so. The source client is the one whose received list the test later
// inspects for the answer.
Message* disconnectRequest(uint8_t minor, uint8_t kind, int source, uint32_t vport) {
    Message* request = new Message();
    request->ensurePayloadAllocation(4);
    request->payload[0] = kind;
    request->payload_len = 1;
    HsHeader* h = request->hsGetHdrPtr();
    memset(h, 0, HS_HEADER_SIZE);
    h->bop = HS_BOP;
    h->major = HS_KEL_MAJOR;
    h->minor = minor;
    h->length = 1;
    h->vport = vport;
    request->header_len = static_cast<int>(HS_HEADER_SIZE);
    request->setSourceClient(static_cast<uint32_t>(source));
    return request;
}

class KelDisconnectTableTest : public KelLinkTest, public ::testing::WithParamInterface<DisconnectParam> {
protected:
    // A turn without the connection step, which would remove a permanently disconnected record.
    void turn() {
        HsMain* m = HsMain::getInstance();
        m->getIoWatch().doSelect();
        manager().checkFds();
        Timer now(0);
        manager().checkTimers(now);
    }
    // Tests the condition before each turn and once more after the last, so a limit of 3 allows
    // three turns and four checks. A condition that already holds costs no turn.
    bool turnUntil(const std::function<bool()>& done, int turns = 400) {
        for (int i = 0; i < turns; ++i) {
            if (done()) return true;
            turn();
        }
        return done();
    }
};

TEST_P(KelDisconnectTableTest, AnswersEndsAndRemovesAsTheStateSays) {
    const StateRow& row = *GetParam().row;
    const Request& req = kRequests[GetParam().request];
    const Outcome& want = row.outcome[GetParam().request];
    FakeServiceProcessor sp(90);
    FakeServiceProcessor stream_sp(90);
    uint16_t disconnect_status = row.disconnect == Disconnect::Answer5 ? 5 : 0;
    bool answer_poll = row.disconnect != Disconnect::Silent;
    // Runs the row's script first and then adds the disconnect behaviour. The poll answer is only
    // ever switched off here, so a row that switched it off itself keeps that setting.
    auto script = [&](SpScript& s) {
        row.script(s);
        s.disconnect_status = disconnect_status;
        if (!answer_poll) s.answer_disconnect_poll = false;
    };
    if (row.stream)
        stream_sp.script(script);
    else
        sp.script(script);
    KelConnectionRecord* r = addRecord(sp, 3, row.stream ? &stream_sp : nullptr);
    // Written states start from a link stalled at authentication, which keeps it from moving on by
    // itself after the write. DISCONNECT_PENDING is reached from LINE_UP, since it takes an
    // earlier request to get there.
    KelConnectionState reach_state = row.how == Reach::Write      ? JNX_AUTHENTICATION_PENDING
                                     : row.state == DISCONNECT_PENDING ? LINE_UP
                                                                       : row.state;
    // Points into the record, not the link, so it can still be read after the link has ended. It
    // must not be used after the removal step at the end.
    KelConnectionState* state = row.stream ? &r->stream_connection_state : &r->connection_state;
    ASSERT_TRUE(pumpUntil([&]() { return *state == reach_state; }));
    if (!row.stream && isUpState(reach_state)) {
        // The first poll comes and goes before the request.
        ASSERT_TRUE(seen(sp, POLL));
        ASSERT_TRUE(pumpUntil([&]() { return link(r)->getOutstandingPollRequests() == 0; }));
    }
    if (row.how == Reach::Write) *state = row.state;
    KelClient* l = link(r, row.stream);
    ASSERT_NE(l, nullptr);
    // Taken now because the link object may be gone when the number is needed again.
    int number = l->getClientNumber();

    RecordingClient* first = new RecordingClient();
    manager().addClient(first);
    if (row.state == DISCONNECT_PENDING) {
        ASSERT_TRUE(l->sendDisconnect(disconnectRequest(0x69, 2, first->getClientNumber(), r->vport)));
        ASSERT_EQ(r->connection_state, DISCONNECT_PENDING);
    }
    uint32_t vport = row.stream ? r->stream_vport : r->vport;
    Message* request = disconnectRequest(req.minor, req.kind, client_->getClientNumber(), vport);
    std::unique_ptr<Message> kept_by_caller;
    EXPECT_EQ(l->sendDisconnect(request), want.held);
    bool link_answers = want.answerer != Answerer::Caller;
    // Keeps the request alive until the test ends and frees it then. When the link answers, the
    // request is no longer the caller's, and holding it here as well would free it twice.
    if (!link_answers) kept_by_caller.reset(request);

    // The return value is false here, yet the state still changes to DISCONNECT_PENDING and the
    // link ends without help, unlike a refusal on the main link. Three turns are enough.
    if (row.stream && req.kind != 1) {
        // Ends by itself at the next timer run.
        EXPECT_EQ(r->stream_connection_state, DISCONNECT_PENDING);
        ASSERT_TRUE(turnUntil([&]() { return r->stream_client_number == 0; }, 3));
        EXPECT_EQ(streamTriple(r), (Triple{3, 4, 60}));
    } else if (want.held && req.kind != 1) {
        EXPECT_EQ(r->connection_state, DISCONNECT_PENDING);
        SpFrame poll;
        ASSERT_TRUE(turnUntil([&]() { return sp.waitForPair(POLL, 2, 0, &poll); }));
        ASSERT_GE(poll.payload.size(), 4u);
        // The poll tells the device which kind of disconnect is meant: 2 for temporary, 3 for both
        // remove and force.
        EXPECT_EQ(poll.payload[3], req.minor == 0x70 ? 2 : 3);
        if (row.disconnect == Disconnect::Silent) {
            turn();
            // With a timeout of 60 the alarm is due at 120. At 119 the link must still be there,
            // and the further 2 bring the clock to 121, just past the limit.
            clock_->advance(119);
            turn();
            EXPECT_EQ(r->client_number, number);  // 2 x message_timeout
            clock_->advance(2);
        }
        ASSERT_TRUE(turnUntil([&]() { return r->client_number == 0; }));
    } else {
        // Refused (or a reset): the state is untouched until the client manager ends the link.
        EXPECT_EQ(*state, row.state);
        EXPECT_TRUE(client_->received.empty());
        manager().deleteClient(number);
    }
    EXPECT_EQ(*state, want.final_state);

    if (link_answers) {
        ASSERT_EQ(client_->received.size(), 1u);
        EXPECT_EQ(client_->received[0].major(), HS_KEL_MAJOR);
        EXPECT_EQ(client_->received[0].minor(), want.answerer == Answerer::Link6A ? 0x6A : 0x6B);
        if (want.answerer == Answerer::Link6B) {
            EXPECT_EQ(client_->received[0].code(), want.code);
        }
    } else {
        EXPECT_TRUE(client_->received.empty());
    }
    if (row.state == DISCONNECT_PENDING) {
        // The remove that was pending is answered once, without a reply from the device.
        ASSERT_EQ(first->received.size(), 1u);
        EXPECT_EQ(first->received[0].minor(), 0x6B);
        EXPECT_EQ(first->received[0].code(), 1004u);
    } else {
        EXPECT_TRUE(first->received.empty());
    }

    // The connection step removes only a permanently disconnected record.
    Timer now(0);
    // Run by hand because turn() leaves it out. Afterwards the record may no longer exist, so r is
    // only compared as a pointer and never dereferenced.
    HsMain::checkConnectionTimers(now, KEL_CLIENT);
    bool listed = std::find(HsMain::s_kelConnectList.begin(), HsMain::s_kelConnectList.end(), r) !=
                  HsMain::s_kelConnectList.end();
    EXPECT_EQ(!listed, want.removed);
}

// Joins the names with an underscore, as in LineUp_Reset, because a test name may not contain the
// slash that PrintTo uses.
std::string caseName(const ::testing::TestParamInfo<DisconnectParam>& i) {
    return std::string(i.param.row->name) + "_" + kRequests[i.param.request].name;
}

INSTANTIATE_TEST_SUITE_P(States, KelDisconnectTableTest, ::testing::ValuesIn(allCases()), caseName);

}  // namespace
