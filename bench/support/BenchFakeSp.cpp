/*
 * Simulates many service processors in one single-threaded epoll loop, over either of two
 * framings. A readable socket fills its connection's input buffer, parse cuts whole frames from
 * it, handle picks an answer by target and opcode, and write appends the framed answer to the
 * output buffer. The output goes out in one flush after the reading stops, and what the socket
 * won't take waits for EPOLLOUT. Counters shared by all connections are copied to a stats file
 * that another process can read back. The remaining functions turn a command line into a running
 * fake and build that command line.
 */
#include "BenchFakeSp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <unordered_map>

namespace {

using Bytes = std::vector<uint8_t>;

// Each kPair value is the frame's target in the upper 16 bits and its opcode in the lower 16, the
// way handle combines them: 0x7000B is target 7, opcode 0x000B.
constexpr uint32_t kPairSlp = 0x7000B;
constexpr uint32_t kPairVersion = 0x70002;
constexpr uint32_t kPairAuth = 0x77412;
constexpr uint32_t kPairLimits = 0x5000A;
constexpr uint32_t kPairPoll = 0x50009;
constexpr uint32_t kPairVserialOpen = 0x42106;
constexpr uint32_t kPairVserialAuthOpen = 0x4210E;
constexpr uint32_t kPairVserialClose = 0x42107;
constexpr uint32_t kPairVserialData = 0x42109;
// Limits the whole raw frame, header included, whereas kWirlMaxData limits the data alone. The two
// agree on payload: 1048576 less the 24-byte raw header is 1048552.
constexpr uint32_t kRawMaxTotal = 1u << 20;
constexpr uint32_t kWirlMaxData = 1048552;
constexpr size_t kPrefaceLength = 8;
const uint8_t kPreface[kPrefaceLength] = {'W', 'I', 'R', 'L', 1, 0, 0, 0};

void put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
void put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
// Widens each byte before shifting, so a top byte of 0x80 or more never lands in the sign bit of
// an int.
uint32_t get32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
// A length-prefixed field as the device writes them in its SLP and version replies.
void field(Bytes& b, const std::string& text) {
    put16(b, static_cast<uint16_t>(text.size()));
    b.insert(b.end(), text.begin(), text.end());
}

// One parsed message. The body points into the connection's input buffer, so it is good only until
// parse shifts that buffer; handlers copy what they want to keep. As a request passed to write,
// only token, target and opcode matter.
struct Frame {
    uint32_t token = 0;
    uint16_t target = 0;
    uint8_t flags = 0;
    uint16_t opcode = 0;
    const uint8_t* body = nullptr;  // without padding
    size_t size = 0;
};

struct Conn {
    int fd = -1;
    std::string serial;
    bool preface_done = false;
    // Its size is the room available, not the amount received; in_used says how many bytes are
    // real.
    Bytes in;
    size_t in_used = 0;  // bytes of `in` already taken
    // Replies not yet fully sent. out_sent marks the progress, so a partial send needs no shifting
    // of the remaining bytes.
    Bytes out;
    size_t out_sent = 0;
    // Whether epoll currently watches for EPOLLOUT, kept so that flush makes a system call only
    // when this changes.
    bool want_write = false;
};

class Fake {
public:
    explicit Fake(const BenchFakeOptions& o) : options_(o) {}
    int run();

private:
    void acceptAll(int listen_fd);
    void readable(Conn& c);
    void flush(Conn& c);
    void drop(Conn& c, bool bad);
    // Takes every complete frame from the input; false when the peer sent one the fake refuses.
    bool parse(Conn& c);
    void handle(Conn& c, const Frame& f);
    void reply(Conn& c, const Frame& request, const Bytes& payload);
    // A frame of the request's token, target and opcode with these flags.
    void write(Conn& c, const Frame& request, uint8_t flags, const Bytes& payload);
    void echoVserial(Conn& c, const Frame& f);
    void writeStats(bool force);

    BenchFakeOptions options_;
    int epoll_fd_ = -1;
    std::vector<int> listen_fds_;
    // Keyed by socket. The entry owns the Conn, and the pointer keeps its address fixed while the
    // map grows, so references to it hold until drop erases it.
    std::unordered_map<int, std::unique_ptr<Conn>> conns_;
    BenchFakeStats stats_;
    long stats_written_key_ = -1;
    // Payload buffer reused from message to message to avoid allocating. It holds one payload at a
    // time, which write copies out before the next frame is handled.
    Bytes scratch_;
};

// Returns 3 when a port cannot be listened on and 4 when epoll_wait fails for a reason other than
// a signal; otherwise it loops forever.
int Fake::run() {
    signal(SIGPIPE, SIG_IGN);
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    for (uint16_t port : options_.ports) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int one = 1;
        if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        struct sockaddr_in sa;
        memset(&sa, 0, sizeof sa);
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 4096) != 0) {
            fprintf(stderr, "bench fake: cannot listen on port %u: %s\n", port, strerror(errno));
            return 3;
        }
        struct epoll_event ev;
        memset(&ev, 0, sizeof ev);
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
        listen_fds_.push_back(fd);
    }
    // The stats file must exist before the ready file, so that whoever waits for the latter can
    // read counters at once.
    writeStats(true);
    {
        std::string tmp = options_.ready_path + ".tmp";
        // The temporary stream closes at the end of this statement, so the text is on file before
        // the rename. A watcher of ready_path therefore never sees it half written.
        std::ofstream(tmp) << getpid() << "\n";
        rename(tmp.c_str(), options_.ready_path.c_str());
    }
    struct epoll_event events[256];
    auto last_stats = std::chrono::steady_clock::now();
    for (;;) {
        // The 50 ms timeout brings an idle loop round to the stats check below, so the last counts
        // reach the file without further traffic.
        int n = epoll_wait(epoll_fd_, events, 256, 50);
        if (n < 0 && errno != EINTR) return 4;
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (std::find(listen_fds_.begin(), listen_fds_.end(), fd) != listen_fds_.end()) {
                acceptAll(fd);
                continue;
            }
            auto it = conns_.find(fd);
            if (it == conns_.end()) continue;
            Conn& c = *it->second;
            if (events[i].events & EPOLLOUT) flush(c);
            // flush may have dropped the connection and left c dangling, hence the second lookup.
            // Hang-ups and errors also go to readable, where read reports them and the connection
            // is dropped.
            if (conns_.count(fd) && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) readable(c);
        }
        auto now = std::chrono::steady_clock::now();
        if (now - last_stats > std::chrono::milliseconds(50)) {
            writeStats(false);
            last_stats = now;
        }
    }
}

void Fake::acceptAll(int listen_fd) {
    for (;;) {
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        struct sockaddr_in local;
        socklen_t len = sizeof local;
        memset(&local, 0, sizeof local);
        // The listener is bound to every address, so only the accepted socket's local address
        // tells which device the client dialled.
        getsockname(fd, reinterpret_cast<struct sockaddr*>(&local), &len);
        std::unique_ptr<Conn> c(new Conn);
        c->fd = fd;
        c->serial = benchSerialFor(local.sin_addr.s_addr);
        // Raw framing has no preface, so such a connection starts out past that step.
        c->preface_done = !options_.wirl;
        c->in.resize(65536);
        struct epoll_event ev;
        memset(&ev, 0, sizeof ev);
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
        conns_[fd] = std::move(c);
        ++stats_.accepted;
        ++stats_.open;
    }
}

// Reads and parses until the socket is drained, then sends the queued replies together. Both drop
// and flush can destroy c, so nothing may touch it after them.
void Fake::readable(Conn& c) {
    for (;;) {
        // Guarantees at least 65536 free bytes before each read. The buffer grows while a long
        // frame is still incomplete, because parse leaves the partial bytes in place.
        if (c.in.size() - c.in_used < 65536) c.in.resize(c.in_used + 65536);
        ssize_t n = read(c.fd, c.in.data() + c.in_used, c.in.size() - c.in_used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
            drop(c, false);
            return;
        }
        c.in_used += static_cast<size_t>(n);
        if (!parse(c)) {
            drop(c, true);
            return;
        }
        // A read shorter than the guaranteed room means the socket had no more to give. Epoll is
        // level-triggered here, so later data raises a new event.
        if (static_cast<size_t>(n) < 65536) break;
    }
    flush(c);
}

// Works on whatever has arrived: a partial preface or frame stays buffered and counts as success.
// Frames ahead of a refused one have already been handled, but their unsent replies go with the
// connection.
bool Fake::parse(Conn& c) {
    size_t at = 0;
    const uint8_t* b = c.in.data();
    if (!c.preface_done) {
        if (c.in_used < kPrefaceLength) return true;
        if (memcmp(b, kPreface, kPrefaceLength) != 0) return false;
        // The peer's preface is sent back unchanged, ahead of any reply.
        c.out.insert(c.out.end(), b, b + kPrefaceLength);
        c.preface_done = true;
        at = kPrefaceLength;
    }
    for (;;) {
        size_t left = c.in_used - at;
        const uint8_t* h = b + at;
        Frame f;
        size_t whole = 0;
        if (!options_.wirl) {
            if (left < 24) break;
            if (!(h[0] == 0xDE && h[1] == 0xCA && h[2] == 0xFF && h[3] == 0x00)) return false;
            // The raw length covers header and padding. A 4-byte payload travels as total 40 with
            // pad 12: the body is 40 - 24 = 16 and the size 16 - 12 = 4. A total under 24 would
            // make that subtraction wrap.
            uint32_t total = get32(h + 4);
            if (total < 24 || total > kRawMaxTotal) return false;
            if (left < total) break;
            size_t body = total - 24;
            size_t pad = h[15];
            f.token = get32(h + 8);
            f.target = get16(h + 12);
            f.flags = h[14];
            f.opcode = get16(h + 20);
            f.body = h + 24;
            // A pad count larger than the body yields an empty payload instead of wrapping round.
            f.size = pad <= body ? body - pad : 0;
            whole = total;
        } else {
            if (left < 20) break;
            if (h[0] != 0x57 || h[1] != 0x4D) return false;
            // Unlike the raw total, this length leaves out the 20-byte header.
            uint32_t length = get32(h + 16);
            if (length > kWirlMaxData) return false;
            if (left < 20 + static_cast<size_t>(length)) break;
            f.flags = h[3];
            f.token = get32(h + 4);
            f.target = get16(h + 8);
            f.opcode = get16(h + 10);
            f.body = h + 20;
            f.size = length;
            whole = 20 + static_cast<size_t>(length);
        }
        handle(c, f);
        at += whole;
    }
    if (at > 0) {
        // Moves the unfinished tail to the front once per call rather than once per frame. Frame
        // bodies point into this buffer, so this has to follow the last handle.
        memmove(c.in.data(), c.in.data() + at, c.in_used - at);
        c.in_used -= at;
    }
    return true;
}

// Builds the answer in scratch_ and queues it; nothing is sent from here. Handshake and poll
// requests are answered whatever their flags, and only unrecognised pairs are checked for whether
// they want a reply.
void Fake::handle(Conn& c, const Frame& f) {
    const uint32_t pair = (static_cast<uint32_t>(f.target) << 16) | f.opcode;
    // An acknowledgement of a hypervisor async, which this fake never sends.
    if (f.target >= 0x8000 && (f.flags & 0x40) != 0) return;
    Bytes& out = scratch_;
    out.clear();
    switch (pair) {
    case kPairSlp:
        ++stats_.slp;
        out.assign(4, 0);
        field(out, "F0");
        // The NUL is added as a separate one-character string because a literal would end at it.
        // It counts in the field's length prefix.
        field(out, std::string("(serial-number=") + c.serial + ")" + std::string(1, '\0'));
        field(out, std::string("(machine-type-model=9119-MME)") + std::string(1, '\0'));
        field(out, "F3");
        field(out, "F4");
        out.insert(out.end(), 4, 0xEE);
        field(out, "10.0.0.1");
        field(out, "F6");
        field(out, "F7");
        // The slot is the second byte of the field after F7.
        out.push_back(0);
        out.push_back(1);
        out.push_back(0);
        reply(c, f, out);
        return;
    case kPairVersion: {
        ++stats_.version;
        out.push_back('F');
        out.push_back(options_.power_controller ? 1 : 2);
        put16(out, 3);
        put16(out, 2);
        out.push_back(0);
        out.push_back(1);
        field(out, std::string("9119-MME") + std::string(1, '\0'));
        field(out, c.serial + std::string(1, '\0'));
        out.push_back('P');
        out.push_back('V');
        if (!options_.power_controller) put16(out, 7);
        reply(c, f, out);
        return;
    }
    case kPairAuth:
        ++stats_.auth;
        out.assign(4, 0);
        reply(c, f, out);
        return;
    case kPairLimits:
        ++stats_.limits;
        out.assign(6, 0);
        // Puts the buffer count in bytes 6-7 of a 12-byte reply that is otherwise zero.
        put16(out, options_.up_buffers);
        out.resize(12, 0);
        reply(c, f, out);
        return;
    case kPairPoll:
        ++stats_.polls;
        out.assign(4, 0);
        reply(c, f, out);
        return;
    case kPairVserialOpen:
    case kPairVserialAuthOpen:
        // Partition and session back, detail 0.
        out.assign(f.body, f.body + std::min<size_t>(f.size, 4));
        out.resize(8, 0);
        reply(c, f, out);
        return;
    case kPairVserialClose:
        out.assign(2, 0);
        out.insert(out.end(), f.body, f.body + std::min<size_t>(f.size, 4));
        reply(c, f, out);
        return;
    case kPairVserialData:
        echoVserial(c, f);
        return;
    default:
        break;
    }
    // One-way messages get no answer.
    if ((f.flags & 0x88) == 0) {
        ++stats_.other;
        return;
    }
    ++stats_.pass;
    if (f.size >= 16 && memcmp(f.body, "BNCH", 4) == 0) {
        uint32_t want = get32(f.body + 4);
        // The lower bound leaves room for the 8-byte sequence number copied below; a request for 0
        // bytes gets 8, and one for 100000 gets 65000.
        if (want < 8) want = 8;
        if (want > 65000) want = 65000;
        out.assign(want, 0x5A);
        memcpy(out.data(), f.body + 8, 8);
    } else {
        for (uint8_t i = 0; i < 8; ++i) out.push_back(i);
    }
    reply(c, f, out);
}

// The partition echoes what it was written, a SLIP frame with its IPv4
// addresses swapped, as one inbound message (0x70000401, no token).
void Fake::echoVserial(Conn& c, const Frame& f) {
    if (f.size < 6) return;
    ++stats_.other;
    // Trusts the declared length only as far as bytes arrived: a 30-byte body declaring 100 gives
    // 24. The count is then rewritten in the copy to match.
    const size_t length = std::min<size_t>(get16(f.body + 4), f.size - 6);
    Bytes& out = scratch_;
    out.assign(f.body, f.body + 6 + length);
    put16(out.data() + 4, static_cast<uint16_t>(length));
    uint8_t* frame = out.data() + 6;
    // Addresses at bytes 12-19 of the packet, after the leading END; an escape
    // before them would move them, and such a frame is echoed as it came.
    if (length > 21 && frame[0] == 0xC0 && (frame[1] >> 4) == 4 &&
        std::find(frame + 1, frame + 21, 0xDB) == frame + 21) {
        // With the leading END at index 0, the packet's bytes 12-15 sit at 13 and its bytes 16-19
        // at 17. Swapping the addresses leaves the IPv4 header checksum valid, since its sum does
        // not depend on word order.
        uint8_t source[4];
        memcpy(source, frame + 13, 4);
        memmove(frame + 13, frame + 17, 4);
        memcpy(frame + 17, source, 4);
    }
    Frame inbound;
    inbound.target = 0x7000;
    inbound.opcode = 0x0401;
    write(c, inbound, 0, out);
}

void Fake::reply(Conn& c, const Frame& request, const Bytes& payload) { write(c, request, 0x40, payload); }

// Appends one frame to the output buffer, leaving the sending to flush. The zero fill from resize
// supplies the padding and the header bytes not set here.
void Fake::write(Conn& c, const Frame& request, uint8_t flags, const Bytes& payload) {
    const size_t at = c.out.size();
    if (!options_.wirl) {
        // Raw payloads are padded to at least 16 bytes, with the added count in byte 15 so the
        // receiver can strip it. Longer payloads go unpadded.
        size_t padded = payload.size() < 16 ? 16 : payload.size();
        c.out.resize(at + 24 + padded, 0);
        uint8_t* h = c.out.data() + at;
        h[0] = 0xDE;
        h[1] = 0xCA;
        h[2] = 0xFF;
        h[3] = 0x00;
        put32(h + 4, static_cast<uint32_t>(24 + padded));
        put32(h + 8, request.token);
        put16(h + 12, request.target);
        h[14] = flags;
        h[15] = static_cast<uint8_t>(padded - payload.size());
        put16(h + 20, request.opcode);
        if (!payload.empty()) memcpy(h + 24, payload.data(), payload.size());
        return;
    }
    c.out.resize(at + 20 + payload.size(), 0);
    uint8_t* h = c.out.data() + at;
    h[0] = 0x57;
    h[1] = 0x4D;
    h[2] = 1;
    h[3] = flags;
    put32(h + 4, request.token);
    put16(h + 8, request.target);
    put16(h + 10, request.opcode);
    put32(h + 16, static_cast<uint32_t>(payload.size()));
    if (!payload.empty()) memcpy(h + 20, payload.data(), payload.size());
}

// Sends until the buffer is empty or the socket is full. A send error drops the connection, so
// callers must not use c afterwards without checking conns_.
void Fake::flush(Conn& c) {
    while (c.out_sent < c.out.size()) {
        ssize_t n = send(c.fd, c.out.data() + c.out_sent, c.out.size() - c.out_sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n < 0) {
            drop(c, false);
            return;
        }
        c.out_sent += static_cast<size_t>(n);
    }
    if (c.out_sent == c.out.size()) {
        c.out.clear();
        c.out_sent = 0;
    }
    // EPOLLOUT is watched only while bytes are waiting; otherwise a writable socket would wake the
    // loop on every pass.
    bool want = !c.out.empty();
    if (want != c.want_write) {
        struct epoll_event ev;
        memset(&ev, 0, sizeof ev);
        ev.events = want ? (EPOLLIN | EPOLLOUT) : EPOLLIN;
        ev.data.fd = c.fd;
        epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c.fd, &ev);
        c.want_write = want;
    }
}

void Fake::drop(Conn& c, bool bad) {
    // Copied first because the erase below destroys c, which the caller still holds by reference.
    int fd = c.fd;
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    conns_.erase(fd);
    --stats_.open;
    if (bad) ++stats_.dropped;
}

void Fake::writeStats(bool force) {
    long key = stats_.accepted + stats_.open * 7 + stats_.slp + stats_.version + stats_.auth + stats_.limits +
               stats_.polls + stats_.pass + stats_.other + stats_.dropped;
    if (!force && key == stats_written_key_) return;
    stats_written_key_ = key;
    std::ostringstream text;
    // The order of these numbers is the file format; readBenchFakeStats must extract them in the
    // same order.
    text << stats_.accepted << ' ' << stats_.open << ' ' << stats_.slp << ' ' << stats_.version << ' ' << stats_.auth
         << ' ' << stats_.limits << ' ' << stats_.polls << ' ' << stats_.pass << ' ' << stats_.other << ' '
         << stats_.dropped << "\n";
    std::string path = options_.ready_path + ".stats";
    std::string tmp = path + ".tmp";
    std::ofstream(tmp) << text.str();
    // Replaces the file in one step, so a reader sees either the old line or the new one.
    rename(tmp.c_str(), path.c_str());
}

}  // namespace

std::string benchSerialFor(uint32_t address_net_order) {
    uint32_t a = ntohl(address_net_order);
    char text[16];
    snprintf(text, sizeof text, "7%06X", a & 0xFFFFFFu);
    return text;
}

// Counters stay 0 when the file does not exist yet.
BenchFakeStats readBenchFakeStats(const std::string& ready_path) {
    BenchFakeStats s;
    std::ifstream in(ready_path + ".stats");
    in >> s.accepted >> s.open >> s.slp >> s.version >> s.auth >> s.limits >> s.polls >> s.pass >> s.other >> s.dropped;
    return s;
}

int runBenchFake(const BenchFakeOptions& options) {
    Fake fake(options);
    return fake.run();
}

void runBenchFakeIfAsked(int argc, char** argv) {
    if (argc != 5 || strcmp(argv[1], "--bench-fake") != 0) return;
    BenchFakeOptions o;
    o.ports.clear();
    for (const char* p = argv[2]; *p != '\0';) {
        char* end = nullptr;
        long port = strtol(p, &end, 10);
        // Exits with 2 on anything that is not a port from 1 to 65535. In "30000x" the first pass
        // takes 30000, and the second finds no digits at the x.
        if (end == p || port <= 0 || port > 65535) _exit(2);
        o.ports.push_back(static_cast<uint16_t>(port));
        p = *end == ',' ? end + 1 : end;
    }
    o.wirl = strncmp(argv[3], "wirl", 4) == 0;
    o.power_controller = strstr(argv[3], "-pc") != nullptr;
    o.ready_path = argv[4];
    // _exit ends the process without running the host program's exit handlers or static
    // destructors.
    _exit(runBenchFake(o));
}

std::string benchFakeCommand(const std::vector<uint16_t>& ports, bool wirl, const std::string& ready_path,
                             bool power_controller) {
    char self[4096];
    // readlink adds no terminator, so one byte is held back for it.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = '\0';
    std::string list;
    for (uint16_t port : ports) list += (list.empty() ? "" : ",") + std::to_string(port);
    // exec replaces the shell, so the fake keeps the shell's process id and a signal sent to that
    // id reaches it. The arguments match what runBenchFakeIfAsked parses, for example 30000,30001
    // wirl-pc and the ready path.
    return "exec '" + std::string(self) + "' --bench-fake " + list + (wirl ? " wirl" : " raw") +
           (power_controller ? "-pc '" : " '") + ready_path + "'";
}
