// A local client of the real server on 127.0.0.1:8877: answered, dumped and
// cleaned up when it goes.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "E2eHarness.h"
#include "HsTestClient.h"

// Runs the server with its two start options, opens a connection from inside the server's
// namespace and drives it through one HsTestClient: a version query, then a frame with major 0x33,
// each followed by a blocking read of its answer. The dump must be requested while that connection
// is still open. The log is counted after the destructor line appears, so both exchanges are
// complete by then.
TEST(E2eLocalClient, VersionQueryAndBadMajorAreAnswered) {
    E2E_REQUIRE_NAMESPACES();
    E2eServer server(builtE2eBinaries());
    server.start({"run_kvo_only", "no_auto"});
    ASSERT_TRUE(server.waitReady()) << server.diagnostics();

    int fd = server.openInside("127.0.0.1", 8877);
    ASSERT_GE(fd, 0) << server.diagnostics();
    HsTestClient client = HsTestClient::adopt(fd);

    // The version query, sent in two pieces.
    HsFrame query = HsFrame::request(0x10, 0x1D, 0x4003);
    // The answer must carry this value back, as it must the vport and the correlation bytes.
    query.u = 3;
    std::vector<uint8_t> bytes = query.encode();
    ASSERT_TRUE(client.sendBytes(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 12)));
    // Without the pause both pieces could reach the server in a single read, and reassembly of a
    // partial frame would go untested.
    usleep(50000);
    ASSERT_TRUE(client.sendBytes(std::vector<uint8_t>(bytes.begin() + 12, bytes.end())));
    HsFrame answer;
    ASSERT_TRUE(client.readFrame(answer, 10000)) << server.diagnostics();
    EXPECT_EQ(answer.bop, 0xABABABABu);
    EXPECT_EQ(answer.major, 0x10);
    EXPECT_EQ(answer.minor, 0x1E);
    EXPECT_EQ(answer.vport, 0x4003u);
    EXPECT_EQ(answer.u, 3);
    EXPECT_EQ(memcmp(answer.corr, query.corr, 16), 0);
    ASSERT_GE(answer.payload.size(), 6u);
    EXPECT_EQ(answer.payload[0], 4);
    EXPECT_EQ(answer.payload[1], 5);
    EXPECT_EQ(answer.payload[2], 0xFF);
    EXPECT_EQ(answer.payload[3], 0xFF);
    // Little-endian count of the bytes after the six fixed ones: 0x05, 0x01 would give 5 + 256 =
    // 261, hence a payload of 267.
    size_t n = answer.payload[4] | (answer.payload[5] << 8);
    EXPECT_EQ(answer.payload.size(), 6 + n);
    EXPECT_EQ(answer.length, answer.payload.size());

    HsFrame bad = HsFrame::request(0x33, 0x01, 0x4007);
    ASSERT_TRUE(client.send(bad));
    ASSERT_TRUE(client.readFrame(answer, 10000)) << server.diagnostics();
    EXPECT_EQ(answer.major, 0xB0);
    EXPECT_EQ(answer.minor, 0x00);
    EXPECT_EQ(answer.vport, 0x4007u);
    // The payload is 0x03E9, or 1001, as a little-endian 32-bit number.
    EXPECT_EQ(answer.payload, (std::vector<uint8_t>{0xE9, 0x03, 0, 0}));

    // While connected, the dump lists the client.
    std::string dump = server.requestDump();
    EXPECT_NE(dump.find("*********** Client Map table: ***********\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("  *********    client key: 11\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("            getClientType: 3 (HS_CLIENT)\n"), std::string::npos) << dump;

    client.close();
    EXPECT_TRUE(server.waitForLog("HsClient::~HsClient() run for client_id = 11")) << server.diagnostics();
    EXPECT_EQ(2, server.countInLog("HS_IN \n\n HsHeader: maj=0x"));
    EXPECT_EQ(2, server.countInLog("HS_OUT\n\n HsHeader: maj=0x"));
    EXPECT_EQ(1, server.countInLog("new HsClient created fd = "));

    server.signal(SIGTERM);
    EXPECT_EQ(SIGTERM, server.waitExit());
}
