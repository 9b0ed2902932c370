// The virtual SLIP network: the address plan and its pinned addresses, the
// helper command, frames from the console's IP stack read on the real
// pseudo-terminal and frames from the partitions written to it.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "CaseName.h"
#include "VserialTestKit.h"

namespace {

constexpr uint32_t GATEWAY = 0x0AFD0001;
constexpr uint32_t FIRST = 0x0AFD0002;

std::string dumpOf(ClientManager& cm) {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    cm.dumpState(out);
    // open_memstream guarantees text and size only after a flush or close, so the string is built
    // after fclose. The buffer then belongs to the caller, who frees it.
    fclose(out);
    std::string s(text, size);
    free(text);
    return s;
}

// Finds the first occurrence of the field name followed by ": 0x" and parses the hex digits after
// it. A missing field gives 0xDEADBEEF and not 0, because 0 is a value some plans expect and would
// hide the absence.
uint32_t dumpWord(const std::string& dump, const std::string& field) {
    size_t at = dump.find(field + ": 0x");
    if (at == std::string::npos) return 0xDEADBEEF;
    // The 4 skips the characters ": 0x"; strtoul stops by itself at the first character that is
    // not a hex digit.
    return static_cast<uint32_t>(strtoul(dump.c_str() + at + field.size() + 4, nullptr, 16));
}

// A file that cannot be opened gives an empty list, so a helper that never ran shows up as a
// failed comparison.
std::vector<std::string> linesOf(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

class SlipTest : public SessionTest {
protected:
    // An open SLIP session (owner client_) and its address.
    uint32_t openSlip(uint16_t partition, uint16_t session_id) {
        // open() only sends the request; settle() lets the confirmation through. Without it the
        // session exists and has an address but does not count as open, which the drop tests use
        // on purpose.
        open(client_, partition, session_id, SLIP_PROTOCOL);
        settle();
        const VserialConnectionNode* s = session(partition, session_id);
        return s != nullptr ? s->ipv4_address : 0;
    }
    // Filters the recorded commands down to data writes, so the commands that opened the sessions
    // are not counted. The list is rebuilt on each call, which lets pumpUntil poll it.
    std::vector<SpFrame> writes() {
        std::vector<SpFrame> out;
        for (const SpFrame& f : commands())
            if (f.pair() == PAIR_WRITE) out.push_back(f);
        return out;
    }
    // A partition frame, as the stream link hands it over.
    void fromPartition(uint16_t partition, uint16_t session_id, const Bytes& data) {
        dataFromPartition(partition, session_id, static_cast<uint16_t>(data.size()), data);
    }
};

// ---- The address plan ----

struct PlanCase {
    const char* name;
    uint32_t network;
    uint8_t prefix;
    uint32_t lower, upper;  // 0, 0: no address at all
    uint32_t first;         // first dynamic address; 0: none
    uint32_t last;          // last dynamic address (checked by taking them all); 0: not checked
};

// In Slash24 the gateway is .1, the range runs from .2 to .254 (one below broadcast .255), and the
// last dynamic address is .253: the top of the range is never given out dynamically. Slash30 shows
// the effect at its smallest: .6 is both lower and upper, so the range holds one address and a
// dynamic open still fails. Slash16 leaves last at 0, since reaching it would take about 65,000
// opens.
const PlanCase kPlans[] = {
    {"Slash16", 0x0AFD0000, 16, 0x0AFD0002, 0x0AFDFFFE, 0x0AFD0002, 0},
    {"Slash24", 0x0AFD0100, 24, 0x0AFD0102, 0x0AFD01FE, 0x0AFD0102, 0x0AFD01FD},
    {"Slash30", 0x0AFD0004, 30, 0x0AFD0006, 0x0AFD0006, 0, 0},
    {"Slash31", 0x0AFD0004, 31, 0, 0, 0, 0},
    {"Slash32", 0x0AFD0004, 32, 0, 0, 0, 0},
    {"Prefix0", 0x0AFD0000, 0, 0, 0, 0, 0},
};

class PlanTest : public SlipTest, public ::testing::WithParamInterface<PlanCase> {};

TEST_P(PlanTest, GivesItsRange) {
    const PlanCase& c = GetParam();
    stream_ = addRecordingStream();
    end_ = End::Recording;
    manager().initializeVirtualSlipDaemon(576, c.network, c.prefix);
    std::string dump = dumpOf(manager());
    // The gateway is network plus one even in the rows that have no usable range.
    EXPECT_EQ(dumpWord(dump, "        m_slip_ip_gateway"), c.network + 1);
    EXPECT_EQ(dumpWord(dump, "    m_slip_ip_range_lower"), c.lower);
    EXPECT_EQ(dumpWord(dump, "    m_slip_ip_range_upper"), c.upper);
    uint16_t partition = 1;
    open(client_, partition, 1, SLIP_PROTOCOL);
    settle();
    // The code field has two meanings: the assigned address in an open response, the reason 1014
    // in a failure. The minor has to be checked along with it.
    EXPECT_EQ(last(client_).minor(), c.first != 0 ? VSERIAL_OPEN_RESPONSE : VSERIAL_OPEN_FAILURE);
    EXPECT_EQ(last(client_).code(), c.first != 0 ? c.first : 1014u);
    if (c.last == 0) return;
    uint32_t got = 0;
    // Takes one address per partition until an open is refused. In Slash24 partitions 1 to 252
    // receive .2 to .253 and partition 253 is turned away, so got keeps the last address granted.
    // The loop ends only because the plan runs out.
    for (;;) {
        open(client_, ++partition, 1, SLIP_PROTOCOL);
        settle();
        if (last(client_).minor() != VSERIAL_OPEN_RESPONSE) break;
        got = last(client_).code();
    }
    EXPECT_EQ(got, c.last);
    EXPECT_EQ(last(client_).code(), 1014u);
}

INSTANTIATE_TEST_SUITE_P(Networks, PlanTest, ::testing::ValuesIn(kPlans), CaseName());

TEST_F(SlipTest, TheQueryAnswersTheNetwork) {
    bringUpSlip();
    Message* q = vserialRequest(QUERY_VSLIPD_REQUEST, 0, Bytes(), 0x31);
    // The query travels under its own major, so the one set by the request builder is replaced.
    q->hsGetHdrPtr()->major = HS_QUERY;
    // The answer is written into the request message itself, which is then sent back; this is how
    // the correlator 0x31 returns to the client.
    manager().buildQueryVSLIPResponse(q);
    client_->sendMessage(q);
    const ReceivedMessage& a = last(client_);
    EXPECT_EQ(a.major(), HS_QUERY);
    EXPECT_EQ(a.minor(), QUERY_VSLIPD_RESPONSE);
    EXPECT_EQ(host16(a.header, 6), 16u);
    EXPECT_EQ(a.correlator(), corrOf(0x31));
    // Four words in order: gateway, netmask, network, prefix length. The 16 in the last word is
    // the prefix, unrelated to the 16 payload bytes checked above.
    ASSERT_EQ(a.payload.size(), 16u);
    EXPECT_EQ(host32(a.payload, 0), 0x0AFD0001u);
    EXPECT_EQ(host32(a.payload, 4), 0xFFFF0000u);
    EXPECT_EQ(host32(a.payload, 8), 0x0AFD0000u);
    EXPECT_EQ(host32(a.payload, 12), 16u);
}

// ---- Pinned addresses ----

struct PinCase {
    const char* name;
    const char* config;
    uint32_t session_3_1;  // what an open of (3,1) gets
    uint32_t session_4_1;  // and of (4,1) after it; 0: not opened
    const char* trace;     // a line the reader writes; "" none
};

const PinCase kPins[] = {
    {"Pinned", "IP 127.0.0.5 3 1 10.253.0.9\n", 0x0AFD0009, 0, ""},
    {"UnknownHost", "IP 127.0.0.6 3 1 10.253.0.9\n", FIRST, 0,
     "KZTVCMLD: parseKvoVSLIPConfig() invalid hostname: '127.0.0.6'"},
    {"OutOfRange", "IP 127.0.0.5 3 1 10.254.0.9\n", FIRST, 0,
     "KZTVCMLD: parseKvoVSLIPConfig() invalid ipaddr: lower=0xafd0002 ip=0xafe0009 upper=0xafdfffe"},
    {"FourWords", "IP 127.0.0.5 3 1\n", FIRST, 0, "KZTVCMLD: parseKvoVSLIPConfig() invalid ipaddress: ''"},
    {"BadOctet", "IP 127.0.0.5 3 1 10.253.0.300\n", FIRST, 0,
     "KZTVCMLD: parseKvoVSLIPConfig() invalid ipaddress: '10.253.0.300'"},
    {"AnotherKeyword", "IQ 127.0.0.5 3 1 10.253.0.9\n", FIRST, 0,
     "KZTVCMLD: parseKvoVSLIPConfig() - unrecognized keystr 'IQ'"},
    {"OneAddressPinnedTwice", "IP 127.0.0.5 3 1 10.253.0.9\nIP 127.0.0.5 4 1 10.253.0.9\n", FIRST, 0x0AFD0009, ""},
};

class PinTest : public SlipTest, public ::testing::WithParamInterface<PinCase> {};

TEST_P(PinTest, ReadsTheLine) {
    const PinCase& c = GetParam();
    // The order matters: the host must be in the connection list and the file on disk before
    // bringUpSlip, which reads the lines and looks each host up. The trace capture also starts
    // before it, or the reader's messages would be missed.
    KelConnectionRecord* r = new KelConnectionRecord("127.0.0.5");
    r->stream_vport = STREAM_VPORT;
    HsMain::s_kelConnectList.push_back(r);
    writeFile(dir_.file("KvoVSLIPConfig"), c.config);
    stream_ = addRecordingStream();
    end_ = End::Recording;
    TraceCapture trace;
    bringUpSlip();
    // A row without a trace only skips this check; it does not demand that the reader stay silent.
    if (*c.trace != '\0') {
        EXPECT_TRUE(trace.contains(c.trace)) << trace.text();
    }
    open(client_, 3, 1, SLIP_PROTOCOL);
    settle();
    EXPECT_EQ(last(client_).code(), c.session_3_1);
    if (c.session_4_1 != 0) {
        open(client_, 4, 1, SLIP_PROTOCOL);
        settle();
        EXPECT_EQ(last(client_).code(), c.session_4_1);
    }
}

INSTANTIATE_TEST_SUITE_P(KvoVSLIPConfig, PinTest, ::testing::ValuesIn(kPins), CaseName());

TEST_F(SlipTest, APinnedAddressIsNeverHandedOutDynamically) {
    KelConnectionRecord* r = new KelConnectionRecord("127.0.0.5");
    r->stream_vport = STREAM_VPORT;
    HsMain::s_kelConnectList.push_back(r);
    writeFile(dir_.file("KvoVSLIPConfig"), "IP 127.0.0.5 3 1 10.253.0.9\n");
    stream_ = addRecordingStream();
    bringUpSlip(NET, 28);  // dynamic 10.253.0.2 to 10.253.0.13
    std::set<uint32_t> given;
    // Twenty partitions ask, none of them the pinned (3,1). The /28 has 12 dynamic addresses, .2
    // to .13, and .9 is reserved, so 11 opens succeed and the other nine are refused, the last one
    // included.
    for (uint16_t p = 10; p < 30; ++p) {
        open(client_, p, 1, SLIP_PROTOCOL);
        settle();
        if (last(client_).minor() == VSERIAL_OPEN_RESPONSE) given.insert(last(client_).code());
    }
    EXPECT_EQ(given.size(), 11u);
    EXPECT_EQ(given.count(0x0AFD0009), 0u);
    EXPECT_EQ(last(client_).code(), 1014u);
}

// ---- The helper ----

TEST_F(SlipTest, TheHelperGetsTheSlaveGatewayNetmaskAndMtu) {
    bringUpSlip();
    std::vector<std::string> argv = linesOf(helper_->record);
    std::string slave = manager().getSlipInterface().getSlaveName();
    // rfind with start position 0 can match only at the beginning, which makes this a prefix test.
    EXPECT_EQ(slave.rfind("/dev/pts/", 0), 0u) << slave;
    EXPECT_EQ(argv, (std::vector<std::string>{helper_->script, "slipup", slave, "10.253.0.1", "255.255.0.0", "576"}));
    // With nobody on the slave side the network stays up.
    pump(3);
    // On Linux a pty master can report a hang-up while no process holds the slave. Three turns of
    // the loop must not make the interface close its descriptor over that.
    EXPECT_NE(manager().getSlipInterface().getFd(), -1);
}

TEST_F(SlipTest, AMissingHelperLeavesTheNetworkToItsAddresses) {
    // The path has to be changed before bringUpSlip, which starts the helper.
    hsTestSettings().ostrand_helper_path = dir_.file("no-such-helper");
    bringUpSlip();
    EXPECT_NE(manager().getSlipInterface().getFd(), -1);
    // Asks the address plan directly, with no session opened: addresses are handed out whether or
    // not the helper could run.
    EXPECT_EQ(manager().getNextAvailableVSLIPAddress(ClientManager::getVserialNodeKey(3, 1, 1)), FIRST);
}

// Runs the real helper through the shell and returns its exit code and output. Arguments are put
// in single quotes, so none may contain one. A helper ended by a signal gives -1, which no exit
// code can equal.
std::pair<int, std::string> runHelper(const std::vector<std::string>& args) {
    std::string command = std::string(HS_OSTRAND_HELPER);
    for (const std::string& a : args) command += " '" + a + "'";
    // popen reads standard output only; the error messages the tests look for need this
    // redirection.
    command += " 2>&1";
    FILE* p = popen(command.c_str(), "r");
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
    int status = pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(OstrandHelper, FailsNamingTheStepOnAKernelWithoutSlip) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    // The slave cannot be opened until the pty is unlocked, so this comes before the helper is
    // given its name.
    ASSERT_EQ(unlockpt(master), 0);
    // ptsname returns a static buffer that a later call may overwrite, hence the copy. The master
    // stays open until both runs are over, because the slave device lasts only as long as it does.
    std::string slave = ptsname(master);
    auto result = runHelper({"slipup", slave, "10.253.0.1", "255.255.0.0", "576"});
    if (result.first == 0) {
        close(master);
        GTEST_SKIP() << "this kernel has SLIP; the namespace test covers it";
    }
    EXPECT_EQ(result.first, 1);
    EXPECT_NE(result.second.find("N_SLIP"), std::string::npos) << result.second;
    // Two arguments short: the helper must answer with its usage and the same exit code 1.
    auto bad = runHelper({"slipup", slave, "10.253.0.1"});
    EXPECT_EQ(bad.first, 1);
    EXPECT_NE(bad.second.find("usage"), std::string::npos);
    close(master);
}

// unshare creates a user and a network namespace in which the caller is mapped to root and may
// configure interfaces. Python opens a pty, runs the helper on the slave, and lists the addresses
// only if the helper returned 0. It keeps both pty ends open meanwhile, since a SLIP interface
// goes away with its terminal.
TEST(OstrandHelper, BringsUpARealInterfaceInAPrivateNamespace) {
    // Only where the kernel has SLIP, and never on the host's own network.
    std::string script = std::string("exec unshare --net --map-root-user sh -c '") +
                         "python3 -c \"import os,pty,subprocess,sys; m,s=pty.openpty(); "
                         "r=subprocess.run([sys.argv[1],\\\"slipup\\\",os.ttyname(s),\\\"10.253.0.1\\\","
                         "\\\"255.255.0.0\\\",\\\"576\\\"]); "
                         "sys.exit(r.returncode or subprocess.run([\\\"ip\\\",\\\"-o\\\",\\\"addr\\\"]).returncode)\" " +
                         HS_OSTRAND_HELPER + "' 2>&1";
    FILE* p = popen(script.c_str(), "r");
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
    int status = pclose(p);
    // Any failure ends in a skip, be it a missing tool, a forbidden namespace or a kernel without
    // SLIP, so a skip does not tell which one it was.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) GTEST_SKIP() << "no SLIP interface here: " << out;
    EXPECT_NE(out.find("10.253.0.1/16"), std::string::npos) << out;
}

// ---- From the console's IP stack to the partitions ----

TEST_F(SlipTest, AFrameToASessionsAddressGoesToItsPartitionUnchanged) {
    makeEnd(End::Recording);
    uint32_t address = openSlip(1, 2);
    ASSERT_EQ(address, FIRST);
    PtySlave kernel(manager().getSlipInterface().getSlaveName());
    ASSERT_TRUE(kernel.isOpen());
    // An END and an ESC inside: the frame travels as the kernel wrote it.
    Bytes frame = slipEncode(ipv4Packet(GATEWAY, address, Bytes{0xC0, 1, 0xDB, 2}));
    ASSERT_TRUE(kernel.write(frame));
    ASSERT_TRUE(pumpUntil([&]() { return !writes().empty(); }));
    SpFrame w = writes()[0];
    EXPECT_EQ(w.flags, 0x00);
    // The write payload starts with partition 1, session 2 and the length, each as two big-endian
    // bytes. The length counts the encoded frame, in which the inner 0xC0 and 0xDB take two bytes
    // each.
    Bytes expected{0, 1, 0, 2, static_cast<uint8_t>(frame.size() >> 8), static_cast<uint8_t>(frame.size())};
    expected.insert(expected.end(), frame.begin(), frame.end());
    EXPECT_EQ(w.payload, expected);
    EXPECT_EQ(commandSources().back(), 0);
    // The upward counter counts SLIP bytes as carried, escapes and END included, not the size of
    // the IP packet.
    EXPECT_EQ(session(1, 2)->total_up_bytes_sent, frame.size());
}

TEST_F(SlipTest, TwoFramesInOneWriteBothGoInTheSameTurn) {
    makeEnd(End::Recording);
    uint32_t a = openSlip(1, 1);
    uint32_t b = openSlip(2, 1);
    PtySlave kernel(manager().getSlipInterface().getSlaveName());
    Bytes both = slipEncode(ipv4Packet(GATEWAY, a, Bytes(8, 'a')));
    Bytes second = slipEncode(ipv4Packet(GATEWAY, b, Bytes(8, 'b')));
    both.insert(both.end(), second.begin(), second.end());
    ASSERT_TRUE(kernel.write(both));
    // Waiting stops at the first write seen, so finding two right afterwards shows that both
    // frames were handled in one turn. Waiting for two would lose that proof.
    ASSERT_TRUE(pumpUntil([&]() { return !writes().empty(); }));
    ASSERT_EQ(writes().size(), 2u);
    EXPECT_EQ(big16(writes()[0].payload, 0), 1u);
    EXPECT_EQ(big16(writes()[1].payload, 0), 2u);
}

// The bytes come from a function because the session addresses are known only once the test has
// opened the sessions.
struct DropCase {
    const char* name;
    std::function<Bytes(uint32_t open_address, uint32_t unopened_address)> bytes;
};

const DropCase kDrops[] = {
    {"NoEnd", [](uint32_t, uint32_t) { return Bytes{0x45, 1, 2, 3, 4}; }},
    {"LongerThanTheReadLimit",
     [](uint32_t a, uint32_t) { return slipEncode(ipv4Packet(GATEWAY, a, Bytes(1200, 'x'))); }},
    {"UnderTwentyBytes", [](uint32_t, uint32_t) { return slipEncode(Bytes(19, 0x45)); }},
    {"NotIpv4",
     [](uint32_t a, uint32_t) {
         Bytes p = ipv4Packet(GATEWAY, a, Bytes(4, 0));
         // Turns the version nibble from 4 into 6 and keeps the header length of 5 words; the rest
         // of the packet stays as it was.
         p[0] = 0x65;
         return slipEncode(p);
     }},
    {"SessionNotOpen", [](uint32_t, uint32_t u) { return slipEncode(ipv4Packet(GATEWAY, u, Bytes(4, 0))); }},
    {"NoSessionHoldsTheAddress",
     [](uint32_t, uint32_t) { return slipEncode(ipv4Packet(GATEWAY, 0x0AFD0077, Bytes(4, 0))); }},
};

class SlipDropTest : public SlipTest, public ::testing::WithParamInterface<DropCase> {};

TEST_P(SlipDropTest, IsDroppedAndTheNextFrameStillPasses) {
    makeEnd(End::Recording);
    uint32_t address = openSlip(1, 1);
    open(client_, 2, 1, SLIP_PROTOCOL);  // not confirmed
    // The address is assigned when the open is requested, so it can be aimed at before the
    // partition has confirmed.
    uint32_t unopened = session(2, 1)->ipv4_address;
    PtySlave kernel(manager().getSlipInterface().getSlaveName());
    ASSERT_TRUE(kernel.write(GetParam().bytes(address, unopened)));
    // An absence cannot be waited for, so the loop gets a fixed number of turns in which a wrong
    // write would appear.
    pump(5);
    EXPECT_TRUE(writes().empty());
    Bytes good = slipEncode(ipv4Packet(GATEWAY, address, Bytes(4, 'g')));
    ASSERT_TRUE(kernel.write(good));
    ASSERT_TRUE(pumpUntil([&]() { return !writes().empty(); }));
    std::vector<SpFrame> w = writes();
    // Exactly one write: the dropped bytes must neither turn up late nor stay buffered and be
    // glued to the front of the good frame.
    ASSERT_EQ(w.size(), 1u);
    // Skips the six bytes of partition, session and length.
    EXPECT_EQ(Bytes(w[0].payload.begin() + 6, w[0].payload.end()), good);
}

INSTANTIATE_TEST_SUITE_P(Frames, SlipDropTest, ::testing::ValuesIn(kDrops), CaseName());

// ---- From the partitions to the console's IP stack ----

TEST_F(SlipTest, AFrameSplitOverTwoMessagesIsWrittenOnceWhole) {
    makeEnd(End::Recording);
    uint32_t address = openSlip(1, 1);
    PtySlave kernel(manager().getSlipInterface().getSlaveName());
    Bytes frame = slipEncode(ipv4Packet(address, GATEWAY, Bytes(40, 'p')));
    // Seventeen bytes end inside the 20-byte IP header, so the first part alone cannot be judged
    // and has to be kept until the rest arrives.
    fromPartition(1, 1, Bytes(frame.begin(), frame.begin() + 17));
    EXPECT_TRUE(kernel.drain(50).empty());
    fromPartition(1, 1, Bytes(frame.begin() + 17, frame.end()));
    std::vector<Bytes> got = kernel.readFrames(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], frame);
    EXPECT_TRUE(kernel.drain(50).empty());
    EXPECT_EQ(session(1, 1)->total_down_bytes_sent, frame.size());
}

TEST_F(SlipTest, ASpoofedSourceIsDropped) {
    makeEnd(End::Recording);
    uint32_t address = openSlip(1, 1);
    PtySlave kernel(manager().getSlipInterface().getSlaveName());
    TraceCapture trace;
    fromPartition(1, 1, slipEncode(ipv4Packet(address + 5, GATEWAY, Bytes(4, 0))));
    EXPECT_TRUE(kernel.drain(50).empty());
    EXPECT_TRUE(trace.contains("KZTVCLMD: spoofed packet!! sourceIP was 0xafd0007 instead of 0xafd0002"));
}

TEST_F(SlipTest, ACommandFrameReachesTheOwnerAndShortFramesNothing) {
    makeEnd(End::Recording);
    openSlip(1, 1);
    PtySlave kernel(manager().getSlipInterface().getSlaveName());
    // Removes the answer to the open, so that the counts below cover only what the partition
    // sends.
    client_->received.clear();
    Bytes command{0xC0, 0xFF, 'c', 'm', 'd', 0xC0};
    fromPartition(1, 1, command);
    ASSERT_EQ(client_->received.size(), 1u);
    const ReceivedMessage& in = client_->received[0];
    EXPECT_EQ(in.major(), HS_VSERIAL);
    EXPECT_EQ(in.minor(), VSERIAL_INBOUND);
    EXPECT_EQ(in.vport(), STREAM_VPORT);
    // The owner gets partition 1, session 1 and the length 6, then the bytes as they came, both
    // ENDs included.
    EXPECT_EQ(in.payload, fields16({1, 1, 6}, command));
    // Two ENDs enclose nothing: no message for the owner and no frame for the terminal.
    fromPartition(1, 1, Bytes{0xC0, 0xC0});
    EXPECT_EQ(client_->received.size(), 1u);
    EXPECT_TRUE(kernel.drain(50).empty());
}

TEST_F(SlipTest, AFullTerminalDropsFramesWithoutStoppingTheServer) {
    makeEnd(End::Recording);
    uint32_t address = openSlip(1, 1);
    Bytes frame = slipEncode(ipv4Packet(address, GATEWAY, Bytes(500, 'f')));
    // Nobody reads the terminal: a blocking write would hang here for good.
    int flags = fcntl(manager().getSlipInterface().getFd(), F_GETFL);
    ASSERT_NE(flags, -1);
    EXPECT_NE(flags & O_NONBLOCK, 0);
    {
        TraceCapture trace;
        // At least 520 bytes per frame, so over half a million in all, far more than a pty
        // buffers.
        for (int i = 0; i < 1000; ++i) fromPartition(1, 1, frame);
        EXPECT_TRUE(trace.contains("KZTVISID: IPSlipInterface:sendMessage() was interrupted"));
    }
    // The server goes on serving.
    dispatchVserial(manager(), client_, vserialRequest(VSERIAL_LIST_REQUEST, STREAM_VPORT, Bytes()));
    EXPECT_EQ(last(client_).minor(), VSERIAL_LIST_RESPONSE);
    // The terminal still works once someone reads it.
    PtySlave kernel(manager().getSlipInterface().getSlaveName());
    // Clears the backlog first, or the next frame would find the terminal still full.
    kernel.drain(100);
    fromPartition(1, 1, frame);
    std::vector<Bytes> got = kernel.readFrames(1);
    ASSERT_FALSE(got.empty());
    // Only the newest frame is compared, since frames from the flood may still come before it.
    EXPECT_EQ(got.back(), frame);
}

}  // namespace
