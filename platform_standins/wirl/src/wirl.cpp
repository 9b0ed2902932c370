/*
 * Carries framed messages over one IPv4 TCP connection per WirlAddress. wirlConnect walks m_stage
 * from a new socket through the preface and its echo to connected, and the send and receive calls
 * refuse any other stage. Progress is kept in the objects, m_stage and m_preface_done for the
 * handshake, m_partial and m_wire_done for a frame, so a non-blocking caller resumes by repeating
 * the call with the same objects. Blocking callers run the same steps with poll waits in between.
 */
#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "wirl.h"

namespace {

using Clock = std::chrono::steady_clock;

int waitSeconds(const WirlAddress& a) {
    return a.m_timeout_seconds > 0 ? a.m_timeout_seconds : WIRL_DEFAULT_WAIT_SECONDS;
}

// One hook for the whole process, asked before each poll. When it returns true the wait ends with
// -1, which callers report as WIRL_SOCKET_ERROR, just like a failed poll.
bool (*s_interrupt_check)() = nullptr;

// Waits for the events until the deadline; 1 ready, 0 time-out, -1 failure.
// An interrupted wait resumes for the time that is left, unless the caller's
// check says the wait is to end.
int waitUntil(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        if (s_interrupt_check != nullptr && s_interrupt_check()) return -1;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // A negative time-out would make poll wait without limit. At zero it still looks once, so
        // data that is already there counts as ready even after the deadline.
        if (left < 0) left = 0;
        struct pollfd p = {fd, events, 0};
        int n = poll(&p, 1, static_cast<int>(left));
        if (n > 0) return 1;
        if (n == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

// The budget starts anew at each call: with a 5-second time-out, a send that stalls twice may wait
// up to 5 seconds each time. recvSteps uses waitUntil, so its stalls share one deadline.
int waitFor(const WirlAddress& a, short events) {
    return waitUntil(a.m_fd, events, Clock::now() + std::chrono::seconds(waitSeconds(a)));
}

// Blocking mode turns "would block" into a bounded wait; non-blocking mode
// hands the progress code back to the caller.
int blockedOn(WirlAddress& a, short events, int progress_code) {
    if (a.m_nonblocking) return progress_code;
    int r = waitFor(a, events);
    if (r == 0) return WIRL_TIMEOUT;
    if (r < 0) return WIRL_SOCKET_ERROR;
    return WIRL_OK;
}

// Runs the handshake as a loop over m_stage: a case either returns or breaks out of the switch so
// that the current stage, perhaps a new one, runs next. A progress code leaves m_stage and
// m_preface_done as they are, and the next call picks up there.
int connectSteps(WirlAddress& a) {
    for (;;) {
        switch (a.m_stage) {
        case WirlAddress::STAGE_NEW: {
            if (a.m_fd < 0) {
                a.m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (a.m_fd < 0) return WIRL_SOCKET_ERROR;
                // O_NONBLOCK is set in both modes, because the steps rely on EAGAIN and
                // EINPROGRESS to learn that they must wait; m_nonblocking decides only who does
                // the waiting.
                int fl = fcntl(a.m_fd, F_GETFL, 0);
                if (fl < 0 || fcntl(a.m_fd, F_SETFL, fl | O_NONBLOCK) < 0) return WIRL_SOCKET_ERROR;
                int one = 1;
                setsockopt(a.m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            }
            struct sockaddr_in sa;
            memset(&sa, 0, sizeof sa);
            sa.sin_family = AF_INET;
            sa.sin_port = htons(static_cast<uint16_t>(a.m_port));
            sa.sin_addr.s_addr = a.m_ip_net;
            int r;
            do {
                r = connect(a.m_fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa);
            } while (r < 0 && errno == EINTR);
            if (r == 0) {
                a.m_stage = WirlAddress::STAGE_SEND_PREFACE;
            } else if (errno == EINPROGRESS) {
                a.m_stage = WirlAddress::STAGE_CONNECTING;
            } else {
                return WIRL_SOCKET_ERROR;
            }
            break;
        }
        case WirlAddress::STAGE_CONNECTING: {
            struct pollfd p = {a.m_fd, POLLOUT, 0};
            int n = poll(&p, 1, 0);
            if (n < 0 && errno != EINTR) return WIRL_SOCKET_ERROR;
            if (n <= 0) {
                int rc = blockedOn(a, POLLOUT, WIRL_NONBLOCK_WANTS_WRITE);
                if (rc != WIRL_OK) return rc;
                break;
            }
            int err = 0;
            socklen_t len = sizeof err;
            // poll also returns for a connect that failed, so SO_ERROR has to tell whether the
            // connection was made.
            if (getsockopt(a.m_fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0 || err != 0) return WIRL_SOCKET_ERROR;
            a.m_stage = WirlAddress::STAGE_SEND_PREFACE;
            a.m_preface_done = 0;
            break;
        }
        case WirlAddress::STAGE_SEND_PREFACE: {
            ssize_t n = send(a.m_fd, WIRL_PREFACE + a.m_preface_done, WIRL_PREFACE_LENGTH - a.m_preface_done,
                             MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) break;
                if (errno != EAGAIN && errno != EWOULDBLOCK) return WIRL_SOCKET_ERROR;
                int rc = blockedOn(a, POLLOUT, WIRL_NONBLOCK_WANTS_WRITE);
                if (rc != WIRL_OK) return rc;
                break;
            }
            a.m_preface_done += static_cast<uint32_t>(n);
            if (a.m_preface_done == WIRL_PREFACE_LENGTH) {
                a.m_stage = WirlAddress::STAGE_READ_ECHO;
                // The same counter now counts echo bytes. Left at WIRL_PREFACE_LENGTH, it would
                // make the read ask for nothing, and the resulting 0 would pass for a closed peer.
                a.m_preface_done = 0;
            }
            break;
        }
        case WirlAddress::STAGE_READ_ECHO: {
            // Asks for no more than the rest of the echo, so a frame that follows directly stays
            // in the socket for takeOrRead.
            ssize_t n = read(a.m_fd, a.m_echo + a.m_preface_done, WIRL_PREFACE_LENGTH - a.m_preface_done);
            if (n == 0) return WIRL_PEER_CLOSED;
            if (n < 0) {
                if (errno == EINTR) break;
                if (errno != EAGAIN && errno != EWOULDBLOCK) return WIRL_SOCKET_ERROR;
                int rc = blockedOn(a, POLLIN, WIRL_NONBLOCK_WANTS_READ);
                if (rc != WIRL_OK) return rc;
                break;
            }
            a.m_preface_done += static_cast<uint32_t>(n);
            if (a.m_preface_done == WIRL_PREFACE_LENGTH) {
                if (memcmp(a.m_echo, WIRL_PREFACE, WIRL_PREFACE_LENGTH) != 0) return WIRL_PREFACE_MISMATCH;
                a.m_stage = WirlAddress::STAGE_CONNECTED;
            }
            break;
        }
        case WirlAddress::STAGE_CONNECTED:
            return WIRL_OK;
        case WirlAddress::STAGE_CLOSED:
            return WIRL_NOT_CONNECTED;
        }
    }
}

// WIRL_OK means either that the frame is out or, in non-blocking mode, that the socket is full;
// m_partial tells the two apart. A resumed call sends the rest of m_wire without encoding again,
// so changes made to the message meanwhile do not reach the frame.
int sendSteps(WirlAddress& a, WirlMessage& m) {
    if (!m.m_partial) {
        m.m_wire = wirlEncodeFrame(m);
        m.m_wire_done = 0;
    }
    while (m.m_wire_done < m.m_wire.size()) {
        ssize_t n = send(a.m_fd, m.m_wire.data() + m.m_wire_done, m.m_wire.size() - m.m_wire_done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                m.m_partial = false;
                return WIRL_SOCKET_ERROR;
            }
            if (a.m_nonblocking) {
                m.m_partial = true;
                return WIRL_OK;
            }
            int r = waitFor(a, POLLOUT);
            if (r <= 0) {
                m.m_partial = false;
                return r == 0 ? WIRL_TIMEOUT : WIRL_SOCKET_ERROR;
            }
            continue;
        }
        m.m_wire_done += static_cast<uint32_t>(n);
    }
    m.m_partial = false;
    m.m_wire.clear();
    m.m_wire_done = 0;
    return WIRL_OK;
}

// Up to want bytes for dest: from the read-ahead while it holds any, else
// from one read (straight into dest for a long remainder). As read returns.
ssize_t takeOrRead(WirlAddress& a, uint8_t* dest, size_t want) {
    // The socket is read only when the read-ahead is empty, which keeps the bytes in order. It
    // also means that EAGAIN implies nothing is buffered; polling with bytes still held here could
    // wait for data that has already come.
    if (a.m_in_start == a.m_in_end) {
        a.m_in_start = a.m_in_end = 0;
        if (want >= WIRL_DIRECT_READ_MIN) return read(a.m_fd, dest, want);
        if (!a.m_in) a.m_in.reset(new uint8_t[WIRL_READ_AHEAD]);
        ssize_t n = read(a.m_fd, a.m_in.get(), WIRL_READ_AHEAD);
        if (n <= 0) return n;
        a.m_in_end = static_cast<size_t>(n);
    }
    size_t n = std::min(want, a.m_in_end - a.m_in_start);
    memcpy(dest, a.m_in.get() + a.m_in_start, n);
    a.m_in_start += n;
    return static_cast<ssize_t>(n);
}

// Reads the header, then exactly the data it announces.
int recvSteps(WirlAddress& a, WirlMessage& m, Clock::time_point deadline) {
    if (!m.m_partial) {
        m.m_wire.assign(WIRL_FRAME_HEADER_LENGTH, 0);
        m.m_wire_done = 0;
        m.m_data.clear();
        m.m_partial = true;
    }
    for (;;) {
        uint8_t* dest;
        size_t want;
        if (m.m_wire_done < WIRL_FRAME_HEADER_LENGTH) {
            dest = m.m_wire.data() + m.m_wire_done;
            want = WIRL_FRAME_HEADER_LENGTH - m.m_wire_done;
        } else {
            // m_wire_done runs on through header and data: 40 past the header with 100 announced
            // gives got 40 and want 60. With no data announced both sides are 0, and the loop ends
            // before a zero-byte read could look like a closed peer.
            size_t got = m.m_wire_done - WIRL_FRAME_HEADER_LENGTH;
            if (got == m.m_data.size()) break;
            dest = m.m_data.data() + got;
            want = m.m_data.size() - got;
        }
        ssize_t n = takeOrRead(a, dest, want);
        if (n == 0) {
            m.m_partial = false;
            return WIRL_PEER_CLOSED;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                m.m_partial = false;
                return WIRL_SOCKET_ERROR;
            }
            if (a.m_nonblocking) return WIRL_OK;  // still partial
            int r = waitUntil(a.m_fd, POLLIN, deadline);
            if (r <= 0) {
                m.m_partial = false;
                return r == 0 ? WIRL_TIMEOUT : WIRL_SOCKET_ERROR;
            }
            continue;
        }
        // Noted before the count moves, so the header is decoded once, on the read that completes
        // it. want never reaches past the header, so the count meets its length exactly.
        bool header_was_open = m.m_wire_done < WIRL_FRAME_HEADER_LENGTH;
        m.m_wire_done += static_cast<uint32_t>(n);
        if (header_was_open && m.m_wire_done == WIRL_FRAME_HEADER_LENGTH) {
            uint32_t length = 0;
            int rc = wirlDecodeHeader(m.m_wire.data(), m, length);
            if (rc != WIRL_OK) {
                m.m_partial = false;
                return rc;
            }
            m.m_data.assign(length, 0);
        }
    }
    m.m_partial = false;
    m.m_wire.clear();
    m.m_wire_done = 0;
    return WIRL_OK;
}

}  // namespace

WirlAddress::WirlAddress(const char* dotted, int& rc, int socket_type)
    : m_dotted(dotted != nullptr ? dotted : ""),
      m_ip_net(0),
      m_port(WIRL_DEFAULT_PORT),
      m_nonblocking(false),
      m_timeout_seconds(0),
      m_fd(-1),
      m_stage(STAGE_NEW),
      m_preface_done(0),
      m_in_start(0),
      m_in_end(0) {
    memset(m_echo, 0, sizeof m_echo);
    struct in_addr in;
    if (socket_type != 0 || dotted == nullptr || inet_pton(AF_INET, dotted, &in) != 1) {
        rc = WIRL_BAD_ADDRESS;
        return;
    }
    m_ip_net = in.s_addr;
    rc = WIRL_OK;
}

WirlAddress::~WirlAddress() {
    if (m_fd >= 0) close(m_fd);
}

void WirlAddress::setPortNo(int port) { m_port = port; }
void WirlAddress::setNonBlocking(bool on) { m_nonblocking = on; }
void WirlAddress::setTimeout(int seconds) { m_timeout_seconds = seconds > 0 ? seconds : 0; }

void wirlSetInterruptCheck(bool (*check)()) { s_interrupt_check = check; }

int wirlConnect(WirlAddress& address) { return connectSteps(address); }

int wirlSend(WirlAddress& address, WirlMessage& message) {
    if (address.m_stage != WirlAddress::STAGE_CONNECTED || address.m_fd < 0) return WIRL_NOT_CONNECTED;
    return sendSteps(address, message);
}

int wirlRecv(WirlAddress& address, WirlMessage& message) {
    if (address.m_stage != WirlAddress::STAGE_CONNECTED || address.m_fd < 0) return WIRL_NOT_CONNECTED;
    return recvSteps(address, message, Clock::now() + std::chrono::seconds(waitSeconds(address)));
}

int wirlSendRecv(WirlAddress& address, WirlMessage& request, WirlMessage& reply) {
    if (address.m_stage != WirlAddress::STAGE_CONNECTED || address.m_fd < 0) return WIRL_NOT_CONNECTED;
    bool saved = address.m_nonblocking;
    // With blocking mode forced, WIRL_OK from the steps means a whole frame and not a partial one.
    // The caller's mode is put back after the loop, whatever the result.
    address.m_nonblocking = false;
    request.m_partial = false;
    int rc = sendSteps(address, request);
    // One deadline for the whole answer, so a chatty peer cannot hold the caller.
    auto deadline = Clock::now() + std::chrono::seconds(waitSeconds(address));
    while (rc == WIRL_OK) {
        reply.m_partial = false;
        rc = recvSteps(address, reply, deadline);
        if (rc == WIRL_OK && reply.m_token == request.m_token) break;
        // Frames already in the read-ahead are taken without a wait, so waitUntil might not get to
        // see the deadline pass while replies with other tokens are being dropped.
        if (rc == WIRL_OK && Clock::now() >= deadline) rc = WIRL_TIMEOUT;
    }
    address.m_nonblocking = saved;
    return rc;
}

int wirlClose(WirlAddress& address) {
    int rc = WIRL_OK;
    if (address.m_fd >= 0 && close(address.m_fd) != 0 && errno != EINTR) rc = WIRL_SOCKET_ERROR;
    // Keeps the destructor from closing the descriptor again, when its number may already belong
    // to something else.
    address.m_fd = -1;
    // connectSteps answers this stage with WIRL_NOT_CONNECTED, so a closed address does not
    // connect again.
    address.m_stage = WirlAddress::STAGE_CLOSED;
    address.m_in_start = address.m_in_end = 0;
    return rc;
}
