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
