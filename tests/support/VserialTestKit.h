// Virtual-serial requests as a local client writes them, what the dispatch
// does with them, and the stream end of the sessions: a recording client of
// type KEL_CLIENT that the test answers for, or the fake service processor's
// link, which answers by itself.
#ifndef TESTS_VSERIAL_TEST_KIT_H
#define TESTS_VSERIAL_TEST_KIT_H

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "KelLinkTestKit.h"
#include "SlipKit.h"

// Host-order 16-bit fields followed by data bytes.
inline Bytes fields16(std::initializer_list<uint16_t> fields, const Bytes& data = {}) {
    // Bytes are copied in the machine's own order: the fields {2, 1} give 02 00 01 00 on a
    // little-endian host.
    Bytes out;
    for (uint16_t f : fields) {
        uint8_t b[2];
        memcpy(b, &f, 2);
        out.insert(out.end(), b, b + 2);
    }
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// A field that does not fit wholly in the buffer reads as 0, so a test that expects 0 should check
// the size as well.
inline uint16_t host16(const Bytes& b, size_t at) {
    uint16_t v = 0;
    if (at + 2 <= b.size()) memcpy(&v, b.data() + at, 2);
    return v;
}
inline uint32_t host32(const Bytes& b, size_t at) {
    uint32_t v = 0;
    if (at + 4 <= b.size()) memcpy(&v, b.data() + at, 4);
    return v;
}
// The big-endian counterpart of host16, used for what travels on the stream side.
inline uint16_t big16(const Bytes& b, size_t at) {
    return at + 2 <= b.size() ? static_cast<uint16_t>((b[at] << 8) | b[at + 1]) : 0;
}

// Needs at least one received message. The reference may dangle once another message is appended
// to the vector.
inline const ReceivedMessage& last(RecordingClient* c) { return c->received.back(); }

// Builds a complete request on the heap: payload first, then a zeroed header with the fields that
// matter filled in. The correlator counts up from corr_seed (60 61 62 and so on), so different
// seeds let a test tell which request an answer belongs to.
inline Message* vserialRequest(uint8_t minor, uint32_t vport, const Bytes& payload, uint8_t corr_seed = 0x60) {
    Message* m = new Message();
    m->ensurePayloadAllocation(static_cast<uint32_t>(payload.size()));
    if (!payload.empty()) memcpy(m->payload, payload.data(), payload.size());
    m->payload_len = static_cast<int>(payload.size());
    HsHeader* h = m->hsGetHdrPtr();
    memset(h, 0, HS_HEADER_SIZE);
    h->bop = HS_BOP;
    h->major = HS_VSERIAL;
    h->minor = minor;
    h->length = static_cast<uint16_t>(payload.size());
    h->vport = vport;
    for (size_t i = 0; i < HS_CORRELATOR_SIZE; ++i) h->corr[i] = static_cast<uint8_t>(corr_seed + i);
    m->header_len = static_cast<int>(HS_HEADER_SIZE);
    m->setMessageType(HS_REQUEST_MSG);
    return m;
}

// The local request dispatch: the request is taken on, or answered at once.
inline void dispatchVserial(ClientManager& cm, RecordingClient* from, Message* m) {
    // Set before the handlers run, because they are given the message and not the client.
    m->setSourceClient(static_cast<uint32_t>(from->getClientNumber()));
    // Stays false for a list request, whose answer is built in the message itself, and for an
    // unknown opcode. In both cases the same message goes back to the sender below.
    bool taken = false;
    switch (m->hsGetMinorOpcode()) {
    case VSERIAL_LIST_REQUEST: cm.buildListVirtualSerialResponse(m); break;
    case VSERIAL_OPEN_REQUEST: taken = cm.sendOpenVirtualSerial(m); break;
    case VSERIAL_CLOSE_REQUEST: taken = cm.sendCloseVirtualSerial(m); break;
    case VSERIAL_WRITE_REQUEST: taken = cm.sendWriteVirtualSerial(m); break;
    default: break;
    }
    if (!taken) from->sendMessage(m);
}

// A fake ostrand_helper that records its arguments, one per line.
struct FakeHelper {
    explicit FakeHelper(const TempDir& dir) : script(dir.file("ostrand_helper")), record(dir.file("helper.argv")) {
        // The script writes its own path as the first line, then its arguments. Each run
        // overwrites the record, so it shows the latest call only. The mode must include execute
        // permission for the script to be started.
        writeFile(script, "#!/bin/sh\nfor a in \"$0\" \"$@\"; do echo \"$a\"; done > " + record + "\n", 0755);
    }
    std::string script;
    std::string record;
};

// A session fixture: the server's SLIP network on a real pseudo-terminal with
// the fake helper, plus the stream end of the service processor.
class VserialTest : public KelLinkTest {
public:
    static constexpr uint32_t STREAM_VPORT = 3;
    static constexpr uint32_t NET = 0x0AFD0000;  // 10.253.0.0

    void SetUp() override {
        KelLinkTest::SetUp();
        helper_.reset(new FakeHelper(dir_));
        // Set after the base set-up, which comes first, and before a test can call bringUpSlip.
        hsTestSettings().ostrand_helper_path = helper_->script;
    }
    void bringUpSlip(uint32_t network = NET, uint8_t prefix = 16) {
        manager().initializeVirtualSlipDaemon(576, network, prefix);
    }
    // A recording client of type KEL_CLIENT at the stream vport.
    RecordingClient* addRecordingStream() {
        RecordingClient* stream = new RecordingClient();
        stream->setClientType(KEL_CLIENT);
        // The manager gets the pointer under the fixed stream vport, and the type is already set
        // by then. The caller keeps the pointer only to look at what was received.
        manager().addClient(stream, STREAM_VPORT);
        return stream;
    }
    RecordingClient* addLocalClient() {
        RecordingClient* c = new RecordingClient();
        manager().addClient(c);
        return c;
    }
    void open(RecordingClient* from, uint16_t partition, uint16_t session, uint16_t protocol, uint8_t corr = 0x60,
              uint32_t vport = STREAM_VPORT) {
        // The payload is four host-order fields, 8 bytes: partition, session, 0 and protocol.
        dispatchVserial(manager(), from,
                        vserialRequest(VSERIAL_OPEN_REQUEST, vport, fields16({partition, session, 0, protocol}), corr));
    }
    void close(RecordingClient* from, uint16_t partition, uint16_t session, uint8_t corr = 0x70) {
        dispatchVserial(manager(), from,
                        vserialRequest(VSERIAL_CLOSE_REQUEST, STREAM_VPORT, fields16({partition, session}), corr));
    }
    void write(RecordingClient* from, uint16_t partition, uint16_t session, const Bytes& data, uint8_t corr = 0x80) {
        // The length field is taken from the data, so it agrees with it: 5 data bytes make a
        // payload of 6 + 5 = 11 bytes.
        dispatchVserial(manager(), from,
                        vserialRequest(VSERIAL_WRITE_REQUEST, STREAM_VPORT,
                                       fields16({partition, session, static_cast<uint16_t>(data.size())}, data),
                                       corr));
    }
    const VserialConnectionNode* session(uint16_t partition, uint16_t session_id, uint32_t vport = STREAM_VPORT) {
        // The key includes the vport, so a session opened on another vport is found only when that
        // vport is passed here too.
        return manager().getSession(ClientManager::getVserialNodeKey(vport, partition, session_id));
    }

    std::unique_ptr<FakeHelper> helper_;
};

constexpr uint32_t PAIR_OPEN = 0x42106;
constexpr uint32_t PAIR_AUTH_OPEN = 0x4210E;
constexpr uint32_t PAIR_CLOSE = 0x42107;
constexpr uint32_t PAIR_WRITE = 0x42109;

inline uint32_t bigWord(const Bytes& b, size_t at) {
    // The casts come before the shifts, since a byte of 0x80 or more shifted by 24 would not fit a
    // signed int.
    return at + 4 <= b.size() ? (static_cast<uint32_t>(b[at]) << 24) | (static_cast<uint32_t>(b[at + 1]) << 16) |
                                    (static_cast<uint32_t>(b[at + 2]) << 8) | b[at + 3]
                              : 0;
}

// Selects which members of SessionTest are filled: Recording sets stream_, Device sets sp_ and
// record_, and the others stay null.
enum class End { Recording, Device };

// The stream end of the sessions, either kind, and the answers it gives.
class SessionTest : public VserialTest {
public:
    using KelLinkTest::client_;
    using KelLinkTest::dir_;
    using KelLinkTest::link;
    using KelLinkTest::manager;

    // Call this before the other methods, as they rely on the end chosen here. A failed ASSERT
    // leaves only this method, not the test that called it.
    void makeEnd(End end) {
        end_ = end;
        bringUpSlip();
        if (end == End::Recording) {
            stream_ = addRecordingStream();
            return;
        }
        sp_.reset(new FakeServiceProcessor(90));
        record_ = addRecord(*sp_, STREAM_VPORT);
        // The waits go in order: the link is up, the processor has seen its frame, and no poll
        // request is outstanding. The test then starts on a quiet link.
        ASSERT_TRUE(reach(record_, LINE_UP));
        ASSERT_TRUE(seen(*sp_, 0x50009));
        ASSERT_TRUE(pumpUntil([&]() { return link(record_)->getOutstandingPollRequests() == 0; }));
    }
    void answerWith(uint16_t status, uint16_t detail) {
        // Kept for settle(), which builds the answers of the recording end; a device gets the same
        // values through its script. They hold for later answers until changed.
        status_ = status;
        detail_ = detail;
        if (sp_)
            sp_->script([&](SpScript& s) {
                s.vserial_status = status;
                s.vserial_detail = detail;
            });
    }
    // Every virtual-serial command the stream end was given, in order.
    std::vector<SpFrame> commands() {
        if (end_ == End::Device) {
            // Waits until queued commands have left and the processor is idle, so that its frame
            // list is up to date. A link that has gone away ends the wait as well, which also
            // avoids using a null pointer.
            pumpUntil([&]() { return link(record_) == nullptr || (link(record_)->outgoingCount() == 0 && sp_->waitIdle(0)); });
            std::vector<SpFrame> out;
            // Frames to other targets are ordinary link traffic and are left out.
            for (const SpFrame& f : sp_->frames())
                if (f.target == 4) out.push_back(f);
            return out;
        }
        std::vector<SpFrame> out;
        for (const ReceivedMessage& m : stream_->received) {
            const Bytes& h = m.header;
            SpFrame f;
            // Rebuilds the frame from fixed header offsets, so both kinds of end give comparable
            // lists.
            f.token = bigWord(h, 8);
            f.target = big16(h, 12);
            f.flags = h[14];
            f.opcode = big16(h, 20);
            // h[15] counts trailing bytes to cut off: 8 bytes with a count of 3 leave 5. The
            // minimum keeps the end from falling before the start.
            f.payload.assign(m.payload.begin(), m.payload.end() - std::min<size_t>(h[15], m.payload.size()));
            out.push_back(f);
        }
        return out;
    }
    std::vector<int> commandSources() {
        std::vector<int> out;
        // For the recording end only; stream_ is null with a device.
        for (const ReceivedMessage& m : stream_->received) out.push_back(m.source);
        return out;
    }
    size_t countOf(uint32_t pair) {
        size_t n = 0;
        // Each comparison adds 0 or 1. With a device, commands() also turns the main loop, so
        // counting can move work forward.
        for (const SpFrame& f : commands()) n += f.pair() == pair;
        return n;
    }
    // Lets every answer come back: the device answers by itself, the recording
    // end is answered here, in order.
    void settle() {
        if (end_ == End::Device) {
            pumpUntil([&]() { return manager().inflightCount() == 0; });
            return;
        }
        // Works on a copy, so a command that arrives while answers are delivered waits for the
        // next call. answered_ carries over between calls: after 3 commands, a call that finds 5
        // handles only indexes 3 and 4. Clearing stream_->received without resetting answered_
        // would make commands be skipped.
        std::vector<SpFrame> all = commands();
        for (; answered_ < all.size(); ++answered_) {
            const SpFrame& c = all[answered_];
            // A command without this flag gets no answer, but still counts as handled.
            if ((c.flags & 0x08) == 0) continue;
            Bytes body;
            auto put = [&](uint16_t v) {
                body.push_back(static_cast<uint8_t>(v >> 8));
                body.push_back(static_cast<uint8_t>(v));
            };
            // The field order depends on the command. With first fields 2 and 1 and detail 5, a
            // close is answered by 00 05 00 02 00 01, the others by 00 02 00 01 00 05 00 00.
            if (c.pair() == PAIR_CLOSE) {
                put(detail_);
                put(big16(c.payload, 0));
                put(big16(c.payload, 2));
            } else {
                put(big16(c.payload, 0));
                put(big16(c.payload, 2));
                put(detail_);
                put(0);
            }
            // The command's own token goes back with the answer, to tie the two together.
            deliverFromDevice(c.pair(), c.token, 0x40, status_, body);
        }
    }
    // A KEL message as the stream link hands it over.
    void deliverFromDevice(uint32_t pair, uint32_t token, uint8_t flags, uint16_t status, const Bytes& body) {
        Message* m = new Message();
        // Comes first, since the flags, token and status below are written into the header it sets
        // up.
        m->initRequestHeaderAndPayload(pair, static_cast<int>(body.size()));
        if (!body.empty()) memcpy(m->payload, body.data(), body.size());
        m->header[14] = flags;
        m->kelSetCorrelationToken(token);
        m->kelSetErrorCode(status);
        // Needs the recording end, because stream_ gives the source number.
        m->setSourceClient(static_cast<uint32_t>(stream_->getClientNumber()));
        // Handed straight to the manager, without a turn of the main loop.
        manager().processVirtualSerialResponse(m, STREAM_VPORT);
    }
    // Data of a partition: partition, session, announced length, data.
    void dataFromPartition(uint16_t partition, uint16_t session, uint16_t announced, const Bytes& data,
                           uint16_t status = 0) {
        // The announced length is independent of the data, so a test can announce 10 bytes and
        // deliver 4.
        Bytes body{static_cast<uint8_t>(partition >> 8), static_cast<uint8_t>(partition),
                   static_cast<uint8_t>(session >> 8),   static_cast<uint8_t>(session),
                   static_cast<uint8_t>(announced >> 8), static_cast<uint8_t>(announced)};
        body.insert(body.end(), data.begin(), data.end());
        // Sent with token 0 and no flags, as it answers no command.
        deliverFromDevice(0x70000401, 0, 0x00, status, body);
    }

    End end_ = End::Recording;
    RecordingClient* stream_ = nullptr;
    std::unique_ptr<FakeServiceProcessor> sp_;
    KelConnectionRecord* record_ = nullptr;
    uint16_t status_ = 0, detail_ = 0;
    // Index of the first command in stream_->received that settle() has not yet handled.
    size_t answered_ = 0;
};

#endif
