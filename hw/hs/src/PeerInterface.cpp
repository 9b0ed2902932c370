// Framing of a peer-server link.
#include "PeerInterface.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include "HsException.h"
#include "Message.h"
#include "hs_signals.h"
#include "hs_util.h"

namespace {

// One hook for the whole process, shared by all links; null selects nanosleep.
void (*g_retry_sleep)(long ns) = nullptr;

// The pause goes into tv_nsec alone, so ns must stay below one second. A signal can end nanosleep
// early; the rest of the pause is then dropped, and sendMessage() simply tries its write sooner.
void retrySleep(long ns) {
    if (g_retry_sleep != nullptr) {
        g_retry_sleep(ns);
        return;
    }
    struct timespec ts = {0, ns};
    nanosleep(&ts, nullptr);
}

// The used part of a buffer, never past what it holds.
int clampLength(int length, int capacity) {
    if (length < 0) return 0;
    return length < capacity ? length : capacity;
}

}  // namespace

// Clears the object as raw bytes, padding included. This holds only while the type has no virtual
// functions and no members that need their own constructors.
GlobalCorrelator::GlobalCorrelator() { memset(this, 0, sizeof *this); }

// Passing null restores the real sleep.
void PeerInterface::setRetrySleep(void (*sleeper)(long ns)) { g_retry_sleep = sleeper; }

// An fd of -1 means that no socket is held; the destructor tests for it.
PeerInterface::PeerInterface()
    : fd(-1),
      host_ptr(nullptr),
      accept_len(0),
      ip_address(0),
      new_msg(nullptr),
      hdr_ptr(nullptr),
      recv_state(PEER_RECV_START),
      bytes_remaining(0),
      index(0),
      connect_status(COMPLETE) {
    memset(&accept_address, 0, sizeof accept_address);
    memset(&connect_address, 0, sizeof connect_address);
}

PeerInterface::~PeerInterface() {
    hs_trace("KZTVPINT: -> PeerInterface::~PeerInterface()");
    dropPartialMessage();
    if (fd != -1) {
        // closeFd() throws when close() fails, and an exception leaving a destructor would end the
        // process, so it is caught here.
        try {
            closeFd();
        } catch (IoException&) {
        }
    }
    hs_trace("KZTVPINT: <- PeerInterface::~PeerInterface()");
}

// hdr_ptr was obtained from new_msg, so both are cleared together. Calling this twice does no
// harm, because deleting null does nothing.
void PeerInterface::dropPartialMessage() {
    delete new_msg;
    new_msg = nullptr;
    hdr_ptr = nullptr;
}

// Starts a connection without waiting for it. The address and port are in host byte order. On
// return connect_status tells whether the link is up (COMPLETE) or still being set up
// (CONNECTING). Any earlier descriptor must have been closed first, since fd is overwritten.
int PeerInterface::connectFd(uint32_t address, int port) {
    hs_trace("KZTVPINT: -> PeerInterface::connectFd()");
    // Close-on-exec keeps peer sockets out of the agent processes.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        hs_trace("KZTVPIND: connectFd() IoException socket() error = %d", errno);
        hs_trace("KZTVPINT: <~ PeerInterface::connectFd()");
        throw IoException();
    }
    // Stored before the next steps can fail, so that after a throw closeFd() or the destructor
    // still closes the socket.
    fd = s;
    // Set before connect(), which would otherwise block until the peer answers.
    if (fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
        hs_trace("KZTVPIND: connectFd() IoException fcntl() error = %d", errno);
        hs_trace("KZTVPINT: <~ PeerInterface::connectFd()");
        throw IoException();
    }
    memset(&connect_address, 0, sizeof connect_address);
    connect_address.sin_family = AF_INET;
    connect_address.sin_port = htons(static_cast<uint16_t>(port));
    connect_address.sin_addr.s_addr = htonl(address);
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&connect_address), sizeof connect_address) == 0) {
        connect_status = COMPLETE;
    } else if (errno == EINPROGRESS) {
        connect_status = CONNECTING;
    } else {
        hs_trace("KZTVPIND: connectFd() IoException connect() error = %d", errno);
        hs_trace("KZTVPINT: <~ PeerInterface::connectFd()");
        throw IoException();
    }
    ip_address = address;
    hs_trace("KZTVPINT: <- PeerInterface::connectFd()");
    return fd;
}

// Takes one connection from the listening socket and makes it this link's descriptor. Failures
// leave as IoException with errno still that of the failed call.
int PeerInterface::acceptFd(int listen_fd) {
    hs_trace("KZTVPIND: -> PeerInterface::acceptFd()");
    // accept4() reads this as the size of the address buffer and overwrites it with the size used,
    // so it is set anew for each call.
    accept_len = sizeof accept_address;
    int conn = accept4(listen_fd, reinterpret_cast<struct sockaddr*>(&accept_address), &accept_len, SOCK_CLOEXEC);
    if (conn < 0) {
        // Tracing may change errno, so it is saved first and put back for whoever catches the
        // exception.
        int err = errno;
        hs_trace("KZTVPIND: acceptFd() IoException accept() error = %d", err);
        hs_trace("KZTVPINT: <~ PeerInterface::acceptFd()");
        errno = err;
        throw IoException();
    }
    fd = conn;
    // accept4() was asked for close-on-exec only, and Linux does not pass the listener's
    // non-blocking mode on to the new socket.
    if (fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
        int err = errno;
        hs_trace("KZTVPIND: acceptFd() IoException fcntl() error = %d", err);
        hs_trace("KZTVPINT: <~ PeerInterface::acceptFd()");
        errno = err;
        throw IoException();
    }
    ip_address = ntohl(accept_address.sin_addr.s_addr);
    hs_trace("KZTVPINT: <- PeerInterface::acceptFd()");
    return fd;
}

// Besides closing the socket, this returns the receive side to its start, so that the object can
// carry a new link.
void PeerInterface::closeFd() {
    hs_trace("KZTVPINT: -> PeerInterface::closeFd()");
    dropPartialMessage();
    recv_state = PEER_RECV_START;
    // Bytes still buffered belong to the old stream and would be taken for the header of the next
    // link's first message.
    in.clear();
    int rc = close(fd);
    // Cleared before the result is checked. Linux releases the descriptor even when close()
    // reports an error, and a second close could hit a number that has been reused.
    fd = -1;
    if (rc != 0) {
        hs_trace("KZTVPINT: <~ PeerInterface::closeFd()");
        throw IoException();
    }
    ip_address = 0;
    hs_trace("KZTVPINT: <- PeerInterface::closeFd()");
}

// Sorts a read result: true for data, false for nothing there yet, an exception for a closed or
// failed link. It reads errno, so it must directly follow the read.
bool PeerInterface::readOutcome(ssize_t rc) {
    if (rc > 0) return true;
    if (rc == 0) {
        hs_trace("KZTVPIND: PeerInterface IoException the socket has closed.");
        throw IoException();
    }
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return false;
    hs_trace("KZTVPIND: PeerInterface IoException read error = %d", err);
    throw IoException();
}

// Moves at least one byte of the current part to its place, or returns false when the socket has
// none. True does not mean that the part is complete: the caller must check bytes_remaining. index
// and bytes_remaining keep the position between calls.
bool PeerInterface::collect(uint8_t* base, const char* part) {
    uint8_t* dest = base + index;
    int got;
    if (in.empty() && bytes_remaining >= DIRECT_READ_MIN) {
        // Large enough to skip the copy through the buffer.
        ssize_t rc = readDirect(fd, dest, bytes_remaining);
        if (!readOutcome(rc)) return false;
        got = static_cast<int>(rc);
    } else {
        // The socket is read only once the buffer is used up, which keeps the stream in order.
        // take() is bounded by bytes_remaining, so bytes of the next part stay behind.
        if (in.empty() && !readOutcome(in.fill(fd))) return false;
        got = in.take(dest, bytes_remaining);
    }
    hs_dump_bytes("KZTVPINL: PEER_IN ", dest, static_cast<uint32_t>(got));
    index += got;
    bytes_remaining -= got;
    hs_trace("KZTVPIND: %s() got %d bytes", part, got);
    return true;
}

// Same as receiveMessage(), but reports an incomplete message by exception. The part received so
// far is kept for the next call.
Message* PeerInterface::getMessage() {
    Message* complete = receiveMessage();
    if (complete == nullptr) throw EagainException();
    return complete;
}

// Resumable state machine: header, payload, optional trailer. Null means that the socket ran dry;
// the next call goes on at the same byte. A returned message belongs to the caller. Bytes of the
// following message may already be buffered by then, so call again until null before waiting on
// the socket.
Message* PeerInterface::receiveMessage() {
    for (;;) {
        switch (recv_state) {
        case PEER_RECV_START:
            new_msg = new Message();
            hdr_ptr = new_msg->hsGetHdrPtr();
            new_msg->header_len = static_cast<int>(HS_HEADER_SIZE);
            bytes_remaining = static_cast<int>(HS_HEADER_SIZE);
            index = 0;
            recv_state = PEER_RECV_HEADER;
            break;
        case PEER_RECV_HEADER: {
            if (!collect(new_msg->header, "processHeader")) return nullptr;
            // A short read leaves the state unchanged, and the loop collects the rest.
            if (bytes_remaining > 0) break;
            // The 16-bit length bounds the payload buffer to 65565 bytes.
            uint32_t length = hdr_ptr->length;
            new_msg->payload_len = static_cast<int>(length);
            // The buffer has room for a header in addition to the payload. Reallocating resets
            // payload_len, which is why it is set a second time.
            if (new_msg->getPayloadAllocationSize() < HS_HEADER_SIZE + length) {
                new_msg->clearPayloadAndSetAllocationSize(HS_HEADER_SIZE + length);
                new_msg->payload_len = static_cast<int>(length);
            }
            index = 0;
            bytes_remaining = static_cast<int>(length);
            recv_state = PEER_RECV_PAYLOAD;
            break;
        }
        case PEER_RECV_PAYLOAD:
            // An empty payload must skip collect(), which could otherwise wait for bytes of the
            // next message before handing out this one.
            if (bytes_remaining != 0) {
                if (!collect(new_msg->payload, "processPayload")) return nullptr;
                if (bytes_remaining > 0) break;
            }
            if (hdr_ptr->u.u1.has_trailer == GLOBAL_TRAILER) {
                new_msg->trailer_len = static_cast<int>(GLOBAL_TRAILER_SIZE);
                index = 0;
                bytes_remaining = static_cast<int>(GLOBAL_TRAILER_SIZE);
                recv_state = PEER_RECV_TRAILER;
                break;
            }
            new_msg->trailer_len = 0;
            recv_state = PEER_RECV_START;
            return handOut();
        case PEER_RECV_TRAILER:
            if (!collect(new_msg->trailer, "processTrailer")) return nullptr;
            if (bytes_remaining > 0) break;
            recv_state = PEER_RECV_START;
            return handOut();
        default:
            hs_trace("KZTVPINF: Logic Error, reached default case in getMessage()");
            throw IoException();
        }
    }
}

// Gives up ownership. The member is cleared so that neither the next receive nor a close touches a
// message the caller now holds.
Message* PeerInterface::handOut() {
    Message* complete = new_msg;
    new_msg = nullptr;
    hdr_ptr = nullptr;
    return complete;
}

// Writes the whole message, waiting between attempts if the socket is full. The endian conversion
// is called on the caller's message, not on a copy, and the message is not deleted here. An
// exception may come after some bytes have gone out, leaving the stream in the middle of a
// message.
void PeerInterface::sendMessage(Message* msg) {
    msg->hsEndianConvert();
    uint8_t* bases[3] = {msg->header, msg->payload, msg->trailer};
    int lengths[3] = {clampLength(msg->header_len, static_cast<int>(BASE_MSG_HEADER_ALLOCATION)),
                      msg->payload == nullptr ? 0 : clampLength(msg->payload_len, msg->payload_size),
                      clampLength(msg->trailer_len, static_cast<int>(BASE_MSG_TRAILER_ALLOCATION))};
    int total = lengths[0] + lengths[1] + lengths[2];
    fprintf(stdout, "PeerInterface::sendMessage %d\n", total);
    fflush(stdout);

    int sent = 0;
    int retries = 0;
    while (sent < total) {
        // The pieces from the first unsent byte on, finished ones skipped.
        struct iovec iov[3];
        int parts = 0;
        int skip = sent;
        for (int i = 0; i < 3; ++i) {
            // With lengths 30, 100 and 12 and 50 bytes sent, the header is passed over and skip
            // falls to 20; the payload then goes from byte 20 with 80 bytes, and the trailer in
            // full. Empty pieces are passed over as well.
            if (skip >= lengths[i]) {
                skip -= lengths[i];
                continue;
            }
            iov[parts].iov_base = bases[i] + skip;
            iov[parts].iov_len = static_cast<size_t>(lengths[i] - skip);
            ++parts;
            skip = 0;
        }
        ssize_t rc = writev(fd, iov, parts);
        if (rc > 0) {
            // Progress does not reset the retry count, so the limit applies to the message as a
            // whole.
            sent += static_cast<int>(rc);
            if (sent == total) break;
            hs_trace("KZTVPIND: sendMessage() partial packet sent, bytes_sent = %d, bytes_remaining = %d", sent,
                     total - sent);
        } else if (rc < 0) {
            int err = errno;
            hs_trace("KZTVPIND: sendMessage() IoException writev error, errno = %d", err);
            // An interrupted call or a full socket is worth another try; other errors end the send
            // at once.
            if (err != EINTR && err != EAGAIN && err != EWOULDBLOCK) throw IoException();
        }
        // A shutdown that waits for this turn must not wait three seconds more.
        if (retries == MAX_WRITE_RETRIES || hsFatalSignalPending()) throw IoException();
        ++retries;
        retrySleep(WRITE_RETRY_NS);
    }
    // Reached only when all bytes are out, so a failed send leaves no PEER_OUT dump.
    for (int i = 0; i < 3; ++i)
        if (lengths[i] > 0) hs_dump_bytes("KZTVPINL: PEER_OUT ", bases[i], static_cast<uint32_t>(lengths[i]));
    hs_trace("KZTVPIND: PeerInterface::sendMessage() sent %d bytes", total);
}
