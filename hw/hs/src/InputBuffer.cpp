/*
 * Keeps bytes read from a descriptor until a caller takes them, and offers helpers that read past
 * the buffer or lay out a gathered write. Unread bytes lie from start_ up to end_: fill appends
 * behind them, take consumes at the front.
 */
#include "InputBuffer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

int InputBuffer::take(uint8_t* dest, int count) {
    if (count <= 0) return 0;
    size_t n = size() < static_cast<size_t>(count) ? size() : static_cast<size_t>(count);
    memcpy(dest, data_ + start_, n);
    start_ += n;
    if (start_ == end_) start_ = end_ = 0;
    return static_cast<int>(n);
}

ssize_t InputBuffer::fill(int fd) {
    if (data_ == nullptr) data_ = new uint8_t[CAPACITY];
    if (start_ > 0) {
        memmove(data_, data_ + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    // A zero-length read would return 0 and look like end of file, so a full buffer is reported as
    // an error instead.
    if (end_ == CAPACITY) {
        errno = ENOBUFS;
        return -1;
    }
    ssize_t n;
    do {
        n = read(fd, data_ + end_, CAPACITY - end_);
    } while (n < 0 && errno == EINTR);
    if (n > 0) end_ += static_cast<size_t>(n);
    return n;
}

ssize_t readDirect(int fd, uint8_t* dest, int count) {
    ssize_t n;
    do {
        n = read(fd, dest, static_cast<size_t>(count));
    } while (n < 0 && errno == EINTR);
    return n;
}

int addFrameParts(struct iovec* iov, int parts, uint8_t* header, int header_len, uint8_t* payload, int offset,
                  int count) {
    // With an 8-byte header, offset 3 and count 10, this adds 5 header bytes, and the second part
    // adds 5 payload bytes from its start.
    if (offset < header_len && count > 0) {
        int n = header_len - offset < count ? header_len - offset : count;
        iov[parts].iov_base = header + offset;
        iov[parts].iov_len = static_cast<size_t>(n);
        ++parts;
        count -= n;
        offset = header_len;
    }
    if (count > 0) {
        iov[parts].iov_base = payload + (offset - header_len);
        iov[parts].iov_len = static_cast<size_t>(count);
        ++parts;
    }
    return parts;
}
