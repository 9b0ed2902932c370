/*
 * Answers the library's calls from queues in one shared script and records what each call was
 * given, without sending or receiving any data. A test resets the script, fills the queues and
 * runs the transport; connect, send and receive then take one step from the front per call.
 * Addresses do get a real socket at the first connect, so descriptors can be compared, polled and
 * closed. Counters of created, destroyed and closed addresses let a test check ownership.
 */
#include "ScriptedWirl.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace scripted_wirl {

Script& script() {
    static Script s;
    return s;
}

void reset() { script() = Script(); }

}  // namespace scripted_wirl

using scripted_wirl::Script;
using scripted_wirl::script;

WirlAddress::WirlAddress(const char* dotted, int& rc, int /*socket_type*/)
    : m_dotted(dotted != nullptr ? dotted : ""),
      m_ip_net(0),
      m_port(WIRL_DEFAULT_PORT),
      m_nonblocking(false),
      m_timeout_seconds(0),
      m_fd(-1),
      m_stage(STAGE_NEW),
      m_preface_done(0) {
    memset(m_echo, 0, sizeof m_echo);
    struct in_addr in;
    if (dotted != nullptr && inet_pton(AF_INET, dotted, &in) == 1) m_ip_net = in.s_addr;
    // The result comes from the script alone; text that does not parse merely leaves the address
    // at 0.
    rc = script().address_rc;
    ++script().addresses_created;
}

WirlAddress::~WirlAddress() {
    // Covers an address deleted without wirlClose, which sets the descriptor to -1 and so prevents
    // a second close.
    if (m_fd >= 0) close(m_fd);
    ++script().addresses_destroyed;
}

void WirlAddress::setPortNo(int port) {
    m_port = port;
    script().last_port = port;
}

void WirlAddress::setNonBlocking(bool on) {
    m_nonblocking = on;
    script().last_nonblocking = on;
}

void WirlAddress::setTimeout(int seconds) { m_timeout_seconds = seconds > 0 ? seconds : 0; }

int wirlConnect(WirlAddress& address) {
    Script& s = script();
    // A real descriptor, so the caller's close and poll work on it.
    if (address.m_fd < 0) address.m_fd = socket(AF_INET, SOCK_STREAM, 0);
    s.connect_calls.push_back(&address);
    s.connect_fds.push_back(address.m_fd);
    int rc = 0;
    if (!s.connect_codes.empty()) {
        rc = s.connect_codes.front();
        s.connect_codes.pop_front();
    }
    if (rc == 0) address.m_stage = WirlAddress::STAGE_CONNECTED;
    return rc;
}

int wirlSend(WirlAddress&, WirlMessage& message) {
    Script& s = script();
    // Copies the fields, because the message may be changed or deleted later. The pointer serves
    // only to tell messages apart.
    s.sends.push_back({&message, message.m_token, message.m_target, message.m_opcode, message.m_flags, message.m_data});
    scripted_wirl::SendStep step{0, false};
    if (!s.send_steps.empty()) {
        step = s.send_steps.front();
        s.send_steps.pop_front();
    }
    message.m_partial = step.partial;
    return step.rc;
}

int wirlRecv(WirlAddress&, WirlMessage& message) {
    Script& s = script();
    s.recv_messages.push_back(&message);
    // With no step left, a receive reports a partial frame, so the caller goes on waiting and does
    // not get an empty message.
    if (s.recv_steps.empty()) {
        message.m_partial = true;
        return 0;
    }
    scripted_wirl::RecvStep step = s.recv_steps.front();
    s.recv_steps.pop_front();
    message.m_partial = step.partial;
    // The message is filled in only when the frame is complete; partial and failed steps leave its
    // fields alone.
    if (step.rc == 0 && !step.partial) {
        message.m_token = step.token;
        message.m_target = step.target;
        message.m_opcode = step.opcode;
        message.m_status = step.status;
        message.m_flags = step.flags;
        message.m_data = step.data;
    }
    return step.rc;
}

int wirlSendRecv(WirlAddress&, WirlMessage&, WirlMessage&) { return WIRL_NOT_CONNECTED; }

void wirlSetInterruptCheck(bool (*)()) {}

int wirlClose(WirlAddress& address) {
    Script& s = script();
    ++s.close_calls;
    if (address.m_fd >= 0) {
        s.closed_fds.push_back(address.m_fd);
        close(address.m_fd);
    }
    address.m_fd = -1;
    address.m_stage = WirlAddress::STAGE_CLOSED;
    // The scripted code is returned after the release, so a failing close has still given up the
    // descriptor.
    return s.close_rc;
}
