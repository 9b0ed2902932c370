/*
 * Carries framed messages to and from a device over TCP, either on a raw non-blocking socket or
 * through the wirl library, as chosen at construction. A connection comes first; m_recv_state then
 * decides which step a receive takes, going from RECV_START through RECV_HEADER and RECV_PAYLOAD
 * back to RECV_START in raw mode. A frame may arrive in pieces, so m_new_msg, m_index and
 * m_bytes_remaining keep its progress between calls. Sending gathers several messages into one
 * write in raw mode and hands over one message at a time in library mode. Failures surface as
 * IoException, "not yet" as EagainException, a null message or a zero count, and closeFd() drops
 * all half-done work.
 */
#include "DeviceInterface.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include "HsException.h"
#include "Message.h"
#include "hs_signals.h"
#include "hs_util.h"
#include "wirl.h"

namespace {

// Reads the most significant byte first, whatever the host's byte order: 00 00 01 20 gives 0x120,
// which is 288. The casts come before the shifts because a plain uint8_t would be promoted to
// signed int, and shifting a high byte by 24 could overflow it.
uint32_t get32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
// Inverse of get32: 288 is stored as 00 00 01 20.
void put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// The first four bytes of each incoming raw frame must equal these; processHeader() rejects the
// frame otherwise.
const uint8_t kEyecatcher[4] = {0xDE, 0xCA, 0xFF, 0x00};

// A converted pass-through keeps the client's HS header in the trailer.
bool isPassThrough(const Message* msg) {
    if (msg->trailer_len != static_cast<int>(HS_HEADER_SIZE)) return false;
    // Copied out instead of read through a cast pointer, since the trailer need not be aligned for
    // a uint32_t. The comparison is in host byte order.
    uint32_t bop;
    memcpy(&bop, msg->trailer, 4);
    return bop == HS_BOP;
}

}  // namespace

// Opens nothing: m_fd is -1 and the state NOT_CONNECTED until connectFd() is called.
DeviceInterface::DeviceInterface(const DeviceTexts& texts, const std::string& hostname, const uint32_t& address,
                                 const uint32_t& connection_timeout_seconds, int port_number, bool library_mode)
    : m_texts(texts),
      m_hostname(hostname),
      m_address(address),
      m_connection_timeout_seconds(connection_timeout_seconds),
      m_fd(-1),
      m_recv_state(NOT_CONNECTED),
      m_port_number(port_number),
      m_wirlAddressPtr(nullptr),
      m_wirlRecvMsgPtr(nullptr),
      m_wirlSendMsgPtr(nullptr),
      m_curSendMsgPtr(nullptr),
      m_new_msg(nullptr),
      m_index(0),
      m_bytes_remaining(0),
      m_isBlockedOnRead(false),
      m_isBlockedOnWrite(false),
      m_library_mode(library_mode),
      m_library_may_hold(false) {
    memset(&m_connect_address, 0, sizeof m_connect_address);
    char host_port[300];
    // A host name too long for the buffer is cut short by snprintf; the result goes into log
    // texts, not into the connect itself.
    snprintf(host_port, sizeof host_port, "%s:%d", hostname.c_str(), m_port_number);
    m_out_log_header = std::string(texts.protocol) + "_OUT : " + host_port;
    m_in_log_header = std::string(texts.protocol) + "_IN : " + host_port;
}

// Works from any state, including a half-received message or an unfinished library connect.
// closeFd() may throw, and an exception leaving a destructor would end the program, so it is
// swallowed here.
DeviceInterface::~DeviceInterface() {
    if (m_recv_state == RECV_HEADER || m_recv_state == RECV_PAYLOAD) {
        delete m_new_msg;
        m_new_msg = nullptr;
    }
    if (m_fd != -1) {
        try {
            closeFd();
        } catch (...) {
        }
    }
    // Still needed when m_fd is -1 and closeFd() did not run. After closeFd() these pointers are
    // null and the deletes do nothing.
    delete m_new_msg;
    delete m_wirlRecvMsgPtr;
    delete m_wirlSendMsgPtr;
    delete m_wirlAddressPtr;
}

bool DeviceInterface::libraryMode() const { return m_library_mode; }

std::string DeviceInterface::named(const char* rest) const { return std::string(m_texts.name) + rest; }

// The two modes wait differently. Library mode returns at once and throws EagainException while
// the connect is unfinished, and the caller repeats the call to continue it; raw mode waits inside
// the call, up to the connection timeout.
int DeviceInterface::connectFd() {
    if (libraryMode())
        connectLibrary();
    else
        connectRaw();
    return m_fd;
}

void DeviceInterface::connectLibrary() {
    // After an EagainException the address object is kept, and with it the connect in progress.
    // Only that combination is continued; an address left over from any other state is discarded
    // and a new one built.
    bool resumed = m_wirlAddressPtr != nullptr && m_recv_state == STILL_CONNECTING;
    if (!resumed) {
        if (m_wirlAddressPtr != nullptr) {
            __VTrace("%s", m_texts.old_address_line);
            delete m_wirlAddressPtr;
            m_wirlAddressPtr = nullptr;
        }
        char dotted[16];
        ipv4addrToString(dotted, m_address);
        int rc = 0;
        m_wirlAddressPtr = new WirlAddress(dotted, rc, 0);
        // The constructor reports failure through rc, so the object exists even then and has to be
        // deleted before the throw. Leaving the pointer set would make a later call treat it as an
        // old address.
        if (rc != 0) {
            delete m_wirlAddressPtr;
            m_wirlAddressPtr = nullptr;
            throw IoException(named("::connectFd() wirl-address failed."), CONNFAIL_CONNECT_INTERNAL_ERROR,
                              CONNFAILCAT_WIRL_BADRC, static_cast<uint32_t>(rc));
        }
        m_wirlAddressPtr->setPortNo(m_port_number);
        m_wirlAddressPtr->setNonBlocking(true);
    }
    int rc = wirlConnect(*m_wirlAddressPtr);
    switch (rc) {
    case 0:
        m_fd = m_wirlAddressPtr->getSocket();
        m_recv_state = RECV_START;
        m_isBlockedOnRead = false;
        m_isBlockedOnWrite = false;
        return;
    case WIRL_NONBLOCK_WANTS_READ:
    case WIRL_NONBLOCK_WANTS_WRITE:
    case WIRL_NONBLOCK_WANTS_READ_AND_WRITE:
        // State, descriptor and flags are all stored before the throw, because they are what the
        // caller and the next connectFd() go by.
        m_recv_state = STILL_CONNECTING;
        m_fd = m_wirlAddressPtr->getSocket();
        // Each flag is cleared only by the code that names the other direction alone: WANTS_READ
        // gives read true and write false, WANTS_READ_AND_WRITE gives true for both.
        m_isBlockedOnRead = rc != WIRL_NONBLOCK_WANTS_WRITE;
        m_isBlockedOnWrite = rc != WIRL_NONBLOCK_WANTS_READ;
        if (rc == WIRL_NONBLOCK_WANTS_READ) throw EagainException(named("::connectFd() wirlConnect wants read"));
        if (rc == WIRL_NONBLOCK_WANTS_WRITE) throw EagainException(named("::connectFd() wirlConnect wants write"));
        throw EagainException(named("::connectFd() wirlConnect wants read & write"));
    default:
        __VError("%s::connectFd() wirlConnect() failed 0x%X", m_texts.name, static_cast<unsigned>(rc));
        // With the address gone, the next connectFd() starts afresh even if the state still says
        // STILL_CONNECTING.
        wirlClose(*m_wirlAddressPtr);
        delete m_wirlAddressPtr;
        m_wirlAddressPtr = nullptr;
        m_fd = -1;
        throw IoException(named("::connectFd() wirl-connect failed."), CONNFAIL_SSL_CONNECT_INTERNAL_ERROR,
                          CONNFAILCAT_WIRL_BADRC, static_cast<uint32_t>(rc));
    }
}

// Of the failures after the socket exists, only the timeout closes it here. After the others m_fd
// stays open until the next attempt, closeFd() or the destructor closes it.
void DeviceInterface::connectRaw() {
    if (m_fd != -1) {  // a repeated attempt must not leak the last socket
        close(m_fd);
        m_fd = -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        int err = errno;  // building the text may change errno
        throw IoException(named("::connectFd() failed during socket() create."), CONNFAIL_CONNECT_INTERNAL_ERROR,
                          CONNFAILCAT_ERRNO, static_cast<uint32_t>(err));
    }
    m_fd = fd;
    // Requests are small and pipelined under the device's credits; without
    // this each waits for the acknowledgement of the one before.
    int one = 1;
    setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    m_connect_address.sin_family = AF_INET;
    m_connect_address.sin_port = htons(static_cast<uint16_t>(m_port_number));
    // Stored without htonl, so m_address must already be in network byte order, unlike the port,
    // which is converted.
    m_connect_address.sin_addr.s_addr = m_address;
    // Must precede connect(): on a blocking socket connect() would itself wait for as long as the
    // system allows, and the timeout below would have no effect. The existing flags are read first
    // so that they are kept.
    int flags = fcntl(m_fd, F_GETFL, 0);
    if (flags < 0 || fcntl(m_fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        int err = errno;
        throw IoException(named("::connectFd() failed during fcntl()."), CONNFAIL_CONNECT_INTERNAL_ERROR,
                          CONNFAILCAT_ERRNO, static_cast<uint32_t>(err));
    }
    __VTrace("%s::connectFd() connecting to %s", m_texts.name, m_out_log_header.c_str());
    if (connect(m_fd, reinterpret_cast<struct sockaddr*>(&m_connect_address), sizeof m_connect_address) == 0) {
        m_recv_state = RECV_START;
        return;
    }
    // An interrupted non-blocking connect goes on in the background, like one in progress.
    if (errno != EINPROGRESS && errno != EINTR) {
        int err = errno;
        if (err == ECONNREFUSED)
            throw IoException(named("::connectFd() ECONNREFUSED during connect()."), CONNFAIL_CONNECT_REFUSED,
                              CONNFAILCAT_ERRNO, static_cast<uint32_t>(err));
        throw IoException(named("::connectFd() other error during connect()."), CONNFAIL_CONNECT_INTERNAL_ERROR,
                          CONNFAILCAT_ERRNO, static_cast<uint32_t>(err));
    }
    uint32_t seconds = m_connection_timeout_seconds;
    // The end time is fixed once, so interruptions don't extend the wait. With a timeout of 30
    // seconds and a signal after 12, the next poll() gets about 18000 ms.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    struct pollfd p = {m_fd, POLLIN | POLLOUT, 0};
    int n;
    for (;;) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        // A negative timeout would make poll() wait without limit; zero makes it check once and
        // return.
        if (left < 0) left = 0;
        // poll() takes an int of milliseconds. A timeout of 3000000 seconds is 3000000000 ms,
        // above 0x7FFFFFFF, and would turn negative in the cast.
        int wait_ms = left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
        p.revents = 0;
        n = poll(&p, 1, wait_ms);
        if (n >= 0 || errno != EINTR) break;
        // A fatal signal ends the wait: the loop must get to run the shutdown.
        if (hsFatalSignalPending()) {
            // Taken as a timeout from here on, so the socket is closed and the caller gets the
            // timeout exception.
            n = 0;
            break;
        }
    }
    if (n == 0) {
        __VError("%s::connectFd() connect timed out after %u seconds", m_texts.name, seconds);
        // A failure to close must not replace the timeout exception, which is the one the caller
        // needs.
        try {
            closeFd();
        } catch (HsException&) {
        }
        throw IoException(named("::connectFd() connect timed out."), CONNFAIL_CONNECT_TIMEOUT,
                          CONNFAILCAT_TIMEOUT_SECONDS, seconds);
    }
    // As with select, an error or hang-up counts as ready; the pending error tells which.
    if (n < 0 || (p.revents & (POLLIN | POLLOUT | POLLERR | POLLHUP)) == 0)
        throw IoException(named("::connectFd() FD_ISSET() failed."), CONNFAIL_CONNECT_INTERNAL_ERROR,
                          CONNFAILCAT_INTERNAL, 1007);
    // A ready socket only says that the connect has ended. SO_ERROR holds its result: zero for
    // success, otherwise the errno value it failed with. If getsockopt() itself fails, its errno
    // is reported in the same way.
    int pending = 0;
    socklen_t len = sizeof pending;
    if (getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &pending, &len) < 0) pending = errno;
    if (pending != 0)
        throw IoException(named("::connectFd() getsockopt failed."), CONNFAIL_CONNECT_INTERNAL_ERROR, CONNFAILCAT_ERRNO,
                          static_cast<uint32_t>(pending));
    m_recv_state = RECV_START;
}

// A message in mid-receive still counts as connected; STILL_CONNECTING and NOT_CONNECTED do not.
bool DeviceInterface::isConnected() {
    m_texts.trace("%s%s::isConnected() m_recv_state = %d", m_texts.flow_tag, m_texts.name,
                  static_cast<int>(m_recv_state));
    return m_recv_state == RECV_START || m_recv_state == RECV_HEADER || m_recv_state == RECV_PAYLOAD;
}

// Null means that the connection is not in a state to receive, while EagainException means that no
// whole message is there yet. In both modes the part already received is kept, and a later call
// goes on from it.
Message* DeviceInterface::getMessage() {
    if (libraryMode() ? m_wirlAddressPtr == nullptr || m_recv_state != RECV_START
                      : m_recv_state != RECV_START && m_recv_state != RECV_HEADER && m_recv_state != RECV_PAYLOAD)
        return nullptr;
    bool may_read = true;
    Message* msg = receiveMessage(may_read);
    if (msg == nullptr) throw EagainException();
    return msg;
}

// A hint that receiveMessage() may get further without reading the socket. True does not promise a
// whole message: the raw buffer may hold just the start of a frame.
bool DeviceInterface::hasBufferedInput() const { return libraryMode() ? m_library_may_hold : !m_in.empty(); }

// may_read is a permit for one read of the socket, cleared when used. Passing the same variable
// again lets a caller take further messages out of the buffer without a second read. Null means
// that more input is needed.
Message* DeviceInterface::receiveMessage(bool& may_read) {
    if (libraryMode()) return receiveLibrary(may_read);
    switch (m_recv_state) {
    case RECV_START:
        // The Message is allocated only once bytes are there, so polling an idle connection
        // allocates nothing.
        if (m_in.empty()) {
            if (!may_read) return nullptr;
            may_read = false;
            if (!readOutcome(m_in.fill(m_fd), true)) return nullptr;
        }
        m_new_msg = new Message(64, defaultPayloadSize(), 64);
        m_recv_state = RECV_HEADER;
        // From here m_bytes_remaining counts down the header and m_index is the place in it; both
        // start again for the payload.
        m_bytes_remaining = headerLength();
        m_index = 0;
        return processHeader(may_read);
    case RECV_HEADER:
        return processHeader(may_read);
    case RECV_PAYLOAD:
        return processPayload(may_read);
    default:
        return nullptr;
    }
}

Message* DeviceInterface::receiveLibrary(bool& may_read) {
    if (m_wirlAddressPtr == nullptr || m_recv_state != RECV_START) return nullptr;
    // The library reads ahead; after a complete receive it may hold another.
    if (!may_read && !m_library_may_hold) return nullptr;
    // The permit is spent even when it was m_library_may_hold that let the call in. The hint is
    // cleared as well, and set again only after a complete message.
    may_read = false;
    m_library_may_hold = false;
    // A partial message stays in m_wirlRecvMsgPtr between calls, so a new object is made only when
    // no receive is under way.
    if (m_wirlRecvMsgPtr == nullptr) {
        m_wirlRecvMsgPtr = new (std::nothrow) WirlMessage();
        if (m_wirlRecvMsgPtr == nullptr)
            throw IoException(named("::getMessage() unable to allocate a WirlMessage"), CONNFAIL_RUNTIME_INTERNAL_ERROR,
                              CONNFAILCAT_INTERNAL, 1001);
    }
    int rc = wirlRecv(*m_wirlAddressPtr, *m_wirlRecvMsgPtr);
    if (rc != 0) {
        m_texts.trace("%s%s::getMessage(%s) wirlRecv error = 0x%X", m_texts.detail_tag, m_texts.name,
                      m_hostname.c_str(), static_cast<unsigned>(rc));
        // Dropped so that a later receive does not continue into a message whose receive failed.
        delete m_wirlRecvMsgPtr;
        m_wirlRecvMsgPtr = nullptr;
        throw IoException(named("::getMessage() wirlRecv failed."), CONNFAIL_RAW_SOCKET_RESET, CONNFAILCAT_WIRL_BADRC,
                          static_cast<uint32_t>(rc));
    }
    // A negative length counts as zero; below, it is cast to unsigned, where it would become huge.
    int data_len = std::max(0, m_wirlRecvMsgPtr->getDataLength());
    if (m_wirlRecvMsgPtr->isPartial()) {
        if (isTraceFlagEnabled(USE_MSG_CTR_TRACE) && m_wirlRecvMsgPtr->getData() != nullptr)
            hs_dump_bytes((std::string("KZTVFIND: ") + m_texts.protocol + "_IN partial message contents: ").c_str(),
                          m_wirlRecvMsgPtr->getData(), static_cast<uint32_t>(data_len));
        return nullptr;
    }
    // Room for the data, at least 16 bytes of it, and for a header: 5 bytes of data give 16 plus
    // headerLength(), 200 bytes give 200 plus headerLength().
    Message* msg = new (std::nothrow) Message(64, static_cast<uint32_t>(std::max(data_len, 16) + headerLength()), 64);
    if (msg == nullptr)
        throw IoException(named("::getMessage() unable to allocate a Message"), CONNFAIL_RUNTIME_INTERNAL_ERROR,
                          CONNFAILCAT_INTERNAL, 1002);
    if (isTraceFlagEnabled(USE_MSG_CTR_TRACE) && m_wirlRecvMsgPtr->getData() != nullptr)
        hs_dump_bytes((std::string("KZTVFINL: ") + m_texts.protocol + "_IN ").c_str(), m_wirlRecvMsgPtr->getData(),
                      static_cast<uint32_t>(data_len));
    convertFromWirl(*msg, *m_wirlRecvMsgPtr, data_len);
    delete m_wirlRecvMsgPtr;
    m_wirlRecvMsgPtr = nullptr;
    m_library_may_hold = true;
    logMessage(*msg, m_in_log_header.c_str());
    return msg;
}

// Sorts the result of a read: true for progress, false for nothing available now, an exception for
// a closed connection or an error. It looks at errno, so it must be called directly after the
// read. in_header changes only the text and the code reported.
bool DeviceInterface::readOutcome(ssize_t rc, bool in_header) {
    if (rc > 0) return true;
    if (rc == 0) {
        if (in_header) {
            m_texts.trace("%s%s header read() returned 0 from %s", m_texts.flow_tag, m_texts.name,
                          m_in_log_header.c_str());
            throw IoException(named(" header read() failed"), CONNFAIL_RAW_SOCKET_RESET, CONNFAILCAT_INTERNAL, 1009);
        }
        m_texts.trace("%s%s payload read() returned 0 from %s", m_texts.flow_tag, m_texts.name,
                      m_in_log_header.c_str());
        throw IoException(named(" payload read() returned 0"), CONNFAIL_RAW_SOCKET_RESET, CONNFAILCAT_INTERNAL, 1011);
    }
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return false;
    if (in_header)
        throw IoException(named(" header read() unexpected error"), CONNFAIL_RAW_SOCKET_RESET, CONNFAILCAT_ERRNO,
                          static_cast<uint32_t>(err));
    throw IoException(named(" payload read() error"), CONNFAIL_RAW_SOCKET_RESET, CONNFAILCAT_ERRNO,
                      static_cast<uint32_t>(err));
}

// Makes one step towards the m_bytes_remaining bytes wanted at base; true may still leave some
// missing, so callers loop. On false the counters are unchanged, which is what lets a later call
// resume at the same byte.
bool DeviceInterface::collect(uint8_t* base, bool& may_read, bool in_header) {
    if (m_in.empty()) {
        if (!may_read) return false;
        may_read = false;
        // Tried only with an empty buffer, since buffered bytes come earlier in the stream. The
        // read asks for no more than this payload still lacks, so it cannot swallow the start of
        // the next frame.
        if (!in_header && m_bytes_remaining >= DIRECT_READ_MIN) {
            // Large enough to skip the copy through the buffer.
            ssize_t rc = readDirect(m_fd, base + m_index, m_bytes_remaining);
            if (!readOutcome(rc, false)) return false;
            m_index += static_cast<int>(rc);
            m_bytes_remaining -= static_cast<int>(rc);
            return true;
        }
        if (!readOutcome(m_in.fill(m_fd), in_header)) return false;
    }
    // If 100 bytes are wanted and 30 are handed over, m_index grows by 30 and 70 remain for the
    // caller's next round.
    int got = m_in.take(base + m_index, m_bytes_remaining);
    m_index += got;
    m_bytes_remaining -= got;
    return true;
}

// Collects the header, checks it and goes straight on to the payload. On null the state is still
// RECV_HEADER, and the next call continues here.
Message* DeviceInterface::processHeader(bool& may_read) {
    while (m_bytes_remaining > 0)
        if (!collect(m_new_msg->header, may_read, true)) return nullptr;

    // Set before the checks. If the length or the eyecatcher is rejected, m_new_msg stays
    // allocated, and closeFd() or the destructor frees it because of this state.
    m_recv_state = RECV_PAYLOAD;
    // The length in bytes 4 to 7 covers the whole frame, header included, hence the subtraction
    // below to get the payload length.
    uint32_t total = get32(m_new_msg->header + 4);
    // Signed on purpose: a length of 0x80000000 and above is a short frame too.
    if (static_cast<int32_t>(total) < headerLength())
        throw IoException(m_texts.short_frame, CONNFAIL_RAW_SOCKET_RESET, CONNFAILCAT_INVALID_MESSAGE_LENGTH, total);
    int payload_length = static_cast<int>(total) - headerLength();
    m_bytes_remaining = payload_length;
    m_index = 0;
    m_new_msg->header_len = headerLength();
    m_new_msg->payload_len = 0;
    if (memcmp(m_new_msg->header, kEyecatcher, 4) != 0)
        throw IoException(named(" incoming msg has a bad header"), CONNFAIL_RAW_SOCKET_RESET, CONNFAILCAT_INTERNAL,
                          1008);
    if (total > static_cast<uint32_t>(DEVICE_MAXIMUM_FRAME_SIZE)) {
        // Unlike the two checks above, this one frees the message itself, so the state has to go
        // back to RECV_START along with it.
        delete m_new_msg;
        m_new_msg = nullptr;
        m_recv_state = RECV_START;
        throw IoException(std::string(m_texts.protocol) + " protocol violation:  incoming message is too large",
                          CONNFAIL_RAW_SOCKET_RESET, CONNFAILCAT_INVALID_MESSAGE_LENGTH, total);
    }
    // Room for the whole frame: a reply is later turned into an HS answer that
    // carries the header in front of the payload.
    if (m_new_msg->getPayloadAllocationSize() < total) m_new_msg->clearPayloadAndSetAllocationSize(total);
    // Set only now that the payload buffer is known to be large enough for it.
    m_new_msg->payload_len = payload_length;
    return processPayload(may_read);
}

// Also the entry point for resuming a payload. A frame with no payload skips the loop and is
// complete at once.
Message* DeviceInterface::processPayload(bool& may_read) {
    while (m_bytes_remaining > 0)
        if (!collect(m_new_msg->payload, may_read, false)) return nullptr;
    m_recv_state = RECV_START;
    Message* msg = m_new_msg;
    // The caller now owns the message; a pointer kept here would be deleted a second time by the
    // destructor.
    m_new_msg = nullptr;
    logMessage(*msg, m_in_log_header.c_str());
    return msg;
}

// In library mode startingOffset is ignored, and the result is 0 until the message is out, then
// its full length. In raw mode the result is the new offset, to be passed back in for the rest.
int DeviceInterface::sendMessage(Message* msg_ptr, int startingOffset) {
    if (libraryMode()) {
        // The message is converted once, on the first call. Calls after a partial send must pass
        // the same pointer, which m_curSendMsgPtr remembers; another message is refused until this
        // one is done.
        if (m_curSendMsgPtr == nullptr) {
            m_curSendMsgPtr = msg_ptr;
            delete m_wirlSendMsgPtr;
            m_wirlSendMsgPtr =
                new (std::nothrow) WirlMessage(msg_ptr->kelGetCorrelationToken(), msg_ptr->kelGetTarget(),
                                               msg_ptr->kelGetOpcode(), msg_ptr->kelGetHdrPtr()->flags);
            if (m_wirlSendMsgPtr == nullptr) {
                m_curSendMsgPtr = nullptr;
                throw IoException(named("::sendMessage() unable to allocate a WirlMessage"),
                                  CONNFAIL_RUNTIME_INTERNAL_ERROR, CONNFAILCAT_INTERNAL, 1003);
            }
            // Limited to the allocated size, so a stated length beyond it cannot make setData()
            // read past the payload.
            int len = std::min(msg_ptr->kelGetActualPayloadLength(), std::max(0, msg_ptr->payload_size));
            m_wirlSendMsgPtr->setData(msg_ptr->payload, len);
        } else if (m_curSendMsgPtr != msg_ptr) {
            throw IoException(named("::sendMessage() Didn't finish sending the last message yet!"),
                              CONNFAIL_RUNTIME_INTERNAL_ERROR, CONNFAILCAT_INTERNAL, 1004);
        }
        // Without an address the send takes the same error path as a failed wirlSend().
        int rc = m_wirlAddressPtr != nullptr ? wirlSend(*m_wirlAddressPtr, *m_wirlSendMsgPtr) : WIRL_NOT_CONNECTED;
        if (rc != 0) {
            m_texts.trace("%s%s::sendMessage(%s) wirlSend error = 0x%X", m_texts.detail_tag, m_texts.name,
                          m_hostname.c_str(), static_cast<unsigned>(rc));
            throw IoException(named("::sendMessage() wirlSend failed."), CONNFAIL_RAW_SOCKET_RESET,
                              CONNFAILCAT_WIRL_BADRC, static_cast<uint32_t>(rc));
        }
        logMessage(*m_curSendMsgPtr, m_out_log_header.c_str());
        if (m_wirlSendMsgPtr->isPartial()) return 0;
        delete m_wirlSendMsgPtr;
        m_wirlSendMsgPtr = nullptr;
        m_curSendMsgPtr = nullptr;
        return msg_ptr->header_len + msg_ptr->payload_len;
    }

    // The offset is the caller's to keep; the batch form works on bytes_written.
    Message* one[1] = {msg_ptr};
    // bytes_written is borrowed for the call and put back on both ways out. Starting at offset 40
    // with 60 bytes written, the function returns 100 and the field has its old value again.
    int saved = msg_ptr->bytes_written;
    msg_ptr->bytes_written = std::max(0, startingOffset);
    try {
        sendMessages(one, 1);
    } catch (IoException&) {
        msg_ptr->bytes_written = saved;
        throw;
    }
    int offset = msg_ptr->bytes_written;
    msg_ptr->bytes_written = saved;
    return offset;
}

// Limits both lengths to what is allocated, negative ones to zero, and returns the frame size. It
// runs again for each write of the same message, so the lengths must stay the same until the
// message is out: bytes_written is an offset into this frame.
int DeviceInterface::prepareFrame(Message* msg_ptr, int& header_len) const {
    header_len = std::max(0, std::min(msg_ptr->header_len, static_cast<int>(BASE_MSG_HEADER_ALLOCATION)));
    int payload_len = std::max(0, std::min(msg_ptr->payload_len, msg_ptr->payload_size));
    // The client wrote the pass-through's header; its length must match what goes out.
    if (header_len == headerLength() && isPassThrough(msg_ptr))
        put32(msg_ptr->header + 4, static_cast<uint32_t>(header_len + payload_len));
    return header_len + payload_len;
}

// Sends as much as fits in a single writev() and returns the bytes written, zero if the socket
// takes none now. Each message's own progress is in its bytes_written. Messages beyond the batch
// or byte limit are left untouched for a later call.
int DeviceInterface::sendMessages(Message* const* msgs, int count) {
    // Two entries for each message, one for the header and one for the payload.
    struct iovec iov[2 * DEVICE_MAX_BATCH];
    int asked[DEVICE_MAX_BATCH];
    int frame[DEVICE_MAX_BATCH];
    int parts = 0;
    int budget = DEVICE_MAXIMUM_WRITE_SIZE;
    int used = 0;
    count = std::min(count, DEVICE_MAX_BATCH);
    for (; used < count && budget > 0; ++used) {
        Message* msg = msgs[used];
        int header_len = 0;
        frame[used] = prepareFrame(msg, header_len);
        // Only the first message can have been started.
        int offset = used == 0 ? std::min(std::max(0, msg->bytes_written), frame[used]) : 0;
        msg->bytes_written = offset;
        // The last message may be cut to fit. With a budget of 1000 and frames of 600 and 700, the
        // parts asked for are 600 and 400, and the spent budget ends the loop.
        int left = std::min(budget, frame[used] - offset);
        asked[used] = left;
        budget -= left;
        parts = addFrameParts(iov, parts, msg->header, header_len, msg->payload, offset, left);
    }
    ssize_t written = 0;
    int err = 0;
    if (parts > 0) {
        written = writev(m_fd, iov, parts);
        err = errno;  // the trace may change it
    }
    // The written bytes are dealt out in order. If 600, 400 and 300 were asked for and 800
    // written, the first message gets 600, the second 200, and the loop stops at the third.
    ssize_t share_left = written > 0 ? written : 0;
    for (int i = 0; i < used; ++i) {
        Message* msg = msgs[i];
        int share = static_cast<int>(std::min<ssize_t>(share_left, asked[i]));
        share_left -= share;
        // The first message goes on even with nothing written, since the trace and the error check
        // below depend on it.
        if (i > 0 && share == 0) break;
        if (asked[i] > 0)
            m_texts.trace("%s%s OUT WROTE: %d (%d) of %d (tl= %d)", m_texts.detail_tag, m_texts.protocol,
                          msg->bytes_written, i == 0 && written < 0 ? -1 : share, frame[i], asked[i]);
        // Interrupted or full is no error: nothing was written, the function returns zero and the
        // caller tries again. On other errors it throws with bytes_written still at its starting
        // offset.
        if (i == 0 && written < 0 && err != EINTR && err != EAGAIN && err != EWOULDBLOCK)
            throw IoException("An IO error occured in " + named("::sendMessage()."), CONNFAIL_RAW_SOCKET_RESET,
                              CONNFAILCAT_ERRNO, static_cast<uint32_t>(err));
        msg->bytes_written += share;
        logMessage(*msg, m_out_log_header.c_str());
    }
    return written > 0 ? static_cast<int>(written) : 0;
}

// Clears the state of both directions first and closes afterwards, so the object is consistent
// even if the close throws. With nothing open it just resets, and it can be called repeatedly.
void DeviceInterface::closeFd() {
    if (m_recv_state == RECV_HEADER || m_recv_state == RECV_PAYLOAD) delete m_new_msg;
    m_new_msg = nullptr;
    // Bytes left from this connection would otherwise be parsed as the start of the first frame on
    // the next one.
    m_in.clear();
    m_library_may_hold = false;
    delete m_wirlRecvMsgPtr;
    m_wirlRecvMsgPtr = nullptr;
    delete m_wirlSendMsgPtr;
    m_wirlSendMsgPtr = nullptr;
    m_curSendMsgPtr = nullptr;
    m_recv_state = RECV_START;

    if (m_wirlAddressPtr != nullptr) {
        int rc = wirlClose(*m_wirlAddressPtr);
        delete m_wirlAddressPtr;
        m_wirlAddressPtr = nullptr;
        // wirlClose() may already have closed the descriptor, so EBADF is expected and not traced.
        if (m_fd != -1 && close(m_fd) != 0 && errno != EBADF)
            __VTrace("%s::closeFd() close(%d) after wirlClose failed, errno = %d", m_texts.name, m_fd, errno);
        // Cleared before the possible throw; the number may soon belong to another file, and a
        // second close would hit that one.
        m_fd = -1;
        if (rc != 0) {
            __VError("%s::closeFd() wirlClose failed 0x%X", m_texts.name, static_cast<unsigned>(rc));
            throw IoException(named("::closeFd() wirl-address failed."), 0, 0, 0);
        }
        return;
    }
    if (libraryMode()) {
        if (m_fd != -1) {
            __VWarning("%s::closeFd() - wirlAddressPtr is null but m_fd is not negative! %d", m_texts.name, m_fd);
            close(m_fd);
            m_fd = -1;
        }
        return;
    }
    if (m_fd == -1) return;
    // Raw mode. The descriptor is forgotten whether or not close() succeeds, so the destructor
    // does not try it again.
    int rc = close(m_fd);
    m_fd = -1;
    if (rc != 0) throw IoException(m_texts.close_failed, 0, 0, 0);
}
