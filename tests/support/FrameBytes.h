// Byte strings for the device-message tests: literal frames are written as
// sums of pieces, and a message is read back as the bytes it would send.
#ifndef TESTS_FRAME_BYTES_H
#define TESTS_FRAME_BYTES_H

#include <cstdint>
#include <cstring>
#include <vector>

#include "Message.h"
#include "hs_util.h"

using Bytes = std::vector<uint8_t>;

inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
inline Bytes txt(const char* t) { return Bytes(t, t + strlen(t)); }
inline Bytes zeros(size_t n) { return Bytes(n, 0); }

// The frame as it goes out: the header bytes in use, then the payload bytes in use.
inline Bytes frameOf(const Message& m) {
    Bytes out(m.header, m.header + m.header_len);
    out.insert(out.end(), m.payload, m.payload + m.payload_len);
    return out;
}

// The trace mask (and detail level 2) for one scope.
struct TraceMask {
    uint32_t saved = hs_util_trace_level;
    int saved_detail = s_TraceDtl;
    explicit TraceMask(uint32_t mask) {
        hs_util_trace_level = mask;
        s_TraceDtl = 2;
    }
    ~TraceMask() {
        hs_util_trace_level = saved;
        s_TraceDtl = saved_detail;
    }
};

#endif
