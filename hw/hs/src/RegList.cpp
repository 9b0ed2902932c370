// The registration list shared with the peer servers, its masters and quorum.
#include <cstring>
#include <unordered_map>

#include "GlobalConfig.h"
#include "HsException.h"
#include "Message.h"
#include "hs_util.h"

namespace {

// Wire and list bounds: 32 masters and the no-quorum entry.
constexpr size_t MAX_LIST_ENTRIES = GlobalConfig::MAX_CLIENT_REGS + 1;

// Strictly later: equal times give false, which lets insertRegistration place a newcomer behind
// records with the same start time.
bool isLater(const RegTimeval& a, const RegTimeval& b) {
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec > b.tv_usec);
}

// Expects a single master bit; any value other than HS_PVB_MASTER gives the EL id.
uint32_t noQuorumId(uint32_t master_bit) {
    return static_cast<uint32_t>(master_bit == HS_PVB_MASTER ? ClientManager::PVB_NO_QUORUM_ID
                                                             : ClientManager::EL_NO_QUORUM_ID);
}

// A record of the list is named by its server, client and client address;
// insertRegistration keeps that triple unique.
struct RecordName {
    uint32_t hs_address, client_id, ip_address;
    bool operator==(const RecordName& o) const {
        return hs_address == o.hs_address && client_id == o.client_id && ip_address == o.ip_address;
    }
};

// The multiplications spread nearby addresses and ids over the table. Two names may still share a
// hash; operator== then tells them apart.
struct RecordNameHash {
    size_t operator()(const RecordName& n) const {
        uint64_t h = (uint64_t(n.hs_address) << 32 | n.client_id) * 0x9E3779B97F4A7C15ull;
        return static_cast<size_t>(h ^ (h >> 29) ^ (uint64_t(n.ip_address) * 0xC2B2AE3D27D4EB4Full));
    }
};

}  // namespace

// ---------------------------------------------------------------- walks

GlobalConfig::RegWalk::RegWalk(const GlobalConfig& owner, const std::function<bool(const RegListRecord&)>& wanted)
    : config(owner), seen_changes(owner.reg_changes) {
    // Keeps names instead of iterators, so the list may change while the walk is under way.
    // Records added later are not visited.
    for (const RegListRecord& r : owner.reg_list)
        if (wanted(r)) keys.push_back(Key{r.hs_address, r.client_id, r.ip_address, r.reg_mask});
    alive.assign(keys.size(), true);
}

// Tells whether key i still has a record in the list. Ask in ascending order: after a change only
// the keys from i on are checked again, and earlier ones keep their old answer.
bool GlobalConfig::RegWalk::listed(size_t i) {
    if (config.reg_changes != seen_changes) {
        // One pass over the list settles every key not yet visited; a name
        // listed n times keeps at most n of them.
        std::unordered_map<RecordName, size_t, RecordNameHash> present;
        present.reserve(config.reg_list.size());
        for (const RegListRecord& r : config.reg_list) ++present[RecordName{r.hs_address, r.client_id, r.ip_address}];
        for (size_t j = i; j < keys.size(); ++j) {
            // A key once found missing stays missing, even if a record with the same name is added
            // later.
            if (!alive[j]) continue;
            auto found = present.find(RecordName{keys[j].hs_address, keys[j].client_id, keys[j].ip_address});
            if (found == present.end() || found->second == 0) {
                alive[j] = false;
            } else {
                // Each surviving key uses up one occurrence. With a name listed once but held by
                // two keys, the first stays alive and the second is dropped.
                --found->second;
            }
        }
        seen_changes = config.reg_changes;
    }
    return alive[i];
}

// Builds the announcement that a record has come or gone. The first REG_LIST_RECORD_WIRE_SIZE
// bytes of the struct are sent as they lie in memory, so changing the field layout of
// RegListRecord changes the wire format.
Message* GlobalConfig::newRecordMessage(const RegListRecord& record, bool up) {
    Message* msg = new Message();
    msg->ensurePayloadAllocation(REG_LIST_RECORD_WIRE_SIZE);
    memcpy(msg->payload, &record, REG_LIST_RECORD_WIRE_SIZE);
    msg->payload_len = static_cast<int>(REG_LIST_RECORD_WIRE_SIZE);
    if (up)
        msg->hsGlobalRegUpAsync();
    else
        msg->hsGlobalRegDownAsync();
    return msg;
}

// ---------------------------------------------------------------- insertion and removal

void GlobalConfig::insertRegistration(const RegListRecord& record) {
    // Adds a record or merges it into the one of the same name. Both refusals are thrown before
    // the list or the counters change, so a caller that catches them finds everything as it was.
    bool pvb = (record.reg_mask & HS_PVB_MASTER) != 0;
    bool el = (record.reg_mask & HS_EL_MASTER) != 0;
    // Checked before the merge is known: a master registering again with the
    // bit is refused once the list holds 32.
    if ((pvb && pvb_regs + 1 > MAX_CLIENT_REGS) || (el && el_regs + 1 > MAX_CLIENT_REGS)) {
        hs_trace("KZTVGLCD: insertRegistration() RegMaxExceededException");
        throw RegMaxExceededException();
    }
    RegList::iterator target = reg_list.end();
    for (auto it = reg_list.begin(); it != reg_list.end(); ++it) {
        // Conflicts and merges both need the same client address, so other records are skipped.
        if (it->ip_address != record.ip_address) continue;
        bool same_client = it->hs_address == record.hs_address && it->client_id == record.client_id;
        // One address may be a candidate of a given list through one client only. Records without
        // a common master bit may share it, which is why two no-quorum records, both with mask 0,
        // can stand side by side.
        if (!same_client && ((pvb && (it->reg_mask & HS_PVB_MASTER)) || (el && (it->reg_mask & HS_EL_MASTER)))) {
            hs_trace("KZTVGLCD: insertRegistration() RegDupException");
            throw RegDupException();
        }
        // The scan goes on after a match, because a later record may still be a conflict.
        if (same_client) target = it;
    }
    if (target == reg_list.end()) {
        if (pvb) ++pvb_regs;
        if (el) ++el_regs;
        // Keeps the list ordered by start time, which is also the ranking of the candidates. With
        // starts 10, 20 and 30, a new record with start 20 goes in third place.
        auto at = reg_list.begin();
        while (at != reg_list.end() && !isLater(at->start_time, record.start_time)) ++at;
        reg_list.insert(at, record);
    } else {
        // Counts only bits the record did not have yet; counting a repeated registration again
        // would make the 32 limit strike too early.
        if (pvb && !(target->reg_mask & HS_PVB_MASTER)) ++pvb_regs;
        if (el && !(target->reg_mask & HS_EL_MASTER)) ++el_regs;
        // Bits are added, not taken away, and the old start time stays, so registering again does
        // not cost a candidate its rank.
        target->reg_mask |= record.reg_mask;
    }
    // Must come before the evaluation: nested changes, running walks and the iterator form of
    // deleteRegistration all compare this counter.
    ++reg_changes;
    updateQuorumStatus();
}

// Removes the first record of that server and client, whatever its address, and returns a copy. A
// client with several records needs one call for each. Throws ClientNotFoundException if there is
// none.
RegListRecord GlobalConfig::deleteRegistration(uint32_t server_address, uint32_t client_number) {
    for (auto it = reg_list.begin(); it != reg_list.end(); ++it) {
        if (it->hs_address != server_address || it->client_id != client_number) continue;
        RegListRecord removed = *it;
        deleteRegistration(it);
        return removed;
    }
    throw ClientNotFoundException();
}

// Removes one record and returns its successor. end() has two meanings here: the record was the
// last one, or the quorum evaluation changed the list again and the successor can no longer be
// relied on.
RegList::iterator GlobalConfig::deleteRegistration(RegList::iterator record) {
    // The counters are unsigned in effect: the test against 0 keeps them from stepping below it.
    if ((record->reg_mask & HS_PVB_MASTER) && pvb_regs > 0) --pvb_regs;
    if ((record->reg_mask & HS_EL_MASTER) && el_regs > 0) --el_regs;
    // The master bits must be read before this, as erasing ends the record's life.
    RegList::iterator next = reg_list.erase(record);
    uint64_t changes = ++reg_changes;
    updateQuorumStatus();
    // The evaluation may have dropped the record after this one.
    return reg_changes == changes ? next : reg_list.end();
}

// ---------------------------------------------------------------- own clients

void GlobalConfig::localRegUp(const Message* request, RegListRecord record) {
    // The record is filed under this server's own address, whatever the caller had put there. If
    // the insertion throws, nothing has been sent yet and the caller has to deal with the refusal.
    record.hs_address = local_peer.ip_address;
    insertRegistration(record);
    sendAsyncToGlobalPeers(newRecordMessage(record, true), 0);
    const struct {
        uint32_t bit;
        uint8_t answer;
    } lists[] = {{HS_PVB_MASTER, REG_PVB_RESPONSE}, {HS_EL_MASTER, REG_EL_RESPONSE}};
    for (const auto& l : lists) {
        // A client registering for both lists causes two answers, one for each list.
        if (!(record.reg_mask & l.bit)) continue;
        // Every candidate of every server gets the new list as this request's answer.
        Message* answer = newCopy(request);
        buildRegListMessage(answer, l.bit);
        answer->hsRegisterResponse(l.answer);
        sendAsyncToGlobalList(answer, l.bit);
    }
    hs_trace("KZTVGLCD: localRegUp for client_id = %d, reg_mask = %x", static_cast<int>(record.client_id),
             record.reg_mask);
}

void GlobalConfig::localRegDown(const uint32_t& client_number) {
    // Every record goes before anything is announced, so that no update is
    // offered to the client that is leaving; a client that registered with
    // two addresses holds two records.
    uint32_t client = client_number;
    // Holds copies, since the records themselves are gone by the time they are announced.
    std::vector<RegListRecord> removed;
    // Each pass removes one record, so the loop ends when the lookup finds no more and throws.
    for (;;) {
        try {
            removed.push_back(deleteRegistration(local_peer.ip_address, client));
        } catch (ClientNotFoundException&) {
            break;
        }
    }
    if (removed.empty()) {
        hs_trace("KZTVGLCD: ClientNotFoundException in localRegDown");
        return;
    }
    for (const RegListRecord& r : removed) {
        sendAsyncToGlobalPeers(newRecordMessage(r, false), 0);
        // A record without master bits affects no list; its mask of 0 sends no list update.
        sendRegListUpdate(r.reg_mask);
        hs_trace("KZTVGLCD: localRegDown for client_id = %d, reg_mask = %x", static_cast<int>(client), r.reg_mask);
    }
}

// ---------------------------------------------------------------- peers' clients

void GlobalConfig::remoteRegUp(RegListRecord* records, int count) {
    // The records lie one wire size apart, which need not be sizeof(RegListRecord), so they are
    // addressed by bytes and copied out. This also avoids any demand on alignment. The caller must
    // make sure that count records are really present.
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(records);
    for (int i = 0; i < count; ++i) {
        RegListRecord r;
        memcpy(&r, bytes + static_cast<size_t>(i) * REG_LIST_RECORD_WIRE_SIZE, REG_LIST_RECORD_WIRE_SIZE);
        // Caught for each record, so that one refused entry does not keep the rest of the message
        // from being taken in.
        try {
            insertRegistration(r);
        } catch (RegDupException&) {
            hs_trace("KZTVGLCD: RegDupException in remoteRegUp.");
        } catch (RegMaxExceededException&) {
            hs_trace("KZTVGLCD: RegMaxExceededException in remoteRegUp.");
        }
    }
}

void GlobalConfig::remoteRegDown(RegListRecord* records, int count) {
    // Senders put one record in the message; only the first counts.
    if (count < 1) {
        hs_trace("KZTVGLCD: remoteRegDown() without a record, ignored.");
        return;
    }
    RegListRecord named;
    memcpy(&named, records, REG_LIST_RECORD_WIRE_SIZE);
    try {
        // The address in the message plays no part in the choice. For a client with two records
        // localRegDown sends two messages, and each one removes one record here.
        RegListRecord gone = deleteRegistration(named.hs_address, named.client_id);
        hs_trace("KZTVGLCD: remoteRegDown for hs_address = %x, client_id = %x, reg_mask = %x", gone.hs_address,
                 gone.client_id, gone.reg_mask);
    } catch (ClientNotFoundException&) {
        hs_trace("KZTVGLCD: ClientNotFoundException in remoteRegDown");
    }
}

// ---------------------------------------------------------------- quorum

bool GlobalConfig::quorumCheck() {
    // This server counts itself both as known and as active; the peers in global_list are added to
    // it.
    int total = 1 + static_cast<int>(global_list.size());
    int active = 1;
    for (const GlobalPeerRecord& p : global_list)
        if (p.status == OUTBOUND_CONNECTION || p.status == INBOUND_CONNECTION) ++active;
    // Needs a strict majority. With 2 of 3 active, 3 < 4 holds; with 1 of 2, 2 < 2 does not. A
    // server without peers has 1 < 2 and so has a quorum on its own.
    bool quorum = total < 2 * active;
    hs_trace(quorum ? "KZTVGLCD: quorumCheck() %d/%d KVOs, there is a quorum."
                    : "KZTVGLCD: quorumCheck() %d/%d KVOs, there is no quorum.",
             active, total);
    return quorum;
}

// Sets the status of one list and adds or removes this server's no-quorum record to match. Quorum
// matters only if this server has a candidate for the list and that candidate asked for the check;
// otherwise the status is QUORUM_CHECK_DISABLED.
void GlobalConfig::applyQuorumOutcome(QuorumStatus& status, uint32_t master_bit, const char* name, bool candidate,
                                      bool quorum_wanted, bool quorum) {
    // The status changes before the no-quorum record comes or goes: that
    // change re-enters the evaluation, which must find nothing left to do.
    QuorumStatus was = status;
    if (candidate && quorum_wanted && !quorum) {
        status = QUORUM_UNAVAILABLE;
        hs_trace("KZTVGLCD: updateQuorumStatus(), %s_quorum_status = QUORUM_UNAVAILABLE", name);
        // Acts on the change only; a repeated evaluation without quorum does not insert and
        // announce the record again.
        if (was != QUORUM_UNAVAILABLE) insertNoQuorum(master_bit);
        return;
    }
    status = candidate && quorum_wanted ? QUORUM_AVAILABLE : QUORUM_CHECK_DISABLED;
    hs_trace("KZTVGLCD: updateQuorumStatus(), %s_quorum_status = %s", name, quorumString(status).c_str());
    // Also reached when the last candidate has left, so the record does not outlive the reason for
    // it.
    if (was == QUORUM_UNAVAILABLE) removeNoQuorum(master_bit);
}

// Evaluates both lists after any change of records or peers. It can be re-entered: a lost PVB
// quorum inserts a record, insertRegistration calls this again, and that inner call finds the PVB
// status already set and settles EL. The outer call then stops.
void GlobalConfig::updateQuorumStatus() {
    // Each evaluation gets its own number, by which the outer call notices that a newer one has
    // run.
    uint64_t evaluation = ++quorum_evaluations;
    bool quorum = quorumCheck();
    const RegListRecord* pvb = nullptr;
    const RegListRecord* el = nullptr;
    for (const RegListRecord& r : reg_list) {
        // Only this server's clients count here; the first of each kind in list order decides with
        // its HS_QUORUM bit.
        if (r.hs_address != local_peer.ip_address) continue;
        if (pvb == nullptr && (r.reg_mask & HS_PVB_MASTER)) pvb = &r;
        if (el == nullptr && (r.reg_mask & HS_EL_MASTER)) el = &r;
        if (pvb != nullptr && el != nullptr) break;
    }
    // Read now: the PVB outcome may change the list.
    bool el_candidate = el != nullptr;
    // After the PVB step the record behind el may be gone, so the pointer is not used beyond this
    // line.
    bool el_wants = el_candidate && (el->reg_mask & HS_QUORUM);
    applyQuorumOutcome(pvb_quorum_status, HS_PVB_MASTER, "pvb", pvb != nullptr,
                       pvb != nullptr && (pvb->reg_mask & HS_QUORUM), quorum);
    // An evaluation started meanwhile (the record change, or a peer link that
    // failed on the announcement) has settled EL on a fresher list.
    if (quorum_evaluations != evaluation) return;
    applyQuorumOutcome(el_quorum_status, HS_EL_MASTER, "el", el_candidate, el_wants, quorum);
}

// Lists a marker record for this server under a reserved client id and tells the peers, whose
// master lists can then show it.
void GlobalConfig::insertNoQuorum(uint32_t mask) {
    for (uint32_t bit : {HS_PVB_MASTER, HS_EL_MASTER}) {
        if (!(mask & bit)) continue;
        const char* kind = bit == HS_PVB_MASTER ? "PVB" : "EL";
        RegListRecord r;
        r.hs_address = local_peer.ip_address;
        r.client_id = noQuorumId(bit);
        r.ip_address = NO_QUORUM_IP;
        r.start_time = {0, 0};
        // With no master bit the marker is neither a candidate nor counted towards the 32;
        // buildRegListMessage finds it by its client id.
        r.reg_mask = 0;
        try {
            insertRegistration(r);
        } catch (RegDupException&) {
            hs_trace("insertNoQuorum() RegDupException.");
            continue;
        } catch (RegMaxExceededException&) {
            hs_trace("insertNoQuorum() RegMaxExceededException.");
            continue;
        }
        sendAsyncToGlobalPeers(newRecordMessage(r, true), 0);
        hs_trace("KZTVGLCD: insertNoQuorum() %s NO QUORUM record inserted.", kind);
    }
}

// Counterpart of insertNoQuorum. The peers are told only if a record was really removed; a missing
// one is just traced.
void GlobalConfig::removeNoQuorum(uint32_t mask) {
    for (uint32_t bit : {HS_PVB_MASTER, HS_EL_MASTER}) {
        if (!(mask & bit)) continue;
        try {
            RegListRecord gone = deleteRegistration(local_peer.ip_address, noQuorumId(bit));
            sendAsyncToGlobalPeers(newRecordMessage(gone, false), 0);
            hs_trace("KZTVGLCD: removeNoQuorum() %s NO QUORUM record removed.", bit == HS_PVB_MASTER ? "PVB" : "EL");
        } catch (ClientNotFoundException&) {
            hs_trace("KZTVGLCD: removeNoQuorum() ClientNotFoundException");
        }
    }
}

// A transition is a step into or out of QUORUM_UNAVAILABLE. Going from disabled to available or
// back is none, since neither state has a no-quorum record.
bool GlobalConfig::quorumTransitionDetected(QuorumStatus old_status, QuorumStatus new_status) {
    auto settled = [](QuorumStatus s) { return s == QUORUM_CHECK_DISABLED || s == QUORUM_AVAILABLE; };
    return (new_status == QUORUM_UNAVAILABLE && settled(old_status)) ||
           (old_status == QUORUM_UNAVAILABLE && settled(new_status));
}

std::string GlobalConfig::quorumString(QuorumStatus status) {
    switch (status) {
    case QUORUM_CHECK_DISABLED: return "QUORUM_CHECK_DISABLED";
    case QUORUM_AVAILABLE: return "QUORUM_AVAILABLE";
    case QUORUM_UNAVAILABLE: return "QUORUM_UNAVAILABLE";
    }
    // Reached only by a value outside the three named ones.
    return "INTERNAL_ERROR_UNDEFINED_QUORUM_STATUS";
}

// Opens a bracket around a group of changes and notes the statuses before them. The caller that
// gets true is in charge and must pass that to endQuorumModification; a nested caller gets false.
// Without a closing call in charge, later brackets are all refused.
bool GlobalConfig::beginQuorumModification() {
    if (quorum_mod_in_progress) {
        hs_trace("KZTVGLCD: beginQuorumModification(), quorum mod already in progress.");
        return false;
    }
    last_pvb_quorum_status = pvb_quorum_status;
    last_el_quorum_status = el_quorum_status;
    quorum_mod_in_progress = true;
    pvb_update_requested = false;
    el_update_requested = false;
    hs_trace("KZTVGLCD: beginQuorumModification(), starting quorum mod.");
    hs_trace("KZTVGLCD: pvb_quorum_status = %s", quorumString(pvb_quorum_status).c_str());
    hs_trace("KZTVGLCD: el_quorum_status = %s", quorumString(el_quorum_status).c_str());
    return true;
}

void GlobalConfig::endQuorumModification(bool in_charge, bool pvb_update, bool el_update) {
    // Requests are noted before the test for in_charge, so what a nested caller asks for is
    // carried out when the outermost bracket closes.
    if (pvb_update) pvb_update_requested = true;
    if (el_update) el_update_requested = true;
    if (!in_charge) {
        hs_trace("KZTVGLCD: endQuorumModification(), quorum mod still in progress.");
        return;
    }
    // Brings the statuses up to date before they are compared with those saved at the start.
    updateQuorumStatus();
    const RegListRecord* pvb_first = nullptr;
    const RegListRecord* el_first = nullptr;
    // Looks at records of all servers, unlike updateQuorumStatus: the point is who ranks first
    // overall.
    for (const RegListRecord& r : reg_list) {
        if (pvb_first == nullptr && (r.reg_mask & HS_PVB_MASTER)) pvb_first = &r;
        if (el_first == nullptr && (r.reg_mask & HS_EL_MASTER)) el_first = &r;
        if (pvb_first != nullptr && el_first != nullptr) break;
    }
    // A no-quorum entry is shown for the server of the first-ranking candidate only, so a
    // transition here changes the master list just when that candidate is local.
    bool pvb_local = pvb_first != nullptr && pvb_first->hs_address == local_peer.ip_address;
    bool el_local = el_first != nullptr && el_first->hs_address == local_peer.ip_address;
    hs_trace("KZTVGLCD: last_pvb_quorum_status = %s, pvb_quorum_status = %s",
             quorumString(last_pvb_quorum_status).c_str(), quorumString(pvb_quorum_status).c_str());
    if (pvb_update_requested) hs_trace("KZTVGLCD: PVB Reg List update requested, independent of quorum.");
    // A transition counts only with the leading candidate on this server; an explicit request is
    // served regardless.
    if ((quorumTransitionDetected(last_pvb_quorum_status, pvb_quorum_status) && pvb_local) || pvb_update_requested)
        scheduleRegListUpdate(HS_PVB_MASTER);
    hs_trace("KZTVGLCD: last_el_quorum_status = %s, el_quorum_status = %s",
             quorumString(last_el_quorum_status).c_str(), quorumString(el_quorum_status).c_str());
    if (el_update_requested) hs_trace("KZTVGLCD: EL Reg List update requested, independent of quorum.");
    if ((quorumTransitionDetected(last_el_quorum_status, el_quorum_status) && el_local) || el_update_requested)
        scheduleRegListUpdate(HS_EL_MASTER);
    // Cleared at the end, so a bracket opened during the evaluation above is still treated as
    // nested.
    quorum_mod_in_progress = false;
    pvb_update_requested = false;
    el_update_requested = false;
    hs_trace("KZTVGLCD: endQuorumModification(), quorum mod has ended.");
}

// ---------------------------------------------------------------- master lists

void GlobalConfig::buildRegListMessage(Message* msg, uint32_t master_bit) {
    // Fills the payload with the ranked masters of one list, led by a no-quorum entry if the first
    // candidate's server lacks quorum. Two candidates and that entry make three entries. The
    // entries are copied as they lie in memory, so RegMasterEntry must keep its wire layout.
    RegMasterEntry entries[MAX_LIST_ENTRIES];
    size_t n = 0;
    const RegListRecord* first = nullptr;
    for (const RegListRecord& r : reg_list) {
        if (!(r.reg_mask & master_bit)) continue;
        first = &r;
        break;
    }
    // Without a candidate no entry is written, and the message goes out with an empty payload.
    if (first != nullptr) {
        // The first-ranking candidate's server has no quorum.
        uint32_t nq = noQuorumId(master_bit);
        for (const RegListRecord& r : reg_list) {
            // Markers of other servers are ignored, because the quorum of a lower-ranking
            // candidate's server does not matter here.
            if (r.hs_address != first->hs_address || r.client_id != nq) continue;
            entries[n++] = RegMasterEntry{NO_QUORUM_IP, 0, 0};
            break;
        }
        for (const RegListRecord& r : reg_list) {
            // The array has 33 places, one of which may already hold the no-quorum entry; further
            // masters are left out.
            if (n == MAX_LIST_ENTRIES) break;
            if (r.reg_mask & master_bit)
                entries[n++] = RegMasterEntry{r.ip_address, r.start_time.tv_sec, r.start_time.tv_usec};
        }
    }
    uint32_t length = static_cast<uint32_t>(n * REG_MASTER_ENTRY_WIRE_SIZE);
    // Needed before the copy, as the message may have come with a smaller payload buffer.
    msg->ensurePayloadAllocation(length);
    if (length != 0) memcpy(msg->payload, entries, length);
    msg->payload_len = static_cast<int>(length);
}

// Builds a separate message for each list named in the mask, because the two lists hold different
// entries and carry different minor codes. A mask without master bits sends nothing.
void GlobalConfig::sendListUpdate(uint32_t mask, bool local_only) {
    const struct {
        uint32_t bit;
        const char* name;
        const char* check;
        uint8_t minor;
    } lists[] = {{HS_PVB_MASTER, "HS_PVB_MASTER", "pvb", PVB_LIST_ASYNC},
                 {HS_EL_MASTER, "HS_EL_MASTER", "el", EL_LIST_ASYNC}};
    for (const auto& l : lists) {
        if (!(mask & l.bit)) continue;
        hs_trace("KZTVGLCD: Sending out a %s%s reglist update.", local_only ? "local " : "", l.name);
        hs_trace("KZTVGLCD: reg_mask = %x, %s_mask_check = %x, %s = %x", mask, l.check, l.bit, l.name, l.bit);
        Message* msg = new Message();
        buildRegListMessage(msg, l.bit);
        msg->hsRegListAsync(l.minor);
        if (local_only)
            sendAsyncToLocalList(msg, l.bit);
        else
            sendAsyncToGlobalList(msg, l.bit);
    }
}

void GlobalConfig::sendRegListUpdate(uint32_t mask) {
    // Called before any message is built, and also for a mask of 0.
    if (reg_list_update_hook) reg_list_update_hook(mask);
    sendListUpdate(mask, false);
}

void GlobalConfig::sendLocalRegListUpdate(uint32_t mask) { sendListUpdate(mask, true); }

void GlobalConfig::scheduleRegListUpdate(uint32_t mask) {
    // A later call within the time-out pushes the update back.
    auto restart = [](Timer*& timer) {
        // An existing timer means that an update is already pending. It is restarted, not joined
        // by a second one, so a burst of changes ends in one update for each list.
        if (timer == nullptr) timer = new Timer();
        timer->setTimer(static_cast<int>(REG_LIST_TIME_OUT));
    };
    if (mask & HS_PVB_MASTER) restart(pvb_list_timer_ptr);
    if (mask & HS_EL_MASTER) restart(el_list_timer_ptr);
}

// A new peer link may be followed by many registrations, so both lists are scheduled, not sent at
// once.
void GlobalConfig::peerConnectionRegBroadcast(uint32_t) { scheduleRegListUpdate(HS_PVB_MASTER | HS_EL_MASTER); }

// Must be called regularly, since a scheduled update leaves only from here. The update goes to the
// local list, not to the peers.
void GlobalConfig::checkTimers(Timer& now) {
    if (pvb_list_timer_ptr != nullptr && pvb_list_timer_ptr->hasTimerExpired(now)) {
        // The timer is dropped before sending. If sending schedules another update, that creates a
        // fresh timer, which would be lost if the pointer were cleared afterwards.
        delete pvb_list_timer_ptr;
        pvb_list_timer_ptr = nullptr;
        sendLocalRegListUpdate(HS_PVB_MASTER);
    }
    if (el_list_timer_ptr != nullptr && el_list_timer_ptr->hasTimerExpired(now)) {
        delete el_list_timer_ptr;
        el_list_timer_ptr = nullptr;
        sendLocalRegListUpdate(HS_EL_MASTER);
    }
}
