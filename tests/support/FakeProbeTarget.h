// A device answering the discovery probe on the library's framing, port 30000
// of its own 127.0.0.x, on its own thread: every connection gets the scripted
// answer to each frame it sends. The bytes of every frame received (header and
// data) are kept. Port 30000 is fixed, so it runs in a private network.
#ifndef TESTS_FAKE_PROBE_TARGET_H
#define TESTS_FAKE_PROBE_TARGET_H

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FakeDevice.h"
#include "wirl.h"

struct ProbeAnswer {
    enum Kind {
        ServiceProcessor,  // 'F', 2
        PowerController,   // 'F', 1
        NotReady,          // status 1, no data
        FamilyG,           // 'G', 2
        LengthPastEnd,     // L names more bytes than follow
        Silence,           // accepts, reads, never answers
        Close,             // closes after the request
    };
    Kind kind = ServiceProcessor;
    char slot = 'A';
    std::string type_model = "9119-MME";
    std::string serial = "10ABCDE";
};

// The answer data of a probe reply: family, kind, slot at 7, L at 8, text, the
// serial's field, the serial (each text with its NUL).
Bytes probeAnswerData(uint8_t family, uint8_t kind, char slot, const std::string& type_model,
                      const std::string& serial);

class FakeProbeTarget {
public:
    FakeProbeTarget(int host_octet, const ProbeAnswer& answer);
    ~FakeProbeTarget();
    FakeProbeTarget(const FakeProbeTarget&) = delete;
    FakeProbeTarget& operator=(const FakeProbeTarget&) = delete;

    std::string address() const { return device_.address(); }
    void setAnswer(const ProbeAnswer& answer);
    // Frames received so far, each as its bytes on the wire.
    std::vector<Bytes> requests();
    int connections();

private:
    void run();
    FakeDevice device_;
    std::mutex mutex_;
    ProbeAnswer answer_;
    std::vector<Bytes> requests_;
    int connections_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

#endif
