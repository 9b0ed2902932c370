// Requests the client manager answers itself, its own registrations and the
// requests it queues for the main object.
#include <cstdio>
#include <cstring>

#include "ClientManager.h"
#include "HsCallLog.h"
#include "HsException.h"
#include "HsMain.h"
#include "KelClient.h"
#include "KelConnectionRecord.h"
#include "Message.h"
#include "RlqClient.h"
#include "RlqConnectionRecord.h"
#include "hs_util.h"

namespace {

// Compared for equality, not tested as a bit: sendIBSwitchAsync picks a registrant whose mask is
// 0x80000 and passes over one with 0x80001.
constexpr uint32_t IB_SWITCH_LISTENER_MASK = 0x80000;
// Hundredths of a second, the unit handed to the alarm: 2000 / 100.0 is logged as 20.00 seconds.
constexpr int RESET_RETRY_HUNDREDTHS = 2000;
// The HS length field is 16 bits.
constexpr uint32_t MAX_ANSWER_PAYLOAD = 0xFFFF;

// A word the request does not carry counts as 0: only payload_len bytes are the request's.
uint32_t payloadWord(const Message* msg, int index) {
    uint32_t value = 0;
    // First byte past the wanted word. For index 1 this is 8, so a 7-byte payload gives 0 and an
    // 8-byte one gives bytes 4 to 7.
    size_t end = 4 * static_cast<size_t>(index + 1);
    // The sign test must come before the cast: a negative payload_len turned into size_t would be
    // huge and would pass the length check.
    if (msg->payload == nullptr || msg->payload_len < 0 || static_cast<size_t>(msg->payload_len) < end) return 0;
    // memcpy reads the word at whatever alignment the payload has. The bytes are taken in host
    // order, without a swap.
    memcpy(&value, msg->payload + 4 * index, 4);
    return value;
}

// Sets the payload and payload_len but leaves the HS header alone, so callers frame the message
// afterwards and the header length then matches the new payload.
void setPayloadBytes(Message* msg, const void* bytes, uint32_t n) {
    msg->ensurePayloadAllocation(n);
    if (n > 0) memcpy(msg->payload, bytes, n);
    msg->payload_len = static_cast<int>(n);
}

// The query answers share one frame: begin-of-packet, HS_QUERY, the minor and
// the payload length in the header.
void queryAnswer(Message* msg, uint8_t minor) { msg->hsQueryVportResponse(minor); }

// The reason code replaces the request's payload before the frame is built, since the frame takes
// its length field from the payload.
void queryFailure(Message* msg, uint8_t minor, uint32_t rc) {
    setPayloadBytes(msg, &rc, sizeof rc);
    msg->hsQueryVportResponse(minor);
}

// Switch answers are full responses, not only a changed minor.
void ibAnswer(Message* msg, uint8_t minor, uint32_t word) {
    // The whole request is turned into the answer in place: a 4-byte payload, the type changed to
    // response and the request's trailer dropped. The header length is written by hand because
    // hsQueryVportResponse is not used here.
    setPayloadBytes(msg, &word, sizeof word);
    msg->setMessageType(HS_RESPONSE_MSG);
    msg->header_len = static_cast<int>(HS_HEADER_SIZE);
    msg->trailer_len = 0;
    HsHeader* h = msg->hsGetHdrPtr();
    h->minor = minor;
    h->length = sizeof word;
}

// The caller owns the copy until sendToClient returns. In this code a delivery that throws
// ClientNotFoundException leaves the message with the sender, who must delete or reuse it; after a
// normal return it must not be touched.
Message* copyOf(const Message* msg) {
    Message* copy = new Message();
    copy->copyMessage(msg);
    return copy;
}

// Without a main object the result is 0xFFFFFFFF, so localRegistrants then matches just those
// records registered under that value.
uint32_t ownServerAddress() {
    HsMain* main_object = HsMain::s_hs_main_singleton_ptr;
    return main_object != nullptr ? main_object->getGlobalConfig().getLocalIpAddress() : 0xFFFFFFFF;
}

// 0x6 against 0x3 shares bit 0x2 and matches. A wanted mask of 0 matches no record.
bool sharesBit(uint32_t mask, uint32_t wanted) { return (mask & wanted) != 0; }
bool exactlyMask(uint32_t mask, uint32_t wanted) { return mask == wanted; }

}  // namespace

// Two steps are needed: the low bits of the vport index vport_table, which yields a client number,
// and that number counts only if client_map still holds it. A number left in the table after its
// client went is thus reported as no client.
bool ClientManager::hasClientAt(uint32_t vport) const {
    return client_map.find(vport_table[vport & ZK_LOCAL_MASK]) != client_map.end();
}

// Returns numbers rather than references into reg_list, so callers can deliver messages while
// walking the result even if a delivery changes the list. A client with two matching records is
// listed twice.
std::vector<int> ClientManager::localRegistrants(uint32_t local_address, bool (*wanted)(uint32_t, uint32_t),
                                                 uint32_t arg) const {
    std::vector<int> numbers;
    for (const RegListRecord& record : reg_list)
        if (record.hs_address == local_address && wanted(record.reg_mask, arg))
            numbers.push_back(static_cast<int>(record.client_id));
    return numbers;
}

// Takes over msg. The request is turned into its own answer and sent back to source, relayed to a
// peer console, or deleted, so the caller must not use it afterwards.
void ClientManager::hsRegistrationRequest(Message* msg, int source, uint32_t local_ip) {
    hs_trace("KZTVCLMD: ClientManager::hsRegistrationRequest from %d", source);
    int target = vport_table[msg->hsGetVport() & ZK_LOCAL_MASK];
    uint8_t minor = msg->hsGetMinorOpcode();
    const char* lost_answer = "hsRegistrationRequest::Got Client Not Found Exception2!!";
    switch (minor) {
    case REG_KEL_ASYNC_REQUEST:
    case REG_ZK_RLD_ASYNC_REQUEST: {
        // Both requests share this case and differ in their answer opcodes; the failure code is
        // picked up front because minor still holds the request's value.
        uint8_t failure = minor == REG_KEL_ASYNC_REQUEST ? REG_KEL_ASYNC_FAILURE : REG_ZK_RLD_ASYNC_FAILURE;
        try {
            RegType reg(REG_VASK_EVENT_HANDLER);
            sendRegistrationRequest(reg, source, target);
            // Relies on each response opcode being its request's opcode plus one. Renumbering
            // either pair would send the wrong minor.
            msg->hsRegisterResponse(static_cast<uint8_t>(minor + 1));
        } catch (ClientNotFoundException&) {
            __VWarning("hsRegistrationRequest::Got Client Not Found Exception1!!");
            // The two handlers tell the requester different things: HS_BAD_VPORT when no client
            // stands behind the vport, HS_INVALID_PACKET when the registration itself was refused.
            msg->hsRegisterFail(failure, HS_BAD_VPORT);
        } catch (RegFailException&) {
            __VWarning("hsRegistrationRequest::Got Registration Failed Exception!!");
            msg->hsRegisterFail(failure, HS_INVALID_PACKET);
        }
        break;
    }
    case REG_RPC_OUT_REQUEST:
        hs_trace("KZTVCLMD: ClientManager::hsRegistrationRequest \t\t\ttorven registration request");
        try {
            Client* link = getClientPtr(target);
            KelClient* kel = link->getClientType() == KEL_CLIENT ? dynamic_cast<KelClient*>(link) : nullptr;
            // A link of another type is treated like a missing one: the throw lands in the handler
            // below and the requester gets HS_BAD_VPORT.
            if (kel == nullptr) throw ClientNotFoundException("Incorrect client type.");
            kel->registerTorvenRPCClient(source);
            msg->hsRegisterResponse(REG_RPC_OUT_RESPONSE);
        } catch (ClientNotFoundException&) {
            __VWarning("hsRegistrationRequest::Got Client Not Found Exception1!!");
            msg->hsRegisterFail(REG_RPC_OUT_FAILURE, HS_BAD_VPORT);
        }
        break;
    case REG_CIM_CLIENTD_REQUEST:
        lost_answer = "hsRegistrationRequest::Got Client Not Found Exception!!";
        try {
            registerCimClientDaemon(source);
        } catch (ClientNotFoundException&) {
            // The requester is gone; its answer cannot be delivered either.
        }
        msg->hsRegisterResponse(REG_CIM_CLIENTD_RESPONSE);
        break;
    case REG_SEND_TO_CLIENT_REQUEST: {
        msg->header_len = static_cast<int>(HS_HEADER_SIZE);
        // Word 0 is the mask to match against the registrations, word 1 the address of the console
        // whose clients should receive the message. With a 4-byte payload the console reads as 0.
        uint32_t mask = payloadWord(msg, 0);
        uint32_t console = payloadWord(msg, 1);
        if (console == local_ip) {
            bool delivered = false;
            // Each registrant gets its own copy because msg is kept back to become the answer. If
            // no registration matches, the loop does not run, delivered stays false and the
            // requester gets REG_SEND_TO_CLIENT_FAILURE.
            for (int number : localRegistrants(local_ip, sharesBit, mask)) {
                Message* copy = copyOf(msg);
                try {
                    sendToClient(copy, 0, number);
                    delivered = true;
                } catch (ClientNotFoundException&) {
                    delete copy;
                    delivered = false;
                }
            }
            if (delivered) {
                msg->hsRegisterResponse(REG_SEND_TO_CLIENT_RESPONSE);
            } else {
                fprintf(stdout, "didnt find and correct ip address\n");
                fflush(stdout);
                msg->hsRegisterFail(REG_SEND_TO_CLIENT_FAILURE, HS_REG_INVALID_IP);
            }
            msg->setMessageType(HS_RESPONSE_MSG);
            break;
        }
        // A request from a peer names this console or none: relayed on, its
        // trailer would be replaced and the answer matched to another request.
        auto from = client_map.find(source);
        if (from != client_map.end() && isPeerLinkType(from->second->getClientType())) {
            msg->hsRegisterFail(REG_SEND_TO_CLIENT_FAILURE, HS_REG_INVALID_IP);
            msg->setMessageType(HS_RESPONSE_MSG);
            break;
        }
        // 0 stands for "no peer found". It is also the source number passed for messages the
        // manager sends on its own behalf, so it cannot name a link here.
        int peer = 0;
        for (auto& entry : client_map) {
            ClientType type = entry.second->getClientType();
            // The first peer link with the wanted address wins, whichever of the two peer types it
            // has.
            if ((type == ZK_QRV_PEER || type == ZK_KVO_PEER) && entry.second->getIPAddress() == console) {
                peer = entry.first;
                break;
            }
        }
        if (peer != 0) {
            // The other console delivers it and answers through the same link.
            msg->setMessageType(HS_REQUEST_MSG);
            try {
                // The requester's number goes along as the source, where answers built here are
                // sent with source 0.
                sendToClient(msg, source, peer);
            } catch (ClientNotFoundException&) {
                delete msg;
            }
            // This must return rather than break: msg now belongs to the peer link or has been
            // deleted, and the shared send at the end would use it again.
            return;
        }
        msg->hsRegisterFail(REG_SEND_TO_CLIENT_FAILURE, HS_REG_INVALID_IP);
        break;
    }
    default:
        hs_trace("KZTVCLMD: ClientManager::hsRegistrationRequest \t\t\tinvalid reg_class.");
        // An unknown minor gets no answer at all, not even a failure.
        delete msg;
        return;
    }
    // Cases that leave the switch with break have already turned msg into a response or a failure,
    // so one send serves them. If the requester has gone meanwhile, the answer is dropped.
    try {
        sendToClient(msg, 0, source);
    } catch (ClientNotFoundException&) {
        __VWarning("%s", lost_answer);
        delete msg;
    }
}

// Throws before touching the set, so a number without a client is not added. It may still go stale
// later, which is why sendToCimClientDaemon handles a missing client.
void ClientManager::registerCimClientDaemon(int client_number) {
    if (client_map.find(client_number) == client_map.end())
        throw ClientNotFoundException("There is no Client with the given number");
    hs_trace("KZTVCLMD: CimClientDaemon registration from client_id = %d", client_number);
    cim_client_daemon_set.insert(client_number);
}

// Takes over msg and gives each registered daemon its own copy. One daemon that cannot be reached
// is logged and does not stop delivery to the rest.
void ClientManager::sendToCimClientDaemon(Message* msg, int source) {
    hsLogCall("ClientManager::sendToCimClientDaemon", {source}, std::string(), msg);
    __VInPrint("ClientManager::sendToCimClientDaemon from vport[%d]", source);
    // A delivery may delete any daemon: walk a snapshot and skip those gone.
    std::vector<int> daemons(cim_client_daemon_set.begin(), cim_client_daemon_set.end());
    for (int daemon : daemons) {
        if (cim_client_daemon_set.count(daemon) == 0) continue;
        Message* copy = copyOf(msg);
        __VTrace("Sending to %d", daemon);
        try {
            sendToClient(copy, source, daemon);
        } catch (ClientNotFoundException&) {
            __VError("sending to %d failed", daemon);
            delete copy;
        }
    }
    // Just copies were handed out, so the original ends here even when no daemon is registered.
    delete msg;
    __VOutPrint("ClientManager::sendToCimClientDaemon()");
}

// Announces a state to the daemons and also stores it in the record, where it stays after the
// call. A caller that wants to announce without changing the record must save the old state and
// put it back.
void ClientManager::sendKelSCAsyncToCIM(KelConnectionRecord* record, KelConnectionState state) {
    __VInPrint("KZTVCLMT: ClientManager::sendKelSCAsyncToCIM");
    HsMain::touchRecord(record);
    record->connection_state = state;
    Message* msg = new Message();
    // buildKelDataResponse reads the minor opcode from the message header, so the new message is
    // framed once before that call.
    msg->hsKelConnectionStateChangeAsync(record->vport);
    buildKelDataResponse(msg, record);
    // buildKelDataResponse leaves the message framed as a query answer. Framing it again turns it
    // back into a state change, now with the record's data as payload; without this the daemons
    // would receive a query response.
    msg->hsKelConnectionStateChangeAsync(record->vport);
    sendToCimClientDaemon(msg, 0);
    __VOutPrint("KZTVCLMT: ClientManager::sendKelSCAsyncToCIM");
}

// Counterpart for Rlq records, with the same lasting change to connection_state and the same need
// to frame twice, as buildRlqDataResponse also ends with a query answer's frame.
void ClientManager::sendRldSCAsyncToCIM(RlqConnectionRecord* record, KelConnectionState state) {
    __VInPrint("ClientManager::sendRldSCAsyncToCIM");
    HsMain::touchRecord(record);
    record->connection_state = state;
    Message* msg = new Message();
    msg->hsConnectionStateChangeAsync(record->vport, HS_ASYNC, ZK_RLD_STATE_CHANGE_ASYNC);
    buildRlqDataResponse(msg, record);
    msg->hsConnectionStateChangeAsync(record->vport, HS_ASYNC, ZK_RLD_STATE_CHANGE_ASYNC);
    sendToCimClientDaemon(msg, 0);
    __VOutPrint("ClientManager::sendRldSCAsyncToCIM");
}

// Takes over msg and sends copies to the local registrants whose mask shares a bit with the given
// one. With no registrations it drops the message without copying.
void ClientManager::sendAsyncToClients(Message* msg, int source, uint32_t mask) {
    if (reg_list.empty()) {
        hs_trace("KZTVCLMD: ClientManager::sendAsyncToClients() empty list, dropped async.");
        delete msg;
        return;
    }
    Message* spare = nullptr;
    for (int number : localRegistrants(ownServerAddress(), sharesBit, mask)) {
        // A copy whose delivery failed is kept for the next registrant. With three registrants and
        // the second one gone, two copies are made: one for the first, and one that fails on the
        // second and then goes to the third.
        if (spare == nullptr) spare = copyOf(msg);
        try {
            sendToClient(spare, source, number);
            spare = nullptr;
        } catch (ClientNotFoundException&) {
            hs_trace("KZTVCLMD: ClientManager::sendAsyncToClients() ClientNotFoundException, client_id = %d", number);
        }
    }
    // Not null only when the last attempt failed; deleting null does nothing.
    delete spare;
    delete msg;
}

// Returns false because msg is not an answer yet: the queue holds the pointer until
// getNextHsMainMessage hands it out, so the caller must neither send nor delete it.
bool ClientManager::buildAddKelResponse(Message* msg) {
    hs_trace("KZTVCLMT: ClientManager::buildAddKelResponse()");
    m_hsmain_message_list.push_back(msg);
    return false;
}

// Shares the queue with buildAddKelResponse, so the main object gets both kinds of request in the
// order they arrived.
bool ClientManager::buildSetKelPlatformPasswordResponse(Message* msg) {
    hs_trace("KZTVCLMT: ClientManager::buildSetKelPlatformPasswordResponse()");
    m_hsmain_message_list.push_back(msg);
    return false;
}

// Hands out the oldest queued request, or null when none waits. The queue forgets the pointer, so
// the message becomes the caller's to answer or delete.
Message* ClientManager::getNextHsMainMessage() {
    if (m_hsmain_message_list.empty()) return nullptr;
    Message* msg = m_hsmain_message_list.front();
    m_hsmain_message_list.pop_front();
    return msg;
}

// Device passwords are changed through the set-platform-password request only.
bool ClientManager::buildChangeKelPasswordResponse(Message* msg) {
    uint32_t refused = 0xFFFFFFFF;
    // Replaces the request's payload, so the answer carries this one word and nothing of what the
    // request held.
    setPayloadBytes(msg, &refused, sizeof refused);
    msg->setMessageType(HS_RESPONSE_MSG);
    msg->header_len = static_cast<int>(HS_HEADER_SIZE);
    msg->trailer_len = 0;
    HsHeader* h = msg->hsGetHdrPtr();
    h->minor = KEL_CHANGE_PASSWORD_FAILURE;
    h->length = sizeof refused;
    // True means msg already is the complete answer, unlike the queued password request, which
    // returns false.
    return true;
}

// The first payload byte selects the action: 1 resets the link and keeps the record, 2 removes the
// record unless it was connected before, 3 removes it regardless. Returns true when msg has become
// the answer, and false when a link has taken it for a disconnect still under way.
bool ClientManager::buildResetKelConnectionResponse(Message* msg) {
    hs_trace("KZTVCLMT: -> ClientManager::buildResetKelConnectionResponse()");
    // An absent, empty or zero subaction is refused before the record lookup, while values above 3
    // are refused after it. So a 9 for an unknown vport is answered with HS_BAD_VPORT, and for a
    // known one with HS_BAD_INPUT_PARM.
    if (msg->payload == nullptr || msg->payload_len < 1 || msg->payload[0] == 0) {
        msg->hsErrorResponse(HS_BAD_INPUT_PARM);
        return true;
    }
    int subaction = msg->payload[0];
    hs_trace("KZTVCLMF: processMessages() subaction = %d", subaction);
    uint32_t vport = msg->hsGetVport();
    KelConnectionRecord* record = HsMain::getConnectionRecordFromVport(vport);
    if (record == nullptr) {
        if (subaction == 1)
            hs_trace("KZTVCLMF: Could not find connection record                                 from vport = %d",
                     static_cast<int>(vport));
        else
            hs_trace("KZTVCLMF: Could not find connection record \t\t\t\tfrom vport = %d", static_cast<int>(vport));
        msg->hsErrorResponse(HS_BAD_VPORT);
        return true;
    }
    HsMain::touchRecord(record);
    uint32_t cmd_vport = record->vport;
    auto at = client_map.find(vport_table[cmd_vport & ZK_LOCAL_MASK]);
    Client* link = at != client_map.end() ? at->second : nullptr;
    // The two pointers give three cases the branches below rely on: both null means no client at
    // the vport, link set with kel null means a client of another type, and both set means a Kel
    // link to disconnect.
    KelClient* kel = link != nullptr && link->getClientType() == KEL_CLIENT ? dynamic_cast<KelClient*>(link) : nullptr;

    if (subaction == 1) {
        if (kel != nullptr) {
            kel->sendDisconnect(msg);
            if (HsMain::resetConnectionsAtVport(vport, KEL_CLIENT))
                msg->genResponse(HS_KEL_MAJOR, KEL_RESET_CONNECTION_RESPONSE);
            else
                msg->hsErrorResponse(HS_BAD_VPORT);
        } else if (link == nullptr) {
            hs_trace("KZTVCLMF: client not found at vport %d", static_cast<int>(cmd_vport));
            msg->genResponse(HS_KEL_MAJOR, KEL_RESET_CONNECTION_RESPONSE);
            sendKelSCAsyncToCIM(record, CONNECTION_RESET_STATE);
            // Must follow the announcement, which has just stored CONNECTION_RESET_STATE in the
            // record. The daemons hear of a reset while the record goes on as LINE_DOWN with its
            // retry timer running.
            record->connection_state = LINE_DOWN;
            hs_trace("KZTVFCLT:CM:Setting alarm to retry in %.2f seconds", RESET_RETRY_HUNDREDTHS / 100.0);
            record->alarm.setTimer(RESET_RETRY_HUNDREDTHS);
            // 0 marks the record as having no link.
            record->client_number = 0;
        } else {
            msg->hsErrorResponse(HS_BAD_VPORT);
        }
    } else if (subaction == 2 || subaction == 3) {
        if (link != nullptr && kel == nullptr) {
            hs_trace("KZTVCLMF: client at vport %d is not an KEL_CLIENT", static_cast<int>(cmd_vport));
            msg->hsErrorResponse(HS_BAD_VPORT);
            return true;
        }
        if (kel != nullptr) {
            // When the link accepts the disconnect, msg has not been turned into an answer, so the
            // method returns false and the caller has nothing to send yet. When it refuses, the
            // request is settled below as if no link were there.
            if (kel->sendDisconnect(msg)) {
                hs_trace("KZTVCLMT: <- \t\t\t\tClientManager::buildResetKelConnectionResponse() - returning false");
                return false;
            }
            hs_trace("KZTVCLMF: sendDisconnect returned false");
        } else {
            hs_trace("KZTVCLMF: client not found at vport %d", static_cast<int>(cmd_vport));
        }
        // A filled mtms counts as "connected before". Subaction 2 on a record with an empty mtms
        // therefore takes the removal branch, just as subaction 3 does for any record.
        if (subaction == 2 && !record->mtms.empty()) {
            hs_trace("KZTVCLMF: non-force disconnect and \t\t\t\t\tconnected before, so failing");
            msg->hsErrorResponse(HS_INVALID_CONNECTION_STATE);
            // The daemons hear of the refusal, but the record and its link
            // must stay: left at 0xFFFE the next connection step would free
            // the record under its live link.
            KelConnectionState previous = record->connection_state;
            sendKelSCAsyncToCIM(record, PERMANENTLY_DISCONNECTED_STATE);
            record->connection_state = previous;
        } else {
            hs_trace("KZTVCLMF: force disconnect or never \t\t\t\tconnected before, so reseting/removing");
            HsMain::resetConnectionsAtVport(cmd_vport, KEL_CLIENT);
            msg->genResponse(HS_KEL_MAJOR, KEL_RESET_CONNECTION_RESPONSE);
            // The announcement builds its payload from the record, so it has to run before
            // removeConnectionRecordForVport.
            sendKelSCAsyncToCIM(record, PERMANENTLY_DISCONNECTED_STATE);
            // With its links gone the record must be freed, not left flagged
            // for a link that no longer exists.
            if (!hasClientAt(cmd_vport)) record->client_number = 0;
            // stream_vport 0 means no stream link. Testing it first avoids a lookup of table slot
            // 0, which could belong to another client.
            if (record->stream_vport == 0 || !hasClientAt(record->stream_vport)) record->stream_client_number = 0;
            HsMain::removeConnectionRecordForVport(cmd_vport, KEL_CLIENT);
        }
    } else {
        msg->hsErrorResponse(HS_BAD_INPUT_PARM);
    }
    hs_trace("KZTVCLMT: <- ClientManager::\t\t\tbuildResetKelConnectionResponse() - returning true");
    return true;
}

// Rlq counterpart of buildResetKelConnectionResponse, with the same subactions and the same
// meaning of the return value. client_type appears in the trace alone; the type checks below use
// fixed constants.
bool ClientManager::buildResetConnectionResponse(int client_type, Message* msg) {
    __VInPrint("KZTVCLMT: ClientManager::buildResetConnectionResponse(clType=%d)", client_type);
    if (msg->payload == nullptr || msg->payload_len < 1 || msg->payload[0] == 0) {
        msg->hsErrorResponse(HS_BAD_INPUT_PARM);
        return true;
    }
    int subaction = msg->payload[0];
    __VTrace("subaction=%d", subaction);
    uint32_t vport = msg->hsGetVport();
    RlqConnectionRecord* record = HsMain::getConnectRecordFromVport(vport);
    if (record == nullptr) {
        __VErrorInternal("Can't find connection record (vport=%d)", static_cast<int>(vport));
        msg->hsErrorResponse(HS_BAD_VPORT);
        return true;
    }
    HsMain::touchRecord(record);
    uint32_t cmd_vport = record->vport;
    auto at = client_map.find(vport_table[cmd_vport & ZK_LOCAL_MASK]);
    Client* link = at != client_map.end() ? at->second : nullptr;
    // As in the Kel version, link set with rlq null means a client of another type, which is
    // refused and not disconnected.
    RlqClient* rlq = link != nullptr && link->getClientType() == ZK_RLD_CLIENT ? dynamic_cast<RlqClient*>(link) : nullptr;

    if (subaction == 1) {
        if (rlq != nullptr) {
            rlq->sendDisconnect(msg);
            if (HsMain::resetConnectionsAtVport(vport, ZK_RLD_CLIENT))
                msg->genResponse(HS_KEL_MAJOR, ZK_RLD_RESET_CONNECTION_RESPONSE);
            else
                msg->hsErrorResponse(HS_BAD_VPORT);
        } else if (link == nullptr) {
            hs_trace("KZTVCLMF: client not found at vport %d", static_cast<int>(cmd_vport));
            // Here a missing link is reported to the requester as HS_BAD_VPORT. The record keeps
            // CONNECTION_RESET_STATE and no retry timer is set, unlike the Kel case.
            sendRldSCAsyncToCIM(record, CONNECTION_RESET_STATE);
            msg->hsErrorResponse(HS_BAD_VPORT);
        } else {
            msg->hsErrorResponse(HS_BAD_VPORT);
        }
    } else if (subaction == 2 || subaction == 3) {
        if (link != nullptr && rlq == nullptr) {
            __VErrorInternal("client at vport %d is not an RLD_CLIENT", static_cast<int>(cmd_vport));
            msg->hsErrorResponse(HS_BAD_VPORT);
            return true;
        }
        if (rlq != nullptr) {
            if (rlq->sendDisconnect(msg)) {
                __VOutPrint("buildResetConnectionResponse() - returning true");
                // False because the link accepted the disconnect and msg is still the request, not
                // an answer.
                return false;
            }
            __VErrorInternal("sendDisconnect returned false");
        } else {
            __VErrorInternal("client not found at vport %d", static_cast<int>(cmd_vport));
        }
        if (subaction == 2 && !record->mtms.empty()) {
            __VTrace("non-force disconnect and connected before, so failing");
            msg->hsErrorResponse(HS_INVALID_CONNECTION_STATE);
            // sendRldSCAsyncToCIM stores the state it announces, so the old one is saved and
            // restored: a refused disconnect must not leave the record marked as permanently
            // disconnected.
            KelConnectionState previous = record->connection_state;
            sendRldSCAsyncToCIM(record, PERMANENTLY_DISCONNECTED_STATE);
            record->connection_state = previous;
        } else {
            __VTrace("KZTVCLMF: force disconnect or never connected before, so reseting/removing");
            HsMain::resetConnectionsAtVport(cmd_vport, ZK_RLD_CLIENT);
            msg->genResponse(HS_KEL_MAJOR, ZK_RLD_RESET_CONNECTION_RESPONSE);
            // Announced while the record still exists, since its vport and data go into the
            // message.
            sendRldSCAsyncToCIM(record, PERMANENTLY_DISCONNECTED_STATE);
            // The number is cleared only once no client is left at the vport, so a link that
            // survived the reset stays tied to its record. There is no stream link to check here.
            if (!hasClientAt(cmd_vport)) record->client_number = 0;
            HsMain::removeConnectionRecordForVport(cmd_vport, ZK_RLD_CLIENT);
        }
    } else {
        msg->hsErrorResponse(HS_BAD_INPUT_PARM);
    }
    __VOutPrint("KZTVCLMT: ClientManager::buildResetConnectionResponse() - returning true");
    return true;
}

// Gives the same msg, not copies, to every Kel and Rlq link still present and then to HsMain, so
// it must not be deleted here once the links have it. A request arriving while another is held is
// answered with a failure instead.
void ClientManager::temporarilyDisconnectAllKels(Message* msg) {
    __VInPrint("ClientManager::temporarilyDisconnectAllKels()");
    // The links point at the held request until they end: a second one may
    // neither replace it nor reach them.
    if (HsMain::isTemporaryDisconnectHeld()) {
        __VTrace("ClientManager::temporarilyDisconnectAllKels() - a temporary disconnect is already in progress");
        // The requester's number is read while msg is still the request, before genFailure turns
        // it into the answer.
        int requester = static_cast<int>(msg->getSourceClient());
        msg->genFailure(HS_INVALID_CONNECTION_STATE, HS_KEL_MAJOR, KEL_TEMP_DISCONNECT_ALL_KELS_FAILURE);
        try {
            sendToClient(msg, 0, requester);
        } catch (ClientNotFoundException&) {
            delete msg;
        }
        return;
    }
    std::vector<int> links;
    for (auto& entry : client_map) {
        ClientType type = entry.second->getClientType();
        if (type == KEL_CLIENT || type == ZK_RLD_CLIENT) links.push_back(entry.first);
    }
    // A link's state change delivers messages, which may delete other links.
    for (int number : links) {
        // Looked up again by number for each step, because a pointer saved before the loop could
        // belong to a link deleted by an earlier disconnect.
        auto at = client_map.find(number);
        if (at == client_map.end()) continue;
        if (KelClient* kel = dynamic_cast<KelClient*>(at->second))
            kel->sendDisconnect(msg);
        else if (RlqClient* rlq = dynamic_cast<RlqClient*>(at->second))
            rlq->sendDisconnect(msg);
    }
    // Runs even when there was no link to disconnect, so HsMain receives the request in either
    // case.
    HsMain::temporarilyDisconnectAllKels(msg);
}

void ClientManager::buildQueryKelResponse(Message* msg) {
    // A payload of exactly 4 bytes chooses the type; any other length falls back to
    // LPAR_MANAGEMENT.
    uint32_t type = msg->payload_len == 4 ? payloadWord(msg, 0) : static_cast<uint32_t>(LPAR_MANAGEMENT);
    // The range is checked before the cast to the enum. The value is unsigned, so 0xFFFFFFFF is
    // refused as well.
    if (type > NETWORK_MANAGEMENT) {
        queryFailure(msg, QUERY_KELS_FAILURE, HS_INVALID_PAYLOAD);
        return;
    }
    int count = HsMain::getKelVportListFromConnectionRecordTable(msg, static_cast<KelManagementType>(type));
    // Each vport takes 4 bytes: 16383 entries make 65532 and fit, 16384 make 65536 and would
    // overflow the 16-bit length field, so a failure is sent rather than a cut list.
    if (4L * count > static_cast<long>(MAX_ANSWER_PAYLOAD)) {
        queryFailure(msg, QUERY_KELS_FAILURE, HS_INVALID_PAYLOAD);
        return;
    }
    msg->payload_len = 4 * count;
    queryAnswer(msg, QUERY_KELS_RESPONSE);
}

// Answers with an empty list. Clearing payload_len keeps the request's own payload out of the
// answer.
void ClientManager::buildQueryRldResponse(Message* msg) {
    msg->payload_len = 0;
    queryAnswer(msg, QUERY_RLDS_RESPONSE);
}

void ClientManager::buildQueryWtnResponse(Message* msg) {
    msg->payload_len = 0;
    queryAnswer(msg, QUERY_WTNS_RESPONSE);
}

// Finds the record by the vport in msg and leaves the rest to the two-argument form. When it
// throws, msg has not been changed and still belongs to the caller.
void ClientManager::buildKelDataResponse(Message* msg) {
    KelConnectionRecord* record = HsMain::getConnectionRecordFromVport(msg->hsGetVport());
    if (record == nullptr) {
        __VWarning("ClientManager::buildKelDataResponse() client not found.");
        // A link announcing its own state may run after its record left the
        // list; nothing may be thrown into its state change, which also runs
        // from its destructor. Only a client's query is refused.
        if (msg->hsGetMajorOpcode() != HS_QUERY) {
            msg->payload_len = 0;
            queryAnswer(msg, QUERY_ZK_RLD_DATA_RESPONSE);
            return;
        }
        throw ClientNotFoundException("There is no active Client for that vport id.");
    }
    buildKelDataResponse(msg, record);
}

void ClientManager::buildKelDataResponse(Message* msg, KelConnectionRecord* record) {
    hs_trace("KZTVCLMT: ->ClientManager::buildKelDataResponse(m,c)");
    msg->ensurePayloadAllocation(BASE_MSG_DEFAULT_PAYLOAD_ALLOCATION);
    // getVPD is given the allocated size as its limit and returns the length written, so the
    // allocation must be ensured first.
    msg->payload_len = record->getVPD(msg->payload, static_cast<int>(msg->getPayloadAllocationSize()));
    // The minor is read before queryAnswer overwrites it. Anything but QUERY_KEL_DATA_REQUEST gets
    // the ZK_RLD minor, which callers building a state change replace by framing the message
    // again.
    uint8_t minor =
        msg->hsGetMinorOpcode() == QUERY_KEL_DATA_REQUEST ? QUERY_KEL_DATA_RESPONSE : QUERY_ZK_RLD_DATA_RESPONSE;
    queryAnswer(msg, minor);
    hs_trace("KZTVCLMT: <-ClientManager::buildKelDataResponse(m,c)");
}

// Unlike the Kel lookup, a missing record throws for any kind of message, so callers announcing a
// state must use the two-argument form with a record at hand.
void ClientManager::buildRlqDataResponse(Message* msg) {
    RlqConnectionRecord* record = HsMain::getConnectRecordFromVport(msg->hsGetVport());
    if (record == nullptr) {
        __VErrorInternal("ClientManager::buildRlqDataResponse() client not found.");
        throw ClientNotFoundException("There is no active Client for that vport id.");
    }
    buildRlqDataResponse(msg, record);
}

void ClientManager::buildRlqDataResponse(Message* msg, RlqConnectionRecord* record) {
    msg->ensurePayloadAllocation(BASE_MSG_DEFAULT_PAYLOAD_ALLOCATION);
    msg->payload_len = record->getVPD(msg->payload, static_cast<int>(msg->getPayloadAllocationSize()));
    queryAnswer(msg, QUERY_ZK_RLD_DATA_RESPONSE);
}

void ClientManager::buildVEVModeResponse(Message* msg) {
    // Copied into a 32-bit local so that the payload is 4 bytes whatever the width of the member.
    uint32_t mode = vev_running_mode;
    setPayloadBytes(msg, &mode, sizeof mode);
    queryAnswer(msg, QUERY_VEV_MODE_RESPONSE);
}

// Looks up an address among the Kel records first and the Rlq records second, so an address found
// in both is reported with its Kel vport and state.
void ClientManager::buildKelRlqResponse(Message* msg) {
    uint32_t address = payloadWord(msg, 0);
    uint32_t vport = 0;
    uint16_t state = 0;
    if (KelConnectionRecord* kel = HsMain::getKelConnectionRecordFromIP(address)) {
        vport = kel->vport;
        state = static_cast<uint16_t>(kel->connection_state);
    } else if (RlqConnectionRecord* rlq = HsMain::getRlqConnectionRecordFromIP(address)) {
        vport = rlq->vport;
        state = static_cast<uint16_t>(rlq->connection_state);
    } else {
        // The failure minor is set before the throw, while the payload and the rest of the message
        // stay as they came, for whoever catches the exception.
        msg->hsGetHdrPtr()->minor = QUERY_KEL_RLD_FAILURE;
        __VWarning("ClientManager::buildKelRlqResponse() client not found.");
        throw ClientNotFoundException("There is no active Client for that ip.");
    }
    // Packed by hand: vport in bytes 0 to 3, state in bytes 4 and 5. Sending a struct of the two
    // would usually add padding and make it 8 bytes.
    uint8_t bytes[6];
    memcpy(bytes, &vport, 4);
    memcpy(bytes + 4, &state, 2);
    setPayloadBytes(msg, bytes, sizeof bytes);
    queryAnswer(msg, QUERY_KEL_RLD_RESPONSE);
}

void ClientManager::buildQueryIBSwitch(Message* msg) {
    hs_trace("KZTVCLMT: ClientManager::buildQueryIBIBSwitch()");
    size_t bytes = 4 * ib_switch_map.size();
    // Same limit as for the vport list: 16383 switches fit, one more gets a failure. It is checked
    // before any of the payload is overwritten.
    if (bytes > MAX_ANSWER_PAYLOAD) {
        queryFailure(msg, QUERY_IB_SWITCHES_FAILURE, HS_INVALID_PAYLOAD);
        return;
    }
    msg->ensurePayloadAllocation(static_cast<uint32_t>(bytes));
    int offset = 0;
    // The payload holds the addresses alone, 4 bytes each; the mapped values are not sent.
    for (const auto& entry : ib_switch_map) {
        memcpy(msg->payload + offset, &entry.first, 4);
        offset += 4;
    }
    msg->payload_len = offset;
    queryAnswer(msg, QUERY_IB_SWITCHES_RESPONSE);
}

// Turns msg into the answer for the requester and returns a separate message announcing the new
// switch. Null means the map did not change and there is nothing to announce. The caller owns the
// returned message, and sendIBSwitchAsync takes it over.
Message* ClientManager::addIBSwitch(Message* msg) {
    hs_trace("KZTVCLMT: ClientManager::addIBSwitch()");
    uint32_t address = payloadWord(msg, 0);
    if (ib_switch_map.count(address) != 0) {
        ibAnswer(msg, IB_ADD_SWITCH_FAILURE, IB_SWITCH_ADD_DUPLICATE_IP);
        return nullptr;
    }
    ib_switch_map[address] = 0;
    ibAnswer(msg, IB_ADD_SWITCH_RESPONSE, address);
    // Copied after ibAnswer, so the announcement starts from the finished answer; hsIBAsync then
    // gives it its own payload and opcode, leaving msg as it is.
    Message* async = copyOf(msg);
    uint8_t bytes[4];
    memcpy(bytes, &address, 4);
    async->hsIBAsync(bytes, sizeof bytes, IB_SWITCH_ADDED_ASYNC);
    return async;
}

// Mirror of addIBSwitch: an unknown address is answered with a failure and returns null, a known
// one is erased and yields the announcement.
Message* ClientManager::removeIBSwitch(Message* msg) {
    hs_trace("KZTVCLMT: ClientManager::removeIBSwitch()");
    uint32_t address = payloadWord(msg, 0);
    auto entry = ib_switch_map.find(address);
    if (entry == ib_switch_map.end()) {
        ibAnswer(msg, IB_REMOVE_SWITCH_FAILURE, IB_SWITCH_REMOVE_INVALID_IP);
        return nullptr;
    }
    // The iterator is dead after the erase, so the answer and the announcement use the address
    // saved above.
    ib_switch_map.erase(entry);
    ibAnswer(msg, IB_REMOVE_SWITCH_RESPONSE, address);
    Message* async = copyOf(msg);
    uint8_t bytes[4];
    memcpy(bytes, &address, 4);
    async->hsIBAsync(bytes, sizeof bytes, IB_SWITCH_REMOVED_ASYNC);
    return async;
}

// Takes over msg and sends copies to local registrants whose mask is exactly the switch listener
// mask. A listener that has gone costs its own copy and does not stop the others.
void ClientManager::sendIBSwitchAsync(Message* msg) {
    for (int number : localRegistrants(ownServerAddress(), exactlyMask, IB_SWITCH_LISTENER_MASK)) {
        Message* copy = copyOf(msg);
        try {
            sendToClient(copy, 0, number);
        } catch (ClientNotFoundException&) {
            delete copy;
        }
    }
    delete msg;
}
