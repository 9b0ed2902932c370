/*
 * Serves one connection at a time on a background thread, reading request frames, storing their
 * bytes and answering each as the current ProbeAnswer says. The constructor starts run(), which
 * loops until the destructor sets stop_ and joins. The test's calls and that thread share the
 * answer, the stored requests and the connection count under mutex_. The answer is copied after a
 * frame has been read whole, so setAnswer() also affects a connection that is already open.
 */
#include "FakeProbeTarget.h"

#include <sys/socket.h>

namespace {

void put16(Bytes& b, size_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

uint32_t get32(const Bytes& b, size_t at) {
    return (static_cast<uint32_t>(b[at]) << 24) | (static_cast<uint32_t>(b[at + 1]) << 16) |
           (static_cast<uint32_t>(b[at + 2]) << 8) | b[at + 3];
}

}  // namespace

Bytes probeAnswerData(uint8_t family, uint8_t kind, char slot, const std::string& type_model,
                      const std::string& serial) {
    // Eight fixed bytes put the slot at offset 7 and the first length at 8. The lengths count the
    // NUL, so "9119-MME" gives 00 09 and its text begins at offset 10.
    Bytes out = {family, kind, 0, 3, 0, 2, 0, static_cast<uint8_t>(slot)};
    put16(out, type_model.size() + 1);
    out.insert(out.end(), type_model.begin(), type_model.end());
    out.push_back(0);
    put16(out, serial.size() + 1);
    out.insert(out.end(), serial.begin(), serial.end());
    out.push_back(0);
    return out;
}

FakeProbeTarget::FakeProbeTarget(int host_octet, const ProbeAnswer& answer)
    : device_(host_octet, FakeFraming::Wirl, 8, 30000), answer_(answer) {
    thread_ = std::thread([this]() { run(); });
}

FakeProbeTarget::~FakeProbeTarget() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void FakeProbeTarget::setAnswer(const ProbeAnswer& answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = answer;
}

std::vector<Bytes> FakeProbeTarget::requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

int FakeProbeTarget::connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

void FakeProbeTarget::run() {
    while (!stop_) {
        if (!device_.accept(20)) continue;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++connections_;
        }
        while (!stop_) {
            if (!waitReadable(device_.connFd(), 20)) continue;
            uint8_t first;
            // MSG_PEEK leaves the byte queued, so readBytes() below still gets the whole header.
            if (recv(device_.connFd(), &first, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) break;  // the console closed
            Bytes header = device_.readBytes(WIRL_FRAME_HEADER_LENGTH, 2000);
            if (header.size() < WIRL_FRAME_HEADER_LENGTH) break;
            uint32_t length = get32(header, 16);
            Bytes frame = header;
            if (length > 0) {
                Bytes data = device_.readBytes(length, 2000);
                frame.insert(frame.end(), data.begin(), data.end());
            }
            ProbeAnswer a;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(frame);
                a = answer_;
            }
            WirlFrame reply;
            reply.token = get32(header, 4);
            reply.target = static_cast<uint16_t>((header[8] << 8) | header[9]);
            reply.opcode = static_cast<uint16_t>((header[10] << 8) | header[11]);
            reply.flags = 0x40;
            switch (a.kind) {
            case ProbeAnswer::ServiceProcessor:
                reply.data = probeAnswerData('F', 2, a.slot, a.type_model, a.serial);
                break;
            case ProbeAnswer::PowerController:
                reply.data = probeAnswerData('F', 1, a.slot, a.type_model, a.serial);
                break;
            case ProbeAnswer::NotReady:
                reply.status = 1;
                break;
            case ProbeAnswer::FamilyG:
                reply.data = probeAnswerData('G', 2, a.slot, a.type_model, a.serial);
                break;
            case ProbeAnswer::LengthPastEnd:
                reply.data = probeAnswerData('F', 2, a.slot, a.type_model, "");
                // Only the high length byte changes: for "9119-MME" the field says 0x0109, or 265,
                // while the resize leaves 19 bytes in all, ending with the text's NUL.
                reply.data[8] = 0x01;  // L = 256 + the text: past the end
                reply.data.resize(10 + a.type_model.size() + 1);
                break;
            case ProbeAnswer::Silence:
                // This continues the inner while loop, so the connection stays open and later
                // frames are still stored.
                continue;
            case ProbeAnswer::Close:
                device_.closeConnection();
                break;
            }
            // The break inside the switch leaves only the switch; this one ends the connection's
            // loop.
            if (a.kind == ProbeAnswer::Close) break;
            device_.sendWirl(reply);
        }
        device_.closeConnection();
    }
}
