// A service processor on the loopback network, on its own thread: it accepts
// the link, answers the handshake, polls, pass-throughs and hypervisor opens
// as its script says, sends asyncs on demand, misbehaves at byte level, and
// records every frame it receives. Tests wait for frames instead of sleeping.
// Its power-controller profile (FakePowerController) speaks RLQ instead: the
// version reply 'F', 1 with the side at byte 7 and no counter, requests of
// its own checked for flags 0x08, and the power assembly's acknowledgements.
#ifndef TESTS_FAKE_SERVICE_PROCESSOR_H
#define TESTS_FAKE_SERVICE_PROCESSOR_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FakeDevice.h"

// One frame as the fake saw it; payload without padding.
struct SpFrame {
    uint32_t token = 0;
    uint16_t target = 0;
    uint8_t flags = 0;
    uint16_t opcode = 0;
    uint16_t status = 0;
    Bytes payload;
    uint32_t pair() const { return (static_cast<uint32_t>(target) << 16) | opcode; }
};

// What the fake answers; change it at any time (the thread reads it under a lock).
struct SpScript {
    enum class Slp { Chain, Status, Short, Overrun, Silence };
    Slp slp = Slp::Chain;
    uint16_t slp_status = 14;
    size_t slp_status_length = 20;  // payload bytes of a Status reply
    std::string serial = "10ABCDE";
    std::string type_model = "9119-MME";
    uint8_t slot_byte = 1;
    int slp_delay_ms = 0;  // the reply waits this long (orders several devices)

    enum class Version { Good, Status, BadFamily, BadType, Short, TruncSerial, TruncBrand, TruncAtBrand, NoCounter,
                         Silence };
    Version version = Version::Good;
    uint16_t version_status = 0;
    std::string version_mtms = "9119-MME";   // text at offset 10
    std::string version_serial = "10ABCDE";  // text after the first string
    uint8_t brand[2] = {'P', 'V'};
    uint16_t master_slave_counter = 7;
    uint16_t major = 3, minor = 2;
    uint8_t role = 1;  // the side of a power controller

    enum class Auth { Mask, Status, Empty, RequirePassword, Silence };
    Auth auth = Auth::Mask;
    uint8_t auth_mask = 0;
    uint16_t auth_status = 38;
    std::string expected_password;  // RequirePassword: anything else gets status 38

    uint16_t change_password_status = 0;

    // Hold: the reply waits, with held pass-throughs, for the next release.
    enum class Limits { Good, Status, Short, Silence, Hold };
    Limits limits = Limits::Good;
    uint16_t limits_status = 1;
    uint16_t up_buffers = 4;

    enum class Poll { Answer, Error, Silence };
    Poll poll = Poll::Answer;
    uint16_t poll_status = 5;
    bool answer_disconnect_poll = true;
    uint16_t disconnect_status = 0;

    // Pass-throughs (everything not handled above).
    bool hold_pass_throughs = false;
    uint16_t pass_status = 0;
    size_t pass_payload_size = 8;
    bool pass_unknown_token = false;
    bool pass_twice = false;

    // Hypervisor.
    uint16_t channel_status = 0;
    enum class Session { Open, Error, Truncated, Silence };
    Session session = Session::Open;
    uint16_t session_up = 2, session_down = 3, session_flag_count = 0;
    Bytes session_flags;
    size_t session_truncate_to = 5;
    uint16_t session_status = 9;

    // Power-assembly commands (0x1A8000, 0x1A8001) of the power-controller profile:
    // an acknowledgement (0x5B and a byte) at once and the reply as any pass-through,
    // a single 0x5B byte as the reply, or a negative acknowledgement byte as the reply.
    enum class Rld { AckThenReply, SingleAck, Nack };
    Rld rld = Rld::AckThenReply;
    uint8_t rld_nack = 0x52;

    // Virtual-serial commands (the stream link): opens and closes are
    // answered with this status and detail word; data written to a partition
    // comes back from it when it echoes (IPv4 addresses of a SLIP frame
    // swapped), in one message or split over two; Spoof sends it back
    // unchanged, so a SLIP frame comes from an address not the partition's.
    uint16_t vserial_status = 0;
    uint16_t vserial_detail = 0;
    enum class Echo { Off, Whole, Split, Spoof };
    Echo echo = Echo::Off;

    // Connections.
    bool accept_connections = true;
    // Leaves what the link writes unread (the fake still carries out its actions).
    bool pause_reading = false;
};

class FakeServiceProcessor {
public:
    enum class Mode { Raw, Wirl };
    enum class Profile { Sp, Pc };

    explicit FakeServiceProcessor(int host_octet, Mode mode = Mode::Raw, uint16_t port = 0,
                                  Profile profile = Profile::Sp);
    ~FakeServiceProcessor();
    FakeServiceProcessor(const FakeServiceProcessor&) = delete;
    FakeServiceProcessor& operator=(const FakeServiceProcessor&) = delete;

    std::string address() const { return device_.address(); }
    uint32_t addressNetOrder() const { return device_.addressNetOrder(); }
    uint16_t port() const { return device_.port(); }
    Mode mode() const { return mode_; }
    Profile profile() const { return profile_; }

    // The script under the lock.
    template <typename F>
    void script(F change) {
        std::lock_guard<std::mutex> lock(mutex_);
        change(script_);
    }

    // Observations.
    std::vector<SpFrame> frames();
    size_t frameCount();
    int connections();
    bool connected();
    // Waits until `count` frames of the pair have arrived in total; the last one into out.
    bool waitForPair(uint32_t pair, size_t count = 1, int timeout_ms = 5000, SpFrame* out = nullptr);
    bool waitForFrames(size_t count, int timeout_ms = 5000);
    bool waitForConnections(int count, int timeout_ms = 5000);
    bool waitForDisconnect(int timeout_ms = 5000);
    // Waits until the fake has handled everything it was sent so far and
    // emptied its outgoing queue.
    bool waitIdle(int timeout_ms = 5000);
    size_t maxOutstanding(uint16_t target);
    size_t heldCount();
    int requestCheckFailures();
    std::vector<std::string> passwordsSeen();
    std::string lastVersionMtms();
    // Hypervisor asyncs (target 0x8000 or above, no response flag) sent by the
    // fake wait for the console's acknowledgement: the same token, target and
    // opcode with the response flag 0x40 and no response expected.
    std::vector<SpFrame> acks();
    size_t unackedAsyncs();
    // Acknowledgements that match no async sent and not yet acknowledged.
    int ackFailures();
    bool waitForAcks(size_t count, int timeout_ms = 5000);

    // Actions, carried out by the thread in order.
    void sendFrame(const SpFrame& frame);
    // An asynchronous message of the pair (no flags, no status).
    void sendAsync(uint32_t pair, const Bytes& payload, uint32_t token = 0);
    void sendBytes(const Bytes& bytes);
    void closeConnection();
    void resetConnection();
    // Answers held pass-throughs in this order of their arrival indexes (empty = arrival order).
    void releaseHeld(const std::vector<size_t>& order = {});
    // With accept_connections off: fills the listener's queue so that a new connect hangs.
    void fillBacklog() { device_.fillBacklog(); }
    // Answers a recorded request now, as the given script says.
    void answerWith(const SpFrame& request, const SpScript& with);

private:
    struct Action {
        enum Kind { FRAME, BYTES, CLOSE, RESET, RELEASE, ANSWER } kind;
        SpFrame frame;
        Bytes bytes;
        std::vector<size_t> order;
        SpScript with;
    };

    void run();
    bool readFrame(SpFrame& frame);
    void writeFrame(const SpFrame& frame);
    void handle(const SpFrame& request);
    void handleWith(const SpFrame& request, const SpScript& s);
    void reply(const SpFrame& request, uint16_t status, const Bytes& payload);
    void answerPassThrough(const SpFrame& request);
    // Vserial commands; false when the request is none.
    bool answerVserial(const SpFrame& request, const SpScript& s);
    // True when the frame is the console's acknowledgement of a hypervisor async.
    bool checkAck(const SpFrame& frame);
    void doAction(const Action& action);

    // Sends the power-controller profile's acknowledgement of a power-assembly
    // command where the script wants one first; true when the command is answered
    // by a single acknowledgement byte or a negative one alone.
    bool acknowledgeRld(const SpFrame& request, const SpScript& s);
    bool isPc() const { return profile_ == Profile::Pc; }

    FakeDevice device_;
    Mode mode_;
    Profile profile_;
    std::mutex mutex_;
    std::condition_variable changed_;
    SpScript script_;
    std::vector<SpFrame> frames_;
    std::deque<Action> actions_;
    std::vector<SpFrame> held_;
    std::map<uint16_t, size_t> outstanding_;
    std::map<uint16_t, size_t> max_outstanding_;
    std::vector<std::string> passwords_;
    std::string last_version_mtms_;
    std::map<uint32_t, SpFrame> awaiting_ack_;
    std::vector<SpFrame> acks_;
    int ack_failures_ = 0;
    int check_failures_ = 0;
    int connections_ = 0;
    bool connected_ = false;
    bool busy_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The power-controller profile of the same fake.
class FakePowerController : public FakeServiceProcessor {
public:
    explicit FakePowerController(int host_octet, Mode mode = Mode::Raw, uint16_t port = 0)
        : FakeServiceProcessor(host_octet, mode, port, Profile::Pc) {}
};

#endif
