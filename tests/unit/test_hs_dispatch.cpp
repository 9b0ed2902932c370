// The dispatch of local requests, seen from a real client on a loopback
// socket: answers by major, minor, running mode and "run_add"; routing of
// pass-through requests; the agent start; passwords kept out of the log.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ClientManager.h"
#include "FakeClient.h"
#include "FakeClock.h"
#include "HsClient.h"
#include "HsMain.h"
#include "HsTestClient.h"
#include "Message.h"
#include "TraceCapture.h"
#include "hs_util.h"

namespace {

// The four codes are 32-bit values with the low byte first, and each name gives the number: 0xE9 +
// 3 x 256 = 1001.
const std::vector<uint8_t> k1001 = {0xE9, 0x03, 0, 0};
const std::vector<uint8_t> k1002 = {0xEA, 0x03, 0, 0};
const std::vector<uint8_t> k1003 = {0xEB, 0x03, 0, 0};
const std::vector<uint8_t> k1010 = {0xF2, 0x03, 0, 0};
// The text must equal the MTMS that SetUp sets and is closed by a zero byte.
const std::vector<uint8_t> kVersion = {4,   5,   0xFF, 0xFF, 0x11, 0x00, '7', '0', '4', '0', '-', '6',
                                       '8', '1', '*',  '0',  '1',  '2',  '3', '4', '5', '6', 0};
// Address 10.1.2.3, start 1000 s + 5 us.
const std::vector<uint8_t> kReg12 = {3, 2, 1, 10, 0xE8, 3, 0, 0, 5, 0, 0, 0};
// The twelve bytes of kReg12 followed by a mask, low byte first, here 0x3833. The length alone
// changes the outcome of some requests: 0x20/0x31 accepts the 12 bytes and refuses these 16.
const std::vector<uint8_t> kReg16 = {3, 2, 1, 10, 0xE8, 3, 0, 0, 5, 0, 0, 0, 0x33, 0x38, 0, 0};
// The same registration for mask 0x40000 (no master bit).
const std::vector<uint8_t> kRegTraz = {3, 2, 1, 10, 0xE8, 3, 0, 0, 5, 0, 0, 0, 0, 0, 4, 0};
// The master list of that one candidate: {10.1.2.3, 1000, 5}.
const std::vector<uint8_t> kOneEntry = {3, 2, 1, 10, 0xE8, 3, 0, 0, 5, 0, 0, 0};
const std::vector<uint8_t> kRegNoAddr = {0xFF, 0xFF, 0xFF, 0xFF, 0xE8, 3, 0, 0, 5, 0, 0, 0, 0x33, 0x38, 0, 0};

// Takes the place of the real agent start, so that a test can count the calls and look at the
// mode. Only the pointers are kept, not copies of the text.
std::vector<const char*> s_agent_starts;
void recordAgentStart(const char* mode) { s_agent_starts.push_back(mode); }

// The trace level, RUN_ADD and the agent starter are all global, so TearDown puts back the first
// two and clears the third. Otherwise one test's settings would reach into the next.
class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_level_ = hs_util_trace_level;
        saved_run_add_ = RUN_ADD;
        hs_util_trace_level = 3;
        HsMain::setKvoMTMS("7040-681*0123456");
        s_agent_starts.clear();
        HsClient::setAgentStarter(&recordAgentStart);
    }
    void TearDown() override {
        HsClient::setAgentStarter(nullptr);
        RUN_ADD = saved_run_add_;
        hs_util_trace_level = saved_level_;
    }
    uint32_t saved_level_ = 3;
    bool saved_run_add_ = false;
};

constexpr uint32_t S = STANDALONE_MODE;
constexpr uint32_t C = CLUSTER_MODE;

}  // namespace

TEST_F(DispatchTest, AnswerByMajorMinorModeAndRunAdd) {
    struct Case {
        uint8_t major, minor;
        uint32_t mode;
        bool run_add;
        std::vector<uint8_t> payload;
        bool answered;
        uint8_t answer_major, answer_minor;
        std::vector<uint8_t> answer_payload;
        const char* trace;  // a line the dispatch must have written, or ""
    };
    // Rows that differ in one column show what decides. 0x50/0x63 in cluster mode is refused with
    // 1002 without run_add and taken without an answer with it; 0x50/0x60 finds no link in either
    // mode and gives 1003, but the trace line differs. In rows with no answer the answer columns
    // are just filler.
    const Case cases[] = {
        {0x10, 0x1D, S, false, {}, true, 0x10, 0x1E, kVersion, "HsClient::queryHsVersionHandler()"},
        {0x10, 0x1D, C, false, {9, 9}, true, 0x10, 0x1E, kVersion, ""},
        {0x33, 0x01, S, false, {}, true, 0xB0, 0x00, k1001, ""},
        {0xB0, 0x00, S, false, {}, true, 0xB0, 0x00, k1001, ""},
        {0x10, 0x2F, S, false, {}, true, 0xB0, 0x00, k1002, "HsClient::processHsQuery() BAD_MINOR_OPCODE"},
        {0x10, 0x99, C, false, {}, true, 0xB0, 0x00, k1002, "HsClient::processHsQuery() BAD_MINOR_OPCODE"},
        {0x20, 0x34, S, false, kReg12, true, 0xB0, 0x00, k1002, ""},
        {0x50, 0x63, C, false, {}, true, 0xB0, 0x00, k1002, "Unknown minor opcode <0x63>!"},
        {0x50, 0x66, C, false, {}, true, 0xB0, 0x00, k1002, "Unknown minor opcode <0x66>!"},
        {0x50, 0x6C, C, false, {}, true, 0xB0, 0x00, k1002, "Unknown minor opcode <0x6c>!"},
        {0x50, 0x76, C, false, {}, true, 0xB0, 0x00, k1002, "Unknown minor opcode <0x76>!"},
        {0x50, 0x7F, C, false, {}, true, 0xB0, 0x00, k1002, "Unknown minor opcode <0x7f>!"},
        {0x50, 0x70, C, false, {}, true, 0xB0, 0x00, k1002, "Unknown minor opcode <0x70>!"},
        {0x50, 0x63, C, true, {}, false, 0, 0, {}, "HsClient Get KEL_ADD_CONNECTION REQUEST."},
        {0x50, 0x6C, S, false, {}, false, 0, 0, {}, "Get KEL_SET_PLATFORM_PWD REQUEST."},
        {0x50, 0x69, C, false, {1, 0, 0, 0}, true, 0xB0, 0x00, k1003, "HsClient Get KEL_RESET_CONNECTION REQUEST."},
        {0x50, 0x7C, C, false, {1, 0, 0, 0}, true, 0xB0, 0x00, k1003, "HsClient Get RLD_RESET_CONNECTION REQUEST."},
        {0x50, 0x61, S, false, {}, true, 0xB0, 0x00, k1002, "Unknown minor opcode <0x61>!"},
        {0x50, 0x60, S, false, {}, true, 0xB0, 0x00, k1003,
         "In processKelCommand::KEL_PASSTHROUGH_REQUEST::Got Client Not Found Exception!!"},
        {0x50, 0x60, C, false, {}, true, 0xB0, 0x00, k1003,
         "In processKelCommand::KEL_PASSTHROUGH_REQUEST::Got Client Not Found Exception c!!"},
        {0x50, 0x73, S, false, {}, true, 0xB0, 0x00, k1003,
         "In processKelCommand::RLQ_PASSTHROUGH_REQUEST::Got Client Not Found Exception!!"},
        {0x50, 0x73, C, false, {}, true, 0xB0, 0x00, k1003,
         "In processKelCommand::RLQ_PASSTHROUGH_REQUEST::Got Client Not Found Exception c!!"},
        {0x40, 0x57, S, false, {}, true, 0xB0, 0x00, k1003, "HsClient::processWtnPassThrough client_number is 11"},
        {0x40, 0x58, S, false, {}, true, 0xB0, 0x00, k1002, ""},
        {0x80, 0x51, S, false, {}, true, 0xB0, 0x00, k1003,
         "In processRldPassThrough::Got Client Not Found Exception!!"},
        {0x80, 0x54, C, false, {}, true, 0xB0, 0x00, k1003, "HsClient::processRldPassThrough client_number is 11"},
        {0x80, 0x52, S, false, {}, true, 0xB0, 0x00, k1002, ""},
        {0x60, 0x07, S, false, {}, true, 0xB0, 0x00, k1002, ""},
        {0x90, 0x02, S, false, {}, true, 0xB0, 0x00, k1002, "process virtual serial start"},
        {0x20, 0x31, S, false, kReg12, true, 0x20, 0x32, kOneEntry, ""},
        {0x20, 0x37, C, false, kReg12, true, 0x20, 0x38, kOneEntry, ""},
        {0x20, 0x31, S, false, kReg16, true, 0x20, 0x33, k1010, ""},
        {0x20, 0x37, S, false, {}, true, 0x20, 0x39, k1010, ""},
        {0x20, 0x40, S, false, kRegTraz, true, 0x20, 0x41, kRegTraz, "KZTVHSCD: Writing HsClient, fd = "},
        {0x20, 0x40, S, false, kReg12, true, 0x20, 0x42, k1010, ""},
        {0x20, 0x40, S, false, kRegNoAddr, true, 0x20, 0x42, k1010, ""},
        {0x50, 0x70, S, false, {}, false, 0, 0, {}, "Get KEL_TEMP_DISCONNECT_ALL_KELS REQUEST."},
        {0x50, 0x70, C, true, {}, false, 0, 0, {}, "Get KEL_TEMP_DISCONNECT_ALL_KELS REQUEST."},
        {0xA0, 0xEE, C, false, std::vector<uint8_t>(32, 0), false, 0, 0, {}, ""},
        {0xA0, 0x7B, S, false, {}, false, 0, 0, {}, ""},
    };
    for (const Case& c : cases) {
        // The codes are cast to int because a uint8_t would be printed as a character, not as a
        // number.
        SCOPED_TRACE(::testing::Message() << "request 0x" << std::hex << int(c.major) << "/0x" << int(c.minor)
                                          << (c.mode == C ? " cluster" : " standalone")
                                          << (c.run_add ? " run_add" : ""));
        TraceCapture trace;
        RUN_ADD = c.run_add;
        HsMain::resetForTest();  // a temporary disconnect of the case before is still held
        LocalServerRig rig;
        rig.manager().setVEVMode(c.mode);
        // With the scope already noted, the register requests in the table do not start the agent
        // in cluster mode; that start has a test of its own.
        rig.manager().setKorvRunGlobalScope(true);
        int number = 0;
        HsTestClient client = rig.connectClient(&number);
        // Some expected trace lines contain the client number 11, so the first client of a fresh
        // rig must get exactly that number.
        ASSERT_EQ(number, 11);
        HsFrame request = HsFrame::request(c.major, c.minor, 0x4003, c.payload);
        request.u = 5;
        ASSERT_TRUE(client.send(request));
        rig.turn();
        if (c.answered) {
            HsFrame answer;
            ASSERT_TRUE(client.readFrame(answer, 1000));
            EXPECT_EQ(answer.bop, 0xABABABABu);
            EXPECT_EQ(answer.major, c.answer_major);
            EXPECT_EQ(answer.minor, c.answer_minor);
            EXPECT_EQ(answer.length, c.answer_payload.size());
            EXPECT_EQ(answer.payload, c.answer_payload);
            // Refusals are checked for the same echo as real answers: vport, u and corr come back
            // unchanged even when the code is not known.
            EXPECT_EQ(answer.vport, 0x4003u);
            EXPECT_EQ(answer.u, 5);
            EXPECT_EQ(memcmp(answer.corr, request.corr, 16), 0);
        }
        // One more turn gives a second or late answer the chance to appear. This is also the whole
        // check on the wire for the rows that expect no answer.
        rig.turn(20);
        EXPECT_TRUE(client.readAvailable(30).empty()) << "exactly one answer, or none";
        if (c.trace[0] != '\0') {
            EXPECT_TRUE(trace.contains(c.trace)) << c.trace;
        }
        // Even a refused request must leave the connection open, so the client is still counted.
        EXPECT_EQ(rig.manager().clientCount(), 1u);
    }
}

TEST_F(DispatchTest, PassThroughIsRoutedToTheActiveLinkAtTheVport) {
    struct Case {
        uint8_t minor;
        ClientType type;
        uint16_t cmd_timeout;
    };
    // The minor code selects the type of link: 0x60 goes to a KEL_CLIENT and 0x73 to a
    // ZK_RLD_CLIENT. Without a matching link the same requests are answered with 1003, as the
    // table of the test above shows.
    const Case cases[] = {{0x60, KEL_CLIENT, 5}, {0x73, ZK_RLD_CLIENT, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.minor));
        TraceCapture trace;
        // With a fake clock no time passes between routing and the check, so the time left on the
        // timer can be compared exactly.
        FakeClock clock(5000);
        LocalServerRig rig;
        FakeClient* link = new FakeClient(c.type);
        // The link is added at vport 0x4003, the one the request names; the vport together with
        // the client type is how it is found.
        int link_number = rig.manager().addClient(link, 0x4003);
        int number = 0;
        HsTestClient client = rig.connectClient(&number);
        std::vector<uint8_t> device(24, 0);
        device.insert(device.end(), {0xDE, 0xAD});
        HsFrame request = HsFrame::request(0x50, c.minor, 0x4003, device);
        request.bop = 0x12345678;  // a foreign marker is mended before routing
        request.u = c.cmd_timeout;
        ASSERT_TRUE(client.send(request));
        rig.turn();
        EXPECT_TRUE(client.readAvailable(50).empty()) << "the device answers later";
        ASSERT_EQ(link->received.size(), 1u);
        Message* routed = link->received[0];
        const uint8_t marker[4] = {0xAB, 0xAB, 0xAB, 0xAB};
        EXPECT_EQ(memcmp(routed->header, marker, 4), 0);
        // The marker takes the first 4 of the 30 header bytes, so the other 26 must be as sent.
        // The payload length of 26 further down is a different sum: 24 zero bytes plus 2.
        EXPECT_EQ(memcmp(routed->header + 4, request.encode().data() + 4, 26), 0) << "the rest of the header kept";
        // The header bytes are still in the message, but its header length is 0, so only the
        // payload counts as data to send on.
        EXPECT_EQ(routed->header_len, 0);
        EXPECT_EQ(routed->payload_len, 26);
        // The source is the local client, so that the device's later answer can find its way back;
        // the target is the link that was chosen.
        EXPECT_EQ(routed->source_id, number);
        EXPECT_EQ(routed->target_id, link_number);
        Timer timer = routed->getTimer();
        // The request's u field sets the timeout in seconds: 5 gives 5000 ms, and 0 means that no
        // timer is set at all.
        if (c.cmd_timeout == 0) {
            EXPECT_FALSE(timer.isTimerSet());
        } else {
            EXPECT_EQ(timer.getMillisecondsUntilTimerExpires(), 5000);
        }
    }
}

TEST_F(DispatchTest, RegisterMaskStartsTheGlobalAgentOnceInClusterModeOnly) {
    struct Case {
        const char* name;
        uint32_t mode;
        uint32_t platform;
        bool global_scope;
        std::vector<std::vector<uint8_t>> requests;
        size_t starts;
    };
    // In the first row the first request starts the agent and sets the global scope flag, and the
    // second finds the flag set and starts nothing. The third row sets the flag beforehand and so
    // gets no start at all.
    const Case cases[] = {
        {"cluster on the console: once", C, ON_KVO, false, {kReg16, kReg16}, 1},
        {"even a refused registration starts it", C, ON_KVO, false, {kRegNoAddr}, 1},
        {"already noted at start", C, ON_KVO, true, {kReg16}, 0},
        {"management server", C, ON_QRV, false, {kReg16}, 0},
        {"standalone", S, ON_KVO, false, {kReg16}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceCapture trace;
        // SetUp runs once for the whole table, so the starts recorded by the case before have to
        // be cleared here.
        s_agent_starts.clear();
        LocalServerRig rig;
        rig.manager().setVEVMode(c.mode);
        rig.manager().setVEVPlatform(c.platform);
        rig.manager().setKorvRunGlobalScope(c.global_scope);
        HsTestClient client = rig.connectClient();
        for (const auto& payload : c.requests) {
            ASSERT_TRUE(client.send(HsFrame::request(0x20, 0x40, 0, payload)));
            rig.turn();
            HsFrame answer;
            ASSERT_TRUE(client.readFrame(answer));
        }
        // This must be an ASSERT, because the next check reads the first element and needs it to
        // exist.
        ASSERT_EQ(s_agent_starts.size(), c.starts);
        if (c.starts != 0) {
            EXPECT_STREQ(s_agent_starts[0], "traz");
            EXPECT_TRUE(rig.manager().korvRunGlobalScope());
        }
    }
}

TEST_F(DispatchTest, PasswordsNeverReachTheLog) {
    const std::string secret = "Qz9#Wx7$";
    // Writes bytes as a space and two lower-case hex digits each, the form searched for in the
    // log. The four characters of piece hold the space, both digits and the closing zero.
    auto hexOf = [](const std::string& text, size_t from, size_t n) {
        std::string out;
        char piece[4];
        for (size_t i = from; i < from + n; ++i) {
            snprintf(piece, sizeof piece, " %02x", static_cast<unsigned char>(text[i]));
            out += piece;
        }
        return out;
    };
    std::vector<uint8_t> secret_bytes(secret.begin(), secret.end());
    // A platform-password pass-through: device target 7, opcode 0x7412.
    std::vector<uint8_t> device = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0x74, 0x12, 0, 0};
    device.insert(device.end(), secret_bytes.begin(), secret_bytes.end());
    // An agent report: the 32-byte head, then MTMS, current and new password.
    std::vector<uint8_t> report(32, 0);
    const char* strings[] = {"7040-681*0123456", secret.c_str(), secret.c_str()};
    for (const char* s : strings) {
        // Each string is followed by one zero byte, which marks where the next one begins.
        report.insert(report.end(), s, s + strlen(s));
        report.push_back(0);
    }
    struct Case {
        uint8_t major, minor;
        std::vector<uint8_t> payload;
    };
    // The two requests carry the password in different places: behind a 24-byte device head, and
    // as the second and third string of an agent report. Both have to be kept out of the log.
    const Case cases[] = {{0x50, 0x60, device}, {0xA0, 0xEE, report}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.minor));
        TraceCapture trace;
        LocalServerRig rig;
        HsTestClient client = rig.connectClient();
        ASSERT_TRUE(client.send(HsFrame::request(c.major, c.minor, 0x4003, c.payload)));
        rig.turn();
        rig.turn(20);
        std::string log = trace.text();
        // Proves that the request was logged at all. With an empty log the searches below would
        // find nothing and the test would pass without having checked anything.
        ASSERT_NE(log.find("HS_IN "), std::string::npos);
        // Short pieces are searched rather than the whole password, so that a partly masked one or
        // a dump broken across lines is found too. With 8 characters i runs from 0 to 4, each time
        // looking for four characters as text and three bytes as hex.
        for (size_t i = 0; i + 4 <= secret.size(); ++i) {
            EXPECT_EQ(log.find(secret.substr(i, 4)), std::string::npos) << "text at " << i;
            EXPECT_EQ(log.find(hexOf(secret, i, 3)), std::string::npos) << "hex at " << i;
        }
    }
}
