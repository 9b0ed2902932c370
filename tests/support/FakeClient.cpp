/*
 * Each scripted call first adds a line to one journal shared by all fakes, then updates the
 * object's own records or runs its hook, and throws the configured fault last. A test can
 * therefore check the order of events across several clients, and a hook still runs when the call
 * is about to fail.
 */
#include "FakeClient.h"

#include "HsException.h"
#include "Message.h"

std::vector<std::string>& fakeJournal() {
    static std::vector<std::string> journal;
    return journal;
}

namespace {

void note(const char* event, int number) { fakeJournal().push_back(std::string(event) + " " + std::to_string(number)); }

}  // namespace

FakeClient::FakeClient(ClientType type, int descriptor, ClientStatus_t status) : Client(type) {
    fd = descriptor;
    client_status = status;
}

// An exception leaving a destructor would end the process, so the journal entry and the hook share
// one try block. Kept messages are deleted after the hook, which can still look at them.
FakeClient::~FakeClient() {
    try {
        note("destroyed", client_number);
        if (on_destroy) on_destroy(*this);
    } catch (...) {
    }
    for (Message* msg : received) delete msg;
    if (destroyed_flag != nullptr) *destroyed_flag = true;
}

void FakeClient::sendMessage(Message* msg) {
    note("send", client_number);
    if (on_send) on_send(*this);
    // Thrown before the message is stored, so the destructor does not delete a message whose send
    // failed.
    if (fail_send) throw IoException("fake send failure");
    received.push_back(msg);
}

void FakeClient::processMessages(bool can_read, bool can_write) {
    note("process", client_number);
    process_calls.emplace_back(can_read, can_write);
    if (on_process) on_process(*this);
    if (process_fault == IO_FAULT) throw IoException("fake io failure", 0x101, 2, 111);
    if (process_fault == DELETE_FAULT) throw ClientDeleteException("fake duplicate record");
}

void FakeClient::registrationRequest(RegType& reg, int source_client) {
    note("register", client_number);
    registrations.emplace_back(static_cast<int>(reg.getRegType()), source_client);
    if (refuse_registration) throw RegFailException("fake refusal");
}

void FakeClient::checkTimers(Timer&) {
    note("timers", client_number);
    ++timer_calls;
    if (on_timers) on_timers(*this);
    if (down_on_timers) throw ClientDownException("fake link down");
}
