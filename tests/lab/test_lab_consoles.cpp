// Two and three real consoles linked over the lab's bridge: the device vports
// of one reach the other's registrants, the registration list and its master
// ranking are one list across them, the quorum follows the links, and a
// hostile peer and a hostile client change nothing for anyone else. Every
// clock moves through the preload shim; fake devices listen inside their
// console's own network namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <thread>
#include <time.h>

#include "AgentReports.h"
#include "E2eStandaloneKit.h"
#include "FakeServiceProcessor.h"
#include "LabRunner.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Frames = std::function<bool(const HsFrame&)>;

uint32_t consoleAddress(int n) { return 0x0A4D0000u + static_cast<uint32_t>(n); }

struct Entry {
    uint32_t ip;
    int32_t sec;
    int32_t usec;
    bool operator==(const Entry& o) const { return ip == o.ip && sec == o.sec && usec == o.usec; }
};

std::ostream& operator<<(std::ostream& out, const Entry& e) {
    return out << std::hex << "{0x" << e.ip << std::dec << ", " << e.sec << ", " << e.usec << "}";
}

const Entry kNoQuorum{0xFFFFFFFF, 0, 0};

// The 12-byte entries of a master list message.
std::vector<Entry> entries(const HsFrame& f) {
    std::vector<Entry> out;
    for (size_t at = 0; at + 12 <= f.payload.size(); at += 12) {
        Entry e;
        memcpy(&e, f.payload.data() + at, 12);
        out.push_back(e);
    }
    return out;
}

bool isPvbList(const HsFrame& f) { return (f.major == 0x20 && f.minor == 0x32) || (f.major == 0xA0 && f.minor == 0x76); }
bool isScheduledPvbList(const HsFrame& f) { return f.major == 0xA0 && f.minor == 0x76; }

// One frame for each of `matches`, in whatever order they come (one frame
// serves one match), others skipped; false on time-out.
bool framesInAnyOrder(HsTestClient& c, std::vector<Frames> matches, std::vector<HsFrame>& out, int timeout_ms = 10000) {
    out.assign(matches.size(), HsFrame());
    size_t left = matches.size();
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    HsFrame f;
    while (left > 0 && std::chrono::steady_clock::now() < end) {
        if (!c.readFrame(f, 200)) continue;
        for (size_t i = 0; i < matches.size(); ++i)
            if (matches[i] && matches[i](f)) {
                out[i] = f;
                matches[i] = nullptr;
                --left;
                break;
            }
    }
    return left == 0;
}

// The next frame `match` accepts, others skipped; false on time-out.
bool nextFrame(HsTestClient& c, const Frames& match, HsFrame& out, int timeout_ms = 10000) {
    std::vector<HsFrame> got;
    if (!framesInAnyOrder(c, {match}, got, timeout_ms)) return false;
    out = got[0];
    return true;
}

// The next master list whose entries satisfy `holds`, earlier lists skipped.
bool listHolding(HsTestClient& c, const std::function<bool(const std::vector<Entry>&)>& holds, std::vector<Entry>& out,
                 int timeout_ms = 10000) {
    HsFrame f;
    while (nextFrame(c, isPvbList, f, timeout_ms)) {
        out = entries(f);
        if (holds(out)) return true;
    }
    return false;
}

// Nothing that `match` accepts arrives within the time.
bool quiet(HsTestClient& c, const Frames& match, int ms = 300) {
    HsFrame f;
    return !nextFrame(c, match, f, ms);
}

// A client of console n registered by minor 0x31 (PVB), 0x37 (EL) or 0x40
// (its own mask, answered 0x41).
HsTestClient registered(Lab& lab, int n, uint8_t minor, uint32_t ip, int32_t sec, uint32_t mask = 0) {
    HsTestClient c = lab.client(n);
    EXPECT_TRUE(c.connected());
    Bytes payload = concat({le32(ip), le32(static_cast<uint32_t>(sec)), le32(0)});
    if (minor == 0x40) payload = concat({payload, le32(mask)});
    EXPECT_TRUE(c.send(HsFrame::request(0x20, minor, 0, payload)));
    HsFrame answer;
    if (minor == 0x40) {
        EXPECT_TRUE(readAnswer(c, 0x20, 0x41, answer));
    }
    return c;
}

// The console still serves a client: a version query is answered. Every
// answered query is also one turn of its loop after the last clock step.
bool answersVersion(Lab& lab, int n) {
    HsTestClient c = lab.client(n);
    HsFrame answer;
    return c.send(HsFrame::request(0x10, 0x1D)) && readAnswer(c, 0x10, 0x1E, answer, 5000);
}

// Moves console n's clock and wakes its loop, which would otherwise look at
// its timers only when its poll next returns.
void step(Lab& lab, int n, long at) {
    lab.setUptimeOffset(n, at);
    answersVersion(lab, n);
}

bool linked(Lab& lab, int a, int b) {
    return labPeerUp(lab, a, consoleAddress(b)) && labPeerUp(lab, b, consoleAddress(a));
}

// The registration lines of console n's state dump.
std::string registrationLines(Lab& lab, int n) {
    std::istringstream dump(lab.dump(n));
    std::string line, out;
    bool in_list = false;
    while (std::getline(dump, line)) {
        if (line.find("Registration List") != std::string::npos) in_list = true;
        if (in_list && line.find("client id: ") != std::string::npos) out += line + "\n";
    }
    return out;
}

using LabConsoles = LabTestBase;

// The real boot clock the consoles' shifted clock runs on.
double realBootSeconds() {
    timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Waits (under a second) for the next real second to begin and returns it.
long startOfARealSecond() {
    double now = realBootSeconds();
    long second = static_cast<long>(now);
    if (now - static_cast<double>(second) > 0.05) {
        std::this_thread::sleep_for(std::chrono::duration<double>(static_cast<double>(second + 1) - now));
        second = static_cast<long>(realBootSeconds());
    }
    return second;
}

TEST_F(LabConsoles, TwoConsolesShareVports) {
    MAKE_LAB();
    // A is console 2 (the higher address connects), B console 1.
    const int a = 2, b = 1;
    const char* peers = "10.77.0.1\n10.77.0.2\n";
    lab_->addConsole(b, peers);
    lab_->addConsole(a, peers);
    std::unique_ptr<FakeServiceProcessor> sp, pc, late;
    lab_->inNetwork(a, [&] {
        sp.reset(new FakeServiceProcessor(2, FakeServiceProcessor::Mode::Raw, kKelPort));
        pc.reset(new FakeServiceProcessor(3, FakeServiceProcessor::Mode::Raw, kKelPort,
                                          FakeServiceProcessor::Profile::Pc));
    });
    lab_->placeDataFile(a, "KvoNetConfig",
                        std::string("VEV -mtms=LAB-0002\n") + "KEL 127.0.0.2" + kKelOptions + " -wirl=n\n" +
                            "RLQ 127.0.0.3" + kLinkTimes + " -wirl=n\n" + "KEL 127.0.0.4" + kKelOptions +
                            " -wirl=n\n");
    // A alone: its connect to B is refused, both devices come up.
    lab_->start(a);
    ASSERT_TRUE(lab_->waitReady(a));
    ASSERT_TRUE(lab_->waitForLog(a, "KZTVHSMD: HsMain connection to peer 10.77.0.1 (a4d0001) failed."));
    ASSERT_TRUE(lab_->waitForLog(a, "=> LINE_UP(0x0)", 2));
    const uint32_t sp_vport = vportInLog(lab_->log(a), "127.0.0.2");
    const uint32_t pc_vport = vportInLog(lab_->log(a), "127.0.0.3", "RLQ");
    const uint32_t late_vport = vportInLog(lab_->log(a), "127.0.0.4");
    ASSERT_NE(sp_vport, 0u);
    ASSERT_NE(pc_vport, 0u);
    ASSERT_NE(late_vport, 0u);

    lab_->start(b);
    ASSERT_TRUE(lab_->waitReady(b));
    HsTestClient vports = registered(*lab_, b, 0x40, 0x0A000001, 1, 0x208000);
    // A's next connect pass, 100 s on.
    step(*lab_, a, 100);
    ASSERT_TRUE(Lab::waitUntil([&] { return linked(*lab_, a, b); }));

    auto vportAsync = [](uint8_t minor, uint32_t vport) {
        return [minor, vport](const HsFrame& f) { return f.major == 0xA0 && f.minor == minor && f.vport == vport; };
    };
    // A announces its vports in the order its devices came up, which is theirs to choose.
    std::vector<HsFrame> ups;
    ASSERT_TRUE(framesInAnyOrder(vports, {vportAsync(0x87, sp_vport), vportAsync(0x85, pc_vport)}, ups));
    for (const HsFrame& up : ups) EXPECT_TRUE(up.payload.empty());
    std::vector<LabPeerState> ips = labGlobalIps(*lab_, b);
    ASSERT_EQ(ips.size(), 2u);
    EXPECT_EQ(ips[1].address, consoleAddress(a));
    EXPECT_EQ(ips[1].state, 0);
    EXPECT_EQ(ips[1].mtms, "LAB-0002");
    EXPECT_EQ(ips[1].kvo, "KVO v3 r2 0002");
    EXPECT_EQ(ips[1].udr, "1.4.2");
    EXPECT_EQ(ips[1].traz, "2.0.2");

    // A device of A that comes up after the link is not announced to B.
    lab_->inNetwork(a, [&] { late.reset(new FakeServiceProcessor(4, FakeServiceProcessor::Mode::Raw, kKelPort)); });
    late->script([](SpScript& s) {
        s.serial = "10LATE4";  // a box of its own, not a second address of the first
        s.version_serial = "10LATE4";
    });
    step(*lab_, a, 125);
    ASSERT_TRUE(lab_->waitForLog(a, "=> LINE_UP(0x0)", 3));
    ASSERT_TRUE(lab_->waitForLog(a, "KZTVGLCD: LOCAL_VPORT_UP_KEL client = ", 2));
    ASSERT_TRUE(answersVersion(*lab_, b));
    EXPECT_TRUE(quiet(vports, vportAsync(0x87, late_vport)));
    EXPECT_EQ(lab_->countInLog(b, "KZTVGLCD: REMOTE_VPORT_UP_KEL client = "), 1);

    // A killed: B withdraws A's vports and tells the peer state.
    lab_->signal(a, SIGKILL);
    // B withdraws them in the order they came.
    std::vector<HsFrame> downs;
    ASSERT_TRUE(framesInAnyOrder(vports, {vportAsync(0x88, sp_vport), vportAsync(0x86, pc_vport)}, downs));
    HsFrame f;
    ASSERT_TRUE(nextFrame(vports, [](const HsFrame& g) { return g.major == 0xA0 && g.minor == 0x96; }, f));
    ASSERT_EQ(f.payload.size(), 100u);
    EXPECT_EQ(f.payload[0], 1);
    uint32_t address = 0;
    memcpy(&address, f.payload.data() + 1, 4);
    EXPECT_EQ(address, consoleAddress(a));
    EXPECT_TRUE(quiet(vports, vportAsync(0x88, late_vport)));
    ips = labGlobalIps(*lab_, b);
    ASSERT_EQ(ips.size(), 2u);
    EXPECT_EQ(ips[1].state, 1);
    // B's record waits for A again: a new A links without B connecting anywhere.
    lab_->restart(a);
    ASSERT_TRUE(lab_->waitReady(a));
    ASSERT_TRUE(Lab::waitUntil([&] { return linked(*lab_, a, b); }));
    EXPECT_EQ(lab_->countInLog(b, "KZTVHSMD: HsMain Global Peer CONNECTION_PENDING"), 0);
    EXPECT_EQ(lab_->countInLog(b, "KZTVGLPD: GlobalPeer::acceptConnection from 0xa4d0002."), 2);
}

TEST_F(LabConsoles, TwoConsolesShareRegistrations) {
    MAKE_LAB();
    const int a = 1, b = 2;
    const char* peers = "10.77.0.1\n10.77.0.2\n";
    lab_->addConsole(a, peers);
    lab_->addConsole(b, peers);
    lab_->start(a);
    ASSERT_TRUE(lab_->waitReady(a));
    lab_->start(b);
    ASSERT_TRUE(lab_->waitReady(b));
    ASSERT_TRUE(Lab::waitUntil([&] { return linked(*lab_, a, b); }));
    // The list updates each console schedules 15 s after the other's MTMS go out first.
    for (int n : {a, b}) step(*lab_, n, 16);
    for (int n : {a, b})
        ASSERT_TRUE(lab_->waitForLog(n, "KZTVGLCD: Sending out a local HS_PVB_MASTER reglist update."));

    const Entry on_a{0x0A000001, 5, 0}, on_b{0x0A000002, 3, 0};
    std::vector<Entry> list;
    HsTestClient cand_a = registered(*lab_, a, 0x31, on_a.ip, on_a.sec);
    ASSERT_TRUE(listHolding(cand_a, [&](const std::vector<Entry>& l) { return l == std::vector<Entry>{on_a}; }, list));
    // B has A's record before its own candidate registers.
    ASSERT_TRUE(Lab::waitUntil([&] { return registrationLines(*lab_, b).find("0x00003833") != std::string::npos; }));
    HsTestClient cand_b = registered(*lab_, b, 0x31, on_b.ip, on_b.sec);
    const std::vector<Entry> both{on_b, on_a};
    for (HsTestClient* c : {&cand_a, &cand_b}) {
        ASSERT_TRUE(listHolding(*c, [](const std::vector<Entry>& l) { return l.size() == 2; }, list));
        EXPECT_EQ(list, both);
    }

    // A's client address asking for a master on B.
    HsTestClient dup = registered(*lab_, b, 0x31, on_a.ip, 9);
    HsFrame f;
    ASSERT_TRUE(readAnswer(dup, 0x20, 0x33, f));
    EXPECT_EQ(f.payloadWord(0), 1008u);

    // A registration message from A for B's EL registrations only.
    // Each EL registration is known once its own list has come back.
    auto isElList = [](const HsFrame& g) { return g.major == 0x20 && g.minor == 0x38; };
    HsTestClient el_b = registered(*lab_, b, 0x37, 0x0A000003, 7);
    ASSERT_TRUE(nextFrame(el_b, isElList, f));
    HsTestClient el_a = registered(*lab_, a, 0x37, 0x0A000004, 8);
    ASSERT_TRUE(nextFrame(el_a, isElList, f));
    HsTestClient sender = lab_->client(a);
    const Bytes body = concat({le32(0x80), le32(consoleAddress(b)), le32(0xC0FFEE)});
    HsFrame request = HsFrame::request(0x20, 0x4C, 0, body);
    for (int i = 0; i < 16; ++i) request.corr[i] = static_cast<uint8_t>(0x60 + i);
    ASSERT_TRUE(sender.send(request));
    ASSERT_TRUE(readAnswer(sender, 0x20, 0x4D, f));
    EXPECT_EQ(memcmp(f.corr, request.corr, 16), 0);
    auto isRequest = [](const HsFrame& g) { return g.major == 0x20 && g.minor == 0x4C; };
    ASSERT_TRUE(nextFrame(el_b, isRequest, f));
    EXPECT_EQ(f.payload, body);
    for (HsTestClient* c : {&el_a, &cand_a, &cand_b}) EXPECT_TRUE(quiet(*c, isRequest));

    // A client of B with two records leaves: A removes each of them once.
    HsTestClient leaver = lab_->client(b);
    const Entry first{0x0A000005, 4, 0}, second{0x0A000006, 4, 5};
    for (const Entry& e : {first, second})
        ASSERT_TRUE(leaver.send(HsFrame::request(
            0x20, 0x31, 0, concat({le32(e.ip), le32(static_cast<uint32_t>(e.sec)), le32(static_cast<uint32_t>(e.usec))}))));
    ASSERT_TRUE(listHolding(cand_a, [](const std::vector<Entry>& l) { return l.size() == 4; }, list));
    EXPECT_EQ(list, (std::vector<Entry>{on_b, first, second, on_a}));
    const std::string down = "KZTVGLCD: remoteRegDown for hs_address = a4d0002, client_id = ";
    int downs = lab_->countInLog(a, down);
    leaver.close();
    HsFrame next;
    ASSERT_TRUE(nextFrame(cand_a, isPvbList, next));
    EXPECT_EQ(entries(next), both);
    ASSERT_TRUE(lab_->waitForLog(a, down, downs + 2));
    ASSERT_TRUE(answersVersion(*lab_, b));
    ASSERT_TRUE(answersVersion(*lab_, a));
    EXPECT_EQ(lab_->countInLog(a, down), downs + 2);
}

TEST_F(LabConsoles, ThreeConsolesQuorum) {
    MAKE_LAB();
    const char* peers = "10.77.0.1\n10.77.0.2\n10.77.0.3\n";
    for (int n : {1, 2, 3}) lab_->addConsole(n, peers);
    for (int n : {1, 2, 3}) {
        lab_->start(n);
        ASSERT_TRUE(lab_->waitReady(n));
    }
    ASSERT_TRUE(Lab::waitUntil([&] { return linked(*lab_, 1, 2) && linked(*lab_, 1, 3) && linked(*lab_, 2, 3); }));
    // One candidate per console (REG_PVB holds 0x800); console 1's ranks first.
    const Entry c1{0x0A000011, 1, 0}, c2{0x0A000012, 2, 0}, c3{0x0A000013, 3, 0};
    HsTestClient cand1 = registered(*lab_, 1, 0x31, c1.ip, c1.sec);
    HsTestClient cand2 = registered(*lab_, 2, 0x31, c2.ip, c2.sec);
    HsTestClient cand3 = registered(*lab_, 3, 0x31, c3.ip, c3.sec);
    std::vector<Entry> list;
    ASSERT_TRUE(listHolding(cand1, [](const std::vector<Entry>& l) { return l.size() == 3; }, list));
    long clock = 16;
    for (int n : {1, 2, 3}) step(*lab_, n, clock);
    HsFrame f;
    ASSERT_TRUE(nextFrame(cand1, isScheduledPvbList, f));
    EXPECT_EQ(entries(f), (std::vector<Entry>{c1, c2, c3}));
    EXPECT_GE(lab_->countInLog(1, "KZTVGLCD: quorumCheck() 3/3 KVOs, there is a quorum."), 1);

    // Two of three: still a quorum. Console 1's list update is due 15 s after
    // the end of its peer-down work, so the clock moves only after that.
    const std::string ended = "KZTVGLCD: endQuorumModification(), quorum mod has ended.";
    int ends = lab_->countInLog(1, ended);
    lab_->signal(3, SIGKILL);
    ASSERT_TRUE(lab_->waitForLog(1, ended, ends + 1));
    EXPECT_EQ(lab_->countInLog(1, "KZTVGLCD: globalPeerDown() Peer Connection from ip_address = 10.77.0.3 (a4d0003) went down."), 1);
    EXPECT_GE(lab_->countInLog(1, "KZTVGLCD: quorumCheck() 2/3 KVOs, there is a quorum."), 1);
    clock += 16;
    step(*lab_, 1, clock);
    ASSERT_TRUE(nextFrame(cand1, isScheduledPvbList, f));
    EXPECT_EQ(entries(f), (std::vector<Entry>{c1, c2}));
    EXPECT_EQ(lab_->countInLog(1, "KZTVGLCD: insertNoQuorum() PVB NO QUORUM record inserted."), 0);

    // One of three: the no-quorum record, and 15 s later (not 14) the list with its prefix.
    // The console's clock is the real boot clock plus the offset, in whole
    // seconds, so the 14 s step proves something only while the real second in
    // which the peer went down still runs: start just after a second begins.
    HsTestClient probe = lab_->client(1);
    ends = lab_->countInLog(1, ended);
    const long down_second = startOfARealSecond();
    lab_->signal(2, SIGKILL);
    ASSERT_TRUE(lab_->waitForLog(1, ended, ends + 1));
    ASSERT_EQ(lab_->countInLog(1, "KZTVGLCD: insertNoQuorum() PVB NO QUORUM record inserted."), 1);
    lab_->setUptimeOffset(1, clock + 14);
    // Two answers on one connection: a whole turn, timers included, ran at 14 s.
    ASSERT_TRUE(versionAnswered(probe, 1));
    ASSERT_TRUE(versionAnswered(probe, 2));
    HsFrame early_list;
    bool early = nextFrame(cand1, isPvbList, early_list, 100);
    if (realBootSeconds() < down_second + 1) {
        EXPECT_FALSE(early);
    } else {
        printf("the 14 s check outlasted the real second of the peer's end; not judged\n");
    }
    EXPECT_GE(lab_->countInLog(1, "KZTVGLCD: quorumCheck() 1/3 KVOs, there is no quorum."), 1);
    clock += 15;
    step(*lab_, 1, clock);
    if (early)
        f = early_list;
    else
        ASSERT_TRUE(nextFrame(cand1, isScheduledPvbList, f));
    EXPECT_EQ(entries(f), (std::vector<Entry>{kNoQuorum, c1}));

    // Console 2 back: console 1 withdraws its no-quorum record; console 2 is told
    // the withdrawal of a record it never had and never gets the record itself.
    lab_->restart(2);
    ASSERT_TRUE(lab_->waitReady(2));
    ASSERT_TRUE(Lab::waitUntil([&] { return linked(*lab_, 1, 2); }));
    ASSERT_TRUE(lab_->waitForLog(1, "KZTVGLCD: removeNoQuorum() PVB NO QUORUM record removed."));
    ASSERT_TRUE(lab_->waitForLog(2, "KZTVGLCD: ClientNotFoundException in remoteRegDown"));
    HsTestClient again = registered(*lab_, 2, 0x31, c2.ip, c2.sec);
    ASSERT_TRUE(listHolding(again, [](const std::vector<Entry>& l) { return l.size() == 2; }, list));
    clock += 16;
    for (int n : {1, 2}) step(*lab_, n, clock);
    for (HsTestClient* c : {&cand1, &again}) {
        ASSERT_TRUE(nextFrame(*c, isScheduledPvbList, f));
        EXPECT_EQ(entries(f), (std::vector<Entry>{c1, c2}));
    }
    EXPECT_EQ(registrationLines(*lab_, 2).find("reg_mask: 0x00000000"), std::string::npos);
}

TEST_F(LabConsoles, AHostilePeerAndAHostileClient) {
    MAKE_LAB();
    // Console 1 linked to console 2 (the third console of the fake's 0x4C) and
    // to a fake peer at 10.77.0.60.
    const char* peers = "10.77.0.1\n10.77.0.2\n10.77.0.60\n";
    lab_->addBridgeAddress("10.77.0.60/24");
    lab_->addConsole(1, peers);
    lab_->addConsole(2, peers);
    lab_->start(1);
    ASSERT_TRUE(lab_->waitReady(1));
    lab_->start(2);
    ASSERT_TRUE(lab_->waitReady(2));
    ASSERT_TRUE(Lab::waitUntil([&] { return linked(*lab_, 1, 2); }));
    HsFrame f;
    auto isElList = [](const HsFrame& g) { return g.major == 0x20 && g.minor == 0x38; };
    HsTestClient served = registered(*lab_, 1, 0x37, 0x0A000021, 7);
    ASSERT_TRUE(nextFrame(served, isElList, f));
    HsTestClient watched = registered(*lab_, 1, 0x40, 0x0A000022, 8, 0x4);
    HsTestClient el_2 = registered(*lab_, 2, 0x37, 0x0A000023, 9);
    ASSERT_TRUE(nextFrame(el_2, isElList, f));
    const std::string before = registrationLines(*lab_, 1);
    ASSERT_NE(before.find("reg_mask: 0x00000004"), std::string::npos) << before;
    ASSERT_NE(before.find("reg_mask: 0x00000d94"), std::string::npos) << before;

    std::mt19937 rng(1);  // its agent reports include a service processor of management type 2
    const uint32_t own = consoleAddress(1);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        FakePeer fake = lab_->linkFake(1, "10.77.0.60");
        // A registration message for the third console is refused, never relayed.
        ASSERT_TRUE(fake.send(PeerFrame::synch(17, 0x20, 0x4C, 40 + round, 5,
                                               concat({le32(0x80), le32(consoleAddress(2)), le32(1)}))));
        PeerFrame answer;
        bool refused = false;
        while (!refused && fake.readFrame(answer, 5000)) refused = answer.hs.minor == 0x4E;
        ASSERT_TRUE(refused);
        EXPECT_EQ(answer.hs.major, 0x20);
        EXPECT_EQ(answer.trailerType(), 18);
        EXPECT_EQ(answer.seq(), static_cast<uint32_t>(40 + round));
        EXPECT_EQ(answer.hs.payloadWord(0), 1016u);
        // Registrations naming this console, short and foreign withdrawals, an empty RLD.
        fake.send(PeerFrame::async(0x78, 0, regRecord(own, 99, 0x0B000001, 1, 0, 0xFFFFFFFF)));
        for (uint32_t id = 1; id < 40; ++id) fake.send(PeerFrame::async(0x79, 0, regRecord(own, id, 0, 0, 0, 0)));
        fake.send(PeerFrame::async(0x79, 0, Bytes(20, 0)));
        fake.send(PeerFrame::async(0x79, 0, {}));
        fake.send(PeerFrame::async(0x71, 0, {}));
        fake.send(PeerFrame::async(0x95, 0, Bytes(300, 'Q')));  // no NUL
        // Random opcodes, lengths, bytes and trailers (types 17..19 among them).
        for (int i = 0; i < 300; ++i) {
            PeerFrame g;
            g.hs.major = static_cast<uint8_t>(rng());
            g.hs.minor = static_cast<uint8_t>(rng());
            g.hs.vport = rng();
            g.hs.payload.resize(rng() % 64);
            for (uint8_t& b : g.hs.payload) b = static_cast<uint8_t>(rng());
            g.has_trailer = rng() % 8 != 0;
            for (uint8_t& b : g.trailer) b = static_cast<uint8_t>(rng());
            if (i % 3 == 0) g.trailer[0] = static_cast<uint8_t>(17 + rng() % 3);
            if (!fake.send(g)) break;
        }
        // A truncated frame, then the link goes.
        Bytes cut = PeerFrame::async(0x80, 0, Bytes(500, 'M')).encode();
        cut.resize(200);
        fake.sendBytes(cut);
        fake.reset();
        ASSERT_TRUE(Lab::waitUntil([&] { return !labPeerUp(*lab_, 1, 0x0A4D003C); }));
    }

    // A local client's random frames: registrations, device commands, virtual
    // serial and agent reports, then a frame cut short.
    {
        HsTestClient hostile = lab_->client(1);
        const uint8_t majors[] = {0x20, 0x50, 0x90, 0xA0};
        for (int i = 0; i < 400; ++i) {
            uint8_t major = majors[rng() % 4];
            uint8_t minor = major == 0xA0 ? 0xEE : static_cast<uint8_t>(major == 0x90 ? rng() % 12 : (major == 0x50 ? 0x60 : 0x30) + rng() % 32);
            Bytes payload(rng() % 5 == 0 ? rng() % 2000 : rng() % 48);
            for (uint8_t& b : payload) b = static_cast<uint8_t>(rng());
            if (major == 0xA0 && rng() % 2 == 0) {
                // An agent report's head with small codes and lengths that need not fit. Reports
                // about peer consoles (types 4 and 5) are left out: the agent is trusted with the
                // peer list and the own address, so they would change them as they should.
                uint32_t ip = rng() % 2 ? consoleAddress(1 + rng() % 4) : 0x7F000000u + rng() % 8;
                Bytes head = agentReportHead(static_cast<uint8_t>(rng() % 4), static_cast<uint8_t>(rng() % 4),
                                             static_cast<uint8_t>(rng() % 3), static_cast<uint8_t>(rng() % 3), ip,
                                             rng() % 2 ? ip + 1 : 0, rng() % 40, rng() % 40, rng() % 40);
                payload.insert(payload.begin(), head.begin(), head.end());
            }
            if (major == 0x20 && payload.size() >= 8 && rng() % 2 == 0) {
                // Now and then a plausible mask and console address.
                uint32_t mask = 1u << (rng() % 22), console = consoleAddress(1 + rng() % 3);
                memcpy(payload.data(), &mask, 4);
                memcpy(payload.data() + 4, &console, 4);
            }
            HsFrame g = HsFrame::request(major, minor, rng() % 4 == 0 ? rng() : rng() % 8, payload);
            g.u = static_cast<uint16_t>(rng() % 3);
            if (!hostile.send(g)) break;
            drainOpen(hostile.fd());
        }
        // Every frame taken (a close with answers unread would reset the rest away).
        EXPECT_TRUE(versionAnswered(hostile, 0x5151));
        Bytes cut = HsFrame::request(0x50, 0x60, 1, Bytes(400, 0x11)).encode();
        cut.resize(100);
        hostile.sendBytes(cut);
    }
    ASSERT_TRUE(answersVersion(*lab_, 1));
    EXPECT_TRUE(quiet(el_2, [](const HsFrame& g) { return g.major == 0x20 && g.minor == 0x4C && g.payloadWord(2) == 1; }));
    // The registrations are this console's own again, and its clients are served.
    ASSERT_TRUE(Lab::waitUntil([&] { return registrationLines(*lab_, 1) == before; })) << registrationLines(*lab_, 1);
    for (HsTestClient* c : {&served, &watched}) EXPECT_TRUE(versionAnswered(*c, 0x77));
    const Bytes body = concat({le32(0x4), le32(own), le32(0xBEEF)});
    HsTestClient sender = lab_->client(1);
    ASSERT_TRUE(sender.send(HsFrame::request(0x20, 0x4C, 0, body)));
    ASSERT_TRUE(readAnswer(sender, 0x20, 0x4D, f));
    ASSERT_TRUE(nextFrame(watched, [&](const HsFrame& g) { return g.minor == 0x4C && g.payload == body; }, f));
    ASSERT_TRUE(answersVersion(*lab_, 2));
}

}  // namespace
