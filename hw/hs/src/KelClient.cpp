// Life cycle and handshake of a service-processor link.
#include "KelClient.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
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

// takeToken hands out tokens from here upward, one per request.
constexpr uint32_t FIRST_CORRELATION_TOKEN = 0xCA000000;

}  // namespace

// One record serves two links, a command link and a stream link. connection_state points into that
// record at the field for this kind of link, so the record must stay alive as long as the link
// uses it.
KelClient::KelClient(ClientManager& manager, KelConnectionRecord* record, bool virtual_serial, GlobalConfig& config)
    : Client(KEL_CLIENT),
      interface(record, virtual_serial),
      client_manager(manager),
      global_config(config),
      kill_alarm_ptr(),
      poll_alarm_ptr(),
      connection_state(nullptr),
      outstanding_poll_requests(0),
      event_handler(0),
      current_msg(nullptr),
      next_available_correlation_token(FIRST_CORRELATION_TOKEN),
      quil_communication_state(DOWN),
      jnx_name(),
      is_virtual_serial(virtual_serial),
      connection_record(record),
      disconnect_request_msg(nullptr),
      disconnect_response_rc(-1),
      torven_rpc_client(0),
      using_default_pwd(0) {
    // No socket exists yet. openSocket relies on -1 to tell the first attempt from a repeated one.
    fd = -1;
    kel_session_state.up_buffers = 1;
    // The constructor writes the state directly: no announcement, and any sticky state is left.
    if (!is_virtual_serial) {
        connection_state = &record->connection_state;
        *connection_state = LINE_DOWN;
        vport_number = record->vport;
        // A new link object tries the other address.
        record->ip_record.resetCurrentIpAddr();
    } else {
        connection_state = &record->stream_connection_state;
        *connection_state = WAITING_FOR_CMD_SERVER_CONNECT;
        vport_number = record->stream_vport;
    }
    // Taken after the rotation above, so it names the address this link is going to try. The
    // address record keeps host order and this field network order, hence the conversion;
    // openSocket converts it back for the duplicate check.
    record->ipv4_address_from_hostname = htonl(record->ip_record.getCurrentIp());
}

KelClient::~KelClient() {
    // An exception that left a destructor would end the process. If the orderly shutdown breaks
    // off halfway, the lines below still free the messages it did not reach.
    try {
        destroyLink();
    } catch (...) {
    }
    for (auto& entry : correlation_map) delete entry.second;
    correlation_map.clear();
    delete current_msg;
    for (MessageInfo& info : out_msgs) delete info.msg_ptr;
    out_msgs.clear();
    forgetAllAsyncCopies(nullptr);
}

// Winds the link down in a fixed order: the held disconnect request first, then the messages still
// waiting, then the state change and the retry alarm, and the record last. The state change and
// the alarms need the record, so it can be let go only at the end.
void KelClient::destroyLink() {
    hs_trace("KZTVFCLT: -> KelClient::~KelClient()");
    KelConnectionRecord* record = connection_record;
    if (disconnect_request_msg != nullptr) {
        hs_trace("KZTVFCLF: Process disconnect cleanup");
        Message* request = disconnect_request_msg;
        // The member is cleared before the request is answered, so the link no longer refers to a
        // message that is about to be sent or deleted.
        disconnect_request_msg = nullptr;
        uint8_t minor = request->hsGetMinorOpcode();
        // The first payload byte tells the kinds of reset apart. A request without a payload
        // counts as kind 0.
        uint8_t kind = (request->payload != nullptr && request->payload_len >= 1) ? request->payload[0] : 0;
        if (request->hsGetMajorOpcode() != HS_KEL_MAJOR) {
            hs_trace("KZTVFCLF: disconnect request is not a KEL message");
            delete request;
        } else if (minor == KEL_TEMP_DISCONNECT_ALL_KELS_REQUEST) {
            // The main object answers the temporary disconnection of all links.
            hs_trace("KZTVFCLF: Process temporary disconnect");
            record->setLastDownReasonCodes(is_virtual_serial, CONNFAIL_USER_TEMP_DISCONNECT, CONNFAILCAT_INTERNAL, 0);
            kelConnectionStateChanged(TEMPORARILY_DISCONNECTED_STATE, nullptr);
        } else if (minor == KEL_RESET_CONNECTION_REQUEST) {
            int source = static_cast<int>(request->getSourceClient());
            if (kind == 1) {
                // A reset request stays with the client manager, which answers it.
                kelConnectionStateChanged(CONNECTION_RESET_STATE, nullptr);
            } else {
                // Kind 3 succeeds whatever the device said. Other kinds need a return code of 0
                // from the device.
                if (disconnect_response_rc == 0 || kind == 3) {
                    kelConnectionStateChanged(PERMANENTLY_DISCONNECTED_STATE, nullptr);
                    request->genResponse(HS_KEL_MAJOR, KEL_RESET_CONNECTION_RESPONSE);
                } else {
                    // A negative code means no reply was recorded: -1 from construction or -2 from
                    // sendDisconnect becomes HS_MSG_TIME_OUT. A device code such as 5 is passed on
                    // as 5.
                    uint32_t rc = disconnect_response_rc < 0 ? HS_MSG_TIME_OUT
                                                             : static_cast<uint32_t>(disconnect_response_rc);
                    request->genFailure(rc, HS_KEL_MAJOR, KEL_RESET_CONNECTION_FAILURE);
                }
                // With no sender, or this link itself as sender, there is no one to answer, so the
                // request ends here.
                if (source == 0 || source == client_number) {
                    delete request;
                } else {
                    try {
                        client_manager.sendToClient(request, client_number, source);
                    } catch (ClientNotFoundException&) {
                        // The message was not delivered, so it is still this link's to free.
                        delete request;
                    }
                }
            }
        } else {
            hs_trace("KZTVFCLF: request is not a disconnect message");
            delete request;
        }
    }

    for (auto& entry : correlation_map) {
        Message* msg = entry.second;
        // The entry is emptied before its message is handed on. Should answerFailure throw, the
        // destructor then deletes a null pointer and not a message that may already be gone.
        entry.second = nullptr;
        answerFailure(msg, HS_INVALID_CONNECTION_STATE, "~KelClient::Got Client Not Found Exception1!!");
    }
    correlation_map.clear();
    if (current_msg != nullptr) {
        Message* msg = current_msg;
        current_msg = nullptr;
        answerFailure(msg, HS_INVALID_CONNECTION_STATE, "~KelClient::Got Client Not Found Exception2!!");
    }
    while (!out_msgs.empty()) {
        Message* msg = out_msgs.front().msg_ptr;
        out_msgs.pop_front();
        answerFailure(msg, HS_INVALID_CONNECTION_STATE, "~KelClient::Got Client Not Found Exception2!!");
    }
    forgetAllAsyncCopies(nullptr);

    // Comes after the disconnected states set above. kelConnectionStateChanged drops a line-down
    // state that follows a sticky one, so such a state is not overwritten here.
    kelConnectionStateChanged(LINE_DOWN, nullptr);
    client_manager.cleanupVirtualSerialKelConnections(vport_number);

    if (is_virtual_serial) {
        // A stream link depends on its command link. With that one not up, the alarm stays off
        // until processImplLimitsResponse of a new command link sets it; with it up, the stream
        // link retries by itself.
        if (record->connection_state != LINE_UP) {
            hs_trace("KZTVFCLT: Resetting stream_alarm, wait for parent");
            record->stream_alarm.resetTimer();
        } else {
            record->stream_alarm.setTimer(RETRY_KEL_CONNECT_TIME_OUT);
            hs_trace("KZTVFCLT: Setting stream_alarm to retry in %.2f seconds", RETRY_KEL_CONNECT_TIME_OUT / 100.0);
        }
    } else {
        // Timers count hundredths of a second, which is why the trace below divides by 100 to show
        // seconds.
        record->alarm.setTimer(RETRY_KEL_CONNECT_TIME_OUT);
        hs_trace("KZTVFCLT: Setting alarm to retry in %.2f seconds", RETRY_KEL_CONNECT_TIME_OUT / 100.0);
    }
    // May free a record already taken off its list.
    connection_record = nullptr;
    HsMain::linkEnded(record, is_virtual_serial);
    hs_trace("KZTVFCLT: <- KelClient::~KelClient()");
}

bool KelClient::isUpState(KelConnectionState state) { return isLinkUpState(state); }

// Starts the connection and is called again by processMessages until it completes. It returns the
// descriptor both when connected and when the connect is still under way; a failure leaves as
// IoException after the state has been set.
int KelClient::openSocket() {
    hs_trace("KZTVFCLT: -> KelClient::openSocket()");
    KelConnectionRecord* record = connection_record;
    kelConnectionStateChanged(LINE_CONNECTING, nullptr);
    try {
        // The address is compared in host order. A non-zero result is the vport already using it,
        // and it travels as the detail code of the failure.
        uint32_t duplicate = HsMain::findDuplicateIPAddress(record->hostname, ntohl(record->ipv4_address_from_hostname));
        if (duplicate != 0) {
            hs_trace("KZTVHSMF: duplicate IP address as vport 0x%x", duplicate);
            throw IoException("Found duplicate IP address", CONNFAIL_DUPLICATE_IP_ADDRESS, CONNFAILCAT_VPORT, duplicate);
        }
        // Only the first attempt starts the clock. Later calls find fd set and keep the original
        // deadline, so a connect that never completes still ends. A timeout of 30 seconds gives
        // 3000 timer ticks.
        if (fd == -1) {
            kill_alarm_ptr.setTimer(static_cast<int>(record->connection_timeout_seconds * 100));
            hs_trace("KZTVFLCT: KelClient::openSocket timeoutms = %d",
                     static_cast<int>(record->connection_timeout_seconds * 1000));
        }
        fd = interface.connectFd();
        kill_alarm_ptr.resetTimer();
        hs_trace("KZTVFCLT: <- KelClient::openSocket()");
        return fd;
    } catch (EagainException&) {
        // The connect is still in progress. The descriptor is kept and the poll flags are
        // refreshed, so that the poll loop can bring control back to processMessages.
        fd = interface.getFd();
        hs_trace("KZTVFLCT: KelClient::openSocket EagainException, client_id = %d", client_number);
        hs_trace("KZTVFLCT: KelClient::openSocket EagainException, fd = %d", fd);
        updatePollFlags();
        return fd;
    } catch (IoException& e) {
        // The exception is passed along so that its reason codes reach the record together with
        // the new state.
        kelConnectionStateChanged(LINE_DOWN_CONNECT_REFUSED, &e);
        hs_trace("KZTVFCLD: KelClient::openSocket IoException, client_id = %d", client_number);
        kill_alarm_ptr.resetTimer();
        throw IoException(e.getErrorMessage(), e.getExternalReasonCode(), e.getInternalReasonCategory(),
                          e.getInternalReasonCode());
    }
}

void KelClient::processMessages(bool can_read, bool can_write) {
    hs_trace("KZTVFCLT: ->KelClient::processMessages(%d,%d) client = %d", can_read ? 1 : 0, can_write ? 1 : 0,
             client_number);
    // While connecting there are no frames to read. This turn only finishes the connect and queues
    // the first handshake request, and replies are handled in later turns.
    if (*connection_state == LINE_CONNECTING) {
        hs_trace("KZTVFCLT: KelClient::processMessages LINE_CONNECTING state client = %d", client_number);
        if (!interface.isConnected()) {
            hs_trace("KZTVFCLT: call back into openSocket() = %d", fd);
            openSocket();
        }
        if (interface.isConnected()) {
            // Slot 'U' makes the link ask for the identity first. processSlpResponse then goes on
            // to the version request, with which other slots start directly.
            if (!is_virtual_serial && connection_record->slot == 'U') {
                sendQuerySlpRequest();
                kelConnectionStateChanged(QUERY_SLP_PENDING, nullptr);
            } else {
                hs_trace("KZTVFCLT: KelClient::processMessages sendJnxVersionRequest");
                sendJnxVersionRequest();
                kelConnectionStateChanged(JNX_VERSION_PENDING, nullptr);
            }
            updatePollFlags();
        }
        return;
    }
    try {
        // Every whole frame at hand is served, up to the cap; the socket is
        // read once, and only when poll reported it readable.
        bool may_read = can_read;
        int served = 0;
        while (served < MAX_FRAMES_PER_TURN) {
            Message* msg = interface.receiveMessage(may_read);
            if (msg == nullptr) break;
            ++served;
            // Marks the frame as coming from this link before it is handled or passed on.
            msg->setSourceClient(static_cast<uint32_t>(client_number));
            processResponseMessage(msg);
        }
        // Set only when the loop stopped at the cap with bytes left over. Those bytes may hold a
        // whole frame that the socket will not announce again. If the loop ended because no frame
        // was complete, the rest has to wait for new data anyway.
        input_buffered = served == MAX_FRAMES_PER_TURN && interface.hasBufferedInput();
        sendNextMessage();
    } catch (IoException&) {
        hs_trace("KZTVFCLD: KelClient::processMessages IoException client_id = %d", client_number);
        throw;
    }
}

void KelClient::registrationRequest(RegType& reg, int source_client) {
    switch (reg.getRegType()) {
    case REG_VASK_EVENT_HANDLER:
        // There is one handler per link: a later registration replaces an earlier one, and
        // deregistration clears it whoever asks.
        event_handler = source_client;
        hs_trace("KZTVFCLF: KelClient registered an Event Handler, client_id = %d", source_client);
        return;
    case DEREG_VASK_EVENT_HANDLER:
        event_handler = 0;
        hs_trace("KZTVFCLF: KelClient deregistered an Event Handler, client_id = %d", source_client);
        return;
    default:
        hs_trace("KZTVFCLD: KelClient::registrationRequest() RegFailException unsupported type[%d], client_id = %d",
                 static_cast<int>(reg.getRegType()), source_client);
        throw RegFailException("KelClients do not support that registration type.");
    }
}

// Runs the link's deadlines. The kill alarm limits the connect, a handshake step or a disconnect,
// and the poll alarm drives surveillance once the link is authenticated. Both end the link by
// exception, so the session timers are not checked after a failure.
void KelClient::checkTimers(Timer& now) {
    KelConnectionRecord* record = connection_record;
    // The record holds hundredths of a second, while reason codes carry whole seconds: 1500
    // becomes 15.
    uint32_t message_seconds = record->message_timeout / 100;
    if (kill_alarm_ptr.hasTimerExpired(now)) {
        kill_alarm_ptr.resetTimer();
        uint16_t reason;
        uint32_t code;
        // The state in which the alarm went off decides the reason, so it has to be read before
        // anything changes it.
        killAlarmReason(*connection_state, message_seconds, record->connection_timeout_seconds, reason, code);
        record->setLastDownReasonCodes(is_virtual_serial, reason, CONNFAILCAT_TIMEOUT_SECONDS, code);
        __VTrace("KelClient::checkTimers() port down (kill alarm), client_id = %d", client_number);
        throw ClientDownException("This KelClient has died after receiving a kill alarm.");
    }
    if (poll_alarm_ptr.hasTimerExpired(now)) {
        __VTrace("KelClient::checkTimers() %d ms since poll timer expired with %d outstanding",
                 -poll_alarm_ptr.getMillisecondsUntilTimerExpires(), outstanding_poll_requests);
        // The poll alarm plays two parts. With a request outstanding, its expiry means the answer
        // is late and the link is down; with none, it is time to send the next request.
        if (outstanding_poll_requests > 0) {
            __VWarning("KelClient::checkTimers() port down (poll alarm), client_id = %d", client_number);
            hs_log_surveillance_timeout(record->ipv4_address_from_hostname, record->mtms, std::string(),
                                        is_virtual_serial);
            record->setLastDownReasonCodes(is_virtual_serial, CONNFAIL_POLL_TIMEOUT, CONNFAILCAT_TIMEOUT_SECONDS,
                                           message_seconds);
            kelConnectionStateChanged(LINE_DOWN_POLL_TIMEOUT, nullptr);
            poll_alarm_ptr.resetTimer();
            throw ClientDownException("This KelClient has died after receiving a surveillance failure.");
        }
        // From here the alarm measures the wait for the answer. processPollResponse sets it again
        // for the next round.
        poll_alarm_ptr.setTimer(static_cast<int>(record->message_timeout));
        sendPollRequest();
    }
    checkSessionTimers(now);
    updatePollFlags();
}

// Before a new disconnect request is kept, the one held is let go: a remove
// is answered as failed; a reset or a temporary disconnect belongs to its
// caller and is left alone.
void KelClient::releaseHeldDisconnect(const Message* replacement) {
    Message* pending = disconnect_request_msg;
    if (pending == nullptr || pending == replacement) return;
    disconnect_request_msg = nullptr;
    letGoOfDisconnect(pending, KEL_RESET_CONNECTION_REQUEST, KEL_RESET_CONNECTION_FAILURE, disconnect_response_rc, client_number, client_manager);
}

// The record pointer is null once destroyLink has handed the record back, hence the test.
void KelClient::touchOwnRecord() {
    if (connection_record != nullptr) HsMain::touchRecord(connection_record);
}

long KelClient::nextTimerSecond() const {
    // The front of the queue matters for timing only while no message is being sent.
    const Message* idle_front = current_msg == nullptr && !out_msgs.empty() ? out_msgs.front().msg_ptr : nullptr;
    long second = linkNextTimerSecond(kill_alarm_ptr, poll_alarm_ptr, idle_front);
    for (const auto& session : session_map) second = earlierSecond(second, session.second.session_open_timer);
    return second;
}

// Returns true when the link keeps the request, which destroyLink then settles. On false the
// request has not been stored and stays with the caller.
bool KelClient::sendDisconnect(Message* request) {
    hs_trace("KZTVFCLT: -> KelClient::sendDisconnect()");
    client_manager.touchTimers(client_number);  // the disconnect arms the kill alarm
    KelConnectionRecord* record = connection_record;
    uint8_t minor = request->hsGetMinorOpcode();
    uint8_t kind = (request->payload != nullptr && request->payload_len >= 1) ? request->payload[0] : 0;
    // A reset of kind 1 needs no exchange with the device. It is only held, and destroyLink marks
    // the state when the link ends.
    if (request->hsGetMajorOpcode() == HS_KEL_MAJOR && minor == KEL_RESET_CONNECTION_REQUEST && kind == 1) {
        // A remove still waiting for the device is this link's to answer; the reset takes its place.
        releaseHeldDisconnect(request);
        disconnect_request_msg = request;
        return true;
    }
    if (is_virtual_serial) {
        kelConnectionStateChanged(DISCONNECT_PENDING, nullptr);
        // A stream link sends no disconnect message. An alarm of zero lets the next checkTimers
        // call end it.
        kill_alarm_ptr.setTimer(0);
        return false;
    }
    if (*connection_state == DISCONNECT_PENDING) {
        hs_trace("KZTVFCLT: <- KelClient::sendDisconnect() - disconnect already in progress");
        return false;
    }
    if (!isUpState(*connection_state)) {
        hs_trace("KZTVFCLT: <- KelClient::sendDisconnect() - can't send disconnect message due to connection state");
        return false;
    }
    // The state changes before the message is queued, so a second disconnect meets the pending
    // test above and does not queue another.
    kelConnectionStateChanged(DISCONNECT_PENDING, nullptr);
    releaseHeldDisconnect(request);
    disconnect_request_msg = request;
    // Stays negative until processPollResponse stores the device's code. If the link ends first,
    // destroyLink reads it as a timeout.
    disconnect_response_rc = -2;
    // Surveillance stops here, so a late poll answer cannot end the link before the disconnect has
    // had its time.
    poll_alarm_ptr.resetTimer();
    Message* poll = new Message();
    // The disconnect travels as a polling message with a disconnect mode in place of CONNECTED.
    // The value is in seconds: a timeout of 1000 and a frequency of 6000 give 70.
    poll->kelSetPollingFrequency(static_cast<uint16_t>((record->message_timeout + record->polling_frequency) / 100),
                                 minor == KEL_TEMP_DISCONNECT_ALL_KELS_REQUEST ? TEMPORARILY_DISCONNECTED
                                                                               : PERMANENTLY_DISCONNECTED);
    takeToken(poll);
    poll->setSourceClient(static_cast<uint32_t>(client_number));
    // Goes ahead of the waiting messages, so a long queue does not use up the time allowed for the
    // disconnect.
    out_msgs.push_front(MessageInfo{poll});
    updatePollFlags();
    // Allows two message timeouts for the answer. The product is formed in 64 bits so that it
    // cannot overflow before timerLength takes it.
    kill_alarm_ptr.setTimer(timerLength(2LL * record->message_timeout));
    return true;
}

// The shared path for later state changes. It writes the surveillance log, decides whether the
// change is suppressed, stores reasons and state, tells the configuration about up and down
// crossings, and then announces the result. The early returns differ in how much they skip, so the
// order of the blocks matters.
void KelClient::kelConnectionStateChanged(KelConnectionState new_state, HsException* cause) {
    KelConnectionRecord* record = connection_record;
    KelConnectionState old_state = *connection_state;
    __VTrace("KelClient::kelConnectionStateChanged");
    __VTrace("Vport(0x%x): %s(0x%x) => %s(0x%x)", vport_number, convertConnStateToStr(old_state),
             static_cast<unsigned>(old_state), convertConnStateToStr(new_state), static_cast<unsigned>(new_state));
    // JNX_PASSWORD_CHANGE_PENDING may follow itself and is announced again.
    if (new_state == old_state && new_state != JNX_PASSWORD_CHANGE_PENDING) {
        __VTrace("KelClient::kelConnectionStateChanged - no change.");
        return;
    }

    // The two links of a record keep separate flags. The reference writes back to the record, so
    // the flag outlives this link object and covers the attempts of the next one.
    bool& failed_before = is_virtual_serial ? record->prev_connect_failed_stream : record->prev_connect_failed_cmd;
    if (new_state == LINE_DOWN) {
        if (old_state == LINE_CONNECTING || old_state == LINE_DOWN_CONNECT_REFUSED) {
            // Repeated failures are logged once. The flag is cleared when a later attempt reaches
            // authentication, after which a new failure is logged again.
            if (!failed_before)
                hs_log_surveillance_connect_failed(record->ipv4_address_from_hostname, record->mtms, std::string(),
                                                   is_virtual_serial);
            failed_before = true;
        } else {
            // The line went down from a state past connecting, so this is a lost connection and
            // not a failed attempt.
            hs_log_surveillance_kel_dropped(record->ipv4_address_from_hostname, record->mtms, std::string(),
                                            is_virtual_serial);
        }
    } else if (new_state == JNX_AUTHENTICATION_PENDING) {
        failed_before = false;
        hs_log_surveillance_connect_ok(record->ipv4_address_from_hostname, record->mtms, std::string(),
                                       is_virtual_serial);
    }

    // Returning here leaves both the state and the stored reasons as they were, so the follow-up
    // line-down does not hide why the link was stopped. The log entries above have been written by
    // then.
    if (isStickyState(old_state) && isLineDownRange(new_state)) {
        __VTrace("KelClient::kelConnectionStateChanged - suppressed.3");
        return;
    }
    __VTrace("KelClient - Process state change ...");
    if (cause != nullptr) record->setLastDownReasonCodes(is_virtual_serial, *cause);
    bool up_now = isUpState(new_state);
    bool up_before = isUpState(old_state);
    // Only crossings between up and not up are passed on. A move from one up state to another
    // changes nothing here.
    if (up_now && !up_before)
        global_config.localVportUp(static_cast<uint32_t>(client_number), vport_number, KEL_CLIENT, std::string());
    else if (up_before && !up_now)
        global_config.localVportDown(static_cast<uint32_t>(client_number), vport_number, KEL_CLIENT, std::string());
    *connection_state = new_state;
    HsMain::touchRecord(record);

    // The stream link's own state has been stored, but it is not announced while the command link
    // is marked as disconnected.
    if (is_virtual_serial && (record->connection_state == PERMANENTLY_DISCONNECTED_STATE ||
                              record->connection_state == TEMPORARILY_DISCONNECTED_STATE)) {
        __VTrace("KelClient::kelConnectionStateChanged - stream State change suppressed.4");
        return;
    }
    // A pending disconnect is an inner step. Listeners hear of the state that follows it.
    if (new_state == DISCONNECT_PENDING) {
        __VTrace("KelClient::kelConnectionStateChange suppressed.5");
        return;
    }
    Message* msg = new Message();
    msg->hsKelConnectionStateChangeAsync(record->vport);
    client_manager.buildKelDataResponse(msg, record);
    msg->hsKelConnectionStateChangeAsync(record->vport);
    client_manager.sendToCimClientDaemon(msg, static_cast<int>(vport_number));
}

// Handshake senders.

void KelClient::takeToken(Message* msg) {
    msg->kelSetCorrelationToken(next_available_correlation_token);
    ++next_available_correlation_token;
}

// Sends a request of the link itself ahead of queued traffic. With nothing being written it
// becomes the current message at once, otherwise it goes to the front of the queue behind the one
// in progress.
void KelClient::sendOwnRequest(Message* msg) {
    takeToken(msg);
    msg->setSourceClient(static_cast<uint32_t>(client_number));
    // Writing starts at the first byte of the frame.
    msg->bytes_written = 0;
    if (current_msg == nullptr)
        current_msg = msg;
    else
        out_msgs.push_front(MessageInfo{msg});
    // Each such request restarts the deadline, so the handshake gets one message timeout per step
    // and not one for the whole.
    kill_alarm_ptr.setTimer(static_cast<int>(connection_record->message_timeout));
    updatePollFlags();
}

void KelClient::sendQuerySlpRequest() {
    Message* msg = new Message();
    msg->kelQuerySlpRequest();
    sendOwnRequest(msg);
}

void KelClient::sendJnxVersionRequest() {
    Message* msg = new Message();
    msg->kelJnxVersionRequest(connection_record->management_type);
    sendOwnRequest(msg);
}

void KelClient::sendKelAuthenticationRequest(const uint8_t* password, uint16_t length) {
    // The padding is stripped first, because the stored default is plain text and would not match
    // the padded form. The flag is read again when the answer arrives.
    if (unpaddedText(password, length) == client_manager.getDefaultLocalPWD()) {
        using_default_pwd = 1;
        __VTrace("send KEL Authentication Request using default password");
    } else {
        using_default_pwd = 0;
    }
    Message* msg = new Message();
    msg->kelPlatformPasswordRequest(password, length);
    sendOwnRequest(msg);
}

void KelClient::sendPaddedAuthentication(const std::string& password, bool is_default) {
    int n;
    int p;
    std::string padded = padPassword(password, n, p);
    if (is_default)
        hs_trace("KZTVFCLT: Sending default authentication request token_len=%d, padded_len=%d, padlen=%d, zero=%d", n,
                 n + p, p, p % 4);
    else
        hs_trace("KZTVFCLT: Sending authentication request token_len=%d, padded_len=%d, padlen=%d, zero=%d", n, n + p,
                 p, p % 4);
    // n is the text length and p the padding, and the request carries both. A text of 10 with 2
    // bytes of padding is sent as 12.
    sendKelAuthenticationRequest(reinterpret_cast<const uint8_t*>(padded.data()), static_cast<uint16_t>(n + p));
}

void KelClient::sendKelInterfaceImplementationLimitsRequest() {
    Message* msg = new Message();
    msg->kelGetInterfaceImplementationLimits();
    sendOwnRequest(msg);
}

void KelClient::sendSetPWDRequest(uint32_t version, uint32_t kind, const std::string& old_pwd,
                                  const std::string& new_pwd) {
    Message* msg = new Message();
    msg->kelSetPWDRequest(version, kind, old_pwd, new_pwd);
    sendOwnRequest(msg);
}

// Unlike sendOwnRequest this leaves the kill alarm alone, as the poll alarm set in checkTimers
// watches the answer. The poll flags are not refreshed here either; checkTimers does that at its
// end.
void KelClient::sendPollRequest() {
    hs_trace("KZTVFCLD: KelClient::sendPollRequest()");
    KelConnectionRecord* record = connection_record;
    Message* msg = new Message();
    msg->kelSetPollingFrequency(static_cast<uint16_t>((record->message_timeout + record->polling_frequency) / 100),
                                CONNECTED);
    takeToken(msg);
    msg->setSourceClient(static_cast<uint32_t>(client_number));
    out_msgs.push_front(MessageInfo{msg});
    // Counted until an answer with status 0 clears it. If the count is above zero at the next poll
    // alarm, the link is given up.
    ++outstanding_poll_requests;
}

// Frees the reply and always throws, so callers need no return after it, switch cases do not run
// on, and the reply must not be used for the arguments of anything later.
void KelClient::failHandshake(Message* reply, const char* text, uint16_t reason, uint16_t category,
                              uint32_t code) {
    delete reply;
    throw IoException(text, reason, category, code);
}

void KelClient::enterImplLimits() {
    kelConnectionStateChanged(JNX_INTERFACE_IMPL_LIMITS_PENDING, nullptr);
    sendKelInterfaceImplementationLimitsRequest();
}

// Handshake replies.

bool KelClient::searchSameKel(Message* reply) {
    // Returns true only if another record already has this identity under the same management
    // type. Otherwise the identity is taken over into this record. A reply that cannot be parsed
    // counts as no duplicate and leaves the record unchanged.
    std::string mtms;
    char slot;
    if (!readSlpIdentity(reply, mtms, slot)) {
        hs_trace("KZTVFCLF: Query Slp response runs past its payload, no duplicate information on client = %d",
                 client_number);
        return false;
    }
    KelConnectionRecord* same = HsMain::getKelConnectionRecord(mtms, slot, connection_record->management_type);
    if (same == nullptr || same == connection_record) {
        connection_record->mtms = mtms;
        connection_record->slot = slot;
        return false;
    }
    return true;
}

void KelClient::processSlpResponse(Message* reply) {
    uint16_t status = reply->kelGetErrorCode();
    int length = reply->kelGetActualPayloadLength();
    // These codes, and a successful reply of 16 bytes or fewer, give no usable identity but do not
    // stop the handshake. It goes on to the version request without a duplicate check.
    if (status == 3 || status == 4 || status == 14 || (status == 0 && length <= 16)) {
        hs_trace("KZTVFCLF: Query Slp request received an error response rc = %d on client = %d", status,
                 client_number);
    } else if (status != 0) {
        failHandshake(reply, "Query Slp request received an error response: KEL is still initializing.",
                      CONNFAIL_IFCVERS_KEL_INITIALIZING, CONNFAILCAT_KEL_HEADER_BADRC, status);
    } else {
        hs_trace("KZTVFCLT: KelClient::processSynchResponse, Query Slp response");
        if (searchSameKel(reply)) {
            delete reply;
            // The state is set before the throw, so the record shows the link as permanently
            // disconnected by the time the object is torn down.
            kelConnectionStateChanged(PERMANENTLY_DISCONNECTED_STATE, nullptr);
            throw ClientDeleteException("KelClient find same kel delete current client");
        }
    }
    delete reply;
    hs_trace("KZTVFCLT: KelClient::processSynchResponse, sendJnxVersionRequest");
    hs_trace("name='%s' vport=%d", connection_record->hostname.c_str(), static_cast<int>(vport_number));
    sendJnxVersionRequest();
    kelConnectionStateChanged(JNX_VERSION_PENDING, nullptr);
}

// Checks the version reply, copies version and identity into the record, and moves on to
// authentication. A wrong family or type parks the link as incompatible, while an error status or
// a truncated identity ends it by exception.
void KelClient::processJnxVersionResponse(Message* reply) {
    KelConnectionRecord* record = connection_record;
    uint16_t status = reply->kelGetErrorCode();
    if (status != 0) {
        hs_trace("KZTVFCLF: Jnx version request received an error response rc = %d on client = %d", status,
                 client_number);
        switch (status) {
        case 1:
            failHandshake(reply, "Jnx version request received an error response: KEL is still initializing.",
                          CONNFAIL_IFCVERS_KEL_INITIALIZING, CONNFAILCAT_KEL_HEADER_BADRC, status);
        case 18:
            failHandshake(reply, "Jnx version request received an error response: Too many connections",
                          CONNFAIL_IFCVERS_MAX_KVOS_CONNECTED, CONNFAILCAT_KEL_HEADER_BADRC, status);
        case 30:
            failHandshake(reply, "Jnx version request received an error response: Connected KVO lacks Multi KVO support",
                          CONNFAIL_IFCVERS_CONNECTED_KVO_LACKS_MULTI_KVO_SUPPORT, CONNFAILCAT_KEL_HEADER_BADRC, status);
        case 37:
            failHandshake(reply, "Jnx version request received an error response: KVO already connected",
                          CONNFAIL_IFCVERS_ALREADY_CONNECTED, CONNFAILCAT_KEL_HEADER_BADRC, status);
        default:
            failHandshake(reply, "Jnx version request received an unknown error response",
                          CONNFAIL_IFCVERS_INTERNAL_ERROR, CONNFAILCAT_KEL_HEADER_BADRC, status);
        }
    }
    // The length claimed by the header may exceed what was allocated. Taking the smaller one keeps
    // the payload reads below inside the buffer.
    int length = std::min(reply->kelGetActualPayloadLength(), reply->payload_size);
    const uint8_t* p = reply->payload;
    // The length is tested first, so the payload bytes are not looked at in a short reply.
    if (length < 10 || p[0] != 'F' || p[1] != 2) {
        hs_trace("KZTVFCLF: Received an invalid JNX response on client = %d, expecting at least 10 bytes, "
                 "actual_payload_length = %d",
                 client_number, length);
        // A short reply is recorded with its length, any other with the offset of the byte that
        // did not match: 0 when the first is not 'F', 1 when it is and the second is not 2.
        if (length < 10)
            record->setLastDownReasonCodes(is_virtual_serial, CONNFAIL_IFCVERS_COMPATIBILITY,
                                           CONNFAILCAT_INVALID_MESSAGE_LENGTH, static_cast<uint32_t>(length));
        else
            record->setLastDownReasonCodes(is_virtual_serial, CONNFAIL_IFCVERS_COMPATIBILITY,
                                           CONNFAILCAT_INVALID_PARM_OFFSET, p[0] == 'F' ? 1 : 0);
        delete reply;
        kelConnectionStateChanged(INCOMPATIBLE_SERVER, nullptr);
        // This branch returns without throwing and without sending anything more. A running kill
        // alarm would end the link for want of an answer that nobody asked for.
        kill_alarm_ptr.resetTimer();
        return;
    }
    record->interface_family = 'F';
    record->kel_type = 2;
    record->kel_major_version = payload16(reply, 2, length);
    record->kel_minor_version = payload16(reply, 4, length);
    record->kel_role = p[7];
    VersionIdentity v = readVersionIdentity(reply, length);
    // The stage names the point where the reply broke off, and the cases before COMPLETE throw.
    // The code after the switch can therefore rely on a full identity and brand.
    switch (v.stage) {
    case VersionIdentity::BEFORE_SERIAL:
        hs_trace("KZTVFCLF: Jnx version request received a truncated response before serial number, expecting at "
                 "least %d bytes, actual_payload_length = %d, on client = %d",
                 v.needed, length, client_number);
        failHandshake(reply, "Jnx version request received a truncated response before serial number",
                      CONNFAIL_IFCVERS_COMPATIBILITY, CONNFAILCAT_INVALID_MESSAGE_LENGTH, static_cast<uint32_t>(length));
    case VersionIdentity::BEFORE_BRAND:
        hs_trace("KZTVFCLF: Jnx version request received a truncated response before brand, expecting at least %d "
                 "bytes, actual_payload_length = %d, on client = %d",
                 v.needed, length, client_number);
        failHandshake(reply, "Jnx version request received a truncated response before brand",
                      CONNFAIL_IFCVERS_COMPATIBILITY, CONNFAILCAT_INVALID_MESSAGE_LENGTH, static_cast<uint32_t>(length));
    case VersionIdentity::AT_BRAND:
        hs_trace("KZTVFCLF: Jnx version request received a truncated response at brand, expecting at least %d bytes, "
                 "actual_payload_length = %d, on client = %d",
                 v.needed, length, client_number);
        failHandshake(reply, "Jnx version request received a truncated response at brand",
                      CONNFAIL_IFCVERS_COMPATIBILITY, CONNFAILCAT_INVALID_MESSAGE_LENGTH, static_cast<uint32_t>(length));
    case VersionIdentity::COMPLETE:
        break;
    }
    const std::string& id = v.id;
    record->brand[0] = v.brand[0];
    record->brand[1] = v.brand[1];
    // A reply that ends at the brand has no counter.
    record->master_slave_counter = v.has_counter ? v.counter : 0;
    setIdString(id);
    hs_trace("KZTVFCLT: Received JNX version from client %d: %x,%x,%x,%s", client_number, record->kel_major_version,
             record->kel_minor_version, record->kel_role, id.c_str());
    hs_trace("KZTVFCLT: master_slave_counter = %d", record->master_slave_counter);
    setStatus(CLIENT_ACTIVE);

    // The stream link only compares identities and leaves the record's value alone. The command
    // link is the one that sets it, even when it differs from what was expected.
    if (is_virtual_serial) {
        if (id != record->mtms)
            __VError("mtms returned for the stream server (%s) differs from the one returned for the command server (%s)",
                     id.c_str(), record->mtms.c_str());
    } else {
        if (!record->mtms.empty() && record->mtms != id)
            __VWarning("mtms returned from system is different from the expected mtms.");
        record->mtms = id;
        if (client_manager.getVEVMode() != CLUSTER_MODE) {
            if (!record->mtms.empty()) {
                KelConnectionRecord* latest = HsMain::getKelRecLastUpdAuthtok(record->mtms);
                // Another record of the same machine may hold a more recent password. It is taken
                // over only if this record has never had an update of its own, which a timestamp
                // of 0 shows.
                if (latest != nullptr && latest != record && record->authtok_last_upd_timestamp == 0) {
                    record->authtok = latest->authtok;
                    record->unreadable_authtok.clear();
                }
            }
            HsMain::getInstance()->markKvoNetConfig();
        }
    }
    delete reply;
    // Sending only queues the request, so no answer can be handled before the state below is set.
    sendPaddedAuthentication(record->authtok, false);
    kelConnectionStateChanged(JNX_AUTHENTICATION_PENDING, nullptr);
}

// Decides what follows a login attempt: one retry with the default password, an end to the link,
// or the password steps that lead on to the implementation limits.
void KelClient::processAuthenticationResponse(Message* reply) {
    KelConnectionRecord* record = connection_record;
    uint16_t status = reply->kelGetErrorCode();
    bool cluster = client_manager.getVEVMode() == CLUSTER_MODE;
    std::string default_pwd = client_manager.getDefaultLocalPWD();
    // In cluster mode a rejected password is tried once more with the default. The flag prevents a
    // second round, since it is set by then, and the comparison avoids sending the same password
    // again. The state stays as it is during the retry.
    if (cluster && status == 38 && using_default_pwd == 0 && record->authtok != default_pwd) {
        delete reply;
        sendPaddedAuthentication(default_pwd, true);
        return;
    }
    if (status != 0) {
        hs_trace("KZTVFCLD: Authentication failed: rc = %d on client = %d", status, client_number);
        using_default_pwd = 0;
        // 0x203 stands for a disabled password and 38 for a wrong one. Other codes are recorded as
        // an internal error, with the original status kept beside the reason.
        uint16_t reason = status == 0x203 ? CONNFAIL_AUTH_PASSWORD_DISABLED
                          : status == 38  ? CONNFAIL_AUTH_BAD_PASSWORD
                                          : CONNFAIL_AUTH_INTERNAL_ERROR;
        record->setLastDownReasonCodes(is_virtual_serial, reason, CONNFAILCAT_KEL_HEADER_BADRC, status);
        kelConnectionStateChanged(JNX_AUTHENTICATION_FAILED, nullptr);
        failHandshake(reply, "Authentication failed badrc", reason, CONNFAILCAT_KEL_HEADER_BADRC, status);
    }
    int length = reply->kelGetActualPayloadLength();
    // An empty reply gives a mask of 0 here for the trace and is rejected below.
    uint8_t mask = (length > 0 && reply->payload != nullptr) ? reply->payload[0] : 0;
    hs_trace("KZTVFCLT: kvo-kel authentication response pwds to change 0x%x", mask);
    // The awaited answer is in. If the password steps below send another request, sendOwnRequest
    // arms the alarm again, so it has to be stopped before them.
    kill_alarm_ptr.resetTimer();
    if (length <= 0) {
        using_default_pwd = 0;
        failHandshake(reply, "Platform password request received a truncated response",
                      CONNFAIL_PASSWORD_PENDING_INTERNAL_ERROR, CONNFAILCAT_INVALID_MESSAGE_LENGTH, 0);
    }
    // The mask sits in the high byte of the field: 0x80 becomes 0x8000.
    record->password_changes = static_cast<uint16_t>(mask << 8);
    applyPasswordRules();
    // Surveillance starts with the next checkTimers call, on the command link only. A polling
    // frequency of 0 leaves it off.
    if (!is_virtual_serial && record->polling_frequency != 0) poll_alarm_ptr.setTimer(0);
    // Cleared only now, because applyPasswordRules still needs to know which password was
    // accepted.
    using_default_pwd = 0;
    delete reply;
}

// The record and actions the shared password steps work with.
class KelClient::Passwords : public PasswordSteps {
public:
    // Keeps just a reference to the link, so an object of this class must not outlive the call
    // that made it.
    explicit Passwords(KelClient& link) : link_(link) {}
    Fields fields() override {
        // The pointers lead straight into the shared record, so what the password steps change
        // takes effect there without being copied back.
        KelConnectionRecord* r = link_.connection_record;
        return Fields{&r->authtok, &r->unreadable_authtok, &r->password_changes, &r->mtms, &r->pwdList[0],
                      r->ignore_password_changes};
    }
    KelConnectionState state() override { return *link_.connection_state; }
    void changeState(KelConnectionState state) override { link_.kelConnectionStateChanged(state, nullptr); }
    void enterImplLimits() override { link_.enterImplLimits(); }
    void sendSetPWD(uint32_t version, uint32_t kind, const std::string& old_pwd, const std::string& new_pwd) override {
        link_.sendSetPWDRequest(version, kind, old_pwd, new_pwd);
    }
    // Under the command vport, which the reset skips.
    void resetSameMachine(const std::string& password) override {
        KelConnectionRecord* r = link_.connection_record;
        HsMain::resetSameMtmsUnAuthConnections(r->mtms, r->vport, KEL_CLIENT, password);
    }
    void shareNewPassword() override {
        KelConnectionRecord* r = link_.connection_record;
        // The password is passed to the machine's other records only if some record is known as
        // the last one updated.
        if (HsMain::getKelRecLastUpdAuthtok(r->mtms) != nullptr)
            HsMain::updateSameKelMtmsAuthtoks(r->authtok, getMilliSecSinceEpoch(), r->mtms, r->vport);
    }
    void note(PasswordNote which) override {
        // Read anew on each call, so the traces before and after a change show different values of
        // the same field.
        uint16_t changes = link_.connection_record->password_changes;
        switch (which) {
        case PasswordNote::RESET_TO_CONFIGURED:
            hs_trace("KZTVFCLT: kvo-kel auth reset pwd to non-default pwd");
            break;
        case PasswordNote::USING_CURRENT:
            hs_trace("KZTVFCLT: Need to set KEL password using Current PWD");
            break;
        case PasswordNote::USING_DOMAIN:
            hs_trace("KZTVFCLT: Need to set KEL password using Domain PWD");
            break;
        case PasswordNote::USING_DEFAULT:
            hs_trace("KZTVFCLT: Need to set KEL password using Default PWD");
            break;
        case PasswordNote::CHANGE_SUCCEEDED:
            hs_trace("KZTVFCLD: KelClient saw a SUCCESSFUL change password for client_id = %d", link_.client_number);
            hs_trace("KZTVFCLD: password_changes before = 0x%x", changes);
            break;
        case PasswordNote::NO_NEW_PASSWORD:
            hs_trace("KZTVFCLD: change password request holds no new password, authtok unchanged");
            break;
        case PasswordNote::CHANGES_LEFT:
            hs_trace("KZTVFCLD: password_changes after = 0x%x", changes);
            break;
        default:
            break;
        }
    }

private:
    KelClient& link_;
};

void KelClient::applyPasswordRules() {
    // The rules themselves are shared code, and this object supplies the link's side of them. A
    // login with the default password is reported to them only for the command link.
    Passwords steps(*this);
    ::applyPasswordRules(steps, client_manager, using_default_pwd == 1 && !is_virtual_serial);
}

// The last step of the handshake. It takes the buffer count from the reply and declares the link
// up.
void KelClient::processImplLimitsResponse(Message* reply) {
    uint16_t status = reply->kelGetErrorCode();
    int length = reply->kelGetActualPayloadLength();
    if (status != 0)
        failHandshake(reply, "Interface implementation limits request received an error response",
                      CONNFAIL_IMPL_LIMITS_INTERNAL_ERROR, CONNFAILCAT_KEL_HEADER_BADRC, status);
    // The buffer count is a 16-bit value at offset 6, so the reply needs at least 8 bytes.
    if (length < 8)
        failHandshake(reply, "Interface implementation limits request received a truncated response",
                      CONNFAIL_IMPL_LIMITS_INTERNAL_ERROR, CONNFAILCAT_INVALID_MESSAGE_LENGTH,
                      static_cast<uint32_t>(length));
    kel_session_state.up_buffers = payload16(reply, 6, length);
    hs_trace("KZTVFCLT: Number of KEL buffers is %d", kel_session_state.up_buffers);
    delete reply;
    kelConnectionStateChanged(LINE_UP, nullptr);
    // No handshake answer is awaited any more. From here on the poll alarm watches the command
    // link.
    kill_alarm_ptr.resetTimer();
    if (!is_virtual_serial) {
        // The stream link may start now that its command link is up. A timer of zero makes it due
        // at once.
        connection_record->stream_alarm.setTimer(0);
        HsMain::touchRecord(connection_record);
        hs_trace("KZTVFCLT: Setting stream_alarm to try to connect in 0 seconds");
    }
}

void KelClient::processChangePasswordResponse(Message* reply, Message* request) {
    hs_trace("KZTVFCLD: KelClient saw a change password response for client_id = %d", client_number);
    Passwords steps(*this);
    // The request goes along with the reply, because the new password has to be taken from what
    // was asked for.
    applyChangePasswordReply(steps, client_manager, reply, request);
}

void KelClient::processPollResponse(Message* reply, Message* request) {
    KelConnectionRecord* record = connection_record;
    uint16_t status = reply->kelGetErrorCode();
    // The answer to the message queued by sendDisconnect. Its status is stored before the throw,
    // so that destroyLink can turn it into success or failure for whoever asked. The exception is
    // the ordinary way out here, which is why its reason codes are 0.
    if (request != nullptr && request->kelIsPollDisconnectMessage()) {
        hs_trace("KZTVFCLT: got a disconnect kvo response that was sent by ostrand");
        disconnect_response_rc = status;
        delete request;
        failHandshake(reply, "Disconnect message response received", 0, 0, 0);
    }
    delete request;
    if (status == 0) {
        // One good answer clears the whole count, so the next poll alarm sends a request and does
        // not end the link.
        outstanding_poll_requests = 0;
        // The wait for an answer is taken off the interval. With a frequency of 6000 and a timeout
        // of 1000 the next request goes out after 5000, and its answer is due 1000 later, which
        // makes 6000 in all.
        poll_alarm_ptr.setTimer(timerLength(static_cast<long long>(record->polling_frequency) -
                                             static_cast<long long>(record->message_timeout)));
        hs_trace("KZTVFCLF: KelClient got a POLL response, client_id = %d", client_number);
        delete reply;
        return;
    }
    hs_trace("KZTVFCLF: Poll request received an error response rc = %d on client = %d", status, client_number);
    // A refused poll is logged like one that was never answered, and it ends the link as well, but
    // with the device's status as the detail code.
    hs_log_surveillance_timeout(record->ipv4_address_from_hostname, record->mtms, std::string(), is_virtual_serial);
    failHandshake(reply, "Poll request received an error response", CONNFAIL_POLL_BADRC, CONNFAILCAT_KEL_HEADER_BADRC,
                  status);
}
