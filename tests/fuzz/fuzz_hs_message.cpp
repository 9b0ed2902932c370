// The message logs and the in-place conversions, on messages whose payload
// buffer is exactly as long as their payload: a read past the payload lands
// outside the buffer, where the default 4096-byte buffers would hide it.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "InflightMsgNode.h"
#include "Message.h"
#include "hs_fuzz_world.h"
#include "hs_util.h"
#include "wirl.h"

namespace {

// A message as the input says, its buffers filled from it.
Message* build(FuzzReader& in) {
    // Taken modulo 8192, so the payload runs from 0 to 8191 bytes, on both sides of the default
    // buffer size.
    uint16_t length = in.u16() % 8192;
    auto* m = new Message(BASE_MSG_HEADER_ALLOCATION, length, BASE_MSG_TRAILER_ALLOCATION);
    std::vector<uint8_t> head = in.bytes(BASE_MSG_HEADER_ALLOCATION);
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes; the two copies below are guarded for the same reason.
    if (!head.empty()) memcpy(m->header, head.data(), head.size());
    // The + 1 lets the full allocation come up as well as zero. The length is drawn apart from the
    // bytes copied above, so it need not agree with them.
    m->header_len = in.u8() % (BASE_MSG_HEADER_ALLOCATION + 1);
    std::vector<uint8_t> tail = in.bytes(in.u8() % (BASE_MSG_TRAILER_ALLOCATION + 1));
    if (!tail.empty()) memcpy(m->trailer, tail.data(), tail.size());
    m->trailer_len = static_cast<int>(tail.size());
    std::vector<uint8_t> body = in.bytes(length);
    if (!body.empty()) memcpy(m->payload, body.data(), body.size());
    // The allocated length, not body.size(): the two differ when the input runs short, and the
    // payload must still count as full for its end to be the buffer's end.
    m->payload_len = length;
    return m;
}

// Runs the read-only checks on whatever state the message is in. Their answers are not judged,
// since any mix of them may be right for arbitrary bytes; only the reads matter.
void queries(const Message* m) {
    bool all[] = {m->kelIsValid(), m->kelIsResponseExpected(), m->kelIsNormalAsync(), m->kelIsKvoAckOfQUILAsync(),
                  m->kelIsQuerySlpResponse(), m->kelIsJnxVersionResponse(), m->kelIsPollResponse(),
                  m->kelIsPollDisconnectMessage(), m->kelIsAsync(), m->kelIsOutboundTorvenRPC(),
                  m->kelIsOpenSessionResponse(), m->kelIsHypervisorOpenInitialSessionResponse(),
                  m->kelIsGetJnxState(), m->kelIsGetInterfaceImplementationLimits(),
                  m->kelIsPlatformPasswordResponse(), m->kelIsChangePasswordCommand(), m->kelIsDownStreamData(),
                  m->kelIsVirtualSerial(), m->kelIsQofAsync(), m->rlqIsValid(), m->rlqIsResponseExpected(),
                  m->rlqIsNormalAsync(), m->rlqIsTypeOneAsync(), m->isRlqVersionResponse(), m->rlqIsPollResponse(),
                  m->rlqIsPollDisconnectMessage(), m->rlqIsPlatformPasswordResponse(),
                  m->rlqIsChangePasswordCommand(), m->rlqIsGetInterfaceImplementationLimits(),
                  m->isThisACKResponse(), m->rlqIsEventHandlerAsync(), m->rlqIsSwitchAsync(), m->rlqIsPvbdAsync(),
                  m->rlqIsFrameInfoDataChangeAsync(), m->hsIsRequest()};
    // Unsigned, so that a negative length added below and the growing total wrap, where a signed
    // sum could overflow into undefined behaviour.
    unsigned set = 0;
    for (bool b : all) set += b;
    // The header's length is the device's claim: any value may come back.
    set += static_cast<unsigned>(m->kelGetActualPayloadLength());
    // Asks for 16 bits at the edges: with a payload_len of 10, offset 9 has one byte left of the
    // two, and with an empty payload the first offset is -1.
    set += m->kelGetPayload16(m->payload_len - 1) + m->kelGetPayload16(0);
    // Kept, so that the reads are not optimised away.
    static volatile unsigned s_sink = 0;
    s_sink = s_sink + set;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    hsFuzzSetUp();
    FuzzReader in(data, size);
    // Every log, the dumps included.
    hs_util_trace_level = USE_STDOUT_TRACE | USE_XTR_TRACE | USE_MSG_CTR_TRACE;
    // Read ahead of the two messages, whose bodies can use up the input. At most four steps then
    // work on the same message, each starting from what the one before left.
    std::vector<uint8_t> steps = in.bytes(4);
    Message* m = build(in);
    Message* request = build(in);
    static FILE* sink = std::fopen("/dev/null", "w");
    for (uint8_t step : steps) {
        // Cases 0 to 18 are named and 19 falls to the default: a step byte of 39 gives 19, an
        // error response, and 24 gives 4, a pass-through conversion.
        switch (step % 20) {
        // The cast selects the overload that takes a number; case 15 calls the one that takes a
        // stream.
        case 0: m->logMessage("fuzz", static_cast<uint32_t>(in.u16())); break;
        case 1: m->hsLogMessage("fuzz"); break;
        case 2: m->kelLogMessage("fuzz"); break;
        case 3: m->rlqLogMessage("fuzz"); break;
        case 4: m->kelConvertFromHsPassthroughRequest(); break;
        case 5: m->rlqConvertFromHsPassthroughRequest(); break;
        case 6: m->kelOpenVirtualSerialRequest(); break;
        case 7: m->kelCloseVirtualSerialRequest(); break;
        case 8: m->kelWriteVirtualSerialRequest(); break;
        case 9: m->hsVserialInboundFromKel(in.u32()); break;
        case 10: m->hsKelPassThroughResponse(request); break;
        case 11: m->hsPassThroughResponse(in.u8() & 1 ? request : nullptr, in.u8(), in.u8()); break;
        case 12: m->hsKelPassThroughFail(in.u32(), request->hsGetHdrPtr()); break;
        // Unlike case 12, the header handed over is the message's own, so the call must cope with
        // a source that is also its target.
        case 13: m->hsPassThroughFail(in.u32(), m->hsGetHdrPtr(), in.u8(), in.u8()); break;
        case 14: {
            InflightMsgNode node;
            // The node carries the details from request to m, so it has to be filled before it is
            // applied.
            request->hsGenerateInflightMessageNode(&node);
            m->hsApplyInflightMessageNode(&node);
            break;
        }
        case 15: m->logMessage("fuzz", sink); break;
        case 16: {
            WirlMessage wirl(in.u32(), in.u16(), in.u16(), in.u8());
            std::vector<uint8_t> bytes = in.bytes(in.u16() % 4096);
            // An empty body is passed as null with length 0. The vector shares the scope of wirl,
            // so its bytes outlive the conversion below.
            wirl.setData(bytes.empty() ? nullptr : bytes.data(), static_cast<int>(bytes.size()));
            if (in.u8() & 1)
                m->kelConvertFromWirlMessage(wirl);
            else
                m->rlqConvertFromWirlMessage(wirl);
            break;
        }
        case 17: m->copyMessage(request); break;
        // The message serves as its own request, the aliased form of case 10.
        case 18: m->hsKelPassThroughResponse(m); break;
        default: m->hsErrorResponse(in.u32()); break;
        }
        // Run after every step, so the checks also meet the headers and lengths a conversion
        // produced, not just those from build().
        queries(m);
    }
    delete m;
    delete request;
    return 0;
}
