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

namespace {

bool sameNamespace(pid_t pid, const char* kind) {
    struct stat own, theirs;
    std::string mine = std::string("/proc/self/ns/") + kind;
    std::string other = "/proc/" + std::to_string(pid) + "/ns/" + kind;
    if (stat(mine.c_str(), &own) != 0 || stat(other.c_str(), &theirs) != 0) return false;
    return own.st_ino == theirs.st_ino && own.st_dev == theirs.st_dev;
}

// A TCP connection to address:port made inside the server's network
// namespace by a child process, handed back over a local socket.
int connectInNamespaceOf(pid_t pid, const char* address, uint16_t port) {
    int channel[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) return -1;
    fflush(stdout);
    fflush(stderr);
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        close(channel[0]);
        if (!sameNamespace(pid, "user")) {
            std::string user = "/proc/" + std::to_string(pid) + "/ns/user";
            int ufd = open(user.c_str(), O_RDONLY | O_CLOEXEC);
            if (ufd < 0 || setns(ufd, CLONE_NEWUSER) != 0) _exit(2);
        }
        std::string net = "/proc/" + std::to_string(pid) + "/ns/net";
        int nfd = open(net.c_str(), O_RDONLY | O_CLOEXEC);
        if (nfd < 0 || setns(nfd, CLONE_NEWNET) != 0) _exit(3);
        int s = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in to;
        memset(&to, 0, sizeof to);
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        inet_pton(AF_INET, address, &to.sin_addr);
        if (s < 0 || connect(s, reinterpret_cast<struct sockaddr*>(&to), sizeof to) != 0) _exit(4);
        char byte = 'f';
        struct iovec iov = {&byte, 1};
        char control[CMSG_SPACE(sizeof(int))];
        memset(control, 0, sizeof control);
        struct msghdr msg;
        memset(&msg, 0, sizeof msg);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        struct cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(cm), &s, sizeof s);
        _exit(sendmsg(channel[1], &msg, 0) == 1 ? 0 : 5);
    }
    close(channel[1]);
    char byte = 0;
    struct iovec iov = {&byte, 1};
    char control[CMSG_SPACE(sizeof(int))];
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    int fd = -1;
    if (recvmsg(channel[0], &msg, 0) == 1) {
        struct cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        if (cm != nullptr && cm->cmsg_type == SCM_RIGHTS) memcpy(&fd, CMSG_DATA(cm), sizeof fd);
    }
    close(channel[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return fd;
}

}  // namespace

TEST(E2eLocalClient, VersionQueryAndBadMajorAreAnswered) {
    E2E_REQUIRE_NAMESPACES();
    E2eServer server(builtE2eBinaries());
    server.start({"run_kvo_only", "no_auto"});
    ASSERT_TRUE(server.waitReady()) << server.diagnostics();

    int fd = connectInNamespaceOf(server.pid(), "127.0.0.1", 8877);
    ASSERT_GE(fd, 0) << server.diagnostics();
    HsTestClient client = HsTestClient::adopt(fd);

    // The version query, sent in two pieces.
    HsFrame query = HsFrame::request(0x10, 0x1D, 0x4003);
    query.u = 3;
    std::vector<uint8_t> bytes = query.encode();
    ASSERT_TRUE(client.sendBytes(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 12)));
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
    size_t n = answer.payload[4] | (answer.payload[5] << 8);
    EXPECT_EQ(answer.payload.size(), 6 + n);
    EXPECT_EQ(answer.length, answer.payload.size());

    HsFrame bad = HsFrame::request(0x33, 0x01, 0x4007);
    ASSERT_TRUE(client.send(bad));
    ASSERT_TRUE(client.readFrame(answer, 10000)) << server.diagnostics();
    EXPECT_EQ(answer.major, 0xB0);
    EXPECT_EQ(answer.minor, 0x00);
    EXPECT_EQ(answer.vport, 0x4007u);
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
