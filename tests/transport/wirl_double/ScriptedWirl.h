// A scripted stand-in for the network-communication library's calls: each call
// takes its return code (and partial flag) from the script and records what it
// was given. Link ScriptedWirl.cpp into a test instead of the real calls.
#ifndef TESTS_SCRIPTED_WIRL_H
#define TESTS_SCRIPTED_WIRL_H

#include <cstdint>
#include <deque>
#include <vector>

#include "wirl.h"

namespace scripted_wirl {

struct SendStep {
    int rc;
    bool partial;
};

struct RecvStep {
    int rc;
    bool partial;
    uint32_t token;
    uint16_t target;
    uint16_t opcode;
    uint16_t status;
    uint8_t flags;
    std::vector<uint8_t> data;
};

struct SentFrame {
    const WirlMessage* message;
    uint32_t token;
    uint16_t target;
    uint16_t opcode;
    uint8_t flags;
    std::vector<uint8_t> data;
};

struct Script {
    // What the calls answer; an empty queue answers 0 (complete).
    int address_rc = 0;
    std::deque<int> connect_codes;
    std::deque<SendStep> send_steps;
    std::deque<RecvStep> recv_steps;
    int close_rc = 0;

    // What the calls saw.
    int addresses_created = 0;
    int addresses_destroyed = 0;
    std::vector<const WirlAddress*> connect_calls;
    std::vector<int> connect_fds;
    int close_calls = 0;
    std::vector<SentFrame> sends;
    std::vector<const WirlMessage*> recv_messages;
    int last_port = 0;
    bool last_nonblocking = false;
    std::vector<int> closed_fds;
};

// The one script of the process; reset() before each test.
Script& script();
void reset();

}  // namespace scripted_wirl

#endif
