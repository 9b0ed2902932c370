// Shared pieces of the device link tests: records aimed at a fake service
// processor or power controller, pass-through requests as a local client
// writes them, and the journal of calls into the stand-in operations.
#ifndef TESTS_KEL_LINK_TEST_KIT_H
#define TESTS_KEL_LINK_TEST_KIT_H

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FakeClock.h"
#include "FakeServiceProcessor.h"
#include "HsCallLog.h"
#include "HsException.h"
#include "HsMain.h"
#include "HsSettings.h"
#include "KelClient.h"
#include "KelConnectionRecord.h"
#include "Message.h"
#include "RecordingClient.h"
#include "RlqClient.h"
#include "RlqConnectionRecord.h"
#include "TraceCapture.h"

inline std::vector<HsLoggedCall> callsOf(const std::string& op) {
    std::vector<HsLoggedCall> out;
    for (const HsLoggedCall& c : hsCallLog())
        if (c.op == op) out.push_back(c);
    return out;
}

struct Triple {
    uint16_t reason;
    uint16_t category;
    uint32_t code;
    bool operator==(const Triple& o) const {
        return reason == o.reason && category == o.category && code == o.code;
    }
};
inline std::ostream& operator<<(std::ostream& os, const Triple& t) {
    // Only the reason is in hex, and std::dec leaves the stream decimal again: {0x12, 3, 45}
    // prints as (0x12,3,45).
    return os << "(0x" << std::hex << t.reason << "," << std::dec << t.category << "," << t.code << ")";
}
inline Triple cmdTriple(const KelConnectionRecord* r) {
    return Triple{r->last_down_cmd_external_reason, r->last_down_cmd_internal_category, r->last_down_cmd_internal_code};
}
inline Triple streamTriple(const KelConnectionRecord* r) {
    return Triple{r->last_down_stream_external_reason, r->last_down_stream_internal_category,
                  r->last_down_stream_internal_code};
}

inline Triple rlqTriple(const RlqConnectionRecord* r) {
    return Triple{r->last_down_cmd_external_reason, r->last_down_cmd_internal_category, r->last_down_cmd_internal_code};
}

// A 0x50/0x60 request (0x50/0x73 for a power controller): HS header, then the device header and payload.
inline Message* passThrough(uint32_t vport, uint16_t target, uint16_t opcode, uint8_t corr_seed,
                            const Bytes& body = Bytes(4, 0xAB), uint8_t flags = 0x08,
                            uint8_t minor = KEL_PASSTHROUGH_REQUEST) {
    Message* m = new Message();
    // The total counts the 24 header bytes too: with the default body n is 28, so bytes 4 to 7
    // become 00 00 00 1C. The device header is big-endian, written by shifts, and its bytes not
    // set below stay zero.
    size_t n = 24 + body.size();
    m->ensurePayloadAllocation(static_cast<uint32_t>(n));
    uint8_t* k = m->payload;
    memset(k, 0, 24);
    k[0] = 0xDE; k[1] = 0xCA; k[2] = 0xFF; k[3] = 0x00;
    uint32_t total = static_cast<uint32_t>(n);
    k[4] = static_cast<uint8_t>(total >> 24); k[5] = static_cast<uint8_t>(total >> 16);
    k[6] = static_cast<uint8_t>(total >> 8); k[7] = static_cast<uint8_t>(total);
    k[12] = static_cast<uint8_t>(target >> 8); k[13] = static_cast<uint8_t>(target);
    k[14] = flags;
    k[20] = static_cast<uint8_t>(opcode >> 8); k[21] = static_cast<uint8_t>(opcode);
    if (!body.empty()) memcpy(k + 24, body.data(), body.size());
    m->payload_len = static_cast<int>(n);
    HsHeader* h = m->hsGetHdrPtr();
    memset(h, 0, HS_HEADER_SIZE);
    h->bop = HS_BOP;
    h->major = HS_KEL_MAJOR;
    h->minor = minor;
    // This length covers the device header and the body, and is stored in the host's byte order,
    // unlike the fields above. Its 16 bits hold a body of up to 65511 bytes.
    h->length = static_cast<uint16_t>(n);
    h->vport = vport;
    for (size_t i = 0; i < HS_CORRELATOR_SIZE; ++i) h->corr[i] = static_cast<uint8_t>(corr_seed + i);
    m->header_len = static_cast<int>(HS_HEADER_SIZE);
    m->setMessageType(HS_REQUEST_MSG);
    return m;
}

// A plain 0x50 request with the given payload, as a local client writes it.
inline Message* hsRequest(uint8_t minor, uint32_t vport, const Bytes& payload, uint8_t corr_seed, int source) {
    // No device header is added here; the payload goes in as given. The source client is set on
    // the message itself, which passThrough does not do.
    Message* m = new Message();
    m->ensurePayloadAllocation(static_cast<uint32_t>(payload.size()));
    if (!payload.empty()) memcpy(m->payload, payload.data(), payload.size());
    m->payload_len = static_cast<int>(payload.size());
    HsHeader* h = m->hsGetHdrPtr();
    memset(h, 0, HS_HEADER_SIZE);
    h->bop = HS_BOP;
    h->major = HS_KEL_MAJOR;
    h->minor = minor;
    h->length = static_cast<uint16_t>(payload.size());
    h->vport = vport;
    for (size_t i = 0; i < HS_CORRELATOR_SIZE; ++i) h->corr[i] = static_cast<uint8_t>(corr_seed + i);
    m->header_len = static_cast<int>(HS_HEADER_SIZE);
    m->setMessageType(HS_REQUEST_MSG);
    m->setSourceClient(static_cast<uint32_t>(source));
    return m;
}

// Gives the correlator that the two builders above write for the same seed, for matching a reply
// to its request. The bytes wrap, so seed 0xFE begins FE, FF, 00.
inline std::vector<uint8_t> corrOf(uint8_t seed) {
    std::vector<uint8_t> c(HS_CORRELATOR_SIZE);
    for (size_t i = 0; i < c.size(); ++i) c[i] = static_cast<uint8_t>(seed + i);
    return c;
}

// The fake answers on its own thread, while the link's side moves only when the test pumps. A test
// adds a record, pumps with reach, seen or ended, then looks at the record, the fake's frames or
// client_. The record lists are static in HsMain and outlive a test, so resetLinkWorld runs both
// before and after each one.
class KelLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetLinkWorld();
        clock_.reset(new FakeClock(1000));
        hsTestSettings().data_dir = dir_.path();
        HsMain* m = HsMain::getInstance();
        // Keeps an idle poll to 5 ms, since the helpers below may pump for up to 400 turns.
        m->getIoWatch().setTimeout(5);
        HsMain::setDeviceLinkFactory(&factory_);
        HsMain::setKvoMTMS("7042-CR9*1234567");
        client_ = new RecordingClient();
        manager().addClient(client_);
    }
    void TearDown() override {
        resetLinkWorld();
        // The settings are global, and data_dir must not go on naming a temporary directory that
        // belongs to this fixture.
        hsTestSettings() = HsSettings();
    }

    ClientManager& manager() { return HsMain::getInstance()->getClientManager(); }

    KelConnectionRecord* addRecord(FakeServiceProcessor& sp, uint32_t vport = 3,
                                   FakeServiceProcessor* stream = nullptr) {
        KelConnectionRecord* r = new KelConnectionRecord(sp.address());
        r->wirl_stat = sp.mode() == FakeServiceProcessor::Mode::Raw ? 0 : 1;
        r->port_number = sp.port();
        r->connection_timeout_seconds = 5;
        r->vport = vport;
        r->authtok = "secret1";
        if (stream != nullptr) {
            // Only the port is taken from the second fake, so it has to listen at the first one's
            // address. The stream's vport is the next one up: 4 with the default 3.
            r->stream_port_number = stream->port();
            r->stream_vport = vport + 1;
        }
        // A timer of 0 makes the alarm due at once, so the test need not move the clock to get a
        // link.
        r->alarm.setTimer(0);
        HsMain::s_kelConnectList.push_back(r);
        return r;
    }

    KelClient* link(const KelConnectionRecord* r, bool stream = false) {
        int n = stream ? r->stream_client_number : r->client_number;
        if (n == 0) return nullptr;
        // The record can name a client the manager no longer has; that counts as no link, as does
        // a client of another type.
        try {
            return dynamic_cast<KelClient*>(manager().getClientPtr(n));
        } catch (ClientNotFoundException&) {
            return nullptr;
        }
    }

    bool reach(const KelConnectionRecord* r, KelConnectionState state, int turns = 400) {
        return pumpUntil([&]() { return r->connection_state == state; }, turns);
    }
    // The link (made at the end of a turn when the alarm is due) has come and gone.
    bool ended(const KelConnectionRecord* r, int turns = 400) {
        // client_number is 0 both before the link is made and after it has gone. Without this turn
        // a fresh record would count as ended before its link began.
        if (r->client_number == 0) pump(1);
        return pumpUntil([&]() { return r->client_number == 0; }, turns);
    }
    // Pumps until the fake has seen the pair `count` times.
    bool seen(FakeServiceProcessor& sp, uint32_t pair, size_t count = 1, SpFrame* out = nullptr) {
        // Pumping is needed because the link sends from this thread, which the fake's own
        // waitForPair would only block. The match numbered count goes to out even if more have
        // arrived, and a count of 0 never matches.
        auto has = [&]() {
            size_t k = 0;
            for (const SpFrame& f : sp.frames())
                if (f.pair() == pair && ++k == count) {
                    if (out != nullptr) *out = f;
                    return true;
                }
            return false;
        };
        return pumpUntil(has, 400);
    }

    TempDir dir_;
    std::unique_ptr<FakeClock> clock_;
    KelLinkFactory factory_;
    RecordingClient* client_ = nullptr;
};

// The same world with power-controller links made for RLQ records.
class RlqLinkTest : public KelLinkTest {
protected:
    void SetUp() override {
        // The base goes first because it installs its own factory, which the next line then
        // replaces.
        KelLinkTest::SetUp();
        HsMain::setDeviceLinkFactory(&rlq_factory_);
    }

    RlqConnectionRecord* addRlq(FakeServiceProcessor& pc, uint32_t vport = 3) {
        RlqConnectionRecord* r = new RlqConnectionRecord(pc.address());
        r->wirl_stat = pc.mode() == FakeServiceProcessor::Mode::Raw ? 0 : 1;
        r->port_number = pc.port();
        r->connection_timeout_seconds = 5;
        r->vport = vport;
        r->authtok = "secret";
        r->alarm.setTimer(0);
        // RLQ records have a list of their own; apart from that the set-up follows addRecord,
        // without a stream link.
        HsMain::s_rlqConnectList.push_back(r);
        return r;
    }

    RlqClient* rlq(const RlqConnectionRecord* r) {
        if (r->client_number == 0) return nullptr;
        try {
            return dynamic_cast<RlqClient*>(manager().getClientPtr(r->client_number));
        } catch (ClientNotFoundException&) {
            return nullptr;
        }
    }

    // Declaring reach and ended here hides the base class's versions for KelConnectionRecord, so
    // the using declarations below bring them back.
    bool reach(const RlqConnectionRecord* r, KelConnectionState state, int turns = 400) {
        return pumpUntil([&]() { return r->connection_state == state; }, turns);
    }
    bool ended(const RlqConnectionRecord* r, int turns = 400) {
        if (r->client_number == 0) pump(1);
        return pumpUntil([&]() { return r->client_number == 0; }, turns);
    }
    using KelLinkTest::ended;
    using KelLinkTest::reach;

    // A client's 0x50/0x73 request to the link at vport 3.
    void sendRld(RecordingClient* from, uint16_t target, uint16_t opcode, uint8_t corr_seed,
                 const Bytes& body = Bytes(4, 0xAB), uint8_t flags = 0x08, int timer = -1) {
        Message* m = passThrough(3, target, opcode, corr_seed, body, flags, ZK_RLD_PASSTHROUGH_REQUEST);
        // A negative timer leaves the message as it was made; 0 is a real value and is set.
        if (timer >= 0) m->setTimer(timer);
        // The vport is fixed to match addRlq's default, so a record added with another one is not
        // addressed by this helper.
        manager().sendToRldVport(m, from->getClientNumber(), 3);
    }

    RlqLinkFactory rlq_factory_;
};

#endif
