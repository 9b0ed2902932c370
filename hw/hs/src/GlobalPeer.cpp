// One link to a peer server: handshake, requests both ways, announcements, keepalive.
#include "GlobalPeer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ClientManager.h"
#include "HsException.h"
#include "HsSysEvent.h"
#include "Message.h"
#include "RegListRecord.h"
#include "hs_util.h"

namespace {

// The first trailer byte holds the message type, so both words are read at fixed offsets beyond
// it. The word at offset 4 is a sequence number in requests and responses and a registration mask
// in relayed announcements.
constexpr size_t TRAILER_WORD_1 = 4;  // seq_num or reg_mask
constexpr size_t TRAILER_WORD_2 = 8;  // source_client

// memcpy is used because the trailer is a plain byte buffer with no promise of uint32_t alignment.
// The word is returned in whatever byte order it lies there; nothing is converted.
uint32_t trailerWord(const Message* msg, size_t offset) {
    uint32_t v;
    memcpy(&v, msg->trailer + offset, 4);
    return v;
}

// A text payload ends at its first NUL or with the payload.
std::string payloadText(const Message* msg) {
    if (msg->payload == nullptr || msg->payload_len <= 0) return std::string();
    // The smaller of stated length and buffer size is the limit, so a payload_len of 40 over a
    // payload_size of 16 scans 16 bytes.
    size_t n = static_cast<size_t>(msg->payload_len < msg->payload_size ? msg->payload_len : msg->payload_size);
    const char* text = reinterpret_cast<const char*>(msg->payload);
    const void* nul = memchr(text, '\0', n);
    return std::string(text, nul != nullptr ? static_cast<const char*>(nul) - text : n);
}

}  // namespace

GlobalPeer::GlobalPeer(ClientManager& manager, GlobalConfig& config, HsSysEvent& events)
    : Client(GLOBAL_PEER),
      seq_num(SEQUENCE_MIN),
      client_manager(manager),
      global_config(config),
      sys_event(events),
      peer_address(0),
      real_ip_address(0),
      peer_status(0),
      poll_timer_ptr(nullptr),
      kill_timer_ptr(nullptr),
      alive(std::make_shared<bool>(true)) {
    client_status = CLIENT_INACTIVE;
    vport_number = 0;
    // -1 means no open descriptor; closeFd tests for it, so destroying a peer that never connected
    // closes nothing.
    fd = -1;
}

// The flag in alive is cleared first. Methods of this object still on the call stack hold their
// own shared copy of it and return without touching members once they see false. Waiting requests
// are then failed back, the peer is reported down, and the descriptor is closed last.
GlobalPeer::~GlobalPeer() {
    *alive = false;
    hs_trace("KZTVGLPT: -> GlobalPeer::~GlobalPeer()");
    delete poll_timer_ptr;
    poll_timer_ptr = nullptr;
    delete kill_timer_ptr;
    kill_timer_ptr = nullptr;
    purgeQueue(HS_GLOBAL_COMM_ERROR);
    connectionDown();
    // An exception leaving a destructor would end the program, so a failed close is swallowed
    // here.
    try {
        closeFd();
    } catch (IoException&) {
    }
    hs_trace("KZTVGLPD: GlobalPeer::~GlobalPeer() run for client_id = %d", client_number);
    hs_trace("KZTVGLPT: <- GlobalPeer::~GlobalPeer()");
}

// ---------------------------------------------------------------- link set-up

int GlobalPeer::connectToPeer(uint32_t address, int port) {
    // Opens the outbound side only. The link stays inactive, and no keepalives are sent, until the
    // peer's CONNECTION_UP_ASYNC reaches processGlobalAsync, which calls connectionUp. On failure
    // the exception goes on to the caller after the trace.
    try {
        fd = interface.connectFd(address, port);
    } catch (IoException&) {
        hs_trace("KZTVGLPD: GlobalPeer::connectToPeer failed, ip = %d, port = %d", static_cast<int>(address), port);
        throw;
    }
    peer_status = interface.getConnectState();
    real_ip_address = interface.getIpAddress();
    hs_trace("KZTVGLPD: GlobalPeer::connectToPeer 0x%x.", real_ip_address);
    // A peer that takes the connection but never says it is up is given up
    // like a silent one, so the record goes back to waiting and is retried.
    delete kill_timer_ptr;
    kill_timer_ptr = new Timer(KILL_TIME);
    return fd;
}

// Keeps the address both as a number, for configuration calls and registration checks, and as
// text, for traces and events.
void GlobalPeer::setPeerAddress(uint32_t address) {
    peer_address = address;
    ip_string = dottedHostOrder(address);
}

// Accepts an inbound link, finds its configured record and marks the peer up before announcing
// that to the other end. An address found in no record takes the same catch path as an I/O
// failure: the mismatch is logged, the peer is told, and the caller gets an IoException.
int GlobalPeer::acceptConnection(int listen_fd) {
    std::shared_ptr<bool> live = alive;
    // This stands outside the try block: if the accept itself fails there is no connection on
    // which a mismatch could be reported, so the exception goes straight to the caller.
    fd = interface.acceptFd(listen_fd);
    real_ip_address = interface.getIpAddress();
    hs_trace("KZTVGLPD: GlobalPeer::acceptConnection from 0x%x.", real_ip_address);
    try {
        const GlobalConfig::GlobalPeerRecord* match = nullptr;
        for (const GlobalConfig::GlobalPeerRecord& record : global_config.getGlobalList()) {
            if (record.peer_ip_record.isExist(real_ip_address)) {
                match = &record;
                break;
            }
        }
        if (match == nullptr) throw IoException();
        // The address the connection came from serves only to find the record. The record's
        // ip_address becomes the peer's identity, and the two can differ because peer_ip_record is
        // searched for a match.
        setPeerAddress(match->ip_address);
        connectionUp(GlobalConfig::INBOUND_CONNECTION);
        // Reporting the peer up can lead to this object being destroyed. Returning fd would then
        // read a dead member, so the caller gets an exception instead.
        if (!*live) throw IoException();
        sendConnectionUp();
    } catch (IoException&) {
        // The announcements may have ended the link already; then nothing of it is left to use.
        if (!*live) throw IoException();
        sys_event.logKvoMismatchEvent(ip_string);
        sendConfigMismatch();
        hs_trace("KZTVGLPD: GlobalPeer::acceptConnection failed.");
        throw;
    }
    return fd;
}

// Reached from acceptConnection with the inbound state and from a CONNECTION_UP_ASYNC with the
// outbound one. A repeated call keeps a running poll timer but restarts the kill timer, giving the
// peer a full KILL_TIME again.
void GlobalPeer::connectionUp(GlobalConfig::GlobalPeerState state) {
    std::shared_ptr<bool> live = alive;
    client_status = CLIENT_ACTIVE;
    global_config.globalPeerUp(static_cast<uint32_t>(client_number), peer_address, state);
    // The timers are members, so they must not be created if globalPeerUp ended this object.
    if (!*live) return;
    if (poll_timer_ptr == nullptr) poll_timer_ptr = new Timer(POLL_TIME);
    delete kill_timer_ptr;
    kill_timer_ptr = new Timer(KILL_TIME);
}

void GlobalPeer::connectionDown() {
    client_status = CLIENT_INACTIVE;
    global_config.globalPeerDown(static_cast<uint32_t>(client_number));
}

void GlobalPeer::closeFd() {
    hs_trace("KZTVGLPT: -> GlobalPeer::closeFd()");
    if (fd != -1) {
        try {
            interface.closeFd();
        } catch (IoException&) {
            // The descriptor is forgotten even when closing fails, so a second call, such as the
            // one in the destructor, does not close a number the system may have given to
            // something else.
            fd = -1;
            hs_trace("KZTVGLPD: GlobalPeer::closeFd() got an IoException.");
            hs_trace("KZTVGLPT: <~ GlobalPeer::closeFd()");
            throw;
        }
        fd = -1;
        peer_address = 0;
    }
    hs_trace("KZTVGLPT: <- GlobalPeer::closeFd()");
}

// Takes over msg in every case: sendMessage deletes it after a successful write, and the catch
// does so after a failed one. The failure is not passed on, so callers cannot tell whether the
// announcement went out.
void GlobalPeer::sendLinkMessage(Message* msg) {
    msg->setMessageType(HS_ASYNC_MSG);
    // Clearing the whole trailer leaves both words zero; only the type byte, on which the receiver
    // dispatches, is then set.
    memset(msg->trailer, 0, GLOBAL_TRAILER_SIZE);
    msg->trailer[0] = HS_ASYNC_MSG;
    msg->trailer_len = static_cast<int>(GLOBAL_TRAILER_SIZE);
    try {
        sendMessage(msg);
    } catch (IoException&) {
        delete msg;
    }
}

// A failed write does not make acceptConnection fail, since sendLinkMessage swallows it. The kill
// timer started by connectionUp is already running by then.
void GlobalPeer::sendConnectionUp() {
    Message* msg = new Message();
    msg->hsGlobalConnectionUpAsync();
    sendLinkMessage(msg);
}

void GlobalPeer::sendConfigMismatch() {
    Message* msg = new Message();
    msg->hsGlobalConfigMismatchAsync();
    sendLinkMessage(msg);
}

// ---------------------------------------------------------------- sending

void GlobalPeer::sendMessage(Message* msg) {
    // Ownership depends on the outcome. After a normal return msg is no longer the caller's: it
    // was deleted or sits in request_list. After an IoException it still belongs to the caller,
    // who must delete it.
    msg->hsGetHdrPtr()->u.u1.has_trailer = static_cast<uint8_t>(GLOBAL_TRAILER);
    uint8_t type = msg->getMessageType();
    // A message of another type is dropped, yet the method returns normally, so the caller sees no
    // difference from a sent one.
    if (type != HS_REQUEST_MSG && type != HS_RESPONSE_MSG && type != HS_ASYNC_MSG) {
        hs_trace("KZTVGLPD: sendMessage unexpected message deleted, client_id = %d.", client_number);
        delete msg;
        return;
    }
    if (type == HS_REQUEST_MSG) {
        // Only requests get a fresh trailer. Responses go out with the trailer they arrived with,
        // and announcements with the one already set in the message, so neither is overwritten
        // here.
        GlobalCorrelator trailer;
        trailer.trailer_type = HS_REQUEST_MSG;
        trailer.u.synch.seq_num = seq_num;
        trailer.u.synch.source_client = msg->getSourceClient();
        memcpy(msg->trailer, &trailer, GLOBAL_TRAILER_SIZE);
        // Numbers run from SEQUENCE_MIN to SEQUENCE_MAX - 1: after SEQUENCE_MAX - 2 comes
        // SEQUENCE_MAX - 1, and after that SEQUENCE_MIN again. The number is used up even if the
        // write below fails.
        seq_num = seq_num + 1 >= SEQUENCE_MAX ? SEQUENCE_MIN : seq_num + 1;
    }
    msg->trailer_len = static_cast<int>(GLOBAL_TRAILER_SIZE);
    hs_trace("KZTVGLPD: Writing GlobalPeer, fd = %d, client_id = %d, ip_address = %s.", fd, client_number,
             ip_string.c_str());
    try {
        interface.sendMessage(msg);
    } catch (IoException&) {
        hs_trace("KZTVGLPD: GlobalPeer::sendMessage failed, client_id = %d.", client_number);
        throw;
    }
    if (type == HS_REQUEST_MSG) {
        // Kept under its trailer until the answer with the same sequence number comes.
        msg->trailer_len = 0;
        request_list.push_back(msg);
    } else {
        delete msg;
    }
}

// ---------------------------------------------------------------- receiving

void GlobalPeer::processMessages(bool, bool) {
    // Reads until receiveMessage returns null, handing each message to one handler that takes it
    // over. The flag and the client number are copied first because a handler may destroy this
    // object.
    std::shared_ptr<bool> live = alive;
    int number = client_number;
    hs_trace("KZTVHCLT: -> HsClient:processMessages(), client_id = %d.", number);
    try {
        for (;;) {
            hs_trace("KZTVGLPD: Reading GlobalPeer, fd = %d, client_id = %d, ip_address = %s.", fd, client_number,
                     ip_string.c_str());
            Message* msg = interface.receiveMessage();
            if (msg == nullptr) return;
            msg->hsEndianConvert();
            // The source becomes this link's own client number, whatever the message held before.
            msg->setSourceClient(static_cast<uint32_t>(client_number));
            msg->header_len = 0;
            // The type byte is trusted to exist only if the trailer has exactly the expected
            // length; otherwise 0 is used in place of a byte that may not have been received.
            uint8_t type = msg->trailer_len == static_cast<int>(GLOBAL_TRAILER_SIZE) ? msg->trailer[0] : 0;
            fprintf(stdout, " the trailer type is %d\n", type);
            fflush(stdout);
            switch (type) {
            case HS_REQUEST_MSG: processGlobalRequest(msg); break;
            case HS_RESPONSE_MSG: processGlobalResponse(msg); break;
            case HS_ASYNC_MSG: processGlobalAsync(msg); break;
            default:
                hs_trace("KZTVGLPF: processMessages unexpected message deleted, client_id = %d.", client_number);
                delete msg;
                break;
            }
            // Must come before the next pass, which reads interface, fd and ip_string.
            if (!*live) return;
        }
    } catch (IoException&) {
        // With the object gone, the trace is skipped and only the exception is passed to the
        // caller.
        if (!*live) throw IoException();
        hs_trace("KZTVGLPD: HsClient:processMessages got an IoException, client_id = %d", number);
        throw;
    }
}

// Supplies the cleanup sendMessage leaves to its caller. Since msg is gone on either outcome,
// handlers must not touch it after this call.
void GlobalPeer::answer(Message* msg) {
    try {
        sendMessage(msg);
    } catch (IoException&) {
        delete msg;
        throw;
    }
}

void GlobalPeer::processGlobalRequest(Message* msg) {
    // The answer carries the request's trailer back, marked as a response.
    msg->trailer[0] = HS_RESPONSE_MSG;
    // The length is zero while the answer is being built, and sendMessage sets it again. The bytes
    // themselves survive, so the asking side gets back the sequence number it matches on.
    msg->trailer_len = 0;
    msg->setMessageType(HS_RESPONSE_MSG);
    switch (msg->hsGetMajorOpcode()) {
    case HS_QUERY: processHsQuery(msg); break;
    case HS_REGISTER: processHsRegister(msg); break;
    // Pass-through requests from a peer are not forwarded; both kinds are answered with
    // HS_BAD_VPORT.
    case HS_WTN_PASS_THROUGH:
    case HS_RLD_PASS_THROUGH: badVportHandler(msg); break;
    default: badMajorOpcodeHandler(msg); break;
    }
}

void GlobalPeer::processHsQuery(Message* msg) {
    switch (msg->hsGetMinorOpcode()) {
    case QUERY_RLDS_REQUEST: global_config.buildQueryRldResponse(msg); break;
    case QUERY_WTNS_REQUEST: global_config.buildQueryWtnResponse(msg); break;
    case QUERY_GLOBAL_WTNS_REQUEST: global_config.buildQueryGlobalWtnResponse(msg); break;
    case QUERY_GLOBAL_RLDS_REQUEST: global_config.buildQueryGlobalRldResponse(msg); break;
    // This handler has already sent and released msg, so the code must return rather than reach
    // the shared answer below.
    default: badMinorOpcodeHandler(msg); return;
    }
    answer(msg);
}

void GlobalPeer::processHsRegister(Message* msg) {
    if (msg->hsGetMinorOpcode() != REG_SEND_TO_CLIENT_REQUEST) {
        badMinorOpcodeHandler(msg);
        return;
    }
    // No answer is sent from here; msg is handed to the client manager and not used again.
    client_manager.hsRegistrationRequest(msg, client_number, global_config.getLocalIpAddress());
}

void GlobalPeer::badMajorOpcodeHandler(Message* msg) {
    msg->hsErrorResponse(HS_INVALID_MAJOR_OPCODE);
    answer(msg);
}

void GlobalPeer::badMinorOpcodeHandler(Message* msg) {
    msg->hsErrorResponse(HS_INVALID_MINOR_OPCODE);
    answer(msg);
}

void GlobalPeer::badVportHandler(Message* msg) {
    msg->hsErrorResponse(HS_BAD_VPORT);
    answer(msg);
}

// Finds the kept request by sequence number, passes the answer to whoever asked, then drops the
// request. Answers may come in any order: with 5, 6 and 7 waiting, an answer to 6 removes only the
// middle entry.
void GlobalPeer::processGlobalResponse(Message* msg) {
    msg->header_len = static_cast<int>(HS_HEADER_SIZE);
    msg->trailer_len = 0;
    uint32_t seq = trailerWord(msg, TRAILER_WORD_1);
    auto kept = request_list.begin();
    while (kept != request_list.end() && trailerWord(*kept, TRAILER_WORD_1) != seq) ++kept;
    // A second answer to the same request also ends here, because the first one removed the entry.
    if (kept == request_list.end()) {
        hs_trace("KZTVGLPF: processGlobalResponse unexpected HS_RESPONSE_MSG deleted, client_id = %d.",
                 client_number);
        delete msg;
        return;
    }
    // The asking client is taken from the kept request, not from the trailer the peer sent back.
    // Zero means no client is waiting, and this link's own number marks a keepalive from
    // checkTimers.
    uint32_t source = trailerWord(*kept, TRAILER_WORD_2);
    if (source == 0) {
        hs_trace("KZTVGLPD: processGlobalResponse unexpected internal Message, client_id = %d.", client_number);
        delete msg;
    } else if (source == static_cast<uint32_t>(client_number)) {
        hs_trace("KZTVGLPD: processGlobalResponse keepalive response received, client_id = %d, peer IP = %s.",
                 client_number, ip_string.c_str());
        delete msg;
        // Of the responses, only those to keepalives restart the kill timer; answers to clients'
        // requests do not extend it.
        if (kill_timer_ptr != nullptr) {
            delete kill_timer_ptr;
            kill_timer_ptr = new Timer(KILL_TIME);
        }
    } else {
        std::shared_ptr<bool> live = alive;
        int number = client_number;
        try {
            global_config.sendToClient(msg, static_cast<uint32_t>(client_number), source);
        } catch (ClientNotFoundException&) {
            hs_trace("KZTVGLPD: processGlobalResponse ClientNotFoundException, client_id = %d.", number);
            // When the client is not found, msg is still ours to free. The kept request is then
            // released below as usual.
            delete msg;
        }
        // Gone with the link, which failed the kept request back already.
        if (!*live) return;
    }
    // The list holds raw pointers, so the message must be freed before its entry is erased.
    delete *kept;
    request_list.erase(kept);
}

// Copies the usable records out of the payload and passes them on in one call. The message stays
// with processGlobalAsync, which deletes it afterwards.
void GlobalPeer::applyRegistrations(Message* msg, bool up) {
    int length = msg->payload == nullptr ? 0 : (msg->payload_len < msg->payload_size ? msg->payload_len : msg->payload_size);
    // Integer division drops a partial record at the end: a payload three bytes longer than two
    // records yields two, so the copy below stays within the payload.
    int count = length / static_cast<int>(REG_LIST_RECORD_WIRE_SIZE);
    if (!up && count > 1) count = 1;  // a withdrawal names one registration
    std::vector<RegListRecord> records;
    for (int i = 0; i < count; ++i) {
        RegListRecord record;
        memcpy(&record, msg->payload + i * REG_LIST_RECORD_WIRE_SIZE, REG_LIST_RECORD_WIRE_SIZE);
        // A peer speaks only for its own clients: a record naming another
        // server would reach or remove that server's registrations.
        if (record.hs_address != peer_address) {
            hs_trace("KZTVGLPD: processGlobalAsync, %s record for hs_address = %x from peer %s skipped.",
                     up ? "REG_UP_ASYNC" : "REG_DOWN_ASYNC", record.hs_address, ip_string.c_str());
            continue;
        }
        records.push_back(record);
    }
    // If every record was skipped or the payload held none, the configuration is not called at
    // all.
    if (records.empty()) return;
    if (up)
        global_config.remoteRegUp(records.data(), static_cast<int>(records.size()));
    else
        global_config.remoteRegDown(records.data(), static_cast<int>(records.size()));
}

// Cases that break leave msg to the delete at the end. Cases that return have already handed it on
// or freed it, so a new case must choose the exit that fits what it does with msg.
void GlobalPeer::processGlobalAsync(Message* msg) {
    msg->header_len = static_cast<int>(HS_HEADER_SIZE);
    msg->trailer_len = 0;
    uint32_t number = static_cast<uint32_t>(client_number);
    uint32_t vport = msg->hsGetVport();
    switch (msg->hsGetMinorOpcode()) {
    case WTN_ASYNC: global_config.sendAsyncToLocalList(msg, HS_ADAPTER); return;
    case RLD_ASYNC: {
        // The first payload byte selects the receivers; -1 stands for an empty payload.
        int kind = msg->payload != nullptr && msg->payload_len > 0 ? msg->payload[0] : -1;
        if (kind == MUV_ASYNCH) {
            global_config.sendAsyncToLocalList(msg, HS_SWITCH);
            return;
        }
        if (kind == RLD_ASYNCH) {
            global_config.sendAsyncToLocalList(msg, HS_RLD);
            return;
        }
        hs_trace("KZTVGLPD: processGlobalAsync, unknown RLD_ASYNC = %d", kind);
        break;
    }
    case RLD_UP_ASYNC: global_config.remoteVportUp(number, vport, RLD_CLIENT); break;
    case RLD_DOWN_ASYNC: global_config.remoteVportDown(number, vport, RLD_CLIENT); break;
    case WTN_UP_ASYNC: global_config.remoteVportUp(number, vport, WTN_CLIENT); break;
    case WTN_DOWN_ASYNC: global_config.remoteVportDown(number, vport, WTN_CLIENT); break;
    case ZK_RLD_UP_ASYNC: global_config.remoteVportUp(number, vport, ZK_RLD_CLIENT); break;
    case ZK_RLD_DOWN_ASYNC: global_config.remoteVportDown(number, vport, ZK_RLD_CLIENT); break;
    case ZK_KEL_UP_ASYNC: global_config.remoteVportUp(number, vport, KEL_CLIENT); break;
    case ZK_KEL_DOWN_ASYNC: global_config.remoteVportDown(number, vport, KEL_CLIENT); break;
    case REG_UP_ASYNC: applyRegistrations(msg, true); break;
    case REG_DOWN_ASYNC: applyRegistrations(msg, false); break;
    case KVO_MTMS_ASYNC:
        global_config.setPeerMtms(peer_address, payloadText(msg));
        global_config.peerConnectionRegBroadcast(peer_address);
        break;
    case CONFIG_MISMATCH_ASYNC: sys_event.logKvoMismatchEvent(ip_string); break;
    case CONNECTION_UP_ASYNC:
        // Freed first so that nothing connectionUp does, including ending this object, can leave
        // the message behind.
        delete msg;
        connectionUp(GlobalConfig::OUTBOUND_CONNECTION);
        return;
    case KVO_VERSION_ASYNC: {
        uint32_t address = peer_address;
        // The version text must be read before the next call, which rebuilds the same message as
        // the announcement for local clients. That message is then handed on, hence the return
        // instead of the break.
        global_config.setKvoVersion(address, payloadText(msg));
        global_config.buildVevStataAsync(address, msg);
        client_manager.sendAsyncToClients(msg, 0, HS_ZK_VEV_STATE);
        return;
    }
    case UDR_VERSION_ASYNC: global_config.setUdrVersion(peer_address, payloadText(msg)); break;
    case TRAZ_VERSION_ASYNC: global_config.setTrazVersion(peer_address, payloadText(msg)); break;
    case PEER_TYPE_ASYNC: {
        std::string text = payloadText(msg);
        global_config.setPeerType(peer_address, text);
        // Any other text is still stored by setPeerType but leaves client_type as it was.
        if (text == "QRV") client_type = ZK_QRV_PEER;
        if (text == "KVO") client_type = ZK_KVO_PEER;
        break;
    }
    default:
        // Lists, register answers and device messages the peer relays.
        global_config.sendAsyncToLocalList(msg, trailerWord(msg, TRAILER_WORD_1));
        return;
    }
    delete msg;
}

// ---------------------------------------------------------------- timers and the end

void GlobalPeer::checkTimers(Timer& now) {
    std::shared_ptr<bool> live = alive;
    if (poll_timer_ptr != nullptr && poll_timer_ptr->hasTimerExpired(now)) {
        delete poll_timer_ptr;
        poll_timer_ptr = new Timer(POLL_TIME);
        Message* keepalive = new Message();
        // Sent as a request so that sendMessage numbers it and keeps it until the peer's answer
        // arrives.
        keepalive->setMessageType(HS_REQUEST_MSG);
        HsHeader* h = keepalive->hsGetHdrPtr();
        h->bop = HS_BOP;
        h->major = 0x00;
        h->minor = 0xFF;
        h->length = 0;
        keepalive->header_len = static_cast<int>(HS_HEADER_SIZE);
        keepalive->payload_len = 0;
        keepalive->trailer_len = 0;
        // The link names itself as source, which is how processGlobalResponse recognises the
        // answer and restarts the kill timer.
        keepalive->setSourceClient(static_cast<uint32_t>(client_number));
        keepalive->setTargetClient(static_cast<uint32_t>(client_number));
        try {
            sendMessage(keepalive);
        } catch (IoException&) {
            // sendMessage did not take the message over when it threw, so it is freed before the
            // exception is changed.
            delete keepalive;
            throw ClientDownException();
        }
        if (!*live) return;
    }
    if (kill_timer_ptr != nullptr && kill_timer_ptr->hasTimerExpired(now)) {
        delete kill_timer_ptr;
        // Cleared before the throw, so another call does not report the same expiry again and the
        // destructor has nothing left to delete.
        kill_timer_ptr = nullptr;
        hs_trace("KZTVGLPD: GlobalPeer Down, too many failed polls, client_id = %d, peer IP = %s", client_number,
                 ip_string.c_str());
        throw ClientDownException();
    }
}

// Turns each waiting request into a failure carrying rc and returns it to the client that sent it.
void GlobalPeer::purgeQueue(uint32_t rc) {
    while (!request_list.empty()) {
        Message* request = request_list.front();
        // Removed from the list before it is sent, so the loop always advances and the list never
        // holds a message that has been handed over or deleted.
        request_list.pop_front();
        request->hsFailMessage(rc);
        try {
            global_config.sendToClient(request, static_cast<uint32_t>(client_number), request->getSourceClient());
        } catch (ClientNotFoundException&) {
            hs_trace("KZTVGLPD: processGlobalResponse ClientNotFoundException, client_id = %d.", client_number);
            delete request;
        }
    }
}
