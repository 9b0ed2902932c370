// Virtual-serial sessions and the virtual SLIP network in the real server: a
// standalone console with one service processor whose stream link answers
// opens and closes and whose partitions echo what they are sent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "E2eStandaloneKit.h"
#include "SlipKit.h"

namespace {

constexpr uint16_t kStreamPort = 30001;
constexpr uint32_t kPairClose = 0x42107;
constexpr uint32_t kPairWrite = 0x42109;

// Host-order fields of the HS payloads (this console is little-endian).
std::vector<uint8_t> le16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }
std::vector<uint8_t> bytesOf(const char* text) { return std::vector<uint8_t>(text, text + strlen(text)); }

// The server with one fake that has a stream link; the stream vport.
uint32_t startWithStream(E2eServer& server, FakeHandle& fake) {
    fake.startBeforeServer();
    server.placeDataFile("KvoNetConfig",
                         netConfig("", {std::string("127.0.0.2 -ttyport=") + std::to_string(kStreamPort) +
                                        kLinkTimes + " -wirl=n"}));
    server.start({"run_kvo_only", "no_auto"});
    if (!server.waitReady() || !fake.waitFor(kPairLimits, 1, true) || !server.waitForLog("=> LINE_UP(0x0)", 2))
        return 0;
    uint32_t command_vport = vportOf(server, "127.0.0.2");
    return command_vport == 0 ? 0 : command_vport + 1;
}

std::string slaveName(const E2eServer& server) {
    const std::string needle = "KZTVISIT: IPSlipInterface::slipUp() ttyname= '";
    std::string log = server.log();
    size_t at = log.find(needle);
    if (at == std::string::npos) return "";
    at += needle.size();
    return log.substr(at, log.find('\'', at) - at);
}

class E2eVserial : public ::testing::Test {
protected:
    E2eVserial() : server_(builtE2eBinaries()) {}
    FakeSetup streamSetup() {
        FakeSetup setup;
        setup.stream_port = kStreamPort;
        return setup;
    }
    E2eServer server_;
};

TEST_F(E2eVserial, ARawSessionCarriesDataBothWaysAndADepartingClientClosesIt) {
    E2E_REQUIRE_NAMESPACES();
    FakeHandle fake(server_, streamSetup());
    uint32_t stream = startWithStream(server_, fake);
    ASSERT_NE(stream, 0u) << server_.diagnostics();

    std::string slave = slaveName(server_);
    EXPECT_EQ(slave.rfind("/dev/pts/", 0), 0u) << slave;
    EXPECT_EQ(server_.slipHelperArgs(), (std::vector<std::string>{"/opt/plw/bin/ostrand_helper", "slipup", slave,
                                                                   "10.253.0.1", "255.255.0.0", "576"}));
    // No socket or terminal of the server reached the helper.
    std::string fds = server_.slipHelperDescriptors();
    EXPECT_NE(fds.find("helper.fds"), std::string::npos) << fds;
    EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
    EXPECT_EQ(fds.find("/dev/pts"), std::string::npos) << fds;
    EXPECT_EQ(fds.find("ptmx"), std::string::npos) << fds;
    {
        HsTestClient client = localClient(server_);
        ASSERT_TRUE(client.connected());
        HsFrame open = HsFrame::request(0x90, 0x04, stream, concat({le16(1), le16(2), le16(0), le16(1)}));
        open.corr[0] = 0x41;
        ASSERT_TRUE(client.send(open));
        HsFrame answer;
        ASSERT_TRUE(readAnswer(client, 0x90, 0x05, answer)) << server_.diagnostics();
        EXPECT_EQ(answer.payloadWord(0), 0u);
        EXPECT_EQ(answer.vport, stream);
        EXPECT_EQ(answer.corr[0], 0x41);

        std::vector<uint8_t> hello = concat({le16(1), le16(2), le16(5), bytesOf("hello")});
        ASSERT_TRUE(client.send(HsFrame::request(0x90, 0x0A, stream, hello)));
        ASSERT_TRUE(fake.waitFor(kPairWrite, 1, true)) << server_.diagnostics();
        HsFrame inbound;
        ASSERT_TRUE(readAnswer(client, 0x90, 0x0D, inbound)) << server_.diagnostics();
        EXPECT_EQ(inbound.vport, stream);
        EXPECT_EQ(inbound.payload, hello);  // the partition echoes it

        // An authenticated open: its text reaches the device, never a log or the dump.
        std::vector<uint8_t> text = bytesOf(kPassword);
        HsFrame auth = HsFrame::request(
            0x90, 0x04, stream,
            concat({le16(3), le16(4), le16(0), le16(1), {1, 0}, le16(static_cast<uint16_t>(text.size())), text}));
        ASSERT_TRUE(client.send(auth));
        ASSERT_TRUE(readAnswer(client, 0x90, 0x05, answer)) << server_.diagnostics();
        ASSERT_TRUE(fake.waitFor(0x4210E, 1, true));
        EXPECT_FALSE(server_.requestDump().empty());

        // The VSLIP query.
        ASSERT_TRUE(client.send(HsFrame::request(0x10, 0x32)));
        HsFrame query;
        ASSERT_TRUE(readAnswer(client, 0x10, 0x33, query)) << server_.diagnostics();
        ASSERT_EQ(query.payload.size(), 16u);
        EXPECT_EQ(query.payloadWord(0), 0x0AFD0001u);
        EXPECT_EQ(query.payloadWord(1), 0xFFFF0000u);
        EXPECT_EQ(query.payloadWord(2), 0x0AFD0000u);
        EXPECT_EQ(query.payloadWord(3), 16u);
        EXPECT_EQ(fake.count(kPairClose, true), 0);
    }
    // The client is gone with its session open: the server closes it.
    ASSERT_TRUE(fake.waitFor(kPairClose, 1, true)) << server_.diagnostics();
    HsTestClient later = localClient(server_);
    EXPECT_TRUE(versionAnswered(later, 7));
    expectNoPassword(server_);
    expectNoSanitizerReport(server_);
}

TEST_F(E2eVserial, ASlipSessionLinksThePartitionAndTheTerminalAndAFullTerminalStopsNothing) {
    E2E_REQUIRE_NAMESPACES();
    FakeHandle fake(server_, streamSetup());
    uint32_t stream = startWithStream(server_, fake);
    ASSERT_NE(stream, 0u) << server_.diagnostics();
    HsTestClient client = localClient(server_);
    ASSERT_TRUE(client.send(HsFrame::request(0x90, 0x04, stream, concat({le16(1), le16(1), le16(0), le16(2)}))));
    HsFrame answer;
    ASSERT_TRUE(readAnswer(client, 0x90, 0x05, answer)) << server_.diagnostics();
    const uint32_t partition_ip = 0x0AFD0002, gateway = 0x0AFD0001;
    ASSERT_EQ(answer.payloadWord(0), partition_ip);
    auto write = [&](const Bytes& frame) {
        return client.send(HsFrame::request(
            0x90, 0x0A, stream, concat({le16(1), le16(1), le16(static_cast<uint16_t>(frame.size())), frame})));
    };

    {
        PtySlave kernel(slaveName(server_));
        ASSERT_TRUE(kernel.isOpen()) << slaveName(server_);
        // The partition answers in two messages; the terminal gets one frame.
        ASSERT_TRUE(fake.command("echo split"));
        Bytes frame = slipEncode(ipv4Packet(gateway, partition_ip, Bytes(32, 'u')));
        ASSERT_TRUE(write(frame));
        std::vector<Bytes> got = kernel.readFrames(1, 10000);
        ASSERT_EQ(got.size(), 1u) << server_.diagnostics();
        EXPECT_EQ(got[0], swapIpv4Addresses(frame));
        // And the other way: the kernel's frame to the partition comes back.
        Bytes from_kernel = slipEncode(ipv4Packet(gateway, partition_ip, Bytes(20, 'k')));
        ASSERT_TRUE(kernel.write(from_kernel));
        ASSERT_TRUE(fake.waitFor(kPairWrite, 2, true)) << server_.diagnostics();
        got = kernel.readFrames(1, 10000);
        ASSERT_EQ(got.size(), 1u) << server_.diagnostics();
        EXPECT_EQ(got[0], swapIpv4Addresses(from_kernel));
    }

    // Nobody reads the terminal: a thousand frames fill it and are dropped.
    ASSERT_TRUE(fake.command("echo whole"));
    Bytes big = slipEncode(ipv4Packet(gateway, partition_ip, Bytes(500, 'f')));
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(write(big));
    ASSERT_TRUE(fake.waitFor(kPairWrite, 1002, true)) << server_.diagnostics();
    EXPECT_TRUE(server_.waitForLog("KZTVISID: IPSlipInterface:sendMessage() was interrupted"));
    // A server stuck in a write to the terminal would answer no one.
    HsTestClient other = localClient(server_);
    EXPECT_TRUE(versionAnswered(other, 9));
    expectNoSanitizerReport(server_);
}

// Every byte value, in writes of several sizes, reaches the partition as
// written and comes back byte for byte; the owner's close is answered.
TEST_F(E2eVserial, ARawSessionCarriesEveryByteValueAndClosesOnRequest) {
    E2E_REQUIRE_NAMESPACES();
    FakeHandle fake(server_, streamSetup());
    uint32_t stream = startWithStream(server_, fake);
    ASSERT_NE(stream, 0u) << server_.diagnostics();
    HsTestClient client = localClient(server_);
    ASSERT_TRUE(client.send(HsFrame::request(0x90, 0x04, stream, concat({le16(2), le16(5), le16(0), le16(1)}))));
    HsFrame answer;
    ASSERT_TRUE(readAnswer(client, 0x90, 0x05, answer)) << server_.diagnostics();
    EXPECT_EQ(answer.payloadWord(0), 0u);

    std::vector<Bytes> sent;
    for (size_t size : {1u, 256u, 1000u, 4000u}) {
        Bytes data(size);
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7 + size);
        sent.push_back(data);
        Bytes payload = concat({le16(2), le16(5), le16(static_cast<uint16_t>(size)), data});
        ASSERT_TRUE(client.send(HsFrame::request(0x90, 0x0A, stream, payload)));
        HsFrame inbound;
        ASSERT_TRUE(readAnswer(client, 0x90, 0x0D, inbound)) << server_.diagnostics();
        EXPECT_EQ(inbound.vport, stream);
        EXPECT_EQ(inbound.payload, payload) << "write of " << size;
    }
    ASSERT_TRUE(fake.waitFor(kPairWrite, 4, true)) << server_.diagnostics();
    std::vector<Bytes> at_partition = fake.streamPayloads(kPairWrite);
    ASSERT_EQ(at_partition.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        ASSERT_GE(at_partition[i].size(), 6 + sent[i].size());
        EXPECT_EQ(Bytes(at_partition[i].begin() + 6, at_partition[i].begin() + 6 + static_cast<long>(sent[i].size())),
                  sent[i]);
    }

    HsFrame close = HsFrame::request(0x90, 0x07, stream, concat({le16(2), le16(5)}));
    close.corr[0] = 0x5E;
    ASSERT_TRUE(client.send(close));
    ASSERT_TRUE(readAnswer(client, 0x90, 0x08, answer)) << server_.diagnostics();
    EXPECT_EQ(answer.corr[0], 0x5E);
    EXPECT_TRUE(fake.waitFor(kPairClose, 1, true));
    // The session is gone: a write to it is refused.
    ASSERT_TRUE(client.send(HsFrame::request(0x90, 0x0A, stream, concat({le16(2), le16(5), le16(1), {0x41}}))));
    ASSERT_TRUE(readAnswer(client, 0x90, 0x0C, answer)) << server_.diagnostics();
    EXPECT_EQ(answer.payloadWord(0), 1012u);
    expectNoSanitizerReport(server_);
}

// A pinned and a dynamic SLIP session: the kernel's frame reaches the
// partition unchanged, the partition's answer reaches the terminal once and
// whole, and a frame the partition sends from a foreign address never does.
TEST_F(E2eVserial, SlipFramesReachTheConsoleSideAndSpoofedOnesNever) {
    E2E_REQUIRE_NAMESPACES();
    server_.placeDataFile("KvoVSLIPConfig", "IP 127.0.0.2 1 1 10.253.0.9\n");
    FakeHandle fake(server_, streamSetup());
    uint32_t stream = startWithStream(server_, fake);
    ASSERT_NE(stream, 0u) << server_.diagnostics();
    HsTestClient client = localClient(server_);
    HsFrame answer;
    ASSERT_TRUE(client.send(HsFrame::request(0x90, 0x04, stream, concat({le16(1), le16(3), le16(0), le16(2)}))));
    ASSERT_TRUE(readAnswer(client, 0x90, 0x05, answer)) << server_.diagnostics();
    EXPECT_EQ(answer.payloadWord(0), 0x0AFD0002u);  // the first free address
    ASSERT_TRUE(client.send(HsFrame::request(0x90, 0x04, stream, concat({le16(1), le16(1), le16(0), le16(2)}))));
    ASSERT_TRUE(readAnswer(client, 0x90, 0x05, answer)) << server_.diagnostics();
    const uint32_t pinned = 0x0AFD0009, gateway = 0x0AFD0001;
    ASSERT_EQ(answer.payloadWord(0), pinned);

    PtySlave kernel(slaveName(server_));
    ASSERT_TRUE(kernel.isOpen()) << slaveName(server_);
    // END and ESC inside the packet travel escaped.
    Bytes body(40, 'k');
    body[3] = 0xC0;
    body[9] = 0xDB;
    Bytes frame = slipEncode(ipv4Packet(gateway, pinned, body));
    ASSERT_TRUE(kernel.write(frame));
    ASSERT_TRUE(fake.waitFor(kPairWrite, 1, true)) << server_.diagnostics();
    std::vector<Bytes> at_partition = fake.streamPayloads(kPairWrite);
    ASSERT_EQ(at_partition.size(), 1u);
    EXPECT_EQ(at_partition[0], concat({{0, 1, 0, 1}, {0, static_cast<uint8_t>(frame.size())}, frame}));
    std::vector<Bytes> got = kernel.readFrames(2, 1000);
    ASSERT_EQ(got.size(), 1u) << server_.diagnostics();
    EXPECT_EQ(got[0], swapIpv4Addresses(frame));

    // The partition answers from the gateway's address: dropped.
    ASSERT_TRUE(fake.command("echo spoof"));
    ASSERT_TRUE(kernel.write(frame));
    ASSERT_TRUE(server_.waitForLog("spoofed packet!! sourceIP was 0xafd0001 instead of 0xafd0009"))
        << server_.diagnostics();
    EXPECT_TRUE(kernel.drain(300).empty());

    ASSERT_TRUE(client.send(HsFrame::request(0x10, 0x32)));
    ASSERT_TRUE(readAnswer(client, 0x10, 0x33, answer)) << server_.diagnostics();
    EXPECT_EQ(answer.payload, concat({le32(0x0AFD0001), le32(0xFFFF0000), le32(0x0AFD0000), le32(16)}));
    expectNoSanitizerReport(server_);
}

TEST_F(E2eVserial, AMissingHelperLeavesTheServerRunning) {
    E2E_REQUIRE_NAMESPACES();
    server_.setSlipHelperPresent(false);
    server_.start({"run_kvo_only", "no_auto"});
    ASSERT_TRUE(server_.waitReady()) << server_.diagnostics();
    EXPECT_TRUE(server_.waitForLog("KZTVISIT: <- IPSlipInterface::slipUp()")) << server_.diagnostics();
    HsTestClient client = localClient(server_);
    EXPECT_TRUE(versionAnswered(client, 3));
    EXPECT_EQ(server_.liveServerProcesses(), 1);
    expectNoSanitizerReport(server_);
}

}  // namespace
