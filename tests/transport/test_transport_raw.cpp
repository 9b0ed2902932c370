/*
 * Checks how both transports receive, send and connect over plain TCP, running each test body once
 * per side against a fake device on loopback. Most tests let the fixture build the fake, the
 * record and the transport and connect them; those about failing or special connects build their
 * own. The test then plays the far end through the fake and judges the transport by returned
 * offsets, by the outcome of a receive call or by the exception it throws. Receive calls do not
 * wait for data, so the tests wait for the socket to become readable first, unless input is
 * already buffered.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <type_traits>

#include "TransportTestKit.h"

namespace {

::testing::Environment* const sigpipe_env = ::testing::AddGlobalTestEnvironment(new IgnoreSigpipe);

// Holds one connection at a time. A test may call connectTo again to start afresh with a new fake,
// record and transport.
template <typename Side>
class RawTransport : public ::testing::Test {
protected:
    using Record = typename Side::Record;
    using Transport = typename Side::Transport;

    // Each test and each side has its own loopback address.
    static int octet(int n) { return 10 + n + (std::is_same<Side, RlqSide>::value ? 100 : 0); }

    // The old transport goes first because it was made with a pointer to the record that is
    // replaced here. The number picks the address: 41 gives last octet 51 for KelSide and 151 for
    // RlqSide.
    void connectTo(int n, uint32_t timeout_seconds = 5) {
        transport.reset();
        fake.reset(new FakeDevice(octet(n)));
        record.reset(new Record(fake->address()));
        aimAt(*record, *fake, 0, timeout_seconds);
        transport = Side::make(record.get());
        // Connecting before accepting works on one thread because the kernel completes the
        // connection from the listener's backlog.
        ASSERT_GE(transport->connectFd(), 0);
        ASSERT_TRUE(fake->accept());
    }

    // Members are destroyed in reverse order, so the transport goes before the record it points
    // to, and the fake goes last. Keep this order.
    std::unique_ptr<FakeDevice> fake;
    std::unique_ptr<Record> record;
    std::unique_ptr<Transport> transport;
};

using Sides = ::testing::Types<KelSide, RlqSide>;
// The fixture is a template, so the test bodies must reach its members through "this->".
TYPED_TEST_SUITE(RawTransport, Sides);

// Builds a header whose length field says whatever the test wants, with no payload behind it, so
// it can announce bytes that never come.
Bytes header24(uint32_t total, bool bad_eye = false) {
    RawFrame f;
    f.override_total = true;
    f.total = total;
    f.bad_eyecatcher = bad_eye;
    return encodeRawFrame(f);
}

// Payload byte i holds i modulo 256, which makes a shifted or lost piece visible. The frame is 24
// bytes longer than the payload: 16 payload bytes make a frame of 40.
Bytes frameWith(size_t payload_bytes, uint32_t token = 0xCA000001) {
    RawFrame f;
    f.token = token;
    f.target = 7;
    f.opcode = 2;
    for (size_t i = 0; i < payload_bytes; ++i) f.payload.push_back(static_cast<uint8_t>(i));
    return encodeRawFrame(f);
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The end is clamped to the buffer, so slice(f40, 20, 100) gives the last 20 bytes. The start is
// not clamped and must lie within the buffer.
Bytes slice(const Bytes& b, size_t from, size_t n) {
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(std::min(b.size(), from + n)));
}

// One round: send these bytes, perhaps close the peer, then make one receive call. The reason,
// category and code are compared only when IO is expected, and payload_len only for MESSAGE.
struct Step {
    Bytes send;
    bool close_peer;
    Outcome::Kind expect;
    uint16_t reason;
    uint16_t category;
    uint32_t code;
    int payload_len;  // of a returned message
};

// The steps of a case share one connection, so a half-read frame carries over from one step to the
// next.
struct RecvCase {
    const char* name;
    std::vector<Step> steps;
};

// The accepted totals run from 24 to 1048576, and the rows 23 and 1048577 sit just outside.
// 0x80000000 and 0xFFFFFFFF would be negative as signed ints, so they show that such a length is
// not taken for a small one. For a bad length the expected code is the length itself.
std::vector<RecvCase> receiveTable() {
    Bytes f40 = frameWith(16);
    Bytes f64 = frameWith(40);
    // Frames of 40 and 32 bytes go out in one write. The second step therefore sends nothing and
    // still expects a message, with 8 payload bytes.
    Bytes two = frameWith(16, 1) + frameWith(8, 2);
    // The header announces 64 bytes but the 40 of payload never follow. As the header is complete,
    // closing the peer must give the payload's code 1011, not the 1009 of an end inside the
    // header.
    Bytes eof_payload = header24(64);
    eof_payload.resize(24);
    return {
        {"frame_of_24", {{header24(24), false, Outcome::MESSAGE, 0, 0, 0, 0}}},
        {"total_23", {{header24(23), false, Outcome::IO, 7, 6, 23, 0}}},
        {"total_1048577", {{header24(1048577), false, Outcome::IO, 7, 6, 1048577, 0}}},
        {"total_0x80000000", {{header24(0x80000000u), false, Outcome::IO, 7, 6, 0x80000000u, 0}}},
        {"total_0xFFFFFFFF", {{header24(0xFFFFFFFFu), false, Outcome::IO, 7, 6, 0xFFFFFFFFu, 0}}},
        // The length test comes before the eye-catcher test.
        {"bad_eyecatcher_length_10", {{header24(10, true), false, Outcome::IO, 7, 6, 10, 0}}},
        {"bad_eyecatcher", {{header24(40, true), false, Outcome::IO, 7, 0xFFFF, 1008, 0}}},
        {"pieces_10_10_4",
         {{slice(f40, 0, 10), false, Outcome::EAGAIN_, 0, 0, 0, 0},
          {slice(f40, 10, 10), false, Outcome::EAGAIN_, 0, 0, 0, 0},
          {slice(f40, 20, 100), false, Outcome::MESSAGE, 0, 0, 0, 16}}},
        {"payload_in_pieces",
         {{slice(f64, 0, 30), false, Outcome::EAGAIN_, 0, 0, 0, 0},
          {slice(f64, 30, 100), false, Outcome::MESSAGE, 0, 0, 0, 40}}},
        {"eof_in_header",
         {{slice(f40, 0, 10), false, Outcome::EAGAIN_, 0, 0, 0, 0}, {{}, true, Outcome::IO, 7, 0xFFFF, 1009, 0}}},
        {"eof_at_start", {{{}, true, Outcome::IO, 7, 0xFFFF, 1009, 0}}},
        {"eof_in_payload",
         {{slice(f64, 0, 30), false, Outcome::EAGAIN_, 0, 0, 0, 0}, {{}, true, Outcome::IO, 7, 0xFFFF, 1011, 0}}},
        {"eof_after_header", {{eof_payload, false, Outcome::EAGAIN_, 0, 0, 0, 0}, {{}, true, Outcome::IO, 7, 0xFFFF, 1011, 0}}},
        {"two_frames_one_write",
         {{two, false, Outcome::MESSAGE, 0, 0, 0, 16}, {{}, false, Outcome::MESSAGE, 0, 0, 0, 8}}},
    };
}

TYPED_TEST(RawTransport, ReceiveTable) {
    int n = 0;
    for (const RecvCase& c : receiveTable()) {
        SCOPED_TRACE(c.name);
        // The cases take numbers from 0 to 39, which keeps them clear of the addresses of the
        // other tests, numbered from 41.
        this->connectTo(n++ % 40);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            if (!s.send.empty()) {
                ASSERT_TRUE(this->fake->sendBytes(s.send));
            }
            // A closed peer also makes the socket readable, so the wait below serves the
            // end-of-file steps too.
            if (s.close_peer) this->fake->closeConnection();
            // A frame that came with the one before is already at hand.
            if (!this->transport->hasBufferedInput()) {
                ASSERT_TRUE(waitReadable(this->transport->getFd(), 5000)) << "step " << i;
            }
            Outcome o = receiveOnce(*this->transport);
            ASSERT_EQ(o.kind, s.expect) << "step " << i << " " << o.text;
            if (s.expect == Outcome::IO) {
                EXPECT_EQ(o.reason, s.reason) << "step " << i;
                EXPECT_EQ(o.category, s.category) << "step " << i;
                EXPECT_EQ(o.code, s.code) << "step " << i;
            }
            if (s.expect == Outcome::MESSAGE) {
                EXPECT_EQ(o.msg->header_len, 24);
                EXPECT_EQ(o.msg->payload_len, s.payload_len);
                // The allocation has to hold the header as well as the payload: at least 40 bytes
                // for a payload of 16.
                EXPECT_GE(o.msg->getPayloadAllocationSize(), static_cast<uint32_t>(24 + s.payload_len));
            }
        }
        this->transport.reset();
    }
}

TYPED_TEST(RawTransport, FailureTexts) {
    this->connectTo(41);
    ASSERT_TRUE(this->fake->sendBytes(header24(23)));
    ASSERT_TRUE(waitReadable(this->transport->getFd()));
    Outcome o = receiveOnce(*this->transport);
    EXPECT_EQ(o.text, TypeParam::shortFrameText());

    this->connectTo(42);
    ASSERT_TRUE(this->fake->sendBytes(header24(1048577)));
    ASSERT_TRUE(waitReadable(this->transport->getFd()));
    o = receiveOnce(*this->transport);
    EXPECT_EQ(o.text, TypeParam::tooLargeText());
    // The over-long frame is dropped at once; the transport is back at the start.
    EXPECT_EQ(static_cast<int>(this->transport->getState()), TypeParam::kStart);
}

// A payload of 1048552 bytes plus the header of 24 is exactly the largest total accepted.
TYPED_TEST(RawTransport, LargestFrameIsAccepted) {
    this->connectTo(43);
    Bytes frame = frameWith(1048576 - 24);
    // The frame can be larger than the socket buffers, so it is sent from another thread; sent
    // from this one, it could block with nobody reading.
    this->fake->runInBackground([frame](FakeDevice& f) { f.sendBytes(frame); });
    Outcome o;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // EAGAIN only means that the frame is not complete yet, so the loop goes on until a message or
    // an error comes. The deadline bounds a transport that never finishes.
    do {
        ASSERT_TRUE(waitReadable(this->transport->getFd()));
        o = receiveOnce(*this->transport);
    } while (o.kind == Outcome::EAGAIN_ && std::chrono::steady_clock::now() < deadline);
    this->fake->join();
    ASSERT_EQ(o.kind, Outcome::MESSAGE) << o.text;
    EXPECT_EQ(o.msg->payload_len, 1048576 - 24);
    EXPECT_EQ(o.msg->payload[1000], static_cast<uint8_t>(1000 & 0xFF));
}

// The total includes the 24 header bytes, so 40000 gives a payload of 39976. The caller owns the
// message.
Message* bigMessage(int total) {
    Message* m = new Message;
    m->initRequestHeaderAndPayload(0x50009, total - 24);
    for (int i = 0; i < total - 24; ++i) m->payload[i] = static_cast<uint8_t>(i * 7);
    return m;
}

// Each call writes at most 16384 bytes and returns the offset to continue from. 40000 bytes thus
// take three calls, the last one writing 7232.
TYPED_TEST(RawTransport, SendInPiecesToASlowReader) {
    this->connectTo(44);
    int big = 1 << 20;
    // A large send buffer keeps a full socket from cutting a call short, which would change the
    // list of offsets.
    setsockopt(this->transport->getFd(), SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    std::unique_ptr<Message> m(bigMessage(40000));
    Bytes expect(m->header, m->header + 24);
    expect.insert(expect.end(), m->payload, m->payload + m->payload_len);
    Bytes got;
    this->fake->runInBackground([&got](FakeDevice& f) { got = f.readBytes(40000, 10000); });
    std::vector<int> offsets;
    int offset = 0;
    // The limit of ten calls ends the loop if the offset stops moving.
    while (offset < 40000 && offsets.size() < 10) {
        offset = this->transport->sendMessage(m.get(), offset);
        offsets.push_back(offset);
    }
    // The reader thread fills got, so it may be looked at only after the join.
    this->fake->join();
    EXPECT_EQ(offsets, (std::vector<int>{16384, 32768, 40000}));
    EXPECT_EQ(got, expect);
}

// The fake never reads, so its small receive buffer and the small send buffer fill up. The message
// is far larger than both, and the call that can write nothing must return the offset it was
// given.
TYPED_TEST(RawTransport, WouldBlockReturnsTheOffsetUnchanged) {
    this->transport.reset();
    this->fake.reset(new FakeDevice(this->octet(45)));
    // The receive buffer is set before the connection exists, which is why this test does not use
    // connectTo.
    this->fake->setReceiveBuffer(4096);
    this->record.reset(new typename TestFixture::Record(this->fake->address()));
    aimAt(*this->record, *this->fake, 0);
    this->transport = TypeParam::make(this->record.get());
    ASSERT_GE(this->transport->connectFd(), 0);
    ASSERT_TRUE(this->fake->accept());
    int small = 4096;
    setsockopt(this->transport->getFd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::unique_ptr<Message> m(bigMessage(1000000));
    int offset = 0;
    int previous = -1;
    int calls = 0;
    while (offset != previous && calls < 1000) {
        previous = offset;
        offset = this->transport->sendMessage(m.get(), offset);
        ++calls;
    }
    EXPECT_EQ(offset, previous);
    EXPECT_GT(offset, 0);
    // An offset below the total shows that the loop stopped because the socket was full, not
    // because the message was finished.
    EXPECT_LT(offset, 1000000);
}

TYPED_TEST(RawTransport, ResetPeerFailsTheWrite) {
    this->connectTo(46);
    this->fake->resetConnection();
    struct pollfd p = {this->transport->getFd(), POLLIN, 0};
    // Waits until the reset has arrived, so that the writes below meet it. poll reports errors and
    // hang-ups even when only POLLIN is asked for.
    poll(&p, 1, 5000);
    std::unique_ptr<Message> m(bigMessage(100));
    try {
        // A write may succeed before the failure shows, hence several tries. FAIL is reached only
        // if none of them throws.
        for (int i = 0; i < 10; ++i) this->transport->sendMessage(m.get(), 0);
        FAIL() << "no failure";
    } catch (IoException& e) {
        EXPECT_EQ(e.getExternalReasonCode(), 7);
        EXPECT_EQ(e.getInternalReasonCategory(), 2);
        EXPECT_TRUE(e.getInternalReasonCode() == ECONNRESET || e.getInternalReasonCode() == EPIPE)
            << e.getInternalReasonCode();
        EXPECT_EQ(e.getErrorMessage(), TypeParam::writeErrorText());
    }
}

// The client's whole frame, header included, travels as the payload of the outer message. After
// the conversion only its 32 bytes go out, with the low length byte changed from 0x99 to 0x20 (24
// + 8) and the rest, byte 14 among it, as the client sent it.
TYPED_TEST(RawTransport, PassThroughLengthIsWhatIsWritten) {
    this->connectTo(47);
    Message m;
    m.hsZeroHeader();
    m.hsGetHdrPtr()->bop = HS_BOP;
    m.hsGetHdrPtr()->major = 0x50;
    m.hsGetHdrPtr()->minor = 0x60;
    Bytes client = frameWith(8);
    client[7] = 0x99;  // the client's own, wrong, total length
    client[14] = 0x08;
    memcpy(m.payload, client.data(), client.size());
    m.payload_len = static_cast<int>(client.size());
    m.kelConvertFromHsPassthroughRequest();
    EXPECT_EQ(this->transport->sendMessage(&m, 0), 32);
    Bytes got = this->fake->readBytes(32);
    Bytes expect = client;
    expect[7] = 0x20;
    EXPECT_EQ(got, expect);
}

TYPED_TEST(RawTransport, ConnectSucceedsAndCloses) {
    this->connectTo(48);
    EXPECT_TRUE(this->transport->isConnected());
    EXPECT_EQ(static_cast<int>(this->transport->getState()), TypeParam::kStart);
    EXPECT_FALSE(this->transport->isBlockedOnRead());
    EXPECT_FALSE(this->transport->isBlockedOnWrite());
    // The socket must still be non-blocking once connected, or a receive call on a partial frame
    // would stall.
    int flags = fcntl(this->transport->getFd(), F_GETFL, 0);
    EXPECT_TRUE(flags & O_NONBLOCK);
    this->transport->closeFd();
    EXPECT_EQ(this->transport->getFd(), -1);
    // An empty result shows that the peer saw the connection close without a stray byte.
    EXPECT_EQ(this->fake->readAll(2000), Bytes{});
}

TYPED_TEST(RawTransport, ConnectRefused) {
    FakeDevice fake(this->octet(49));
    typename TestFixture::Record record(fake.address());
    aimAt(record, fake, 0);
    // The record already has the port, so closing the listener leaves an address where nobody
    // answers.
    fake.closeListener();
    auto t = TypeParam::make(&record);
    try {
        t->connectFd();
        FAIL() << "connected";
    } catch (IoException& e) {
        // On loopback the refusal arrives as the pending error of a connect in progress.
        EXPECT_EQ(e.getExternalReasonCode(), 0x1FF);
        EXPECT_EQ(e.getInternalReasonCategory(), 2);
        // 111 is ECONNREFUSED on Linux.
        EXPECT_EQ(e.getInternalReasonCode(), 111u);
        EXPECT_EQ(e.getErrorMessage(), TypeParam::name() + "::connectFd() getsockopt failed.");
    }
    EXPECT_FALSE(t->isConnected());
}

TYPED_TEST(RawTransport, ConnectTimesOutAgainstAFullBacklog) {
    FakeDevice fake(this->octet(50), FakeFraming::Raw, 0);
    // With the backlog full, Linux leaves a further connect unanswered, so it stays pending until
    // the transport's own limit of one second.
    fake.fillBacklog();
    typename TestFixture::Record record(fake.address());
    aimAt(record, fake, 0, 1);
    auto t = TypeParam::make(&record);
    auto start = std::chrono::steady_clock::now();
    try {
        t->connectFd();
        FAIL() << "connected";
    } catch (IoException& e) {
        EXPECT_EQ(e.getExternalReasonCode(), 0x102);
        EXPECT_EQ(e.getInternalReasonCategory(), 4);
        EXPECT_EQ(e.getInternalReasonCode(), 1u);
        EXPECT_EQ(e.getErrorMessage(), TypeParam::name() + "::connectFd() connect timed out.");
    }
    // The bound is a little under the full second to leave room for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(t->getFd(), -1);
}

// The empty handler is needed: an ignored SIGALRM would not interrupt the wait, and the default
// action would end the process.
void noteAlarm(int) {}

TYPED_TEST(RawTransport, InterruptedConnectWaitsForTheRestOfTheTime) {
    FakeDevice fake(this->octet(53), FakeFraming::Raw, 0);
    fake.fillBacklog();
    typename TestFixture::Record record(fake.address());
    aimAt(record, fake, 0, 1);
    auto t = TypeParam::make(&record);
    struct sigaction action, saved;
    memset(&action, 0, sizeof action);
    action.sa_handler = noteAlarm;  // no SA_RESTART: the wait sees EINTR
    sigaction(SIGALRM, &action, &saved);
    // The zero interval makes the timer fire once, 300 ms into the one-second wait. Giving up at
    // that point would fail the 900 ms bound below.
    struct itimerval timer = {{0, 0}, {0, 300000}};
    setitimer(ITIMER_REAL, &timer, nullptr);
    auto start = std::chrono::steady_clock::now();
    try {
        t->connectFd();
        FAIL() << "connected";
    } catch (IoException& e) {
        EXPECT_EQ(e.getExternalReasonCode(), 0x102);
        EXPECT_EQ(e.getInternalReasonCode(), 1u);
    }
    auto spent = std::chrono::steady_clock::now() - start;
    sigaction(SIGALRM, &saved, nullptr);
    EXPECT_GE(spent, std::chrono::milliseconds(900));
    EXPECT_LT(spent, std::chrono::milliseconds(1900));
}

TYPED_TEST(RawTransport, DestroyingMidFrameFreesAndCloses) {
    this->connectTo(51);
    // 30 of the 40 bytes are the header and 6 payload bytes, so the transport is destroyed while
    // it holds a partly read message.
    ASSERT_TRUE(this->fake->sendBytes(slice(frameWith(16), 0, 30)));
    ASSERT_TRUE(waitReadable(this->transport->getFd()));
    EXPECT_EQ(receiveOnce(*this->transport).kind, Outcome::EAGAIN_);
    this->transport.reset();  // the sanitizer build checks the half-read frame is freed
    EXPECT_EQ(this->fake->readAll(2000), Bytes{});
}

TYPED_TEST(RawTransport, NoMessageBeforeConnect) {
    FakeDevice fake(this->octet(52));
    typename TestFixture::Record record(fake.address());
    aimAt(record, fake, 0);
    auto t = TypeParam::make(&record);
    // Without a connection the call returns null rather than throwing.
    EXPECT_EQ(t->getMessage(), nullptr);
    EXPECT_FALSE(t->isConnected());
}

}  // namespace
