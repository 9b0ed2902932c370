// Life cycle and handshake of a power-controller link.
#include "RlqClient.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

#include "ClientManager.h"
#include "DeviceLinkRules.h"
#include "GlobalConfig.h"
#include "HsException.h"
#include "HsMain.h"
#include "Message.h"
#include "hs_names.h"
#include "hs_util.h"

namespace {

// Starting value for the count that takeToken hands out. Each link object begins here again, so a
// token tells messages apart within one link, not between links: the first request carries
// 0xCA000000, the next 0xCA000001.
constexpr uint32_t FIRST_CORRELATION_TOKEN = 0xCA000000;

// A missing or empty payload reads as 0, so callers that test for kind 1 or 3 see such a message
// as neither.
uint8_t firstByte(const Message* msg) {
    return (msg->payload != nullptr && msg->payload_len >= 1) ? msg->payload[0] : 0;
}

}  // namespace

// connection_state points into the record, so the state outlives this object and is what the next
// link for the same record finds. The record must therefore exist for as long as the link uses it.
RlqClient::RlqClient(ClientManager& manager, RlqConnectionRecord* record, GlobalConfig& config)
    : Client(ZK_RLD_CLIENT),
      interface(new RlqInterface(record)),
      client_manager(manager),
      global_config(config),
      kill_alarm_ptr(),
      poll_alarm_ptr(),
      connection_state(&record->connection_state),
      outstanding_poll_requests(0),
      event_handler(0),
      current_msg(nullptr),
      next_available_correlation_token(FIRST_CORRELATION_TOKEN),
      rlq_session_state(),
      rlq_name(),
      connection_record(record),
      disconnect_request_msg(nullptr),
      disconnect_response_rc(-1),
      using_default_pwd(0) {
    // openSocket takes -1 to mean that no attempt has begun and arms the connection timeout on
    // that condition.
    fd = -1;
    // Written directly: no announcement, and any sticky state is left.
    *connection_state = LINE_DOWN;
    vport_number = record->vport;
    // A new link object tries the other address.
    record->ip_record.resetCurrentIpAddr();
    // Kept in network byte order; openSocket turns it back with ntohl before comparing addresses.
    // It has to follow the reset above, which decides what getCurrentIp returns.
    record->ipv4_address_from_hostname = htonl(record->ip_record.getCurrentIp());
}

// destroyLink sends answers and may throw, which a destructor must not let out. The deletes after
// it pick up whatever an interrupted destroyLink left behind. After a complete run the containers
// are empty and the pointers null, so they do nothing.
RlqClient::~RlqClient() {
    try {
        destroyLink();
    } catch (...) {
    }
    for (auto& entry : correlation_map) delete entry.second;
    correlation_map.clear();
    delete current_msg;
    for (MessageInfo& info : out_msgs) delete info.msg_ptr;
    out_msgs.clear();
    delete interface;
}

// Settles the held disconnect request while the link is torn down; the caller makes sure there is
// one. The result comes from disconnect_response_rc, which processRlqPollResponse fills in when
// the device answers.
void RlqClient::answerDisconnectRequest() {
    RlqConnectionRecord* record = connection_record;
    Message* request = disconnect_request_msg;
    // Cleared before any work, so the link no longer refers to a message that the branches below
    // delete or hand on.
    disconnect_request_msg = nullptr;
    uint8_t minor = request->hsGetMinorOpcode();
    uint8_t kind = firstByte(request);
    if (request->hsGetMajorOpcode() != HS_KEL_MAJOR) {
        __VTrace("disconnect request is not a RLQ message");
        delete request;
    } else if (minor == KEL_TEMP_DISCONNECT_ALL_KELS_REQUEST) {
        // The main object answers the temporary disconnection of all links.
        __VTrace("Process temporary disconnect");
        // The reason goes in first: the state change gets no cause to record, and it builds its
        // announcement from this record.
        record->setLastDownReasonCodes(CONNFAIL_USER_TEMP_DISCONNECT, CONNFAILCAT_INTERNAL, 0);
        rlqConnectionStateChanged(TEMPORARILY_DISCONNECTED_STATE, nullptr);
    } else if (minor == ZK_RLD_RESET_CONNECTION_REQUEST) {
        if (kind == 1) {
            // A reset request stays with the client manager, which answers it.
            rlqConnectionStateChanged(CONNECTION_RESET_STATE, nullptr);
            return;
        }
        // Kind 3 is answered as a success whatever the device said, even if it said nothing. Other
        // kinds need a device status of 0.
        if (disconnect_response_rc == 0 || kind == 3) {
            rlqConnectionStateChanged(PERMANENTLY_DISCONNECTED_STATE, nullptr);
            request->genResponse(HS_KEL_MAJOR, ZK_RLD_RESET_CONNECTION_RESPONSE);
        } else {
            // Negative values are local marks, not device codes: -1 from construction and -2 from
            // sendDisconnect both mean no reply came. So -2 is reported as HS_MSG_TIME_OUT, while
            // a device status of 5 is passed on as 5.
            uint32_t rc = disconnect_response_rc < 0 ? HS_MSG_TIME_OUT : static_cast<uint32_t>(disconnect_response_rc);
            request->genFailure(rc, HS_KEL_MAJOR, ZK_RLD_RESET_CONNECTION_FAILURE);
        }
        int source = static_cast<int>(request->getSourceClient());
        // Source 0 or this link's own number leaves nobody to send the answer to, so the message
        // ends here.
        if (source == 0 || source == client_number) {
            delete request;
            return;
        }
        // The requester may have gone in the meantime. The message is then still this link's and
        // is freed in the handler.
        try {
            client_manager.sendToClient(request, client_number, source);
        } catch (ClientNotFoundException&) {
            delete request;
        }
    } else {
        __VTrace("request is not a disconnect message");
        delete request;
    }
}

// Tears the link down in a fixed order: the disconnect request is settled first, so its final
// state is set before LINE_DOWN is tried, then waiting requests are failed, and the record is
// released last because the earlier steps still use it.
void RlqClient::destroyLink() {
    __VInPrint("RlqClient::~RlqClient()");
    RlqConnectionRecord* record = connection_record;
    if (disconnect_request_msg != nullptr) {
        __VTrace("Process disconnect cleanup");
        answerDisconnectRequest();
    }
    for (auto& entry : correlation_map) {
        Message* msg = entry.second;
        // Emptied before the message is given away. If answerFailure throws, the destructor then
        // deletes a null pointer here and not the same message twice.
        entry.second = nullptr;
        answerFailure(msg, HS_INVALID_CONNECTION_STATE, "~RlqClient::Got Client Not Found Exception1!!");
    }
    correlation_map.clear();
    if (current_msg != nullptr) {
        Message* msg = current_msg;
        // Same precaution as for the map: the member is cleared before the message leaves this
        // object.
        current_msg = nullptr;
        answerFailure(msg, HS_INVALID_CONNECTION_STATE, "~RlqClient::Got Client Not Found Exception2!!");
    }
    while (!out_msgs.empty()) {
        Message* msg = out_msgs.front().msg_ptr;
        // Taken off the queue before it is answered, so the destructor's loop cannot meet it again
        // after an exception.
        out_msgs.pop_front();
        answerFailure(msg, HS_INVALID_CONNECTION_STATE, "~RlqClient::Got Client Not Found Exception2!!");
    }
    // Has to run while connection_record is still set, as the state change reads and updates it. A
    // sticky state reached earlier is kept.
    rlqConnectionStateChanged(LINE_DOWN, nullptr);
    delete interface;
    // The destructor deletes interface again, which is harmless only because it is null by then.
    interface = nullptr;
    // The retry alarm lives in the record, since this object will be gone when it expires. Its
    // length is in hundredths of a second, hence the division by 100 in the trace.
    record->alarm.setTimer(RETRY_RLQ_CONNECT_TIME_OUT);
    __VTrace("Setting alarm to reconnect in %d seconds", RETRY_RLQ_CONNECT_TIME_OUT / 100);
    // May free a record already taken off its list.
    connection_record = nullptr;
    HsMain::linkEnded(record);
    __VOutPrint("RlqClient::~RlqClient()");
}

// Starts a connection attempt or carries on one in progress; processMessages calls it again until
// the interface is connected. It returns the descriptor both when connected and when still
// waiting, and throws IoException when the attempt has failed.
int RlqClient::openSocket() {
    __VInPrint("RlqClient::openSocket()");
    RlqConnectionRecord* record = connection_record;
    // On a repeated call the state is already LINE_CONNECTING and this does nothing.
    rlqConnectionStateChanged(LINE_CONNECTING, nullptr);
    try {
        // Checked before connecting, so that two links do not serve one address. A non-zero result
        // is the vport of the other link.
        uint32_t duplicate = HsMain::findDuplicateIPAddress(record->hostname, ntohl(record->ipv4_address_from_hostname));
        if (duplicate != 0) {
            __VTrace("duplicate IP address as vport 0x%x", duplicate);
            // Caught by the IoException handler below, so a duplicate takes the same path as a
            // refused connection, with the other vport as its internal code.
            throw IoException("Found duplicate IP address", CONNFAIL_DUPLICATE_IP_ADDRESS, CONNFAILCAT_VPORT, duplicate);
        }
        // The alarm is armed for the first call alone. Arming it on each retry would push the
        // deadline back as long as the connect is pending. A timeout of 30 seconds gives 3000
        // hundredths.
        if (fd == -1) {
            kill_alarm_ptr.setTimer(static_cast<int>(record->connection_timeout_seconds * 100));
            __VTrace("RlqClient::openSocket timeoutms = %d", static_cast<int>(record->connection_timeout_seconds * 1000));
        }
        fd = interface->connectFd();
        kill_alarm_ptr.resetTimer();
        __VOutPrint("RlqClient::openSocket()");
        return fd;
    } catch (EagainException&) {
        // The connect is still in progress. The descriptor is kept so that it can be polled, and
        // the kill alarm stays armed to bound the wait.
        fd = interface->getFd();
        __VTrace("RlqClient::openSocket EagainException, client_id = %d, fd = %d", client_number, fd);
        updatePollFlags();
        return fd;
    } catch (IoException& e) {
        // Passing the exception stores its reason codes in the record together with the state,
        // unless a sticky state holds.
        rlqConnectionStateChanged(LINE_DOWN_CONNECT_REFUSED, &e);
        __VTrace("RlqClient::openSocket IoException, client_id = %d", client_number);
        kill_alarm_ptr.resetTimer();
        throw IoException(e.getErrorMessage(), e.getExternalReasonCode(), e.getInternalReasonCategory(),
                          e.getInternalReasonCode());
    }
}

// One turn of work for the link. While connecting it only advances the connection and sends the
// first handshake request; afterwards it handles the replies at hand and then sends what is
// queued.
void RlqClient::processMessages(bool can_read, bool can_write) {
    __VTrace("RlqClient::processMessages(%d,%d) client = %d", can_read ? 1 : 0, can_write ? 1 : 0, client_number);
    if (*connection_state == LINE_CONNECTING) {
        if (!interface->isConnected()) openSocket();
        // Tested again rather than in an else branch, because openSocket may just have completed
        // the connection.
        if (interface->isConnected()) {
            // Slot 'U' makes the link ask for the identity first, so that searchSameRlq can find a
            // second record for the same unit. With another slot value the handshake starts at the
            // version request.
            if (connection_record->slot == 'U') {
                sendQuerySlpRequest();
                rlqConnectionStateChanged(QUERY_SLP_PENDING, nullptr);
            } else {
                sendRlqVersionRequest();
                rlqConnectionStateChanged(JNX_VERSION_PENDING, nullptr);
            }
            updatePollFlags();
        }
        return;
    }
    // Every whole frame at hand is served, up to the cap; the socket is read
    // once, and only when poll reported it readable. A null message means none.
    bool may_read = can_read;
    int served = 0;
    while (served < MAX_FRAMES_PER_TURN) {
        Message* msg = interface->receiveMessage(may_read);
        if (msg == nullptr) break;
        ++served;
        msg->setSourceClient(static_cast<uint32_t>(client_number));
        processResponseMessage(msg);
    }
    // Frames left in the interface's buffer have already been taken off the socket, so poll may
    // not report it readable for them. The flag records that another turn is needed; it stays
    // false when the loop ended for lack of a frame.
    input_buffered = served == MAX_FRAMES_PER_TURN && interface->hasBufferedInput();
    // Runs after the replies, so requests they queued can go out in the same turn.
    sendNextMessage();
}

// One event handler is held at a time: a later registration replaces the earlier one, and 0 stands
// for none. Any other registration type is refused with an exception.
void RlqClient::registrationRequest(RegType& reg, int source_client) {
    switch (reg.getRegType()) {
    case REG_VASK_EVENT_HANDLER:
        event_handler = source_client;
        __VTrace("RlqClient registered an Event Handler, client_id = %d", source_client);
        return;
    case DEREG_VASK_EVENT_HANDLER:
        event_handler = 0;
        __VTrace("RlqClient deregistered an Event Handler, client_id = %d", source_client);
        return;
    default:
        throw RegFailException("RlqClients do not support that registration type.");
    }
}

// Ends the link by throwing ClientDownException when a wait has run out, and otherwise sends the
// periodic poll. The reason codes are stored in the record before the throw.
void RlqClient::checkTimers(Timer& now) {
    RlqConnectionRecord* record = connection_record;
    // Timer lengths in the record are in hundredths of a second, while reasons are reported in
    // seconds: 3000 becomes 30.
    uint32_t message_seconds = record->message_timeout / 100;
    if (kill_alarm_ptr.hasTimerExpired(now)) {
        kill_alarm_ptr.resetTimer();
        uint16_t reason;
        uint32_t code;
        // One kill alarm serves the connect, the handshake steps and the disconnect, so the
        // current state has to tell which wait ran out.
        killAlarmReason(*connection_state, message_seconds, record->connection_timeout_seconds, reason, code);
        record->setLastDownReasonCodes(reason, CONNFAILCAT_TIMEOUT_SECONDS, code);
        __VTrace("RlqClient::checkTimers() port down (kill alarm), client_id = %d", client_number);
        throw ClientDownException("This RlqClient has died after receiving a kill alarm.");
    }
    // This alarm has two meanings. With no poll outstanding, its expiry says a poll is due; with
    // one outstanding, it says the reply did not come in time.
    if (poll_alarm_ptr.hasTimerExpired(now)) {
        if (outstanding_poll_requests > 0) {
            __VWarning("RlqClient::checkTimers() port down (poll alarm), client_id = %d", client_number);
            hs_log_surveillance_timeout(record->ipv4_address_from_hostname, record->mtms, std::string(), false);
            record->setLastDownReasonCodes(CONNFAIL_POLL_TIMEOUT, CONNFAILCAT_TIMEOUT_SECONDS, message_seconds);
            rlqConnectionStateChanged(LINE_DOWN_POLL_TIMEOUT, nullptr);
            poll_alarm_ptr.resetTimer();
            throw ClientDownException("This RlqClient has died after receiving \t\ta surveillance failure.");
        }
        // From here the alarm times the reply to the poll sent next. processRlqPollResponse sets
        // it back to the longer gap between polls.
        poll_alarm_ptr.setTimer(static_cast<int>(record->message_timeout));
        sendPollRequest();
    }
    updatePollFlags();
}

// destroyLink clears connection_record before this object is gone, so the pointer may be null
// here.
void RlqClient::touchOwnRecord() {
    if (connection_record != nullptr) HsMain::touchRecord(connection_record);
}

// The queue's front counts only while no message is being sent; with current_msg set, null is
// passed because the front cannot start yet.
long RlqClient::nextTimerSecond() const {
    const Message* idle_front = current_msg == nullptr && !out_msgs.empty() ? out_msgs.front().msg_ptr : nullptr;
    return linkNextTimerSecond(kill_alarm_ptr, poll_alarm_ptr, idle_front);
}

// Before a new disconnect request is kept, the one held is let go: a remove
// is answered as failed; a reset or a temporary disconnect belongs to its
// caller and is left alone.
void RlqClient::releaseHeldDisconnect(const Message* replacement) {
    Message* pending = disconnect_request_msg;
    // A request that is already held and comes in again must not be let go, as the caller goes on
    // to store it.
    if (pending == nullptr || pending == replacement) return;
    disconnect_request_msg = nullptr;
    letGoOfDisconnect(pending, ZK_RLD_RESET_CONNECTION_REQUEST, ZK_RLD_RESET_CONNECTION_FAILURE, disconnect_response_rc, client_number, client_manager);
}

// Returns true when the link has taken the request into disconnect_request_msg, and false when it
// stays with the caller. Apart from a kind 1 reset, the link must be up and not already
// disconnecting.
bool RlqClient::sendDisconnect(Message* request) {
    __VInPrint("RlqClient::sendDisconnect()");
    client_manager.touchTimers(client_number);  // the disconnect arms the kill alarm
    RlqConnectionRecord* record = connection_record;
    uint8_t minor = request->hsGetMinorOpcode();
    bool rlq_major = request->hsGetMajorOpcode() == HS_KEL_MAJOR;
    if (rlq_major && minor == ZK_RLD_RESET_CONNECTION_REQUEST && firstByte(request) == 1) {
        // A remove still waiting for the device is this link's to answer; the reset takes its place.
        releaseHeldDisconnect(request);
        // A kind 1 reset is merely held: nothing goes to the device and the state is left as it
        // is. destroyLink deals with it later.
        disconnect_request_msg = request;
        return true;
    }
    if (*connection_state == DISCONNECT_PENDING) {
        __VOutPrint("RlqClient::sendDisconnect() - disconnect already in progress");
        return false;
    }
    if (!isLinkUpState(*connection_state)) {
        __VOutPrint("RlqClient::sendDisconnect() - can't send disconnect message due to connection state");
        return false;
    }
    rlqConnectionStateChanged(DISCONNECT_PENDING, nullptr);
    releaseHeldDisconnect(request);
    disconnect_request_msg = request;
    // Marks a disconnect that was sent but not yet answered. If the link ends before the reply,
    // answerDisconnectRequest sees a negative value and reports a timeout.
    disconnect_response_rc = -2;
    // Stops the regular polls, so checkTimers does not send one or declare a poll timeout while
    // the disconnect is pending.
    poll_alarm_ptr.resetTimer();
    Message* poll = new Message();
    // A disconnect travels as a polling-frequency message with a disconnect state in it, which is
    // why its reply arrives in processRlqPollResponse. With a timeout of 3000 and a frequency of
    // 12000 the interval sent is 150 seconds.
    poll->rlqSetPollingFrequency(static_cast<uint16_t>((record->message_timeout + record->polling_frequency) / 100),
                                 minor == KEL_TEMP_DISCONNECT_ALL_KELS_REQUEST ? TEMPORARILY_DISCONNECTED
                                                                               : PERMANENTLY_DISCONNECTED);
    takeToken(poll);
    poll->setSourceClient(static_cast<uint32_t>(client_number));
    // Put at the head so the disconnect goes before requests already waiting; a message in
    // current_msg still goes first.
    out_msgs.push_front(MessageInfo{poll});
    updatePollFlags();
    // Allows twice the usual reply time: 3000 gives 6000, or 60 seconds. The LL factor makes the
    // product 64 bits wide before timerLength turns it into a timer value.
    kill_alarm_ptr.setTimer(timerLength(2LL * record->message_timeout));
    return true;
}

// The one path for state changes after construction. It writes the surveillance log, guards sticky
// states, reports the link going up or down, stores the state and announces it, in that order.
void RlqClient::rlqConnectionStateChanged(KelConnectionState new_state, HsException* cause) {
    RlqConnectionRecord* record = connection_record;
    KelConnectionState old_state = *connection_state;
    __VTrace("Vport(%d): %s(0x%x) => %s(0x%x)", static_cast<int>(vport_number), convertConnStateToStr(old_state),
             static_cast<unsigned>(old_state), convertConnStateToStr(new_state), static_cast<unsigned>(new_state));
    // A repeated state is dropped without log or announcement. JNX_PASSWORD_CHANGE_PENDING is the
    // exception and is handled again each time.
    if (new_state == old_state && new_state != JNX_PASSWORD_CHANGE_PENDING) return;

    if (new_state == LINE_DOWN) {
        // Repeated failures to connect are logged once: after three failed attempts in a row there
        // is one entry. The flag is cleared when a later attempt gets as far as authentication.
        if (old_state == LINE_CONNECTING || old_state == LINE_DOWN_CONNECT_REFUSED) {
            if (!record->prev_connect_failed_cmd)
                hs_log_surveillance_connect_failed(record->ipv4_address_from_hostname, record->mtms, std::string(),
                                                   false);
            record->prev_connect_failed_cmd = true;
        } else {
            hs_log_surveillance_kel_dropped(record->ipv4_address_from_hostname, record->mtms, std::string(), false);
        }
    } else if (new_state == JNX_AUTHENTICATION_PENDING) {
        record->prev_connect_failed_cmd = false;
        hs_log_surveillance_connect_ok(record->ipv4_address_from_hostname, record->mtms, std::string(), false);
    }

    // A sticky state is not overwritten by a line-down state, and its reason codes stay too, since
    // the return comes before the cause is stored. The log entries above are written even so.
    if (isStickyState(old_state) && isLineDownRange(new_state)) return;
    __VTrace("RlqClient process state change.");
    if (cause != nullptr) record->setLastDownReasonCodes(*cause);
    bool up_now = isLinkUpState(new_state);
    bool up_before = isLinkUpState(old_state);
    // Reported only when the change crosses between up and not up, so moves between two up states
    // do not count the vport twice.
    if (up_now && !up_before)
        global_config.localVportUp(static_cast<uint32_t>(client_number), vport_number, ZK_RLD_CLIENT, std::string());
    else if (up_before && !up_now)
        global_config.localVportDown(static_cast<uint32_t>(client_number), vport_number, ZK_RLD_CLIENT, std::string());
    *connection_state = new_state;
    HsMain::touchRecord(record);
    // A pending disconnect is stored but not announced; the state that follows it is.
    if (new_state == DISCONNECT_PENDING) return;

    Message* msg = new Message();
    msg->hsConnectionStateChangeAsync(record->vport, HS_ASYNC, ZK_RLD_STATE_CHANGE_ASYNC);
    client_manager.buildRlqDataResponse(msg, record);
    msg->hsConnectionStateChangeAsync(record->vport, HS_ASYNC, ZK_RLD_STATE_CHANGE_ASYNC);
    client_manager.sendToCimClientDaemon(msg, static_cast<int>(vport_number));
}

// Handshake senders.

void RlqClient::takeToken(Message* msg) {
    msg->rlqSetCorrelationToken(next_available_correlation_token);
    ++next_available_correlation_token;
}

// Common path for the handshake and password requests. Each call restarts the kill alarm, so every
// step gets the full message_timeout for its reply, and a device that stops answering brings the
// link down through checkTimers.
void RlqClient::sendOwnRequest(Message* msg) {
    takeToken(msg);
    msg->setSourceClient(static_cast<uint32_t>(client_number));
    msg->bytes_written = 0;
    // Goes straight into the sending slot when that is free. Otherwise it waits at the head of the
    // queue, because a message partly written must be finished before another begins.
    if (current_msg == nullptr)
        current_msg = msg;
    else
        out_msgs.push_front(MessageInfo{msg});
    kill_alarm_ptr.setTimer(static_cast<int>(connection_record->message_timeout));
    updatePollFlags();
}

void RlqClient::sendQuerySlpRequest() {
    Message* msg = new Message();
    msg->rlqQuerySlpRequest();
    sendOwnRequest(msg);
}

void RlqClient::sendRlqVersionRequest() {
    Message* msg = new Message();
    msg->rlqJnxVersionRequest(connection_record->management_type);
    sendOwnRequest(msg);
}

void RlqClient::sendAuthenticateRequest() {
    sendPaddedAuthentication(connection_record->authtok, false);
    rlqConnectionStateChanged(JNX_AUTHENTICATION_PENDING, nullptr);
}

// Used for both the record's password and the default one. padPassword reports the token length in
// n and the padding in p, and the request carries n + p bytes. The traces give lengths, not the
// password.
void RlqClient::sendPaddedAuthentication(const std::string& password, bool is_default) {
    int n;
    int p;
    std::string padded = padPassword(password, n, p);
    if (is_default)
        hs_trace("KZTVFCLT: RLQ Sending default authentication request token_len=%d, padded_len=%d, padlen=%d, zero=%d",
                 n, n + p, p, p % 4);
    else
        __VTrace("Sending authentication request \t\t     token_len=%d, padded_len=%d, padlen=%d, zero=%d", n, n + p, p,
                 p % 4);
    sendRLQAuthenticationRequest(reinterpret_cast<const uint8_t*>(padded.data()), static_cast<uint16_t>(n + p));
}

void RlqClient::sendRLQAuthenticationRequest(const uint8_t* password, uint16_t length) {
    // Compared without padding, so the flag is also set when the record's own password equals the
    // default. It stops a second try with the default and tells applyPasswordRules how the login
    // was made.
    using_default_pwd = unpaddedText(password, length) == client_manager.getDefaultLocalPWD() ? 1 : 0;
    Message* msg = new Message();
    msg->rlqPlatformPasswordRequest(password, length);
    sendOwnRequest(msg);
}

void RlqClient::sendRLQInterfaceImplementationLimitsRequest() {
    Message* msg = new Message();
    msg->rlqGetInterfaceImplementationLimits();
    sendOwnRequest(msg);
}

void RlqClient::sendSetPWDRequest(uint32_t version, uint32_t kind, const std::string& old_pwd,
                                  const std::string& new_pwd) {
    Message* msg = new Message();
    msg->rlqSetPWDRequest(version, kind, old_pwd, new_pwd);
    sendOwnRequest(msg);
}

// Does not use sendOwnRequest, as that would arm the kill alarm; the wait for a poll reply is
// timed by the poll alarm that checkTimers has just set.
void RlqClient::sendPollRequest() {
    __VTrace("RlqClient::sendPollRequest()");
    RlqConnectionRecord* record = connection_record;
    Message* msg = new Message();
    // The interval told to the device includes the reply timeout, so it is longer than the gap
    // this side keeps: 12000 and 3000 give 150 seconds.
    msg->rlqSetPollingFrequency(static_cast<uint16_t>((record->message_timeout + record->polling_frequency) / 100),
                                CONNECTED);
    takeToken(msg);
    msg->setSourceClient(static_cast<uint32_t>(client_number));
    out_msgs.push_front(MessageInfo{msg});
    // Makes the next expiry of the poll alarm count as a missed reply.
    ++outstanding_poll_requests;
}

// Frees the reply and throws, so it never returns; callers rely on this and put no break or return
// after it. The text must not point into the reply, which is gone before the exception is built.
void RlqClient::failHandshake(Message* reply, const char* text, uint16_t reason, uint16_t category, uint32_t code) {
    delete reply;
    throw IoException(text, reason, category, code);
}

void RlqClient::enterImplLimits() {
    rlqConnectionStateChanged(JNX_INTERFACE_IMPL_LIMITS_PENDING, nullptr);
    sendRLQInterfaceImplementationLimitsRequest();
}

// Handshake replies.

bool RlqClient::searchSameRlq(Message* reply) {
    // Looks for another record with the same mtms, slot and management type. True means this link
    // is the second one to that unit. An identity that cannot be read counts as no duplicate and
    // leaves the record as it was.
    std::string mtms;
    char slot;
    if (!readSlpIdentity(reply, mtms, slot)) {
        __VTrace("Query Slp response runs past its payload, no duplicate information on client = %d", client_number);
        return false;
    }
    RlqConnectionRecord* same = HsMain::getRlqConnectionRecord(mtms, slot, connection_record->management_type);
    if (same == nullptr || same == connection_record) {
        // The identity is stored only when no other record holds it. A slot other than 'U' also
        // lets the next connection skip this query.
        connection_record->mtms = mtms;
        connection_record->slot = slot;
        return false;
    }
    return true;
}

// A short reply goes on whatever its status: the service-processor link fails there.
void RlqClient::processRlqQuerySlpResponse(Message* reply) {
    uint16_t status = reply->rlqGetErrorCode();
    int length = reply->rlqGetActualPayloadLength();
    // The handshake goes on in these cases without a duplicate search. Status 7 with 12 bytes
    // continues to the version request, while status 7 with 40 bytes fails below.
    if (status == 3 || status == 14 || status == 4 || length <= 16) {
        __VWarning("Rlq Query Slp request received a known error rc = %d on client = %d", status, client_number);
    } else if (status != 0) {
        __VWarning("Rlq Query Slp request received an error response rc = %d on client = %d", status, client_number);
        failHandshake(reply, "Query Slp request received an error response: RLQ is still initializing.",
                      CONNFAIL_IFCVERS_KEL_INITIALIZING, CONNFAILCAT_KEL_HEADER_BADRC, status);
    } else if (searchSameRlq(reply)) {
        delete reply;
        // The state is set before the throw, so the record already says permanently disconnected
        // when the link is deleted.
        rlqConnectionStateChanged(PERMANENTLY_DISCONNECTED_STATE, nullptr);
        throw ClientDeleteException("RlqClient find same rlq delete current client");
    }
    delete reply;
    __VTrace("name='%s' vport=%d", connection_record->hostname.c_str(), static_cast<int>(vport_number));
    sendRlqVersionRequest();
    rlqConnectionStateChanged(JNX_VERSION_PENDING, nullptr);
}

// Checks the device's version reply, copies its identity into the record and goes on to
// authentication. Error codes and truncated identities end the link by exception; an incompatible
// family or type does not.
void RlqClient::processRlqVersionResponse(Message* reply) {
    RlqConnectionRecord* record = connection_record;
    uint16_t status = reply->rlqGetErrorCode();
    if (status != 0) {
        __VTrace("Received an error response rc = %d on client = %d", status, client_number);
        // Each case ends in failHandshake, which throws, so no case runs into the next.
        switch (status) {
        case 1:
            failHandshake(reply, "RLD Jnx version request received an error response: \t\t\t\t  RLD is still initializing.",
                          CONNFAIL_IFCVERS_KEL_INITIALIZING, CONNFAILCAT_KEL_HEADER_BADRC, status);
        case 18:
            failHandshake(reply, "RLD Jnx version request received an error response: \t\t\t\t  Too many connections",
                          CONNFAIL_IFCVERS_MAX_KVOS_CONNECTED, CONNFAILCAT_KEL_HEADER_BADRC, status);
        case 30:
            failHandshake(reply,
                          "RLD Jnx version request received an error response: \t\t\t\t  Connected KVO lacks Multi KVO "
                          "support",
                          CONNFAIL_IFCVERS_CONNECTED_KVO_LACKS_MULTI_KVO_SUPPORT, CONNFAILCAT_KEL_HEADER_BADRC, status);
        case 37:
            failHandshake(reply, "RLD Jnx version request received an error response: \t\t\t\t  KVO already connected",
                          CONNFAIL_IFCVERS_ALREADY_CONNECTED, CONNFAILCAT_KEL_HEADER_BADRC, status);
        default:
            failHandshake(reply, "RLD Jnx version request received an unknown error response",
                          CONNFAIL_IFCVERS_INTERNAL_ERROR, CONNFAILCAT_KEL_HEADER_BADRC, status);
        }
    }
    int length = actualPayloadLength(reply);
    const uint8_t* p = reply->payload;
    // The length is tested first, so the two bytes are read only when they exist. The minimum of
    // 10 also covers the read of p[7] below.
    if (length < 10 || p[0] != 'F' || p[1] != 1) {
        __VTrace("Received an invalid RLD JNX response \t\ton client = %d, expecting at least 10 bytes, "
                 "actual_payload_length = %d",
                 client_number, length);
        // For a long enough reply the code is the offset of the wrong byte: 'F' followed by 2
        // gives 1, and any other first byte gives 0.
        if (length < 10)
            record->setLastDownReasonCodes(CONNFAIL_IFCVERS_COMPATIBILITY, CONNFAILCAT_INVALID_MESSAGE_LENGTH,
                                           static_cast<uint32_t>(length));
        else
            record->setLastDownReasonCodes(CONNFAIL_IFCVERS_COMPATIBILITY, CONNFAILCAT_INVALID_PARM_OFFSET,
                                           p[0] == 'F' ? 1 : 0);
        delete reply;
        rlqConnectionStateChanged(INCOMPATIBLE_SERVER, nullptr);
        // This path returns instead of throwing, so the alarm must be stopped, or checkTimers
        // would later end the link for a timeout and replace the reason.
        kill_alarm_ptr.resetTimer();
        return;
    }
    record->interface_family = 'F';
    record->rlq_type = 1;
    record->rlq_major_version = payload16(reply, 2, length);
    record->rlq_minor_version = payload16(reply, 4, length);
    record->rlq_side = p[7];
    VersionIdentity v = readVersionIdentity(reply, length);
    switch (v.stage) {
    case VersionIdentity::BEFORE_SERIAL:
        failHandshake(reply, "Jnx version request received a truncated response before \t\t\t\t  serial num",
                      CONNFAIL_IFCVERS_COMPATIBILITY, CONNFAILCAT_INVALID_MESSAGE_LENGTH, static_cast<uint32_t>(length));
    case VersionIdentity::BEFORE_BRAND:
        failHandshake(reply, "Jnx version request received a truncated response \t\t\t\t      before brand",
                      CONNFAIL_IFCVERS_COMPATIBILITY, CONNFAILCAT_INVALID_MESSAGE_LENGTH, static_cast<uint32_t>(length));
    case VersionIdentity::AT_BRAND:
        failHandshake(reply, "Jnx version request received a truncated response \t\t\t\t\t  at brand",
                      CONNFAIL_IFCVERS_COMPATIBILITY, CONNFAILCAT_INVALID_MESSAGE_LENGTH, static_cast<uint32_t>(length));
    case VersionIdentity::COMPLETE:
        break;
    }
    record->brand[0] = v.brand[0];
    record->brand[1] = v.brand[1];
    __VTrace("Received JNX version from client %d: %x,%x,%x,%s", client_number, record->rlq_major_version,
             record->rlq_minor_version, record->rlq_side, v.id.c_str());
    setIdString(v.id);
    setStatus(CLIENT_ACTIVE);
    // A mismatch is only warned about; the identity the device reported replaces the expected one.
    if (!record->mtms.empty() && record->mtms != v.id)
        __VWarning("Warning: mtms returned from system is \t\t\tdifferent from the expected mtms.");
    record->mtms = v.id;
    if (client_manager.getVEVMode() != CLUSTER_MODE) {
        // Looked up after mtms is set, so the search uses the identity the device has just given.
        RlqConnectionRecord* latest = record->mtms.empty() ? nullptr : HsMain::getRlqRecLastUpdAuthtok(record->mtms);
        // Never from the record itself, and never over a password set on this record.
        if (latest != nullptr && latest != record && record->authtok_last_upd_timestamp == 0) {
            record->authtok = latest->authtok;
            record->unreadable_authtok.clear();
        }
        HsMain::getInstance()->markKvoNetConfig();
    }
    delete reply;
    // Has to follow the copy above, because it sends whatever authtok the record holds now.
    sendAuthenticateRequest();
    updatePollFlags();
}

// Decides between a second login attempt, failure and the password steps. using_default_pwd must
// keep its value until applyPasswordRules has run, and is cleared on the paths that end the
// attempt.
void RlqClient::processAuthenticationResponse(Message* reply) {
    RlqConnectionRecord* record = connection_record;
    uint16_t status = reply->rlqGetErrorCode();
    bool cluster = client_manager.getVEVMode() == CLUSTER_MODE;
    std::string default_pwd = client_manager.getDefaultLocalPWD();
    // In cluster mode a refusal with 38 is tried once more with the default password. Sending it
    // sets using_default_pwd to 1, so a second 38 falls through to the failure below and cannot
    // loop. The state stays authentication pending meanwhile.
    if (cluster && status == 38 && using_default_pwd == 0 && record->authtok != default_pwd) {
        delete reply;
        sendPaddedAuthentication(default_pwd, true);
        return;
    }
    if (status != 0) {
        __VTrace("Authentication failed: rc = %d on client = %d", status, client_number);
        using_default_pwd = 0;
        uint16_t reason = status == 0x203 ? CONNFAIL_AUTH_PASSWORD_DISABLED
                          : status == 38  ? CONNFAIL_AUTH_BAD_PASSWORD
                                          : CONNFAIL_AUTH_INTERNAL_ERROR;
        record->setLastDownReasonCodes(reason, CONNFAILCAT_KEL_HEADER_BADRC, status);
        rlqConnectionStateChanged(JNX_AUTHENTICATION_FAILED, nullptr);
        failHandshake(reply, "Authentication failed badrc", reason, CONNFAILCAT_KEL_HEADER_BADRC, status);
    }
    int length = reply->rlqGetActualPayloadLength();
    uint8_t mask = length > 0 ? firstByte(reply) : 0;
    __VTrace("rlq authentication response pwds to change 0x%x", mask);
    // Stopped before the password rules run, since a request they send arms the alarm again; a
    // later reset would leave that request without a deadline.
    kill_alarm_ptr.resetTimer();
    if (length <= 0) {
        using_default_pwd = 0;
        failHandshake(reply, "Platform password request received a truncated response",
                      CONNFAIL_PASSWORD_PENDING_INTERNAL_ERROR, CONNFAILCAT_INVALID_MESSAGE_LENGTH, 0);
    }
    // The reply's byte becomes the high byte of the 16-bit field: 0x80 is stored as 0x8000.
    record->password_changes = static_cast<uint16_t>(mask << 8);
    applyPasswordRules();
    // A frequency of 0 means the link is not polled. Otherwise the zero length makes the first
    // poll due without waiting a full interval.
    if (record->polling_frequency != 0) poll_alarm_ptr.setTimer(0);
    using_default_pwd = 0;
    delete reply;
}

// The record and actions the shared password steps work with.
class RlqClient::Passwords : public PasswordSteps {
public:
    explicit Passwords(RlqClient& link) : link_(link) {}
    // Hands out pointers into the record, so the shared steps change it in place. They are valid
    // only while connection_record is set.
    Fields fields() override {
        RlqConnectionRecord* r = link_.connection_record;
        return Fields{&r->authtok, &r->unreadable_authtok, &r->password_changes, &r->mtms, &r->pwdList[0],
                      r->ignore_password_changes};
    }
    KelConnectionState state() override { return *link_.connection_state; }
    // Goes through the link's own method, so password steps get the same logging, sticky check and
    // announcement as other changes.
    void changeState(KelConnectionState state) override { link_.rlqConnectionStateChanged(state, nullptr); }
    void enterImplLimits() override { link_.enterImplLimits(); }
    void sendSetPWD(uint32_t version, uint32_t kind, const std::string& old_pwd, const std::string& new_pwd) override {
        link_.sendSetPWDRequest(version, kind, old_pwd, new_pwd);
    }
    // Under the record's own vport, which the reset skips.
    void resetSameMachine(const std::string& password) override {
        RlqConnectionRecord* r = link_.connection_record;
        HsMain::resetSameMtmsUnAuthConnections(r->mtms, r->vport, ZK_RLD_CLIENT, password);
    }
    // Nothing is shared unless a last-updated password record is found for this machine. The
    // current time goes along as the update stamp, and the record's own vport is passed too.
    void shareNewPassword() override {
        RlqConnectionRecord* r = link_.connection_record;
        if (HsMain::getRlqRecLastUpdAuthtok(r->mtms) != nullptr)
            HsMain::updateSameRlqMtmsAuthtoks(r->authtok, getMilliSecSinceEpoch(), r->mtms, r->vport);
    }
    void note(PasswordNote which) override {
        switch (which) {
        case PasswordNote::RESET_TO_CONFIGURED:
            __VTrace("rlq auth reset pwd to non-default pwd");
            break;
        case PasswordNote::USING_CURRENT:
            __VTrace("Need to set RLQ password using Current PWD");
            break;
        case PasswordNote::USING_DOMAIN:
            __VTrace("Need to set RLQ password using Domain PWD");
            break;
        case PasswordNote::USING_DEFAULT:
            __VTrace("Need to set RLQ password using Default PWD");
            break;
        case PasswordNote::PLATFORM_CHANGED:
            __VTrace("change platform pwd");
            break;
        case PasswordNote::GENERAL_CHANGED:
            __VTrace("change OBX general pwd");
            break;
        case PasswordNote::ADMIN_CHANGED:
            __VTrace("change OBX admin pwd");
            break;
        case PasswordNote::NO_NEW_PASSWORD:
            __VTrace("change password request holds no new password, authtok unchanged");
            break;
        default:
            break;
        }
    }

private:
    // A plain reference: the object is made on the stack for a single call and must not outlive
    // the link.
    RlqClient& link_;
};

// The leading :: in the call below picks the shared function; without it the name would resolve to
// this method.
void RlqClient::applyPasswordRules() {
    Passwords steps(*this);
    ::applyPasswordRules(steps, client_manager, using_default_pwd == 1);
}

void RlqClient::processImplLimitsResponse(Message* reply) {
    uint16_t status = reply->rlqGetErrorCode();
    int length = reply->rlqGetActualPayloadLength();
    // Status is tested before length, so a short error reply is reported with its code and not as
    // truncated.
    if (status != 0)
        failHandshake(reply, "Interface implementation limits request received an \t\t\t\t      error response",
                      CONNFAIL_IMPL_LIMITS_INTERNAL_ERROR, CONNFAILCAT_KEL_HEADER_BADRC, status);
    // The buffer count sits in bytes 6 and 7, so 8 bytes are the least that can hold it; a reply
    // of 7 fails.
    if (length < 8)
        failHandshake(reply, "Interface implementation limits request received \t\t\t\t\t  a truncated response",
                      CONNFAIL_IMPL_LIMITS_INTERNAL_ERROR, CONNFAILCAT_INVALID_MESSAGE_LENGTH,
                      static_cast<uint32_t>(length));
    rlq_session_state.up_buffers = payload16(reply, 6, length);
    __VTrace("Number of RLD buffers is %d", rlq_session_state.up_buffers);
    delete reply;
    rlqConnectionStateChanged(LINE_UP, nullptr);
    // The handshake is over, so its deadline goes. From here a silent device is noticed through
    // the poll alarm.
    kill_alarm_ptr.resetTimer();
}

void RlqClient::processChangePasswordResponse(Message* reply, Message* request) {
    Passwords steps(*this);
    applyChangePasswordReply(steps, client_manager, reply, request);
}

// Takes both messages and frees them on every path. The request may be null, in which case the
// reply is handled as one to an ordinary poll.
void RlqClient::processRlqPollResponse(Message* reply, Message* request) {
    RlqConnectionRecord* record = connection_record;
    uint16_t status = reply->rlqGetErrorCode();
    if (request != nullptr && request->rlqIsPollDisconnectMessage()) {
        __VTrace("got a disconnect kvo response that was sent by ostrand");
        // Saved before the exception ends the link, because answerDisconnectRequest reads it
        // during the teardown to choose between success and failure.
        disconnect_response_rc = status;
        delete request;
        // The exception is how a completed disconnect leaves the read loop, so it carries zero
        // reason codes.
        failHandshake(reply, "Disconnect message response received", 0, 0, 0);
    }
    delete request;
    if (status == 0) {
        // Set to 0 rather than counted down: one good reply shows the device is alive and settles
        // all polls sent so far.
        outstanding_poll_requests = 0;
        // With a frequency of 12000 and a timeout of 3000 the next poll is due after 9000, or 90
        // seconds. The subtraction is done in signed 64 bits because the timeout may be the larger
        // value.
        poll_alarm_ptr.setTimer(timerLength(static_cast<long long>(record->polling_frequency) -
                                             static_cast<long long>(record->message_timeout)));
        __VTrace("RlqClient got a POLL response, client_id = %d", client_number);
        delete reply;
        updatePollFlags();
        return;
    }
    // A poll answered with an error is logged as a surveillance timeout, and the exception below
    // then ends the link.
    hs_log_surveillance_timeout(record->ipv4_address_from_hostname, record->mtms, std::string(), false);
    failHandshake(reply, "Poll request received an error response", CONNFAIL_POLL_BADRC, CONNFAILCAT_KEL_HEADER_BADRC,
                  status);
}
