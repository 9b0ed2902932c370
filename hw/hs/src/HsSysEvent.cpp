// The system-event recorder.
#include "HsSysEvent.h"

// Number and name of an event are separate constants, joined only where a caller passes both, as
// logKvoMismatchEvent() does with 4138 and "KvoMismatch". A new recorded event needs both.
const uint16_t HsSysEvent::LOCAL_RLD_UP_EVENT = 4130;
const uint16_t HsSysEvent::LOCAL_RLD_DOWN_EVENT = 4131;
const uint16_t HsSysEvent::LOCAL_WTN_UP_EVENT = 4132;
const uint16_t HsSysEvent::LOCAL_WTN_DOWN_EVENT = 4133;
const uint16_t HsSysEvent::REMOTE_RLD_UP_EVENT = 4134;
const uint16_t HsSysEvent::REMOTE_RLD_DOWN_EVENT = 4135;
const uint16_t HsSysEvent::REMOTE_WTN_UP_EVENT = 4136;
const uint16_t HsSysEvent::REMOTE_WTN_DOWN_EVENT = 4137;
const uint16_t HsSysEvent::KVO_MISMATCH_EVENT = 4138;
const uint16_t HsSysEvent::KVO_UP_EVENT = 4139;
const uint16_t HsSysEvent::KVO_DOWN_EVENT = 4140;
const uint16_t HsSysEvent::CONNECT_FAIL_EVENT = 4141;

// Unlike the numbers above, these strings are built at program start, so static constructors in
// other source files must not count on them being ready.
const std::string HsSysEvent::LOCAL_RLD_UP_EVENT_NAME = "LocRldUp";
const std::string HsSysEvent::LOCAL_RLD_DOWN_EVENT_NAME = "LocRldDown";
const std::string HsSysEvent::LOCAL_WTN_UP_EVENT_NAME = "LocWtnUp";
const std::string HsSysEvent::LOCAL_WTN_DOWN_EVENT_NAME = "LocWtnDown";
const std::string HsSysEvent::REMOTE_RLD_UP_EVENT_NAME = "RemRldUp";
const std::string HsSysEvent::REMOTE_RLD_DOWN_EVENT_NAME = "RemRldDown";
const std::string HsSysEvent::REMOTE_WTN_UP_EVENT_NAME = "RemWtnUp";
const std::string HsSysEvent::REMOTE_WTN_DOWN_EVENT_NAME = "RemWtnDown";
const std::string HsSysEvent::KVO_MISMATCH_EVENT_NAME = "KvoMismatch";
const std::string HsSysEvent::KVO_UP_EVENT_NAME = "KvoUp";
const std::string HsSysEvent::KVO_DOWN_EVENT_NAME = "KvoDown";
const std::string HsSysEvent::CONNECT_FAIL_EVENT_NAME = "ConnectFail";

const std::string HsSysEvent::HS_PROPERTY_FILE = "hssysevent";

// A new record starts at LEVEL_ONE with both timers running from its creation.
HsSysEvent::ErrorRecord::ErrorRecord(const std::string& address, const uint16_t& event, const std::string& name)
    : ip_address(address), error_state(LEVEL_ONE), event_type(event), event_name(name) {
    expired.setTimer(LEVEL_ONE_TIMER * 100);
    // The factor of 100 must match the one in keepErrorRecord(), which restarts this same timer.
    inactive.setTimer(ACTIVE_EVENT_WINDOW * 100);
}

// Nothing consumes these events on this console; the entry points stay so
// that every reporter already posts where a consumer would listen.
void HsSysEvent::logLocalVportEvent(const uint16_t&, const std::string&, uint32_t) {}

void HsSysEvent::logRemoteVportEvent(const uint16_t&, const std::string&, uint32_t) {}

void HsSysEvent::logPeerKvoEvent(const uint16_t&, const std::string&) {}

// The up and down wrappers fix the event number, so a reporter supplies just the port and the
// vport and cannot pair them with the wrong event.
void HsSysEvent::logLocalRldUpEvent(const std::string& port_name, uint32_t vport) {
    logLocalVportEvent(LOCAL_RLD_UP_EVENT, port_name, vport);
}

void HsSysEvent::logLocalRldDownEvent(const std::string& port_name, uint32_t vport) {
    logLocalVportEvent(LOCAL_RLD_DOWN_EVENT, port_name, vport);
}

void HsSysEvent::logLocalWtnUpEvent(const std::string& port_name, uint32_t vport) {
    logLocalVportEvent(LOCAL_WTN_UP_EVENT, port_name, vport);
}

void HsSysEvent::logLocalWtnDownEvent(const std::string& port_name, uint32_t vport) {
    logLocalVportEvent(LOCAL_WTN_DOWN_EVENT, port_name, vport);
}

// Remote events identify the vport by the peer's address, where the local ones use a port name.
void HsSysEvent::logRemoteRldUpEvent(const std::string& address, uint32_t vport) {
    logRemoteVportEvent(REMOTE_RLD_UP_EVENT, address, vport);
}

void HsSysEvent::logRemoteRldDownEvent(const std::string& address, uint32_t vport) {
    logRemoteVportEvent(REMOTE_RLD_DOWN_EVENT, address, vport);
}

void HsSysEvent::logRemoteWtnUpEvent(const std::string& address, uint32_t vport) {
    logRemoteVportEvent(REMOTE_WTN_UP_EVENT, address, vport);
}

void HsSysEvent::logRemoteWtnDownEvent(const std::string& address, uint32_t vport) {
    logRemoteVportEvent(REMOTE_WTN_DOWN_EVENT, address, vport);
}

// KVO up and down go to the empty peer entry point and leave error_list alone, unlike a mismatch,
// which is recorded.
void HsSysEvent::logKvoUpEvent(const std::string& address) { logPeerKvoEvent(KVO_UP_EVENT, address); }

void HsSysEvent::logKvoDownEvent(const std::string& address) { logPeerKvoEvent(KVO_DOWN_EVENT, address); }

void HsSysEvent::logKvoMismatchEvent(const std::string& address) {
    keepErrorRecord(KVO_MISMATCH_EVENT, KVO_MISMATCH_EVENT_NAME, address);
}

// The event number is part of the key, so a peer with both a mismatch (4138) and a connect failure
// (4141) has two records.
void HsSysEvent::logConnectFailEvent(const std::string& address) {
    keepErrorRecord(CONNECT_FAIL_EVENT, CONNECT_FAIL_EVENT_NAME, address);
}

// A repeated event only extends the window of its record, so the list holds
// at most one record per peer address and event kind.
void HsSysEvent::keepErrorRecord(const uint16_t& event, const std::string& name, const std::string& address) {
    // The loop must take references: restarting the timer of a copy would leave the stored record
    // unchanged.
    for (ErrorRecord& record : error_list) {
        if (record.ip_address == address && record.event_type == event) {
            // Only the inactive timer restarts. The expired timer and error_state keep the values
            // they had, so expired still counts from the first event and not from the latest
            // repeat.
            record.inactive.setTimer(ACTIVE_EVENT_WINDOW * 100);
            return;
        }
    }
    // The constructor takes the address first, while this method takes it last, so the arguments
    // change order here.
    error_list.emplace_back(address, event, name);
}
