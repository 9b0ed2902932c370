// A scriptable connection for client-manager tests: it records what the
// manager does to it and fails in the ways a real connection may.
#ifndef TESTS_FAKE_CLIENT_H
#define TESTS_FAKE_CLIENT_H

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Client.h"

class Message;

// What every FakeClient did, in order, as "<event> <client number>".
std::vector<std::string>& fakeJournal();

class FakeClient : public Client {
public:
    enum Fault { NO_FAULT, IO_FAULT, DELETE_FAULT };

    explicit FakeClient(ClientType type = HS_CLIENT, int descriptor = -1, ClientStatus_t status = CLIENT_ACTIVE);
    ~FakeClient() override;

    void sendMessage(Message* msg) override;
    void processMessages(bool can_read, bool can_write) override;
    void registrationRequest(RegType& reg, int source_client) override;
    void checkTimers(Timer& now) override;
    uint32_t getIPAddress() override { return ip_address; }
    long nextTimerSecond() const override { return next_timer_second; }

    void setFd(int descriptor) { fd = descriptor; }

    // Knobs.
    bool fail_send = false;           // sendMessage throws IoException without keeping the message
    bool refuse_registration = false; // registrationRequest throws RegFailException
    bool down_on_timers = false;      // checkTimers throws ClientDownException
    Fault process_fault = NO_FAULT;   // what processMessages throws after its hook
    uint32_t ip_address = 0;
    long next_timer_second = TIMERS_EVERY_TURN;  // what it says its timers need
    std::function<void(FakeClient&)> on_process;
    std::function<void(FakeClient&)> on_timers;
    std::function<void(FakeClient&)> on_send;
    // Runs inside the destructor; whatever it throws is swallowed there.
    std::function<void(FakeClient&)> on_destroy;

    // Observations.
    std::vector<Message*> received;  // owned
    std::vector<std::pair<bool, bool>> process_calls;
    int timer_calls = 0;
    std::vector<std::pair<int, int>> registrations;  // (type, source)
    // Set by the destructor, so a test can see that the object is gone.
    bool* destroyed_flag = nullptr;
};

#endif
