// Reports of the resource-manager agent: inventory changes and the domain password.
#include <arpa/inet.h>
#include <algorithm>
#include <cstring>
#include <endian.h>
#include <iterator>
#include <string>

#include "HsException.h"
#include "HsMain.h"
#include "KelConnectionRecord.h"
#include "Message.h"
#include "RlqConnectionRecord.h"
#include "hs_agent_report.h"
#include "hs_util.h"

namespace {

// The kind handed to add_kel_rld_connection, chosen from the report's type byte.
constexpr int KIND_RLQ = 1;
constexpr int KIND_KEL = 2;
constexpr uint8_t KEL_FORCE_REMOVE_CONNECTION_PARM = 3;

// A report unpacked from the wire. The strings are copies, so whoever fills one has to wipe pwd1
// and pwd2 when done. The head starts without values: code that builds a report by hand must set
// the fields its callee reads, which for changeRecord are ip_a and ip_b.
struct AgentReport {
    obj_t head;
    std::string mtms;
    std::string pwd1;
    std::string pwd2;
    // Where the two passwords lie in the payload.
    size_t secrets_from = 0;
    size_t secrets_to = 0;
};

// Copies the bytes out because the address need not be aligned for a 32-bit load. The wire order
// is little-endian: bytes 2C 01 00 00 give 300 on either kind of host.
uint32_t le32At(const uint8_t* at) {
    uint32_t value;
    memcpy(&value, at, sizeof value);
    return le32toh(value);
}

// The string at offset, up to its first NUL, at most `declared` bytes and
// never past the payload; offsets are summed in 64 bits.
std::string stringAt(const uint8_t* payload, uint64_t length, uint64_t offset, uint64_t declared) {
    if (offset >= length || declared == 0) return std::string();
    // With length 50, offset 40 and 20 declared bytes, end is min(50, 60) = 50, so at most 10
    // bytes are searched. Without a NUL among them, find returns the end and the field is taken
    // whole.
    uint64_t end = std::min(length, offset + declared);
    const uint8_t* start = payload + offset;
    const uint8_t* stop = std::find(start, payload + end, 0);
    return std::string(reinterpret_cast<const char*>(start), static_cast<size_t>(stop - start));
}

// False when the payload cannot hold the head.
bool readReport(const Message* msg, AgentReport& report) {
    // Both sizes must be positive before the cast below, where a negative number would turn into a
    // huge unsigned length. The smaller of the two then bounds every read.
    if (msg->payload == nullptr || msg->payload_len <= 0 || msg->payload_size <= 0) return false;
    uint64_t length = static_cast<uint64_t>(std::min(msg->payload_len, msg->payload_size));
    if (length < RM_REPORT_HEAD_SIZE) return false;
    const uint8_t* p = msg->payload;
    obj_t& h = report.head;
    // The head is four single bytes followed by seven little-endian words at offsets 4 to 28, so
    // the last word ends at byte 32.
    h.action = p[0];
    h.type = p[1];
    h.role = p[2];
    h.mgr = p[3];
    h.rsvd1 = le32At(p + 4);
    h.ip_a = le32At(p + 8);
    h.ip_b = le32At(p + 12);
    // The lengths stay unsigned for the offset sums; the signed copies in the head are not used
    // for addressing.
    uint32_t mtms_len = le32At(p + 16);
    uint32_t curr_len = le32At(p + 20);
    uint32_t new_len = le32At(p + 24);
    h.mtms_len = static_cast<int32_t>(mtms_len);
    h.curr_pwd_len = static_cast<int32_t>(curr_len);
    h.new_pwd_len = static_cast<int32_t>(new_len);
    h.rsvd2 = static_cast<int32_t>(le32At(p + 28));
    // The three strings lie back to back after the head, each starting where the declared length
    // of the one before ends. With lengths 20, 8 and 8 they start at 0, 20 and 28 past the head.
    uint64_t mtms_at = RM_REPORT_HEAD_SIZE;
    uint64_t curr_at = mtms_at + mtms_len;
    uint64_t new_at = curr_at + curr_len;
    report.mtms = stringAt(p, length, mtms_at, mtms_len);
    report.pwd1 = stringAt(p, length, curr_at, curr_len);
    report.pwd2 = stringAt(p, length, new_at, new_len);
    // The range spans the declared lengths, so it also covers bytes behind a NUL that stringAt
    // leaves out. Both ends are cut to the payload; when curr_at lies beyond it, they are equal
    // and the range is empty.
    report.secrets_from = static_cast<size_t>(std::min(length, curr_at));
    report.secrets_to = static_cast<size_t>(std::min(length, new_at + new_len));
    return true;
}

// Clearing alone would leave the characters in the string's buffer, so they are zeroed first, with
// a call the optimiser may not drop.
void wipe(std::string& secret) {
    if (!secret.empty()) explicit_bzero(&secret[0], secret.size());
    secret.clear();
}

std::string peerText(uint32_t address) { return dottedHostOrder(address); }

// One shared address is enough for a match, and the first such peer wins. The iterator points into
// the caller's list, with end() for no match.
GlobalConfig::PeerList::iterator findPeer(GlobalConfig::PeerList& list, uint32_t ip_a, uint32_t ip_b) {
    return std::find_if(list.begin(), list.end(), [&](const GlobalConfig::GlobalPeerRecord& p) {
        return p.peer_ip_record.isExist(ip_a) || p.peer_ip_record.isExist(ip_b);
    });
}

// Applies a change report to a device record of either kind. The password is chosen in a fixed
// order: the reported one, else the domain password, else the default local one. The addresses are
// replaced by the two reported, not added to.
template <typename Record>
void changeRecord(Record* record, const AgentReport& r, const ClientManager& manager) {
    record->num_pwd_changed = 0;
    record->pwdList[0] = r.pwd1;
    record->pwdList[1] = r.pwd2;
    if (!r.pwd1.empty()) {
        __VTrace("Receive Change Cmd from KORV, using Current Password");
        record->authtok = r.pwd1;
    } else if (!manager.getDomainPWD().empty()) {
        __VTrace("Receive Change Cmd from KORV, using Domain Password");
        record->authtok = manager.getDomainPWD();
    } else {
        __VTrace("Receive Change Cmd from KORV, using Local Password");
        record->authtok = manager.getDefaultLocalPWD();
    }
    // The token kept from the configuration file belongs to the former password; left here, it
    // could be written back by the next rewrite when authtok is empty.
    record->unreadable_authtok.clear();
    if (!record->authtok.empty()) record->authtok_last_upd_timestamp = getMilliSecSinceEpoch();
    // Only a failed authentication is taken back to LINE_DOWN; a record in another state keeps it.
    if (record->connection_state == JNX_AUTHENTICATION_FAILED) record->connection_state = LINE_DOWN;
    record->ip_record.resetAll();
    record->ip_record.addIpAddress(r.head.ip_a);
    record->ip_record.addIpAddress(r.head.ip_b);
}

// The remove request a device link answers: a copy of the report as a reset
// request with the force-remove subaction.
Message* removeRequest(Message* report, const AgentReport& r, uint8_t minor, uint32_t vport) {
    // The new message belongs to the caller. Writing payload[0] below relies on readReport having
    // accepted the report, which proves that a whole head is present.
    Message* copy = new Message();
    copy->copyMessage(report);
    // The copy travels on to the link; the passwords stay behind.
    if (r.secrets_to > r.secrets_from) explicit_bzero(copy->payload + r.secrets_from, r.secrets_to - r.secrets_from);
    HsHeader* h = copy->hsGetHdrPtr();
    h->major = HS_KEL_MAJOR;
    h->minor = minor;
    h->vport = vport;
    // This byte held the report's action; in the reset request the same place carries the
    // subaction.
    copy->payload[0] = KEL_FORCE_REMOVE_CONNECTION_PARM;
    return copy;
}

}  // namespace

// The caller keeps and frees the report.
void HsMain::processRMHsAsync(Message* msg) {
    HsMain* self = getInstance();
    touchAllRecords();
    AgentReport r;
    // Returning before the wipe guard exists leaves no password behind: readReport refuses a
    // payload before it copies any string.
    if (msg == nullptr || !readReport(msg, r)) {
        hs_trace("KZTVHSMF: agent report shorter than its %u-byte head ignored", RM_REPORT_HEAD_SIZE);
        return;
    }
    ClientManager& manager = self->client_manager;
    GlobalConfig& config = self->global_config;
    const obj_t& h = r.head;
    // The secrets are wiped whichever way the report leaves.
    struct Wipe {
        // A reference works because the guard is declared after the report and so destroyed before
        // it, while the strings still exist. It also runs when a call below throws.
        AgentReport& r;
        ~Wipe() {
            wipe(r.pwd1);
            wipe(r.pwd2);
        }
    } wipe_on_exit{r};
    // Only two management types exist: a device report naming another is
    // refused before the byte becomes a type no record could have.
    bool device = h.type == RM_TYPE_KEL || h.type == RM_TYPE_RLD;
    // Only add and change pass the management type on. A remove finds its record by address and
    // mtms, so it is let through whatever this byte holds.
    if (device && (h.action == RM_ACTION_ADD || h.action == RM_ACTION_CHANGE) && h.mgr > NETWORK_MANAGEMENT) {
        hs_trace("KZTVHSMF: agent report for management type %u ignored", static_cast<unsigned>(h.mgr));
        return;
    }
    KelManagementType mgr = h.mgr == NETWORK_MANAGEMENT ? NETWORK_MANAGEMENT : LPAR_MANAGEMENT;
    // The role byte has two uses: for a device it is the slot, for a KVO or QRV peer the value 1
    // asks for the local address search.
    char slot = static_cast<char>(h.role);

    switch (h.action) {
    case RM_ACTION_DOMAIN_PWD:
        // Both copies are set before the records are checked. An empty password is stored too,
        // after which changeRecord falls through to the local one.
        self->DomainPWDString = r.pwd1;
        manager.setDomainPWD(r.pwd1);
        __VTrace("Got a new Domain password, check all connection records");
        check_all_kel_rld();
        break;
    case RM_ACTION_ADD:
        if (h.type == RM_TYPE_KEL || h.type == RM_TYPE_RLD) {
            bool kel = h.type == RM_TYPE_KEL;
            if (kel)
                __VTrace("Adding New Kel Connection %d", static_cast<int>(h.ip_a));
            else
                __VTrace("Adding New RLD Connection %d", static_cast<int>(h.ip_a));
            for (uint32_t address : {h.ip_a, h.ip_b}) {
                if (address == 0) continue;
                self->add_kel_rld_connection(htonl(address), dottedHostOrder(address), r.pwd1, r.pwd2, mgr,
                                             kel ? KIND_KEL : KIND_RLQ, r.mtms, slot);
            }
        } else if (h.type == RM_TYPE_IB_SWITCH) {
            __VTrace("Adding New IB Connection");
        } else if (h.type == RM_TYPE_KVO || h.type == RM_TYPE_QRV) {
            __VTrace("Adding New KVO/QRV Connection %d", static_cast<int>(h.ip_a));
            // A peer already known by either address is left as it is, and the break ends the
            // whole report.
            if (findPeer(config.getGlobalList(), h.ip_a, h.ip_b) != config.getGlobalList().end()) break;
            GlobalConfig::GlobalPeerRecord peer;
            peer.peer_ip_record.addIpAddress(h.ip_a);
            peer.peer_ip_record.addIpAddress(h.ip_b);
            // The main address is taken after both are in the record. Its text becomes the key by
            // which the peer is found again in both lists.
            peer.ip_address = peer.peer_ip_record.getMainIp();
            peer.string_address = peerText(peer.ip_address);
            bool kvo = h.type == RM_TYPE_KVO;
            peer.peer_type = kvo ? "KVO" : "QRV";
            peer.kvo_version = kvo ? "KVO v3" : "QRV";
            peer.udr_version = kvo ? "N/A" : "QRV";
            peer.traz_version = kvo ? "N/A" : "QRV";
            // The configuration list knows every peer, so the own-address search finds a reported self.
            self->config_peer_list.push_back(peer);
            if (h.role == 1) {
                __VTrace("need to find the local address");
                self->getLocalAddress();
            }
            // Looked up anew because the address search may have changed the list. The first entry
            // with this text is taken, which can be one that was there before the push.
            auto entry = std::find_if(self->config_peer_list.begin(), self->config_peer_list.end(),
                                      [&](const GlobalConfig::GlobalPeerRecord& p) {
                                          return p.string_address == peer.string_address;
                                      });
            // A search that found no own address emptied the list.
            if (entry == self->config_peer_list.end())
                entry = self->config_peer_list.insert(self->config_peer_list.end(), peer);
            __VTrace("add peer to the list");
            config.addPeerConnection(entry);
        } else {
            __VTrace("Adding UNKNOW Connection ");
        }
        break;
    case RM_ACTION_REMOVE:
        if (h.type == RM_TYPE_KEL) {
            __VTrace("removetConnection for KEL %d", static_cast<int>(h.ip_a));
            for (KelConnectionRecord* record : s_kelConnectList) {
                // Address and mtms must both agree, so another device that has taken over an
                // address is not removed by mistake.
                if (!(record->ip_record.isExist(h.ip_a) || record->ip_record.isExist(h.ip_b)) ||
                    record->mtms != r.mtms)
                    continue;
                Message* request = removeRequest(msg, r, KEL_RESET_CONNECTION_REQUEST, record->vport);
                // A true result leaves the request with this code, which frees it; after false it
                // is not touched again.
                if (manager.buildResetKelConnectionResponse(request)) delete request;
                break;
            }
        } else if (h.type == RM_TYPE_RLD) {
            __VTrace("removetConnection for RLD %d", static_cast<int>(h.ip_a));
            for (RlqConnectionRecord* record : s_rlqConnectList) {
                if (!(record->ip_record.isExist(h.ip_a) || record->ip_record.isExist(h.ip_b)) ||
                    record->mtms != r.mtms)
                    continue;
                Message* request = removeRequest(msg, r, ZK_RLD_RESET_CONNECTION_REQUEST, record->vport);
                // Same ownership rule as for the KEL request above.
                if (manager.buildResetConnectionResponse(ZK_RLD_CLIENT, request)) delete request;
                break;
            }
        } else if (h.type == RM_TYPE_KVO || h.type == RM_TYPE_QRV) {
            GlobalConfig::PeerList& peers = config.getGlobalList();
            auto peer = findPeer(peers, h.ip_a, h.ip_b);
            if (peer == peers.end()) break;
            // Copied, not referenced, because ending the link can change or drop the record; the
            // text then serves to find it again.
            std::string text = peer->string_address;
            // A link in any state (a pending connect too) goes before its record.
            if (peer->client_number != 0) {
                try {
                    manager.deleteClient(static_cast<int>(peer->client_number));
                } catch (ClientNotFoundException&) {
                    hs_trace("KZTVGLCD: globalPeerUp(), caught ClientNotFoundException.");
                } catch (ClientDeleteException&) {
                    hs_trace("KZTVGLCD: globalPeerUp(), caught ClientDeleteException.");
                }
                // The link's end ran globalPeerDown: find the record again.
                peer = std::find_if(peers.begin(), peers.end(),
                                    [&](const GlobalConfig::GlobalPeerRecord& p) { return p.string_address == text; });
                if (peer == peers.end()) break;
                peer->client_number = 0;
            }
            // The peer leaves the global list first, then its entries in the configuration list go
            // by the saved text.
            config.removePeerConnection(peer);
            self->config_peer_list.remove_if(
                [&](const GlobalConfig::GlobalPeerRecord& p) { return p.string_address == text; });
        }
        break;
    case RM_ACTION_CHANGE:
        self->processRMChangeKORV(h.ip_a, h.ip_b, slot, r.pwd1, r.pwd2, r.mtms, h.type, mgr);
        break;
    default:
        break;
    }
}

// Changes the one record that matches; without a match nothing happens. Devices are looked up by
// mtms, slot and management type, since their addresses may be what changed. A KVO or QRV peer is
// looked up by address, so at least one reported address must already be its own.
void HsMain::processRMChangeKORV(uint32_t ip_a, uint32_t ip_b, char slot, const std::string& pwd1,
                                 const std::string& pwd2, const std::string& mtms, int type, KelManagementType mgr) {
    AgentReport r;
    r.head.ip_a = ip_a;
    r.head.ip_b = ip_b;
    r.pwd1 = pwd1;
    r.pwd2 = pwd2;
    if (type == RM_TYPE_KEL) {
        KelConnectionRecord* record = getKelConnectionRecord(mtms, slot, mgr);
        if (record != nullptr) changeRecord(record, r, client_manager);
    } else if (type == RM_TYPE_RLD) {
        RlqConnectionRecord* record = getRlqConnectionRecord(mtms, slot, mgr);
        if (record != nullptr) changeRecord(record, r, client_manager);
    } else if (type == RM_TYPE_KVO || type == RM_TYPE_QRV) {
        GlobalConfig::PeerList& peers = global_config.getGlobalList();
        auto peer = findPeer(peers, ip_a, ip_b);
        if (peer != peers.end()) {
            // Only the address record changes. The peer's text stays the same and keeps matching
            // its entry in the configuration list.
            peer->peer_ip_record.resetAll();
            peer->peer_ip_record.addIpAddress(ip_a);
            peer->peer_ip_record.addIpAddress(ip_b);
        }
    }
    // These are this method's own copies, which the caller's guard does not reach.
    wipe(r.pwd1);
    wipe(r.pwd2);
}
