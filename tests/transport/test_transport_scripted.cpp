// Library mode against scripted library calls: every return code and partial
// flag comes from the script, so each branch of the transport is reached.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "ScriptedWirl.h"
#include "TransportTestKit.h"

namespace {

using scripted_wirl::script;

// Each test starts with an emptied script and a fresh transport in library mode. Nothing is
// connected until the test calls connectFd, so a test can set a failing address or connect code
// first.
class ScriptedKel : public ::testing::Test {
protected:
    void SetUp() override {
        // The script is one object for the whole process, so counts and queued codes of the
        // previous test must go before the new transport is made.
        scripted_wirl::reset();
        record.reset(new KelConnectionRecord("127.0.0.1"));
        record->wirl_stat = 1;
        // The base port. A transport built with true as its second argument goes one higher, to
        // 30001.
        record->port_number = 30000;
        record->ipv4_address_from_hostname = htonl(0x7F000001);
        transport.reset(new KelInterface(record.get(), false));
    }

    // Connects through a scripted 0 and returns the descriptor.
    int connected() {
        // Assigning replaces the queue, so codes a test had left in it are dropped.
        script().connect_codes = {0};
        return transport->connectFd();
    }

    // Declared before the transport and so destroyed after it, because the transport is built on
    // the raw pointer to this record.
    std::unique_ptr<KelConnectionRecord> record;
    std::unique_ptr<KelInterface> transport;
};

struct ConnectCase {
    int code;
    bool read;
    bool write;
    const char* text;
};

TEST_F(ScriptedKel, ConnectProgressCodesReuseTheAddressObject) {
    const ConnectCase cases[] = {
        {WIRL_NONBLOCK_WANTS_READ, true, false, "KelInterface::connectFd() wirlConnect wants read"},
        {WIRL_NONBLOCK_WANTS_WRITE, false, true, "KelInterface::connectFd() wirlConnect wants write"},
        {WIRL_NONBLOCK_WANTS_READ_AND_WRITE, true, true, "KelInterface::connectFd() wirlConnect wants read & write"},
    };
    // Three wait codes and then a 0: the loop below uses up the waits, one connectFd call each,
    // and the call after the loop takes the 0.
    for (const ConnectCase& c : cases) script().connect_codes.push_back(c.code);
    script().connect_codes.push_back(0);
    for (const ConnectCase& c : cases) {
        try {
            transport->connectFd();
            FAIL() << "no wait for " << c.code;
        } catch (EagainException& e) {
            EXPECT_EQ(e.getErrorMessage(), c.text);
        }
        // A wait is no failure: the state stays at connecting and the descriptor stays valid, so a
        // caller can poll it for the flagged direction.
        EXPECT_EQ(static_cast<int>(transport->getState()), KelInterface::KEL_STILL_CONNECTING);
        EXPECT_EQ(transport->isBlockedOnRead(), c.read);
        EXPECT_EQ(transport->isBlockedOnWrite(), c.write);
        EXPECT_GE(transport->getFd(), 0);
        EXPECT_FALSE(transport->isConnected());
    }
    int fd = transport->connectFd();
    // The scripted connect opens a socket only when the address has none, so equality with the
    // first recorded descriptor shows that none of the waits replaced it.
    EXPECT_EQ(fd, script().connect_fds.front());
    EXPECT_TRUE(transport->isConnected());
    ASSERT_EQ(script().connect_calls.size(), 4u);
    // Comparing pointers shows that the four calls got one address object. A new one per retry
    // would restart the connect each time.
    for (const WirlAddress* a : script().connect_calls) EXPECT_EQ(a, script().connect_calls.front());
    EXPECT_EQ(script().addresses_created, 1);
    EXPECT_EQ(script().last_port, 30000);
    EXPECT_TRUE(script().last_nonblocking);
}

TEST_F(ScriptedKel, StreamLinkUsesTheStreamPort) {
    KelInterface stream(record.get(), true);
    script().connect_codes = {0};
    stream.connectFd();
    EXPECT_EQ(script().last_port, 30001);
}

TEST_F(ScriptedKel, BadConnectCodeClosesAndDeletes) {
    // The wait leaves an address object half way through its connect, and the next code fails it,
    // so the cleanup is tested on a connect already begun.
    script().connect_codes = {WIRL_NONBLOCK_WANTS_WRITE, WIRL_PEER_CLOSED};
    EXPECT_THROW(transport->connectFd(), EagainException);
    try {
        transport->connectFd();
        FAIL();
    } catch (IoException& e) {
        // A failed connect gives 0x2FF, a refused address object 0x1FF. Category 3 goes with the
        // library's own return code in both.
        EXPECT_EQ(e.getExternalReasonCode(), 0x2FF);
        EXPECT_EQ(e.getInternalReasonCategory(), 3);
        EXPECT_EQ(e.getInternalReasonCode(), static_cast<uint32_t>(WIRL_PEER_CLOSED));
        EXPECT_EQ(e.getErrorMessage(), "KelInterface::connectFd() wirl-connect failed.");
    }
    // By the time the exception arrives, the address has been closed once and deleted, and the
    // transport no longer reports a descriptor.
    EXPECT_EQ(script().close_calls, 1);
    EXPECT_EQ(script().addresses_destroyed, 1);
    EXPECT_EQ(transport->getFd(), -1);
}

TEST_F(ScriptedKel, RefusedAddressObject) {
    script().address_rc = WIRL_BAD_ADDRESS;
    try {
        transport->connectFd();
        FAIL();
    } catch (IoException& e) {
        EXPECT_EQ(e.getExternalReasonCode(), 0x1FF);
        EXPECT_EQ(e.getInternalReasonCategory(), 3);
        EXPECT_EQ(e.getInternalReasonCode(), static_cast<uint32_t>(WIRL_BAD_ADDRESS));
    }
    // The constructor ran, so the refused object exists and has to be deleted, although no connect
    // was tried with it.
    EXPECT_EQ(script().addresses_destroyed, 1);
    EXPECT_TRUE(script().connect_calls.empty());
}

TEST_F(ScriptedKel, PartialReceiveContinuesTheSameMessage) {
    connected();
    // The fields are rc, partial, token, target, opcode, status, flags and data. Two partial steps
    // make the caller wait; the third completes the frame.
    script().recv_steps.push_back({0, true, 0, 0, 0, 0, 0, {}});
    script().recv_steps.push_back({0, true, 0, 0, 0, 0, 0, {}});
    script().recv_steps.push_back({0, false, 0xCA000003, 5, 0x110C, 0, 0x40, {1, 2, 3, 4, 5}});
    Outcome a = receiveOnce(*transport);
    Outcome b = receiveOnce(*transport);
    Outcome c = receiveOnce(*transport);
    EXPECT_EQ(a.kind, Outcome::EAGAIN_);
    EXPECT_EQ(b.kind, Outcome::EAGAIN_);
    ASSERT_EQ(c.kind, Outcome::MESSAGE);
    ASSERT_EQ(script().recv_messages.size(), 3u);
    EXPECT_EQ(script().recv_messages[0], script().recv_messages[1]);
    EXPECT_EQ(script().recv_messages[1], script().recv_messages[2]);
    // Re-padded to 16 with room for a header in front.
    EXPECT_EQ(c.msg->payload_len, 16);
    EXPECT_EQ(c.msg->kelGetActualPayloadLength(), 5);
    // 24 bytes of header plus the 5 data bytes padded to 16 make 40.
    EXPECT_EQ(c.msg->getPayloadAllocationSize(), 40u);
    // The target goes above the 16-bit opcode: 5 and 0x110C give 0x5110C.
    EXPECT_EQ(c.msg->kelGetTargetOpcodePair(), 0x5110Cu);
    EXPECT_EQ(c.msg->kelGetCorrelationToken(), 0xCA000003u);
}

TEST_F(ScriptedKel, ReceiveFailure) {
    connected();
    script().recv_steps.push_back({WIRL_BAD_FRAME, false, 0, 0, 0, 0, 0, {}});
    Outcome o = receiveOnce(*transport);
    ASSERT_EQ(o.kind, Outcome::IO);
    EXPECT_EQ(o.reason, 7);
    EXPECT_EQ(o.category, 3);
    EXPECT_EQ(o.code, static_cast<uint32_t>(WIRL_BAD_FRAME));
    EXPECT_EQ(o.text, "KelInterface::getMessage() wirlRecv failed.");
}

TEST_F(ScriptedKel, PartialSendAndASecondMessage) {
    connected();
    // These three steps all belong to the first message. The refused second one must not use any,
    // which the count of three sends confirms.
    script().send_steps = {{0, true}, {0, true}, {0, false}};
    std::unique_ptr<Message> first(new Message), second(new Message);
    first->kelSetPollingFrequency(300, CONNECTED);
    first->kelSetCorrelationToken(0xCA000007);
    second->kelQuerySlpRequest();
    // 0 means the message is not out yet and must be offered again; the full 40 comes back only
    // with the last part.
    EXPECT_EQ(transport->sendMessage(first.get(), 0), 0);
    try {
        transport->sendMessage(second.get(), 0);
        FAIL();
    } catch (IoException& e) {
        EXPECT_EQ(e.getExternalReasonCode(), 0xFF);
        EXPECT_EQ(e.getInternalReasonCategory(), 0xFFFF);
        // Category 0xFFFF marks a code of the transport itself, here 1004, where library failures
        // carry category 3.
        EXPECT_EQ(e.getInternalReasonCode(), 1004u);
    }
    EXPECT_EQ(transport->sendMessage(first.get(), 0), 0);
    EXPECT_EQ(transport->sendMessage(first.get(), 0), 40);
    ASSERT_EQ(script().sends.size(), 3u);
    EXPECT_EQ(script().sends[0].message, script().sends[2].message);
    // Handed over without the pad bytes.
    EXPECT_EQ(script().sends[0].data, (Bytes{0x01, 0x2C, 0x00, 0x01}));
    EXPECT_EQ(script().sends[0].token, 0xCA000007u);
    EXPECT_EQ(script().sends[0].target, 5);
    EXPECT_EQ(script().sends[0].opcode, 9);
    EXPECT_EQ(script().sends[0].flags, 0x08);
    // The next message starts a new send.
    script().send_steps = {{0, false}};
    EXPECT_EQ(transport->sendMessage(second.get(), 0), 40);
    EXPECT_EQ(script().sends.back().data, Bytes{});
}

TEST_F(ScriptedKel, SendFailure) {
    connected();
    script().send_steps = {{WIRL_SOCKET_ERROR, false}};
    Message m;
    m.kelQuerySlpRequest();
    try {
        transport->sendMessage(&m, 0);
        FAIL();
    } catch (IoException& e) {
        EXPECT_EQ(e.getExternalReasonCode(), 7);
        EXPECT_EQ(e.getInternalReasonCategory(), 3);
        EXPECT_EQ(e.getInternalReasonCode(), static_cast<uint32_t>(WIRL_SOCKET_ERROR));
    }
}

TEST_F(ScriptedKel, FailingCloseThrowsAfterReleasingAndTheDestructorSwallowsIt) {
    int fd = connected();
    // Leaves a receive unfinished, so the close below also meets a message that is still in
    // progress.
    script().recv_steps.push_back({0, true, 0, 0, 0, 0, 0, {}});
    EXPECT_EQ(receiveOnce(*transport).kind, Outcome::EAGAIN_);
    script().close_rc = WIRL_SOCKET_ERROR;
    try {
        transport->closeFd();
        FAIL();
    } catch (IoException& e) {
        EXPECT_EQ(e.getErrorMessage(), "KelInterface::closeFd() wirl-address failed.");
        EXPECT_EQ(e.getExternalReasonCode(), 0);
    }
    EXPECT_EQ(transport->getFd(), -1);
    EXPECT_EQ(script().addresses_destroyed, 1);
    // Exactly one close of this descriptor: the failing return code comes after the release and
    // leads to no second close.
    EXPECT_EQ(script().closed_fds, std::vector<int>{fd});

    KelInterface other(record.get(), false);
    script().connect_codes = {0};
    other.connectFd();
    // Destroying `other` calls the failing close; nothing may escape.
}

TEST(ScriptedDestructor, NeverThrows) {
    scripted_wirl::reset();
    KelConnectionRecord record("127.0.0.1");
    record.wirl_stat = 1;
    script().close_rc = WIRL_SOCKET_ERROR;
    // The transport goes out of scope inside the checked block, so its destructor is part of what
    // must not throw.
    EXPECT_NO_THROW({
        KelInterface t(&record, false);
        script().connect_codes = {0};
        t.connectFd();
    });
    // Proves that the destructor did reach the failing close.
    EXPECT_EQ(script().close_calls, 1);
}

}  // namespace
