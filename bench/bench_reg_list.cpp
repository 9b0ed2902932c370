// The registration list at scale: 100 and 1000 local registrations of mask
// 0x8000 (one client each, a counting sink without a socket), in two lists
// kept side by side and measured in alternating rounds.
// Figures: the cost per recipient of one 0x8000 fan-out, the cost per listed
// record of one master-list update (no candidates: the update walks the list
// and finds nobody), and the time to insert the last record.
// Goal (a first guess): at N = 1000 each per-recipient and per-record cost
// within 2x of the same cost at N = 100, so that the walks stay linear.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "ClientManager.h"
#include "GlobalConfig.h"
#include "HsSysEvent.h"
#include "IoWatch.h"
#include "Message.h"
#include "hs_util.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kOwn = 0x0A000005;
constexpr int kRounds = 41;

class CountingClient : public Client {
public:
    CountingClient() : Client(HS_CLIENT) {
        fd = -1;
        client_status = CLIENT_ACTIVE;
    }
    void sendMessage(Message* msg) override {
        ++delivered;
        delete msg;
    }
    void processMessages(bool, bool) override {}
    void registrationRequest(RegType&, int) override {}
    uint32_t getIPAddress() override { return 0; }
    long delivered = 0;
};

RegListRecord registration(uint32_t client, uint32_t index) {
    RegListRecord r;
    r.client_id = client;
    r.ip_address = 0x0B000000 + index;
    r.start_time = {static_cast<int32_t>(index), 0};
    r.reg_mask = HS_PVB_VPORTS;
    return r;
}

// One server's registration list with its clients.
struct World {
    explicit World(int n) : size(n) {
        config.localAddressUpdate(kOwn, "10.0.0.5");
        request.hsGetHdrPtr()->major = HS_REGISTER;
        request.hsGetHdrPtr()->minor = REG_MASK_REQUEST;
        for (int i = 0; i < n; ++i) {
            CountingClient* c = new CountingClient();
            sinks.push_back(c);
            numbers.push_back(static_cast<uint32_t>(manager.addClient(c)));
            config.localRegUp(&request, registration(numbers.back(), static_cast<uint32_t>(i)));
        }
    }
    double fanOutPerRecipientNs() {
        Message* msg = new Message();
        msg->hsVportAsync(ZK_KEL_UP_ASYNC, 3);
        auto t0 = Clock::now();
        config.sendAsyncToLocalList(msg, HS_PVB_VPORTS);
        auto t1 = Clock::now();
        return std::chrono::duration<double, std::nano>(t1 - t0).count() / size;
    }
    double listUpdatePerRecordNs() {
        auto t0 = Clock::now();
        config.sendRegListUpdate(HS_PVB_MASTER);
        auto t1 = Clock::now();
        return std::chrono::duration<double, std::nano>(t1 - t0).count() / size;
    }
    // Takes the last record out and times putting it back.
    double lastInsertUs() {
        uint32_t last = numbers.back();
        config.deleteRegistration(kOwn, last);
        auto t0 = Clock::now();
        config.localRegUp(&request, registration(last, static_cast<uint32_t>(size - 1)));
        auto t1 = Clock::now();
        return std::chrono::duration<double, std::micro>(t1 - t0).count();
    }
    long delivered() const {
        long total = 0;
        for (const CountingClient* c : sinks) total += c->delivered;
        return total;
    }

    int size;
    IoWatch watch;
    RegList list;
    HsSysEvent events;
    ClientManager manager{watch, list};
    GlobalConfig config{manager, events, list};
    Message request;
    std::vector<CountingClient*> sinks;  // owned by the manager
    std::vector<uint32_t> numbers;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    hs_util_trace_level = 0;
    World small(100);
    World large(1000);
    World* worlds[] = {&small, &large};
    std::vector<double> fan[2], update[2], insert[2];
    for (int round = 0; round < kRounds; ++round) {
        // Alternate which size goes first so that neither always runs warm.
        for (int k = 0; k < 2; ++k) {
            int w = (round + k) % 2;
            fan[w].push_back(worlds[w]->fanOutPerRecipientNs());
            update[w].push_back(worlds[w]->listUpdatePerRecordNs());
            insert[w].push_back(worlds[w]->lastInsertUs());
        }
    }
    if (small.delivered() != 100L * kRounds || large.delivered() != 1000L * kRounds) {
        fprintf(stderr, "a fan-out missed recipients: %ld of %ld, %ld of %ld\n", small.delivered(), 100L * kRounds,
                large.delivered(), 1000L * kRounds);
        return 1;
    }
    printf("registration list, %d rounds, medians (trace mask 0)\n", kRounds);
    printf("%-36s %12s %12s %8s\n", "figure", "N = 100", "N = 1000", "ratio");
    double fan_ratio = median(fan[1]) / median(fan[0]);
    double update_ratio = median(update[1]) / median(update[0]);
    printf("%-36s %12.1f %12.1f %8.2f\n", "0x8000 fan-out, ns per recipient", median(fan[0]), median(fan[1]), fan_ratio);
    printf("%-36s %12.1f %12.1f %8.2f\n", "list update, ns per listed record", median(update[0]), median(update[1]),
           update_ratio);
    printf("%-36s %12.2f %12.2f %8.2f\n", "insert the last record, us", median(insert[0]), median(insert[1]),
           median(insert[1]) / median(insert[0]));
    bool met = fan_ratio <= 2.0 && update_ratio <= 2.0;
    printf("\nper-recipient and per-record cost at N = 1000 within 2x of N = 100 (goal): %s\n",
           met ? "met" : "MISSED");
    return 0;
}
