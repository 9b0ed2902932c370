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
    accept_len = sizeof(struct sockaddr_in);
    // Close-on-exec keeps client sockets out of the agent processes.
    int conn = accept4(listen_fd, &accept_address, &accept_len, SOCK_CLOEXEC);
    if (conn < 0) {
        hs_trace("KZTVHIND: acceptFd() IoException accept() error = %d", errno);
        hs_trace("KZTVHINT: <~ HsInterface::acceptFd()");
        throw IoException("HsInterface::acceptFd() failed during accept().");
    }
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

int HsInterface::readSome(uint8_t* dest, int count) {
    for (;;) {
        ssize_t rc = read(fd, dest, static_cast<size_t>(count));
        if (rc > 0) return static_cast<int>(rc);
        if (rc == 0) {
            hs_trace("KZTVHIND: HsInterface IoException the socket has closed.");
            throw IoException("The socket has closed.");
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) throw EagainException();
        hs_trace("KZTVHIND: HsInterface IoException read error = %d", errno);
        throw IoException("An IO error during a read in HsInterface");
    }
}

Message* HsInterface::getMessage() {
    __VInPrint("HsInterface::getMessage recv_state=%d", static_cast<int>(recv_state));
    if (recv_state == HS_RECV_START) {
        new_msg = new Message();
        hdr_ptr = new_msg->hsGetHdrPtr();
        new_msg->header_len = static_cast<int>(HS_HEADER_SIZE);
        bytes_remaining = static_cast<int>(HS_HEADER_SIZE);
        index = 0;
        recv_state = HS_RECV_HEADER;
    }
    if (recv_state == HS_RECV_HEADER) {
        int got = readSome(new_msg->header + index, bytes_remaining);
        index += got;
        bytes_remaining -= got;
        hs_trace("KZTVHIND: processHeader() got %d bytes", got);
        if (bytes_remaining > 0) throw EagainException();
        // The 16-bit length bounds the payload to 65535 bytes.
        int length = hdr_ptr->length;
        new_msg->payload_len = length;
        index = 0;
        bytes_remaining = length;
        recv_state = HS_RECV_PAYLOAD;
        if (new_msg->getPayloadAllocationSize() < HS_HEADER_SIZE + static_cast<uint32_t>(length)) {
            new_msg->clearPayloadAndSetAllocationSize(HS_HEADER_SIZE + static_cast<uint32_t>(length));
            new_msg->payload_len = length;
        }
    }
    if (bytes_remaining != 0) {
        int got = readSome(new_msg->payload + index, bytes_remaining);
        index += got;
        bytes_remaining -= got;
        hs_trace("KZTVHIND: processPayload() got %d bytes", got);
        if (bytes_remaining > 0) throw EagainException();
    }
    recv_state = HS_RECV_START;
    Message* complete = new_msg;
    new_msg = nullptr;
    hdr_ptr = nullptr;
    complete->hsLogMessage("HS_IN ");
    return complete;
}

bool HsInterface::sendMessage(Message* msg) {
    __VInPrint("HsInterface:sendMessage()");
    int head = std::min(std::max(msg->header_len, 0), static_cast<int>(BASE_MSG_HEADER_ALLOCATION));
    int body = std::min(std::max(msg->payload_len, 0), std::max(msg->payload_size, 0));
    int size = head + body;
    if (msg->bytes_written < 0 || msg->bytes_written > size) msg->bytes_written = 0;
    if (msg->bytes_written < size) {
        int before = msg->bytes_written;
        int count = std::min(HS_MAX_WRITE_CHUNK, size - before);
        struct iovec parts[2];
        int nparts = 0;
        int offset = before;
        int left = count;
        if (offset < head) {
            int n = std::min(head - offset, left);
            parts[nparts].iov_base = msg->header + offset;
            parts[nparts].iov_len = static_cast<size_t>(n);
            ++nparts;
            left -= n;
            offset = head;
        }
        if (left > 0) {
            parts[nparts].iov_base = msg->payload + (offset - head);
            parts[nparts].iov_len = static_cast<size_t>(left);
            ++nparts;
        }
        struct msghdr out;
        memset(&out, 0, sizeof out);
        out.msg_iov = parts;
        out.msg_iovlen = static_cast<size_t>(nparts);
        // A peer that went away must show up as an error, not as SIGPIPE.
        ssize_t rc = sendmsg(fd, &out, MSG_NOSIGNAL);
        int err = errno;
        __VTrace("HS WROTE: %d (%d) of %d", before, static_cast<int>(rc), size);
        if (rc < 0) {
            if (err != EINTR && err != EAGAIN && err != EWOULDBLOCK) {
                __VError("HsInterface::sendMessage() IoException write errno = %d:%s", err, strerror(err));
                __VOutPrint("HsInterface:sendMessage()");
                throw IoException("An IO error occured in HsInterface::sendMessage().");
            }
        } else {
            msg->bytes_written += static_cast<int>(rc);
        }
    }
    if (msg->bytes_written == size) {
        msg->hsLogMessage("HS_OUT");
        __VOutPrint("HsInterface:sendMessage()");
        return true;
    }
    __VTrace("HsInterface::sendMessage() sent %d of %d bytes", msg->bytes_written, size);
    __VOutPrint("HsInterface:sendMessage()");
    return false;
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
    fd = -1;
    if (rc != 0) {
        hs_trace("KZTVHINT: <~ HsInterface::closeFd()");
        throw IoException("HsInterface::closeFd() failed during close().");
    }
    hs_trace("KZTVHINT: <- HsInterface::closeFd()");
}
