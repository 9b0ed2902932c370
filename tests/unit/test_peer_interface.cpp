/*
 * Checks how a PeerInterface frames, reads and writes messages on one stream link, with the test
 * itself acting as the far end in the same thread. The reading cases send handmade frames through
 * far_ and take them back with getMessage, where an EagainException means that the frame is not
 * complete yet. The writing cases first fill the socket, then let a replaced sleep function count
 * the retries of sendMessage and, where wanted, empty the link between two attempts. Both groups
 * share a fixture that sets up the connected pair anew for each test; the remaining tests cover
 * accept, connect and the trailer's memory layout.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "FakePeer.h"
#include "HsException.h"
#include "Message.h"
#include "PeerInterface.h"
#include "TraceCapture.h"
#include "hs_signals.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A frame's bytes as the Part lays them out: the 30-byte header (byte 13 the
// trailer flag), the payload, then the trailer when the flag is 1.
Bytes frameBytes(uint8_t minor, uint8_t trailer_flag, const Bytes& payload, const Bytes& trailer) {
    // The payload length goes in bytes 6 and 7, low byte first: 5000 is 0x1388 and becomes 0x88,
    // 0x13. Two bytes hold at most 65535, so a longer payload would get a wrong length.
    Bytes out = concat({le32(0xABABABAB), {0xA0, minor}, {static_cast<uint8_t>(payload.size()),
                                                         static_cast<uint8_t>(payload.size() >> 8)},
                        le32(0x01020304), {0x5A, trailer_flag}, Bytes(16, 0xC7), payload});
    // Any flag other than 1 is still written to the header but adds no trailer bytes, which is
    // what the case with flag 2 relies on.
    if (trailer_flag == 1) out.insert(out.end(), trailer.begin(), trailer.end());
    return out;
}

// Neighbouring bytes differ by 7 modulo 256, so a lost, doubled or shifted byte shows up in a
// comparison. Seed 3 gives 3, 10, 17 and so on, and the sequence repeats after 256 bytes.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

// 4 + 4 + 16 bytes make the 24 that the cases expect as trailer_len.
const Bytes kTrailer = concat({{19, 0, 0, 0}, le32(0x00088010), Bytes(16, 0)});

// The interface holds the accepted end of a connected pair; the test writes
// and reads the other end. The pair is a local stream (its buffer frees as
// soon as the far end reads, so the writer cases do not depend on TCP's
// window updates); one case checks the TCP accept itself.
class PeerLink : public ::testing::Test {
protected:
    void SetUp() override {
        // With the signal ignored, writing to a link that is shut down returns EPIPE; by default
        // SIGPIPE would end the whole test process.
        signal(SIGPIPE, SIG_IGN);
        static int counter = 0;
        struct sockaddr_un where;
        memset(&where, 0, sizeof where);
        where.sun_family = AF_UNIX;
        // Abstract name: nothing is left on disk.
        int n = snprintf(where.sun_path + 1, sizeof where.sun_path - 1, "ostrand-peer-test-%d-%d",
                         static_cast<int>(getpid()), ++counter);
        // An abstract name starts with a zero byte and is delimited by the length, not by a
        // terminator, so the length counts that zero byte plus the n characters. With process id
        // 1234 and counter 1, n is 24 and len is 2 + 1 + 24 = 27.
        socklen_t len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + n);
        listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(bind(listen_fd_, reinterpret_cast<struct sockaddr*>(&where), len), 0);
        ASSERT_EQ(listen(listen_fd_, 4), 0);
        int far = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The connection completes against the listen backlog, so one thread can connect first and
        // accept afterwards without blocking.
        ASSERT_EQ(connect(far, reinterpret_cast<struct sockaddr*>(&where), len), 0);
        far_ = FakePeer::adopt(far);
        near_fd_ = peer_.acceptFd(listen_fd_);
        ASSERT_GE(near_fd_, 0);
    }
    void TearDown() override {
        // The sleep hook belongs to the class and not to peer_, so it would otherwise stay in
        // place for the tests that follow.
        PeerInterface::setRetrySleep(nullptr);
        if (listen_fd_ >= 0) close(listen_fd_);
        listen_fd_ = -1;
    }

    // getMessage until a frame comes; each EagainException counted.
    Message* receive(int* eagains = nullptr) {
        // At most 200 waits of 50 ms, so about 10 seconds without a frame end in nullptr instead
        // of a hang. An IoException is not caught here and reaches the test. The caller deletes
        // the returned message.
        for (int i = 0; i < 200; ++i) {
            try {
                return peer_.getMessage();
            } catch (EagainException&) {
                if (eagains != nullptr) ++*eagains;
                struct pollfd p = {near_fd_, POLLIN, 0};
                poll(&p, 1, 50);
            }
        }
        return nullptr;
    }

    int listen_fd_ = -1;
    // The descriptor number returned by acceptFd, kept for poll and for socket options; the
    // fixture does not close it itself.
    int near_fd_ = -1;
    FakePeer far_;
    PeerInterface peer_;
};

TEST(PeerAccept, TakesTheFarEndAddressInHostOrder) {
    uint16_t port = 0;
    int listener = FakePeer::listenOn("127.0.0.1", 0, &port);
    ASSERT_GE(listener, 0);
    FakePeer far = FakePeer::connectFrom("127.0.0.3", "127.0.0.1", port);
    ASSERT_TRUE(far.connected());
    PeerInterface peer;
    EXPECT_GE(peer.acceptFd(listener), 0);
    EXPECT_EQ(peer.getIpAddress(), 0x7F000003u);
    close(listener);
}

TEST(PeerAccept, FailureKeepsTheErrnoOfTheAccept) {
    uint16_t port = 0;
    int listener = FakePeer::listenOn("127.0.0.1", 0, &port);
    fcntl(listener, F_SETFL, O_NONBLOCK);
    PeerInterface peer;
    // Nobody connects to the non-blocking listener, so accept fails with EAGAIN. Clearing errno
    // first proves that the value comes from this call, and it has to survive the throwing of the
    // exception as well.
    errno = 0;
    EXPECT_THROW(peer.acceptFd(listener), IoException);
    EXPECT_EQ(errno, EAGAIN);
    close(listener);
}

TEST(PeerConnect, RefusedAtOnceOrPending) {
    uint16_t port = 0;
    int listener = FakePeer::listenOn("127.0.0.1", 0, &port);
    PeerInterface peer;
    // Only the descriptor, its flags and the noted address are checked, so the outcome does not
    // depend on whether the TCP handshake is over when connectFd returns.
    int fd = peer.connectFd(0x7F000001, port);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(peer.getIpAddress(), 0x7F000001u);
    EXPECT_TRUE((fcntl(fd, F_GETFL) & O_NONBLOCK) != 0);
    EXPECT_TRUE((fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
    close(listener);
}

TEST_F(PeerLink, FrameShapes) {
    // trailer_flag and payload describe what is sent; trailer_len and allocation are what the
    // received message must show. The allocation stays at 4096 for small payloads and is payload
    // plus 30 for the large ones: 5000 gives 5030, 65535 gives 65565.
    struct Case {
        const char* name;
        uint8_t trailer_flag;
        size_t payload;
        int trailer_len;
        uint32_t allocation;  // payload buffer after the header was read
    };
    const Case cases[] = {
        {"no trailer", 0, 12, 0, 4096},
        {"trailer", 1, 12, 24, 4096},
        {"flag 2 is no trailer", 2, 12, 0, 4096},
        {"empty payload with trailer", 1, 0, 24, 4096},
        {"5000 bytes grow the buffer to 5030", 1, 5000, 24, 5030},
        {"65535 bytes", 1, 65535, 24, 65565},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes payload = pattern(c.payload, 3);
        // A second frame right behind shows that no byte of it was taken for this one.
        Bytes sentinel = frameBytes(0x7F, 1, {9, 8, 7}, kTrailer);
        // With flag 2, a reader that took any nonzero flag for a trailer would swallow 24 bytes of
        // the sentinel, and the second receive would fail to find it.
        ASSERT_TRUE(far_.sendBytes(concat({frameBytes(0x70, c.trailer_flag, payload, kTrailer), sentinel})));
        Message* m = receive();
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->header_len, 30);
        EXPECT_EQ(m->payload_len, static_cast<int>(c.payload));
        EXPECT_EQ(m->trailer_len, c.trailer_len);
        EXPECT_EQ(m->getPayloadAllocationSize(), c.allocation);
        EXPECT_EQ(Bytes(m->payload, m->payload + c.payload), payload);
        if (c.trailer_len == 24) {
            EXPECT_EQ(Bytes(m->trailer, m->trailer + 24), kTrailer);
        }
        delete m;
        Message* s = receive();
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->hsGetMinorOpcode(), 0x7F);
        EXPECT_EQ(Bytes(s->payload, s->payload + 3), (Bytes{9, 8, 7}));
        EXPECT_EQ(s->trailer_len, 24);
        delete s;
    }
}

TEST_F(PeerLink, OneByteAtATimeIsAssembledAcrossCalls) {
    Bytes frame = frameBytes(0x70, 1, pattern(10, 1), kTrailer);
    for (size_t i = 0; i < frame.size(); ++i) {
        ASSERT_TRUE(far_.sendBytes({frame[i]}));
        // The byte has arrived once the socket is readable.
        struct pollfd p = {near_fd_, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 2000), 1);
        // The frame has 30 + 10 + 24 = 64 bytes, so the first 63 calls must throw and keep what
        // they have read. Byte 29 completes the header and byte 39 the payload, yet neither yields
        // a message, because the trailer is still due.
        if (i + 1 < frame.size()) {
            EXPECT_THROW(peer_.getMessage(), EagainException) << "byte " << i;
        } else {
            Message* m = peer_.getMessage();
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(m->payload_len, 10);
            EXPECT_EQ(Bytes(m->trailer, m->trailer + 24), kTrailer);
            delete m;
        }
    }
}

TEST_F(PeerLink, TwoFramesInOneWriteComeFromTwoCallsWithoutWaiting) {
    ASSERT_TRUE(far_.sendBytes(concat({frameBytes(0x70, 1, {1}, kTrailer), frameBytes(0x71, 1, {2}, kTrailer)})));
    struct pollfd p = {near_fd_, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    Message* first = peer_.getMessage();
    ASSERT_NE(first, nullptr);
    // Both frames came with the first read: the socket has nothing left, yet
    // the second call returns the second frame.
    EXPECT_EQ(poll(&p, 1, 0), 0);
    // A caller that just waits on the descriptor would not learn of this frame, since it already
    // sits in the interface's own buffer. getMessage therefore has to be called again until it
    // throws EagainException.
    Message* second = peer_.getMessage();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->hsGetMinorOpcode(), 0x70);
    EXPECT_EQ(second->hsGetMinorOpcode(), 0x71);
    delete first;
    delete second;
    EXPECT_THROW(peer_.getMessage(), EagainException);
}

TEST_F(PeerLink, PeerClosingMidFrameEndsTheLinkAndTheCloseFreesThePart) {
    TraceCapture capture;
    Bytes frame = frameBytes(0x70, 1, pattern(100, 5), kTrailer);
    // 40 of the 154 bytes are sent: the whole header and 10 bytes of the payload, which are the
    // two counts looked for in the traces below.
    ASSERT_TRUE(far_.sendBytes(Bytes(frame.begin(), frame.begin() + 40)));
    struct pollfd p = {near_fd_, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    EXPECT_THROW(peer_.getMessage(), EagainException);
    far_.close();
    // End of stream also makes the socket readable, so poll returns 1 although no byte came. The
    // next read then finds the end and must raise IoException, not EagainException.
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    EXPECT_THROW(peer_.getMessage(), IoException);
    EXPECT_TRUE(capture.contains("KZTVPIND: PeerInterface IoException the socket has closed."));
    EXPECT_TRUE(capture.contains("KZTVPIND: processHeader() got 30 bytes"));
    EXPECT_TRUE(capture.contains("KZTVPIND: processPayload() got 10 bytes"));
    EXPECT_TRUE(capture.contains("KZTVPINL: PEER_IN "));
    peer_.closeFd();  // the partial message goes here (the sanitizer build checks)
    EXPECT_EQ(peer_.getIpAddress(), 0u);
}

// ---------------------------------------------------------------- the writer

// Sleeps of the writer, counted; each may act on the far end.
struct SleepRecorder {
    // The members are static because setRetrySleep takes a plain function pointer, which cannot
    // carry an object. Their values outlast a test, so PeerWriter::SetUp resets the count and the
    // action.
    static inline int count = 0;
    static inline long last_ns = 0;
    static inline std::function<void(int)> action;
    static void sleep(long ns) {
        ++count;
        last_ns = ns;
        // The count is raised before the call, so the action sees 1 at the first sleep. No real
        // time passes here, which spares the give-up cases 61 waits of 50 ms.
        if (action) action(count);
    }
};

class PeerWriter : public PeerLink {
protected:
    void SetUp() override {
        // The base part comes first because it creates near_fd_, whose send buffer is made small
        // below so that little data fills the link.
        PeerLink::SetUp();
        SleepRecorder::count = 0;
        SleepRecorder::action = nullptr;
        PeerInterface::setRetrySleep(&SleepRecorder::sleep);
        int small = 4096;
        setsockopt(near_fd_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    }
    void TearDown() override {
        // The actions capture local variables of the test by reference and must not be kept beyond
        // it.
        SleepRecorder::action = nullptr;
        PeerLink::TearDown();
    }

    // Fills the link until the near end accepts nothing more; the bytes written.
    size_t fillUp() {
        Bytes junk(4096, 0xEE);
        size_t total = 0;
        // Three refusals in a row, 2 ms apart, count as full; any accepted byte starts the count
        // again. The total lets a test tell the junk from the frame queued behind it.
        for (int quiet = 0; quiet < 3;) {
            ssize_t n = send(near_fd_, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                total += static_cast<size_t>(n);
                quiet = 0;
            } else {
                ++quiet;
                usleep(2000);
            }
        }
        return total;
    }

    // Everything the far end can read now.
    Bytes drain() {
        Bytes out;
        uint8_t buf[65536];
        for (;;) {
            ssize_t n = recv(far_.fd(), buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }

    // The far end takes read_per_sleep bytes at each sleep: 61 of them are
    // far less than the frame.
    void giveUpCase(size_t read_per_sleep, const char* attempt_trace, int least_traces) {
        // The link must be full before the send, so that the first attempt already meets a blocked
        // socket.
        fillUp();
        Bytes payload = pattern(65000, 1);
        SleepRecorder::action = [&](int) {
            uint8_t buf[4096];
            if (read_per_sleep > 0) recv(far_.fd(), buf, read_per_sleep, MSG_DONTWAIT);
        };
        Message* m = message(Bytes(30, 0xAB), payload, kTrailer);
        TraceCapture capture;
        EXPECT_THROW(peer_.sendMessage(m), IoException);
        // The limit counts attempts and is not renewed by partial progress: 62 attempts with a
        // sleep between each two make 61 sleeps. At 512 bytes per sleep the far end takes at most
        // 61 * 512 = 31232 bytes, while the frame alone has 65054 and the junk lies ahead of it.
        EXPECT_EQ(SleepRecorder::count, 61);
        EXPECT_EQ(SleepRecorder::last_ns, 50000000L);
        int traces = 0;
        for (const std::string& line : capture.lines())
            if (line.find(attempt_trace) != std::string::npos) ++traces;
        EXPECT_GE(traces, least_traces);
        delete m;
    }

    // A message holding the given frame parts.
    static Message* message(const Bytes& header, const Bytes& payload, const Bytes& trailer) {
        Message* m = new Message();
        // The buffer has to be large enough before the payload is copied in. The caller owns the
        // returned message and deletes it.
        m->ensurePayloadAllocation(static_cast<uint32_t>(payload.size()));
        memcpy(m->header, header.data(), header.size());
        // data() of an empty vector may be null, and memcpy must not be given a null pointer even
        // for zero bytes.
        if (!payload.empty()) memcpy(m->payload, payload.data(), payload.size());
        if (!trailer.empty()) memcpy(m->trailer, trailer.data(), trailer.size());
        m->header_len = static_cast<int>(header.size());
        m->payload_len = static_cast<int>(payload.size());
        m->trailer_len = static_cast<int>(trailer.size());
        return m;
    }
};

TEST_F(PeerWriter, WholeFrameInOneGoWithoutSleeping) {
    Bytes frame = frameBytes(0x70, 1, pattern(200, 9), kTrailer);
    Message* m = message(Bytes(frame.begin(), frame.begin() + 30), pattern(200, 9), kTrailer);
    TraceCapture capture;
    peer_.sendMessage(m);
    EXPECT_EQ(SleepRecorder::count, 0);
    EXPECT_TRUE(capture.contains("PeerInterface::sendMessage 254\n"));
    EXPECT_TRUE(capture.contains("KZTVPIND: PeerInterface::sendMessage() sent 254 bytes"));
    EXPECT_TRUE(capture.contains("KZTVPINL: PEER_OUT "));
    delete m;  // borrowed, still the caller's
    Bytes got;
    // drain does not wait, so one call may return part of the 30 + 200 + 24 = 254 bytes; the loop
    // collects until all are there.
    while (got.size() < frame.size()) {
        Bytes more = drain();
        got.insert(got.end(), more.begin(), more.end());
        if (more.empty()) usleep(1000);
    }
    EXPECT_EQ(got, frame);
}

TEST_F(PeerWriter, EmptyPayloadAndTrailerAreSkipped) {
    Bytes header = frameBytes(0x82, 0, {}, {});
    Message* m = message(header, {}, {});
    peer_.sendMessage(m);
    delete m;
    usleep(2000);
    EXPECT_EQ(drain(), header);
}

TEST_F(PeerWriter, NoProgressGivesUpAfter62AttemptsAnd61Sleeps) {
    giveUpCase(0, "KZTVPIND: sendMessage() IoException writev error, errno = 11", 62);
}

TEST_F(PeerWriter, TrickleProgressGivesUpTheSame) {
    giveUpCase(512, "KZTVPIND: sendMessage() partial packet sent", 1);
}

TEST_F(PeerWriter, DrainedAtSleepKSucceedsAfterKSleepsWithTheFrameIntact) {
    size_t filled = fillUp();
    Bytes received;
    const int k = 5;
    SleepRecorder::action = [&](int n) {
        // Sleeps 1 to 4 leave the link full, so attempts 1 to 5 fail. Sleep 5 makes room and
        // attempt 6 sends the 1054 bytes, which gives exactly k sleeps.
        if (n != k) return;
        // Read until what was queued before the frame has gone.
        for (int i = 0; i < 200 && received.size() < filled; ++i) {
            Bytes more = drain();
            received.insert(received.end(), more.begin(), more.end());
            if (more.empty()) usleep(1000);
        }
    };
    Bytes frame = frameBytes(0x70, 1, pattern(1000, 4), kTrailer);
    Message* m = message(Bytes(frame.begin(), frame.begin() + 30), pattern(1000, 4), kTrailer);
    peer_.sendMessage(m);
    delete m;
    EXPECT_EQ(SleepRecorder::count, k);
    for (int i = 0; i < 200 && received.size() < filled + frame.size(); ++i) {
        Bytes more = drain();
        received.insert(received.end(), more.begin(), more.end());
        if (more.empty()) usleep(1000);
    }
    // The exact total shows that the failed attempts left no stray bytes and that nothing was sent
    // twice; the part behind the junk must then be the frame.
    ASSERT_EQ(received.size(), filled + frame.size());
    EXPECT_EQ(Bytes(received.begin() + static_cast<long>(filled), received.end()), frame);
}

TEST_F(PeerWriter, BrokenPipeFailsAtOnce) {
    shutdown(near_fd_, SHUT_WR);
    Message* m = message(Bytes(30, 0xAB), {1, 2, 3}, kTrailer);
    TraceCapture capture;
    EXPECT_THROW(peer_.sendMessage(m), IoException);
    // EPIPE, errno 32, cannot pass by waiting, so it is not retried as EAGAIN is.
    EXPECT_EQ(SleepRecorder::count, 0);
    EXPECT_TRUE(capture.contains("KZTVPIND: sendMessage() IoException writev error, errno = 32"));
    delete m;
}

// The recorded signal cannot be taken back, so this runs in a child.
TEST_F(PeerWriter, PendingFatalSignalEndsTheRetriesAtOnce) {
    fillUp();
    // Empties the output buffer before the fork, so the child holds no copy of pending text that
    // it could print again.
    fflush(stdout);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        installSignalHandlers();
        setMainLoopRunning(true);
        // raise returns after the handler has run, so the pending state can be tested on the next
        // line.
        raise(SIGTERM);
        if (!hsFatalSignalPending()) _exit(2);
        Message* m = message(Bytes(30, 0xAB), pattern(60000, 2), kTrailer);
        try {
            peer_.sendMessage(m);
            _exit(3);
        } catch (IoException&) {
        }
        delete m;
        // The child has its own copy of the counters, so its result must travel in the exit code.
        // _exit also keeps it from running the parent's remaining tests and exit handlers.
        _exit(SleepRecorder::count == 0 ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2 not pending, 3 no failure, 4 slept";
}

TEST(PeerTrailer, LayoutIsTheWireLayout) {
    GlobalCorrelator c;
    Bytes zero(24, 0);
    // A new correlator must be all zero over its 24 bytes. The multi-byte fields are then expected
    // low byte first, as they lie in the memory of a little-endian machine.
    EXPECT_EQ(Bytes(reinterpret_cast<uint8_t*>(&c), reinterpret_cast<uint8_t*>(&c) + 24), zero);
    c.trailer_type = 17;
    c.u.synch.seq_num = 0x11223344;
    c.u.synch.source_client = 0x55667788;
    Bytes want = concat({{17, 0, 0, 0}, {0x44, 0x33, 0x22, 0x11}, {0x88, 0x77, 0x66, 0x55}, Bytes(12, 0)});
    EXPECT_EQ(Bytes(reinterpret_cast<uint8_t*>(&c), reinterpret_cast<uint8_t*>(&c) + 24), want);
    GlobalCorrelator a;
    a.trailer_type = 19;
    // reg_mask lies at offset 4, the same place as seq_num above, so trailer_type decides how
    // these bytes are read. 0x200000 appears as 0, 0, 0x20, 0.
    a.u.asynch.reg_mask = 0x200000;
    EXPECT_EQ(Bytes(reinterpret_cast<uint8_t*>(&a), reinterpret_cast<uint8_t*>(&a) + 24),
              concat({{19, 0, 0, 0}, {0, 0, 0x20, 0}, Bytes(16, 0)}));
}

}  // namespace
