// What the server's fuzz targets share: a private loopback network (no input
// can reach the outside, and names resolve only to what this machine holds),
// a data folder of their own, the trace sink silenced but still formatting,
// and a reader that cuts a fuzz input into the fields of a program.
#ifndef TESTS_FUZZ_HS_FUZZ_WORLD_H
#define TESTS_FUZZ_HS_FUZZ_WORLD_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Once per process: exits with 77 when no private network can be made.
// Returns the data folder (removed at exit).
const std::string& hsFuzzSetUp();

// A local client on a real loopback connection, accepted as the main object
// accepts one (an HsClient in its client manager). What it is sent goes
// through the real read and dispatch; its answers are read and dropped.
class FuzzLocalClient {
public:
    FuzzLocalClient();
    ~FuzzLocalClient();
    FuzzLocalClient(const FuzzLocalClient&) = delete;
    FuzzLocalClient& operator=(const FuzzLocalClient&) = delete;

    bool connected() const { return fd_ >= 0 && number_ > 0; }
    int number() const { return number_; }
    // As much as the socket takes now.
    void send(const std::vector<uint8_t>& bytes);
    void drain();
    void close();

private:
    int fd_ = -1;
    int number_ = 0;
};

// An HS request frame: header (marker, major, minor, length, vport, u, a
// correlator) and payload.
std::vector<uint8_t> hsFrame(uint8_t major, uint8_t minor, uint32_t vport, const std::vector<uint8_t>& payload,
                             uint8_t corr_seed = 1);

// Turns of the main loop that do not wait when nothing is ready.
void pumpTurns(int turns);

// Reads fields front to back; past the end every field reads as zero.
class FuzzReader {
public:
    FuzzReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return at_ >= size_; }
    size_t left() const { return at_ < size_ ? size_ - at_ : 0; }
    uint8_t u8() { return at_ < size_ ? data_[at_++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
    uint32_t u32() { return static_cast<uint32_t>(u16()) | (static_cast<uint32_t>(u16()) << 16); }
    // At most n bytes, fewer at the end of the input.
    std::vector<uint8_t> bytes(size_t n) {
        size_t k = n < left() ? n : left();
        std::vector<uint8_t> out(data_ + at_, data_ + at_ + k);
        at_ += k;
        return out;
    }
    std::vector<uint8_t> rest() { return bytes(left()); }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

#endif
