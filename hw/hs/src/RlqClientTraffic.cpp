// Traffic of a power-controller link: the outgoing queue under the
// controller's credits, correlation of replies, the receive dispatch of its
// asynchronous messages and the link's section of the state dump.
#include <algorithm>
#include <string>

#include "ClientManager.h"
#include "DeviceLinkRules.h"
#include "GlobalConfig.h"
#include "HsException.h"
#include "HsMain.h"
#include "Message.h"
#include "RegListRecord.h"
#include "RlqClient.h"
#include "hs_util.h"

namespace {

// The error-log bit of a type-1 async, read big-endian at payload offset 4
// only when the payload holds the whole word.
bool isErrorLogAsync(const Message* msg) {
    // The word sits in payload bytes 4 to 7, so at least 8 bytes are needed; a payload of 7
    // returns false before anything is read.
    if (!msg->rlqIsTypeOneAsync() || actualPayloadLength(msg) < 8) return false;
    const uint8_t* p = msg->payload + 4;
    // The first byte is the most significant: bytes 00 01 00 00 give 0x00010000 whatever the
    // host's byte order. The casts widen each byte before the shift, so a high first byte does not
    // overflow a signed int.
    uint32_t word = (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
                    (static_cast<uint32_t>(p[2]) << 8) | p[3];
    return (word & KEL_TYPE_1_PEL_ASYNC_MASK) != 0;
}

}  // namespace

// Both halves matter: a client may pass through a request with a handshake opcode, and that one
// must still pay a credit in validateMessage. Only a request whose source is this link's own
// number counts as its handshake.
bool RlqClient::isOwnHandshakeRequest(const Message* msg) const {
    return static_cast<int>(msg->getSourceClient()) == client_number && isHandshakePair(msg->rlqGetTargetOpcodePair());
}

// Takes over msg in every case. A request from source 0 or from the link itself has no client
// waiting for an answer, so it is just deleted; for others the same message object is turned into
// the failure reply and sent back.
void RlqClient::answerFailure(Message* msg, uint32_t rc, const char* missing_warning) {
    int source = static_cast<int>(msg->getSourceClient());
    if (source == 0 || source == client_number) {
        delete msg;
        return;
    }
    // A request refused before conversion still begins with the hs marker and is failed in place.
    // One that expired in the queue may already be in link form, so its original hs header has to
    // be fetched from the message first.
    if (startsWithHsMarker(msg))
        msg->genFailure(rc, HS_KEL_MAJOR, ZK_RLD_PASSTHROUGH_FAILURE);
    else
        msg->hsPassThroughFail(rc, msg->rlqGetRequestHsHeaderFromRlqMessage(), HS_KEL_MAJOR,
                               ZK_RLD_PASSTHROUGH_FAILURE);
    // When the client is gone the send throws and the message is still owned here, so it must be
    // deleted in the handler.
    try {
        client_manager.sendToClient(msg, client_number, source);
    } catch (ClientNotFoundException&) {
        __VWarning("%s", missing_warning);
        delete msg;
    }
}

// The caller gives msg up: it is either queued here or handed to answerFailure, which sends or
// deletes it. Callers must not touch it afterwards.
void RlqClient::sendMessage(Message* msg) {
    if (!isLinkUpState(*connection_state)) {
        __VWarning("Try to send a passthrough message in an invalid state");
        answerFailure(msg, HS_INVALID_CONNECTION_STATE, "RlqClient::sendMessage::Got Client Not Found Exception!!");
        return;
    }
    // The bound is counted per source, so one busy client cannot fill the queue for the others. It
    // is tested before the conversion below, while the request still has the form it arrived in.
    if (sourceAtQueueBound(out_msgs, msg->getSourceClient())) {
        __VTrace("RlqClient::sendMessage client %u has the most it may queue here, client_id = %d",
                 msg->getSourceClient(), client_number);
        answerFailure(msg, HS_INVALID_CONNECTION_STATE, "RlqClient::sendMessage::Got Client Not Found Exception!!");
        return;
    }
    // The response flag is asked only after the conversion has put the request into link form. A
    // token is taken just for requests that expect a reply, since the reply is matched to its
    // request by that token.
    if (startsWithHsMarker(msg)) {
        msg->rlqConvertFromHsPassthroughRequest();
        if (msg->rlqIsResponseExpected()) takeToken(msg);
    }
    msg->bytes_written = 0;
    out_msgs.push_back(MessageInfo{msg});
    updatePollFlags();
}

// Does more than set flags: once the link is past connecting it also picks the next message, which
// can take a credit, answer an expired request or shorten the queue.
void RlqClient::updatePollFlags() {
    if (fd < 0 || interface == nullptr) return;
    // While the connection is being set up no queued message may be chosen, so the interface alone
    // says which direction it waits for.
    if (*connection_state == LINE_CONNECTING) {
        client_manager.setFdFlags(fd, interface->isBlockedOnRead(), interface->isBlockedOnWrite());
        return;
    }
    // Write interest is requested only when a message is ready to go. With the credits used up
    // current_msg stays null, so the loop does not spin on a writable socket;
    // processRegularResponse calls this again once a credit is back.
    if (current_msg == nullptr) current_msg = validateMessage();
    client_manager.setFdFlags(fd, true, current_msg != nullptr, input_buffered);
}

// Removes and returns the head of the queue, or returns null when the queue is empty, the head has
// expired or no credit is left. A caller that may hand the message back passes took_credit, so
// that it knows whether a credit must be returned too.
Message* RlqClient::validateMessage(bool* took_credit) {
    if (took_credit != nullptr) *took_credit = false;
    if (out_msgs.empty()) return nullptr;
    Message* msg = out_msgs.front().msg_ptr;
    // Expiry is tested before the credit, so a request that is too late to send does not use one
    // up.
    if (msg->getTimer().hasTimerExpired()) {
        __VTrace("RlqClient::validateMessage cmd timer is EXPIRED.");
        __VTrace("validateMessage msg source=%d, msg target=%d", static_cast<int>(msg->getSourceClient()),
                 static_cast<int>(msg->getTargetClient()));
        // The entry leaves the queue first, because both branches below give the message away or
        // delete it and a queued pointer would dangle.
        out_msgs.pop_front();
        int source = static_cast<int>(msg->getSourceClient());
        if (source == 0 || source == client_number) {
            __VTrace("RlqClient::validateMessage() NOT sending error response!");
            delete msg;
        } else {
            answerFailure(msg, HS_MSG_TIME_OUT, "validateMessage::Got Client Not Found Exception!!");
        }
        return nullptr;
    }
    // Targets of 0x8000 and above take no credit; below it, handshake requests,
    // polls and one-way messages go free.
    if (msg->rlqGetTarget() < 0x8000 && msg->rlqIsResponseExpected() && !isPlainPoll(msg) &&
        !isOwnHandshakeRequest(msg)) {
        // With up_buffers at 2 and 2 in use, the test 2 >= 2 holds and the message stays at the
        // head. Order is kept, so messages behind it wait as well, even those that need no credit.
        if (rlq_session_state.up_buffers_in_use >= rlq_session_state.up_buffers) {
            __VTrace("RlqClient::validateMessage waiting for rlq buffer to free: clid = %d", client_number);
            return nullptr;
        }
        // The credit is held from this choice, not from the write, until processRegularResponse
        // gives it back with the reply or the write pass returns the message.
        ++rlq_session_state.up_buffers_in_use;
        if (took_credit != nullptr) *took_credit = true;
        hs_trace("KZTVFCLT: RLQ targeted request, incrementing buffer use count session[0x0000] = up[%d of %d]",
                 rlq_session_state.up_buffers_in_use, rlq_session_state.up_buffers);
    }
    out_msgs.pop_front();
    // Writing starts at the first byte, also for a message that was chosen earlier and put back.
    msg->bytes_written = 0;
    return msg;
}

// The map owns the requests it holds. A second request under a token replaces and frees the first;
// the pointer comparison keeps the same message from being freed when it is stored again.
void RlqClient::keepRequest(uint32_t token, Message* msg) {
    auto found = correlation_map.find(token);
    if (found != correlation_map.end()) {
        if (found->second != msg) delete found->second;
        found->second = msg;
        return;
    }
    correlation_map[token] = msg;
}

// Accepts the result of a failed find, for which erase would be undefined. The request is deleted
// before the erase, since the iterator is invalid afterwards.
void RlqClient::clearOutstandingRequest(std::map<uint32_t, Message*>::iterator entry) {
    if (entry == correlation_map.end()) return;
    delete entry->second;
    correlation_map.erase(entry);
}

// Raw: the messages queued behind the current one go in the same call, up to
// the call's size, as far as credits allow; no target has side effects here.
void RlqClient::sendNextMessage() {
    // updatePollFlags has often chosen the message already and taken its credit, so a new one is
    // chosen only when none is current.
    if (current_msg == nullptr) current_msg = validateMessage();
    if (current_msg == nullptr) {
        updatePollFlags();
        return;
    }
    // Noted before the write, so that flushOutput in the same pass sees that this link has had its
    // turn.
    last_write_pass = client_manager.fdPass();
    // Gives the shared write routine access to this link's queue: it can draw further messages,
    // return one it could not fit and report those fully written. The object lives only for this
    // call and holds a reference to the link.
    struct Queue : SendQueue {
        RlqClient& link;
        explicit Queue(RlqClient& l) : link(l) {}
        Message* chooseNext(bool& took_credit) override { return link.validateMessage(&took_credit); }
        // Undoes chooseNext exactly: with 3 credits in use, choosing makes it 4 and giving back
        // makes it 3 again. The message returns to the front, so the sending order does not
        // change.
        void giveBack(Message* msg, bool took_credit) override {
            if (took_credit && link.rlq_session_state.up_buffers_in_use > 0) --link.rlq_session_state.up_buffers_in_use;
            link.out_msgs.push_front(MessageInfo{msg});
        }
        void completed(Message* msg) override { link.completeSend(msg); }
    } queue(*this);
    try {
        writeCurrentAndQueued(*interface, current_msg, queue);
    } catch (IoException&) {
        __VTrace("RlqClient::sendMessage() IoException ");
        __VTrace("RlqClient moving to LINE_DOWN mode, client_id = %d", client_number);
        // The message being written cannot be resumed on a broken connection. The pointer is
        // cleared after the delete so that no later call writes freed memory, and the exception
        // goes on to the caller, which has to deal with the lost link.
        if (current_msg != nullptr) {
            current_msg->rlqLogMessage("RlqClient::sendNextMesasge: IoException while writing this msg");
            delete current_msg;
            current_msg = nullptr;
        }
        throw;
    }
    updatePollFlags();
}

// Decides who owns a message once it is written: one without a reply is deleted, any other is kept
// under its token until processSynchResponse finds it. A poll also starts the alarm that limits
// the wait for its reply.
void RlqClient::completeSend(Message* done) {
    if (isPlainPoll(done)) poll_alarm_ptr.setTimer(static_cast<int>(connection_record->message_timeout));
    if (!done->rlqIsResponseExpected())
        delete done;
    else
        keepRequest(done->rlqGetCorrelationToken(), done);
}

// Tries to write right away instead of waiting for the next poll event. If sendNextMessage already
// ran in this pass of the descriptor loop, the rest is left to the write interest that
// updatePollFlags set.
void RlqClient::flushOutput() {
    // What can go now was chosen when it was queued.
    if (fd < 0 || interface == nullptr || *connection_state == LINE_CONNECTING ||
        last_write_pass == client_manager.fdPass() || current_msg == nullptr)
        return;
    sendNextMessage();
}

// Takes over msg. An event_handler of 0 means none is registered; that case and a handler that has
// gone away both end at the delete below.
void RlqClient::sendToEventHandler(Message* msg) {
    if (event_handler != 0) {
        try {
            client_manager.sendToClient(msg, client_number, event_handler);
            __VTrace("RlqClient sent a Message to the Event Handler, \t\t\tclient_id = %d", client_number);
            return;
        } catch (ClientNotFoundException&) {
        }
    }
    __VTrace("RlqClient dropped an async message because \t\t\tthere was no Event Handler, client_id = %d",
             client_number);
    delete msg;
}

void RlqClient::sendToLocalRegistrations(Message* msg, uint32_t mask) {
    msg->hsZkRldAsync(vport_number);
    global_config.sendAsyncToLocalList(msg, mask);
}

// Hands each received message to exactly one path, which then owns it. The specific asyncs are
// tested before the general one, and whatever is not a normal async is treated as a reply and
// matched by token.
void RlqClient::processResponseMessage(Message* msg) {
    // There is no request whose header could be reused, hence the null, and the vport has to be
    // filled in by hand.
    auto toEventHandler = [this](Message* m) {
        m->hsPassThroughResponse(nullptr, HS_ASYNC, ZK_RLD_ASYNC);
        m->hsGetHdrPtr()->vport = vport_number;
        sendToEventHandler(m);
    };
    if (msg->isThisACKResponse()) {
        // The real reply follows under the same token; the request stays kept.
        __VTrace("Ignore RLD ACK resp from client_id = %d", client_number);
        delete msg;
    } else if (msg->rlqIsEventHandlerAsync()) {
        __VTrace("Received a RLD event handler async, client_id = %d", client_number);
        toEventHandler(msg);
    } else if (msg->rlqIsSwitchAsync()) {
        hs_trace("KZTVFCLT: ZkRldClient received a Tyr Switch async, client_id = %d", client_number);
        msg->hsKelPassThroughResponse(nullptr);
        sendToLocalRegistrations(msg, HS_ZK_SWITCH);
    } else if (msg->rlqIsPvbdAsync()) {
        hs_trace("KZTVFCLT: ZkRldClient received a RLD pvb async, client_id = %d", client_number);
        msg->hsKelPassThroughResponse(nullptr);
        sendToLocalRegistrations(msg, HS_ZK_RLD);
    } else if (msg->rlqIsFrameInfoDataChangeAsync()) {
        __VTrace("Received a RLD frame info data change  async, client_id = %d", client_number);
        toEventHandler(msg);
    } else if (!msg->rlqIsNormalAsync()) {
        processSynchResponse(msg);
    } else {
        __VTrace("Received a RLD async, client_id = %d", client_number);
        if (isErrorLogAsync(msg)) {
            __VTrace("Received a PEL async, client_id = %d", client_number);
            // An error-log async has two destinations and each takes over the message it gets. The
            // copy is made first, because toEventHandler rewrites the original and gives it away.
            Message* copy = new Message();
            copy->copyMessage(msg);
            copy->hsPassThroughResponse(nullptr, HS_ASYNC, ZK_RLD_ASYNC);
            sendToLocalRegistrations(copy, HS_ZK_RLD);
        }
        toEventHandler(msg);
    }
}

// Finds the kept request by token, then decides by the opcode pair and the link state whether the
// reply steps the handshake, answers a poll or goes back to a client. A token that matches nothing
// leaves request null.
void RlqClient::processSynchResponse(Message* msg) {
    auto kept = correlation_map.find(msg->rlqGetCorrelationToken());
    Message* request = kept != correlation_map.end() ? kept->second : nullptr;
    bool own_request = request != nullptr && static_cast<int>(request->getSourceClient()) == client_number;
    uint32_t pair = msg->rlqGetTargetOpcodePair();
    // A handshake reply steps the link only in the state that waits for it;
    // elsewhere it answers a client's pass-through or is dropped.
    KelConnectionState waiting;
    // The state in waiting is read only after handshakeReplyStep has returned true. An
    // interface-limits reply must also belong to the link's own request, even in the right state;
    // a client's goes on as a pass-through.
    if (handshakeReplyStep(pair, waiting) &&
        (*connection_state != waiting || (pair == KEL_GET_INTERFACE_IMPL_LIMITS && !own_request))) {
        // The entry goes before the request is used up: processRegularResponse and the delete
        // below both free it, and the map must not keep the pointer.
        if (request != nullptr) correlation_map.erase(kept);
        if (request != nullptr && !own_request) {
            processRegularResponse(msg, request);
            return;
        }
        __VTrace("RlqClient dropped a reply 0x%x outside its handshake step, client_id = %d", pair, client_number);
        delete request;
        delete msg;
        return;
    }
    // A handshake pair that gets here has arrived in its own state. These steps need only the
    // reply, so the kept request is freed first.
    switch (pair) {
    case QUERY_SLP_OPCODE:
        clearOutstandingRequest(kept);
        processRlqQuerySlpResponse(msg);
        return;
    case KEL_GET_JNX_VERSION_OPCODE:
        clearOutstandingRequest(kept);
        processRlqVersionResponse(msg);
        return;
    case KEL_PLATFORM_PASSWORD:
        clearOutstandingRequest(kept);
        processAuthenticationResponse(msg);
        return;
    case KEL_SET_POLLING_FREQUENCY:
        // A client's own poll pass-through is answered as any pass-through.
        if (request == nullptr || own_request) {
            // Only the entry is removed; the request itself is passed on with the reply and may be
            // null.
            if (request != nullptr) correlation_map.erase(kept);
            processRlqPollResponse(msg, request);
            return;
        }
        break;
    default:
        break;
    }
    // From here processRegularResponse owns both messages. The interface-limits reply of the
    // handshake also takes this way.
    if (request != nullptr) correlation_map.erase(kept);
    processRegularResponse(msg, request);
}

// Takes over reply and request. A reply without a request has no known receiver and is deleted.
void RlqClient::processRegularResponse(Message* reply, Message* request) {
    if (request == nullptr) {
        delete reply;
        return;
    }
    bool own_request = static_cast<int>(request->getSourceClient()) == client_number;
    // The link looks at a password change even when a client asked for it. Its own request ends
    // here, while a client's goes on below to be answered.
    if (reply->rlqIsChangePasswordCommand()) {
        processChangePasswordResponse(reply, request);
        if (own_request) {
            delete reply;
            delete request;
            return;
        }
    } else if (reply->rlqIsGetInterfaceImplementationLimits() && own_request) {
        delete request;
        processImplLimitsResponse(reply);
        return;
    }
    // The test uses the request's target, the side on which validateMessage counted: 0x7FFF gives
    // a credit back, 0x8000 does not. The check for more than zero keeps the count from going
    // negative.
    if (request->rlqGetTarget() < 0x8000) {
        if (rlq_session_state.up_buffers_in_use > 0) --rlq_session_state.up_buffers_in_use;
        hs_trace("KZTVFCLT: RLQ targeted request, decrementing buffer \t\tuse count session[0x0000] = up[%d of %d]",
                 rlq_session_state.up_buffers_in_use, rlq_session_state.up_buffers);
    }
    int source = static_cast<int>(request->getSourceClient());
    // The reply is built with the request's data, so the request has to live until the end of the
    // method.
    reply->hsPassThroughResponse(request, HS_KEL_MAJOR, ZK_RLD_PASSTHROUGH_RESPONSE);
    if (source == 0 || source == client_number) {
        delete reply;
    } else {
        try {
            client_manager.sendToClient(reply, client_number, source);
        } catch (ClientNotFoundException&) {
            __VTrace("RlqClient(id = %d) dropped a \t\t\t Message to a missing Client(id = %d).", client_number,
                     source);
            delete reply;
        }
    }
    delete request;
    // A message may be waiting at the head of the queue for the credit just freed; this call
    // chooses it and turns write interest on.
    updatePollFlags();
}

// Only prints and changes nothing. Queued messages and kept requests are listed separately, as a
// request moves from out_msgs to correlation_map once it is written; the one being written shows
// only as the current_msg pointer.
void RlqClient::dumpState(FILE* out) {
    fprintf(out, "   ********* RlqClient state:\n");
    fprintf(out, "                    rlq_name: %s\n", rlq_name.c_str());
    fprintf(out, "              kill_alarm_ptr:");
    kill_alarm_ptr.logTimer(out);
    fprintf(out, "\n              poll_alarm_ptr:");
    poll_alarm_ptr.logTimer(out);
    fprintf(out, "\n");
    fprintf(out, "   outstanding_poll_requests: %d\n", outstanding_poll_requests);
    fprintf(out, "               event_handler: %d\n", event_handler);
    fprintf(out, "                 current_msg: %p\n", static_cast<void*>(current_msg));
    fprintf(out, "                 next_cortok: 0x%x\n", next_available_correlation_token);
    fprintf(out, "              ***** out_msgs: %d (msg count)\n", static_cast<int>(out_msgs.size()));
    int index = 0;
    for (const MessageInfo& info : out_msgs) {
        fprintf(out, "          out_msgs[%3d] ptr: %p\n", index++, static_cast<void*>(info.msg_ptr));
        dumpQueuedMessage(out, info.msg_ptr, "out_msgs");
    }
    for (auto& entry : correlation_map) {
        fprintf(out, "    correlation_map[0x%4x]:", entry.first);
        dumpQueuedMessage(out, entry.second, "correlation_map");
    }
    fprintf(out, "       session[0x0000] = up[%d of %d]\n", rlq_session_state.up_buffers_in_use,
            rlq_session_state.up_buffers);
    fprintf(out, "           async_message_map: EMPTY\n");
    if (correlation_map.empty()) fprintf(out, "             correlation_map: EMPTY\n");
}
