// The local client link over real loopback sockets: framing in any
// fragmentation, answers written in pieces, the write interest, clean-up.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "ClientManager.h"
#include "HsClient.h"
#include "HsException.h"
#include "HsInterface.h"
#include "HsMain.h"
#include "HsTestClient.h"
#include "IoWatch.h"
#include "Message.h"
#include "TraceCapture.h"
#include "hs_util.h"

namespace {

// The version answer for the console MTMS "7040-681*0123456".
const std::vector<uint8_t> kVersionPayload = {4,   5,   0xFF, 0xFF, 0x11, 0x00, '7', '0', '4', '0', '-', '6',
                                              '8', '1', '*',  '0',  '1',  '2',  '3', '4', '5', '6', 0};

// Counts matches that do not overlap, since the search resumes behind the last one. The needle
// must not be empty, or the search would resume at the same place and never end.
int countOf(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// A listener whose accepted sockets feed an HsInterface directly.
class InterfaceRig {
public:
    InterfaceRig() {
        // The zeroed address leaves sin_port at 0, so the kernel picks a free port and test runs
        // do not collide on a fixed one. getsockname must come after bind, because only then is
        // there a port to read back for the peer.
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in addr;
        memset(&addr, 0, sizeof addr);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_fd_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
        listen(listen_fd_, 4);
        socklen_t len = sizeof addr;
        getsockname(listen_fd_, reinterpret_cast<struct sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~InterfaceRig() { close(listen_fd_); }
    int listenFd() const { return listen_fd_; }
    uint16_t port() const { return port_; }

private:
    int listen_fd_;
    uint16_t port_;
};

// One getMessage call after waiting for input; null when it ended with Eagain.
Message* getOnce(HsInterface& link) {
    struct pollfd p = {link.getFd(), POLLIN, 0};
    // The result of poll is not looked at: after a second without input getMessage is tried all
    // the same and normally ends in Eagain. A hang-up also wakes poll, so a closed peer is noticed
    // without the full wait.
    poll(&p, 1, 1000);
    // Only EagainException is turned into null. An IoException passes through to the caller, which
    // the test of a peer closing in mid-header relies on.
    try {
        return link.getMessage();
    } catch (EagainException&) {
        return nullptr;
    }
}

// Builds an answer on the heap without any request behind it; the tests hand it to sendMessage and
// do not delete it themselves. The length goes into a 16-bit header field, so payload_len must
// stay at or below 65535; the largest used here is 60000.
Message* answerOf(uint32_t payload_len) {
    Message* msg = new Message();
    msg->clearPayloadAndSetAllocationSize(payload_len);
    msg->header_len = 30;
    msg->payload_len = static_cast<int>(payload_len);
    HsHeader* h = msg->hsGetHdrPtr();
    h->bop = HS_BOP;
    h->major = 0x50;
    h->minor = 0x61;
    h->length = static_cast<uint16_t>(payload_len);
    h->vport = 0x4003;
    // The pattern repeats every 251 bytes, which does not divide the write size of 16384: 16384 =
    // 65 x 251 + 69. A piece sent twice or left out therefore shifts the bytes and shows up in the
    // comparison.
    for (uint32_t i = 0; i < payload_len; ++i) msg->payload[i] = static_cast<uint8_t>(i % 251);
    return msg;
}

// The trace level is a global, so it is saved and put back around each test. The MTMS set here has
// to match the characters in kVersionPayload, or the version answers would not compare equal.
class HsClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_level_ = hs_util_trace_level;
        hs_util_trace_level = 3;
        HsMain::setKvoMTMS("7040-681*0123456");
    }
    void TearDown() override { hs_util_trace_level = saved_level_; }
    uint32_t saved_level_ = 3;
};

}  // namespace

TEST_F(HsClientTest, InterfaceReadsOneFrameInAnyFragmentation) {
    struct Case {
        const char* name;
        std::vector<size_t> pieces;  // sizes sent before each read; the rest goes last
        uint32_t bop;
        uint16_t length;
        int reads_until_complete;
        uint32_t allocation;
    };
    // The first case is a frame of 30 + 8 = 38 bytes sent as 10, 25 and 3, which takes three
    // reads. The first two must return null: one ends inside the header, the other inside the
    // payload. For length 10000 the expected allocation is 10000 + 30.
    const Case cases[] = {
        {"10 header bytes, then 20 and 5 payload bytes, then the rest", {10, 25}, 0xABABABAB, 8, 3, 4096},
        {"length 0 completes with its header", {}, 0xABABABAB, 0, 1, 4096},
        {"length 10000 grows the payload buffer first", {}, 0xABABABAB, 10000, 1, 10030},
        {"a foreign marker is accepted unchanged", {}, 0x12345678, 4, 1, 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceCapture trace;
        InterfaceRig rig;
        HsTestClient peer(rig.port());
        HsInterface link;
        // The order matters: the rig has to listen before the peer is built from its port, and the
        // link can only accept once the peer is there. All of it runs in one thread.
        ASSERT_GE(link.acceptFd(rig.listenFd()), 0);
        HsFrame frame = HsFrame::request(0x10, 0x1D, 0x4003);
        frame.bop = c.bop;
        for (uint16_t i = 0; i < c.length; ++i) frame.payload.push_back(static_cast<uint8_t>(i * 7));
        std::vector<uint8_t> bytes = frame.encode();
        size_t sent = 0;
        Message* got = nullptr;
        int reads = 0;
        for (size_t piece : c.pieces) {
            ASSERT_TRUE(peer.sendBytes(std::vector<uint8_t>(bytes.begin() + sent, bytes.begin() + sent + piece)));
            sent += piece;
            got = getOnce(link);
            ++reads;
            EXPECT_EQ(got, nullptr) << "incomplete after " << sent << " bytes";
        }
        ASSERT_TRUE(peer.sendBytes(std::vector<uint8_t>(bytes.begin() + sent, bytes.end())));
        // The loop is bounded so that a frame that never completes fails the test instead of
        // hanging it. A large frame may need several reads, each of which picks up where the last
        // one stopped.
        for (int i = 0; i < 50 && got == nullptr; ++i) {
            got = getOnce(link);
            ++reads;
        }
        ASSERT_NE(got, nullptr);
        // How many reads the frame of 10000 bytes takes depends on how the socket hands over the
        // data, so the count is compared for the short frames only.
        if (c.length < 4000) {
            EXPECT_EQ(reads, c.reads_until_complete);
        }
        EXPECT_EQ(got->header_len, 30);
        EXPECT_EQ(got->payload_len, c.length);
        EXPECT_EQ(got->getPayloadAllocationSize(), c.allocation);
        // The raw header is compared, marker included, so 0x12345678 must still be there. This
        // layer does not mend it; the dispatch does that later, before a request is routed.
        EXPECT_EQ(memcmp(got->header, bytes.data(), 30), 0);
        EXPECT_EQ(memcmp(got->payload, bytes.data() + 30, c.length), 0);
        // The trace line belongs to the complete frame, not to the read: even the case with three
        // reads writes it once.
        EXPECT_EQ(countOf(trace.text(), "HS_IN "), 1);
        // getMessage gives the finished message to its caller, who has to delete it.
        delete got;
    }
}

TEST_F(HsClientTest, InterfacePeerClosingMidHeaderEndsTheLink) {
    TraceCapture trace;
    InterfaceRig rig;
    HsTestClient peer(rig.port());
    // Held by pointer so that the link can be deleted while the trace is still being captured; the
    // destructor's line is checked after that.
    HsInterface* link = new HsInterface();
    ASSERT_GE(link->acceptFd(rig.listenFd()), 0);
    std::vector<uint8_t> bytes = HsFrame::request(0x10, 0x1D).encode();
    ASSERT_TRUE(peer.sendBytes(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 15)));
    EXPECT_EQ(getOnce(*link), nullptr);
    peer.close();
    try {
        getOnce(*link);
        FAIL() << "the peer closed";
    } catch (IoException& e) {
        EXPECT_EQ(e.getErrorMessage(), "The socket has closed.");
    }
    EXPECT_TRUE(trace.contains("KZTVHIND: HsInterface IoException the socket has closed."));
    delete link;  // frees the half header
    EXPECT_TRUE(trace.contains("KZTVHINT: -> HsInterface::~HsInterface()"));
}

TEST_F(HsClientTest, FragmentedRequestIsDispatchedOnceWhenComplete) {
    TraceCapture trace;
    LocalServerRig rig;
    int number = 0;
    HsTestClient client = rig.connectClient(&number);
    ASSERT_TRUE(client.connected());
    HsFrame request = HsFrame::request(0x10, 0x1D, 0x4003, {1, 2, 3, 4, 5, 6, 7, 8});
    request.u = 7;
    std::vector<uint8_t> bytes = request.encode();
    // These are end positions, not sizes: 10 lies inside the 30-byte header, 35 is five bytes into
    // the payload, and the last is the full 38. The pieces sent are thus 10, 25 and 3 bytes.
    const size_t cuts[] = {10, 35, bytes.size()};
    size_t sent = 0;
    for (size_t cut : cuts) {
        ASSERT_TRUE(client.sendBytes(std::vector<uint8_t>(bytes.begin() + sent, bytes.begin() + cut)));
        sent = cut;
        rig.turn();
        if (cut != bytes.size()) {
            EXPECT_TRUE(client.readAvailable(50).empty());
            EXPECT_FALSE(trace.contains("Client REQUEST"));
        }
    }
    HsFrame answer;
    ASSERT_TRUE(client.readFrame(answer));
    EXPECT_EQ(answer.bop, 0xABABABABu);
    EXPECT_EQ(answer.major, 0x10);
    EXPECT_EQ(answer.minor, 0x1E);
    EXPECT_EQ(answer.vport, 0x4003u);
    // The answer carries back u, vport and corr from the request, so a client can match it to what
    // it asked; only the minor code moves on, from 0x1D to 0x1E.
    EXPECT_EQ(answer.u, 7);
    EXPECT_EQ(memcmp(answer.corr, request.corr, 16), 0);
    EXPECT_EQ(answer.payload, kVersionPayload);
    EXPECT_EQ(countOf(trace.text(), "Client REQUEST -----------------------------------"), 1);
    EXPECT_TRUE(trace.contains("       Major=0x10(HS_QUERY), Minor=0x1d(QUERY_VERSION_REQUEST)"));
    EXPECT_TRUE(client.readAvailable(50).empty());
    // With the answer written out, the write interest must be gone. A socket with room to send is
    // ready at once, so leaving POLLOUT set would wake the loop over and over.
    EXPECT_EQ(rig.watch().requestedEvents(rig.hsClient(number)->getFd()), POLLIN);
}

TEST_F(HsClientTest, TwoFramesInOneSegmentAreServedInOneTurn) {
    TraceCapture trace;
    LocalServerRig rig;
    int number = 0;
    HsTestClient client = rig.connectClient(&number);
    std::vector<uint8_t> bytes = HsFrame::request(0x10, 0x1D, 0x4003).encode();
    std::vector<uint8_t> second = HsFrame::request(0x10, 0x1D, 0x4004).encode();
    bytes.insert(bytes.end(), second.begin(), second.end());
    ASSERT_TRUE(client.sendBytes(bytes));
    rig.turn();
    EXPECT_EQ(countOf(trace.text(), "Client REQUEST -----------------------------------"), 2);
    // Both answers leave in the turn's one write call.
    EXPECT_EQ(countOf(trace.text(), "HS WROTE: 0 (53) of 53"), 2);
    EXPECT_EQ(countOf(trace.text(), "->>: HsInterface:sendMessage()"), 1);
    std::vector<uint8_t> got = client.readAvailable(200);
    // Each answer is a 30-byte header and the 23 bytes of kVersionPayload, 53 in all, and two of
    // them make 106.
    EXPECT_EQ(got.size(), 106u);
    EXPECT_FALSE(rig.watch().hasBufferedInput(rig.hsClient(number)->getFd()));
}

// A client that sends 1000 requests at once is served 32 a turn, and the
// rest waits for no new bytes; the other client's request in the same turn
// is answered in that turn.
TEST_F(HsClientTest, AFloodingClientDelaysAnotherByTheCapAtMost) {
    LocalServerRig rig;
    int flooding = 0, other = 0;
    HsTestClient a = rig.connectClient(&flooding);
    HsTestClient b = rig.connectClient(&other);
    std::vector<uint8_t> flood;
    for (int i = 0; i < 1000; ++i) {
        std::vector<uint8_t> one = HsFrame::request(0x10, 0x1D, 0x4003).encode();
        flood.insert(flood.end(), one.begin(), one.end());
    }
    ASSERT_TRUE(a.sendBytes(flood));
    ASSERT_TRUE(b.send(HsFrame::request(0x10, 0x1D, 0x4005)));
    int a_fd = rig.hsClient(flooding)->getFd();
    {
        // The capture lives in its own block so that it counts the requests of this one turn: 32
        // from the flooding client and one from the other.
        TraceCapture trace;
        rig.turn();
        EXPECT_EQ(countOf(trace.text(), "Client REQUEST -----------------------------------"), 33);
    }
    HsFrame answer;
    ASSERT_TRUE(b.readFrame(answer, 200));
    EXPECT_EQ(answer.vport, 0x4005u);
    // 1000 - 32 = 968 requests are still unserved here. They have to be remembered as buffered
    // input, because no new bytes will arrive on the socket to wake poll for them.
    EXPECT_TRUE(rig.watch().hasBufferedInput(a_fd));
    int turns = 1;
    size_t answered = 0;
    // The count starts at 1 for the turn above. After 31 turns 992 requests are served and the
    // 32nd takes the last 8, which empties the buffer and ends the loop. The limit of 100 stops a
    // run in which the buffer never empties.
    while (rig.watch().hasBufferedInput(a_fd) && turns < 100) {
        TraceCapture trace;
        EXPECT_GT(rig.turn(), 0);  // reported at once, the bytes are at hand
        EXPECT_LE(countOf(trace.text(), "Client REQUEST -----------------------------------"), 32);
        ++turns;
        answered += a.readAvailable(0).size();
    }
    EXPECT_EQ(turns, 32);  // 1000 = 31 x 32 + 8
    // Serving the last request does not mean its answer has left, as output goes out in pieces. A
    // few more turns drain the rest, until all 1000 x 53 = 53000 bytes have come in.
    for (int i = 0; i < 10 && answered < 1000u * 53; ++i) {
        rig.turn();
        answered += a.readAvailable(50).size();
    }
    EXPECT_EQ(answered, 1000u * 53);
}

// The write lines read as offset, bytes written and message size. A call carries at most 16384
// bytes, so 39970 + 30 = 40000 goes out as 16384, 16384 and 7232. With two answers of 20000 the
// second call holds the last 3616 bytes of the first and 12768 of the second, which leaves 7232
// for the third.
TEST_F(HsClientTest, LargeAnswerGoesOutInPiecesOf16384) {
    struct Case {
        const char* name;
        std::vector<uint32_t> payloads;
        std::vector<size_t> after_turn;  // bytes the client has after each turn
        std::vector<const char*> lines;  // write lines, in this order
    };
    // The second answer begins in the second call, right after the first's last byte.
    const Case cases[] = {
        {"one answer of 40000 bytes",
         {39970},
         {16384, 32768, 40000},
         {"HS WROTE: 0 (16384) of 40000", "HS WROTE: 16384 (16384) of 40000", "HS WROTE: 32768 (7232) of 40000"}},
        {"two answers of 20000 bytes share the calls",
         {19970, 19970},
         {16384, 32768, 40000},
         {"HS WROTE: 0 (16384) of 20000", "HS WROTE: 16384 (3616) of 20000", "HS WROTE: 0 (12768) of 20000",
          "HS WROTE: 12768 (7232) of 20000"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceCapture trace;
        LocalServerRig rig;
        int number = 0;
        HsTestClient client = rig.connectClient(&number);
        HsClient* link = rig.hsClient(number);
        std::vector<uint8_t> expected;
        for (uint32_t payload : c.payloads) {
            Message* msg = answerOf(payload);
            // The bytes are copied before sendMessage, because the message belongs to the link
            // afterwards and may be deleted once it is written.
            std::vector<uint8_t> bytes(msg->header, msg->header + 30);
            bytes.insert(bytes.end(), msg->payload, msg->payload + payload);
            expected.insert(expected.end(), bytes.begin(), bytes.end());
            link->sendMessage(msg);
        }
        // Queuing an answer must ask for POLLOUT at once. Without it the next turn would have no
        // reason to write, as the client sends nothing.
        EXPECT_TRUE(rig.watch().requestedEvents(link->getFd()) & POLLOUT);
        std::vector<uint8_t> got;
        for (size_t want : c.after_turn) {
            rig.turn();
            std::vector<uint8_t> more = client.readAvailable(200);
            got.insert(got.end(), more.begin(), more.end());
            EXPECT_EQ(got.size(), want);
        }
        EXPECT_EQ(got, expected);
        EXPECT_EQ(countOf(trace.text(), "HS_OUT"), static_cast<int>(c.payloads.size()));
        EXPECT_EQ(countOf(trace.text(), "HS WROTE: "), static_cast<int>(c.lines.size()));
        size_t at = 0;
        for (const char* line : c.lines) {
            // Each search starts at the previous hit, so the lines must appear in the order of the
            // table. The count above already ruled out additional writes.
            at = trace.text().find(line, at);
            ASSERT_NE(at, std::string::npos) << line;
        }
        EXPECT_EQ(rig.watch().requestedEvents(link->getFd()), POLLIN);
    }
}

TEST_F(HsClientTest, RefusedWriteKeepsTheWriteInterest) {
    TraceCapture trace;
    LocalServerRig rig;
    int number = 0;
    HsTestClient client = rig.connectClient(&number);
    client.shrinkReceiveBuffer(4096);
    HsClient* link = rig.hsClient(number);
    int small = 4096;
    // A small send buffer here and a small receive buffer at the client leave the kernel little
    // room, so an answer of 60030 bytes cannot be taken whole while the client is not reading.
    setsockopt(link->getFd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    Message* msg = answerOf(60000);
    std::vector<uint8_t> expected(msg->header, msg->header + 30);
    expected.insert(expected.end(), msg->payload, msg->payload + 60000);
    link->sendMessage(msg);
    // Writes are driven directly rather than by turns, since a turn would wait for the socket to
    // become writable and might never meet the refusal. The loop stops at the first write that
    // returns -1.
    for (int i = 0; i < 100 && !trace.contains(" (-1) of 60030"); ++i) link->processMessages(false, true);
    ASSERT_TRUE(trace.contains(" (-1) of 60030")) << "the socket never refused";
    EXPECT_TRUE(rig.watch().requestedEvents(link->getFd()) & POLLOUT);
    EXPECT_EQ(countOf(trace.text(), "HS_OUT"), 0);

    std::vector<uint8_t> got;
    // Reading makes room and the following turn fills it again. The comparison after the loop
    // shows that the refused piece was neither lost nor sent twice.
    for (int i = 0; i < 1000 && got.size() < expected.size(); ++i) {
        std::vector<uint8_t> more = client.readAvailable(20);
        got.insert(got.end(), more.begin(), more.end());
        rig.turn(20);
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(countOf(trace.text(), "HS_OUT"), 1);
}

TEST_F(HsClientTest, PeerClosingMidHeaderDeletesTheClient) {
    TraceCapture trace;
    LocalServerRig rig;
    int number = 0;
    HsTestClient client = rig.connectClient(&number);
    std::vector<uint8_t> bytes = HsFrame::request(0x10, 0x1D).encode();
    ASSERT_TRUE(client.sendBytes(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 15)));
    rig.turn();
    // Half a header is no error: the client stays and waits for the other 15 bytes. Only the close
    // that follows ends it.
    EXPECT_EQ(rig.manager().clientCount(), 1u);
    client.close();
    for (int i = 0; i < 10 && rig.manager().clientCount() != 0; ++i) rig.turn();
    EXPECT_EQ(rig.manager().clientCount(), 0u);
    EXPECT_TRUE(trace.contains("HsClient:processMessages got an IoException, client_id = " + std::to_string(number)));
    EXPECT_TRUE(trace.contains("ClientManager::checkFds() got an IoException: The socket has closed."));
    EXPECT_TRUE(trace.contains("HsClient::~HsClient() run for client_id = " + std::to_string(number)));
}

// Deletes a client with one answer cut off at 16384 of 40000 bytes and two still untouched, one of
// them without a payload. The assertions see the closed socket and the client count; whether the
// messages were freed shows only under a leak checker. The link pointer must not be used after
// deleteClient.
TEST_F(HsClientTest, DeletingAClientFreesItsQueuedAndHalfWrittenAnswers) {
    TraceCapture trace;
    LocalServerRig rig;
    int number = 0;
    HsTestClient client = rig.connectClient(&number);
    HsClient* link = rig.hsClient(number);
    link->sendMessage(answerOf(39970));
    link->sendMessage(answerOf(100));
    link->sendMessage(answerOf(0));
    rig.turn();
    EXPECT_EQ(client.readAvailable(200).size(), 16384u);
    rig.manager().deleteClient(number);
    EXPECT_TRUE(client.waitClosed());
    EXPECT_EQ(rig.manager().clientCount(), 0u);
}

TEST_F(HsClientTest, AcceptedClientIsNamedByItsAddressAndRefusesRegistrations) {
    TraceCapture trace;
    LocalServerRig rig;
    int number = 0;
    HsTestClient client = rig.connectClient(&number);
    struct sockaddr_in own;
    socklen_t len = sizeof own;
    // The client's own end of the connection is what the server sees as the peer address, so its
    // local port is the one expected in the id string.
    getsockname(client.fd(), reinterpret_cast<struct sockaddr*>(&own), &len);
    HsClient* link = rig.hsClient(number);
    EXPECT_EQ(link->getIdString(), "127.0.0.1:" + std::to_string(ntohs(own.sin_port)));
    EXPECT_EQ(link->getClientType(), HS_CLIENT);
    EXPECT_EQ(link->getIPAddress(), 0u);
    EXPECT_EQ(rig.watch().requestedEvents(link->getFd()), POLLIN);
    RegType reg(REG_VASK_EVENT_HANDLER);
    try {
        link->registrationRequest(reg, 12);
        FAIL();
    } catch (RegFailException& e) {
        EXPECT_EQ(e.getErrorMessage(), "HsClients do not support this type of Registration.");
    }
    EXPECT_TRUE(trace.contains("WARNING: HsClient::registrationRequest Unsupported"));
}
