// A live device link over loopback, driven by a program: device frames,
// asyncs and raw bytes from the device, a local client's pass-throughs,
// resets, removals, temporary disconnects and other requests, clock steps,
// dropped connections, and changes of what the device answers. No program
// crashes the server, leaks, or reaches undefined behaviour.
//
// The input: a set-up byte (bit 0: a power controller instead of a service
// processor; bit 1: the device holds its limits reply, so the program starts
// in the last handshake step), then at most 64 operations, each an opcode
// byte and its fields (see run()).
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "FakeClock.h"
#include "FakeServiceProcessor.h"
#include "HsMain.h"
#include "KelClient.h"
#include "KelConnectionRecord.h"
#include "RecordingClient.h"
#include "RlqConnectionRecord.h"
#include "hs_fuzz_world.h"

namespace {

constexpr uint32_t kVport = 3;
RlqLinkFactory s_factory;

// The state of whichever record the input made.
struct Link {
    KelConnectionRecord* kel = nullptr;
    RlqConnectionRecord* rlq = nullptr;
    KelConnectionState state() const { return kel != nullptr ? kel->connection_state : rlq->connection_state; }
};

Link addRecord(FakeServiceProcessor& device, bool power_controller) {
    Link link;
    if (power_controller) {
        link.rlq = new RlqConnectionRecord(device.address());
        link.rlq->wirl_stat = 0;
        link.rlq->port_number = device.port();
        link.rlq->connection_timeout_seconds = 5;
        link.rlq->vport = kVport;
        link.rlq->authtok = "secret";
        link.rlq->alarm.setTimer(0);
        HsMain::s_rlqConnectList.push_back(link.rlq);
    } else {
        link.kel = new KelConnectionRecord(device.address());
        link.kel->wirl_stat = 0;
        link.kel->port_number = device.port();
        link.kel->connection_timeout_seconds = 5;
        link.kel->vport = kVport;
        link.kel->authtok = "secret1";
        link.kel->alarm.setTimer(0);
        HsMain::s_kelConnectList.push_back(link.kel);
    }
    return link;
}

// Turns that give the device's thread a moment to answer.
void settle(int turns) {
    HsMain::getInstance()->getIoWatch().setTimeout(1);
    pump(turns);
}

bool reach(const Link& link, KelConnectionState state) {
    for (int i = 0; i < 400; ++i) {
        if (link.state() == state) return true;
        settle(1);
    }
    return false;
}

// The device header and body of a pass-through, as a client embeds them.
std::vector<uint8_t> embedded(uint16_t target, uint16_t opcode, uint8_t flags, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> k(24 + body.size(), 0);
    k[0] = 0xDE;
    k[1] = 0xCA;
    k[2] = 0xFF;
    uint32_t total = static_cast<uint32_t>(24 + body.size());
    k[4] = static_cast<uint8_t>(total >> 24);
    k[5] = static_cast<uint8_t>(total >> 16);
    k[6] = static_cast<uint8_t>(total >> 8);
    k[7] = static_cast<uint8_t>(total);
    k[12] = static_cast<uint8_t>(target >> 8);
    k[13] = static_cast<uint8_t>(target);
    k[14] = flags;
    k[20] = static_cast<uint8_t>(opcode >> 8);
    k[21] = static_cast<uint8_t>(opcode);
    std::copy(body.begin(), body.end(), k.begin() + 24);
    return k;
}

uint32_t lastToken(FakeServiceProcessor& device) {
    std::vector<SpFrame> seen = device.frames();
    return seen.empty() ? 0 : seen.back().token;
}

void run(FuzzReader& in, FakeServiceProcessor& device, FakeClock& clock, bool power_controller) {
    auto client = std::make_unique<FuzzLocalClient>();
    uint8_t pass_minor = power_controller ? 0x73 : 0x60;
    uint8_t reset_minor = power_controller ? 0x7C : 0x69;
    for (int step = 0; step < 64 && !in.empty(); ++step) {
        uint8_t op = in.u8();
        switch (op % 12) {
        case 0: {  // a frame from the device, maybe an answer to what it saw last
            SpFrame f;
            f.token = in.u8() & 1 ? lastToken(device) : in.u32();
            f.target = in.u16();
            f.opcode = in.u16();
            f.flags = in.u8();
            f.status = in.u16();
            f.payload = in.bytes(in.u8());
            device.sendFrame(f);
            break;
        }
        case 1: {  // hypervisor and other asyncs, in bulk
            uint32_t pair = in.u32();
            size_t length = in.u16() % 4096;
            int count = in.u8() % 32 + 1;
            for (int i = 0; i < count; ++i) device.sendAsync(pair, std::vector<uint8_t>(length, 0x5A), 0);
            break;
        }
        case 2:
            device.sendBytes(in.bytes(in.u8()));
            break;
        case 3: {  // a pass-through, or 300 of them in a row
            uint16_t target = in.u16();
            uint16_t opcode = in.u16();
            uint8_t flags = in.u8();
            int count = in.u8() >= 0xF0 ? 300 : 1;
            std::vector<uint8_t> one =
                hsFrame(0x50, pass_minor, kVport, embedded(target, opcode, flags, in.bytes(in.u8())), op);
            for (int i = 0; i < count; ++i) {
                client->send(one);
                if (i % 16 == 15) settle(1);
            }
            break;
        }
        case 4:  // reset (1), remove (2), forced remove (3)
            client->send(hsFrame(0x50, reset_minor, kVport, {static_cast<uint8_t>(in.u8() % 4), 0, 0, 0}, op));
            break;
        case 5: {  // temporary disconnects, one or more in one write
            std::vector<uint8_t> bytes;
            int count = in.u8() % 3 + 1;
            for (int i = 0; i < count; ++i) {
                std::vector<uint8_t> one = hsFrame(0x50, 0x70, 0, {}, static_cast<uint8_t>(op + i));
                bytes.insert(bytes.end(), one.begin(), one.end());
            }
            client->send(bytes);
            break;
        }
        case 6: {  // any request: data queries, registrations, vserial
            uint8_t major = in.u8();
            uint8_t minor = in.u8();
            uint32_t vport = in.u8() & 1 ? kVport : in.u32();
            client->send(hsFrame(major, minor, vport, in.bytes(in.u8()), op));
            break;
        }
        case 7:
            clock.advance(in.u8());
            break;
        case 8:
            switch (in.u8() % 3) {
            case 0: device.closeConnection(); break;
            case 1: device.resetConnection(); break;
            default:
                client.reset();
                settle(1);
                client = std::make_unique<FuzzLocalClient>();
                break;
            }
            break;
        case 9: {  // what the device answers from now on
            uint8_t change = in.u8();
            device.script([change](SpScript& s) {
                switch (change % 8) {
                case 0: s.limits = SpScript::Limits::Hold; break;
                case 1: s.limits = SpScript::Limits::Good; break;
                case 2: s.hold_pass_throughs = true; break;
                case 3: s.hold_pass_throughs = false; break;
                case 4: s.poll = SpScript::Poll::Silence; break;
                case 5: s.poll = SpScript::Poll::Answer; break;
                case 6: s.auth = SpScript::Auth::Status; break;
                default: s.answer_disconnect_poll = !s.answer_disconnect_poll; break;
                }
            });
            if (change % 8 == 1 || change % 8 == 3) device.releaseHeld();
            break;
        }
        case 10:
            client->send(in.bytes(in.u8()));
            break;
        default:
            settle(in.u8() % 16);
            break;
        }
        settle(2);
        client->drain();
    }
    settle(4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    hsFuzzSetUp();
    FuzzReader in(data, size);
    uint8_t setup = in.u8();
    bool power_controller = (setup & 1) != 0;
    resetLinkWorld();
    HsMain::setDeviceLinkFactory(&s_factory);
    HsMain::setKvoMTMS("7042-CR9*1234567");
    {
        FakeClock clock(1000);
        FakeServiceProcessor device(2, FakeServiceProcessor::Mode::Raw, 0,
                                    power_controller ? FakeServiceProcessor::Profile::Pc
                                                     : FakeServiceProcessor::Profile::Sp);
        if (setup & 2) device.script([](SpScript& s) { s.limits = SpScript::Limits::Hold; });
        Link link = addRecord(device, power_controller);
        if (reach(link, setup & 2 ? JNX_INTERFACE_IMPL_LIMITS_PENDING : LINE_UP))
            run(in, device, clock, power_controller);
        resetLinkWorld();
    }
    return 0;
}
