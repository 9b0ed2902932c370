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
