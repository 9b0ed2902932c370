// HS framing of a local client socket.
#include "HsInterface.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/uio.h>
#include <unistd.h>

#include "HsException.h"
#include "Message.h"
#include "hs_util.h"

// The object starts without a socket: fd is -1, which the destructor takes as nothing to close,
// and HS_RECV_START means that no message is half received.
HsInterface::HsInterface()
    : fd(-1),
      host_ptr(nullptr),
      accept_len(sizeof(struct sockaddr_in)),
      new_msg(nullptr),
      hdr_ptr(nullptr),
      recv_state(HS_RECV_START),
      bytes_remaining(0),
      index(0) {
    memset(&accept_address, 0, sizeof accept_address);
    memset(&connect_address, 0, sizeof connect_address);
}

// Drops a half-received message, then closes the socket if one is open. closeFd() can throw, and
// an exception leaving a destructor would end the process, so it is swallowed here.
HsInterface::~HsInterface() {
    hs_trace("KZTVHINT: -> HsInterface::~HsInterface()");
    delete new_msg;
    new_msg = nullptr;
    hdr_ptr = nullptr;
    recv_state = HS_RECV_START;
    if (fd != -1) {
        try {
            closeFd();
        } catch (...) {
        }
    }
    hs_trace("KZTVLINT: <- HsInterface::~HsInterface()");
}

int HsInterface::acceptFd(int listen_fd) {
    hs_trace("KZTVHIND: -> HsInterface::acceptFd()");
    // accept4() overwrites the length with the size of the peer's address, so it is set again
    // before the call.
    accept_len = sizeof(struct sockaddr_in);
    // Close-on-exec keeps client sockets out of the agent processes.
    int conn = accept4(listen_fd, &accept_address, &accept_len, SOCK_CLOEXEC);
    if (conn < 0) {
        // The caller tells a full descriptor table from an empty queue by it.
        int err = errno;
        hs_trace("KZTVHIND: acceptFd() IoException accept() error = %d", err);
        hs_trace("KZTVHINT: <~ HsInterface::acceptFd()");
        // Tracing may change errno, so the saved value is put back just before the throw.
        errno = err;
        throw IoException("HsInterface::acceptFd() failed during accept().");
    }
    // Stored before fcntl() so that the object owns the descriptor even if that step fails; the
    // destructor then closes it.
    fd = conn;
    if (fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
        hs_trace("KZTVHIND: acceptFd() IoException fcntl() error = %d", errno);
        hs_trace("KZTVHINT: <~ HsInterface::acceptFd()");
        throw IoException("HsInterface::acceptFd() failed during fcntl().");
    }
    // Answers are small and pipelined; without this each waits for the
    // acknowledgement of the one before.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    hs_trace("KZTVHINT: <- HsInterface::acceptFd()");
    return fd;
}

// Sorts a read result into three cases: true for data, false for nothing available yet,
// IoException for end of stream or another error. Call it straight after the read, because it
// takes the cause from errno.
bool HsInterface::readOutcome(ssize_t rc) {
    if (rc > 0) return true;
    if (rc == 0) {
        hs_trace("KZTVHIND: HsInterface IoException the socket has closed.");
        throw IoException("The socket has closed.");
    }
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return false;
    hs_trace("KZTVHIND: HsInterface IoException read error = %d", err);
    throw IoException("An IO error during a read in HsInterface");
}

// Moves bytes of the current header or payload to base + index and returns false when it can get
// none now. may_read grants one socket read and is spent even if that read finds nothing. The
// socket is read only while the buffer is empty, so bytes already buffered are consumed before
// newer ones.
bool HsInterface::collect(uint8_t* base, bool& may_read, const char* part) {
    if (in.empty()) {
        if (!may_read) return false;
        may_read = false;
        if (bytes_remaining >= DIRECT_READ_MIN) {
            // Large enough to skip the copy through the buffer.
            ssize_t rc = readDirect(fd, base + index, bytes_remaining);
            if (!readOutcome(rc)) return false;
            index += static_cast<int>(rc);
            bytes_remaining -= static_cast<int>(rc);
            hs_trace("KZTVHIND: %s() got %d bytes", part, static_cast<int>(rc));
            return true;
        }
        if (!readOutcome(in.fill(fd))) return false;
    }
    int got = in.take(base + index, bytes_remaining);
    index += got;
    bytes_remaining -= got;
    hs_trace("KZTVHIND: %s() got %d bytes", part, got);
    return true;
}

// Makes at most one socket read per call. EagainException only means that the message is not
// complete: the part received so far stays in new_msg, index and bytes_remaining, and the next
// call continues from there.
Message* HsInterface::getMessage() {
    bool may_read = true;
    Message* complete = receiveMessage(may_read);
    if (complete == nullptr) throw EagainException();
    return complete;
}

Message* HsInterface::receiveMessage(bool& may_read) {
    __VInPrint("HsInterface::getMessage recv_state=%d", static_cast<int>(recv_state));
    if (recv_state == HS_RECV_START) {
        if (in.empty()) {
            if (!may_read) return nullptr;
            may_read = false;
            // The message is allocated only once bytes have arrived, so polling an idle socket
            // allocates nothing and stays in HS_RECV_START.
            if (!readOutcome(in.fill(fd))) return nullptr;
        }
        new_msg = new Message();
        hdr_ptr = new_msg->hsGetHdrPtr();
        new_msg->header_len = static_cast<int>(HS_HEADER_SIZE);
        bytes_remaining = static_cast<int>(HS_HEADER_SIZE);
        index = 0;
        recv_state = HS_RECV_HEADER;
    }
    if (recv_state == HS_RECV_HEADER) {
        while (bytes_remaining > 0)
            if (!collect(new_msg->header, may_read, "processHeader")) return nullptr;
        // The 16-bit length bounds the payload to 65535 bytes.
        int length = hdr_ptr->length;
        new_msg->payload_len = length;
        index = 0;
        bytes_remaining = length;
        recv_state = HS_RECV_PAYLOAD;
        // The buffer must hold the header size on top of the payload. payload_len is set again
        // after the reallocation so that it is right whatever that call does to it.
        if (new_msg->getPayloadAllocationSize() < HS_HEADER_SIZE + static_cast<uint32_t>(length)) {
            new_msg->clearPayloadAndSetAllocationSize(HS_HEADER_SIZE + static_cast<uint32_t>(length));
            new_msg->payload_len = length;
        }
    }
    // A payload length of 0 skips the loop and the message is complete with its header. With 1000
    // bytes expected and 300 buffered, index becomes 300 and bytes_remaining 700; if the read is
    // already spent, the next call resumes there.
    while (bytes_remaining != 0)
        if (!collect(new_msg->payload, may_read, "processPayload")) return nullptr;
    recv_state = HS_RECV_START;
    // Ownership passes to the caller. Clearing new_msg keeps the destructor and closeFd() from
    // deleting a message that was handed out.
    Message* complete = new_msg;
    new_msg = nullptr;
    hdr_ptr = nullptr;
    complete->hsLogMessage("HS_IN ");
    return complete;
}

namespace {

// The bytes a message puts on this link: its header, then its payload.
int frameSize(const Message* msg, int* head_out) {
    // Both lengths are clamped to what is allocated, and negative ones count as 0. A header of 8
    // with payload_len 100 but payload_size 60 gives 8 + 60 = 68, provided the header allocation
    // holds 8.
    int head = std::min(std::max(msg->header_len, 0), static_cast<int>(BASE_MSG_HEADER_ALLOCATION));
    int body = std::min(std::max(msg->payload_len, 0), std::max(msg->payload_size, 0));
    if (head_out != nullptr) *head_out = head;
    return head + body;
}

}  // namespace

// False means that the message is not fully sent; bytes_written keeps the progress, so pass the
// same message again.
bool HsInterface::sendMessage(Message* msg) {
    Message* one[1] = {msg};
    return sendMessages(one, 1) == 1;
}

// Gathers several frames into one sendmsg() and returns how many leading messages are now
// complete. The caller must drop those and offer the first incomplete one at the front next time,
// because bytes_written is kept only for the message at index 0.
int HsInterface::sendMessages(Message* const* msgs, int count) {
    __VInPrint("HsInterface:sendMessage()");
    constexpr int MAX_PARTS = 2 * HS_MAX_BATCH;
    struct iovec parts[MAX_PARTS];
    int asked[HS_MAX_BATCH];
    int nparts = 0;
    int budget = HS_MAX_WRITE_CHUNK;
    int used = 0;
    count = std::min(count, HS_MAX_BATCH);
    for (; used < count && budget > 0; ++used) {
        Message* msg = msgs[used];
        int head = 0;
        int size = frameSize(msg, &head);
        // Only the first message can have been started.
        if (used > 0 || msg->bytes_written < 0 || msg->bytes_written > size) msg->bytes_written = 0;
        int offset = msg->bytes_written;
        // The last message may be cut where the budget ends; asked[] records how much of each
        // frame was offered.
        int left = std::min(budget, size - offset);
        asked[used] = left;
        budget -= left;
        nparts = addFrameParts(parts, nparts, msg->header, head, msg->payload, offset, left);
    }
    ssize_t rc = 0;
    int err = 0;
    if (nparts > 0) {
        struct msghdr out;
        memset(&out, 0, sizeof out);
        out.msg_iov = parts;
        out.msg_iovlen = static_cast<size_t>(nparts);
        // A peer that went away must show up as an error, not as SIGPIPE.
        rc = sendmsg(fd, &out, MSG_NOSIGNAL);
        err = errno;
    }
    int complete = 0;
    // The bytes accepted are dealt out in order. With frames of 100 and 50 bytes and 120 accepted,
    // the first gets 100 and is complete, the second gets 20 and stops the loop, and the result is
    // 1.
    ssize_t share_left = rc > 0 ? rc : 0;
    for (int i = 0; i < used; ++i) {
        Message* msg = msgs[i];
        int size = frameSize(msg, nullptr);
        int share = static_cast<int>(std::min<ssize_t>(share_left, asked[i]));
        share_left -= share;
        if (nparts > 0 && (i == 0 || share > 0))
            __VTrace("HS WROTE: %d (%d) of %d", msg->bytes_written, i == 0 && rc < 0 ? -1 : share, size);
        // A full socket buffer or an interrupted call is no failure: the shares are 0 and
        // bytes_written stays as it was.
        if (i == 0 && rc < 0 && err != EINTR && err != EAGAIN && err != EWOULDBLOCK) {
            __VError("HsInterface::sendMessage() IoException write errno = %d:%s", err, strerror(err));
            __VOutPrint("HsInterface:sendMessage()");
            throw IoException("An IO error occured in HsInterface::sendMessage().");
        }
        msg->bytes_written += share;
        if (msg->bytes_written == size) {
            msg->hsLogMessage("HS_OUT");
            ++complete;
            continue;
        }
        if (i == 0 || share > 0) __VTrace("HsInterface::sendMessage() sent %d of %d bytes", msg->bytes_written, size);
        break;
    }
    __VOutPrint("HsInterface:sendMessage()");
    return complete;
}

void HsInterface::closeFd() {
    hs_trace("KZTVHINT: -> HsInterface::closeFd(%d)", fd);
    if (new_msg != nullptr && recv_state != HS_RECV_START) {
        delete new_msg;
        new_msg = nullptr;
        hdr_ptr = nullptr;
    }
    recv_state = HS_RECV_START;
    int rc = close(fd);
    // Cleared even if close() failed, so that the destructor does not close the same number again
    // after it may have been reused.
    fd = -1;
    if (rc != 0) {
        hs_trace("KZTVHINT: <~ HsInterface::closeFd()");
        throw IoException("HsInterface::closeFd() failed during close().");
    }
    hs_trace("KZTVHINT: <- HsInterface::closeFd()");
}
