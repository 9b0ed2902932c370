// Virtual-serial sessions of local clients to partitions.
#include <arpa/inet.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <vector>

#include "ClientManager.h"
#include "HsException.h"
#include "KelClient.h"
#include "Message.h"
#include "hs_util.h"

namespace {

// The HS payload carries host-order fields; one the request lacks reads as 0.
uint16_t hsField16(const Message* msg, int offset) {
    // The announced length and the allocated size both limit the read, so a request that claims
    // more than it carries is not read past its buffer. With 5 bytes, offset 4 would need 6 and
    // gives 0.
    int len = msg->payload == nullptr ? 0 : std::min(msg->payload_len, msg->payload_size);
    if (offset < 0 || offset + 2 > len) return 0;
    uint16_t v;
    memcpy(&v, msg->payload + offset, 2);
    return v;
}

// Copied bytewise because a field may lie at any address, and kept in host order as local clients
// expect.
void putHost16(uint8_t* p, uint16_t v) { memcpy(p, &v, 2); }
void putHost32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }

// A 16-bit big-endian word of a device reply; outside its payload it reads as 0.
uint16_t kelField16(const Message* msg, int offset) {
    // Same bounds rule as hsField16(), but the value is read through the message's own accessor,
    // since the device's byte order differs from the local one.
    int len = std::min(msg->kelGetActualPayloadLength(), msg->payload_size);
    if (offset < 0 || offset + 2 > len) return 0;
    return msg->kelGetPayload16(offset);
}

// The answer code of a command that could not be handed to the stream link.
uint32_t refusalCode(const ClientNotFoundException& e) {
    // The requester sees one of two codes. A link that exists but is not up keeps its own code;
    // any other reason is reported as a bad vport.
    return e.getExternalReasonCode() == HS_INVALID_CONNECTION_STATE ? HS_INVALID_CONNECTION_STATE : HS_BAD_VPORT;
}

constexpr uint32_t LIST_HEAD_SIZE = 4;
// Two bytes of partition, two of session and four of address.
constexpr uint32_t LIST_ENTRY_SIZE = 8;
// The length field of an HS header has 16 bits.
constexpr uint32_t MAX_HS_PAYLOAD = 0xFFFF;
// Takes the place of an address in the list, since a raw session has none.
constexpr uint32_t RAW_LIST_ADDRESS = 0xFFFFFFFF;
// Partition, session and data length, two bytes each, ahead of the data.
constexpr uint32_t INBOUND_HEAD = 6;

}  // namespace

// A node made for SLIP_REFCOUNT_PROTOCOL starts without an owner, shown by -1, and its client goes
// into the refcount set instead. The session counts as not open until the partition's answer
// arrives. The frame buffer takes the full MTU at once and does not grow later.
VserialConnectionNode::VserialConnectionNode(SerialProtocol protocol, uint32_t address, int client, uint32_t mtu)
    : available_up_bytes(1024),
      hs_client_id(protocol == SLIP_REFCOUNT_PROTOCOL ? -1 : client),
      ipv4_address(address),
      isDownstreamStopped(false),
      outgoingSLIPPacketData(mtu, 0xEE),
      outgoingSLIPPacketMTU(mtu),
      outgoingSLIPPacketLength(0),
      session_protocol(protocol),
      total_up_bytes_sent(0),
      total_down_bytes_sent(0),
      isSessionOpen(false) {
    if (protocol == SLIP_REFCOUNT_PROTOCOL) hs_client_refcount_set.insert(client);
}

// Gives null for an unknown session. The pointer holds only until the session is detached and
// deleted, so code that has sent something to a client looks the session up again by key.
VserialConnectionNode* ClientManager::findSession(uint64_t key) const {
    auto it = m_vserial_connection_map.find(key);
    return it == m_vserial_connection_map.end() ? nullptr : it->second;
}

// Takes the session out of both tables and hands the node to the caller, who must delete it. Null
// means there was no such session and nothing was changed.
VserialConnectionNode* ClientManager::detachSession(uint64_t key) {
    auto it = m_vserial_connection_map.find(key);
    if (it == m_vserial_connection_map.end()) return nullptr;
    VserialConnectionNode* node = it->second;
    m_vserial_connection_map.erase(it);
    // Only this session's own mapping goes: another session may hold the address by now.
    auto addr = m_ipaddr_to_nodekey_map.find(node->ipv4_address);
    // A pinned address is given out without a look at the open sessions, and an open overwrites
    // the mapping. Closing the earlier holder must then leave the later one reachable. A raw
    // session has address 0, which is not entered in this map.
    if (addr != m_ipaddr_to_nodekey_map.end() && addr->second == key) m_ipaddr_to_nodekey_map.erase(addr);
    return node;
}

// Works from the key and a list of client numbers instead of the node, because callers have
// already detached and deleted it. Each client gets a message of its own, which is deleted here if
// that client cannot be found.
void ClientManager::sendSessionDown(uint64_t key, const std::vector<int>& clients) {
    uint32_t vport = getPortFromKey(key);
    for (int client : clients) {
        hs_trace("KZTVCLMT: -> telling client %d that a vserial is down", client);
        Message* async = new Message();
        async->hsVSerialStateChangeAsync(vport, getPartitionFromKey(key), getSessionFromKey(key),
                                         HS_VSERIAL_SESSION_CLOSED);
        try {
            sendToClient(async, static_cast<int>(vport), client);
        } catch (ClientNotFoundException&) {
            hs_trace("KZTVCLMT:  cleanupVirtualSerialKelConnections client %d not found", client);
            delete async;
        }
    }
}

void ClientManager::buildListVirtualSerialResponse(Message* msg) {
    __VInPrint("ClientManager::buildListVirualSerialResonse start");
    uint32_t vport = msg->hsGetVport();
    msg->hsVserialListResponse();
    // The map is walked in key order and the sessions of one vport lie next to each other, so the
    // walk starts at the vport's smallest possible key and stops at the first key of another
    // vport.
    auto first = m_vserial_connection_map.lower_bound(getVserialNodeKey(vport, 0, 0));
    if (first == m_vserial_connection_map.end())
        hs_trace("KZTVCLMT: map returned end()");
    else
        hs_trace("KZTVCLMT: map returned val: %016" PRIX64, first->first);
    // The sessions are counted before anything is written, so that the size can be checked and
    // allocated in one step.
    auto last = first;
    uint32_t sessions = 0;
    while (last != m_vserial_connection_map.end() && getPortFromKey(last->first) == vport) {
        ++sessions;
        ++last;
    }
    // With 8191 sessions the size is 4 + 8 * 8191 = 65532 and fits; with 8192 it is 65540 and the
    // request is refused.
    uint64_t size = LIST_HEAD_SIZE + static_cast<uint64_t>(LIST_ENTRY_SIZE) * sessions;
    if (size > MAX_HS_PAYLOAD) {
        // The HS length field cannot announce the answer.
        __VWarning("KZTVCLMT: %u sessions at vport %u do not fit a list answer", sessions, vport);
        // The failure answer for an open is built first, then its minor code is replaced, which
        // turns it into a list failure with the same reason code.
        msg->hsVserialOpenFail(HS_INVALID_PAYLOAD);
        msg->hsGetHdrPtr()->minor = VSERIAL_LIST_FAILURE;
        __VOutPrint("ClientManager::buildListVirualSerialResonse");
        return;
    }
    msg->ensurePayloadAllocation(static_cast<uint32_t>(size));
    uint8_t* p = msg->payload;
    putHost16(p, 10);
    p[2] = 3;
    p[3] = 0;
    p += LIST_HEAD_SIZE;
    for (auto it = first; it != last; ++it) {
        uint64_t key = it->first;
        const VserialConnectionNode* node = it->second;
        hs_trace("KZTVCLMT: currentkey = %016" PRIX64, key);
        hs_trace("KZTVCLMT:   port, ptn, session = %d, %d, %d", static_cast<int>(getPortFromKey(key)),
                 getPartitionFromKey(key), getSessionFromKey(key));
        hs_trace("KZTVCLMT: currentNodeVals = %x,%x,%x,%x,%x,%x,%x", static_cast<unsigned>(node->session_protocol),
                 node->ipv4_address, node->total_up_bytes_sent, node->total_down_bytes_sent,
                 node->available_up_bytes, static_cast<unsigned>(node->hs_client_id),
                 node->isDownstreamStopped ? 1u : 0u);
        putHost16(p, getPartitionFromKey(key));
        putHost16(p + 2, getSessionFromKey(key));
        putHost32(p + 4, node->session_protocol == RAW_PROTOCOL ? RAW_LIST_ADDRESS : node->ipv4_address);
        p += LIST_ENTRY_SIZE;
    }
    msg->payload_len = static_cast<int>(size);
    // The size check above ensures that this narrowing keeps the value.
    msg->hsGetHdrPtr()->length = static_cast<uint16_t>(size);
    __VTrace("ClientManager::buildListVirualSerialResonse end1");
    __VOutPrint("ClientManager::buildListVirualSerialResonse");
}

// Returns true when the command is on its way; the message then belongs to the link and the answer
// comes through processVirtualSerialResponse(). Returns false when the message itself has been
// turned into the answer, success or failure, and still belongs to the caller. The close and write
// methods follow the same rule.
bool ClientManager::sendOpenVirtualSerial(Message* msg) {
    hs_trace("KZTVCLMT: send open virtual serial");
    // The fields used are partition at 0, session at 2 and protocol at 6, so eight bytes are the
    // minimum.
    if (msg->payload_len < 8) {
        msg->hsVserialOpenFail(HS_TOO_FEW_PARMS);
        hs_trace("KZTVCLMT: build open virtual serial response end - bad parms");
        return false;
    }
    // All fields are read into locals now, because the conversion below rewrites the message and
    // it is out of reach after the send.
    int requester = static_cast<int>(msg->getSourceClient());
    uint32_t vport = msg->hsGetVport();
    uint16_t partition = hsField16(msg, 0);
    uint16_t session = hsField16(msg, 2);
    uint16_t protocol = hsField16(msg, 6);
    uint64_t key = getVserialNodeKey(vport, partition, session);

    // A known session is answered here without a command to the partition. Say client 5 owns a
    // SLIP session: client 7 may join with SLIP_REFCOUNT_PROTOCOL and gets the same address, but
    // is refused with SLIP_PROTOCOL. Once the owner is -1, that second request makes client 7 the
    // owner. A raw session is not shared.
    if (VserialConnectionNode* node = findSession(key)) {
        if (node->hs_client_id == requester) {
            hs_trace("KZTVCLMT: client opened a vserial that it already had open");
            msg->hsVserialOpenResponse(node->ipv4_address);
        } else if (node->session_protocol != RAW_PROTOCOL && protocol == SLIP_REFCOUNT_PROTOCOL) {
            node->hs_client_refcount_set.insert(requester);
            hs_trace("KZTVCLMT: client added to the refcount owned by %d", node->hs_client_id);
            msg->hsVserialOpenResponse(node->ipv4_address);
        } else if (node->session_protocol != RAW_PROTOCOL && protocol == SLIP_PROTOCOL && node->hs_client_id == -1) {
            node->hs_client_id = requester;
            hs_trace("KZTVCLMT: client opened a vserial that was open but didn't have an owner.");
            msg->hsVserialOpenResponse(node->ipv4_address);
        } else {
            hs_trace("KZTVCLMT: client cannot open a vserial that is in use");
            msg->hsVserialOpenFail(1);
        }
        return false;
    }

    uint32_t address = 0;
    if (protocol != RAW_PROTOCOL) {
        // Chosen before the command is sent, so that a lack of addresses is answered without
        // opening anything at the partition.
        address = getNextAvailableVSLIPAddress(key);
        if (address == 0) {
            hs_trace("KZTVCLMD: open vserial failed because all vslip IPs are in use.");
            msg->hsVserialOpenFail(HS_NO_VSLIP_ADDRESSES_AVAIL);
            return false;
        }
    }

    InflightMsgNode inflight;
    // Taken while the message is still in HS form. The conversion loses the requester's details,
    // and the node is what brings them back when an answer is built, here on failure or later from
    // the response.
    msg->hsGenerateInflightMessageNode(&inflight);
    msg->kelOpenVirtualSerialRequest();
    hs_trace("KZTVCLMT: sending open to vport %d", static_cast<int>(vport));
    try {
        sendCommandToKEL(&inflight, msg, true);
    } catch (ClientNotFoundException& e) {
        __VWarning("sendOpenVirtualSerial::Got Client Not Found Exception!!");
        msg->hsVserialOpenFail(refusalCode(e));
        msg->hsApplyInflightMessageNode(&inflight);
        return false;
    }

    hs_trace("KZTVCLMT: openconnection %d, %d, %d, %d, %d", static_cast<int>(vport), partition, session, protocol,
             requester);
    hs_trace("KZTVCLMT: open connection - key = %016" PRIX64, key);
    // Every protocol other than raw is stored as SLIP_PROTOCOL, so whoever opens a session first
    // becomes its owner, also when it asked for the refcount kind.
    SerialProtocol kind = protocol == RAW_PROTOCOL ? RAW_PROTOCOL : SLIP_PROTOCOL;
    // Entered after the send has succeeded, so a refused command leaves no session or address to
    // undo. The response finds the node under this key and marks it open.
    m_vserial_connection_map[key] = new VserialConnectionNode(kind, address, requester, m_slip_mtu);
    if (kind == SLIP_PROTOCOL) {
        m_ipaddr_to_nodekey_map[address] = key;
        char text[16];
        hs_trace("KZTVCLMT: inserted %s into the open IP map", ipv4addrToString(text, htonl(address)));
    }
    hs_trace("KZTVCLMT: end of open vserial send in connmgr");
    return true;
}

// Forgets the session locally, tells the clients that shared it, then sends the close to the
// partition. The command goes out even if the session is not in the table. Needs four bytes,
// partition and session.
bool ClientManager::sendCloseVirtualSerial(Message* msg) {
    hs_trace("KZTVCLMT: send close virtual serial response start");
    if (msg->payload_len <= 3) {
        msg->hsVserialCloseFail(HS_TOO_FEW_PARMS);
        return false;
    }
    uint64_t key = getVserialNodeKey(msg->hsGetVport(), hsField16(msg, 0), hsField16(msg, 2));
    // Out of the tables before anyone is told: a delivery may delete a client,
    // whose own clean-up must not find this session again.
    if (VserialConnectionNode* node = detachSession(key)) {
        // Copied because the set dies with the node, which is deleted before the first client is
        // told.
        std::vector<int> sharers(node->hs_client_refcount_set.begin(), node->hs_client_refcount_set.end());
        delete node;
        sendSessionDown(key, sharers);
    }

    InflightMsgNode inflight;
    msg->hsGenerateInflightMessageNode(&inflight);
    msg->kelCloseVirtualSerialRequest();
    try {
        // If the send is refused, the session stays forgotten here; the requester gets a failure
        // answer but the tables are not restored.
        sendCommandToKEL(&inflight, msg, true);
    } catch (ClientNotFoundException& e) {
        __VWarning("sendCloseVirtualSerial::Got Client Not Found Exception!!");
        msg->hsVserialCloseFail(refusalCode(e));
        msg->hsApplyInflightMessageNode(&inflight);
        return false;
    }
    hs_trace("KZTVCLMT: send close virtual serial response end");
    return true;
}

// Passes a client's data to the partition of an open session. Six bytes of partition, session and
// length come before the data. The counted length is the smaller of the announced one and what is
// present: a request announcing 100 bytes with a payload of 26 counts as 20.
bool ClientManager::sendWriteVirtualSerial(Message* msg) {
    hs_trace("KZTVCLMT: -> sendWriteVirtualSerial");
    if (msg->payload_len <= 5) {
        msg->hsVserialWriteFail(HS_TOO_FEW_PARMS);
        return false;
    }
    uint32_t vport = msg->hsGetVport();
    uint16_t partition = hsField16(msg, 0);
    uint16_t session = hsField16(msg, 2);
    uint64_t key = getVserialNodeKey(vport, partition, session);
    hs_trace("KZTVCLMT: pid=%d, sid=%d, vport=%d", partition, session, static_cast<int>(vport));
    hs_trace("KZTVCLMT: key=0x%016" PRIx64, key);
    VserialConnectionNode* node = findSession(key);
    if (node == nullptr || !node->isSessionOpen) {
        msg->hsVserialWriteFail(HS_INVALID_SESSION_STATE);
        hs_trace("KZTVCLMT: <-sendWriteVirtualSerial() vserial session is not open");
        return false;
    }
    // Writing is for the owner; a client that joined through the refcount set gets the same code
    // as for a closed session.
    if (node->hs_client_id != static_cast<int>(msg->getSourceClient())) {
        msg->hsVserialWriteFail(HS_INVALID_SESSION_STATE);
        hs_trace("KZTVCLMT: <-sendWriteVirtualSerial() vserial session open but not by this client");
        return false;
    }
    // Only the data the request carries counts as written.
    uint16_t length = static_cast<uint16_t>(
        std::min<int>(hsField16(msg, 4), std::min(msg->payload_len, msg->payload_size) - 6));

    InflightMsgNode inflight;
    msg->hsGenerateInflightMessageNode(&inflight);
    msg->logMessage("KZTVCLMT: done with inflightmessagenode00", 512);
    msg->kelWriteVirtualSerialRequest();
    msg->logMessage("KZTVCLMT: done with kelWriteVirtualSerialRequest01", 512);
    try {
        // No response is expected, so no correlation entry is made. The message is gone after this
        // call, which is why the length was worked out beforehand.
        sendCommandToKEL(&inflight, msg, false);
        hs_trace("KZTVCLMT: sendWriteVirtualSerial() datalen=%d", length);
    } catch (ClientNotFoundException& e) {
        __VWarning("sendWriteVirtualSerial::Got Client Not Found Exception!!");
        msg->hsVserialWriteFail(refusalCode(e));
        msg->hsApplyInflightMessageNode(&inflight);
        hs_trace("KZTVCLMT: <- sendWriteVirtualSerial");
        return false;
    }
    // The send cannot have ended the session: it only queues on the link.
    if (VserialConnectionNode* still = findSession(key)) still->total_up_bytes_sent += length;
    hs_trace("KZTVCLMT: <- sendWriteVirtualSerial");
    return true;
}

// Checks the link, then queues the command. The checks throw before the message is altered, and on
// an exception the message still belongs to the caller, which turns it into a failure answer or
// deletes it.
void ClientManager::sendCommandToKEL(InflightMsgNode* node, Message* msg, bool response_expected) {
    // Only a service-processor link in its up set can take a command in KEL
    // form; anything else would answer it in a form the requester cannot match.
    uint32_t vport = node->target_vport;
    // The masked vport indexes the table, which yields a client number. That number must still be
    // a held route and a known client before the entry is used.
    int number = vport_table[vport & ZK_LOCAL_MASK];
    auto entry = routeHolds(number) ? client_map.find(number) : client_map.end();
    if (entry == client_map.end() || entry->second->getClientType() != KEL_CLIENT)
        throw ClientNotFoundException("There is no active Client for that vport  id.", HS_BAD_VPORT, 0, 0);
    KelClient* link = dynamic_cast<KelClient*>(entry->second);
    if (link != nullptr && !link->isLinkUp())
        throw ClientNotFoundException("The Client at that vport is not up.", HS_INVALID_CONNECTION_STATE, 0, 0);

    if (!response_expected) {
        sendToVport(msg, node->client_id, vport);
        return;
    }
    // Two clients may use the same correlation number at once, so the command travels under a
    // token of this manager's own. The requester's number is kept in the node, and the token leads
    // the response back to it.
    uint32_t token = correlation_token_incrementer++;
    node->original_kel_correlator = msg->kelGetCorrelationToken();
    msg->kelSetCorrelationToken(token);
    sendToVport(msg, node->client_id, vport);
    // Stored after the send, so a send that throws leaves no entry waiting for a response that
    // will not come.
    m_kelmsg_to_hsmsg_map[token] = *node;
}

// Sorts what a partition sends: session data goes to processDownstreamData(), and answers are
// matched by token to the waiting request, turned into HS form and sent to its client. The message
// is owned here and is either deleted or handed on.
void ClientManager::processVirtualSerialResponse(Message* msg, uint32_t vport) {
    int source = static_cast<int>(msg->getSourceClient());
    hs_trace("KZTVCLMT: process virtual serial response start");
    msg->kelLogMessage("ProcessVirtualSerialResponse kelMesage:");
    // Tested first because data from a session answers no request and has no token to look for.
    if (msg->kelIsDownStreamData()) {
        processDownstreamData(msg, source, vport);
        hs_trace("KZTVCLMT: process virtual serial response end\n");
        return;
    }

    uint32_t token = msg->kelGetCorrelationToken();
    uint32_t pair = msg->kelGetTargetOpcodePair();
    auto found = m_kelmsg_to_hsmsg_map.find(token);
    if (found == m_kelmsg_to_hsmsg_map.end()) {
        hs_trace("KZTVCLMT: unable to find kel token 0x%x in the map for opcode 0x%x\n", token, msg->kelGetOpcode());
        delete msg;
        hs_trace("KZTVCLMT: process virtual serial response end\n");
        return;
    }
    // The node is copied before its entry is erased. Erasing at once means that a second response
    // with the same token is dropped as unknown.
    InflightMsgNode inflight = found->second;
    m_kelmsg_to_hsmsg_map.erase(found);
    hs_trace("KZTVCLMD: process virtual serial resp tg=0x%x op=0x%x tgop=0x%x\n", msg->kelGetTarget(),
             msg->kelGetOpcode(), pair);
    uint16_t status = msg->kelGetErrorCode();
    if (pair == KEL_VSERIAL_CLOSE) {
        hs_trace("KZTVCLMT: process close response - start");
        uint16_t detail = kelField16(msg, 0);
        if (status == 0 && detail == 0)
            msg->hsVserialCloseResponse();
        else
            msg->hsVserialCloseFail((static_cast<uint32_t>(status) << 16) | detail);
        hs_trace("KZTVCLMT: process close response - complete");
    } else if (pair == KEL_VSERIAL_OPEN || pair == KEL_AUTHENTICATED_VSERIAL_OPEN) {
        hs_trace("KZTVCLMT: process open response");
        // The detail code of an open lies at offset 4, while that of a close is at offset 0. It is
        // read before the message is rewritten as an answer.
        uint16_t detail = kelField16(msg, 4);
        // Built from the ids saved with the request, not from the reply's payload.
        uint64_t key = getVserialNodeKey(vport, inflight.lpar_id, inflight.session_id);
        if (status == 0 && detail == 0) {
            uint32_t address = 0;
            // The session may have been closed while the open was under way. The client then still
            // gets a success answer, with address 0.
            if (VserialConnectionNode* node = findSession(key)) {
                node->isSessionOpen = true;
                address = node->ipv4_address;
            } else {
                hs_trace("KZTVCLMF: Vserial open worked, but could not find entry!  VSerialConnection key = 0x%016" PRIx64,
                         key);
            }
            msg->hsVserialOpenResponse(address);
        } else {
            msg->hsVserialOpenFail((static_cast<uint32_t>(status) << 16) | detail);
            // Removing the entry also gives its address back to the range, unless another session
            // has it by now.
            if (VserialConnectionNode* node = detachSession(key))
                delete node;
            else
                hs_trace("KZTVCLMF: Vserial open failed, but could not find entry to remove!  VSerialConnection key = "
                         "0x%016" PRIx64,
                         key);
        }
    } else {
        hs_trace("KZTVCLMD: process virtual serial response got an unexpected response 0x%x\n", pair);
        // The waiting entry is already gone at this point, so the requester gets no answer to its
        // command.
        delete msg;
        hs_trace("KZTVCLMT: process virtual serial response end\n");
        return;
    }
    // Comes after the answer is built, putting the requester's saved details into the new header.
    msg->hsApplyInflightMessageNode(&inflight);
    try {
        sendToClient(msg, source, inflight.client_id);
    } catch (ClientNotFoundException&) {
        __VWarning("processVirtualSerialResponse::Got Client Not Found Exception!!");
        delete msg;
    }
    hs_trace("KZTVCLMT: process virtual serial response end\n");
}

// Checks a block of session data and passes it on: raw data goes to the owner in this same
// message, while SLIP data is copied into frames and the message is deleted afterwards. It owns
// the message on every path.
void ClientManager::processDownstreamData(Message* msg, int source, uint32_t vport) {
    if (msg->kelGetErrorCode() != 0) {
        hs_trace("KZTVCLMD: downstream vserial has an KEL header error 0x%x", msg->kelGetErrorCode());
        delete msg;
        return;
    }
    int carried = std::min(msg->kelGetActualPayloadLength(), msg->payload_size);
    if (carried < static_cast<int>(INBOUND_HEAD)) {
        hs_trace("KZTVCLMD: downstream vserial payload of %d bytes is too short, dropped", carried);
        delete msg;
        return;
    }
    uint16_t partition = msg->kelGetPayload16(0);
    uint16_t session = msg->kelGetPayload16(2);
    uint32_t length = msg->kelGetPayload16(4);
    // A payload of 20 bytes has room for 14 bytes of data, so an announced 50 becomes 14. The
    // subtraction cannot wrap, because payloads below six bytes were dropped above.
    if (length > static_cast<uint32_t>(carried) - INBOUND_HEAD) {
        hs_trace("KZTVCLMD: invalid data length parm. shrinking to payload size - 6.");
        length = static_cast<uint32_t>(carried) - INBOUND_HEAD;
    }
    uint64_t key = getVserialNodeKey(vport, partition, session);
    VserialConnectionNode* node = findSession(key);
    if (node == nullptr) {
        hs_trace("KZTVCLMD: inbound from kel for an unknown vserial session");
        delete msg;
        return;
    }
    node->total_down_bytes_sent += length;
    if (node->session_protocol != RAW_PROTOCOL) {
        // The narrowing keeps the value, since the length came from a 16-bit field and has at most
        // been reduced. The message must outlive this call, as the data is read straight from its
        // payload.
        processDownstreamSLIPData(key, source, node, static_cast<uint16_t>(length), msg->payload + INBOUND_HEAD);
        delete msg;
        return;
    }
    // Header fields and data together must fit the 16-bit HS length, which leaves 65535 - 6 =
    // 65529 bytes for data.
    if (length > MAX_HS_PAYLOAD - INBOUND_HEAD) {
        hs_trace("KZTVCLMD: inbound vserial data of %u bytes cut to %u", length, MAX_HS_PAYLOAD - INBOUND_HEAD);
        length = MAX_HS_PAYLOAD - INBOUND_HEAD;
    }
    msg->payload_len = static_cast<int>(INBOUND_HEAD + length);
    msg->hsVserialInboundFromKel(vport);
    // The length may have been reduced twice by now, so the field is written anew to agree with
    // the data that follows.
    putHost16(msg->payload + 4, static_cast<uint16_t>(length));
    msg->logMessage("ProcessVirtualSerialResponse converted to inbound:", 512);
    try {
        sendToClient(msg, source, node->hs_client_id);
    } catch (ClientNotFoundException&) {
        __VWarning("processVirtualSerialResponse::Got Client Not Found Exception!!");
        delete msg;
    }
}

// Removes a departed client from every session, as owner and as sharer. A session that still has
// an owner or a sharer lives on; without an owner, a later SLIP open can take it over. One with
// neither is closed at the partition.
void ClientManager::cleanupVirtualSerialClientConnections(int client_number) {
    hs_trace("KZTVCLMT: -> cleanupVirtualSerialClientConnections - client down");
    auto it = m_vserial_connection_map.begin();
    while (it != m_vserial_connection_map.end()) {
        uint64_t key = it->first;
        VserialConnectionNode* node = it->second;
        if (node->hs_client_id == client_number) node->hs_client_id = -1;
        node->hs_client_refcount_set.erase(client_number);
        if (node->hs_client_id == -1 && node->hs_client_refcount_set.empty()) {
            // The close goes through the normal path with a request made up here. The refcount set
            // is empty, so that path tells no client, and a failure answer has no one to go to and
            // is deleted.
            Message* close = new Message();
            close->hsVserialCloseRequest(getPortFromKey(key), getPartitionFromKey(key), getSessionFromKey(key));
            if (!sendCloseVirtualSerial(close)) delete close;
        }
        // The close may have removed this entry, which would leave the iterator dangling.
        // Searching for the next larger key works whether or not the entry is still there.
        it = m_vserial_connection_map.upper_bound(key);
    }
    hs_trace("KZTVCLMT: <- cleanupVirtualSerialClientConnections - client down");
}

// Ends all sessions of a vport that went down. No close command is sent; the clients are told
// instead. Here the owner is told as well as the sharers, unlike in sendCloseVirtualSerial(),
// where the sharers alone are.
void ClientManager::cleanupVirtualSerialKelConnections(uint32_t vport) {
    hs_trace("KZTVCLMT: -> cleanupVirtualSerialKelConnections - vport down");
    uint64_t first = getVserialNodeKey(vport, 0, 0);
    // The search restarts from the vport's first key each round, because telling a client may
    // change the map. Every round detaches one session first, so the loop moves forward.
    for (auto it = m_vserial_connection_map.lower_bound(first);
         it != m_vserial_connection_map.end() && getPortFromKey(it->first) == vport;
         it = m_vserial_connection_map.lower_bound(first)) {
        uint64_t key = it->first;
        VserialConnectionNode* node = detachSession(key);
        // The list is filled before the node is deleted; an owner of -1 is no client and is left
        // out.
        std::vector<int> told;
        if (node->hs_client_id != -1) told.push_back(node->hs_client_id);
        told.insert(told.end(), node->hs_client_refcount_set.begin(), node->hs_client_refcount_set.end());
        delete node;
        sendSessionDown(key, told);
    }
    hs_trace("KZTVCLMT: <- cleanupVirtualSerialKelConnections - vport down");
}
