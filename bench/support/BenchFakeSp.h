// A service processor for every loopback address at once, for benchmarks: one
// process, one epoll loop, one listener on port P of every address. It tells
// its devices apart by the local address of each accepted socket and gives
// each its own serial, answers the handshake, polls and pass-throughs at
// once, in raw KEL framing or in the stand-in library's framing. As a power
// controller it answers the version exchange as one ('F', 1, no counter).
//
// A pass-through whose body starts with "BNCH" asks for a reply of the size
// in its bytes 4-7 (big-endian) and carries a sequence number in bytes 8-15,
// which the reply's first 8 bytes echo; any other pass-through gets 8 bytes.
// Virtual-serial opens and closes are answered at once and data written to a
// partition comes back from it (a SLIP frame's IPv4 addresses swapped).
#ifndef BENCH_FAKE_SP_H
#define BENCH_FAKE_SP_H

#include <cstdint>
#include <string>
#include <vector>

struct BenchFakeOptions {
    std::vector<uint16_t> ports = {30000};  // one listener each, every address
    bool wirl = false;
    bool power_controller = false;
    uint16_t up_buffers = 8;
    std::string ready_path;  // written once listening; "<ready_path>.stats" follows the counters
};

// What the fake has seen, as it writes it to "<ready_path>.stats".
struct BenchFakeStats {
    long accepted = 0;
    long open = 0;
    long slp = 0;
    long version = 0;
    long auth = 0;
    long limits = 0;
    long polls = 0;
    long pass = 0;
    long other = 0;
    long dropped = 0;  // connections closed for a frame the fake would not take
};

BenchFakeStats readBenchFakeStats(const std::string& ready_path);

// Serves until killed; returns only when the listener cannot be set up.
int runBenchFake(const BenchFakeOptions& options);

// A program started as "<self> --bench-fake <port>[,<port>...] <raw|wirl>[-pc] <ready_path>"
// serves as the fake and never returns from here; otherwise nothing happens.
void runBenchFakeIfAsked(int argc, char** argv);

// The shell command that runs this program as the fake (for runBeforeServer).
std::string benchFakeCommand(const std::vector<uint16_t>& ports, bool wirl, const std::string& ready_path,
                             bool power_controller = false);

// The serial the fake reports for a device address (network byte order).
std::string benchSerialFor(uint32_t address_net_order);

constexpr uint16_t kBenchPassTarget = 0x0007;
constexpr uint16_t kBenchPassOpcode = 0x0100;

#endif
