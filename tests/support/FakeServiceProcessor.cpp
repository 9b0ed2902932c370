/*
 * Plays the server end of a framed request protocol on one background thread, which does all
 * reading and writing on the connection, while test threads queue actions, change nothing on the
 * socket themselves and wait for results. run() accepts a connection, then takes a queued action
 * before it reads another frame; each frame is recorded and passed to handleWith(), which picks
 * the answer from a copy of the script. Frames, counters, the action queue and held requests are
 * shared under mutex_, and changed_ wakes the waiting calls. Code that writes a reply must not
 * hold mutex_, because reply() locks it.
 */
#include "FakeServiceProcessor.h"

#include "SlipKit.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

void put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
// Reading past the end gives 0 instead of failing, so the parsers below can walk through a short
// request and let their checks reject it.
uint16_t get16(const Bytes& b, size_t at) {
    if (at + 2 > b.size()) return 0;
    return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}
uint32_t get32(const Bytes& b, size_t at) {
    if (at + 4 > b.size()) return 0;
    return (static_cast<uint32_t>(b[at]) << 24) | (static_cast<uint32_t>(b[at + 1]) << 16) |
           (static_cast<uint32_t>(b[at + 2]) << 8) | b[at + 3];
}
// Writes a two-byte length and then the text. No NUL is added, so callers that want one put it in
// the text, where it counts towards the length.
void field(Bytes& b, const std::string& text) {
    put16(b, static_cast<uint16_t>(text.size()));
    b.insert(b.end(), text.begin(), text.end());
}
// A KEL string at `at`: its text up to the first NUL, and the offset after it.
std::string kelString(const Bytes& b, size_t at, size_t& next) {
    // The returned offset follows the declared length even when the data ends sooner. With length
    // 5 and "ABCD" plus NUL at offset 8, the text is "ABCD" and next is 15. If next lies past the
    // end, a following get16() reads 0.
    uint16_t L = get16(b, at);
    next = at + 2 + L;
    if (at + 2 > b.size()) return std::string();
    size_t end = std::min(b.size(), at + 2 + L);
    std::string text(b.begin() + static_cast<long>(at + 2), b.begin() + static_cast<long>(end));
    return text.substr(0, text.find('\0'));
}

// A pair holds the target in its upper 16 bits and the opcode in its lower 16, as sendAsync()
// splits it: 0x7000B is target 7, opcode 0x000B.
constexpr uint32_t PAIR_SLP = 0x7000B;
constexpr uint32_t PAIR_VERSION = 0x70002;
constexpr uint32_t PAIR_AUTH = 0x77412;
constexpr uint32_t PAIR_LIMITS = 0x5000A;
constexpr uint32_t PAIR_POLL = 0x50009;
constexpr uint32_t PAIR_CHANGE_V1 = 0x70741;
constexpr uint32_t PAIR_CHANGE_V2 = 0x78741;
constexpr uint32_t PAIR_CHANNEL = 0x5910D;
constexpr uint32_t PAIR_RLD_LPAR = 0x1A8000;
constexpr uint32_t PAIR_RLD_NM = 0x1A8001;

bool isLinkRequest(uint32_t pair) {
    return pair == PAIR_SLP || pair == PAIR_VERSION || pair == PAIR_AUTH || pair == PAIR_LIMITS || pair == PAIR_POLL ||
           pair == PAIR_CHANGE_V1 || pair == PAIR_CHANGE_V2;
}
constexpr uint32_t PAIR_VSERIAL_OPEN = 0x42106;
constexpr uint32_t PAIR_VSERIAL_AUTH_OPEN = 0x4210E;
constexpr uint32_t PAIR_VSERIAL_CLOSE = 0x42107;
constexpr uint32_t PAIR_VSERIAL_DATA = 0x42109;

}  // namespace

FakeServiceProcessor::FakeServiceProcessor(int host_octet, Mode mode, uint16_t port, Profile profile)
    : device_(host_octet, mode == Mode::Raw ? FakeFraming::Raw : FakeFraming::Wirl, 8, port),
      mode_(mode),
      profile_(profile) {
    // The thread starts in the body, after the initializer list, because run() uses device_ and
    // mode_ at once.
    thread_ = std::thread([this]() { run(); });
}

FakeServiceProcessor::~FakeServiceProcessor() {
    // run() looks at stop_ once per pass. Its idle waits are 5 or 10 ms, but the join also waits
    // for a frame read or a scripted delay that is under way.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

std::vector<SpFrame> FakeServiceProcessor::frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
}

size_t FakeServiceProcessor::frameCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.size();
}

int FakeServiceProcessor::connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

bool FakeServiceProcessor::connected() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connected_;
}

// Counts matches from the first frame ever recorded, so a frame that came before the call
// satisfies it at once. The out frame is the count-th match, not the newest. A count of 0 matches
// nothing and runs into the time-out. Frames are recorded before they are handled, so success does
// not mean that the reply has been written; waitIdle() covers that.
bool FakeServiceProcessor::waitForPair(uint32_t pair, size_t count, int timeout_ms, SpFrame* out) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto enough = [&]() {
        size_t seen = 0;
        for (const SpFrame& f : frames_) {
            if (f.pair() != pair) continue;
            if (++seen == count) {
                if (out != nullptr) *out = f;
                return true;
            }
        }
        return false;
    };
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), enough);
}

bool FakeServiceProcessor::waitForFrames(size_t count, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&]() { return frames_.size() >= count; });
}

bool FakeServiceProcessor::waitForConnections(int count, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&]() { return connections_ >= count; });
}

bool FakeServiceProcessor::waitForDisconnect(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&]() { return !connected_; });
}

// Idle means that no action is queued and none, nor a frame, is being worked on. run() takes an
// action off the queue and sets busy_ under one lock, so there is no moment at which a started
// action is in neither place. Bytes still unread in the socket do not count as work.
bool FakeServiceProcessor::waitIdle(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&]() { return actions_.empty() && !busy_; });
}

size_t FakeServiceProcessor::maxOutstanding(uint16_t target) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = max_outstanding_.find(target);
    return it == max_outstanding_.end() ? 0 : it->second;
}

size_t FakeServiceProcessor::heldCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_.size();
}

int FakeServiceProcessor::requestCheckFailures() {
    std::lock_guard<std::mutex> lock(mutex_);
    return check_failures_;
}

std::vector<std::string> FakeServiceProcessor::passwordsSeen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return passwords_;
}

std::string FakeServiceProcessor::lastVersionMtms() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_version_mtms_;
}

std::vector<SpFrame> FakeServiceProcessor::acks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return acks_;
}

size_t FakeServiceProcessor::unackedAsyncs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return awaiting_ack_.size();
}

int FakeServiceProcessor::ackFailures() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ack_failures_;
}

// Failed acknowledgements count too, so a wrong one ends the wait early. Callers tell the two
// apart with acks() and ackFailures().
bool FakeServiceProcessor::waitForAcks(size_t count, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&]() { return acks_.size() + static_cast<size_t>(ack_failures_) >= count; });
}

// Returns true when the frame has the form of an acknowledgement: target 0x8000 or above, flag
// 0x40 set, flags 0x80 and 0x08 clear. That holds even if it matches nothing, so the caller drops
// it either way. A match needs the token, target and opcode of a frame sent earlier, and it uses
// up the entry, so a second acknowledgement of one frame counts as a failure.
bool FakeServiceProcessor::checkAck(const SpFrame& frame) {
    if (frame.target < 0x8000 || (frame.flags & 0x40) == 0 || (frame.flags & 0x88) != 0) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = awaiting_ack_.find(frame.token);
    if (it == awaiting_ack_.end() || it->second.target != frame.target || it->second.opcode != frame.opcode) {
        ++ack_failures_;
    } else {
        awaiting_ack_.erase(it);
        acks_.push_back(frame);
    }
    return true;
}

void FakeServiceProcessor::sendFrame(const SpFrame& frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The entry is made before the frame is queued, so the acknowledgement cannot arrive ahead of
    // it. The map is keyed by token: a second frame with the same token replaces the first.
    if (frame.target >= 0x8000 && (frame.flags & 0x40) == 0) awaiting_ack_[frame.token] = frame;
    Action a{Action::FRAME, frame, {}, {}, SpScript()};
    actions_.push_back(a);
}

void FakeServiceProcessor::sendAsync(uint32_t pair, const Bytes& payload, uint32_t token) {
    SpFrame frame;
    frame.token = token;
    frame.target = static_cast<uint16_t>(pair >> 16);
    frame.opcode = static_cast<uint16_t>(pair & 0xFFFF);
    frame.flags = 0;
    frame.payload = payload;
    sendFrame(frame);
}

void FakeServiceProcessor::sendBytes(const Bytes& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    actions_.push_back(Action{Action::BYTES, SpFrame(), bytes, {}, SpScript()});
}

void FakeServiceProcessor::closeConnection() {
    std::lock_guard<std::mutex> lock(mutex_);
    actions_.push_back(Action{Action::CLOSE, SpFrame(), {}, {}, SpScript()});
}

void FakeServiceProcessor::resetConnection() {
    std::lock_guard<std::mutex> lock(mutex_);
    actions_.push_back(Action{Action::RESET, SpFrame(), {}, {}, SpScript()});
}

void FakeServiceProcessor::releaseHeld(const std::vector<size_t>& order) {
    std::lock_guard<std::mutex> lock(mutex_);
    actions_.push_back(Action{Action::RELEASE, SpFrame(), {}, order, SpScript()});
}

bool FakeServiceProcessor::readFrame(SpFrame& frame) {
    if (mode_ == Mode::Raw) {
        RawFrame raw;
        if (!device_.readRaw(raw, 2000)) return false;
        frame.token = raw.token;
        frame.target = raw.target;
        frame.flags = raw.flags;
        frame.opcode = raw.opcode;
        frame.status = raw.status;
        // The padding is cut off so that handlers see the same payload in both modes. A payload of
        // 20 with pad 4 keeps 16 bytes; a pad longer than the payload keeps none.
        size_t keep = raw.payload.size() >= raw.pad_length ? raw.payload.size() - raw.pad_length : 0;
        frame.payload.assign(raw.payload.begin(), raw.payload.begin() + static_cast<long>(keep));
        return true;
    }
    WirlFrame w;
    if (!device_.readWirl(w, 2000)) return false;
    frame.token = w.token;
    frame.target = w.target;
    frame.flags = w.flags;
    frame.opcode = w.opcode;
    frame.status = w.status;
    frame.payload = w.data;
    return true;
}

void FakeServiceProcessor::writeFrame(const SpFrame& frame) {
    if (mode_ == Mode::Raw) {
        RawFrame raw;
        raw.token = frame.token;
        raw.target = frame.target;
        raw.flags = frame.flags;
        raw.opcode = frame.opcode;
        raw.status = frame.status;
        raw.payload = frame.payload;
        // Raw frames carry at least 16 payload bytes. A four-byte answer gets 12 zeros and
        // pad_length 12, which readFrame() would take off again; 16 bytes or more go out as they
        // are.
        if (raw.payload.size() < 16) {
            raw.pad_length = static_cast<uint8_t>(16 - raw.payload.size());
            raw.payload.resize(16, 0);
        }
        device_.sendRaw(raw);
        return;
    }
    WirlFrame w;
    w.token = frame.token;
    w.target = frame.target;
    w.flags = frame.flags;
    w.opcode = frame.opcode;
    w.status = frame.status;
    w.data = frame.payload;
    device_.sendWirl(w);
}

void FakeServiceProcessor::reply(const SpFrame& request, uint16_t status, const Bytes& payload) {
    SpFrame answer;
    answer.token = request.token;
    answer.target = request.target;
    answer.opcode = request.opcode;
    answer.flags = 0x40;
    answer.status = status;
    answer.payload = payload;
    writeFrame(answer);
    std::lock_guard<std::mutex> lock(mutex_);
    // A reply gives back one place in the target's count of open pass-throughs. Replies to link
    // requests, or the second one of pass_twice, may find no count or a zero, and the test keeps
    // the unsigned value from wrapping.
    auto it = outstanding_.find(request.target);
    if (it != outstanding_.end() && it->second > 0) --it->second;
}

void FakeServiceProcessor::answerPassThrough(const SpFrame& request) {
    SpScript s;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The script is read when the answer is sent, not when the request came. A request that
        // was held is therefore answered by whatever script is current at its release.
        s = script_;
    }
    Bytes payload(s.pass_payload_size);
    // A counting pattern lets the receiver check order and completeness; it starts again at 0
    // after 255.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
    SpFrame as = request;
    // Flips bits 16 to 23 of the token only. The target stays, so reply() still lowers the right
    // count.
    if (s.pass_unknown_token) as.token = request.token ^ 0x00FF0000;
    reply(as, s.pass_status, payload);
    if (s.pass_twice) reply(as, s.pass_status, payload);
}

// Returns true when the pair belongs here, even if nothing is sent back, and false to let
// handleWith() go on to the pass-through case.
bool FakeServiceProcessor::answerVserial(const SpFrame& request, const SpScript& s) {
    const Bytes& p = request.payload;
    uint32_t pair = request.pair();
    if (pair == PAIR_VSERIAL_OPEN || pair == PAIR_VSERIAL_AUTH_OPEN) {
        // An open is answered with the first four request bytes, filled up with zeros if there are
        // fewer, then the detail and a zero word: 8 bytes. The close below puts the detail first
        // and does not fill up.
        Bytes out(p.begin(), p.begin() + static_cast<long>(std::min<size_t>(p.size(), 4)));
        out.resize(4, 0);
        put16(out, s.vserial_detail);
        put16(out, 0);
        reply(request, s.vserial_status, out);
        return true;
    }
    if (pair == PAIR_VSERIAL_CLOSE) {
        Bytes out;
        put16(out, s.vserial_detail);
        out.insert(out.end(), p.begin(), p.begin() + static_cast<long>(std::min<size_t>(p.size(), 4)));
        reply(request, s.vserial_status, out);
        return true;
    }
    if (pair != PAIR_VSERIAL_DATA) return false;
    if (s.echo == SpScript::Echo::Off || p.size() < 6) return true;
    // The data length is the smaller of the declared one and what is there: a payload of 50 bytes
    // that declares 60 yields 44. The first six bytes are a four-byte prefix and the length
    // itself.
    size_t length = std::min<size_t>(get16(p, 4), p.size() - 6);
    Bytes data(p.begin() + 6, p.begin() + 6 + static_cast<long>(length));
    if (s.echo != SpScript::Echo::Spoof) data = swapIpv4Addresses(data);
    // Split halves the data rounding down, so 45 bytes go out as 22 and 23. In the other modes
    // first equals the size and a single frame is sent, even when the data is empty.
    size_t first = s.echo == SpScript::Echo::Split ? data.size() / 2 : data.size();
    auto inbound = [&](size_t from, size_t to) {
        SpFrame f;
        f.target = 0x7000;
        f.opcode = 0x0401;
        f.payload.assign(p.begin(), p.begin() + 4);
        put16(f.payload, static_cast<uint16_t>(to - from));
        f.payload.insert(f.payload.end(), data.begin() + static_cast<long>(from), data.begin() + static_cast<long>(to));
        writeFrame(f);
    };
    inbound(0, first);
    if (first < data.size()) inbound(first, data.size());
    return true;
}

void FakeServiceProcessor::answerWith(const SpFrame& request, const SpScript& with) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The request goes through the queue so that the connection's thread writes the answer, using
    // the given script in place of the current one.
    Action a{Action::ANSWER, request, {}, {}, with};
    actions_.push_back(a);
}

void FakeServiceProcessor::handle(const SpFrame& request) {
    SpScript s;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        s = script_;
    }
    handleWith(request, s);
}

void FakeServiceProcessor::handleWith(const SpFrame& request, const SpScript& s) {
    const Bytes& p = request.payload;
    uint32_t pair = request.pair();
    // Acknowledgements must be taken out first. One with opcode 1 would otherwise match the
    // session-open test further down, since both have targets from 0x8000 up.
    if (checkAck(request)) return;
    // A wrong flag byte is only counted; the request is still answered, so a test sees the failure
    // in requestCheckFailures() and not as a broken exchange.
    if (isPc() && isLinkRequest(pair) && request.flags != 0x08) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++check_failures_;
    }
    if (pair == PAIR_SLP) {
        Bytes out;
        // The sleep holds no lock, so test threads can still query state, but later frames and
        // queued actions wait behind it.
        if (s.slp_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(s.slp_delay_ms));
        switch (s.slp) {
        case SpScript::Slp::Silence:
            return;
        case SpScript::Slp::Status:
            reply(request, s.slp_status, Bytes(s.slp_status_length, 0));
            return;
        case SpScript::Slp::Short:
            reply(request, 0, Bytes(16, 0));
            return;
        case SpScript::Slp::Chain:
        case SpScript::Slp::Overrun: {
            out.assign(4, 0);
            field(out, "F0");
            field(out, std::string("(serial-number=") + s.serial + ")" + std::string(1, '\0'));
            field(out, std::string("(machine-type-model=") + s.type_model + ")" + std::string(1, '\0'));
            field(out, "F3");
            field(out, "F4");
            out.insert(out.end(), 4, 0xEE);
            field(out, "10.0.0.1");
            field(out, "F6");
            if (s.slp == SpScript::Slp::Overrun) {
                put16(out, 200);  // F7 claims more than there is
                out.push_back('x');
            } else {
                field(out, "F7");
                // The slot is the second byte of the field after F7.
                out.push_back(0);
                out.push_back(s.slot_byte);
                // The slot byte doubles as the low byte of that field's length, so as many zeros
                // must follow: slot 'A' is 0x41 and takes 65 of them. Without them the field would
                // run past the end.
                out.insert(out.end(), s.slot_byte, 0);
            }
            reply(request, 0, out);
            return;
        }
        }
    }
    if (pair == PAIR_VERSION) {
        // The request: 3, "KVO "/"MSGP", the console MTMS (last 29 characters), 2, 16.
        size_t next = 0;
        std::string mtms = kelString(p, 8, next);
        // The short-circuit order matters: the size is tested before memcmp reads bytes 4 to 7.
        // With a 12-character MTMS plus NUL its length is 13, next is 23, and the two final words
        // are read at 23 and 25.
        bool good = get32(p, 0) == 3 && p.size() >= 8 &&
                    (memcmp(p.data() + 4, "KVO ", 4) == 0 || memcmp(p.data() + 4, "MSGP", 4) == 0) &&
                    mtms.size() <= 29 && get16(p, next) == 2 && get16(p, next + 2) == 16;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!good) ++check_failures_;
            last_version_mtms_ = mtms;
        }
        if (s.version == SpScript::Version::Silence) return;
        if (s.version == SpScript::Version::Status) {
            reply(request, s.version_status, Bytes());
            return;
        }
        Bytes out;
        uint8_t type = isPc() ? 1 : 2;
        out.push_back(s.version == SpScript::Version::BadFamily ? 'X' : 'F');
        out.push_back(s.version == SpScript::Version::BadType ? static_cast<uint8_t>(type + 1) : type);
        put16(out, s.major);
        put16(out, s.minor);
        out.push_back(0);
        out.push_back(s.role);
        std::string first = s.version_mtms + std::string(1, '\0');
        std::string second = s.version_serial + std::string(1, '\0');
        field(out, first);
        field(out, second);
        out.push_back(s.brand[0]);
        out.push_back(s.brand[1]);
        // A power controller has no master/slave counter.
        if (!isPc()) put16(out, s.master_slave_counter);
        // The lengths below follow from 8 fixed bytes, two length-prefixed texts of L and S bytes,
        // 2 brand bytes and the counter. With L = 9 and S = 8 the whole answer is 33 bytes. The
        // cuts leave 20 (half the second length), 28 (second text one byte short), 30 (one brand
        // byte) and 31 (no counter). Short keeps 9, half of the first length.
        size_t L = first.size(), S = second.size();
        switch (s.version) {
        case SpScript::Version::Short:
            out.resize(9);
            break;
        case SpScript::Version::TruncSerial:
            out.resize(L + 11);
            break;
        case SpScript::Version::TruncBrand:
            out.resize(L + 11 + S);
            break;
        case SpScript::Version::TruncAtBrand:
            out.resize(L + 13 + S);
            break;
        case SpScript::Version::NoCounter:
            out.resize(L + 14 + S);
            break;
        default:
            break;
        }
        reply(request, 0, out);
        return;
    }
    if (pair == PAIR_AUTH) {
        uint16_t n = get16(p, 0);
        // The length word plus n must fill whole four-byte units and the last byte must be NUL.
        // The size is checked before that byte is read.
        bool good = (2 + n) % 4 == 0 && p.size() >= 2u + n && n >= 1 && p[2 + n - 1] == 0;
        // A client may pass a login through with fewer bytes than its length field.
        size_t start = std::min<size_t>(p.size(), 2);
        std::string password(p.begin() + static_cast<long>(start),
                             p.begin() + static_cast<long>(std::min<size_t>(p.size(), 2u + n)));
        password = password.substr(0, password.find('\0'));
        // One to four NULs are allowed: 5 characters need n = 6 with one NUL, 6 characters need n
        // = 10 with four. The password was cut to at most n bytes, so the subtraction cannot wrap.
        size_t pad = n - password.size();
        if (pad < 1 || pad > 4) good = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!good) ++check_failures_;
            passwords_.push_back(password);
        }
        switch (s.auth) {
        case SpScript::Auth::Silence:
            return;
        case SpScript::Auth::Status:
            reply(request, s.auth_status, Bytes(4, 0));
            return;
        case SpScript::Auth::Empty:
            reply(request, 0, Bytes());
            return;
        case SpScript::Auth::RequirePassword:
            // The comparison uses the password as parsed, whether or not the padding check above
            // passed; that check only raises the failure count.
            if (password != s.expected_password) {
                reply(request, 38, Bytes(4, 0));
                return;
            }
            reply(request, 0, Bytes{s.auth_mask, 0, 0, 0});
            return;
        case SpScript::Auth::Mask:
            reply(request, 0, Bytes{s.auth_mask, 0, 0, 0});
            return;
        }
    }
    if (pair == PAIR_CHANGE_V1 || pair == PAIR_CHANGE_V2) {
        size_t next = 0;
        std::string old_pwd = kelString(p, 4, next);
        size_t after = 0;
        std::string new_pwd = kelString(p, next, after);
        // The reply goes out before the lock is taken, because reply() locks the same
        // non-recursive mutex.
        reply(request, s.change_password_status, Bytes(4, 0));
        std::lock_guard<std::mutex> lock(mutex_);
        if (s.change_password_status == 0 && !p.empty() && p[0] == 1) {
            // The shared script changes, not the copy in s, so later logins must give the new
            // password. The next frame is handled by this same thread, so a client that logs in
            // right after the reply already meets the new rule.
            script_.auth = SpScript::Auth::RequirePassword;
            script_.expected_password = new_pwd;
        }
        return;
    }
    if (pair == PAIR_LIMITS) {
        switch (s.limits) {
        case SpScript::Limits::Silence:
            return;
        case SpScript::Limits::Hold: {
            std::lock_guard<std::mutex> lock(mutex_);
            // A held request stays unanswered until a RELEASE action; a failed read on the
            // connection discards it.
            held_.push_back(request);
            return;
        }
        case SpScript::Limits::Status:
            reply(request, s.limits_status, Bytes(8, 0));
            return;
        case SpScript::Limits::Short:
            reply(request, 0, Bytes(7, 0));
            return;
        case SpScript::Limits::Good: {
            // The buffer count sits at offsets 6 and 7 of a 12-byte answer, with zeros around it.
            Bytes out(6, 0);
            put16(out, s.up_buffers);
            out.resize(12, 0);
            reply(request, 0, out);
            return;
        }
        }
    }
    if (pair == PAIR_POLL) {
        // Byte 3 with value 2 or 3 marks a disconnect, which has its own status and may go
        // unanswered. A payload of fewer than four bytes is treated as an ordinary poll.
        bool disconnect = p.size() > 3 && (p[3] == 2 || p[3] == 3);
        if (disconnect) {
            if (s.answer_disconnect_poll) reply(request, s.disconnect_status, Bytes(4, 0));
            return;
        }
        if (s.poll == SpScript::Poll::Silence) return;
        reply(request, s.poll == SpScript::Poll::Error ? s.poll_status : 0, Bytes(4, 0));
        return;
    }
    if (pair == PAIR_CHANNEL) {
        reply(request, s.channel_status, Bytes());
        return;
    }
    if (request.opcode == 1 && request.target >= 0x8000) {
        Bytes out;
        switch (s.session) {
        case SpScript::Session::Silence:
            return;
        case SpScript::Session::Error:
            reply(request, s.session_status, Bytes());
            return;
        case SpScript::Session::Open:
        case SpScript::Session::Truncated:
            put16(out, s.session_up);
            put16(out, s.session_down);
            put16(out, s.session_flag_count);
            out.insert(out.end(), s.session_flags.begin(), s.session_flags.end());
            // The minimum makes this a cut only: a limit beyond the answer's size would otherwise
            // lengthen it with zeros.
            if (s.session == SpScript::Session::Truncated) out.resize(std::min(out.size(), s.session_truncate_to));
            reply(request, 0, out);
            return;
        }
    }
    if (answerVserial(request, s)) return;
    // Anything else is a pass-through; one-way messages get no answer.
    if ((request.flags & 0x88) == 0) return;
    bool acked_alone = false;
    // This runs before the lock below because it may write an acknowledgement to the connection.
    if (isPc()) acked_alone = acknowledgeRld(request, s);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The place is counted before the request is held or answered, and reply() gives it back.
        // Held requests thus stay in the count, and the maximum shows how many the client had open
        // at once on one target.
        size_t& n = outstanding_[request.target];
        ++n;
        max_outstanding_[request.target] = std::max(max_outstanding_[request.target], n);
        if (s.hold_pass_throughs && !acked_alone) {
            held_.push_back(request);
            return;
        }
    }
    if (acked_alone) {
        reply(request, 0, s.rld == SpScript::Rld::SingleAck ? Bytes{0x5B} : Bytes{s.rld_nack, 0x00});
        return;
    }
    answerPassThrough(request);
}

// Returns true when the acknowledgement is to be the only answer, which the caller then sends.
// False means that the normal pass-through answer follows, either because the pair is another one
// or because the acknowledgement has just been written.
bool FakeServiceProcessor::acknowledgeRld(const SpFrame& request, const SpScript& s) {
    uint32_t pair = request.pair();
    if (pair != PAIR_RLD_LPAR && pair != PAIR_RLD_NM) return false;
    switch (s.rld) {
    case SpScript::Rld::AckThenReply: {
        // The acknowledgement takes no buffer: reply() is not used for it.
        SpFrame ack;
        ack.token = request.token;
        ack.target = request.target;
        ack.opcode = request.opcode;
        ack.flags = 0x40;
        ack.payload = Bytes{0x5B, 0x00};
        writeFrame(ack);
        return false;
    }
    case SpScript::Rld::SingleAck:
    case SpScript::Rld::Nack:
        return true;
    }
    return false;
}

void FakeServiceProcessor::doAction(const Action& action) {
    switch (action.kind) {
    case Action::FRAME:
        writeFrame(action.frame);
        break;
    case Action::BYTES:
        device_.sendBytes(action.bytes);
        break;
    case Action::CLOSE:
        device_.closeGracefully();
        break;
    case Action::RESET:
        device_.resetConnection();
        break;
    case Action::ANSWER:
        handleWith(action.frame, action.with);
        break;
    case Action::RELEASE: {
        std::vector<SpFrame> held;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Swapping empties held_ under the lock and lets the answers be written without it.
            held.swap(held_);
        }
        std::vector<size_t> order = action.order;
        // An empty order means arrival order. Otherwise the entries are positions in the held
        // list: {1, 0} answers the second request first. Positions past the end are skipped, and
        // requests not named are dropped without an answer.
        if (order.empty())
            for (size_t i = 0; i < held.size(); ++i) order.push_back(i);
        SpScript s;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            s = script_;
        }
        // Forcing Good keeps a script still set to Hold from putting these requests straight back
        // into held_.
        s.limits = SpScript::Limits::Good;
        for (size_t i : order) {
            if (i >= held.size()) continue;
            if (held[i].pair() == PAIR_LIMITS)
                handleWith(held[i], s);
            else
                answerPassThrough(held[i]);
        }
        break;
    }
    }
}

void FakeServiceProcessor::run() {
    while (!stop_) {
        bool accept_now;
        bool is_connected;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            accept_now = script_.accept_connections;
            is_connected = connected_;
        }
        if (!is_connected) {
            // With no connection made or waiting, queued actions are discarded, so tests should
            // queue them after waitForConnections() succeeds. When accepting is off the wait is
            // skipped, and the short sleep keeps the loop from spinning.
            if (!accept_now || !waitReadable(device_.listenFd(), 10)) {
                if (!accept_now) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                std::lock_guard<std::mutex> lock(mutex_);
                actions_.clear();
                changed_.notify_all();
                continue;
            }
            {
                // The script may have stopped accepting while the wait ran.
                std::lock_guard<std::mutex> lock(mutex_);
                if (!script_.accept_connections) continue;
            }
            if (device_.accept(2000)) {
                std::lock_guard<std::mutex> lock(mutex_);
                ++connections_;
                connected_ = true;
                changed_.notify_all();
            }
            continue;
        }
        Action action{Action::FRAME, SpFrame(), {}, {}, SpScript()};
        bool have_action = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!actions_.empty()) {
                action = actions_.front();
                actions_.pop_front();
                have_action = true;
                busy_ = true;
            }
        }
        if (have_action) {
            doAction(action);
            std::lock_guard<std::mutex> lock(mutex_);
            busy_ = false;
            // CLOSE and RESET act on device_ alone, so the descriptor is looked at here to bring
            // connected_ into line and wake waitForDisconnect().
            if (device_.connFd() < 0) connected_ = false;
            changed_.notify_all();
            continue;
        }
        bool paused;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            paused = script_.pause_reading;
            if (paused) {
                changed_.notify_all();
                // The wait gives up the lock for up to 5 ms, and the loop then starts over, so
                // actions are still carried out while incoming bytes stay in the socket.
                changed_.wait_for(lock, std::chrono::milliseconds(5));
            }
        }
        if (paused) continue;
        // The short limit returns control to the top of the loop, where new actions and stop_ are
        // noticed.
        if (!waitReadable(device_.connFd(), 10)) {
            std::lock_guard<std::mutex> lock(mutex_);
            changed_.notify_all();
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Set before reading, so waitIdle() does not report idle while a frame is read and
            // answered.
            busy_ = true;
        }
        SpFrame frame;
        if (!readFrame(frame)) {
            device_.closeConnection();
            std::lock_guard<std::mutex> lock(mutex_);
            connected_ = false;
            busy_ = false;
            // Held requests and open counts belong to the lost connection. The recorded frames and
            // the maxima stay, so tests can read them afterwards.
            held_.clear();
            outstanding_.clear();
            changed_.notify_all();
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            frames_.push_back(frame);
        }
        // No lock is held here, since the handlers take mutex_ themselves; busy_ is cleared only
        // after the answer has been written or put off.
        handle(frame);
        std::lock_guard<std::mutex> lock(mutex_);
        busy_ = false;
        changed_.notify_all();
    }
}
