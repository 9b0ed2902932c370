// Add-connection and set-platform-password requests as the main object takes
// them off its queue: every answer frame, the records and the rewritten file,
// host names resolved inside a private namespace, and a burst over a socket.
#include "KelLinkTestKit.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "CaseName.h"
#include "HsClient.h"
#include "HsTestClient.h"
#include "PrivateNetwork.h"
#include "RlqConnectionRecord.h"

// The test program's own gethostbyname: the server's lookups pass through it
// to the C library's, and a test can act between two of them.
static std::function<void(const char*)> g_after_lookup;

// Takes the place of the C library's function because the program's own definition is found first;
// the C linkage keeps the symbol name the same. The hook runs when the answer is already fixed, so
// what it changes can affect only the next lookup.
extern "C" struct hostent* gethostbyname(const char* name) {
    using Lookup = struct hostent* (*)(const char*);
    // RTLD_NEXT finds the next definition after this program's, here the C library's. A plain call
    // by name would come back to this function without end. The pointer is looked up once and
    // kept.
    static Lookup next = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "gethostbyname"));
    struct hostent* answer = next(name);
    if (g_after_lookup) g_after_lookup(name);
    return answer;
}

namespace {

// Each request has its answers right behind it: the next number for done, the one after that for
// refused. So 0x63 is answered by 0x64 or 0x65, and 0x7F by 0x80 or 0x81. Errors in the request's
// form come back as major 0xB0 with minor 0 instead.
constexpr uint8_t ADD_KEL = 0x63;
constexpr uint8_t ADD_RLQ = 0x76;
constexpr uint8_t SET_KEL = 0x6C;
constexpr uint8_t SET_RLQ = 0x7F;
// Lies outside the range of a 32-bit code, which is why codes are passed as int64_t; even
// 0xFFFFFFFF stays distinct from it.
constexpr int NO_CODE = -1;

// Low byte first: 1000 becomes E8 03.
Bytes le16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// N, hostname, P, password: N + P + 4 bytes.
Bytes addPayload(const std::string& name, const std::string& password) {
    return join({le16(static_cast<uint16_t>(name.size())), text(name), le16(static_cast<uint16_t>(password.size())),
                 text(password)});
}
// The type adds four bytes behind the password, 18 for the same example. A request without them is
// valid too and means partition managed.
Bytes addPayload(const std::string& name, const std::string& password, uint32_t type) {
    return join({addPayload(name, password), le32(type)});
}
// Carries no name: the record to change is chosen by the vport in the header.
Bytes setPayload(const std::string& password) {
    return join({le16(static_cast<uint16_t>(password.size())), text(password)});
}

Message* request(uint8_t minor, const Bytes& payload, uint32_t vport = 0, uint8_t corr_seed = 0x40,
                 uint8_t major = HS_KEL_MAJOR) {
    // Builds the message in the state it would have after being received. Nothing in these tests
    // deletes it once queue() has passed it to the manager.
    Message* m = new Message();
    // The payload buffer must have its size before the copy. The check that follows keeps memcpy
    // away from an empty vector's pointer.
    m->ensurePayloadAllocation(static_cast<uint32_t>(payload.size()));
    if (!payload.empty()) memcpy(m->payload, payload.data(), payload.size());
    m->payload_len = static_cast<int>(payload.size());
    HsHeader* h = m->hsGetHdrPtr();
    memset(h, 0, HS_HEADER_SIZE);
    h->bop = HS_BOP;
    h->major = major;
    h->minor = minor;
    h->length = static_cast<uint16_t>(payload.size());
    h->vport = vport;
    h->u.cmd_timeout = 30;
    // Consecutive bytes from the seed, so 0x40 gives 40, 41, 42 and so on. Different seeds let a
    // test tell which request an answer belongs to.
    for (size_t i = 0; i < HS_CORRELATOR_SIZE; ++i) h->corr[i] = static_cast<uint8_t>(corr_seed + i);
    m->header_len = static_cast<int>(HS_HEADER_SIZE);
    m->setMessageType(HS_REQUEST_MSG);
    return m;
}

// The length field sits at offset 6 of the header. It is copied out because the byte buffer need
// not be aligned for a 16-bit read.
uint16_t lengthField(const ReceivedMessage& r) {
    uint16_t v = 0;
    memcpy(&v, r.header.data() + 6, 2);
    return v;
}

// Drives the main object without a socket: requests go straight onto its queue and the answers
// arrive at the recording client_. The tests act on the static record lists of HsMain, so a record
// found there can be read and changed directly.
class RequestsTest : public KelLinkTest {
protected:
    HsMain* main() { return HsMain::getInstance(); }
    std::string config() { return readFile(dir_.file("KvoNetConfig")); }

    // Queued as the dispatch queues it, then one queue step.
    void queue(Message* m, int source) {
        // The source is the client number the answer goes back to, so it has to be set before the
        // message is queued.
        m->setSourceClient(static_cast<uint32_t>(source));
        m->setTargetClient(0);
        uint8_t minor = m->hsGetMinorOpcode();
        // Anything that is not a set request takes the add path, including an unknown minor such
        // as 0x69, which the queue step itself then has to refuse.
        if (minor == SET_KEL || minor == SET_RLQ)
            manager().buildSetKelPlatformPasswordResponse(m);
        else
            manager().buildAddKelResponse(m);
    }
    // The answer to one request, checked for what every answer echoes.
    ReceivedMessage ask(uint8_t minor, const Bytes& payload, uint32_t vport = 0, uint8_t major = HS_KEL_MAJOR) {
        // Counts first, so that exactly one new answer can be demanded even when a test asks many
        // times.
        size_t before = client_->received.size();
        queue(request(minor, payload, vport, 0x40, major), client_->getClientNumber());
        main()->processMessages();
        // Accepting a request only marks the configuration file for writing. This call does the
        // writing, so config() is up to date when ask() returns.
        main()->writeMarkedKvoNetConfig();
        EXPECT_EQ(manager().getNextHsMainMessage(), nullptr);
        EXPECT_EQ(client_->received.size(), before + 1);
        // Without an answer an empty message is returned, since back() on an empty vector would be
        // undefined. The caller's own checks then fail as well.
        if (client_->received.size() != before + 1) return ReceivedMessage();
        ReceivedMessage r = client_->received.back();
        EXPECT_EQ(r.vport(), vport);
        EXPECT_EQ(r.correlator(), corrOf(0x40));
        EXPECT_EQ(lengthField(r), r.payload.size());
        EXPECT_EQ(r.target, client_->getClientNumber());
        return r;
    }
    // A refusal carries exactly four bytes of code, an accepted request no payload at all. The
    // size is asserted before code() reads those bytes.
    void expectAnswer(const ReceivedMessage& r, uint8_t major, uint8_t minor, int64_t code) {
        EXPECT_EQ(r.major(), major);
        EXPECT_EQ(r.minor(), minor);
        if (code == NO_CODE) {
            EXPECT_TRUE(r.payload.empty());
        } else {
            ASSERT_EQ(r.payload.size(), 4u);
            EXPECT_EQ(r.code(), static_cast<uint32_t>(code)) << std::hex << r.code();
        }
    }
    KelConnectionRecord* kelNamed(const std::string& name) { return HsMain::getConnectionRecordFromHostname(name); }
    // Returns the record in the list itself, not a copy, or null if no name matches exactly. The
    // pointer is not the caller's to delete.
    RlqConnectionRecord* rlqNamed(const std::string& name) {
        for (RlqConnectionRecord* r : HsMain::s_rlqConnectList)
            if (r->hostname == name) return r;
        return nullptr;
    }
};

// ---------------------------------------------------------------------------
// Add-connection requests, one table from payload to answer frame.

struct AddCase {
    const char* name;
    uint8_t minor;
    Bytes payload;
    uint8_t major;
    uint8_t answer_minor;
    // NO_CODE marks an accepted request, and then the three fields below must be filled. For a
    // refused one record is null, which is what the test branches on.
    int64_t code;
    // For an accepted request: the record's name, password and management type.
    const char* record;
    const char* authtok;
    KelManagementType type;
};

// Codes from 0xFFFF0000 up add the byte offset of the trouble. With an 8-byte name the password
// length lies at 10, hence 0xFFFF000A when it is cut off, and the password at 12. A bad character
// in the name also reports the password's offset: the 9-byte name with a tab gives 2 + 9 + 2 = 13,
// or 0xFFFF000D. An unknown type gives 1010. Text behind a NUL is neither used nor checked, so
// control bytes there do no harm.
const AddCase kAddCases[] = {
    {"ExactLengthIsPartitionManaged", ADD_KEL, addPayload("10.1.0.1", "pw"), 0x50, 0x64, NO_CODE, "10.1.0.1", "pw",
     LPAR_MANAGEMENT},
    {"TypeOneIsNetworkManaged", ADD_KEL, addPayload("10.1.0.1", "pw", 1), 0x50, 0x64, NO_CODE, "10.1.0.1", "pw",
     NETWORK_MANAGEMENT},
    {"TrailingBytesNoType", ADD_KEL, join({addPayload("10.1.0.1", "pw"), Bytes{1, 0}}), 0x50, 0x64, NO_CODE,
     "10.1.0.1", "pw", LPAR_MANAGEMENT},
    {"PowerController", ADD_RLQ, addPayload("10.1.0.1", "pw"), 0x50, 0x77, NO_CODE, "10.1.0.1", "pw",
     LPAR_MANAGEMENT},
    {"TypeTwo", ADD_KEL, addPayload("10.1.0.1", "pw", 2), 0x50, 0x65, 1010, nullptr, nullptr, LPAR_MANAGEMENT},
    {"TypeAllOnes", ADD_KEL, addPayload("10.1.0.1", "pw", 0xFFFFFFFF), 0x50, 0x65, 1010, nullptr, nullptr,
     LPAR_MANAGEMENT},
    {"PowerControllerTypeTwo", ADD_RLQ, addPayload("10.1.0.1", "pw", 2), 0x50, 0x78, 1010, nullptr, nullptr,
     LPAR_MANAGEMENT},
    {"BlankInName", ADD_KEL, addPayload("10.1.0 1", "pw"), 0xB0, 0x00, 0xFFFF000C, nullptr, nullptr,
     LPAR_MANAGEMENT},
    {"ControlByteInName", ADD_RLQ, addPayload("10.1.0.1\t", "pw"), 0xB0, 0x00, 0xFFFF000D, nullptr, nullptr,
     LPAR_MANAGEMENT},
    {"BlankInPassword", ADD_KEL, addPayload("10.1.0.1", "p w"), 0xB0, 0x00, 0xFFFF000C, nullptr, nullptr,
     LPAR_MANAGEMENT},
    {"ControlByteInPassword", ADD_KEL, addPayload("10.1.0.1", std::string("p\x01w")), 0xB0, 0x00, 0xFFFF000C,
     nullptr, nullptr, LPAR_MANAGEMENT},
    {"DeleteByteInPassword", ADD_KEL, addPayload("10.1.0.1", std::string("p\x7fw")), 0xB0, 0x00, 0xFFFF000C,
     nullptr, nullptr, LPAR_MANAGEMENT},
    {"NulCutsPassword", ADD_KEL, addPayload("10.1.0.1", std::string("pw\0 \x01junk", 8)), 0x50, 0x64, NO_CODE,
     "10.1.0.1", "pw", LPAR_MANAGEMENT},
    {"NulCutsName", ADD_KEL, addPayload(std::string("10.1.0.1\0 x", 11), "pw"), 0x50, 0x64, NO_CODE, "10.1.0.1",
     "pw", LPAR_MANAGEMENT},
    {"EmptyPassword", ADD_KEL, addPayload("10.1.0.1", ""), 0x50, 0x64, NO_CODE, "10.1.0.1", "", LPAR_MANAGEMENT},
    {"Password63", ADD_KEL, addPayload("10.1.0.1", std::string(63, 'a')), 0x50, 0x64, NO_CODE, "10.1.0.1",
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", LPAR_MANAGEMENT},
    {"Password64Refused", ADD_KEL, addPayload("10.1.0.1", std::string(64, 'a')), 0xB0, 0x00, 0xFFFF000C, nullptr,
     nullptr, LPAR_MANAGEMENT},
    {"EmptyPayload", ADD_KEL, Bytes{}, 0xB0, 0x00, 0xFFFF0000, nullptr, nullptr, LPAR_MANAGEMENT},
    {"OneBytePayload", ADD_KEL, Bytes{8}, 0xB0, 0x00, 0xFFFF0000, nullptr, nullptr, LPAR_MANAGEMENT},
    {"NamePastPayload", ADD_KEL, join({le16(20), text("10.1.0.1")}), 0xB0, 0x00, 0xFFFF0000, nullptr, nullptr,
     LPAR_MANAGEMENT},
    {"NoPasswordLength", ADD_KEL, join({le16(8), text("10.1.0.1")}), 0xB0, 0x00, 0xFFFF000A, nullptr, nullptr,
     LPAR_MANAGEMENT},
    {"HalfPasswordLength", ADD_RLQ, join({le16(8), text("10.1.0.1"), Bytes{3}}), 0xB0, 0x00, 0xFFFF000A, nullptr,
     nullptr, LPAR_MANAGEMENT},
    {"PasswordPastPayload", ADD_KEL, join({le16(8), text("10.1.0.1"), le16(30), text("pwd")}), 0xB0, 0x00,
     0xFFFF000A, nullptr, nullptr, LPAR_MANAGEMENT},
};

class AddRequestTest : public RequestsTest, public ::testing::WithParamInterface<AddCase> {};

TEST_P(AddRequestTest, AnswerFrameAndRecord) {
    const AddCase& c = GetParam();
    ReceivedMessage r = ask(c.minor, c.payload);
    expectAnswer(r, c.major, c.answer_minor, c.code);
    // Both lists are summed, so a record that lands in the wrong list is not missed.
    size_t records = HsMain::s_kelConnectList.size() + HsMain::s_rlqConnectList.size();
    // A refused add must leave no trace: no record, no vport used up and no file written.
    if (c.record == nullptr) {
        EXPECT_EQ(records, 0u);
        EXPECT_EQ(main()->getMaximumVport(), 3);
        EXPECT_FALSE(fileExists(dir_.file("KvoNetConfig")));
        return;
    }
    ASSERT_EQ(records, 1u);
    if (c.minor == ADD_KEL) {
        KelConnectionRecord* k = kelNamed(c.record);
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(k->authtok, c.authtok);
        EXPECT_EQ(k->management_type, c.type);
        // The first free vport is 3. A service processor takes two in a row, 3 for commands and 4
        // for its stream, while a power controller takes one.
        EXPECT_EQ(k->vport, 3u);
        EXPECT_EQ(k->stream_vport, 4u);
    } else {
        RlqConnectionRecord* q = rlqNamed(c.record);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(q->authtok, c.authtok);
        EXPECT_EQ(q->management_type, c.type);
        EXPECT_EQ(q->vport, 3u);
    }
}

INSTANTIATE_TEST_SUITE_P(Payloads, AddRequestTest, ::testing::ValuesIn(kAddCases), CaseName());

TEST_F(RequestsTest, AddedRecordsGetVportsAlarmStampFileLineAndLink) {
    FakeServiceProcessor sp(119);
    // The fake accepts the link only with this password, so reaching LINE_UP later shows that the
    // password from the add request was the one used.
    sp.script([](SpScript& s) {
        s.auth = SpScript::Auth::RequirePassword;
        s.expected_password = "Added1Pw";
    });
    // The two clock readings enclose the add, so the stamp can be checked without knowing the
    // exact time.
    uint64_t before = getMilliSecSinceEpoch();
    expectAnswer(ask(ADD_KEL, addPayload(sp.address(), "Added1Pw")), 0x50, 0x64, NO_CODE);
    uint64_t after = getMilliSecSinceEpoch();
    expectAnswer(ask(ADD_RLQ, addPayload("10.3.0.5", "")), 0x50, 0x77, NO_CODE);
    expectAnswer(ask(ADD_KEL, addPayload("127.0.0.120", "")), 0x50, 0x64, NO_CODE);

    KelConnectionRecord* k = kelNamed(sp.address());
    RlqConnectionRecord* q = rlqNamed("10.3.0.5");
    KelConnectionRecord* empty = kelNamed("127.0.0.120");
    ASSERT_NE(k, nullptr);
    ASSERT_NE(q, nullptr);
    ASSERT_NE(empty, nullptr);
    // Vports follow the order of the requests: the first service processor has 3 and 4, the power
    // controller 5, the second service processor 6 and 7.
    EXPECT_EQ(k->vport, 3u);
    EXPECT_EQ(k->stream_vport, 4u);
    EXPECT_EQ(q->vport, 5u);
    EXPECT_EQ(empty->vport, 6u);
    EXPECT_EQ(empty->stream_vport, 7u);
    EXPECT_GE(k->authtok_last_upd_timestamp, before);
    EXPECT_LE(k->authtok_last_upd_timestamp, after);
    // An empty password leaves the stamp at 0 here, in standalone mode.
    EXPECT_EQ(q->authtok_last_upd_timestamp, 0u);
    EXPECT_EQ(empty->authtok_last_upd_timestamp, 0u);
    EXPECT_EQ(k->client_number, 0);
    // The record keeps addresses in host byte order, while the fake gives its own in network
    // order.
    EXPECT_EQ(k->ip_record.getSlot(0), ntohl(sp.addressNetOrder()));
    Timer now(0);
    // The alarm counts as expired already at time 0, so the next connection step may start at once
    // instead of waiting.
    EXPECT_TRUE(k->alarm.hasTimerExpired(now));
    EXPECT_TRUE(q->alarm.hasTimerExpired(now));

    // One line per device, the password only as a token.
    std::string file = config();
    EXPECT_NE(file.find("KEL " + sp.address() + " "), std::string::npos) << file;
    EXPECT_NE(file.find("RLQ 10.3.0.5 "), std::string::npos) << file;
    EXPECT_NE(file.find("KEL 127.0.0.120 "), std::string::npos) << file;
    EXPECT_NE(file.find("-authtok=00"), std::string::npos) << file;
    EXPECT_EQ(file.find("Added1Pw"), std::string::npos) << file;

    // The next connection step makes the link, which logs in with the password.
    k->wirl_stat = 0;
    // An add request has no field for a port, so the record is pointed at the fake's port by hand.
    k->port_number = sp.port();
    k->management_type = NETWORK_MANAGEMENT;
    empty->connection_state = TEMPORARILY_DISCONNECTED_STATE;
    pump(1);
    EXPECT_NE(k->client_number, 0);
    EXPECT_NE(link(k), nullptr);
    ASSERT_TRUE(reach(k, LINE_UP));
    std::vector<std::string> seen = sp.passwordsSeen();
    // One login exactly; the assertion also guards the access to the first entry.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "Added1Pw");
}

// Names are unique across both lists, whichever kind was added first. Refused adds use no vport:
// the power controller takes 3, the service processor 4 and 5, so the next free one is 6. The
// first record also keeps "pw", although a duplicate came with "other".
TEST_F(RequestsTest, DuplicateNameInEitherListAndRefusedAddsChangeNothing) {
    expectAnswer(ask(ADD_RLQ, addPayload("10.4.0.1", "pw")), 0x50, 0x77, NO_CODE);
    std::string file = config();
    expectAnswer(ask(ADD_KEL, addPayload("10.4.0.1", "pw")), 0x50, 0x65, 0xF0000002);
    expectAnswer(ask(ADD_RLQ, addPayload("10.4.0.1", "other")), 0x50, 0x78, 0xF0000002);
    expectAnswer(ask(ADD_KEL, addPayload("10.4.0.2", "pw")), 0x50, 0x64, NO_CODE);
    expectAnswer(ask(ADD_RLQ, addPayload("10.4.0.2", "pw")), 0x50, 0x78, 0xF0000002);
    EXPECT_EQ(HsMain::s_rlqConnectList.size(), 1u);
    EXPECT_EQ(HsMain::s_kelConnectList.size(), 1u);
    EXPECT_EQ(main()->getMaximumVport(), 6);
    EXPECT_EQ(rlqNamed("10.4.0.1")->authtok, "pw");
    EXPECT_NE(config(), file);
}

TEST_F(RequestsTest, AnAddAtTheVportLimitIsRefusedAndTheServerGoesOn) {
    // getMaximumVport() is the next number to be given out. At 16382 one is left: a single vport
    // is granted and moves it to 16383, and from there even a power controller is refused.
    main()->setMaximumVport(16382);
    // A service processor needs two vports: 16382 and 16383 would pass the limit.
    expectAnswer(ask(ADD_KEL, addPayload("10.5.0.1", "pw")), 0x50, 0x65, 1010);
    EXPECT_EQ(main()->getMaximumVport(), 16382);
    EXPECT_TRUE(HsMain::s_kelConnectList.empty());
    // A power controller takes the last one.
    expectAnswer(ask(ADD_RLQ, addPayload("10.5.0.2", "pw")), 0x50, 0x77, NO_CODE);
    ASSERT_EQ(HsMain::s_rlqConnectList.size(), 1u);
    EXPECT_EQ(HsMain::s_rlqConnectList.front()->vport, 16382u);
    expectAnswer(ask(ADD_RLQ, addPayload("10.5.0.3", "pw")), 0x50, 0x78, 1010);
    EXPECT_EQ(main()->getMaximumVport(), 16383);
    EXPECT_EQ(HsMain::s_rlqConnectList.size(), 1u);
}

// ---------------------------------------------------------------------------
// The queue step.

TEST_F(RequestsTest, QueueStepChecksMajorAndMinor) {
    // Here the major is wrong while the minor and payload are good, which gives 1001. The next
    // request has it the other way round and gives 1002.
    expectAnswer(ask(ADD_KEL, addPayload("10.6.0.1", "pw"), 0, 0x10), 0xB0, 0x00, 1001);
    expectAnswer(ask(0x69, Bytes{1, 0, 0, 0}), 0xB0, 0x00, 1002);
    EXPECT_TRUE(HsMain::s_kelConnectList.empty());
}

TEST_F(RequestsTest, ClusterModeAnswers1002UnlessStartedWithRunAdd) {
    manager().setVEVMode(CLUSTER_MODE);
    // RUN_ADD is a global, so its value is put back before the assertions that could leave the
    // test early.
    bool saved = RUN_ADD;
    RUN_ADD = false;
    for (uint8_t minor : {ADD_KEL, ADD_RLQ})
        expectAnswer(ask(minor, addPayload("10.7.0.1", "pw")), 0xB0, 0x00, 1002);
    // No record has vport 3 at this point, yet the code is 1002 and not the 1003 of an unknown
    // vport: the mode is checked before the record is looked for.
    for (uint8_t minor : {SET_KEL, SET_RLQ}) expectAnswer(ask(minor, setPayload("pw"), 3), 0xB0, 0x00, 1002);
    EXPECT_TRUE(HsMain::s_kelConnectList.empty());
    EXPECT_TRUE(HsMain::s_rlqConnectList.empty());

    RUN_ADD = true;
    uint64_t before = getMilliSecSinceEpoch();
    expectAnswer(ask(ADD_KEL, addPayload("10.7.0.1", "")), 0x50, 0x64, NO_CODE);
    // Cluster mode keeps a long password (no file holds it) and stamps even an empty one.
    expectAnswer(ask(ADD_RLQ, addPayload("10.7.0.2", std::string(64, 'b'))), 0x50, 0x77, NO_CODE);
    RUN_ADD = saved;
    ASSERT_NE(kelNamed("10.7.0.1"), nullptr);
    EXPECT_GE(kelNamed("10.7.0.1")->authtok_last_upd_timestamp, before);
    ASSERT_NE(rlqNamed("10.7.0.2"), nullptr);
    EXPECT_EQ(rlqNamed("10.7.0.2")->authtok.size(), 64u);
    EXPECT_FALSE(fileExists(dir_.file("KvoNetConfig")));
}

TEST_F(RequestsTest, AnswersInArrivalOrderAndAVanishedRequesterGetsNothing) {
    RecordingClient* gone = new RecordingClient();
    // The number is kept because the requests are queued under it and the client is deleted by it.
    int gone_number = manager().addClient(gone);
    const int me = client_->getClientNumber();
    queue(request(ADD_KEL, addPayload("10.8.0.1", "pw"), 0, 0x10), me);
    queue(request(ADD_KEL, addPayload("10.8.0.2", "pw"), 0, 0x20), gone_number);
    queue(request(ADD_KEL, addPayload("10.8.0.1", "pw"), 0, 0x30), me);
    queue(request(SET_KEL, setPayload("pw"), 99, 0x50), me);
    // Deleted after its request is queued, so the main object meets a source number that no longer
    // exists while it works through the queue.
    manager().deleteClient(gone_number);
    TraceCapture trace;
    // One call has to empty the queue: the missing client must not stop the two requests behind
    // it.
    main()->processMessages();
    main()->writeMarkedKvoNetConfig();
    EXPECT_EQ(manager().getNextHsMainMessage(), nullptr);
    EXPECT_TRUE(trace.contains("WARNING: In processMessages::Got Client Not Found Exception!!"));
    ASSERT_EQ(client_->received.size(), 3u);
    EXPECT_EQ(client_->received[0].correlator(), corrOf(0x10));
    EXPECT_EQ(client_->received[0].minor(), 0x64);
    EXPECT_EQ(client_->received[1].correlator(), corrOf(0x30));
    // Refused because the first request in this same queue already added 10.8.0.1.
    EXPECT_EQ(client_->received[1].minor(), 0x65);
    EXPECT_EQ(client_->received[2].correlator(), corrOf(0x50));
    EXPECT_EQ(client_->received[2].code(), 1003u);
    // The vanished requester's add was still made.
    EXPECT_NE(kelNamed("10.8.0.2"), nullptr);
}

// 2000 add requests of 1000 bytes from one client over a real socket: every
// one answered in order, the queue empty after every turn.
TEST_F(RequestsTest, BurstOfAddsFromOneClientIsAnsweredInFull) {
    // A write to a closed connection should come back as an error and not end the whole test
    // program.
    signal(SIGPIPE, SIG_IGN);
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener, 0);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t len = sizeof addr;
    // The port was left at 0, so the system picked a free one, and this reads it back for the
    // client.
    getsockname(listener, reinterpret_cast<struct sockaddr*>(&addr), &len);
    HsTestClient app(ntohs(addr.sin_port));
    ASSERT_TRUE(app.connected());
    struct pollfd p = {listener, POLLIN, 0};
    // The listener does not block, so accepting before the connection is pending would fail. This
    // waits up to two seconds for it.
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    HsClient* hs = new HsClient(manager(), main()->getGlobalConfig());
    int fd = hs->acceptConnection(listener);
    close(listener);
    main()->getIoWatch().setFdFlags(fd, true, false);
    hs->setStatus(CLIENT_ACTIVE);
    manager().addClient(hs);

    // Three kinds, 1000 bytes each: a bad name, a password too long for a
    // token, and a password cut by its NUL (the first one added, the rest duplicates).
    constexpr int kCount = 2000;
    std::vector<Bytes> frames;
    for (int i = 0; i < kCount; ++i) {
        Bytes payload;
        // The kinds add up to the same size: 2 + 996 + 2, then 2 + 8 + 2 + 988, then 2 + 8 + 2 + 3
        // + 985, each 1000 bytes.
        if (i % 3 == 0) payload = addPayload(std::string(995, 'h') + "\x01", "");
        if (i % 3 == 1) payload = addPayload("10.9.0.1", std::string(988, 'p'));
        if (i % 3 == 2) payload = addPayload("10.9.0.1", std::string("pw\0", 3) + std::string(985, 'x'));
        EXPECT_EQ(payload.size(), 1000u);
        HsFrame f = HsFrame::request(0x50, ADD_KEL, 0, payload);
        // The request's index travels in the correlator, which the answer echoes, so order and
        // completeness can be checked at the end.
        memcpy(f.corr, &i, sizeof i);
        frames.push_back(f.encode());
    }
    // About two megabytes do not fit the socket buffers. Sent from the test's own thread, they
    // would block it before the loop that reads them could run.
    std::thread sender([&] {
        for (const Bytes& f : frames) app.sendBytes(f);
    });
    Bytes got;
    size_t answers = 0;
    // The limit of 100000 turns makes a missing answer fail the test instead of hanging it.
    for (int turn = 0; turn < 50 * kCount && answers < kCount; ++turn) {
        main()->getIoWatch().doSelect();
        manager().checkFds();
        main()->processMessages();
        main()->writeMarkedKvoNetConfig();
        // Takes a message off the queue if one is left, so the test then owns it and deletes it;
        // deleting null does nothing.
        Message* left = manager().getNextHsMainMessage();
        EXPECT_EQ(left, nullptr) << "turn " << turn;
        delete left;
        Bytes more = app.readAvailable(0);
        got.insert(got.end(), more.begin(), more.end());
        answers = 0;
        // Counts whole answers from the start of the received bytes on every turn. An answer that
        // has arrived only in part ends the loop without being counted and is looked at again with
        // more data.
        for (size_t at = 0; at + HS_HEADER_SIZE <= got.size(); ++answers) {
            uint16_t n;
            memcpy(&n, got.data() + at + 6, 2);
            if (at + HS_HEADER_SIZE + n > got.size()) break;
            at += HS_HEADER_SIZE + n;
        }
    }
    // Joined before the assertion, since leaving the function with a running thread object would
    // terminate the program.
    sender.join();
    ASSERT_EQ(answers, static_cast<size_t>(kCount));
    size_t at = 0;
    for (int i = 0; i < kCount; ++i) {
        HsFrame a = HsFrame::parseHeader(got.data() + at);
        a.payload.assign(got.begin() + static_cast<long>(at + HS_HEADER_SIZE),
                         got.begin() + static_cast<long>(at + HS_HEADER_SIZE + a.length));
        at += HS_HEADER_SIZE + a.length;
        int index;
        memcpy(&index, a.corr, sizeof index);
        ASSERT_EQ(index, i);
        if (i % 3 == 0) {
            // The name has 996 bytes, so the password would start at 2 + 996 + 2 = 1000, and that
            // is the offset in the code.
            EXPECT_EQ(a.major, 0xB0);
            EXPECT_EQ(a.payloadWord(0), 0xFFFF0000u + 1000) << i;
        } else if (i % 3 == 1) {
            EXPECT_EQ(a.major, 0xB0);
            EXPECT_EQ(a.payloadWord(0), 0xFFFF000Cu) << i;
        } else if (i == 2) {
            EXPECT_EQ(a.minor, 0x64);
            EXPECT_EQ(a.length, 0);
        } else {
            EXPECT_EQ(a.minor, 0x65) << i;
            EXPECT_EQ(a.payloadWord(0), 0xF0000002u) << i;
        }
    }
    EXPECT_EQ(HsMain::s_kelConnectList.size(), 1u);
}

// ---------------------------------------------------------------------------
// Set-platform-password requests.

class SetPasswordTest : public RequestsTest {
protected:
    // Adds the record through a real request, then sets the machine identity and link state by
    // hand, because no device is connected that could supply them.
    KelConnectionRecord* addKel(const std::string& name, const std::string& mtms, KelConnectionState state) {
        EXPECT_EQ(ask(ADD_KEL, addPayload(name, "OldPw")).minor(), 0x64);
        KelConnectionRecord* r = kelNamed(name);
        r->mtms = mtms;
        r->connection_state = state;
        return r;
    }
    RlqConnectionRecord* addRlq(const std::string& name, const std::string& mtms, KelConnectionState state) {
        EXPECT_EQ(ask(ADD_RLQ, addPayload(name, "OldPw")).minor(), 0x77);
        RlqConnectionRecord* r = rlqNamed(name);
        r->mtms = mtms;
        r->connection_state = state;
        return r;
    }
};

TEST_F(SetPasswordTest, BadRequestsAreAnsweredAndChangeNothing) {
    KelConnectionRecord* k = addKel("10.10.0.1", "", LINE_UP);
    RlqConnectionRecord* q = addRlq("10.10.0.2", "", LINE_UP);
    std::string file = config();
    // The records hold vports 3 and 4 for the service processor and 5 for the power controller.
    // Vport 9 belongs to nobody, and a power controller request for 3 fails as well, because each
    // kind searches only its own records.
    expectAnswer(ask(SET_KEL, setPayload("NewPw"), 9), 0xB0, 0x00, 1003);
    expectAnswer(ask(SET_RLQ, setPayload("NewPw"), 3), 0xB0, 0x00, 1003);
    expectAnswer(ask(SET_KEL, Bytes{5}, 3), 0xB0, 0x00, 0xFFFF0000);
    expectAnswer(ask(SET_KEL, Bytes{}, 3), 0xB0, 0x00, 0xFFFF0000);
    expectAnswer(ask(SET_RLQ, join({le16(10), text("NewP")}), 5), 0xB0, 0x00, 0xFFFF0000);
    // The form is right and only the characters or the length are refused, so the answer is the
    // request's own refusal. Its code points to offset 2, where the password starts behind its
    // length.
    expectAnswer(ask(SET_KEL, setPayload("New Pw"), 3), 0x50, 0x6E, 0xFFFF0002);
    expectAnswer(ask(SET_RLQ, setPayload("New\nPw"), 5), 0x50, 0x81, 0xFFFF0002);
    expectAnswer(ask(SET_KEL, setPayload(std::string(64, 'n')), 3), 0x50, 0x6E, 0xFFFF0002);
    EXPECT_EQ(k->authtok, "OldPw");
    EXPECT_EQ(q->authtok, "OldPw");
    EXPECT_EQ(config(), file);
}

TEST_F(SetPasswordTest, CommandAndStreamVportBothSetThePassword) {
    KelConnectionRecord* k = addKel("10.11.0.1", "", LINE_UP);
    RlqConnectionRecord* q = addRlq("10.11.0.2", "", LINE_UP);
    // An old stamp, so that the comparison below can hold only if the request renewed it.
    k->authtok_last_upd_timestamp = 1;
    std::string file = config();
    uint64_t before = getMilliSecSinceEpoch();
    expectAnswer(ask(SET_KEL, setPayload("ByStream"), k->stream_vport), 0x50, 0x6D, NO_CODE);
    EXPECT_EQ(k->authtok, "ByStream");
    EXPECT_GE(k->authtok_last_upd_timestamp, before);
    std::string after_stream = config();
    EXPECT_NE(after_stream, file);
    // The NUL ends the password here as it does in add requests, so "ByCmd" is stored.
    expectAnswer(ask(SET_KEL, setPayload(std::string("ByCmd\0x", 7)), k->vport), 0x50, 0x6D, NO_CODE);
    EXPECT_EQ(k->authtok, "ByCmd");
    expectAnswer(ask(SET_RLQ, setPayload("Rlq2"), q->vport), 0x50, 0x80, NO_CODE);
    EXPECT_EQ(q->authtok, "Rlq2");
    // The link state is untouched.
    EXPECT_EQ(k->connection_state, LINE_UP);
    EXPECT_EQ(q->connection_state, LINE_UP);

    // The file carries the new passwords as tokens: a fresh start reads them back.
    std::string now_file = config();
    EXPECT_EQ(now_file.find("ByCmd"), std::string::npos);
    EXPECT_EQ(now_file.find("Rlq2"), std::string::npos);
    // Drops the records from memory, so what is found afterwards comes from the file. From here k
    // and q are no longer used and the records are looked up again by name.
    resetLinkWorld();
    HsMain::setKvoMTMS("7042-CR9*1234567");
    HsMain::getInstance()->parseKvoNetConfig();
    ASSERT_NE(kelNamed("10.11.0.1"), nullptr);
    EXPECT_EQ(kelNamed("10.11.0.1")->authtok, "ByCmd");
    ASSERT_NE(rlqNamed("10.11.0.2"), nullptr);
    EXPECT_EQ(rlqNamed("10.11.0.2")->authtok, "Rlq2");
}

// The password goes to all service processor records with the same mtms, because they lead to the
// same machine. Of these, only the one whose authentication had failed is reset; the link that is
// up stays up and just keeps the new password for later.
TEST_F(SetPasswordTest, SameMachineRecordsTakeThePasswordAndOnlyUnauthenticatedAreReset) {
    KelConnectionRecord* failed = addKel("10.12.0.1", "9119-MME*10ABCDE", JNX_AUTHENTICATION_FAILED);
    KelConnectionRecord* up = addKel("10.12.0.2", "9119-MME*10ABCDE", LINE_UP);
    KelConnectionRecord* other = addKel("10.12.0.3", "9119-MME*99999", JNX_AUTHENTICATION_FAILED);
    RlqConnectionRecord* same_rlq = addRlq("10.12.0.4", "9119-MME*10ABCDE", JNX_AUTHENTICATION_FAILED);
    expectAnswer(ask(SET_KEL, setPayload("Shared"), failed->vport), 0x50, 0x6D, NO_CODE);
    EXPECT_EQ(failed->authtok, "Shared");
    EXPECT_EQ(up->authtok, "Shared");
    // Both records carry the same stamp.
    EXPECT_EQ(failed->authtok_last_upd_timestamp, up->authtok_last_upd_timestamp);
    EXPECT_EQ(failed->connection_state, RESET_REQUESTED_BY_USER);
    EXPECT_EQ(up->connection_state, LINE_UP);
    EXPECT_EQ(other->authtok, "OldPw");
    EXPECT_EQ(other->connection_state, JNX_AUTHENTICATION_FAILED);
    // A service processor's password resets no power controller.
    EXPECT_EQ(same_rlq->authtok, "OldPw");
    EXPECT_EQ(same_rlq->connection_state, JNX_AUTHENTICATION_FAILED);

    expectAnswer(ask(SET_RLQ, setPayload("RlqShared"), same_rlq->vport), 0x50, 0x80, NO_CODE);
    EXPECT_EQ(same_rlq->authtok, "RlqShared");
    EXPECT_EQ(same_rlq->connection_state, RESET_REQUESTED_BY_USER);
    EXPECT_EQ(failed->authtok, "Shared");
}

// Two empty mtms values do not count as the same machine, so b keeps its password. The changed
// record itself is not reset either, although its authentication had failed.
TEST_F(SetPasswordTest, ARecordWithoutMtmsChangesAlone) {
    KelConnectionRecord* a = addKel("10.13.0.1", "", JNX_AUTHENTICATION_FAILED);
    KelConnectionRecord* b = addKel("10.13.0.2", "", JNX_AUTHENTICATION_FAILED);
    expectAnswer(ask(SET_KEL, setPayload("Alone"), a->vport), 0x50, 0x6D, NO_CODE);
    EXPECT_EQ(a->authtok, "Alone");
    EXPECT_EQ(b->authtok, "OldPw");
    EXPECT_EQ(a->connection_state, JNX_AUTHENTICATION_FAILED);
    EXPECT_EQ(b->connection_state, JNX_AUTHENTICATION_FAILED);
}

TEST_F(SetPasswordTest, AnUnreadableTokenGivesWayToTheNewOne) {
    // A token of 146 characters that has the leading 00 of the written ones but cannot be turned
    // back into a password.
    const std::string unreadable = "00" + std::string(144, 'F');
    writeFile(dir_.file("KvoNetConfig"), "VEV\nKEL 10.14.0.1 -ttyport=0 -authtok=" + unreadable +
                                             " -authtoklastupdtimestamp=5\n",
              0600);
    main()->parseKvoNetConfig();
    KelConnectionRecord* k = kelNamed("10.14.0.1");
    ASSERT_NE(k, nullptr);
    ASSERT_TRUE(k->authtok.empty());
    // While no new password is set, rewriting the file must keep the token as it was read,
    // although authtok is empty.
    main()->writeKvoNetConfig();
    ASSERT_NE(config().find(unreadable), std::string::npos) << config();

    expectAnswer(ask(SET_KEL, setPayload("Readable"), k->vport), 0x50, 0x6D, NO_CODE);
    std::string file = config();
    EXPECT_EQ(file.find(unreadable), std::string::npos) << file;
    EXPECT_NE(file.find("-authtok=00"), std::string::npos) << file;
    // The kept token has to go as well, or a later write could bring it back.
    EXPECT_TRUE(k->unreadable_authtok.empty());
}

// ---------------------------------------------------------------------------
// What reaches the log, the dump and the file.

TEST_F(RequestsTest, NoPlantedPasswordInLogDumpOrFileAndNamesCannotForgeLines) {
    // Fourteen characters long, so a bad character appended to it sits at index 14, the position
    // the log is expected to name.
    const std::string planted = "Pl4nted#Secret";
    uint32_t saved_level = hs_util_trace_level;
    // Raised so that the more detailed trace lines are searched too. It is restored once the log
    // text has been copied.
    hs_util_trace_level = 3;
    TraceCapture trace;
    // The requests cover accepted, refused and duplicate adds and both set requests. The first add
    // gets vports 3 and 4 and the power controller 5, which is why the set requests use 3 and 5.
    ask(ADD_KEL, addPayload("10.15.0.1", planted));
    ask(ADD_KEL, addPayload("10.15.0.2", planted + " "));
    ask(ADD_KEL, addPayload("10.15.0.3", planted + std::string(60, 'z')));
    ask(ADD_RLQ, addPayload("10.15.0.4", planted, 1));
    ask(ADD_KEL, addPayload("10.15.0.1", planted));
    ask(SET_KEL, setPayload(planted + "2"), 3);
    ask(SET_KEL, setPayload(planted + "\x01"), 3);
    ask(SET_RLQ, setPayload(planted), 5);
    // Written raw, the newline would start a new log line that looks like one of the server's own.
    // The checks below want it as the four visible characters \x0a.
    ask(ADD_KEL, addPayload("evil\nKZTVHSMF: forged line", "pw"));
    ask(ADD_KEL, addPayload("10.15.0.9\r\x1b[2J", "pw"));
    std::string dump_path = dir_.file("dump");
    FILE* dump = fopen(dump_path.c_str(), "w");
    ASSERT_NE(dump, nullptr);
    main()->dumpState(dump);
    fclose(dump);
    std::string log = trace.text();
    hs_util_trace_level = saved_level;

    EXPECT_NE(log.find("HsMain::processMessages"), std::string::npos);
    for (const std::string& place : {log, readFile(dump_path), config()})
        EXPECT_EQ(place.find(planted), std::string::npos) << place;
    EXPECT_NE(log.find("KZTVHSMF: HsMain::validateAuthString, bad char at[14]"), std::string::npos) << log;
    EXPECT_NE(log.find("hostname=evil\\x0aKZTVHSMF: forged line"), std::string::npos) << log;
    EXPECT_NE(log.find("KZTVHSMF: HsMain::validateHostnameString(evil\\x0aKZTVHSMF: forged line), bad char at[4] = 0xa"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("hostname=10.15.0.9\\x0d\\x1b[2J"), std::string::npos) << log;
    // No name began a line of its own or reached the log with a raw control byte.
    EXPECT_EQ(log.find('\r'), std::string::npos);
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    // Wherever the text after the newline shows up, the escaped part must stand on the same line.
    for (const std::string& line : trace.lines()) {
        if (line.find("forged line") != std::string::npos) {
            EXPECT_NE(line.find("evil\\x0a"), std::string::npos) << line;
        }
    }
}

// ---------------------------------------------------------------------------
// Host names, resolved from an /etc/hosts of the test's own inside private
// mount and network namespaces, so no lookup can leave the machine.

class HostNameTest : public RequestsTest {
protected:
    // Runs body in a child with /etc/hosts holding `hosts`; the child's failures fail the test.
    void inNamespace(const std::string& hosts, const std::function<void(const std::string&)>& body) {
        const std::string path = dir_.file("hosts");
        writeFile(path, hosts);
        fflush(stdout);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The first call needs privileges. The second adds a user namespace, which lets an
            // ordinary user have the other two where the system permits it.
            if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 &&
                unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0)
                _exit(77);
            // Makes all mounts private to the child first; otherwise the bind mount that follows
            // could spread to the rest of the system.
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
            // Puts the test's file over /etc/hosts. Body is given the path so that it can rewrite
            // the contents while the server is using them.
            if (mount(path.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) _exit(77);
            body(path);
            // _exit does not flush, and the messages of failed checks would be lost without this.
            fflush(stdout);
            // The child's failures are recorded only in its own memory, so the exit status carries
            // them to the parent.
            _exit(::testing::Test::HasFailure() ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        SKIP_WITHOUT_PRIVATE_NETWORK(WEXITSTATUS(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the checks inside the namespace failed (see above)";
    }
};

TEST_F(HostNameTest, ANameHoldingAnotherRecordsAddressIsADuplicate) {
    // Duplicates are found by address as well as by name, and in both directions: a name is
    // refused when its address is already listed, and an address when a listed name resolved to
    // it.
    inNamespace("127.0.0.1 localhost\n10.20.0.7 sp-seven\n10.20.0.8 rlq-eight\n", [this](const std::string&) {
        expectAnswer(ask(ADD_KEL, addPayload("10.20.0.7", "pw")), 0x50, 0x64, NO_CODE);
        expectAnswer(ask(ADD_RLQ, addPayload("rlq-eight", "pw")), 0x50, 0x77, NO_CODE);
        expectAnswer(ask(ADD_KEL, addPayload("sp-seven", "pw")), 0x50, 0x65, 0xF0000002);
        expectAnswer(ask(ADD_RLQ, addPayload("10.20.0.8", "pw")), 0x50, 0x78, 0xF0000002);
        EXPECT_EQ(HsMain::s_kelConnectList.size(), 1u);
        EXPECT_EQ(HsMain::s_rlqConnectList.size(), 1u);
    });
}

TEST_F(HostNameTest, AnUnresolvableNameIsRefusedAtThePasswordOffset) {
    inNamespace("127.0.0.1 localhost\n", [this](const std::string&) {
        // N = 15: 0xFFFF0000 + 19.
        expectAnswer(ask(ADD_KEL, addPayload("no-such.invalid", "pw")), 0x50, 0x65, 0xFFFF0013);
        // This name has 12 characters, so the code is 0xFFFF0000 + 16. The offset follows the
        // name's length and is not a fixed value.
        expectAnswer(ask(ADD_RLQ, addPayload("nosuchdevice", "pw")), 0x50, 0x78, 0xFFFF0010);
        EXPECT_TRUE(HsMain::s_kelConnectList.empty());
        EXPECT_TRUE(HsMain::s_rlqConnectList.empty());
        EXPECT_EQ(main()->getMaximumVport(), 3);
    });
}

TEST_F(HostNameTest, ANameGoneBeforeTheRecordResolvesItIsRefusedAndTheServerGoesOn) {
    inNamespace("127.0.0.1 localhost\n10.21.0.1 fleeting\n", [this](const std::string& hosts) {
        int lookups = 0;
        // The hook takes the name out of the hosts file right after its first lookup. The check of
        // the name then still succeeds, and the record's own lookup is the one that fails. Other
        // names are ignored so that they do not disturb the count.
        g_after_lookup = [&](const char* name) {
            if (strcmp(name, "fleeting") == 0 && ++lookups == 1) writeFile(hosts, "127.0.0.1 localhost\n");
        };
        // The name has 8 characters, so the code again gives the password's offset, 12.
        expectAnswer(ask(ADD_KEL, addPayload("fleeting", "pw")), 0x50, 0x65, 0xFFFF000C);
        EXPECT_EQ(lookups, 2);
        writeFile(hosts, "127.0.0.1 localhost\n10.21.0.1 fleeting\n");
        // Counting starts anew, and the name was put back above, so that the power controller goes
        // through the same two steps.
        lookups = 0;
        expectAnswer(ask(ADD_RLQ, addPayload("fleeting", "pw")), 0x50, 0x78, 0xFFFF000C);
        // The hook refers to the local counter and must be removed before that goes out of scope.
        // It would also remove the name again during the last add.
        g_after_lookup = nullptr;
        writeFile(hosts, "127.0.0.1 localhost\n10.21.0.1 fleeting\n");
        EXPECT_TRUE(HsMain::s_kelConnectList.empty());
        EXPECT_TRUE(HsMain::s_rlqConnectList.empty());
        EXPECT_EQ(main()->getMaximumVport(), 3);
        // Still serving: the name is back and the next add is made.
        expectAnswer(ask(ADD_KEL, addPayload("fleeting", "pw")), 0x50, 0x64, NO_CODE);
        // The refused adds used no vport, so this one takes 3 and 4 and leaves 5 as the next.
        EXPECT_EQ(main()->getMaximumVport(), 5);
    });
}

}  // namespace
