// Peers, vports and routing to other consoles.
#include "GlobalConfig.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "HsCallLog.h"
#include "HsException.h"
#include "Message.h"
#include "hs_util.h"

namespace {

// Changes of the own vports go to the vport registrations; those of a peer's vports go to
// HS_SERVER registrations as well.
constexpr uint32_t LOCAL_VPORT_MASK = HS_PVB_VPORTS | HS_TRAZ_VPORTS;
constexpr uint32_t REMOTE_VPORT_MASK = HS_SERVER | HS_PVB_VPORTS | HS_TRAZ_VPORTS;

constexpr uint32_t PEER_TRAILER_SIZE = 24;
constexpr uint32_t PEER_STATE_RECORD_SIZE = 100;
// The header's length field has 16 bits, so a longer answer could not state its size. This allows
// 16383 vports of 4 bytes (65532), or 655 peer state records of 100 bytes (65500).
constexpr uint32_t MAX_ANSWER_PAYLOAD = 0xFFFF;
constexpr int MAX_VPORT_WITHDRAWALS = 1000;

// Marks the message as asynchronous and builds its trailer: the type in byte 0, the registration
// mask in bytes 4 to 7 in host byte order, and zeros elsewhere.
void setAsyncTrailer(Message* msg, uint32_t mask) {
    msg->setMessageType(HS_ASYNC_MSG);
    memset(msg->trailer, 0, PEER_TRAILER_SIZE);
    msg->trailer[0] = HS_ASYNC_MSG;
    memcpy(msg->trailer + 4, &mask, 4);
    msg->trailer_len = static_cast<int>(PEER_TRAILER_SIZE);
}

bool isConnected(GlobalConfig::GlobalPeerState s) {
    return s == GlobalConfig::OUTBOUND_CONNECTION || s == GlobalConfig::INBOUND_CONNECTION;
}

// Cuts the text to width - 1 bytes and ends it with a zero, so a slot of 20 holds 19 characters.
// width must be at least 1, or the subtraction wraps. Bytes after the terminator are not touched;
// writePeerState() has cleared them beforehand.
void putText(uint8_t* slot, size_t width, const std::string& text) {
    size_t n = std::min(text.size(), width - 1);
    memcpy(slot, text.data(), n);
    slot[n] = '\0';
}

bool isLocalVportType(ClientType type) { return type == KEL_CLIENT || type == ZK_RLD_CLIENT; }

}  // namespace

// One value shared by the whole class. Until setLocalKvoMtms() replaces it, peers and queries are
// given "undefined".
std::string GlobalConfig::mtms = "undefined";

// The caller owns the copy. The fan-outs need one per receiver, because a successful send takes
// the message over.
Message* GlobalConfig::newCopy(const Message* msg) {
    Message* copy = new Message();
    copy->copyMessage(msg);
    return copy;
}

GlobalConfig::GlobalConfig(ClientManager& manager, HsSysEvent& events, RegList& registrations)
    : client_manager(manager),
      sys_event(events),
      reg_list(registrations),
      pvb_regs(0),
      el_regs(0),
      pvb_quorum_status(QUORUM_CHECK_DISABLED),
      last_pvb_quorum_status(QUORUM_CHECK_DISABLED),
      el_quorum_status(QUORUM_CHECK_DISABLED),
      last_el_quorum_status(QUORUM_CHECK_DISABLED),
      quorum_mod_in_progress(false),
      pvb_update_requested(false),
      el_update_requested(false),
      pvb_list_timer_ptr(nullptr),
      el_list_timer_ptr(nullptr) {
    local_peer.status = LOCAL_PEER;
    // Stands in until localAddressUpdate() supplies the real address. Registrations count as own
    // when their hs_address equals this field, so it takes part in comparisons even before then.
    local_peer.ip_address = 0xFFFFFFFF;
}

GlobalConfig::~GlobalConfig() {
    hs_trace("KZTVGLCT: -> GlobalConfig::~GlobalConfig()");
    // Connections report themselves down to the configuration as they go;
    // one modification bracket keeps the quorum from being re-evaluated per link.
    bool in_charge = beginQuorumModification();
    client_manager.deleteAllClients();
    endQuorumModification(in_charge, false, false);
    hs_trace("KZTVGLCT: <- GlobalConfig::~GlobalConfig()");
    delete pvb_list_timer_ptr;
    delete el_list_timer_ptr;
}

// ---------------------------------------------------------------- own identity

void GlobalConfig::localAddressUpdate(uint32_t address, const std::string& text) {
    if (address == local_peer.ip_address) return;
    client_manager.globalVportUpdate(address << NUM_LOCAL_BITS, LOCAL_MASK);
    local_peer.ip_address = address;
    local_peer.string_address = text;
}

// Outside cluster mode there is no global part and the result is 0. The shift drops the upper 14
// bits of the address: 0x0A000001 gives 0x00004000, so addresses that differ just in those bits
// give the same value.
uint32_t GlobalConfig::getGlobalVport() const {
    if (client_manager.getVEVMode() != CLUSTER_MODE) return 0;
    return local_peer.ip_address << 14;
}

void GlobalConfig::setLocalKvoMtms(const std::string& text) { mtms = text; }

// Returns a pointer into global_list, or null. It must not be kept across a call that can remove
// peers; op serves the trace alone.
GlobalConfig::GlobalPeerRecord* GlobalConfig::peerByAddress(uint32_t address, const char* op) {
    for (GlobalPeerRecord& peer : global_list) {
        hs_trace("KZTVGLCD: %s() current_address = %x, target_address = %x", op, peer.ip_address, address);
        if (peer.ip_address == address) return &peer;
    }
    return nullptr;
}

// Client number 0 marks a peer without a link, so asking for 0 finds the first unlinked peer
// instead of nothing. A caller that may hold 0 has to rule it out itself.
GlobalConfig::GlobalPeerRecord* GlobalConfig::peerByClient(uint32_t client_number) {
    for (GlobalPeerRecord& peer : global_list)
        if (peer.client_number == client_number) return &peer;
    return nullptr;
}

// Like the four setters after it, this changes nothing when the address is not in the list. The
// stored texts come out again through writePeerState(), except for the peer type, which
// globalPeerUp() tests.
void GlobalConfig::setPeerMtms(uint32_t address, const std::string& text) {
    if (GlobalPeerRecord* p = peerByAddress(address, "setPeerMtms")) p->mtms = text;
}

void GlobalConfig::setPeerType(uint32_t address, const std::string& text) {
    if (GlobalPeerRecord* p = peerByAddress(address, "setPeerType")) p->peer_type = text;
}

void GlobalConfig::setKvoVersion(uint32_t address, const std::string& text) {
    if (GlobalPeerRecord* p = peerByAddress(address, "setKvoVersion")) p->kvo_version = text;
}

void GlobalConfig::setUdrVersion(uint32_t address, const std::string& text) {
    if (GlobalPeerRecord* p = peerByAddress(address, "setUdrVersion")) p->udr_version = text;
}

void GlobalConfig::setTrazVersion(uint32_t address, const std::string& text) {
    if (GlobalPeerRecord* p = peerByAddress(address, "setTrazVersion")) p->traz_version = text;
}

// ---------------------------------------------------------------- peer list

void GlobalConfig::addPeerConnection(PeerList::iterator config_record) {
    if (config_record->ip_address == local_peer.ip_address) {
        config_record->status = LOCAL_PEER;
        return;
    }
    // The server with the higher address opens the link.
    config_record->status = config_record->ip_address < local_peer.ip_address ? WAITING_TO_CONNECT : WAITING_FOR_CONNECT;
    hs_trace("KZTVGLCF: Added %s to global ostrand peer configuration.", config_record->string_address.c_str());
    config_record->client_number = 0;
    global_list.push_back(*config_record);
}

// Peers are matched by their address text, not by the number. A known peer keeps its record, and
// with it its link and vports. The list is searched afresh for each entry, so a second entry with
// the same text finds the first one already added.
void GlobalConfig::addNewPeers(PeerList& config) {
    for (auto it = config.begin(); it != config.end(); ++it) {
        bool known = std::any_of(global_list.begin(), global_list.end(), [&](const GlobalPeerRecord& p) {
            return p.string_address == it->string_address;
        });
        if (!known) addPeerConnection(it);
    }
}

void GlobalConfig::removeDefunctPeers(PeerList& config) {
    auto it = global_list.begin();
    while (it != global_list.end()) {
        bool configured = std::any_of(config.begin(), config.end(), [&](const GlobalPeerRecord& c) {
            return c.string_address == it->string_address;
        });
        // The current record may be erased here, so the walk goes on from the iterator that
        // removePeerConnection() returns.
        it = configured ? std::next(it) : removePeerConnection(it);
    }
}

GlobalConfig::PeerList::iterator GlobalConfig::removePeerConnection(PeerList::iterator record) {
    if (record->client_number != 0) {
        // The link's end reports it down while the record still exists.
        try {
            client_manager.deleteClient(static_cast<int>(record->client_number));
        } catch (ClientNotFoundException&) {
            hs_trace("KZTVGLCD: GlobalConfig caught a Client delete ClientNotFoundException.");
        } catch (ClientDeleteException&) {
            hs_trace("KZTVGLCD: GlobalConfig caught a Client delete ClientDeleteException.");
        }
        record->client_number = 0;
    }
    hs_trace("KZTVGLCF: Removed %s from global ostrand peer configuration.", record->string_address.c_str());
    return global_list.erase(record);
}

// Binds a new link to its configured peer and then tells that peer about this server: vports,
// registrations, machine identity and version texts. IoException means the link must not be used,
// because the peer is unknown, its record went away or a send failed.
void GlobalConfig::globalPeerUp(uint32_t client_number, uint32_t address, GlobalPeerState state) {
    GlobalPeerRecord* peer = nullptr;
    for (GlobalPeerRecord& p : global_list) {
        hs_trace("KZTVGLCD: globalPeerUp() current_address = %x, target_address = %x", p.ip_address, address);
        // The lookup goes through peer_ip_record, so the address a link arrives from may differ
        // from the record's ip_address. The latter is kept in peer_address for the second search
        // below.
        if (p.peer_ip_record.isExist(address)) {
            peer = &p;
            break;
        }
    }
    if (peer == nullptr) {
        hs_trace("KZTVGLCD: globalPeerUp() Peer Connection from Invalid Peer denied, ip_address = %x", address);
        throw IoException();
    }
    uint32_t peer_address = peer->ip_address;
    // The old link has to go while its number is still in the record. globalPeerDown() finds the
    // peer by that number, so with the new number stored first it would find nothing, and the old
    // vports and registrations would stay behind.
    if (peer->client_number != 0 && peer->client_number != client_number) {
        hs_trace("KZTVGLCD: globalPeerUp(), stale peer connection detected.");
        hs_trace("KZTVGLCD: old connection client_number = %d.", static_cast<int>(peer->client_number));
        try {
            client_manager.deleteClient(static_cast<int>(peer->client_number));
        } catch (ClientNotFoundException&) {
            hs_trace("KZTVGLCD: globalPeerUp(), caught ClientNotFoundException.");
        } catch (ClientDeleteException&) {
            hs_trace("KZTVGLCD: globalPeerUp(), caught ClientDeleteException.");
        }
        // The old link's end may have changed the list: find the record again.
        peer = nullptr;
        for (GlobalPeerRecord& p : global_list)
            if (p.ip_address == peer_address) peer = &p;
        if (peer == nullptr) throw IoException();
    }
    peer->client_number = client_number;
    peer->status = state;
    hs_trace("KZTVGLCD: globalPeerUp() Peer Connection from ip_address = %s (%x) came up.",
             peer->string_address.c_str(), peer->ip_address);
    sys_event.logKvoUpEvent(peer->string_address);
    // Read now, because the sends below may end the link or change the list, after which peer can
    // no longer be relied on.
    bool briskel = peer->peer_type == "BRISKEL";

    // A failed send means the link is gone (the client manager has deleted it).
    auto announce = [this, client_number](Message* m) {
        try {
            sendAsyncToGlobalPeer(m, HS_SERVER, client_number);
        } catch (ClientNotFoundException&) {
            delete m;
            throw IoException();
        }
    };
    // Built before any is sent: a delivery may end the link.
    std::vector<Message*> vport_ups;
    for (const VportRecord& v : local_peer.vport_list) {
        uint8_t minor;
        switch (v.client_type) {
        case RLD_CLIENT: minor = RLD_UP_ASYNC; break;
        case WTN_CLIENT: minor = WTN_UP_ASYNC; break;
        case KEL_CLIENT: minor = ZK_KEL_UP_ASYNC; break;
        case ZK_RLD_CLIENT: minor = ZK_RLD_UP_ASYNC; break;
        default:
            hs_trace("KZTVGLCD: Fatal error, globalPeerUp, invalid client_type.");
            continue;
        }
        Message* m = new Message();
        m->hsVportAsync(minor, v.vport);
        vport_ups.push_back(m);
    }
    for (size_t i = 0; i < vport_ups.size(); ++i) {
        try {
            announce(vport_ups[i]);
        } catch (IoException&) {
            // announce() has already deleted the message that failed, so the cleanup starts one
            // after it.
            for (size_t j = i + 1; j < vport_ups.size(); ++j) delete vport_ups[j];
            throw;
        }
    }
    // The new link counts for the quorum before the registrations go out; the
    // evaluation may withdraw the own no-quorum record, which must not be
    // announced to the new peer after its withdrawal.
    updateQuorumStatus();
    // The own records are copied first, since a send can change reg_list while it is being walked.
    std::vector<RegListRecord> own;
    for (const RegListRecord& r : reg_list)
        if (r.hs_address == local_peer.ip_address) own.push_back(r);
    for (const RegListRecord& r : own) announce(newRecordMessage(r, true));
    Message* m = new Message();
    m->hsMtmsAsync(mtms.c_str());
    announce(m);
    // A peer recorded as "BRISKEL" gets no type or version texts. The type is the one in the
    // peer's record when the link came up, not something learned during this call.
    if (!briskel) {
        const std::pair<uint8_t, const std::string*> texts[] = {{PEER_TYPE_ASYNC, &peer_type},
                                                                {UDR_VERSION_ASYNC, &udr_version},
                                                                {TRAZ_VERSION_ASYNC, &traz_version},
                                                                {KVO_VERSION_ASYNC, &kvo_version}};
        for (const auto& t : texts) {
            Message* v = new Message();
            v->hsZkAsync(t.second->c_str(), t.first);
            announce(v);
        }
    }
}

// Takes a lost link out of the configuration: status, vports, registrations, then the state
// message to the clients. All of it runs inside one quorum bracket, and both ways out must close
// the bracket.
void GlobalConfig::globalPeerDown(uint32_t client_number) {
    bool in_charge = beginQuorumModification();
    bool pvb_update = false;
    bool el_update = false;
    GlobalPeerRecord* peer = peerByClient(client_number);
    if (peer == nullptr || client_number == 0) {
        hs_trace("KZTVGLCD: GlobalConfig::globalPeerDown() could not find client = %d", static_cast<int>(client_number));
        endQuorumModification(in_charge, false, false);
        return;
    }
    // A link that ends before it was fully connected gets no down event, as no up event was logged
    // for it.
    if (isConnected(peer->status)) sys_event.logKvoDownEvent(peer->string_address);
    // Puts the peer back into the waiting state of its role, so the side that dialled dials again.
    // This comes before the withdrawals because sendAsyncToGlobalPeers() skips peers that are not
    // connected, and so nothing more is sent to this one.
    switch (peer->status) {
    case WAITING_TO_CONNECT:
    case OUTBOUND_CONNECTION:
    case CONNECTION_PENDING: peer->status = WAITING_TO_CONNECT; break;
    case WAITING_FOR_CONNECT:
    case INBOUND_CONNECTION: peer->status = WAITING_FOR_CONNECT; break;
    default:
        hs_trace("KZTVGLCD: GlobalConfig::globalPeerDown() invalid peer status = %d", static_cast<int>(peer->status));
        break;
    }
    uint32_t address = peer->ip_address;
    hs_trace("KZTVGLCD: globalPeerDown() Peer Connection from ip_address = %s (%x) went down.",
             peer->string_address.c_str(), address);
    int withdrawn = 0;
    while (!peer->vport_list.empty() && withdrawn < MAX_VPORT_WITHDRAWALS) {
        // Copied, because remoteVportDown() erases the list entry it came from.
        VportRecord first = peer->vport_list.front();
        size_t before = peer->vport_list.size();
        remoteVportDown(peer->client_number, first.vport, first.client_type);
        // A record remoteVportDown refuses (an unknown type) must still go.
        if (peer->vport_list.size() == before) peer->vport_list.pop_front();
        ++withdrawn;
    }
    // Reached when more than MAX_VPORT_WITHDRAWALS vports were listed. The rest is dropped without
    // being announced.
    if (!peer->vport_list.empty()) {
        hs_trace("KZTVGLCD: globalPeerDown() broke out of an infinite loop.");
        peer->vport_list.clear();
    }
    // Each removal re-evaluates the quorum and may announce to the peers; a
    // failed peer write ends that link, whose own down runs in the middle.
    RegWalk records(*this, [address](const RegListRecord& r) { return r.hs_address == address; });
    for (size_t i = 0; i < records.size(); ++i) {
        // An earlier removal may have taken this record along, so it is checked again before use.
        if (!records.listed(i)) continue;
        uint32_t mask = records[i].reg_mask;
        hs_trace("KZTVGLCD: globalPeerDown PVB_MASTER %x, %x, %x ", mask, mask & HS_PVB_MASTER, HS_PVB_MASTER);
        hs_trace("KZTVGLCD: globalPeerDown EL_MASTER %x, %x, %x ", mask, mask & HS_EL_MASTER, HS_EL_MASTER);
        // The flags are just collected here; the bracket's end gets them once, after the last
        // record is gone.
        if (mask & HS_PVB_MASTER) pvb_update = true;
        if (mask & HS_EL_MASTER) el_update = true;
        RegListRecord gone;
        gone.hs_address = records[i].hs_address;
        gone.client_id = records[i].client_id;
        gone.ip_address = records[i].ip_address;
        gone.reg_mask = mask;
        remoteRegDown(&gone, 1);
    }
    // Cleared this late because remoteVportDown() looks the peer up by this number. With 0 stored
    // earlier it would refuse each vport, and the clients would not be told.
    peer->client_number = 0;
    Message* state = new Message();
    // Built after the status change, so the record's first byte reports the peer as not connected.
    buildVevStataAsync(address, state);
    client_manager.sendAsyncToClients(state, 0, HS_ZK_VEV_STATE);
    endQuorumModification(in_charge, pvb_update, el_update);
}

// ---------------------------------------------------------------- vports

void GlobalConfig::localVportUp(uint32_t client_number, uint32_t vport, ClientType type, const std::string& port_name) {
    hsLogCall("GlobalConfig::localVportUp", {client_number, vport, type}, port_name);
    // Types other than KEL_CLIENT and ZK_RLD_CLIENT are refused before a record is made, so
    // localVportDown() has nothing to undo for them.
    if (!isLocalVportType(type)) {
        hs_trace("KZTVGLCD: Fatal error, localVportUp, invalid client_type.");
        return;
    }
    // Recorded before the announcement, so a receiver that answers at once can already be routed
    // to the vport by sendToVport().
    local_peer.vport_list.push_back(VportRecord{vport, type, client_number});
    Message* msg = new Message();
    if (type == ZK_RLD_CLIENT) {
        msg->hsVportAsync(ZK_RLD_UP_ASYNC, vport);
        sys_event.logLocalRldUpEvent(port_name, vport);
        hs_trace("KZTVGLCD: LOCAL_VPORT_UP_RLD client = %d, vport = %x", static_cast<int>(client_number), vport);
    } else {
        msg->hsVportAsync(ZK_KEL_UP_ASYNC, vport);
        // KEL vports use the WTN system events; announceRemoteVport() pairs them in the same way.
        sys_event.logLocalWtnUpEvent(port_name, vport);
        hs_trace("KZTVGLCD: LOCAL_VPORT_UP_KEL client = %d, vport = %x", static_cast<int>(client_number), vport);
    }
    msg->setMessageType(HS_ASYNC_MSG);
    sendAsyncToLocalList(msg, LOCAL_VPORT_MASK);
}

void GlobalConfig::localVportDown(uint32_t client_number, uint32_t vport, ClientType type,
                                  const std::string& port_name) {
    hsLogCall("GlobalConfig::localVportDown", {client_number, vport, type}, port_name);
    if (!isLocalVportType(type)) {
        hs_trace("KZTVGLCD: Fatal error, localVportDown, invalid client_type.");
        return;
    }
    auto& list = local_peer.vport_list;
    auto found = std::find_if(list.begin(), list.end(), [vport](const VportRecord& v) { return v.vport == vport; });
    // Removes the first match. Unlike remoteVportDown(), a vport that was not listed is still
    // logged and announced as down.
    if (found != list.end()) list.erase(found);
    Message* msg = new Message();
    if (type == ZK_RLD_CLIENT) {
        msg->hsVportAsync(ZK_RLD_DOWN_ASYNC, vport);
        sys_event.logLocalRldDownEvent(port_name, vport);
        hs_trace("KZTVGLCD: LOCAL_VPORT_DOWN_RLD client = %d, vport = %x", static_cast<int>(client_number), vport);
    } else {
        msg->hsVportAsync(ZK_KEL_DOWN_ASYNC, vport);
        sys_event.logLocalWtnDownEvent(port_name, vport);
        hs_trace("KZTVGLCD: LOCAL_VPORT_DOWN_KEL client = %d, vport = %x", static_cast<int>(client_number), vport);
    }
    msg->setMessageType(HS_ASYNC_MSG);
    sendAsyncToLocalList(msg, LOCAL_VPORT_MASK);
}

// Tells this server's registrations that a peer's device vport came or went.
void GlobalConfig::announceRemoteVport(bool up, GlobalPeerRecord& peer, uint32_t client_number, uint32_t vport,
                                       ClientType type) {
    struct Kind {
        ClientType type;
        uint8_t up_async, down_async;
        void (HsSysEvent::*up_event)(const std::string&, uint32_t);
        void (HsSysEvent::*down_event)(const std::string&, uint32_t);
        const char* name;
    };
    static const Kind kinds[] = {
        {RLD_CLIENT, RLD_UP_ASYNC, RLD_DOWN_ASYNC, &HsSysEvent::logRemoteRldUpEvent,
         &HsSysEvent::logRemoteRldDownEvent, "RLD"},
        {WTN_CLIENT, WTN_UP_ASYNC, WTN_DOWN_ASYNC, &HsSysEvent::logRemoteWtnUpEvent,
         &HsSysEvent::logRemoteWtnDownEvent, "WTN"},
        {ZK_RLD_CLIENT, ZK_RLD_UP_ASYNC, ZK_RLD_DOWN_ASYNC, &HsSysEvent::logRemoteRldUpEvent,
         &HsSysEvent::logRemoteRldDownEvent, "ZK_RLD"},
    };
    static const Kind kel = {KEL_CLIENT, ZK_KEL_UP_ASYNC, ZK_KEL_DOWN_ASYNC, &HsSysEvent::logRemoteWtnUpEvent,
                             &HsSysEvent::logRemoteWtnDownEvent, "KEL"};
    // KEL is the fallback for types not in the table. remoteVportUp() and remoteVportDown() let
    // four types through, so the fallback stands for KEL_CLIENT alone.
    const Kind* kind = &kel;
    for (const Kind& k : kinds)
        if (k.type == type) kind = &k;
    Message* msg = new Message();
    msg->hsVportAsync(up ? kind->up_async : kind->down_async, vport);
    (sys_event.*(up ? kind->up_event : kind->down_event))(peer.string_address, vport);
    hs_trace("KZTVGLCD: REMOTE_VPORT_%s_%s client = %x, vport = %x", up ? "UP" : "DOWN", kind->name, client_number,
             vport);
    sendAsyncToLocalList(msg, REMOTE_VPORT_MASK);
}

void GlobalConfig::remoteVportUp(uint32_t client_number, uint32_t vport, ClientType type) {
    if (type != WTN_CLIENT && type != RLD_CLIENT && type != KEL_CLIENT && type != ZK_RLD_CLIENT) {
        hs_trace("KZTVGLCD: remoteVportUp unknown client_type = %d", static_cast<int>(type));
        return;
    }
    GlobalPeerRecord* peer = nullptr;
    for (GlobalPeerRecord& p : global_list) {
        hs_trace("KZTVGLCD: remoteVportUp current client = %d, target client = %d.", static_cast<int>(p.client_number),
                 static_cast<int>(client_number));
        if (p.client_number == client_number) {
            peer = &p;
            break;
        }
    }
    if (peer == nullptr) {
        hs_trace("KZTVGLCD: remoteVportUp could not find matching global peer for client = %d.",
                 static_cast<int>(client_number));
        return;
    }
    peer->vport_list.push_back(VportRecord{vport, type, client_number});
    announceRemoteVport(true, *peer, client_number, vport, type);
}

// Withdraws one vport of a peer. Each refusal returns before the list is touched, which
// globalPeerDown() uses to notice an entry it must remove itself.
void GlobalConfig::remoteVportDown(uint32_t client_number, uint32_t vport, ClientType type) {
    if (type != WTN_CLIENT && type != RLD_CLIENT && type != KEL_CLIENT && type != ZK_RLD_CLIENT) {
        hs_trace("KZTVGLCD: remoteVportDown unknown client_type = %d", static_cast<int>(type));
        return;
    }
    GlobalPeerRecord* peer = peerByClient(client_number);
    if (peer == nullptr || client_number == 0) {
        hs_trace("KZTVGLCD: remoteVportDown could not find matching global peer.");
        return;
    }
    auto& list = peer->vport_list;
    auto found = std::find_if(list.begin(), list.end(), [vport](const VportRecord& v) { return v.vport == vport; });
    if (found == list.end()) {
        hs_trace("KZTVGLCD: remoteVportDown could not find vport.");
        return;
    }
    // Erased before the announcement, so a receiver that reacts at once no longer finds a route to
    // the vport through this entry.
    list.erase(found);
    announceRemoteVport(false, *peer, client_number, vport, type);
}

// ---------------------------------------------------------------- fan-outs

void GlobalConfig::sendAsyncToLocalList(Message* msg, uint32_t mask) {
    hsLogCall("GlobalConfig::sendAsyncToLocalList", {mask}, std::string(), msg);
    // A delivery may delete clients, whose records go with them, and the
    // quorum evaluation may add or drop a no-quorum record.
    uint32_t own = local_peer.ip_address;
    RegWalk due(*this, [own, mask](const RegListRecord& r) { return r.hs_address == own && (r.reg_mask & mask) != 0; });
    Message* spare = nullptr;
    bool delivered = false;
    uint32_t failed_masks = 0;
    for (size_t i = 0; i < due.size(); ++i) {
        if (!due.listed(i)) continue;
        // A copy that could not be delivered is still owned here and serves the next receiver.
        // With three receivers of which the second is gone, two copies are made: the first is
        // delivered, the second fails and then goes to the third.
        if (spare == nullptr) spare = newCopy(msg);
        try {
            client_manager.sendToClient(spare, 0, static_cast<int>(due[i].client_id));
            spare = nullptr;
            delivered = true;
        } catch (ClientNotFoundException&) {
            hs_trace("KZTVGLCD: GlobalConfig::sendAsyncToLocalList() ClientNotFoundException, client_id = %d",
                     static_cast<int>(due[i].client_id));
            // Masks are gathered over the walk, so several failures end in a single update.
            failed_masks |= due[i].reg_mask;
        }
    }
    if (!delivered) hs_trace("KZTVGLCD: GlobalConfig::sendAsyncToLocalList() empty Local list, dropped async.");
    delete spare;
    delete msg;
    if (failed_masks == 0) return;
    // A record whose client is gone fails the update's own delivery too: one
    // update per failure would recurse without end.
    if (failed_delivery_update) {
        hs_trace("KZTVGLCD: GlobalConfig::sendAsyncToLocalList() reglist update already under way, reg_mask = %x",
                 failed_masks);
        return;
    }
    // Set while the update runs, because the update can deliver through this method again. The
    // handler below clears it on an exception too; if it stayed set, later failures would no
    // longer trigger an update.
    failed_delivery_update = true;
    try {
        sendRegListUpdate(failed_masks);
    } catch (...) {
        failed_delivery_update = false;
        throw;
    }
    failed_delivery_update = false;
}

// Sends a copy to each connected peer and consumes msg, even when nobody receives it.
void GlobalConfig::sendAsyncToGlobalPeers(Message* msg, uint32_t mask) {
    setAsyncTrailer(msg, mask);
    // Client numbers are collected rather than pointers: a send can end another peer's link, so
    // each number is looked up again just before its turn and skipped if it is no longer
    // connected.
    std::vector<uint32_t> due;
    for (const GlobalPeerRecord& p : global_list)
        if (isConnected(p.status)) due.push_back(p.client_number);
    Message* spare = nullptr;
    bool delivered = false;
    for (uint32_t number : due) {
        GlobalPeerRecord* p = peerByClient(number);
        if (p == nullptr || !isConnected(p->status)) continue;
        if (spare == nullptr) spare = newCopy(msg);
        try {
            client_manager.sendToClient(spare, 0, static_cast<int>(number));
            spare = nullptr;
            delivered = true;
        } catch (ClientNotFoundException&) {
            hs_trace("KZTVGLCD: Unexpected missing GlobalPeer in sendAsyncToGlobalPeers()");
        }
    }
    if (!delivered) hs_trace("KZTVCLMD: ClientManager::sendAsyncToGlobalPeers() empty Remote list, dropped async.");
    delete spare;
    delete msg;
}

// Unlike the fan-outs, this does not delete the message when the send fails. It stays with the
// caller, which is how globalPeerUp() comes to delete it.
void GlobalConfig::sendAsyncToGlobalPeer(Message* msg, uint32_t mask, uint32_t client_number) {
    setAsyncTrailer(msg, mask);
    try {
        client_manager.sendToClient(msg, 0, static_cast<int>(client_number));
    } catch (ClientNotFoundException&) {
        hs_trace("KZTVGLCD: Unexpected missing GlobalPeer in sendAsyncToGlobalPeer()");
        throw ClientNotFoundException();
    }
}

void GlobalConfig::sendAsyncToGlobalList(Message* msg, uint32_t mask) {
    // Has to be made first, since the send to the peers deletes msg.
    Message* local_copy = newCopy(msg);
    sendAsyncToGlobalPeers(msg, mask);
    sendAsyncToLocalList(local_copy, mask);
}

// ---------------------------------------------------------------- routing

// The split: a vport held by one of this server's own links (exact match in
// local_peer.vport_list) stays here; otherwise the first peer that announced
// it owns it; otherwise nobody does. Matching whole vports keeps every own
// vport local whatever the numbering base.
void GlobalConfig::sendToVport(Message* msg, uint32_t source, uint32_t vport, ClientType type) {
    hs_trace("KZTVGLCD: sendToVport local = %x, global = %x, peer_global = %x, vport = %x, type = %x",
             vport & GLOBAL_MASK, vport & LOCAL_MASK, getGlobalVport(), vport, static_cast<unsigned>(type));
    for (const VportRecord& v : local_peer.vport_list) {
        if (v.vport != vport) continue;
        // The search ends at the own vport even if it cannot be used: a vport with another type,
        // or without a client, is reported as not found instead of being tried at the peers. As
        // with the other throws here, msg then still belongs to the caller.
        if (v.client_number == 0 || v.client_type != type) throw ClientNotFoundException();
        client_manager.sendToClient(msg, static_cast<int>(source), static_cast<int>(v.client_number));
        return;
    }
    for (const GlobalPeerRecord& p : global_list) {
        bool owns = std::any_of(p.vport_list.begin(), p.vport_list.end(),
                                [vport](const VportRecord& v) { return v.vport == vport; });
        if (!owns) continue;
        if (p.status == LOCAL_PEER) {
            hs_trace("KZTVGLCD: sendToVport() unexpected case.");
            throw ClientNotFoundException();
        }
        // The message leaves for another server, so it is marked as a request with the standard
        // header length. A message for an own vport is passed on unchanged.
        msg->setMessageType(HS_REQUEST_MSG);
        msg->header_len = static_cast<int>(HS_HEADER_SIZE);
        client_manager.sendToClient(msg, static_cast<int>(source), static_cast<int>(p.client_number));
        return;
    }
    throw ClientNotFoundException("There is no active Client for that vport  id.");
}

// Tries the target as a peer link first, then as a local broadcaster, and last as an ordinary
// client. Source and target are stored in the message before the choice, so all three routes carry
// them.
void GlobalConfig::sendToClient(Message* msg, uint32_t source, uint32_t target) {
    msg->setSourceClient(source);
    msg->setTargetClient(target);
    // Target 0 must be excluded, as peerByClient() would match it with a peer that has no link.
    if (target != 0 && peerByClient(target) != nullptr) {
        msg->setMessageType(msg->hsIsRequest() ? HS_REQUEST_MSG : HS_RESPONSE_MSG);
        client_manager.sendToClient(msg, static_cast<int>(source), static_cast<int>(target));
        return;
    }
    for (const RegListRecord& r : reg_list) {
        if (r.hs_address != local_peer.ip_address || r.client_id != target) continue;
        if ((r.reg_mask & (HS_PVB_BCAST | HS_EL_BCAST)) == 0) continue;
        // A broadcaster's answers go to every listener instead of to it.
        uint32_t listeners = (r.reg_mask & HS_PVB_BCAST) ? HS_PVB_LISTEN : HS_EL_LISTEN;
        Message* copy = newCopy(msg);
        delete msg;
        sendAsyncToGlobalList(copy, listeners);
        // Leaves the walk at once: the fan-out can change reg_list, so neither r nor the iteration
        // may be used after it.
        return;
    }
    client_manager.sendToClient(msg, static_cast<int>(source), static_cast<int>(target));
}

// ---------------------------------------------------------------- queries

void GlobalConfig::buildQueryRldResponse(Message* msg) {
    // The answer has an empty payload whatever the request carried; the WTN query below does the
    // same.
    msg->payload_len = 0;
    msg->hsQueryVportResponse(QUERY_RLDS_RESPONSE);
}

void GlobalConfig::buildQueryWtnResponse(Message* msg) {
    msg->payload_len = 0;
    msg->hsQueryVportResponse(QUERY_WTNS_RESPONSE);
}

// Answers with the vports of one type held by the peer whose address is the request's 4-byte
// payload. The own address is valid but gives an empty list, while an address not in global_list
// gives the failure answer.
void GlobalConfig::buildPeerVportAnswer(Message* msg, ClientType type, uint8_t minor, uint8_t failure) {
    // A short payload carries no address; it is refused like a long one.
    if (msg->payload == nullptr || msg->payload_len != 4) {
        msg->hsRegisterFail(failure, HS_INVALID_PAYLOAD);
        return;
    }
    uint32_t address;
    // The address is taken out first, because the answer is later written into the same message's
    // payload.
    memcpy(&address, msg->payload, 4);
    std::vector<uint32_t> vports;
    if (address != local_peer.ip_address) {
        const GlobalPeerRecord* peer = nullptr;
        for (const GlobalPeerRecord& p : global_list)
            if (p.ip_address == address) {
                peer = &p;
                break;
            }
        if (peer == nullptr) {
            msg->hsRegisterFail(failure, HS_INVALID_PAYLOAD);
            return;
        }
        for (const VportRecord& v : peer->vport_list)
            if (v.client_type == type) vports.push_back(v.vport);
    }
    // 16383 vports make 65532 bytes and pass; 16384 make 65536 and are refused. The check comes
    // before the payload is touched.
    if (4 * vports.size() > MAX_ANSWER_PAYLOAD) {
        msg->hsRegisterFail(failure, HS_INVALID_PAYLOAD);
        return;
    }
    msg->ensurePayloadAllocation(static_cast<uint32_t>(4 * vports.size()));
    // An empty vector may have a null data pointer, which memcpy must not be given even for length
    // 0.
    if (!vports.empty()) memcpy(msg->payload, vports.data(), 4 * vports.size());
    msg->payload_len = static_cast<int>(4 * vports.size());
    msg->hsQueryVportResponse(minor);
}

// Collects the vports of one type over the listed peers, in list order. A vport that two peers
// announced appears twice.
void GlobalConfig::buildGlobalVportAnswer(Message* msg, ClientType type, uint8_t minor, uint8_t failure) {
    std::vector<uint32_t> vports;
    for (const GlobalPeerRecord& p : global_list) {
        if (p.status == LOCAL_PEER) continue;
        for (const VportRecord& v : p.vport_list)
            if (v.client_type == type) vports.push_back(v.vport);
    }
    if (4 * vports.size() > MAX_ANSWER_PAYLOAD) {
        msg->hsRegisterFail(failure, HS_INVALID_PAYLOAD);
        return;
    }
    msg->ensurePayloadAllocation(static_cast<uint32_t>(4 * vports.size()));
    if (!vports.empty()) memcpy(msg->payload, vports.data(), 4 * vports.size());
    msg->payload_len = static_cast<int>(4 * vports.size());
    msg->hsQueryVportResponse(minor);
}

void GlobalConfig::buildQueryRemoteWtnResponse(Message* msg) {
    buildPeerVportAnswer(msg, WTN_CLIENT, QUERY_REMOTE_WTNS_RESPONSE, QUERY_REMOTE_WTNS_FAILURE);
}

void GlobalConfig::buildQueryRemoteRldResponse(Message* msg) {
    buildPeerVportAnswer(msg, RLD_CLIENT, QUERY_REMOTE_RLDS_RESPONSE, QUERY_REMOTE_RLDS_FAILURE);
}

void GlobalConfig::buildQueryGlobalWtnResponse(Message* msg) {
    buildGlobalVportAnswer(msg, WTN_CLIENT, QUERY_GLOBAL_WTNS_RESPONSE, QUERY_GLOBAL_WTNS_FAILURE);
}

void GlobalConfig::buildQueryGlobalRldResponse(Message* msg) {
    buildGlobalVportAnswer(msg, RLD_CLIENT, QUERY_GLOBAL_RLDS_RESPONSE, QUERY_GLOBAL_RLDS_FAILURE);
}

// Fills one 100-byte record: state in byte 0 (0 for the own server or a connected peer, 1
// otherwise), address in 1 to 4, then four zero-ended texts at 9, 29, 59 and 71. The last slot is
// 29 wide and ends the record exactly (71 + 29 = 100). out must have room for all of it.
void GlobalConfig::writePeerState(uint8_t* out, const GlobalPeerRecord& peer, bool own) const {
    memset(out, 0, PEER_STATE_RECORD_SIZE);
    out[0] = own || isConnected(peer.status) ? 0 : 1;
    // Offset 1 is not aligned for a 32-bit store, hence the byte copy. The address stays in host
    // byte order.
    memcpy(out + 1, &peer.ip_address, 4);
    // The own identity and versions come from the configuration's members, not from the local_peer
    // record passed in. Longer texts are cut, here to 19 characters.
    putText(out + 9, 20, own ? mtms : peer.mtms);
    putText(out + 29, 30, own ? kvo_version : peer.kvo_version);
    putText(out + 59, 12, own ? udr_version : peer.udr_version);
    putText(out + 71, 29, own ? traz_version : peer.traz_version);
}

void GlobalConfig::buildQueryGlobalIPResponse(Message* msg) {
    size_t peers = global_list.size();
    // One record for this server comes first, then one for each peer. 654 peers give 65500 bytes
    // and still fit; 655 are refused.
    size_t length = PEER_STATE_RECORD_SIZE * (peers + 1);
    if (length > MAX_ANSWER_PAYLOAD) {
        msg->hsRegisterFail(QUERY_GLOBAL_IPS_FAILURE, HS_INVALID_PAYLOAD);
        return;
    }
    // Reached from 40 peers on, where the length is 4100. The size asked for is 24 bytes more than
    // the answer: 100 * 40 + 124 = 4124.
    if (length > 4094) msg->clearPayloadAndSetAllocationSize(static_cast<uint32_t>(PEER_STATE_RECORD_SIZE * peers + 124));
    msg->ensurePayloadAllocation(static_cast<uint32_t>(length));
    writePeerState(msg->payload, local_peer, true);
    size_t at = PEER_STATE_RECORD_SIZE;
    for (const GlobalPeerRecord& p : global_list) {
        writePeerState(msg->payload + at, p, false);
        at += PEER_STATE_RECORD_SIZE;
    }
    msg->payload_len = static_cast<int>(length);
    msg->hsQueryIPResponse();
}

// Turns msg into a state message with the peer's current record, or with an empty payload when the
// address is not in the list. The caller keeps msg and sends it.
void GlobalConfig::buildVevStataAsync(uint32_t address, Message* msg) {
    const GlobalPeerRecord* found = nullptr;
    for (const GlobalPeerRecord& p : global_list) {
        hs_trace("KZTVGLCD: buildVevStataAsync() current_address = %x, target_address = %x", p.ip_address, address);
        if (p.ip_address == address) {
            found = &p;
            break;
        }
    }
    if (found != nullptr) {
        msg->ensurePayloadAllocation(PEER_STATE_RECORD_SIZE);
        writePeerState(msg->payload, *found, false);
        msg->payload_len = static_cast<int>(PEER_STATE_RECORD_SIZE);
    } else {
        msg->payload_len = 0;
    }
    msg->hsVportAsync(ZK_VEV_STATE_ASYNC, 0);
    // Set again after hsVportAsync(), together with the header's length, so that both state the
    // record's size, 100 or 0, whatever that call left in them.
    msg->payload_len = found != nullptr ? static_cast<int>(PEER_STATE_RECORD_SIZE) : 0;
    msg->hsGetHdrPtr()->length = static_cast<uint16_t>(msg->payload_len);
}
