// Traffic of a service-processor link: the outgoing queue under buffer
// credits, correlation of replies, receive dispatch, hypervisor sessions and
// the link's section of the state dump.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ClientManager.h"
#include "DeviceLinkRules.h"
#include "GlobalConfig.h"
#include "HsException.h"
#include "HsMain.h"
#include "KelClient.h"
#include "Message.h"
#include "hs_util.h"

// Moves messages between clients and one link, with ownership passing along with each pointer. A
// queued message stays in out_msgs until validateMessage picks it and charges a credit, then
// becomes current_msg, is written by sendNextMessage, and completeSend either frees it or keeps it
// in correlation_map under its token. An incoming message first updates the runtime state, then is
// routed as virtual serial, RPC, async or synchronous; a synchronous reply is matched by token to
// its kept request, whose credit and source client settle the rest. Targets from 0x8000 up need an
// open channel and an open session first, and the waiting message stays at the queue head while
// those are requested. updatePollFlags has to follow changes that may unblock the queue, because
// it picks the next message.
std::map<uint16_t, SessionConfigRecord> KelClient::session_config_map;

// Returns a copy, and a default record when nothing was configured for the id. The lookup uses
// find so that asking for an unknown id does not add an entry to the shared map.
SessionConfigRecord KelClient::getQUILSessionConfig(uint16_t session_id) {
    auto found = session_config_map.find(session_id);
    if (found == session_config_map.end()) return SessionConfigRecord();
    return found->second;
}

// The map is static, so a record set here applies to every link. It is read when a session open
// request is built, so a change does not touch sessions that are already open.
void KelClient::setQUILSessionConfig(uint16_t session_id, const SessionConfigRecord& config) {
    session_config_map[session_id] = config;
}

// Later session opens fall back to the default record until new configurations are set; open
// sessions keep their state.
void KelClient::clearQUILSessionConfig() { session_config_map.clear(); }

void KelClient::registerTorvenRPCClient(int client) {
    hs_trace("KZTQCLMD: -> ClientManager::registerTorvenRPCClient.");
    hs_trace("KZTVCLMD: torvenRPCClient registration from client_id = %d", client);
    // The last registration wins. Zero stands for no client, which sendToTorvenRPCClient tests
    // before sending.
    torven_rpc_client = client;
    hs_trace("KZTQCLMD: <- ClientManager::registerTorvenRPCClient.");
}

// Both the source and the opcode pair must match. A client that sends the same opcode pair as a
// handshake request is therefore not exempt from the credit in validateMessage.
bool KelClient::isOwnHandshakeRequest(const Message* msg) const {
    if (static_cast<int>(msg->getSourceClient()) != client_number) return false;
    return isHandshakePair(msg->kelGetTargetOpcodePair());
}

// Takes ownership of msg in every path and turns the message itself into the failure reply to its
// source. Source 0 and the link's own number have nobody to answer, so the message is just freed.
void KelClient::answerFailure(Message* msg, uint32_t rc, const char* missing_warning) {
    int source = static_cast<int>(msg->getSourceClient());
    if (source == 0 || source == client_number) {
        delete msg;
        return;
    }
    // The marker shows that sendMessage has not converted the message yet, so a failure can be
    // generated directly. A converted message needs its original request header recovered from the
    // KEL form first.
    if (startsWithHsMarker(msg))
        msg->genFailure(rc, HS_KEL_MAJOR, KEL_PASSTHROUGH_FAILURE);
    else
        msg->hsKelPassThroughFail(rc, msg->kelGetRequestHsHeaderFromKelMessage());
    try {
        client_manager.sendToClient(msg, client_number, source);
    } catch (ClientNotFoundException&) {
        // When the client is missing, the manager has not taken the message, so it is still freed
        // here.
        __VWarning("%s", missing_warning);
        delete msg;
    }
}

// Takes ownership of msg. A message that is refused, because the link is not up or its source has
// reached its queue limit, goes back as a failure before any conversion, so one client cannot fill
// the queue for the others.
void KelClient::sendMessage(Message* msg) {
    if (!isUpState(*connection_state)) {
        hs_trace("KZTVFLCF: KelClient::sendMessage Trying to send a passthrough message in an invalid state");
        answerFailure(msg, HS_INVALID_CONNECTION_STATE, "flushOutgoingMessages::Got Client Not Found Exception3!!");
        return;
    }
    if (sourceAtQueueBound(out_msgs, msg->getSourceClient())) {
        hs_trace("KZTVFLCF: KelClient::sendMessage client %u has the most it may queue here, client_id = %d",
                 msg->getSourceClient(), client_number);
        answerFailure(msg, HS_INVALID_CONNECTION_STATE, "flushOutgoingMessages::Got Client Not Found Exception3!!");
        return;
    }
    // Only messages in HS form are converted and given a token of this link; others are queued
    // with the header they came with. The token is what later pairs the reply with the request, so
    // one-way messages need none.
    if (startsWithHsMarker(msg)) {
        msg->kelConvertFromHsPassthroughRequest();
        if (msg->kelIsResponseExpected()) takeToken(msg);
    }
    // Writing starts at this offset, so a message must enter the queue with nothing counted as
    // sent.
    msg->bytes_written = 0;
    out_msgs.push_back(MessageInfo{msg});
    // Without this call an idle link would not ask for write readiness and the new message would
    // sit in the queue.
    updatePollFlags();
}

// More than a flag update: it may choose current_msg, which can charge a credit, start a channel
// or session open, or fail an expired message back to its client. Does nothing without a
// descriptor.
void KelClient::updatePollFlags() {
    if (fd < 0) return;
    // While connecting, the interface alone knows which direction it waits for, and no queued
    // message may be chosen yet.
    if (*connection_state == LINE_CONNECTING) {
        client_manager.setFdFlags(fd, interface.isBlockedOnRead(), interface.isBlockedOnWrite());
        return;
    }
    // A message already chosen is kept, since it has left the queue, holds its credit and may be
    // partly written. Write readiness is requested only when there is something to write.
    if (current_msg == nullptr) current_msg = validateMessage();
    client_manager.setFdFlags(fd, true, current_msg != nullptr, input_buffered);
}

void KelClient::returnKelCredit() {
    // The count stops at zero, so a reply whose request took no credit cannot push it below: 2 in
    // use becomes 1, and 0 stays 0.
    if (kel_session_state.up_buffers_in_use > 0) --kel_session_state.up_buffers_in_use;
    hs_trace("KZTVFCLT: KEL targeted request, decrementing buffer use count session[0x0000] = up[%d of %d]",
             kel_session_state.up_buffers_in_use, kel_session_state.up_buffers);
}

// Builds the request that opens the channel to the hypervisor. The caller has already charged the
// KEL credit. The link's own number is set as source so that a failure or a late reply is not sent
// to a client.
Message* KelClient::getKelToQUILOpenRequestMsg() {
    Message* msg = new Message();
    msg->kelHypervisorOpenInitialSessionRequest();
    takeToken(msg);
    msg->setSourceClient(static_cast<uint32_t>(client_number));
    msg->bytes_written = 0;
    return msg;
}

// Builds the open request for one session from its configuration, or from the default record if
// none was set. It charges no credit; validateMessage must have recorded the session as opening
// beforehand.
Message* KelClient::getQUILOpenSessionRequestMsg(uint16_t target) {
    SessionConfigRecord config = getQUILSessionConfig(target);
    // The cap keeps the count within 16 bits: 70000 capabilities are cut to 65520 (0xFFF0), where
    // a bare cast would wrap to 4464.
    uint16_t count = static_cast<uint16_t>(std::min<size_t>(config.capabilities.size(), 0xFFF0));
    hs_trace("KZTVFCLT: opensesreq[0x%x] up=0x%x dn=0x%x caplen=0d%d", target, config.up_buffers, config.down_buffers,
             static_cast<int>(count));
    Message* msg = new Message();
    msg->kelQUILOpenSessionRequest(target, config.up_buffers, config.down_buffers, count,
                                   config.capabilities.empty() ? nullptr : config.capabilities.data());
    takeToken(msg);
    msg->setSourceClient(static_cast<uint32_t>(client_number));
    msg->bytes_written = 0;
    hs_trace("KZTVFCLT: opening QUIL session 0x%04x for client %d", target, client_number);
    return msg;
}

// Picks the next message to write, or returns null if nothing may go now. Only the queue head is
// considered, so a head waiting for a credit or a session holds back everything behind it. The
// result may also be an open request made here, in which case the head stays queued.
// took_kel_credit reports a KEL credit charged for a queued message, so that the caller can undo
// it.
Message* KelClient::validateMessage(bool* took_kel_credit) {
    if (took_kel_credit != nullptr) *took_kel_credit = false;
    if (out_msgs.empty()) return nullptr;
    Message* msg = out_msgs.front().msg_ptr;
    // Expiry is tested only at the moment of choice; once a message is current_msg its timer is
    // not looked at again here.
    if (msg->getTimer().hasTimerExpired()) {
        hs_trace("KZTVFCLD:  cmd timer is EXPIRED.");
        hs_trace("KZTVFCLD: msg source=%d, msg target=%d", static_cast<int>(msg->getSourceClient()),
                 static_cast<int>(msg->getTargetClient()));
        out_msgs.pop_front();
        int source = static_cast<int>(msg->getSourceClient());
        if (source != 0 && source != client_number) {
            answerFailure(msg, HS_MSG_TIME_OUT, "validateMessage::Got Client Not Found Exception!!");
        } else {
            hs_trace("KZTVHCLD:   NOT sending error response!");
            delete msg;
        }
        // One expired message is dropped per call. The next head gets its turn at the following
        // call, not in this one.
        return nullptr;
    }
    uint16_t target = msg->kelGetTarget();
    // Bit 15 of the target separates the two kinds: 0x7FFF still goes to KEL and draws on the
    // link's own credits, while 0x8000 is the first hypervisor target and uses a session.
    if (target < 0x8000) {
        // Handshake requests, polls and one-way messages take no credit.
        if (msg->kelIsResponseExpected() && !isPlainPoll(msg) && !isOwnHandshakeRequest(msg)) {
            // With up_buffers at 2, two requests may await replies; the third stays at the head
            // until returnKelCredit brings the count down to 1.
            if (kel_session_state.up_buffers_in_use >= kel_session_state.up_buffers) {
                hs_trace("KZTVFCLT: waiting for a free KEL buffer, session[0x0000] = up[%d of %d]",
                         kel_session_state.up_buffers_in_use, kel_session_state.up_buffers);
                return nullptr;
            }
            ++kel_session_state.up_buffers_in_use;
            if (took_kel_credit != nullptr) *took_kel_credit = true;
            hs_trace("increament the kel buffere usage");
            hs_trace("KZTVFCLT: KEL targeted request, incrementing buffer use count session[0x0000] = up[%d of %d]",
                     kel_session_state.up_buffers_in_use, kel_session_state.up_buffers);
        }
    } else {
        switch (quil_communication_state) {
        case DOWN:
            // The channel open is itself a KEL request and occupies a KEL buffer. Its credit comes
            // back in processSynchResponse when the reply finds the kept request.
            if (kel_session_state.up_buffers_in_use >= kel_session_state.up_buffers) return nullptr;
            ++kel_session_state.up_buffers_in_use;
            // Set before the request is even written, so that further calls wait for the reply and
            // do not open the channel a second time.
            quil_communication_state = KEL_TO_QUIL_OPEN_IN_FLIGHT;
            return getKelToQUILOpenRequestMsg();
        case KEL_TO_QUIL_OPEN_IN_FLIGHT:
            return nullptr;
        case UP: {
            // Reached with the channel up. A session that is unknown, or known with no buffers and
            // no open under way, has to be opened first.
            auto session = session_map.find(target);
            if (session == session_map.end() ||
                (!session->second.is_open_request_in_flight && session->second.up_buffers == 0)) {
                SessionState opening;
                opening.session_open_timer.setTimer(static_cast<int>(connection_record->quil_session_open_timeout));
                opening.is_open_request_in_flight = true;
                // The record is stored before the request goes out: its in-flight flag stops a
                // second open for the same target, and its timer lets checkSessionTimers give up
                // on a reply that does not come.
                session_map[target] = opening;
                return getQUILOpenSessionRequestMsg(target);
            }
            SessionState& state = session->second;
            if (state.is_open_request_in_flight) return nullptr;
            // Session credits are counted apart from the KEL ones, and only for messages that will
            // get a reply, because the reply is what returns the credit.
            if (msg->kelIsResponseExpected()) {
                if (state.up_buffers_in_use >= state.up_buffers) return nullptr;
                ++state.up_buffers_in_use;
                hs_trace("KZTVFCLT: QUIL targeted request, incrementing buffer use count session[0x%04x] = up[%d of %d]",
                         target, state.up_buffers_in_use, state.up_buffers);
            }
            // This outgoing message acknowledges an async that keepAsyncCopy stored under the same
            // token, so the held copy has served its purpose.
            if (msg->kelIsKvoAckOfQUILAsync()) {
                uint32_t token = msg->kelGetCorrelationToken();
                auto copy = async_message_map.find(token);
                if (copy != async_message_map.end()) {
                    hs_trace("KZTVFCLT: found an KVO ack of a QUIL async message");
                    forgetAsyncCopy(copy);
                } else {
                    hs_trace("KZTVFCLT: KVO ack of a QUIL async message 0x%08x that is not held", token);
                }
            }
            break;
        }
        }
    }
    out_msgs.pop_front();
    msg->bytes_written = 0;
    return msg;
}

// Takes ownership of msg until its reply or a cleanup removes it. If the token is already in use,
// the older request is freed and replaced; the pointer comparison avoids freeing the message that
// is being stored.
void KelClient::keepRequest(uint32_t token, Message* msg) {
    auto found = correlation_map.find(token);
    if (found != correlation_map.end()) {
        if (found->second != msg) delete found->second;
        found->second = msg;
        return;
    }
    correlation_map[token] = msg;
}

// Writes the current message and as many queued ones as fit. Throws IoException after freeing the
// current message, so the caller must treat the link as lost.
void KelClient::sendNextMessage() {
    if (current_msg == nullptr) current_msg = validateMessage();
    if (current_msg == nullptr) {
        updatePollFlags();
        return;
    }
    // Recorded before writing, so flushOutput can tell that this pass has already had its write.
    last_write_pass = client_manager.fdPass();
    // Raw: the messages queued behind the current one go in the same call, up
    // to the call's size. The batch stops before a hypervisor target, whose
    // choice opens channels and sessions, and where no credit is free.
    struct Queue : SendQueue {
        KelClient& link;
        explicit Queue(KelClient& l) : link(l) {}
        Message* chooseNext(bool& took_credit) override {
            took_credit = false;
            // The target is checked before validateMessage is called, because for a hypervisor
            // target that call could change channel or session state. So only KEL credits have to
            // be undone in giveBack.
            if (link.out_msgs.empty() || link.out_msgs.front().msg_ptr->kelGetTarget() >= 0x8000) return nullptr;
            return link.validateMessage(&took_credit);
        }
        // Reverses a choice that was not written: the credit is returned and the message goes back
        // to the head, keeping its place in the order. It is charged again when it is next chosen.
        void giveBack(Message* msg, bool took_credit) override {
            if (took_credit && link.kel_session_state.up_buffers_in_use > 0) --link.kel_session_state.up_buffers_in_use;
            link.out_msgs.push_front(MessageInfo{msg});
        }
        void completed(Message* msg) override { link.completeSend(msg); }
    } queue(*this);
    WriteOutcome outcome;
    try {
        outcome = writeCurrentAndQueued(interface, current_msg, queue);
    } catch (IoException&) {
        hs_trace("KZTVFCLD: KelClient::sendMessage() IoException, client_id = %d", client_number);
        hs_trace("KZTVFCLD: KelClient moving to LINE_DOWN mode, client_id = %d", client_number);
        // The message has already left out_msgs and is not yet in correlation_map, so this is the
        // only place that can free it.
        if (current_msg != nullptr) {
            current_msg->kelLogMessage("KZTFCLD: IoException while writing this msg");
            delete current_msg;
            current_msg = nullptr;
        }
        throw;
    }
    if (outcome == WriteOutcome::NOTHING)
        hs_trace("KZTVFCLT: KelClient- write with bytes_written=0 on client %d", client_number);
    else if (outcome == WriteOutcome::PARTIAL)
        hs_trace("KZTVFCLT: KelClient: We got a partial write on client %d", client_number);
    // Chooses the next message, or drops the interest in writing once the queue has nothing that
    // may go.
    updatePollFlags();
}

// Takes ownership of a fully sent message. One that expects a reply is kept under its token for
// matching; the rest are freed.
void KelClient::completeSend(Message* done) {
    // The alarm runs from the moment the poll was sent, not from when it was queued, so time spent
    // waiting in the queue does not count against the reply.
    if (isPlainPoll(done)) poll_alarm_ptr.setTimer(static_cast<int>(connection_record->message_timeout));
    if (!done->kelIsResponseExpected()) {
        hs_trace("KZTVFCLT: KelClient: sent a message which does not expect a response for opcode: 0x%x\n",
                 done->kelGetTargetOpcodePair());
        delete done;
    } else {
        keepRequest(done->kelGetCorrelationToken(), done);
    }
}

void KelClient::flushOutput() {
    // What can go now was chosen when it was queued.
    if (fd < 0 || *connection_state == LINE_CONNECTING || last_write_pass == client_manager.fdPass()) return;
    // A null current_msg means the last choice found nothing that may go, so no new choice is
    // tried here.
    if (current_msg == nullptr) return;
    try {
        sendNextMessage();
    } catch (IoException&) {
        hs_trace("KZTVFCLD: KelClient::processMessages IoException client_id = %d", client_number);
        throw;
    }
}

// Takes ownership of msg: it goes to the registered handler, or is freed if there is none or it
// has gone away.
void KelClient::sendToEventHandler(Message* msg) {
    if (event_handler == 0) {
        hs_trace("KZTVFCLD: KelClient dropped an async message because there was no Event Handler, client_id = %d",
                 client_number);
        delete msg;
        return;
    }
    try {
        client_manager.sendToClient(msg, client_number, event_handler);
        hs_trace("KZTVFCLD: KelClient sent a Message to the Event Handler, client_id = %d", client_number);
    } catch (ClientNotFoundException&) {
        hs_trace("KZTVFCLD: KelClient dropped an async message because there was no Event Handler, client_id = %d",
                 client_number);
        delete msg;
    }
}

void KelClient::sendToTorvenRPCClient(Message* msg) {
    // The link's own number is refused as well, since the message would otherwise be sent back to
    // the link it came from.
    if (torven_rpc_client == 0 || torven_rpc_client == client_number) {
        hs_trace("KZTVFCLD: Could not send RPC async message to client %d", torven_rpc_client);
        delete msg;
        return;
    }
    try {
        client_manager.sendToClient(msg, client_number, torven_rpc_client);
        hs_trace("KZTVFCLD: KelClient sent a Message to torvenRPCClient, client_id = %d", client_number);
    } catch (ClientNotFoundException&) {
        hs_trace("KZTVFCLD: Could not send RPC async message to client %d", torven_rpc_client);
        delete msg;
    }
}

// Routes one received message. The tests run in order and the first match wins, so what is left
// for processSynchResponse is neither virtual serial, RPC nor async.
void KelClient::processResponseMessage(Message* msg) {
    hs_trace("KZTVFCLT: -> KelClient::processResponseMessage()");
    // Must come before any lookup in correlation_map: it can free the kept hypervisor requests,
    // and a request pointer fetched earlier would then dangle.
    validateQUILRuntimeState(msg);
    if (msg->kelIsVirtualSerial()) {
        auto kept = correlation_map.find(msg->kelGetCorrelationToken());
        if (kept != correlation_map.end()) {
            // The request ends here and does not pass through processPassThroughResponse, so its
            // credit has to be returned by hand.
            returnKelCredit();
            delete kept->second;
            correlation_map.erase(kept);
        }
        client_manager.processVirtualSerialResponse(msg, vport_number);
    } else if (msg->kelIsOutboundTorvenRPC()) {
        msg->hsKelPassThroughResponse(nullptr);
        msg->hsGetHdrPtr()->vport = vport_number;
        sendToTorvenRPCClient(msg);
    } else if (msg->kelIsQofAsync() && !msg->kelIsAsync()) {
        hs_trace("KZTVFCLT: KelClient received an QOF KEL async, client_id = %d", client_number);
        msg->hsKelPassThroughResponse(nullptr);
        msg->hsZkJnxAsync(vport_number);
        global_config.sendAsyncToLocalList(msg, HS_ZK_ADAPTER);
    } else if (msg->kelIsAsync() || msg->kelIsNormalAsync()) {
        hs_trace("KZTVFCLT: KelClient received a KEL async, client_id = %d", client_number);
        if (msg->kelGetTarget() >= 0x8000) {
            hs_trace("KZTVFCLT: Found a QUIL async message.");
            // Without an event handler no acknowledgement can come.
            if (event_handler != 0) keepAsyncCopy(msg->kelGetCorrelationToken(), msg);
        }
        msg->hsPassThroughResponse(nullptr, HS_ASYNC, ZK_KEL_ASYNC);
        msg->hsGetHdrPtr()->vport = vport_number;
        sendToEventHandler(msg);
    } else {
        processSynchResponse(msg);
    }
    hs_trace("KZTVFCLT: <- KelClient::processResponseMessage()");
}

// Stores a copy of a hypervisor async until its acknowledgement is sent. The original stays with
// the caller. Both the number of copies and their total size are limited, and the oldest go first.
void KelClient::keepAsyncCopy(uint32_t token, const Message* msg) {
    auto held = async_message_map.find(token);
    if (held != async_message_map.end()) {
        hs_trace("KZTVFCLD: We got a duplicate async.  This should NEVER happen.");
        // Removing the older copy first keeps async_bytes and async_order in step with the map;
        // overwriting the entry would leak the copy and count its size twice.
        forgetAsyncCopy(held);
    }
    Message* copy = new Message();
    copy->copyMessage(msg);
    size_t bytes = static_cast<size_t>(copy->header_len) + static_cast<size_t>(copy->payload_size);
    // The loop also ends when no copies are left, so a single message above the byte limit is
    // still kept, alone. For example, with 90 of 100 bytes held, a copy of 20 evicts the oldest
    // until at most 80 remain.
    while (!async_order.empty() &&
           (async_message_map.size() >= MAX_ASYNC_COPIES || async_bytes + bytes > MAX_ASYNC_COPY_BYTES)) {
        auto oldest = async_message_map.find(async_order.front());
        // A token without a map entry has nothing to free; dropping it lets the loop reach the
        // next one.
        if (oldest == async_message_map.end()) {
            async_order.pop_front();
            continue;
        }
        hs_trace("KZTVFCLD: KelClient dropped the unacknowledged async 0x%08x to keep a new one, client_id = %d",
                 async_order.front(), client_number);
        forgetAsyncCopy(oldest);
    }
    async_message_map[token] = copy;
    async_order.push_back(token);
    async_bytes += bytes;
}

// Keeps the three records of a copy consistent: byte total, order list and map. The size is read
// before the message is freed and must be computed as in keepAsyncCopy, or the total drifts. The
// iterator is invalid afterwards.
void KelClient::forgetAsyncCopy(std::map<uint32_t, Message*>::iterator copy) {
    Message* msg = copy->second;
    async_bytes -= static_cast<size_t>(msg->header_len) + static_cast<size_t>(msg->payload_size);
    async_order.remove(copy->first);
    delete msg;
    async_message_map.erase(copy);
}

// Empties everything at once, logging each message first if a description is given; null frees
// them silently.
void KelClient::forgetAllAsyncCopies(const char* log_description) {
    for (auto& held : async_message_map) {
        if (log_description != nullptr) held.second->logMessage(log_description, 512);
        delete held.second;
    }
    async_message_map.clear();
    async_order.clear();
    async_bytes = 0;
}

// Matches a reply to its kept request and hands both on. The link's own handshake, poll and open
// replies are consumed here, while others go to the client that asked. Each path that takes the
// request out of the map also becomes responsible for freeing it or passing it on.
void KelClient::processSynchResponse(Message* msg) {
    __VTrace("KelClient::processSyncResponse");
    uint32_t token = msg->kelGetCorrelationToken();
    Message* request = nullptr;
    auto kept = correlation_map.find(token);
    if (kept != correlation_map.end()) request = kept->second;
    // Only removes the map entry; the request pointer stays valid and owned by this method.
    auto takeRequest = [&]() {
        if (request != nullptr) correlation_map.erase(token);
    };
    bool own_request = request != nullptr && static_cast<int>(request->getSourceClient()) == client_number;
    uint32_t pair = msg->kelGetTargetOpcodePair();

    // A handshake reply steps the link only in the state that waits for it;
    // elsewhere it answers a client's pass-through or is dropped, so a client
    // or a late reply cannot move a link back into its handshake.
    KelConnectionState waiting;
    // The step lookup runs first because it supplies the awaited state that the next test
    // compares. For the limits reply the state alone is not enough: the request must also be the
    // link's own, as a client may ask for the same limits.
    if (handshakeReplyStep(pair, waiting) &&
        (*connection_state != waiting || (pair == KEL_GET_INTERFACE_IMPL_LIMITS && !own_request))) {
        takeRequest();
        if (request != nullptr && !own_request) {
            processPassThroughResponse(msg, request);
            return;
        }
        hs_trace("KZTVFCLD: KelClient dropped a reply 0x%x outside its handshake step, client_id = %d", pair,
                 client_number);
        delete request;
        delete msg;
        return;
    }
    if (pair == QUERY_SLP_OPCODE) {
        takeRequest();
        delete request;
        processSlpResponse(msg);
        return;
    }
    if (pair == KEL_GET_JNX_VERSION_OPCODE) {
        takeRequest();
        delete request;
        processJnxVersionResponse(msg);
        return;
    }
    if (pair == KEL_PLATFORM_PASSWORD) {
        takeRequest();
        delete request;
        processAuthenticationResponse(msg);
        return;
    }
    if (pair == KEL_GET_INTERFACE_IMPL_LIMITS) {
        takeRequest();
        delete request;
        processImplLimitsResponse(msg);
        return;
    }
    // Only the link's own poll, or one whose request is no longer held, is handled as a poll. A
    // client's request with this opcode falls through to the pass-through at the end.
    if (pair == KEL_SET_POLLING_FREQUENCY && (request == nullptr || own_request)) {
        takeRequest();
        processPollResponse(msg, request);
        return;
    }
    if (msg->kelIsChangePasswordCommand() && request != nullptr) {
        takeRequest();
        // The reply is examined while it is still in its received form. Both messages are still
        // owned here afterwards, and are then freed or passed to the client.
        processChangePasswordResponse(msg, request);
        if (own_request) {
            delete msg;
            delete request;
        } else {
            processPassThroughResponse(msg, request);
        }
        return;
    }
    uint16_t target = msg->kelGetTarget();
    if (msg->kelIsOpenSessionResponse() && target >= 0x8000) {
        takeRequest();
        uint16_t status = msg->kelGetErrorCode();
        // The fixed part is 6 bytes: up buffers at offset 0, down buffers at 2 and the flag count
        // at 4. The flags follow, so 4 flag bytes within the limit need a payload of at least 10.
        int length = actualPayloadLength(msg);
        bool opened = false;
        if (status != 0) {
            hs_trace("KZTVFCLT: QUIL Open Session to target 0x%04x failed with rc 0x%x", target, status);
        } else if (length <= 5) {
            hs_trace("KZTVFCLF: QUIL Open Session to target 0x%04x received a truncated response before flags, "
                     "expected length = 6, actual_payload_length = %d, on client = %d",
                     target, length, client_number);
        } else {
            uint16_t up = payload16(msg, 0, length);
            uint16_t down = payload16(msg, 2, length);
            uint16_t count = payload16(msg, 4, length);
            // The count comes from the reply, so the copy is capped at the size of the flags
            // array, and the length check uses the capped number.
            int stored = std::min<int>(count, KEL_MAX_SESSION_STATE_FLAG_LENGTH);
            if (length < 6 + stored) {
                hs_trace("KZTVFCLF: QUIL Open Session to target 0x%04x received a truncated response in flags, "
                         "expected length = %d, actual_payload_length = %d, on client = %d",
                         target, 6 + stored, length, client_number);
            } else {
                SessionState open;
                open.up_buffers = up;
                open.down_buffers = down;
                open.flag_length = count;
                if (stored > 0) memcpy(open.flags, msg->payload + 6, static_cast<size_t>(stored));
                // Replaces the whole opening record, including its in-flight flag and timer, so
                // messages waiting for this target can now be chosen.
                session_map[target] = open;
                hs_trace("KZTVFCLT: I see an kelIsOpenSessionResponse: tg=%04x, u=%d, d=%d\n", target, up, down);
                opened = true;
            }
        }
        if (!opened) {
            // The record goes first, then the waiting messages are failed. If they stayed queued,
            // the next choice would find no session and send the same open request again.
            session_map.erase(target);
            flushOutgoingMessages();
        }
        delete msg;
        delete request;
        updatePollFlags();
        return;
    }
    if (msg->kelIsHypervisorOpenInitialSessionResponse()) {
        // Only a kept channel open gives its credit back.
        if (request != nullptr) returnKelCredit();
        takeRequest();
        uint16_t status = msg->kelGetErrorCode();
        hs_trace("KZTVFCLT: 'kel open quil passthrough' response with rc = 0x%x", status);
        // Status 23 is accepted like 0, and the channel counts as up in both cases.
        if (status == 0 || status == 23) {
            quil_communication_state = UP;
        } else {
            quil_communication_state = DOWN;
            // Fails the messages that were waiting for the channel; left in the queue, they would
            // start another open at the next choice.
            flushOutgoingMessages();
        }
        delete msg;
        delete request;
        updatePollFlags();
        return;
    }
    // Without a kept request there is no client to send the reply to and no credit to return.
    if (request == nullptr) {
        delete msg;
        return;
    }
    takeRequest();
    processPassThroughResponse(msg, request);
}

// Returns the credit the request held and delivers the reply to the request's source. Frees the
// request, so it must already be out of correlation_map. The reply is freed too if its source is
// the link, zero or a missing client.
void KelClient::processPassThroughResponse(Message* reply, Message* request) {
    // The target of the request decides which count is lowered, matching how validateMessage
    // charged it. A session may have been closed in the meantime, and its credits went with it.
    uint16_t target = request->kelGetTarget();
    if (target < 0x8000) {
        returnKelCredit();
    } else {
        auto session = session_map.find(target);
        if (session != session_map.end()) {
            if (session->second.up_buffers_in_use > 0) --session->second.up_buffers_in_use;
            hs_trace("KZTVFCLT: QUIL targeted response, decrementing buffer use count session[0x%04x] = up[%d of %d]",
                     target, session->second.up_buffers_in_use, session->second.up_buffers);
        } else {
            __VWarning("KZTVFCLT: Received synch response from session that is not open!!!!");
        }
    }
    int source = static_cast<int>(request->getSourceClient());
    reply->hsKelPassThroughResponse(request);
    if (source == 0 || source == client_number) {
        delete reply;
    } else {
        try {
            client_manager.sendToClient(reply, client_number, source);
            hs_trace("KZTVFCLD: KelClient passed through a hs synch response, client_id = %d", client_number);
        } catch (ClientNotFoundException&) {
            hs_trace("KZTVFCLD: KelClient(id = %d) dropped a Message to a missing Client(id = %d).", client_number,
                     source);
            delete reply;
        }
    }
    delete request;
    // The returned credit may be just what the queue head was waiting for.
    updatePollFlags();
    __VTrace("KelClient::processResponseMessage() client_id = %d", client_number);
}

// Fails the queued messages of the client whose message is at the head, whatever their targets.
// With sources 5, 7, 5 in the queue, both messages of 5 are answered and that of 7 moves to the
// head. Nothing is flushed if the head belongs to the link itself.
void KelClient::flushOutgoingMessages() {
    hs_trace("KZTVFCLT: -> KelClient::flushOutgoingMessages()");
    if (out_msgs.empty()) {
        hs_trace("KZTVFCLD: KelClient::flushOutgoingMessages() - no msg to flush!");
        return;
    }
    Message* front = out_msgs.front().msg_ptr;
    int source = static_cast<int>(front->getSourceClient());
    if (source == client_number) {
        hs_trace("KZTVFCLD: KelClient::flushOutgoingMessages() - front msg is from KelClient");
        return;
    }
    // The messages are moved out of the queue before any is sent, so delivering a failure does not
    // happen in the middle of walking out_msgs.
    std::vector<Message*> flushed;
    flushed.push_back(front);
    out_msgs.pop_front();
    for (auto it = out_msgs.begin(); it != out_msgs.end();) {
        if (static_cast<int>(it->msg_ptr->getSourceClient()) == source) {
            flushed.push_back(it->msg_ptr);
            it = out_msgs.erase(it);
        } else {
            ++it;
        }
    }
    for (size_t i = 0; i < flushed.size(); ++i) {
        Message* msg = flushed[i];
        if (source == 0) {
            delete msg;
            continue;
        }
        // Only the first message gets the session error, as it was the one blocked at the head;
        // the others are told that they were flushed along with it.
        msg->hsKelPassThroughFail(i == 0 ? HS_INVALID_SESSION_STATE : HS_MESSAGE_QUEUE_FLUSHED,
                                  msg->kelGetRequestHsHeaderFromKelMessage());
        try {
            client_manager.sendToClient(msg, client_number, source);
        } catch (ClientNotFoundException&) {
            __VWarning(i == 0 ? "flushOutgoingMessages::Got Client Not Found Exception1!!"
                              : "flushOutgoingMessages::Got Client Not Found Exception2!!");
            delete msg;
        }
    }
}

void KelClient::checkSessionTimers(Timer& now) {
    // The scan starts over after each removal, because the erased iterator cannot be advanced and
    // the flush calls out to other clients. It ends, since each further round has removed one
    // session.
    bool erased = true;
    while (erased) {
        erased = false;
        for (auto it = session_map.begin(); it != session_map.end(); ++it) {
            if (!it->second.session_open_timer.hasTimerExpired(now)) continue;
            __VWarning("KelClient::checkTimers() Open session to sessionid[0x%x] has timed out.", it->first);
            session_map.erase(it);
            flushOutgoingMessages();
            erased = true;
            break;
        }
    }
}

// Looks for signs that the hypervisor has gone, either in a state report or in an error status,
// and cleans up if so. The message itself is neither changed nor freed.
void KelClient::validateQUILRuntimeState(Message* msg) {
    int length = actualPayloadLength(msg);
    if (msg->kelIsGetJnxState() && length > 5) {
        hs_trace("KZTVFCLT: validateQUILRuntimeState found getjnxstate");
        uint16_t word = payload16(msg, 0, length);
        // If either of the two top bits is set, the state bytes are not used: 0x8000 or 0x4000
        // leads here, 0x3FFF does not.
        if (word & 0xC000) {
            connection_record->jnx_power_state = JNX_POWER_STATE_UNKNOWN;
            connection_record->jnx_run_state = JNX_RUN_STATE_UNKNOWN;
            cleanupQUILState();
        } else {
            connection_record->jnx_power_state = static_cast<JNXPowerState>(msg->payload[2]);
            connection_record->jnx_run_state = static_cast<JNXRunState>(msg->payload[4]);
            // In any state but these two the hypervisor cannot serve sessions, so what is held for
            // it is discarded.
            if (msg->payload[4] != JNX_QUIL_FUNCTIONAL && msg->payload[4] != JNX_IPLING_QUIL_READY_FOR_KVO)
                cleanupQUILState();
        }
        return;
    }
    // Read as signed, so codes from 0x8000 up become negative and are ignored by the test for
    // positive values.
    int16_t status = static_cast<int16_t>(msg->kelGetErrorCode());
    if (msg->kelGetTarget() >= 0x8000 && status > 0) {
        if (status == 33 || status == 35) {
            hs_trace("KZTVFCLT: KelMessage error code says that QUIL is down. Cleaning up.");
            cleanupQUILState();
        } else {
            hs_trace("KZTVFCLD: WARNING!!! I see a command coming from QUIL with an invalid error code!!");
        }
    }
}

// Forgets everything tied to the running hypervisor: sessions with their credits, kept requests,
// async copies and virtual serial connections. Messages still in out_msgs stay there, and since
// the state is DOWN the next hypervisor message chosen opens the channel afresh.
void KelClient::cleanupQUILState() {
    hs_trace("KZTVFCLT: -> KelClient::cleanupQUILState");
    hs_trace("KZTVFCLT: cleanupQUILState **** QUIL is down ****");
    for (auto& session : session_map) hs_trace("KZTVFCLT: cleanupQUILState: freeing session 0x%x", session.first);
    session_map.clear();
    quil_communication_state = DOWN;
    for (auto it = correlation_map.begin(); it != correlation_map.end();) {
        // KEL requests stay, because their replies can still arrive and must return their credits.
        if (it->second->kelGetTarget() >= 0x8000) {
            hs_trace("KZTVFCLT: cleanupQUILState: removing KelMessage:");
            it->second->logMessage("KZTVFCLT: cleanupQUILState: removing KelMessage:", 512);
            delete it->second;
            it = correlation_map.erase(it);
        } else {
            ++it;
        }
    }
    forgetAllAsyncCopies("KZTVFCLT: cleanupQUILState: removing async QUIL msg which was not acked:");
    client_manager.cleanupVirtualSerialKelConnections(connection_record->stream_vport);
}

// Writes a readable snapshot to a stream that the caller opened and closes. Queue, kept requests
// and async copies are listed one by one, and an empty map is stated as such.
void KelClient::dumpState(FILE* out) {
    fprintf(out, "   ********* KelClient state:\n");
    fprintf(out, "                   jnx_name: %s\n", jnx_name.c_str());
    fprintf(out, "          is_virtual_serial: %d\n", is_virtual_serial ? 1 : 0);
    fprintf(out, "          torven_rpc_client: %d\n", torven_rpc_client);
    fprintf(out, "             kill_alarm_ptr: ");
    kill_alarm_ptr.logTimer(out);
    fprintf(out, "\n             poll_alarm_ptr: ");
    poll_alarm_ptr.logTimer(out);
    fprintf(out, "\n");
    fprintf(out, "  outstanding_poll_requests: %d\n", outstanding_poll_requests);
    fprintf(out, "              event_handler: %d\n", event_handler);
    fprintf(out, "                current_msg: %p\n", static_cast<void*>(current_msg));
    fprintf(out, "                next_cortok: 0x%x\n", next_available_correlation_token);
    fprintf(out, "   quil_communication_state: %d\n", static_cast<int>(quil_communication_state));
    fprintf(out, "***** out_msgs: %d (msg count)\n", static_cast<int>(out_msgs.size()));
    int index = 0;
    for (const MessageInfo& info : out_msgs) {
        fprintf(out, "out_msgs[%3d] ptr: %p\n", index++, static_cast<void*>(info.msg_ptr));
        dumpQueuedMessage(out, info.msg_ptr, "out_msgs");
    }
    // Printed separately because a chosen message is no longer in out_msgs.
    if (current_msg != nullptr) dumpQueuedMessage(out, current_msg, "current_msg");
    if (correlation_map.empty()) fprintf(out, "             correlation_map: EMPTY\n");
    for (auto& entry : correlation_map) {
        fprintf(out, "correlation_map[0x%4x]:\n", entry.first);
        dumpQueuedMessage(out, entry.second, "correlation_map");
    }
    if (async_message_map.empty()) fprintf(out, "           async_message_map: EMPTY\n");
    for (auto& entry : async_message_map) {
        fprintf(out, "async_message_map[0x%4x]:\n", entry.first);
        dumpQueuedMessage(out, entry.second, "async_message_map");
    }
    fprintf(out, "       session[0x0000] = up[%d of %d]\n", kel_session_state.up_buffers_in_use,
            kel_session_state.up_buffers);
    if (session_map.empty()) fprintf(out, "                 session_map: EMPTY\n");
    for (auto& entry : session_map) {
        const SessionState& s = entry.second;
        fprintf(out, "       session[0x%4x] = up[%d of %d] down[%d of %d]\n", entry.first, s.up_buffers_in_use,
                s.up_buffers, s.down_buffers_in_use, s.down_buffers);
        fprintf(out, "       session_open_timer= ");
        s.session_open_timer.logTimer(out);
        fprintf(out, "\n");
    }
}
