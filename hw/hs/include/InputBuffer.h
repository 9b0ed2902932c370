// How frames move on a connection's socket: bytes read ahead of the frames
// that are cut from them (one read fills the buffer and frames are taken from
// its front, so a turn costs one read however many frames arrived together),
// and the parts of several frames gathered into one write.
#ifndef HS_INPUT_BUFFER_H
#define HS_INPUT_BUFFER_H

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

// Frames served per connection and turn; a connection that still holds whole
// frames is served again at the next turn, so no client holds the loop.
constexpr int MAX_FRAMES_PER_TURN = 32;
// A frame's remainder at least this long is read straight into its message.
constexpr int DIRECT_READ_MIN = 32768;

class InputBuffer {
public:
    static constexpr size_t CAPACITY = 65536;

    InputBuffer() = default;
    ~InputBuffer() { delete[] data_; }
    InputBuffer(const InputBuffer&) = delete;
    InputBuffer& operator=(const InputBuffer&) = delete;

    size_t size() const { return end_ - start_; }
    bool empty() const { return end_ == start_; }
    // Copies up to count bytes to dest and drops them; returns how many.
    int take(uint8_t* dest, int count);
    // One read of up to the free room (the room is allocated on first use):
    // the bytes read, 0 at the end of the stream, -1 with errno set. An
    // interrupted read is repeated.
    ssize_t fill(int fd);
    void clear() { start_ = end_ = 0; }

private:
    uint8_t* data_ = nullptr;
    size_t start_ = 0;
    size_t end_ = 0;
};

// One read straight into dest, repeated when interrupted; as read returns.
ssize_t readDirect(int fd, uint8_t* dest, int count);

// Adds count bytes of a frame (header_len header bytes, then the payload)
// from offset on to a gathered write; returns the parts now in iov.
int addFrameParts(struct iovec* iov, int parts, uint8_t* header, int header_len, uint8_t* payload, int offset,
                  int count);

#endif
