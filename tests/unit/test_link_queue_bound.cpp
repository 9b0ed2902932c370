// A client's share of a device link's queue is bounded: with the device
// holding every reply, one client's pass-throughs beyond 256 queued messages
// or 1 MiB queued bytes are answered at once with the failure minor and 1013,
// in order, while another client's requests are still queued.
#include <string>
#include <vector>

#include "KelLinkTestKit.h"

namespace {

constexpr uint16_t TARGET = 0x0021;
constexpr uint16_t OPCODE = 0x0102;
constexpr uint32_t kInvalidState = 1013;

struct BoundCase {
    std::string name;
    bool power_controller;
    int host_octet;
    size_t body;   // bytes after the device header
    int sent;      // by the first client
    size_t min_queued, max_queued;  // what the bound lets in
};

class LinkQueueBoundTest : public RlqLinkTest, public ::testing::WithParamInterface<BoundCase> {
protected:
    void send(const BoundCase& c, RecordingClient* from, uint8_t seed) {
        if (c.power_controller) {
            sendRld(from, TARGET, OPCODE, seed, Bytes(c.body, 0xAB));
            return;
        }
        manager().sendToKelVport(passThrough(3, TARGET, OPCODE, seed, Bytes(c.body, 0xAB)), from->getClientNumber(),
                                 3);
    }
    size_t queued(const BoundCase& c, KelConnectionRecord* kel, RlqConnectionRecord* power) {
        return c.power_controller ? rlq(power)->outgoingCount() : link(kel)->outgoingCount();
    }
};

TEST_P(LinkQueueBoundTest, PassThroughsBeyondTheBoundAreAnswered1013) {
    const BoundCase& c = GetParam();
    FakeServiceProcessor device(c.host_octet, FakeServiceProcessor::Mode::Raw, 0,
                                c.power_controller ? FakeServiceProcessor::Profile::Pc
                                                   : FakeServiceProcessor::Profile::Sp);
    device.script([](SpScript& s) {
        s.up_buffers = 1;
        s.hold_pass_throughs = true;
    });
    KelConnectionRecord* kel = nullptr;
    RlqConnectionRecord* power = nullptr;
    if (c.power_controller) {
        power = addRlq(device);
        ASSERT_TRUE(reach(power, LINE_UP));
    } else {
        kel = addRecord(device);
        ASSERT_TRUE(reach(kel, LINE_UP));
    }
    pump(5);
    client_->received.clear();  // the link's state changes
    // All in one turn: the link writes nothing before the last is queued.
    for (int i = 0; i < c.sent; ++i) send(c, client_, static_cast<uint8_t>(i));
    const uint8_t failure_minor = c.power_controller ? 0x75 : 0x62;
    size_t accepted = static_cast<size_t>(c.sent) - client_->received.size();
    EXPECT_GE(accepted, c.min_queued);
    EXPECT_LE(accepted, c.max_queued);
    for (size_t i = 0; i < client_->received.size(); ++i) {
        const ReceivedMessage& answer = client_->received[i];
        EXPECT_EQ(answer.minor(), failure_minor);
        EXPECT_EQ(answer.code(), kInvalidState);
        // The refused ones are the last sent, in order.
        EXPECT_EQ(answer.correlator(), corrOf(static_cast<uint8_t>(accepted + i)));
    }
    ASSERT_TRUE(pumpUntil([&]() { return device.heldCount() == 1; }));
    pump(5);
    size_t in_queue = queued(c, kel, power);

    // The bound is the client's own: another client is still queued.
    auto* other = new RecordingClient();
    manager().addClient(other);
    send(c, other, 0xF0);
    pump(3);
    EXPECT_TRUE(other->received.empty());
    EXPECT_EQ(queued(c, kel, power), in_queue + 1);
}

// What is let in: the message being written and the queue behind it, up to
// whichever bound comes first. A small pass-through keeps a 4 KiB payload
// buffer, so about 254 of them reach 1 MiB just before 256 messages; 17 or 18
// of 60 000 bytes reach it.
INSTANTIATE_TEST_SUITE_P(
    Bounds, LinkQueueBoundTest,
    ::testing::Values(BoundCase{"ServiceProcessorSmall", false, 230, 4, 300, 248, 257},
                      BoundCase{"ServiceProcessorLarge", false, 231, 60000, 24, 17, 19},
                      BoundCase{"PowerControllerSmall", true, 232, 4, 300, 248, 257},
                      BoundCase{"PowerControllerLarge", true, 233, 60000, 24, 17, 19}),
    [](const ::testing::TestParamInfo<BoundCase>& info) { return info.param.name; });

}  // namespace
