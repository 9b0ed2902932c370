// Shared pieces of the transport tests: the two transports behind one face,
// records pointed at a fake device, and the outcome of one receive call.
#ifndef TESTS_TRANSPORT_TEST_KIT_H
#define TESTS_TRANSPORT_TEST_KIT_H

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>

#include "FakeDevice.h"
#include "HsException.h"
#include "KelConnectionRecord.h"
#include "KelInterface.h"
#include "Message.h"
#include "RlqConnectionRecord.h"
#include "RlqInterface.h"

// Both side structs offer the same member names, so a typed test is written once and picks the
// class, states and texts through its type parameter.
struct KelSide {
    using Record = KelConnectionRecord;
    using Transport = KelInterface;
    static std::unique_ptr<Transport> make(Record* r) { return std::unique_ptr<Transport>(new Transport(r, false)); }
    // The states are plain ints here because each transport has constants of its own; tests cast
    // getState() to int to compare.
    static constexpr int kStart = KelInterface::KEL_RECV_START;
    static constexpr int kStillConnecting = KelInterface::KEL_STILL_CONNECTING;
    static std::string name() { return "KelInterface"; }
    static std::string shortFrameText() {
        return "KEL protocol violation: total message size is less than the header length.";
    }
    static std::string tooLargeText() { return "KEL protocol violation:  incoming message is too large"; }
    static std::string writeErrorText() { return "An IO error occured in KelInterface::sendMessage()."; }
};

struct RlqSide {
    using Record = RlqConnectionRecord;
    using Transport = RlqInterface;
    static std::unique_ptr<Transport> make(Record* r) { return std::unique_ptr<Transport>(new Transport(r)); }
    static constexpr int kStart = RlqInterface::RLQ_RECV_START;
    static constexpr int kStillConnecting = RlqInterface::RLQ_STILL_CONNECTING;
    static std::string name() { return "RlqInterface"; }
    // The tests compare texts for exact equality, so the tabs and spaces in the middle of this one
    // matter.
    static std::string shortFrameText() {
        return "RLQ protocol violation: total message size is less than \t\t\t\t  the header length.";
    }
    static std::string tooLargeText() { return "RLQ protocol violation:  incoming message is too large"; }
    static std::string writeErrorText() { return "An IO error occured in RlqInterface::sendMessage()."; }
};

// Points a record at the fake; wirl_stat 0 is raw TCP.
template <typename Record>
void aimAt(Record& r, const FakeDevice& fake, uint32_t wirl_stat, uint32_t timeout_seconds = 5) {
    // The record must be filled before connectFd() is called on its transport. The address is in
    // network byte order, as the fake supplies it.
    r.wirl_stat = wirl_stat;
    r.port_number = fake.port();
    r.ipv4_address_from_hostname = fake.addressNetOrder();
    r.connection_timeout_seconds = timeout_seconds;
}

// The kind says which other fields count: msg for MESSAGE, the three codes and the text for IO.
// The underscore in EAGAIN_ keeps the name apart from the errno macro.
struct Outcome {
    enum Kind { MESSAGE, EAGAIN_, IO, NONE } kind = NONE;
    std::unique_ptr<Message> msg;
    uint16_t reason = 0;
    uint16_t category = 0;
    uint32_t code = 0;
    std::string text;
};

// Turns a return value or one of two exceptions into data that a table can be compared with. A
// returned message is owned by the outcome and freed with it; a null return becomes NONE. Other
// exceptions pass through and fail the test.
template <typename Transport>
Outcome receiveOnce(Transport& t) {
    Outcome o;
    try {
        Message* m = t.getMessage();
        o.kind = m != nullptr ? Outcome::MESSAGE : Outcome::NONE;
        o.msg.reset(m);
    } catch (EagainException&) {
        o.kind = Outcome::EAGAIN_;
    } catch (IoException& e) {
        o.kind = Outcome::IO;
        o.reason = e.getExternalReasonCode();
        o.category = e.getInternalReasonCategory();
        o.code = e.getInternalReasonCode();
        o.text = e.getErrorMessage();
    }
    return o;
}

// The server ignores SIGPIPE; so do these tests.
class IgnoreSigpipe : public ::testing::Environment {
public:
    // With the signal ignored, a write to a reset connection can fail with EPIPE instead of ending
    // the test process.
    void SetUp() override { signal(SIGPIPE, SIG_IGN); }
};

#endif
