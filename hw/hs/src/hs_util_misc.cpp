// Small shared utilities: pointer guard, wall clock, SLIP decoding, address
// and hexadecimal text, host-name resolution.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <sys/time.h>

#include "HsException.h"
#include "hs_util.h"

// Either throws or returns false, so a caller can use it as a bare statement or inside a
// condition.
bool nullPtrCheck(const void* ptr) {
    if (ptr == nullptr) throw BadPointerException();
    return false;
}

uint64_t getMilliSecSinceEpoch() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u;
}

// Decodes one frame: leading END bytes are skipped, and decoding stops at the next END, at the end
// of the input or when output is full. The result is the number of bytes written. For example, C0
// 01 DB DC C0 writes 01 C0 and returns 2.
uint32_t vSlipDecode(const uint8_t* input, uint32_t input_len, uint8_t* output, uint32_t capacity) {
    constexpr uint8_t END = 0xC0, ESC = 0xDB, ESC_END = 0xDC, ESC_ESC = 0xDD;
    uint32_t in = 0;
    while (in < input_len && input[in] == END) ++in;
    uint32_t out = 0;
    while (in < input_len && out < capacity) {
        uint8_t byte = input[in++];
        if (byte == END) break;
        if (byte == ESC) {
            // An escape that is the very last input byte has nothing to escape, so nothing is
            // written for it.
            if (in >= input_len) break;
            uint8_t next = input[in++];
            byte = next == ESC_END ? END : next == ESC_ESC ? ESC : next;
        }
        output[out++] = byte;
    }
    return out;
}

char* ipv4addrToString(char* buffer, uint32_t address_net_order) {
    unsigned char b[4];
    memcpy(b, &address_net_order, 4);
    snprintf(buffer, 16, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return buffer;
}

std::string bytesToHexstring(const uint8_t* bytes, uint32_t count) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(static_cast<size_t>(count) * 2);
    for (uint32_t i = 0; i < count; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0F]);
    }
    return text;
}

bool hexstringToBytes(uint8_t* output, const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            return false;
        // An even position assigns the whole byte, so output need not be zeroed beforehand; the
        // odd position then adds the low half.
        if (i % 2 == 0)
            output[i / 2] = static_cast<uint8_t>(v << 4);
        else
            output[i / 2] = static_cast<uint8_t>(output[i / 2] | v);
    }
    return true;
}

uint32_t resolveIPAddress(const std::string& host) {
    __VInPrint("resolveIPAddress(%s)", host.c_str());
    // Cleared so that an errno left by some earlier call does not end up in the exception below.
    errno = 0;
    struct hostent* answer = gethostbyname(host.c_str());
    if (answer == nullptr) {
        __VError("resolveIPAddress() ERROR gethostbyname(%s) error = %d: %s", host.c_str(), h_errno,
                 hstrerror(h_errno));
        throw IoException("Unable to resolve the hostname");
    }
    if (answer->h_addrtype != AF_INET || answer->h_length != 4 || answer->h_addr_list[0] == nullptr) {
        __VError("resolveIPAddress() IoException gethostbyname(%s) invalid IP addr type/len %d/%d", host.c_str(),
                 answer->h_addrtype, answer->h_length);
        throw IoException(
            "resolveIPAddress() failed during gethostbyname() lookup - did not get an IPv4 address",
            CONNFAIL_DNS_LOOKUP_FAILED, CONNFAILCAT_ERRNO, static_cast<uint32_t>(errno));
    }
    uint32_t address;
    // The result stays in network order, as ipv4addrToString() expects it.
    memcpy(&address, answer->h_addr_list[0], 4);
    __VOutPrint("resolveIPAddress(%s) - returned 0x%08x", host.c_str(), ntohl(address));
    return address;
}
