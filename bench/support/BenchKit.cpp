/*
 * Drives load through one socket and measures the result. A BenchLink builds numbered requests in
 * one of three framings and parses replies from a single receive buffer, where start_ and end_
 * bound the unread bytes. runRequests keeps a window of requests open and matches replies by the
 * sequence number that send() puts in and read() gets back, so replies may come in another order.
 * query() uses the same two buffers for management requests, on which the vport and state helpers
 * are built. The remaining functions read process figures from /proc, raise limits and prepare a
 * benchmark's start.
 */
#include "BenchKit.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unordered_map>

#include "BenchFakeSp.h"
#include "E2eHarness.h"

namespace {

using Clock = std::chrono::steady_clock;

// The HS header is 4 bytes of marker, major, minor, a 16-bit length, the vport at 8 and the
// 16-byte correlator at 14, which ends at 30.
constexpr size_t kHsHeader = 30;
constexpr size_t kKelHeader = 24;
constexpr size_t kWirlHeader = 20;
constexpr size_t kBody = 16;
const uint8_t kPreface[8] = {'W', 'I', 'R', 'L', 1, 0, 0, 0};

void be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
void be16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void le16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
uint32_t getBe32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
uint32_t getLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t getLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint64_t getBe64(const uint8_t* p) { return (static_cast<uint64_t>(getBe32(p)) << 32) | getBe32(p + 4); }

// The HS correlator of a request: every byte depends on the sequence number.
void correlator(uint64_t seq, uint8_t* out) {
    // Bytes 8 to 15 repeat the sequence bytes under other masks. For seq 1, byte 0 is 0x01 ^ 0x3B
    // = 0x3A and byte 8 is 0x01 ^ 0x13 = 0x12, as 0x3B * 9 is 0x213 and the cast keeps the low
    // byte. read() undoes the XOR to recover the number of a failed request.
    for (int i = 0; i < 16; ++i) out[i] = static_cast<uint8_t>((seq >> (8 * (i % 8))) ^ (0x3B * (i + 1)));
}

// The low 32 bits of the product, made odd so that a token is never zero. Sequence numbers 0 and 1
// give 1 and 2654435761. Two numbers can share a token, so it confirms a reply but cannot identify
// it.
uint32_t tokenOf(uint64_t seq) { return static_cast<uint32_t>(seq * 2654435761u) | 1u; }

// The 16-byte body the fake understands: "BNCH", reply size, sequence number.
void body(uint8_t* p, uint64_t seq, uint32_t reply_size) {
    memcpy(p, "BNCH", 4);
    be32(p + 4, reply_size);
    // High half first, so the two words together form the big-endian 64-bit number that getBe64
    // reads.
    be32(p + 8, static_cast<uint32_t>(seq >> 32));
    be32(p + 12, static_cast<uint32_t>(seq));
}

// A raw KEL request frame (header and 16-byte body) at p.
void kelFrame(uint8_t* p, uint64_t seq, uint32_t reply_size) {
    static const uint8_t eye[4] = {0xDE, 0xCA, 0xFF, 0x00};
    // Zeroes the header bytes that are not set below, whatever p held before.
    memset(p, 0, kKelHeader);
    memcpy(p, eye, 4);
    // The KEL length counts its own header: 24 + 16 = 40.
    be32(p + 4, static_cast<uint32_t>(kKelHeader + kBody));
    be32(p + 8, tokenOf(seq));
    be16(p + 12, kBenchPassTarget);
    p[14] = 0x08;
    // read() subtracts this byte of a reply from its payload size; a request has nothing to leave
    // out.
    p[15] = 0;
    be16(p + 20, kBenchPassOpcode);
    body(p + kKelHeader, seq, reply_size);
}

// A file that cannot be opened reads as an empty string, for example when the process has ended;
// callers turn that into their -1.
std::string readText(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The name must include its colon, since atol starts right behind it. It skips the blanks and
// stops at the unit: "VmRSS:   1234 kB" gives 1234.
long statusField(pid_t pid, const char* name) {
    std::istringstream in(readText("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    size_t len = strlen(name);
    while (std::getline(in, line))
        if (line.compare(0, len, name) == 0) return atol(line.c_str() + len);
    return -1;
}

}  // namespace

// Takes over the descriptor, and a negative one simply makes a link that is not ok(). The
// pass-through minor is chosen once here because send() writes it and read() derives the answer
// (+1) and failure (+2) from it.
BenchLink::BenchLink(int fd, Kind kind, uint32_t vport, bool power_controller)
    : fd_(fd), kind_(kind), vport_(vport), pass_minor_(power_controller ? 0x73 : 0x60), buf_(1 << 20) {
    if (fd_ < 0) return;
    // Requests are well under one segment, so without this Nagle's algorithm could hold them back
    // and distort the latencies.
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (kind_ == Kind::Wirl) {
        if (!writeAll(kPreface, sizeof kPreface) || !fill(sizeof kPreface, 5000) ||
            memcmp(buf_.data() + start_, kPreface, sizeof kPreface) != 0) {
            // Closing here and setting -1 makes ok() false and keeps the destructor from closing
            // the descriptor again.
            close(fd_);
            fd_ = -1;
            return;
        }
        // Consumes the echo, so the first read() starts at a frame; bytes received behind it stay
        // buffered.
        start_ += sizeof kPreface;
    }
}

BenchLink::~BenchLink() {
    if (fd_ >= 0) close(fd_);
}

// Loops because send may take part of the data. Meant for a blocking socket: EAGAIN counts as a
// failure. MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. After false,
// part of a frame may already be out.
bool BenchLink::writeAll(const uint8_t* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::send(fd_, data + done, size - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Makes at least `need` unread bytes available from start_. It may move or reallocate the buffer,
// so pointers into buf_ must be taken again afterwards. On a time-out the bytes received so far
// stay, and a later call goes on from them.
bool BenchLink::fill(size_t need, int timeout_ms) {
    if (end_ - start_ >= need) return true;
    // With the unread bytes moved to the front, end_ is also their count, which the loop below
    // relies on.
    if (start_ > 0) {
        memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    // The initial 1 MiB is too small for the largest Wirl frame: 20 + 1048576 = 1048596 bytes.
    if (buf_.size() < need) buf_.resize(need);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (end_ < need) {
        // Asks for as much as the buffer holds, so one call can bring in several frames, and later
        // reads are then served without a system call.
        ssize_t n = recv(fd_, buf_.data() + end_, buf_.size() - end_, MSG_DONTWAIT);
        if (n > 0) {
            end_ += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        struct pollfd p = {fd_, POLLIN, 0};
        // The result is not needed: after readiness, time-out or a signal, the next recv and the
        // deadline check decide.
        poll(&p, 1, static_cast<int>(left));
    }
    return true;
}

// Builds the whole frame in out_ and writes it in one go: 70 bytes for Hs, 40 for Raw, 36 for
// Wirl.
bool BenchLink::send(uint64_t seq, uint32_t reply_size) {
    switch (kind_) {
    case Kind::Hs: {
        out_.assign(kHsHeader + kKelHeader + kBody, 0);
        uint8_t* h = out_.data();
        le32(h, 0xABABABABu);
        h[4] = 0x50;
        h[5] = pass_minor_;
        // Unlike the KEL length, this one leaves out its own header: 40, not 70.
        le16(h + 6, static_cast<uint16_t>(kKelHeader + kBody));
        le32(h + 8, vport_);
        correlator(seq, h + 14);
        kelFrame(h + kHsHeader, seq, reply_size);
        break;
    }
    case Kind::Raw:
        out_.assign(kKelHeader + kBody, 0);
        kelFrame(out_.data(), seq, reply_size);
        break;
    case Kind::Wirl: {
        out_.assign(kWirlHeader + kBody, 0);
        uint8_t* h = out_.data();
        h[0] = 0x57;
        h[1] = 0x4D;
        h[2] = 1;
        h[3] = 0x08;
        be32(h + 4, tokenOf(seq));
        be16(h + 8, kBenchPassTarget);
        be16(h + 10, kBenchPassOpcode);
        be32(h + 16, static_cast<uint32_t>(kBody));
        body(h + kWirlHeader, seq, reply_size);
        break;
    }
    }
    return writeAll(out_.data(), out_.size());
}

// Consumes one frame on success. A wrong marker or an oversized length returns false with start_
// unmoved, so another read would meet the same bytes again; a time-out keeps a partial frame for
// the next call.
bool BenchLink::read(Reply& r, int timeout_ms) {
    r = Reply();
    if (kind_ == Kind::Hs) {
        if (!fill(kHsHeader, timeout_ms)) return false;
        const uint8_t* h = buf_.data() + start_;
        if (getLe32(h) != 0xABABABABu) return false;
        const uint8_t major = h[4], minor = h[5];
        const size_t length = getLe16(h + 6);
        if (!fill(kHsHeader + length, timeout_ms)) return false;
        // The second fill may have moved the buffer, so the pointer is taken again.
        h = buf_.data() + start_;
        const uint8_t* p = h + kHsHeader;
        // The sequence number comes back in the device's payload; for a failure
        // it is taken from the correlator.
        uint8_t expect[16];
        // With 0x60 sent, 0x61 is the answer and 0x62 the failure. The extra 8 bytes are the
        // sequence number; a shorter answer ends up as skipped.
        if (major == 0x50 && minor == pass_minor_ + 1 && length >= kKelHeader + 8) {
            r.answered = true;
            r.seq = getBe64(p + kKelHeader);
            r.payload = length - kKelHeader;
        } else if (major == 0x50 && minor == pass_minor_ + 2 && length >= 4) {
            r.code = getLe32(p);
            // Undoes the XOR of correlator() on its first eight bytes: 0x3A in byte 0 gives 1.
            // Those bytes then match by construction, so for a failure the comparison below really
            // tests the second eight and the vport.
            for (int i = 0; i < 8; ++i) r.seq |= static_cast<uint64_t>(h[14 + i] ^ static_cast<uint8_t>(0x3B * (i + 1))) << (8 * i);
        } else {
            r.skipped = true;
        }
        if (!r.skipped) {
            correlator(r.seq, expect);
            r.corr_ok = memcmp(expect, h + 14, 16) == 0 && getLe32(h + 8) == vport_;
        }
        start_ += kHsHeader + length;
        return true;
    }
    const size_t header = kind_ == Kind::Raw ? kKelHeader : kWirlHeader;
    if (!fill(header, timeout_ms)) return false;
    const uint8_t* h = buf_.data() + start_;
    size_t whole;
    uint32_t token;
    size_t payload;
    if (kind_ == Kind::Raw) {
        if (!(h[0] == 0xDE && h[1] == 0xCA && h[2] == 0xFF && h[3] == 0x00)) return false;
        whole = getBe32(h + 4);
        if (whole < kKelHeader || whole > (1u << 20)) return false;
        token = getBe32(h + 8);
        // The min keeps the unsigned subtraction from wrapping: for a 56-byte frame, h[15] = 4
        // leaves 28 bytes of payload and h[15] = 200 leaves 0.
        payload = whole - kKelHeader - std::min<size_t>(h[15], whole - kKelHeader);
    } else {
        if (h[0] != 0x57 || h[1] != 0x4D) return false;
        payload = getBe32(h + 16);
        if (payload > (1u << 20)) return false;
        whole = kWirlHeader + payload;
        token = getBe32(h + 4);
    }
    if (!fill(whole, timeout_ms)) return false;
    h = buf_.data() + start_;
    // A shorter payload has no room for a sequence number; the reply then returns with answered
    // and skipped both false and seq 0.
    if (payload >= 8) {
        r.answered = true;
        r.seq = getBe64(h + header);
        r.payload = payload;
        r.corr_ok = token == tokenOf(r.seq);
    }
    start_ += whole;
    return true;
}

// Frames that do not match are consumed and dropped, pass-through answers included, so call it
// with no requests outstanding. The payload must be below 64 KiB to fit the 16-bit length.
bool BenchLink::query(uint8_t major, uint8_t minor, uint32_t vport, const std::vector<uint8_t>& payload,
                      uint8_t answer_minor, std::vector<uint8_t>& answer, int timeout_ms) {
    if (kind_ != Kind::Hs) return false;
    out_.assign(kHsHeader, 0);
    uint8_t* h = out_.data();
    le32(h, 0xABABABABu);
    h[4] = major;
    h[5] = minor;
    le16(h + 6, static_cast<uint16_t>(payload.size()));
    le32(h + 8, vport);
    out_.insert(out_.end(), payload.begin(), payload.end());
    if (!writeAll(out_.data(), out_.size())) return false;
    // One deadline spans the skipped frames, so a steady stream of asyncs cannot restart the wait.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || !fill(kHsHeader, static_cast<int>(left))) return false;
        const uint8_t* f = buf_.data() + start_;
        if (getLe32(f) != 0xABABABABu) return false;
        size_t length = getLe16(f + 6);
        if (!fill(kHsHeader + length, static_cast<int>(left))) return false;
        f = buf_.data() + start_;
        // The failure minor ends the wait too: for 0x20 that is 0x22, beside the answer 0x21. The
        // result is then false and `answer` holds the failure's payload.
        bool mine = f[4] == major && (f[5] == answer_minor || f[5] == minor + 2);
        if (mine) answer.assign(f + kHsHeader, f + kHsHeader + length);
        start_ += kHsHeader + length;
        if (mine) return f[5] == answer_minor;
    }
}

std::vector<uint32_t> kelVports(BenchLink& link) {
    std::vector<uint32_t> out;
    for (uint8_t type : {0, 1}) {
        std::vector<uint8_t> answer;
        // One type without an answer does not lose the vports of the other.
        if (!link.query(0x10, 0x20, 0, {type, 0, 0, 0}, 0x21, answer)) continue;
        // Leftover bytes under four are ignored: a 10-byte answer gives two vports.
        for (size_t at = 0; at + 4 <= answer.size(); at += 4) out.push_back(getLe32(answer.data() + at));
    }
    return out;
}

std::vector<uint32_t> rlqVports(BenchLink& link) {
    std::vector<uint32_t> out;
    std::vector<uint8_t> answer;
    if (!link.query(0x10, 0x35, 0, {}, 0x36, answer)) return out;
    for (size_t at = 0; at + 4 <= answer.size(); at += 4) out.push_back(getLe32(answer.data() + at));
    return out;
}

int rlqState(BenchLink& link, uint32_t vport) {
    std::vector<uint8_t> answer;
    // The state is the 16-bit value at offset 10, so 12 bytes are needed.
    if (!link.query(0x10, 0x38, vport, {}, 0x39, answer) || answer.size() < 12) return -1;
    return getLe16(answer.data() + 10);
}

int kelState(BenchLink& link, uint32_t vport, int* stream_state) {
    std::vector<uint8_t> answer;
    // Set before the query, so the caller gets a defined value on failure as well.
    if (stream_state != nullptr) *stream_state = -1;
    if (!link.query(0x10, 0x23, vport, {}, 0x24, answer) || answer.size() < 18) return -1;
    if (stream_state != nullptr) *stream_state = getLe16(answer.data() + 16);
    return getLe16(answer.data() + 10);
}

// Needs n of at least 0 and a window of at least 1; with no window nothing is sent and the first
// read runs into its time-out. Each sequence number stays in `sent` from its send until its reply.
RunResult runRequests(BenchLink& link, long n, int window, uint32_t reply_size, uint64_t first_seq) {
    RunResult r;
    r.latency_us.reserve(static_cast<size_t>(n));
    std::unordered_map<uint64_t, Clock::time_point> sent;
    long next = 0, done = 0;
    const auto start = Clock::now();
    while (done < n) {
        while (next < n && static_cast<long>(sent.size()) < window) {
            uint64_t seq = first_seq + static_cast<uint64_t>(next);
            // Stamped before the write, so the latency includes time spent blocked in send.
            sent[seq] = Clock::now();
            if (!link.send(seq, reply_size)) {
                // Counts this request, those in flight and those not yet sent: with n 100 and 40
                // done, 60 are lost.
                r.lost = n - done;
                r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
                return r;
            }
            ++next;
        }
        BenchLink::Reply reply;
        if (!link.read(reply)) {
            r.lost = static_cast<long>(sent.size()) + (n - next);
            break;
        }
        if (reply.skipped) continue;
        const auto now = Clock::now();
        auto it = sent.find(reply.seq);
        // An unknown number, such as a second reply to the same request, is counted and dropped. A
        // known one with a wrong correlator is counted here and still completes its request, so it
        // also appears among the answers or failures.
        if (it == sent.end() || !reply.corr_ok) {
            ++r.bad_correlators;
            if (it == sent.end()) continue;
        }
        // Failures are timed as well, so the percentiles cover both outcomes.
        r.latency_us.push_back(std::chrono::duration<double, std::micro>(now - it->second).count());
        sent.erase(it);
        ++done;
        if (reply.answered) {
            ++r.answered;
            r.reply_bytes += reply.payload;
        } else if (reply.code == 1004) {
            ++r.failures_1004;
        } else if (reply.code == 1013) {
            ++r.failures_1013;
        } else {
            ++r.failures_other;
        }
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return r;
}

// Sorts its own copy, leaving the caller's order alone, and picks the nearest index for p from 0
// to 100. With 10 values, p 50 gives 4.5 + 0.5 = 5, the sixth smallest, and p 99 gives 9.41, so
// the largest.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t at = static_cast<size_t>(p / 100.0 * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

std::string describe(const RunResult& r) {
    char text[256];
    snprintf(text, sizeof text, "%ld answered, %ld x 1004, %ld x 1013, %ld other failures, %ld bad correlators, %ld lost",
             r.answered, r.failures_1004, r.failures_1013, r.failures_other, r.bad_correlators, r.lost);
    return text;
}

long long cpuTicks(pid_t pid) {
    std::string text = readText("/proc/" + std::to_string(pid) + "/stat");
    // The command name may itself contain blanks and parentheses, so the last ')' marks its end:
    // "42 (a) b) S 1" leaves "S 1".
    size_t close_paren = text.rfind(')');
    if (close_paren == std::string::npos || close_paren + 2 > text.size()) return -1;
    // After the command name: the state is field 3, utime and stime fields 14 and 15.
    std::istringstream fields(text.substr(close_paren + 2));
    std::string field;
    long long utime = -1, stime = -1;
    for (int index = 3; fields >> field && index <= 15; ++index) {
        if (index == 14) utime = std::stoll(field);
        if (index == 15) stime = std::stoll(field);
    }
    return utime < 0 || stime < 0 ? -1 : utime + stime;
}

long long cpuNanoseconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
    long long ns = -1;
    in >> ns;
    // The stream is tested rather than ns, because a failed extraction can store 0.
    return in ? ns : -1;
}

long vmRssKiB(pid_t pid) { return statusField(pid, "VmRSS:"); }

long voluntarySwitches(pid_t pid) { return statusField(pid, "voluntary_ctxt_switches:"); }

long long readWriteCalls(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    long long value = 0, calls = 0;
    int found = 0;
    while (in >> key >> value) {
        if (key == "syscr:" || key == "syscw:") {
            calls += value;
            ++found;
        }
    }
    // Both counters must have been seen; one alone would pass for a low total.
    return found == 2 ? calls : -1;
}

// Leaves out "." and "..". A process asking about itself also counts the descriptor that opendir
// holds.
int openDescriptors(pid_t pid) {
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr) return -1;
    int n = 0;
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

const char* verdict(bool met) { return met ? "meets the goal" : "MISSES the goal"; }

bool raiseFileLimit(rlim_t n, std::string& why) {
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) {
        why = std::string("getrlimit: ") + strerror(errno);
        return false;
    }
    // Both limits must reach n; a sufficient soft limit under a lower hard one still goes on to
    // setrlimit.
    if (lim.rlim_cur >= n && lim.rlim_max >= n) return true;
    struct rlimit want = lim;
    // The max keeps a limit that is already higher. With soft 1024, hard 524288 and n 20000, just
    // the soft limit changes, which needs no privilege; raising the hard one does.
    want.rlim_cur = std::max(lim.rlim_cur, n);
    want.rlim_max = std::max(lim.rlim_max, n);
    if (setrlimit(RLIMIT_NOFILE, &want) != 0) {
        why = "setrlimit(RLIMIT_NOFILE, " + std::to_string(n) + ") failed: " + strerror(errno) + " (soft " +
              std::to_string(lim.rlim_cur) + ", hard " + std::to_string(lim.rlim_max) + ")";
        return false;
    }
    return true;
}

double loadAverage() {
    double load[1] = {0};
    // getloadavg returns the number of samples it stored, or -1.
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

bool benchReady(int argc, char** argv, const char* program) {
    // Comes first so that a process started as the fake does not go through the namespace check.
    runBenchFakeIfAsked(argc, argv);
    // An ignored signal stays ignored across fork and exec, so programs started later inherit
    // this.
    signal(SIGPIPE, SIG_IGN);
    std::string why;
    if (e2eNamespacesAvailable(&why)) return true;
    fprintf(stderr, "%s: %s\n", program, why.c_str());
    return false;
}
