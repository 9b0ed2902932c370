// How a standalone console recovers its service-processor links, end to end:
// a device with two addresses fails over to the other one, a device that
// misbehaves at byte level leaves its last-down reason in the data record
// and is reconnected, and a second record found by the SLP reply to name the
// same device is removed from the table and from the file.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "CaseName.h"
#include "E2eStandaloneKit.h"
#include "TraceCapture.h"

namespace {

const char* const kRetryLine = "KZTVFCLT: Setting alarm to retry in 20.00 seconds";
const char* const kLineUp = "=> LINE_UP(0x0)";

// The device data record of a link to "127.0.0.x" whose device reports the
// fake's MTMS "9119-MME*10ABCDE": the address text takes 10 bytes with its
// NUL, the MTMS 17, so the last-down fields start at P = 26 + 10 + 17.
constexpr size_t kStateAt = 10;
constexpr size_t kIpLengthAt = 22;
constexpr size_t kIpTextAt = 24;
constexpr size_t kMtmsLengthAt = 34;
constexpr size_t kMtmsTextAt = 36;
constexpr size_t kDownReasonAt = 61;    // P + 8
constexpr size_t kDownCategoryAt = 63;  // P + 10
constexpr size_t kDownCodeAt = 65;      // P + 12
constexpr size_t kSlot0LengthAt = 89;   // P + 36
constexpr size_t kSlot0TextAt = 91;
constexpr size_t kSlot1LengthAt = 101;  // Q
constexpr size_t kSlot1TextAt = 103;
constexpr size_t kOneAddressLength = 103;
constexpr size_t kTwoAddressLength = 113;

uint16_t at16(const std::vector<uint8_t>& p, size_t at) {
    return static_cast<uint16_t>(p[at] | p[at + 1] << 8);
}

uint32_t at32(const std::vector<uint8_t>& p, size_t at) {
    return static_cast<uint32_t>(p[at]) | static_cast<uint32_t>(p[at + 1]) << 8 |
           static_cast<uint32_t>(p[at + 2]) << 16 | static_cast<uint32_t>(p[at + 3]) << 24;
}

std::string textAt(const std::vector<uint8_t>& p, size_t at, size_t with_nul) {
    if (at + with_nul > p.size() || with_nul == 0) return "<out of record>";
    return std::string(reinterpret_cast<const char*>(p.data() + at), with_nul - 1) +
           (p[at + with_nul - 1] == 0 ? "" : "<no NUL>");
}

// The data record of the record at this vport, as a local client reads it.
std::vector<uint8_t> dataRecord(HsTestClient& client, uint32_t vport) {
    HsFrame query = HsFrame::request(0x10, 0x23, vport);
    if (!client.send(query)) return {};
    HsFrame answer;
    if (!readAnswer(client, 0x10, 0x24, answer)) return {};
    EXPECT_EQ(answer.vport, vport);
    EXPECT_EQ(answer.length, answer.payload.size());
    return answer.payload;
}

struct DownTriple {
    uint16_t reason;
    uint16_t category;
    uint32_t code;
};

void expectDownTriple(const std::vector<uint8_t>& record, DownTriple expected) {
    ASSERT_GE(record.size(), kDownCodeAt + 4);
    EXPECT_EQ(at16(record, kDownReasonAt), expected.reason);
    EXPECT_EQ(at16(record, kDownCategoryAt), expected.category);
    EXPECT_EQ(at32(record, kDownCodeAt), expected.code);
}

// The link carries no request of its own any more: the fake got its first
// poll and the log holds this many poll answers, so the next poll is 30 s away.
bool linkIdle(E2eServer& server, FakeHandle& fake, int answers_in_log = 1) {
    return fake.waitFor(kPairPoll) && server.waitForLog("KelClient got a POLL response", answers_in_log);
}

}  // namespace

// One device line with two addresses: the first link goes to the first
// address, each new link object to the other one.
TEST(E2eStandaloneRecovery, TwoAddressesFailOverToTheOther) {
    E2E_REQUIRE_NAMESPACES();
    signal(SIGPIPE, SIG_IGN);
    E2eServer server(builtE2eBinaries());
    FakeSetup first;
    FakeSetup second = first;
    second.octet = 3;
    FakeHandle at2(server, first);
    FakeHandle at3(server, second);
    at2.startBeforeServer();
    at3.startBeforeServer();
    server.placeDataFile("KvoNetConfig", netConfig("", {std::string("127.0.0.2 127.0.0.3") + kKelOptions + " -wirl=n"}));
    server.start({"run_kvo_only", "no_auto"});
    ASSERT_TRUE(server.waitReady()) << server.diagnostics();
    ASSERT_TRUE(at2.waitFor(kPairLimits)) << server.diagnostics();
    ASSERT_TRUE(server.waitForLog(kLineUp)) << server.diagnostics();
    ASSERT_TRUE(linkIdle(server, at2)) << server.diagnostics();
    std::vector<FakeFrame> frames = at2.frames();
    ASSERT_GE(frames.size(), 4u);
    EXPECT_EQ(frames[0].pair, kPairSlp);
    EXPECT_EQ(frames[1].pair, kPairVersion);
    EXPECT_EQ(frames[2].pair, kPairAuth);
    EXPECT_EQ(frames[3].pair, kPairLimits);
    EXPECT_TRUE(at3.frames().empty());
    // Both addresses stay on the line when the version reply rewrites the file.
    EXPECT_NE(dataFile(server, "KvoNetConfig").find("KEL 127.0.0.2 127.0.0.3  -"), std::string::npos)
        << dataFile(server, "KvoNetConfig");

    uint32_t vport = vportOf(server, "127.0.0.2");
    ASSERT_NE(vport, 0u) << server.diagnostics();
    HsTestClient client = localClient(server);
    ASSERT_TRUE(client.connected()) << server.diagnostics();
    std::vector<uint8_t> record = dataRecord(client, vport);
    ASSERT_EQ(record.size(), kTwoAddressLength) << server.diagnostics();
    EXPECT_EQ(at16(record, kStateAt), 0x0000);
    EXPECT_EQ(at16(record, kIpLengthAt), 10);
    EXPECT_EQ(textAt(record, kIpTextAt, 10), "127.0.0.2");
    EXPECT_EQ(at16(record, kSlot0LengthAt), 10);
    EXPECT_EQ(textAt(record, kSlot0TextAt, 10), "127.0.0.2");
    EXPECT_EQ(at16(record, kSlot1LengthAt), 10);
    EXPECT_EQ(textAt(record, kSlot1TextAt, 10), "127.0.0.3");

    // The device at the first address goes: the next link goes to the second.
    int retries = server.countInLog(kRetryLine);
    at2.stop(SIGKILL);
    ASSERT_TRUE(server.waitForLog(kRetryLine, retries + 1)) << server.diagnostics();
    server.setUptimeOffset(21);
    ASSERT_TRUE(at3.waitFor(kPairLimits)) << server.diagnostics();
    ASSERT_TRUE(server.waitForLog(kLineUp, 2)) << server.diagnostics();
    // The slot came with the first SLP reply: the second address starts with the version.
    frames = at3.frames();
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames[0].pair, kPairVersion);
    EXPECT_EQ(frames[1].pair, kPairAuth);
    EXPECT_EQ(frames[2].pair, kPairLimits);
    EXPECT_EQ(at3.count(kPairSlp), 0);
    record = dataRecord(client, vport);
    ASSERT_EQ(record.size(), kTwoAddressLength) << server.diagnostics();
    EXPECT_EQ(at16(record, kStateAt), 0x0000);
    EXPECT_EQ(textAt(record, kIpTextAt, 10), "127.0.0.3");

    // And back: the device at the first address returns, the second one goes.
    ASSERT_TRUE(linkIdle(server, at3, 2)) << server.diagnostics();
    FakeHandle back(server, first);
    ASSERT_TRUE(back.startNow()) << server.diagnostics();
    retries = server.countInLog(kRetryLine);
    at3.stop(SIGKILL);
    ASSERT_TRUE(server.waitForLog(kRetryLine, retries + 1)) << server.diagnostics();
    server.setUptimeOffset(42);
    ASSERT_TRUE(back.waitFor(kPairLimits)) << server.diagnostics();
    ASSERT_TRUE(server.waitForLog(kLineUp, 3)) << server.diagnostics();
    EXPECT_EQ(back.frames().front().pair, kPairVersion);
    record = dataRecord(client, vport);
    ASSERT_EQ(record.size(), kTwoAddressLength) << server.diagnostics();
    EXPECT_EQ(textAt(record, kIpTextAt, 10), "127.0.0.2");

    EXPECT_EQ(1, server.liveServerProcesses());
    server.signal(SIGTERM);
    EXPECT_EQ(SIGTERM, server.waitExit());
    back.stop(SIGTERM);
    expectNoSanitizerReport(server);
}

struct Misbehaviour {
    const char* name;
    const char* command;
    DownTriple down;
};

void PrintTo(const Misbehaviour& m, std::ostream* os) { *os << m.name << " (\"" << m.command << "\")"; }

class E2eStandaloneMisbehaviour : public ::testing::TestWithParam<Misbehaviour> {};

// The device breaks the raw framing (or stops answering): the link goes down
// with the reason the data record then reports, and the 20 s retry brings it
// back up.
TEST_P(E2eStandaloneMisbehaviour, RecordsTheLastDownReasonAndReconnects) {
    E2E_REQUIRE_NAMESPACES();
    signal(SIGPIPE, SIG_IGN);
    const Misbehaviour& c = GetParam();
    const bool silence = std::string(c.command) == "silence";
    E2eServer server(builtE2eBinaries());
    FakeHandle fake(server, FakeSetup());
    uint32_t vport = startWithOneLink(server, fake);
    ASSERT_NE(vport, 0u) << server.diagnostics();
    ASSERT_TRUE(linkIdle(server, fake)) << server.diagnostics();
    HsTestClient client = localClient(server);
    ASSERT_TRUE(client.connected()) << server.diagnostics();

    std::vector<uint8_t> record = dataRecord(client, vport);
    ASSERT_EQ(record.size(), kOneAddressLength) << server.diagnostics();
    EXPECT_EQ(at16(record, kStateAt), 0x0000);
    EXPECT_EQ(at16(record, kIpLengthAt), 10);
    EXPECT_EQ(textAt(record, kIpTextAt, 10), "127.0.0.2");
    EXPECT_EQ(at16(record, kMtmsLengthAt), 17);
    EXPECT_EQ(textAt(record, kMtmsTextAt, 17), "9119-MME*10ABCDE");
    expectDownTriple(record, {0, 0, 0});
    EXPECT_EQ(at16(record, kSlot1LengthAt), 0);

    int retries = server.countInLog(kRetryLine);
    ASSERT_TRUE(fake.command(c.command)) << server.diagnostics();
    long clock = 0;
    if (silence) {
        // The poll that follows the 120 s pause goes unanswered; 120 s after
        // it was written the link gives up.
        clock = 121;
        server.setUptimeOffset(clock);
        ASSERT_TRUE(fake.waitFor(kPairPoll, 2)) << server.diagnostics();
        clock = 243;
        server.setUptimeOffset(clock);
    }
    ASSERT_TRUE(server.waitForLog(kRetryLine, retries + 1)) << server.diagnostics();
    record = dataRecord(client, vport);
    ASSERT_EQ(record.size(), kOneAddressLength) << server.diagnostics();
    EXPECT_EQ(at16(record, kStateAt), 0x8000);
    expectDownTriple(record, c.down);

    if (silence) {
        ASSERT_TRUE(fake.command("speak"));
    }
    int handshakes = fake.count(kPairLimits);
    server.setUptimeOffset(clock + 21);
    ASSERT_TRUE(fake.waitFor(kPairLimits, handshakes + 1)) << server.diagnostics();
    ASSERT_TRUE(server.waitForLog(kLineUp, 2)) << server.diagnostics();
    record = dataRecord(client, vport);
    ASSERT_EQ(record.size(), kOneAddressLength) << server.diagnostics();
    EXPECT_EQ(at16(record, kStateAt), 0x0000);
    // The reason of the last time down stays until the link goes down again.
    expectDownTriple(record, c.down);

    EXPECT_EQ(1, server.liveServerProcesses());
    server.signal(SIGTERM);
    EXPECT_EQ(SIGTERM, server.waitExit());
    expectNoSanitizerReport(server);
}

INSTANTIATE_TEST_SUITE_P(
    Raw, E2eStandaloneMisbehaviour,
    ::testing::Values(Misbehaviour{"EndInHeader", "closemid 10", {7, 0xFFFF, 1009}},
                      Misbehaviour{"EndInPayload", "closemid 30", {7, 0xFFFF, 1011}},
                      Misbehaviour{"TotalBelowHeader", "undersize 23", {7, 6, 23}},
                      Misbehaviour{"BadEyeCatcher", "badeye", {7, 0xFFFF, 1008}},
                      Misbehaviour{"Oversize", "oversize", {7, 6, 2097152}},
                      Misbehaviour{"Silence", "silence", {2, 4, 120}}),
    CaseName());

// Two lines whose devices report the same machine and slot: the record whose
// SLP reply comes second is the duplicate; it is removed and the file is
// rewritten without its line, while the first stays up.
TEST(E2eStandaloneRecovery, DuplicateFoundBySlpRemovesTheSecondRecord) {
    E2E_REQUIRE_NAMESPACES();
    signal(SIGPIPE, SIG_IGN);
    E2eServer server(builtE2eBinaries());
    FakeSetup first;
    FakeSetup second = first;
    second.octet = 3;
    second.slp_delay_ms = 1500;
    FakeHandle at2(server, first);
    FakeHandle at3(server, second);
    at2.startBeforeServer();
    at3.startBeforeServer();
    server.placeDataFile("KvoNetConfig", netConfig("", {std::string("127.0.0.2") + kKelOptions + " -wirl=n",
                                                        std::string("127.0.0.3") + kKelOptions + " -wirl=n"}));
    server.start({"run_kvo_only", "no_auto"});
    ASSERT_TRUE(server.waitReady()) << server.diagnostics();
    uint32_t vport2 = vportOf(server, "127.0.0.2");
    uint32_t vport3 = vportOf(server, "127.0.0.3");
    ASSERT_EQ(vport2, 3u) << server.diagnostics();
    ASSERT_EQ(vport3, 4u) << server.diagnostics();

    ASSERT_TRUE(server.waitForLog("found dup connection record, need to delete")) << server.diagnostics();
    // The name table has no name for the SLP wait.
    EXPECT_TRUE(server.waitForLog(
        "Vport(0x4): UNRECOGNIZED_CONNECTION_STATE(0x2) => PERMANENTLY_DISCONNECTED_STATE(0xfffe)"))
        << server.diagnostics();
    ASSERT_TRUE(server.waitUntil([&] { return dataFile(server, "KvoNetConfig").find("127.0.0.3") == std::string::npos; }))
        << dataFile(server, "KvoNetConfig");
    std::string config = dataFile(server, "KvoNetConfig");
    EXPECT_NE(config.find("KEL 127.0.0.2  -"), std::string::npos) << config;
    EXPECT_EQ(config.find("KEL "), config.rfind("KEL ")) << config;

    ASSERT_TRUE(at2.waitFor(kPairLimits)) << server.diagnostics();
    ASSERT_TRUE(server.waitForLog("Vport(0x3): JNX_INTERFACE_IMPL_LIMITS_PENDING(0x10) => LINE_UP(0x0)"))
        << server.diagnostics();
    // The duplicate got as far as its SLP query, no further.
    std::vector<FakeFrame> frames = at3.frames();
    ASSERT_EQ(frames.size(), 1u) << server.diagnostics();
    EXPECT_EQ(frames[0].pair, kPairSlp);

    // The table lists the first record only.
    HsTestClient client = localClient(server);
    ASSERT_TRUE(client.connected()) << server.diagnostics();
    HsFrame list = HsFrame::request(0x10, 0x20, 0, {0, 0, 0, 0});
    ASSERT_TRUE(client.send(list));
    HsFrame answer;
    ASSERT_TRUE(readAnswer(client, 0x10, 0x21, answer)) << server.diagnostics();
    EXPECT_EQ(answer.payload, (std::vector<uint8_t>{3, 0, 0, 0}));
    std::vector<uint8_t> record = dataRecord(client, vport2);
    ASSERT_EQ(record.size(), kOneAddressLength) << server.diagnostics();
    EXPECT_EQ(at16(record, kStateAt), 0x0000);
    EXPECT_EQ(textAt(record, kIpTextAt, 10), "127.0.0.2");

    EXPECT_EQ(1, server.countInLog("found dup connection record, need to delete"));

    EXPECT_EQ(1, server.liveServerProcesses());
    server.signal(SIGTERM);
    EXPECT_EQ(SIGTERM, server.waitExit());
    expectNoSanitizerReport(server);
}
