// Local clients of a standalone console against real links, end to end: CIM
// client daemons follow every state change of a configured service processor
// with its data record, and pass-throughs of several clients at once share the
// device's buffer credits and come back to their senders.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "CaseName.h"
#include "E2eStandaloneKit.h"
#include "TraceCapture.h"

namespace {

constexpr uint8_t kRegister = 0x20;
constexpr uint8_t kRegCimDaemon = 0x46;
constexpr uint8_t kRegCimDaemonAnswer = 0x47;
constexpr uint8_t kAsync = 0xA0;
constexpr uint8_t kStateChange = 0x7B;
constexpr uint8_t kPassThrough = 0x50;
constexpr uint8_t kPassThroughRequest = 0x60;
constexpr uint8_t kPassThroughAnswer = 0x61;
constexpr uint8_t kPassThroughFailure = 0x62;
constexpr uint16_t kPassTarget = 0x0007;

// States of a command link as the data record carries them.
constexpr uint16_t kLineUp = 0x0000;
constexpr uint16_t kSlpPending = 0x0002;
constexpr uint16_t kVersionPending = 0x0004;
constexpr uint16_t kAuthPending = 0x0008;
constexpr uint16_t kLimitsPending = 0x0010;
constexpr uint16_t kLineDown = 0x8000;
constexpr uint16_t kConnecting = 0x8002;

uint16_t at16(const std::vector<uint8_t>& p, size_t at) {
    return at + 2 <= p.size() ? static_cast<uint16_t>(p[at] | (p[at + 1] << 8)) : 0xDEAD;
}

uint32_t at32(const std::vector<uint8_t>& p, size_t at) {
    return at + 4 <= p.size() ? static_cast<uint32_t>(at16(p, at)) | (static_cast<uint32_t>(at16(p, at + 2)) << 16)
                              : 0xDEADDEAD;
}

uint64_t at64(const std::vector<uint8_t>& p, size_t at) {
    return at + 8 <= p.size() ? static_cast<uint64_t>(at32(p, at)) | (static_cast<uint64_t>(at32(p, at + 4)) << 32)
                              : ~0ULL;
}

std::string textAt(const std::vector<uint8_t>& p, size_t at, size_t with_nul) {
    if (at + with_nul > p.size() || with_nul == 0) return "<out of record>";
    if (p[at + with_nul - 1] != 0) return "<no NUL>";
    return std::string(reinterpret_cast<const char*>(p.data() + at), with_nul - 1);
}

uint64_t wallMs() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u;
}

std::string wirlWord(const std::string& mode) { return mode == "wirl" ? "y" : "n"; }

// The last-down reason of the command link as the record reports it.
struct DownReason {
    uint16_t external = 0;
    uint16_t category = 0;
    uint32_t code = 0;
    uint64_t after_ms = 0;   // the time stamp lies in [after_ms, before_ms]
    uint64_t before_ms = 0;  // 0: no time stamp yet
    uint16_t external_or = 0;  // a second acceptable external reason (0: none)
};

// What the data record of the device on 127.0.0.2 (one address, no stream
// link) must hold. `versioned`: a version reply has been accepted, which
// sets the family, versions, brand, role and master/slave counter.
struct RecordExpectation {
    uint16_t state = 0;
    std::string mtms;
    bool versioned = false;
    DownReason down;
};

// Checks a state-change async against the data record layout, offsets as
// literals: 24 + L1 with L1 = 10 for "127.0.0.2" puts the MTMS length at 34
// and its text at 36.
void expectStateChange(const HsFrame& f, uint32_t vport, const RecordExpectation& e, const std::string& where) {
    SCOPED_TRACE(where);
    EXPECT_EQ(f.major, kAsync);
    EXPECT_EQ(f.minor, kStateChange);
    EXPECT_EQ(f.vport, vport);
    EXPECT_EQ(f.u, 0);
    EXPECT_EQ(std::vector<uint8_t>(f.corr, f.corr + 16), std::vector<uint8_t>(16, 0));
    const std::vector<uint8_t>& p = f.payload;
    EXPECT_EQ(f.length, p.size());
    const size_t l2 = e.mtms.size() + 1;
    const size_t P = 36 + l2;
    ASSERT_EQ(p.size(), P + 50) << "one address: the record ends with a zero second-address length";
    EXPECT_EQ(at16(p, 0), 36);                                // offset of the MTMS text
    EXPECT_EQ(at16(p, 2), e.versioned ? 0x46 : 0);            // interface family 'F'
    EXPECT_EQ(at16(p, 4), 2);                                 // device type
    EXPECT_EQ(at16(p, 6), e.versioned ? 3 : 0);               // major version
    EXPECT_EQ(at16(p, 8), e.versioned ? 2 : 0);               // minor version
    EXPECT_EQ(at16(p, 10), e.state);                          // command-link state
    EXPECT_EQ(at32(p, 12), 0u);                               // no stream vport
    EXPECT_EQ(at16(p, 16), kLineDown);                        // stream link never started
    EXPECT_EQ(at16(p, 18), 0);                                // no password to change
    EXPECT_EQ(p[20], e.versioned ? 'P' : 0);                  // brand byte
    EXPECT_EQ(p[21], 0);
    EXPECT_EQ(at16(p, 22), 10);                               // L1
    EXPECT_EQ(textAt(p, 24, 10), "127.0.0.2");                // current address
    EXPECT_EQ(at16(p, 34), l2);                               // L2
    EXPECT_EQ(textAt(p, 36, l2), e.mtms);
    if (e.down.before_ms == 0) {
        EXPECT_EQ(at64(p, P), 0u);
    } else {
        EXPECT_GE(at64(p, P), e.down.after_ms);
        EXPECT_LE(at64(p, P), e.down.before_ms);
    }
    if (e.down.external_or != 0 && at16(p, P + 8) == e.down.external_or)
        EXPECT_EQ(at16(p, P + 8), e.down.external_or);
    else
        EXPECT_EQ(at16(p, P + 8), e.down.external) << std::hex << at16(p, P + 8);
    EXPECT_EQ(at16(p, P + 10), e.down.category) << std::hex << at16(p, P + 10);
    EXPECT_EQ(at32(p, P + 12), e.down.code) << std::hex << at32(p, P + 12);
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + P + 16, p.begin() + P + 32), std::vector<uint8_t>(16, 0))
        << "the stream link never went down";
    EXPECT_EQ(at16(p, P + 32), e.versioned ? 1 : 0);          // role
    EXPECT_EQ(at16(p, P + 34), e.versioned ? 7 : 0);          // master/slave counter
    EXPECT_EQ(at16(p, P + 36), 10);                           // L3
    EXPECT_EQ(textAt(p, P + 38, 10), "127.0.0.2");            // address slot 0
    EXPECT_EQ(at16(p, P + 48), 0);                            // L4: no second address
}

// The state-change asyncs a client gets up to and including the one that
// reports `last`; any other frame is a failure.
std::vector<HsFrame> stateChangesUntil(HsTestClient& client, uint16_t last, int timeout_ms = 20000) {
    std::vector<HsFrame> out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        HsFrame f;
        if (!client.readFrame(f, 500)) continue;
        if (f.major != kAsync || f.minor != kStateChange) {
            ADD_FAILURE() << "unexpected frame 0x" << std::hex << int(f.major) << "/0x" << int(f.minor);
            continue;
        }
        out.push_back(f);
        if (at16(f.payload, 10) == last) break;
    }
    return out;
}

std::vector<uint16_t> statesOf(const std::vector<HsFrame>& frames) {
    std::vector<uint16_t> out;
    for (const HsFrame& f : frames) out.push_back(at16(f.payload, 10));
    return out;
}

// A server whose only record is the device on 127.0.0.2 in the given framing.
void startServer(E2eServer& server, const std::string& mode) {
    server.placeDataFile("KvoNetConfig",
                         netConfig("", {std::string("127.0.0.2") + kKelOptions + " -wirl=" + wirlWord(mode)}));
    server.start({"run_kvo_only", "no_auto"});
}

class E2eStandaloneClients : public ::testing::TestWithParam<const char*> {};

// Two CIM client daemons registered while the link is down see every state
// change from the connect on: the first handshake (with the SLP query), the
// device going away (with its last-down reason) and the reconnect 20 s later
// (the slot is known: no SLP). A client that did not register sees nothing.
TEST_P(E2eStandaloneClients, CimDaemonsFollowEveryStateChangeWithTheDataRecord) {
    E2E_REQUIRE_NAMESPACES();
    signal(SIGPIPE, SIG_IGN);
    const std::string mode = GetParam();
    E2eServer server(builtE2eBinaries());
    FakeSetup setup;
    setup.mode = mode;
    const uint64_t started_ms = wallMs();
    startServer(server, mode);
    ASSERT_TRUE(server.waitReady()) << server.diagnostics();
    // No device listens yet: the first connect fails and the retry waits 20 s.
    ASSERT_TRUE(server.waitForLog("KZTVFCLT: Setting alarm to retry in 20.00 seconds")) << server.diagnostics();
    const uint32_t vport = vportOf(server, "127.0.0.2");
    ASSERT_EQ(vport, 3u) << "the first vport handed out; " << server.diagnostics();

    std::vector<std::unique_ptr<HsTestClient>> daemons;
    for (uint8_t d = 0; d < 2; ++d) {
        daemons.emplace_back(new HsTestClient(localClient(server)));
        ASSERT_TRUE(daemons.back()->connected()) << server.diagnostics();
        HsFrame reg = HsFrame::request(kRegister, kRegCimDaemon, 0);
        for (int i = 0; i < 16; ++i) reg.corr[i] = static_cast<uint8_t>(0x40 + 16 * d + i);
        ASSERT_TRUE(daemons.back()->send(reg));
        HsFrame answer;
        ASSERT_TRUE(daemons.back()->readFrame(answer, 10000)) << server.diagnostics();
        EXPECT_EQ(answer.major, kRegister);
        EXPECT_EQ(answer.minor, kRegCimDaemonAnswer);
        EXPECT_EQ(memcmp(answer.corr, reg.corr, 16), 0);
        EXPECT_EQ(answer.length, 0);
    }
    const uint64_t registered_ms = wallMs();
    HsTestClient bystander = localClient(server);
    ASSERT_TRUE(bystander.connected());
    ASSERT_TRUE(versionAnswered(bystander, 1));

    // The failed connect left its reason in the record: ECONNREFUSED in raw
    // mode, from connect itself or as the pending error of the non-blocking
    // connect; the library's socket error through the stand-in.
    DownReason refused;
    if (mode == "wirl") {
        refused = {0x2FF, 3, 0x8702, started_ms, registered_ms};
    } else {
        refused = {0x1FF, 2, 111, started_ms, registered_ms, 0x103};
    }
    const std::string kMtms = "9119-MME*10ABCDE";
    const std::string kNoMtms = "0-0*3";

    FakeHandle fake(server, setup);
    ASSERT_TRUE(fake.startNow()) << server.diagnostics();
    server.setUptimeOffset(21);
    ASSERT_TRUE(fake.waitFor(kPairLimits)) << server.diagnostics();
    for (size_t d = 0; d < daemons.size(); ++d) {
        std::vector<HsFrame> up = stateChangesUntil(*daemons[d], kLineUp);
        ASSERT_EQ(statesOf(up), (std::vector<uint16_t>{kConnecting, kSlpPending, kVersionPending, kAuthPending,
                                                       kLimitsPending, kLineUp}))
            << "daemon " << d << server.diagnostics();
        const std::string where = "first link, daemon " + std::to_string(d) + ", state ";
        expectStateChange(up[0], vport, {kConnecting, kNoMtms, false, refused}, where + "connecting");
        expectStateChange(up[1], vport, {kSlpPending, kNoMtms, false, refused}, where + "SLP");
        // The SLP reply named the machine before the version request went out.
        expectStateChange(up[2], vport, {kVersionPending, kMtms, false, refused}, where + "version");
        expectStateChange(up[3], vport, {kAuthPending, kMtms, true, refused}, where + "authentication");
        expectStateChange(up[4], vport, {kLimitsPending, kMtms, true, refused}, where + "limits");
        expectStateChange(up[5], vport, {kLineUp, kMtms, true, refused}, where + "up");
    }

    // Nothing is in flight once the first poll is answered: the device's end
    // of the connection is then an orderly close seen while reading a header.
    ASSERT_TRUE(server.waitForLog("KZTVFCLF: KelClient got a POLL response, client_id = ")) << server.diagnostics();
    const uint64_t before_kill_ms = wallMs();
    fake.stop(SIGKILL);
    DownReason closed;
    for (size_t d = 0; d < daemons.size(); ++d) {
        std::vector<HsFrame> down = stateChangesUntil(*daemons[d], kLineDown);
        ASSERT_EQ(statesOf(down), (std::vector<uint16_t>{kLineDown})) << "daemon " << d << server.diagnostics();
        if (d == 0) {
            if (mode == "wirl") {
                closed = {7, 3, 0x8703, before_kill_ms, wallMs()};
            } else {
                closed = {7, 0xFFFF, 1009, before_kill_ms, wallMs()};
            }
        }
        expectStateChange(down[0], vport, {kLineDown, kMtms, true, closed},
                          "device gone, daemon " + std::to_string(d));
    }

    ASSERT_TRUE(server.waitForLog("KZTVFCLT: Setting alarm to retry in 20.00 seconds", 2)) << server.diagnostics();
    FakeHandle again(server, setup);
    ASSERT_TRUE(again.startNow()) << server.diagnostics();
    server.setUptimeOffset(42);
    ASSERT_TRUE(again.waitFor(kPairLimits)) << server.diagnostics();
    for (size_t d = 0; d < daemons.size(); ++d) {
        std::vector<HsFrame> up = stateChangesUntil(*daemons[d], kLineUp);
        ASSERT_EQ(statesOf(up),
                  (std::vector<uint16_t>{kConnecting, kVersionPending, kAuthPending, kLimitsPending, kLineUp}))
            << "daemon " << d << server.diagnostics();
        const std::string where = "reconnect, daemon " + std::to_string(d) + ", state ";
        // The record keeps what it learned and the reason of the last drop.
        expectStateChange(up[0], vport, {kConnecting, kMtms, true, closed}, where + "connecting");
        expectStateChange(up[1], vport, {kVersionPending, kMtms, true, closed}, where + "version");
        expectStateChange(up[4], vport, {kLineUp, kMtms, true, closed}, where + "up");
    }
    std::vector<FakeFrame> second = again.frames();
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second[0].pair, kPairVersion) << "the slot is known: no SLP query";

    // Only registered daemons hear of state changes.
    EXPECT_TRUE(bystander.readAvailable(200).empty());
    EXPECT_TRUE(versionAnswered(bystander, 2));
    for (auto& daemon : daemons) EXPECT_TRUE(daemon->readAvailable(200).empty());

    server.signal(SIGTERM);
    EXPECT_EQ(SIGTERM, server.waitExit());
    again.stop(SIGTERM);
    expectNoSanitizerReport(server);
}

// One pass-through as sent, to match its reply.
struct SentRequest {
    int client = 0;
    int index = 0;
    uint16_t opcode = 0;
    uint8_t corr[16] = {};
};

// Frames a client got before its version answer came back.
bool versionAfter(HsTestClient& client, uint16_t u, std::vector<HsFrame>& others) {
    HsFrame query = HsFrame::request(0x10, 0x1D, 0x4003);
    query.u = u;
    if (!client.send(query)) return false;
    HsFrame f;
    while (client.readFrame(f, 10000)) {
        if (f.major == 0x10 && f.minor == 0x1E && f.u == u) return true;
        others.push_back(f);
    }
    return false;
}

// The test's pass-throughs use opcodes 0x02cN (client c, request N); the
// handshake also goes to target 7 with opcodes of its own.
bool isTestPassThrough(uint32_t pair) { return (pair >> 16) == kPassTarget && (pair & 0xFF00) == 0x0200; }

int passThroughsAtDevice(const FakeHandle& fake) {
    int n = 0;
    for (const FakeFrame& f : fake.frames()) n += isTestPassThrough(f.pair);
    return n;
}

// Three clients with five pass-throughs each against a device of 4 buffers:
// while the device holds its answers only 4 reach it; once it answers, every
// reply comes back once, to its sender, with its correlator and its opcode,
// and each client's requests reach the device in the order it sent them.
TEST_P(E2eStandaloneClients, PassThroughsOfSeveralClientsShareTheDeviceCredits) {
    E2E_REQUIRE_NAMESPACES();
    signal(SIGPIPE, SIG_IGN);
    const std::string mode = GetParam();
    E2eServer server(builtE2eBinaries());
    FakeSetup setup;
    setup.mode = mode;
    setup.up_buffers = 4;
    FakeHandle fake(server, setup);
    fake.startBeforeServer();
    startServer(server, mode);
    ASSERT_TRUE(server.waitReady()) << server.diagnostics();
    ASSERT_TRUE(fake.waitFor(kPairLimits)) << server.diagnostics();
    ASSERT_TRUE(server.waitForLog("=> LINE_UP(0x0)")) << server.diagnostics();
    ASSERT_TRUE(server.waitForLog("KZTVFCLT: Number of KEL buffers is 4")) << server.diagnostics();
    const uint32_t vport = vportOf(server, "127.0.0.2");
    ASSERT_NE(vport, 0u) << server.diagnostics();

    constexpr int kClients = 3;
    constexpr int kEach = 5;
    std::vector<std::unique_ptr<HsTestClient>> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back(new HsTestClient(localClient(server)));
        ASSERT_TRUE(clients.back()->connected()) << server.diagnostics();
    }
    ASSERT_TRUE(fake.command("hold"));

    std::map<uint16_t, SentRequest> by_opcode;
    for (int i = 0; i < kEach; ++i) {
        for (int c = 0; c < kClients; ++c) {
            SentRequest sent;
            sent.client = c;
            sent.index = i;
            sent.opcode = static_cast<uint16_t>(0x0200 + 0x10 * c + i);
            for (int k = 0; k < 16; ++k) sent.corr[k] = static_cast<uint8_t>(0x11 * (c + 1) + 3 * i + k);
            HsFrame request = HsFrame::request(kPassThrough, kPassThroughRequest, vport,
                                               kelRequest(kPassTarget, sent.opcode, 0x5000 + 0x10 * c + i, 4));
            request.u = 60;  // a command time-out that never runs out here
            memcpy(request.corr, sent.corr, 16);
            ASSERT_TRUE(clients[c]->send(request));
            by_opcode[sent.opcode] = sent;
        }
    }
    // A client's link handles its frames in order: once its version query is
    // answered, all its pass-throughs are with the device's link.
    std::vector<std::vector<HsFrame>> replies(kClients);
    for (int c = 0; c < kClients; ++c)
        ASSERT_TRUE(versionAfter(*clients[c], static_cast<uint16_t>(10 + c), replies[c])) << server.diagnostics();
    ASSERT_TRUE(server.waitUntil([&] { return passThroughsAtDevice(fake) >= 4; })) << server.diagnostics();
    usleep(300 * 1000);  // room for a fifth request to (wrongly) go out
    EXPECT_EQ(passThroughsAtDevice(fake), 4) << "more pass-throughs at the device than it has buffers";
    for (int c = 0; c < kClients; ++c) EXPECT_TRUE(replies[c].empty()) << "client " << c << " answered while held";

    ASSERT_TRUE(fake.command("answer"));
    ASSERT_TRUE(fake.command("release"));
    for (int c = 0; c < kClients; ++c) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (replies[c].size() < static_cast<size_t>(kEach) && std::chrono::steady_clock::now() < end) {
            HsFrame f;
            if (clients[c]->readFrame(f, 500)) replies[c].push_back(f);
        }
        EXPECT_TRUE(clients[c]->readAvailable(300).empty()) << "client " << c << " got more than its replies";
    }

    for (int c = 0; c < kClients; ++c) {
        SCOPED_TRACE("client " + std::to_string(c));
        ASSERT_EQ(replies[c].size(), static_cast<size_t>(kEach)) << server.diagnostics();
        std::map<uint16_t, int> seen;
        for (const HsFrame& f : replies[c]) {
            EXPECT_EQ(f.major, kPassThrough);
            EXPECT_NE(f.minor, kPassThroughFailure) << "failure code " << f.payloadWord(0);
            EXPECT_EQ(f.minor, kPassThroughAnswer);
            EXPECT_EQ(f.vport, vport);
            EXPECT_EQ(f.u, 60);
            ASSERT_GE(f.payload.size(), 24u + 8u);
            EXPECT_EQ(f.length, f.payload.size());
            // The device's reply: KEL header (target, response flag, opcode), then its 8 bytes.
            EXPECT_EQ(std::vector<uint8_t>(f.payload.begin(), f.payload.begin() + 4),
                      (std::vector<uint8_t>{0xDE, 0xCA, 0xFF, 0x00}));
            EXPECT_EQ(f.payload[12], 0x00);
            EXPECT_EQ(f.payload[13], 0x07);
            EXPECT_EQ(f.payload[14] & 0x40, 0x40);
            uint16_t opcode = static_cast<uint16_t>((f.payload[20] << 8) | f.payload[21]);
            auto sent = by_opcode.find(opcode);
            ASSERT_NE(sent, by_opcode.end()) << std::hex << opcode;
            EXPECT_EQ(sent->second.client, c) << "a reply went to another client";
            EXPECT_EQ(memcmp(f.corr, sent->second.corr, 16), 0) << "correlator of opcode " << std::hex << opcode;
            EXPECT_EQ(std::vector<uint8_t>(f.payload.begin() + 24, f.payload.begin() + 32),
                      (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7}));
            ++seen[opcode];
        }
        for (int i = 0; i < kEach; ++i) EXPECT_EQ(seen[static_cast<uint16_t>(0x0200 + 0x10 * c + i)], 1) << i;
    }

    // Every request reached the device once, never more than 4 at a time,
    // and each client's in the order it sent them.
    EXPECT_EQ(passThroughsAtDevice(fake), kClients * kEach);
    EXPECT_EQ(fake.maxOutstanding(kPassTarget), 4u);
    std::vector<int> next(kClients, 0);
    std::set<uint32_t> tokens;
    for (const FakeFrame& f : fake.frames()) {
        if (!isTestPassThrough(f.pair)) continue;
        uint16_t opcode = static_cast<uint16_t>(f.pair & 0xFFFF);
        auto sent = by_opcode.find(opcode);
        ASSERT_NE(sent, by_opcode.end()) << std::hex << opcode;
        EXPECT_EQ(sent->second.index, next[sent->second.client]++) << std::hex << opcode;
        // The link numbers the requests with tokens of its own.
        EXPECT_GE(f.token, 0xCA000000u) << std::hex << f.token;
        EXPECT_TRUE(tokens.insert(f.token).second) << std::hex << f.token;
    }
    EXPECT_EQ(server.countInLog("cmd timer is EXPIRED"), 0);
    EXPECT_EQ(server.countInLog("Trying to send a passthrough message in an invalid state"), 0);
    for (auto& client : clients) EXPECT_TRUE(versionAnswered(*client, 99));

    server.signal(SIGTERM);
    EXPECT_EQ(SIGTERM, server.waitExit());
    expectNoSanitizerReport(server);
}

INSTANTIATE_TEST_SUITE_P(Framing, E2eStandaloneClients, ::testing::Values("raw", "wirl"), CaseName());

}  // namespace
