// Library mode with the real library against a fake device, the library's
// own blocking calls, and the two framings talking past each other.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstring>

#include "TransportTestKit.h"
#include "wirl.h"

namespace {

::testing::Environment* const sigpipe_env = ::testing::AddGlobalTestEnvironment(new IgnoreSigpipe);

// Only the count from poll matters, so an error or hang-up on the descriptor also ends the wait
// with true. A time-out or a failing poll gives false.
bool waitFor(int fd, short events, int ms) {
    struct pollfd p = {fd, events, 0};
    return poll(&p, 1, ms) > 0;
}

// Calls connectFd until it connects, fails, or waits on read for longer than
// patience_ms; returns true once connected.
template <typename T>
bool driveConnect(T& t, int patience_ms = 5000) {
    // The limit of 100 rounds ends a connect that keeps asking to wait. Only EagainException is
    // handled here; an IoException passes through to the test.
    for (int i = 0; i < 100; ++i) {
        try {
            t.connectFd();
            return true;
        } catch (EagainException&) {
            // Polls just for the direction the transport is blocked on. Waiting for POLLOUT
            // without need would return at once on a writable socket and burn through the rounds.
            short events = static_cast<short>((t.isBlockedOnRead() ? POLLIN : 0) | (t.isBlockedOnWrite() ? POLLOUT : 0));
            if (!waitFor(t.getFd(), events, patience_ms)) return false;
        }
    }
    return false;
}

// Destruction runs from the last member to the first: the transport goes before the record it
// points to, and the fake device goes last.
class WirlTransport : public ::testing::Test {
protected:
    // Makes the device first, because the record needs its address. Tests pass distinct octets, 60
    // to 72 across this file.
    void start(int octet, FakeFraming framing = FakeFraming::Wirl) {
        fake.reset(new FakeDevice(octet, framing));
        record.reset(new KelConnectionRecord(fake->address()));
        aimAt(*record, *fake, 1);
        transport.reset(new KelInterface(record.get(), false));
    }
    std::unique_ptr<FakeDevice> fake;
    std::unique_ptr<KelConnectionRecord> record;
    std::unique_ptr<KelInterface> transport;
};

TEST(WirlCodec, GoldenFrames) {
    // The bytes after 57 4D 01 are the flags 08, the four-byte token, target 0007 and opcode 000B.
    // The last four of the twenty are the data length, here 0.
    WirlMessage slp(0xCA000000, 7, 0x0B, 0x08);
    EXPECT_EQ(wirlEncodeFrame(slp), (Bytes{0x57, 0x4D, 0x01, 0x08, 0xCA, 0x00, 0x00, 0x00, 0x00, 0x07,
                                           0x00, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    // The token has four different bytes, so a swapped byte order would show: 0x01020304 must come
    // out as 01 02 03 04 and target 0x8001 as 80 01.
    WirlMessage w(0x01020304, 0x8001, 0x0001, 0x80);
    const uint8_t data[3] = {0xAA, 0xBB, 0xCC};
    ASSERT_EQ(w.setData(data, 3), 0);
    EXPECT_EQ(wirlEncodeFrame(w), (Bytes{0x57, 0x4D, 0x01, 0x80, 0x01, 0x02, 0x03, 0x04, 0x80, 0x01, 0x00, 0x01,
                                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0xAA, 0xBB, 0xCC}));
    EXPECT_EQ(Bytes(WIRL_PREFACE, WIRL_PREFACE + 8), (Bytes{0x57, 0x49, 0x52, 0x4C, 0x01, 0x00, 0x00, 0x00}));
    EXPECT_EQ(w.setData(data, -1), WIRL_BAD_LENGTH);
    EXPECT_EQ(w.setData(data, static_cast<int>(WIRL_MAX_DATA_LENGTH) + 1), WIRL_TOO_LONG);
    // Both refused calls above leave the earlier data in place, so the length is still 3.
    EXPECT_EQ(w.getDataLength(), 3);
    // The library's header has 20 bytes and no padding, while the transport's messages have a
    // 24-byte header and a padded payload.
    EXPECT_EQ(w.getHeaderLength(), 20);
    EXPECT_EQ(w.getPadLength(), 0);
    int rc = 0;
    // 300 does not fit in an address octet. The constructor reports this through rc, as it has no
    // return value.
    WirlAddress bad("300.1.2.3", rc, 0);
    EXPECT_EQ(rc, WIRL_BAD_ADDRESS);
    WirlAddress good("127.0.0.1", rc, 0);
    EXPECT_EQ(rc, 0);
    // Port 30000 applies until setPortNo is called, and there is no socket before a connect.
    EXPECT_EQ(good.getPortNo(), 30000);
    EXPECT_EQ(good.getSocket(), -1);
}

TEST_F(WirlTransport, SlpQueryGoesOutAsTwentyBytes) {
    start(60);
    // The fake has to answer while the transport is connecting, since the library connect ends
    // only when its preface is echoed. The join comes before this thread uses the fake again.
    fake->runInBackground([](FakeDevice& f) { f.accept(); });
    ASSERT_TRUE(driveConnect(*transport));
    fake->join();
    EXPECT_TRUE(transport->isConnected());
    EXPECT_EQ(static_cast<int>(transport->getState()), KelInterface::KEL_RECV_START);
    Message m;
    m.kelQuerySlpRequest();
    m.kelSetCorrelationToken(0xCA000000);
    // The return value counts the transport's own padded message, 24 + 16 = 40, although only the
    // 20-byte frame goes out.
    EXPECT_EQ(transport->sendMessage(&m, 0), 40);
    EXPECT_EQ(fake->readBytes(20), (Bytes{0x57, 0x4D, 0x01, 0x08, 0xCA, 0x00, 0x00, 0x00, 0x00, 0x07,
                                          0x00, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    // Waits 200 ms for one more byte. Pad bytes sent by mistake would turn up here.
    EXPECT_EQ(fake->readBytes(1, 200), Bytes{});
}

TEST_F(WirlTransport, RoundTripRepadsAndCarriesTheStatus) {
    start(61);
    fake->runInBackground([](FakeDevice& f) { f.accept(); });
    ASSERT_TRUE(driveConnect(*transport));
    fake->join();
    Message request;
    request.kelSetPollingFrequency(300, CONNECTED);
    request.kelSetCorrelationToken(0xCA000005);
    ASSERT_EQ(transport->sendMessage(&request, 0), 40);
    WirlFrame got;
    ASSERT_TRUE(fake->readWirl(got));
    EXPECT_EQ(got.data, (Bytes{0x01, 0x2C, 0x00, 0x01}));
    EXPECT_EQ(got.token, 0xCA000005u);
    EXPECT_EQ(got.flags, 0x08);

    WirlFrame reply;
    reply.token = 0xCA000005;
    reply.target = 5;
    reply.opcode = 9;
    reply.flags = 0x40;
    reply.status = 0x0003;
    // Five data bytes, so the receiving side has to add 11 to reach 16.
    reply.data = {0x01, 0x2C, 0x00, 0x01, 0x09};
    ASSERT_TRUE(fake->sendWirl(reply));
    ASSERT_TRUE(waitReadable(transport->getFd()));
    Outcome o;
    // A readable socket may hold only part of a frame, so EAGAIN leads to another wait of up to a
    // second and another try, 20 at most.
    for (int i = 0; i < 20; ++i) {
        o = receiveOnce(*transport);
        if (o.kind != Outcome::EAGAIN_) break;
        waitReadable(transport->getFd(), 1000);
    }
    ASSERT_EQ(o.kind, Outcome::MESSAGE) << o.text;
    EXPECT_EQ(o.msg->header_len, 24);
    EXPECT_EQ(o.msg->payload_len, 16);
    EXPECT_EQ(o.msg->kelGetHdrPtr()->pad_length, 11);
    // The frame's status field arrives as the error code of the message.
    EXPECT_EQ(o.msg->kelGetErrorCode(), 0x0003);
    EXPECT_EQ(o.msg->kelGetCorrelationToken(), 0xCA000005u);
    EXPECT_TRUE(o.msg->kelIsPollResponse());
    // The pad bytes must be zero, not left-overs from the buffer.
    EXPECT_EQ(Bytes(o.msg->payload, o.msg->payload + 16), (Bytes{0x01, 0x2C, 0x00, 0x01, 0x09, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(WirlTransport, BackToBackFramesAreBothDelivered) {
    start(62);
    fake->runInBackground([](FakeDevice& f) { f.accept(); });
    ASSERT_TRUE(driveConnect(*transport));
    fake->join();
    WirlFrame a, b;
    a.token = 1;
    a.target = 0x7000;
    a.opcode = 1;
    a.flags = 0;
    a.data = Bytes(30, 0x11);
    b.token = 2;
    b.target = 0x7000;
    b.opcode = 1;
    b.flags = 0;
    b.data = Bytes(3, 0x22);
    Bytes both = encodeWirlFrame(a);
    Bytes second = encodeWirlFrame(b);
    both.insert(both.end(), second.begin(), second.end());
    // Both frames go out in one buffer, so a single read by the library can take in the second
    // together with the first.
    ASSERT_TRUE(fake->sendBytes(both));
    std::vector<uint32_t> tokens;
    for (int i = 0; i < 20 && tokens.size() < 2; ++i) {
        // The second frame came with the first: the library holds it already.
        if (!transport->hasBufferedInput()) {
            ASSERT_TRUE(waitReadable(transport->getFd(), 2000)) << "frame stuck after " << tokens.size();
        }
        Outcome o = receiveOnce(*transport);
        if (o.kind == Outcome::MESSAGE) {
            tokens.push_back(o.msg->kelGetCorrelationToken());
        } else {
            // EAGAIN just means another round; any other outcome ends the test with its text.
            ASSERT_EQ(o.kind, Outcome::EAGAIN_) << o.text;
        }
    }
    EXPECT_EQ(tokens, (std::vector<uint32_t>{1, 2}));
}

TEST_F(WirlTransport, BadFrameFromTheDevice) {
    start(63);
    fake->runInBackground([](FakeDevice& f) { f.accept(); });
    ASSERT_TRUE(driveConnect(*transport));
    fake->join();
    WirlFrame bad;
    bad.bad_magic = true;
    ASSERT_TRUE(fake->sendWirl(bad));
    ASSERT_TRUE(waitReadable(transport->getFd()));
    Outcome o = receiveOnce(*transport);
    ASSERT_EQ(o.kind, Outcome::IO);
    EXPECT_EQ(o.reason, 7);
    EXPECT_EQ(o.category, 3);
    EXPECT_EQ(o.code, static_cast<uint32_t>(WIRL_BAD_FRAME));
}

TEST_F(WirlTransport, PeerClosingEndsTheLink) {
    start(64);
    fake->runInBackground([](FakeDevice& f) { f.accept(); });
    ASSERT_TRUE(driveConnect(*transport));
    fake->join();
    fake->closeConnection();
    // The end of the stream makes the socket readable, so the receive below is what finds out that
    // the peer has gone.
    ASSERT_TRUE(waitReadable(transport->getFd()));
    Outcome o = receiveOnce(*transport);
    ASSERT_EQ(o.kind, Outcome::IO);
    EXPECT_EQ(o.code, static_cast<uint32_t>(WIRL_PEER_CLOSED));
    // Closing after the peer has gone must still succeed and clear the descriptor.
    transport->closeFd();
    EXPECT_EQ(transport->getFd(), -1);
}

TEST_F(WirlTransport, RawTransportAgainstALibraryPeer) {
    start(65);
    // start() has already made a transport for library mode, so it is replaced once the record
    // says raw.
    record->wirl_stat = 0;
    transport.reset(new KelInterface(record.get(), false));
    // One call is enough here: raw mode waits for no preface, and the kernel completes the
    // connection from the listen queue before the fake accepts.
    ASSERT_GE(transport->connectFd(), 0);
    Message m;
    m.kelQuerySlpRequest();
    EXPECT_EQ(transport->sendMessage(&m, 0), 40);
    // Runs in this thread, because the bytes to be judged were sent above.
    EXPECT_FALSE(fake->accept());  // the peer drops a connection without its preface
    ASSERT_TRUE(waitReadable(transport->getFd()));
    Outcome o = receiveOnce(*transport);
    ASSERT_EQ(o.kind, Outcome::IO);
    EXPECT_EQ(o.reason, 7);
    // Category 0xFFFF with 1009 is the transport's own code; raw mode has no library code to pass
    // on.
    EXPECT_EQ(o.category, 0xFFFF);
    EXPECT_EQ(o.code, 1009u);
}

TEST_F(WirlTransport, LibraryTransportAgainstARawPeerWaitsUntilGivenUp) {
    start(66, FakeFraming::Raw);
    // Nobody calls accept, so the TCP connection stands but no echo comes. Waiting on read alone
    // shows that the preface is out and only the answer is awaited.
    EXPECT_FALSE(driveConnect(*transport, 300));
    EXPECT_EQ(static_cast<int>(transport->getState()), KelInterface::KEL_STILL_CONNECTING);
    EXPECT_TRUE(transport->isBlockedOnRead());
    EXPECT_FALSE(transport->isBlockedOnWrite());
    EXPECT_FALSE(transport->isConnected());
    transport->closeFd();
    EXPECT_EQ(transport->getFd(), -1);
}

TEST_F(WirlTransport, RawPeerThatChecksEarlyCloses) {
    start(67, FakeFraming::Raw);
    fake->setCheckEyecatcherEarly(true);
    fake->runInBackground([](FakeDevice& f) { f.accept(); });
    try {
        // The inner catch takes the waits, while the IoException expected once the fake closes
        // leaves the loop for the outer catch.
        for (int i = 0; i < 100; ++i) {
            try {
                transport->connectFd();
                FAIL() << "connected";
                break;
            } catch (EagainException&) {
                short ev = static_cast<short>((transport->isBlockedOnRead() ? POLLIN : 0) |
                                              (transport->isBlockedOnWrite() ? POLLOUT : 0));
                ASSERT_TRUE(waitFor(transport->getFd(), ev, 5000));
            }
        }
        FAIL() << "no failure";
    } catch (IoException& e) {
        // The same reason codes as for a scripted connect failure, this time from a real closed
        // connection.
        EXPECT_EQ(e.getExternalReasonCode(), 0x2FF);
        EXPECT_EQ(e.getInternalReasonCategory(), 3);
        EXPECT_EQ(e.getInternalReasonCode(), static_cast<uint32_t>(WIRL_PEER_CLOSED));
    }
    fake->join();
    EXPECT_EQ(fake->earlyBytes(), Bytes{});
    // No closeFd was called in this test: the failing connectFd released the descriptor itself.
    EXPECT_EQ(transport->getFd(), -1);
}

TEST(WirlBlocking, SendRecvMatchesTheTokenAndTimesOut) {
    FakeDevice fake(68, FakeFraming::Wirl);
    fake.runInBackground([](FakeDevice& f) {
        if (!f.accept()) return;
        WirlFrame req;
        if (!f.readWirl(req)) return;
        WirlFrame other;
        // A frame with the wrong token goes first. wirlSendRecv has to pass over it and return the
        // second one, recognisable by its data 0x46 0x02.
        other.token = req.token + 1;
        other.data = {9};
        WirlFrame answer;
        answer.token = req.token;
        answer.target = req.target;
        answer.opcode = req.opcode;
        answer.data = {0x46, 0x02};
        f.sendWirl(other);
        f.sendWirl(answer);
        f.readWirl(req);  // the second request stays unanswered
    });
    int rc = 0;
    WirlAddress a(fake.address().c_str(), rc, 0);
    ASSERT_EQ(rc, 0);
    a.setPortNo(fake.port());
    a.setTimeout(1);
    ASSERT_EQ(wirlConnect(a), 0);
    int fd = a.getSocket();
    EXPECT_GE(fd, 0);
    WirlMessage request(0x42424242, 7, 2, 0x08), reply;
    const uint8_t probe[4] = {0, 0, 0, 3};
    request.setData(probe, 4);
    EXPECT_EQ(wirlSendRecv(a, request, reply), 0);
    EXPECT_EQ(reply.getCorrelationToken(), 0x42424242u);
    EXPECT_EQ(reply.getDataLength(), 2);
    EXPECT_EQ(reply.getData()[0], 0x46);
    // The exchange keeps using the same connection and opens no new one.
    EXPECT_EQ(a.getSocket(), fd);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(wirlSendRecv(a, request, reply), WIRL_TIMEOUT);
    auto spent = std::chrono::steady_clock::now() - start;
    // The time-out is one second; the bound of 900 ms leaves some room for timing. The upper bound
    // catches a call that hangs.
    EXPECT_GE(spent, std::chrono::milliseconds(900));
    EXPECT_LT(spent, std::chrono::seconds(5));
    EXPECT_EQ(wirlClose(a), 0);
    EXPECT_EQ(a.getSocket(), -1);
    fake.join();
}

TEST(WirlBlocking, ConnectToAClosedPortAndASilentDevice) {
    FakeDevice closed(69, FakeFraming::Wirl);
    // The port is read while the listener is still open, so after the close it is a port known to
    // have nobody listening.
    uint16_t port = closed.port();
    closed.closeListener();
    int rc = 0;
    WirlAddress a(closed.address().c_str(), rc, 0);
    a.setPortNo(port);
    EXPECT_EQ(wirlConnect(a), WIRL_SOCKET_ERROR);
    EXPECT_EQ(wirlClose(a), 0);

    // A device that accepts but never echoes the preface holds a blocking connect only for the time-out.
    FakeDevice silent(70, FakeFraming::Raw);
    WirlAddress b(silent.address().c_str(), rc, 0);
    b.setPortNo(silent.port());
    b.setTimeout(1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(wirlConnect(b), WIRL_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    WirlMessage unsent;
    // A connect that timed out leaves the address unconnected, so a send is refused at once.
    EXPECT_EQ(wirlSend(b, unsent), WIRL_NOT_CONNECTED);
    wirlClose(b);
}

TEST(WirlBlocking, WrongEchoAndOverlongFrame) {
    FakeDevice fake(71, FakeFraming::Wirl);
    // Only the fifth byte differs from the real preface, 02 in place of 01, so a comparison of the
    // first four bytes alone would miss it.
    fake.setPrefaceAnswer(Bytes{0x57, 0x49, 0x52, 0x4C, 0x02, 0x00, 0x00, 0x00});
    fake.runInBackground([](FakeDevice& f) { f.accept(); });
    int rc = 0;
    WirlAddress a(fake.address().c_str(), rc, 0);
    a.setPortNo(fake.port());
    a.setTimeout(2);
    EXPECT_EQ(wirlConnect(a), WIRL_PREFACE_MISMATCH);
    fake.join();
    wirlClose(a);

    FakeDevice big(72, FakeFraming::Wirl);
    big.runInBackground([](FakeDevice& f) {
        if (!f.accept()) return;
        WirlFrame frame;
        // Puts a length one above the limit into the header, whatever data the frame carries.
        frame.override_length = true;
        frame.length = WIRL_MAX_DATA_LENGTH + 1;
        f.sendWirl(frame);
    });
    WirlAddress b(big.address().c_str(), rc, 0);
    b.setPortNo(big.port());
    b.setTimeout(2);
    ASSERT_EQ(wirlConnect(b), 0);
    WirlMessage m;
    // Getting WIRL_TOO_LONG and not a time-out shows that the length is judged from the header,
    // before any data is awaited.
    EXPECT_EQ(wirlRecv(b, m), WIRL_TOO_LONG);
    big.join();
    wirlClose(b);
}

}  // namespace
