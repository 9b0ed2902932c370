// The connection-record table of the main object: vports, the per-turn
// connection step, lookups, reset and removal, and the same-machine password
// operations.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <unordered_map>
#include <vector>

#include "HsException.h"
#include "HsMain.h"
#include "KelClient.h"
#include "KelConnectionRecord.h"
#include "Message.h"
#include "RlqClient.h"
#include "RlqConnectionRecord.h"
#include "hs_util.h"

namespace {

// Highest value the vport counter may reach. The allocation that moves the counter from 16382 to
// 16383 still succeeds, and the next one ends the process.
constexpr int MAXIMUM_VPORT_COUNTER = 16383;

// Makes the real links. The factory exists so that link creation and socket opening can be
// replaced together through setDeviceLinkFactory, while the record handling in this table stays
// the same.
class DefaultDeviceLinkFactory : public DeviceLinkFactory {
public:
    Client* newKelClient(ClientManager& manager, KelConnectionRecord* record, bool is_stream,
                         GlobalConfig& config) override {
        return new KelClient(manager, record, is_stream, config);
    }
    Client* newRlqClient(ClientManager& manager, RlqConnectionRecord* record, GlobalConfig& config) override {
        return new RlqClient(manager, record, config);
    }
    // The socket call is made on the concrete class, so the client type picks the cast. A link of
    // another type raises the same IoException as a failed open, which openAndAddLink turns into a
    // deleted link and client number 0.
    int openSocket(Client* link) override {
        if (link->getClientType() == KEL_CLIENT) return static_cast<KelClient*>(link)->openSocket();
        if (link->getClientType() == ZK_RLD_CLIENT) return static_cast<RlqClient*>(link)->openSocket();
        throw IoException("Socket open failed");
    }
};

DefaultDeviceLinkFactory s_default_factory;
DeviceLinkFactory* s_factory = &s_default_factory;

bool isUnauthenticated(KelConnectionState state) {
    return state == JNX_AUTHENTICATION_PENDING || state == JNX_PASSWORD_CHANGE_PENDING ||
           state == JNX_AUTHENTICATION_FAILED;
}

template <typename Record>
bool inList(const std::list<Record*>& list, const Record* record) {
    return std::find(list.begin(), list.end(), record) != list.end();
}

template <typename Record>
Record* lastUpdated(const std::list<Record*>& list, const std::string& mtms) {
    Record* best = nullptr;
    for (Record* record : list) {
        if (record->mtms != mtms) continue;
        // The strict comparison keeps the earlier record on equal timestamps: with stamps 5, 9, 9
        // in list order, the second record is returned.
        if (best == nullptr || record->authtok_last_upd_timestamp > best->authtok_last_upd_timestamp) best = record;
    }
    return best;
}

// A record is never freed while a link object still points at it.
bool linksGone(const KelConnectionRecord* record) {
    return record->client_number == 0 && record->stream_client_number == 0;
}
bool linksGone(const RlqConnectionRecord* record) { return record->client_number == 0; }

// Call this after the record has left its list. A flagged record belongs to its remaining links,
// and linkEnded deletes it when the last of them ends. The caller must not use the record
// afterwards, since it may already be freed.
template <typename Record>
void freeOrFlag(Record* record) {
    if (linksGone(record))
        delete record;
    else
        record->removed_from_queue = true;
}

std::string dotted(uint32_t address_net_order) {
    char text[INET_ADDRSTRLEN + 1];
    return ipv4addrToString(text, address_net_order);
}

// The connection step of one list, due-driven. Each record has its place in
// list order and the second from which its step can do anything while
// nothing else touches it; a turn steps the records that are due and those
// touched since their last step, in list order, which is all the full walk
// would have acted on. Whatever may have touched records without saying so
// (a request, a discovery pass, a list that changed) makes the next turn a
// full walk, which also lays the places out again.
constexpr long STEP_EVERY_TURN = LONG_MIN;
// Both values work as ordinary seconds: LONG_MIN sorts ahead of any real second, so such a record
// is due on each turn, while LONG_MAX marks a record that has no entry in the due set.
constexpr long STEP_NEVER = LONG_MAX;

// The schedule of one list. A record has an entry in due exactly when its place holds a second
// other than STEP_NEVER, and the two values must agree, because the entry is found again by that
// second. Change them through schedule and unschedule, not directly.
template <typename Record>
struct RecordSteps {
    struct Place {
        // Position at the last layout. Removals leave gaps but do not disturb the relative order,
        // so the numbers stay usable until the list gains a record.
        long order;
        long second;
    };
    std::unordered_map<const Record*, Place> places;
    std::set<std::pair<long, Record*>> due;    // (second, record) of those with a second
    // May hold a record twice, or one that has since been removed and freed. stepDue looks each
    // pointer up in places before using it and does not read through one that is unknown.
    std::vector<Record*> touched;              // since the last turn
    std::set<std::pair<long, Record*>> walk;   // (order, record) of the turn being stepped
    // Tells touch where to put a record: into the walk under way, or into the list for the next
    // turn.
    bool in_walk = false;
    // Starts true because nothing is laid out yet. While it is set, single touches are dropped,
    // since the coming full walk steps every record anyway.
    bool full = true;
    // Compared with the list's real size before a due-driven turn, which catches a record added or
    // erased without notice.
    size_t laid_out = 0;                       // the list's size when the places were laid out

    // Must run before place.second changes, because the old second is half of the key being
    // erased.
    void unschedule(Place& place, Record* record) {
        if (place.second != STEP_NEVER) due.erase(std::make_pair(place.second, record));
        place.second = STEP_NEVER;
    }
    // Moves the record to a new second, replacing its earlier entry if it had one. A record
    // without a place is ignored, so layOut has to come first.
    void schedule(Record* record, long second) {
        auto at = places.find(record);
        if (at == places.end()) return;
        unschedule(at->second, record);
        at->second.second = second;
        if (second != STEP_NEVER) due.emplace(second, record);
    }
    void touch(Record* record) {
        if (full) return;
        auto at = places.find(record);
        if (at == places.end()) {
            full = true;  // a record the places do not know: the list changed
            return;
        }
        if (in_walk)
            walk.emplace(at->second.order, record);
        else
            touched.push_back(record);
    }
    // Drops the record from places, due and walk, so that no later step or scheduling reads a
    // freed record. Lowering laid_out with it keeps a plain removal from forcing a full walk: with
    // 5 records laid out, one removal leaves both the count and the list at 4.
    void forget(Record* record) {
        auto at = places.find(record);
        if (at == places.end()) return;
        unschedule(at->second, record);
        walk.erase(std::make_pair(at->second.order, record));
        places.erase(at);
        if (laid_out > 0) --laid_out;
    }
    // Gives each record its position and no second. The caller must then schedule them all, or
    // they would wait until touched.
    void layOut(const std::list<Record*>& list) {
        places.clear();
        due.clear();
        touched.clear();
        long order = 0;
        for (Record* record : list) places.emplace(record, Place{order++, STEP_NEVER});
        laid_out = list.size();
        full = false;
    }
};

unsigned long s_records_stepped = 0;

RecordSteps<KelConnectionRecord> s_kel_steps;
RecordSteps<RlqConnectionRecord> s_rlq_steps;

// The overload picks the table by record type. The pointer is not read, so templates may pass a
// null one.
RecordSteps<KelConnectionRecord>& stepsOf(const KelConnectionRecord*) { return s_kel_steps; }
RecordSteps<RlqConnectionRecord>& stepsOf(const RlqConnectionRecord*) { return s_rlq_steps; }

// The lookups by vport and by address, kept as the first matches in list
// order that the scans over the lists give. Vports are fixed before a record
// joins its list and addresses change only through IpRecord, so the index is
// laid out again when a list or any address changed, and not otherwise.
struct RecordIndex {
    bool laid_out = false;
    unsigned long list_changes = 0;
    unsigned long address_changes = 0;
    size_t kel_count = 0;
    size_t rlq_count = 0;
    std::unordered_map<uint32_t, KelConnectionRecord*> kel_by_vport;  // command or stream vport
    std::unordered_map<uint32_t, RlqConnectionRecord*> rlq_by_vport;
    std::unordered_map<uint32_t, std::vector<KelConnectionRecord*>> kel_by_address;  // each in list order
    std::unordered_map<uint32_t, std::vector<RlqConnectionRecord*>> rlq_by_address;
};

// Raised on each removal here and by recordListChanged; the index compares it with the value it
// was built at.
unsigned long s_record_list_changes = 0;
RecordIndex s_index;

// Adds the record under each address it holds. Slots with address 0 are skipped, so a lookup of
// address 0 finds nothing.
template <typename Record>
void indexAddresses(std::unordered_map<uint32_t, std::vector<Record*>>& by_address, Record* record) {
    const IpRecord& ips = record->ip_record;
    // Both limits matter: max_ips says how many entries the record claims, and IP_RECORD_SLOTS
    // keeps the loop inside the array.
    for (int i = 0; i < ips.max_ips && i < IP_RECORD_SLOTS; ++i) {
        uint32_t address = ips.record_list[i];
        if (address == 0) continue;
        std::vector<Record*>& holders = by_address[address];
        // Records are indexed one at a time, so a repeat of an address within one record finds
        // that record at the back of the list. A record with the same address in slots 0 and 2 is
        // therefore listed once.
        if (holders.empty() || holders.back() != record) holders.push_back(record);
    }
}

// Returns the shared index, rebuilding it first if a change counter or a list size differs from
// the last build. The pointers in it may refer to freed records after a removal, but the raised
// counter makes the next call rebuild before any of them is handed out. Do not keep the
// reference's contents across a change to the lists or addresses.
const RecordIndex& recordIndex() {
    RecordIndex& x = s_index;
    if (x.laid_out && x.list_changes == s_record_list_changes && x.address_changes == IpRecord::changes() &&
        x.kel_count == HsMain::s_kelConnectList.size() && x.rlq_count == HsMain::s_rlqConnectList.size())
        return x;
    x.kel_by_vport.clear();
    x.rlq_by_vport.clear();
    x.kel_by_address.clear();
    x.rlq_by_address.clear();
    for (KelConnectionRecord* record : HsMain::s_kelConnectList) {
        // emplace keeps the first record of a vport
        x.kel_by_vport.emplace(record->vport, record);
        x.kel_by_vport.emplace(record->stream_vport, record);
        indexAddresses(x.kel_by_address, record);
    }
    for (RlqConnectionRecord* record : HsMain::s_rlqConnectList) {
        x.rlq_by_vport.emplace(record->vport, record);
        indexAddresses(x.rlq_by_address, record);
    }
    x.laid_out = true;
    x.list_changes = s_record_list_changes;
    x.address_changes = IpRecord::changes();
    x.kel_count = HsMain::s_kelConnectList.size();
    x.rlq_count = HsMain::s_rlqConnectList.size();
    return x;
}

template <typename Record>
Record* firstAt(const std::unordered_map<uint32_t, Record*>& map, uint32_t key) {
    auto at = map.find(key);
    return at != map.end() ? at->second : nullptr;
}

// A list that is found has at least one record, because indexAddresses creates an entry only to
// push into it; callers may use front() after the null check. The pointer leads into the index and
// ends with its next rebuild.
template <typename Record>
const std::vector<Record*>* holdersOf(const std::unordered_map<uint32_t, std::vector<Record*>>& map, uint32_t address) {
    auto at = map.find(address);
    return at != map.end() ? &at->second : nullptr;
}

// A timer that is not set gives STEP_NEVER, so the record sleeps until something touches it.
long alarmSecond(const Timer& alarm) { return alarm.isTimerSet() ? alarm.expirationSecond() : STEP_NEVER; }

// Of the steps below: the states that never connect (only a power
// controller's step traces them, every turn) and the others' link alarms.
long heldStateSecond(const KelConnectionRecord*) { return STEP_NEVER; }
long heldStateSecond(const RlqConnectionRecord*) { return STEP_EVERY_TURN; }

// The earlier of the two link alarms, where a link that is in place adds nothing. With the command
// link up and the stream alarm at 500 the result is 500; with both links up it is STEP_NEVER, and
// linkEnded has to touch the record to wake it. The stream condition must match the one in
// stepRecord, or a stream would be stepped late or for nothing.
long alarmsSecond(const KelConnectionRecord* record) {
    long second = record->client_number == 0 ? alarmSecond(record->alarm) : STEP_NEVER;
    if (record->stream_client_number == 0 && record->stream_vport != 0 && record->management_type == LPAR_MANAGEMENT)
        second = std::min(second, alarmSecond(record->stream_alarm));
    return second;
}
long alarmsSecond(const RlqConnectionRecord* record) {
    return record->client_number == 0 ? alarmSecond(record->alarm) : STEP_NEVER;
}

// The first second from which the step of the record does anything, as long
// as nothing changes the record; this follows the cases of the steps below.
template <typename Record>
long nextStepSecond(const Record* record) {
    // A new connection state, or a changed case in stepRecord, needs the matching change here. Too
    // late a second delays the step, while too early a one merely costs an idle step.
    switch (record->connection_state) {
        case PERMANENTLY_DISCONNECTED_STATE:
            // While the command link exists the record can wait, as linkEnded touches it. Once the
            // link is gone the record is due at once, so that the next turn removes it.
            return record->client_number != 0 ? STEP_NEVER : STEP_EVERY_TURN;
        case TEMPORARILY_DISCONNECTED_STATE:
        case JNX_AUTHENTICATION_FAILED:
        case INCOMPATIBLE_SERVER:
            return heldStateSecond(record);
        default:
            return alarmsSecond(record);
    }
}

}  // namespace

// The factory is kept by pointer and not deleted here, so it must outlive its use. Null brings
// back the default one.
void HsMain::setDeviceLinkFactory(DeviceLinkFactory* factory) {
    s_factory = factory != nullptr ? factory : &s_default_factory;
}

// Returns the base plus the counter's value before it is raised: base 1000 and counter 7 give
// vport 1007 and leave the counter at 8. The counter is not lowered in this table when a record is
// removed. Running out ends the process, so ask vportsLeft before taking vports for a new record.
uint32_t HsMain::allocateVport() {
    HsMain* self = getInstance();
    uint32_t vport = self->global_config.getGlobalVport() + static_cast<uint32_t>(self->maximum_vport);
    ++self->maximum_vport;
    if (self->maximum_vport > MAXIMUM_VPORT_COUNTER) {
        hs_trace("KZTVHSMF: Error: reach the maximum number of vports %d", self->maximum_vport);
        exit(1);
    }
    return vport;
}

// Uses the same limit as allocateVport: at counter 16380 there is room for 3 more vports but not
// for 4.
bool HsMain::vportsLeft(int count) { return getInstance()->maximum_vport + count <= MAXIMUM_VPORT_COUNTER; }

namespace {

// With a temporary disconnect held and every device link gone, answers the
// request and enters stasis: the turn's step ends there.
bool enterStasisOnceAllGone(ClientManager& manager) {
    // Links of both kinds must be gone. Until then the held request stays in place and the
    // ordinary steps go on.
    if (HsMain::s_hs_temporary_disconnect_msg == nullptr || manager.anyClientExist(ZK_RLD_CLIENT) ||
        manager.doAnyKELClientsExist())
        return false;
    Message* msg = HsMain::s_hs_temporary_disconnect_msg;
    // Cleared before the answer is sent, so the request is answered once and a new one can be
    // held.
    HsMain::s_hs_temporary_disconnect_msg = nullptr;
    // Source and target are swapped to send the answer back to the requester. They are read before
    // genResponse reworks the message.
    int source = static_cast<int>(msg->getTargetClient());
    int target = static_cast<int>(msg->getSourceClient());
    msg->genResponse(HS_KEL_MAJOR, KEL_TEMP_DISCONNECT_ALL_KELS_RESPONSE);
    try {
        manager.sendToClient(msg, source, target);
    } catch (ClientNotFoundException&) {
        // With no client to take it, the message is still owned here and must be freed. Stasis is
        // entered all the same, because it depends on the links being gone and not on the answer
        // arriving.
        delete msg;
        __VTrace(
            "All KELs & RLDs temporarily disconnected, \t\tcould not send disconnect message response because "
            "client went down.");
    }
    HsMain::s_in_stasis = true;
    __VTrace("checkConnectionTimers: All KELs & RLDs temporarily disconnected, \t\tentering stasis.");
    return true;
}

// One record's step; true when it took a record off the list, after which the
// walk starts again from the front.
bool stepRecord(HsMain* self, KelConnectionRecord* record, Timer& now) {
    ++s_records_stepped;
    switch (record->connection_state) {
        case PERMANENTLY_DISCONNECTED_STATE:
            // Its command link is still on its way out; the record goes on a later turn.
            if (record->client_number != 0) return false;
            hs_trace("KZTVHSMF: Permanently disconnected, not going to \t\t\trecreate client, vport = %d",
                     static_cast<int>(record->vport));
            // This may free the record, so nothing may read it after the call. If the stream link
            // is still up, the record is only flagged and goes when that link ends.
            HsMain::removeConnectionRecordForVport(record->vport, KEL_CLIENT);
            return true;
        case TEMPORARILY_DISCONNECTED_STATE:
        case JNX_AUTHENTICATION_FAILED:
        case INCOMPATIBLE_SERVER:
            return false;
        default:
            // A record with its links in place is passed over on its numbers, before any timer is read.
            if (record->client_number == 0 && record->alarm.hasTimerExpired(now)) self->createNewKelClient(record, false);
            // A stream link is opened only for LPAR management and a nonzero stream vport. It runs
            // on its own alarm, independently of the command link.
            if (record->stream_client_number == 0 && record->stream_vport != 0 &&
                record->management_type == LPAR_MANAGEMENT && record->stream_alarm.hasTimerExpired(now))
                self->createNewKelClient(record, true);
            return false;
    }
}

// Same cases as above for a record with a single link, except that the held states write a trace
// each time they are stepped.
bool stepRecord(HsMain* self, RlqConnectionRecord* record, Timer& now) {
    ++s_records_stepped;
    int vport = static_cast<int>(record->vport);
    switch (record->connection_state) {
        case PERMANENTLY_DISCONNECTED_STATE:
            if (record->client_number != 0) return false;
            __VTrace("RLD permanently disconnected, not going to recreate client, \t\t\tvport = %d", vport);
            HsMain::removeConnectionRecordForVport(record->vport, ZK_RLD_CLIENT);
            return true;
        case TEMPORARILY_DISCONNECTED_STATE:
            __VTrace("Rld TEMPORARY_DISCONNECTED vport=%d", vport);
            return false;
        case JNX_AUTHENTICATION_FAILED:
            __VTrace("Rld JNX_AUTHENTICATION_FAILED vport=%d", vport);
            return false;
        case INCOMPATIBLE_SERVER:
            __VTrace("Rld INCOMPATIBLE_SERVER. Not recreate client, vport=%d", vport);
            return false;
        default:
            if (record->client_number == 0 && record->alarm.hasTimerExpired(now)) self->createNewRlqClient(record);
            return false;
    }
}

// Every record in list order, then the places laid out from the list.
template <typename Record>
void stepAll(HsMain* self, std::list<Record*>& list, Timer& now) {
    // The null pointer serves only to select the table by type.
    RecordSteps<Record>& steps = stepsOf(static_cast<Record*>(nullptr));
    auto it = list.begin();
    while (it != list.end()) {
        if (stepRecord(self, *it, now)) {
            // The removal has invalidated the iterator, so the walk starts over. It still ends,
            // because each restart follows the loss of one record from the list. Records ahead of
            // the removed one are stepped again.
            it = list.begin();
            continue;
        }
        ++it;
    }
    // The layout comes after the walk, when the removals are done, and before scheduling, which
    // ignores records without a place. The seconds are then worked out from the state the steps
    // left behind.
    steps.layOut(list);
    for (Record* record : list) steps.schedule(record, nextStepSecond(record));
}

// The due and touched records in list order. A record touched during the
// walk further down the list is stepped in it, and one touched further up
// only when a removal starts the walk again, as in the full walk.
template <typename Record>
void stepDue(HsMain* self, std::list<Record*>& list, Timer& now, bool all) {
    RecordSteps<Record>& steps = stepsOf(static_cast<Record*>(nullptr));
    // The places can be trusted only if no blanket change was reported and the list still has the
    // size they were laid out for; otherwise every record is stepped.
    if (all || steps.full || steps.laid_out != list.size()) {
        stepAll(self, list, now);
        return;
    }
    steps.walk.clear();
    for (Record* record : steps.touched) {
        auto at = steps.places.find(record);
        // The walk is a set ordered by list position, so a record that was touched several times,
        // or is both touched and due, is stepped once per pass.
        if (at != steps.places.end()) steps.walk.emplace(at->second.order, record);
    }
    steps.touched.clear();
    long second = now.expirationSecond();
    // The set is sorted by second, so the loop stops at the first record that is not yet due. With
    // entries at 98, 100 and 103 and a turn at second 100, the first two join the walk.
    // STEP_EVERY_TURN entries come ahead of them all.
    while (!steps.due.empty() && steps.due.begin()->first <= second) {
        Record* record = steps.due.begin()->second;
        auto at = steps.places.find(record);
        // Taking the entry out of due is what moves the loop forward. The record gets its next
        // second after the walk.
        steps.unschedule(at->second, record);
        steps.walk.emplace(at->second.order, record);
    }
    steps.in_walk = true;
    auto it = steps.walk.begin();
    while (it != steps.walk.end()) {
        // A copy, because the step may remove the record and erase this entry from the walk, which
        // would leave the iterator invalid.
        std::pair<long, Record*> current = *it;
        if (stepRecord(self, current.second, now)) {
            it = steps.walk.begin();
            continue;
        }
        // Searching from the copied value finds the next entry even if the step added some. If
        // stepping position 5 touches positions 3 and 7, the walk goes on to 7; position 3 stays
        // in the set and is rescheduled below without being stepped.
        it = steps.walk.upper_bound(current);
    }
    steps.in_walk = false;
    // Covers stepped and merely touched records alike. Removed ones are no longer in the walk,
    // since forget erased them, so each pointer read here is still valid.
    for (const std::pair<long, Record*>& entry : steps.walk) steps.schedule(entry.second, nextStepSecond(entry.second));
    steps.walk.clear();
}

void stepConnections(Timer& now, int client_type, bool all) {
    HsMain* self = HsMain::getInstance();
    // Comes before any step, so the turn that enters stasis opens no new links.
    if (enterStasisOnceAllGone(self->getClientManager())) return;
    if (client_type == KEL_CLIENT)
        stepDue(self, HsMain::s_kelConnectList, now, all);
    else if (client_type == ZK_RLD_CLIENT)
        stepDue(self, HsMain::s_rlqConnectList, now, all);
    else
        __VErrorInternal("HsMain::checkConnctionTimers: Unknown clType ");
}

}  // namespace

// Steps every record whatever its schedule says, and lays the schedule out afresh as it does so.
void HsMain::checkConnectionTimers(Timer& now, int client_type) { stepConnections(now, client_type, true); }

// Steps only due or touched records where the schedule allows it. This relies on code that changes
// a record's state, alarms or links reporting it through touchRecord or touchAllRecords.
void HsMain::checkDueConnectionTimers(Timer& now, int client_type) { stepConnections(now, client_type, false); }

// Counts calls to stepRecord for both kinds, including those that found nothing to do.
// resetForTest leaves it running, so compare differences rather than totals.
unsigned long HsMain::recordsStepped() { return s_records_stepped; }

void HsMain::touchRecord(KelConnectionRecord* record) { s_kel_steps.touch(record); }

void HsMain::touchRecord(RlqConnectionRecord* record) { s_rlq_steps.touch(record); }

// For changes that cannot be tied to single records. The index is not affected, because neither
// the lists nor the addresses are reported as changed.
void HsMain::touchAllRecords() {
    s_kel_steps.full = true;
    s_rlq_steps.full = true;
}

// To be called after records join a list or it is changed in some other way. It makes the index
// outdated and the next turn a full walk, which gives new records their places.
void HsMain::recordListChanged() {
    ++s_record_list_changes;
    touchAllRecords();
}

// Opens the new link's socket and hands the link to the client manager; its
// client number, or 0 when the socket could not be opened (the link is gone).
int HsMain::openAndAddLink(Client* link, uint32_t vport, const char* open_failed, const char* insert_failed, int& fd) {
    try {
        fd = s_factory->openSocket(link);
    } catch (IoException&) {
        __VError("%s", open_failed);
        delete link;
        return 0;
    }
    // The descriptor is watched before the link joins the manager, so a failed insert has to take
    // it out of the watch again before the link is deleted.
    io_watch.setFdFlags(fd, true, true);
    try {
        return client_manager.addClient(link, vport);
    } catch (ClientInsertException& e) {
        __VErrorInternal("%s", insert_failed);
        io_watch.removeFd(fd);
        delete link;
        // The link has been freed by now, and the error goes on to the caller with its message and
        // codes. Unlike a socket failure, it is not turned into client number 0.
        throw ClientInsertException(e.getErrorMessage(), e.getExternalReasonCode(), e.getInternalReasonCategory(),
                                    e.getInternalReasonCode());
    }
}

void HsMain::createNewKelClient(KelConnectionRecord* record, bool is_stream) {
    Client* link = s_factory->newKelClient(client_manager, record, is_stream, global_config);
    try {
        nullPtrCheck(link);
    } catch (BadPointerException&) {
        // The record has not been changed yet, so an expired alarm stays set and the connection is
        // tried again on the next turn.
        return;
    }
    if (is_stream) {
        __VTrace("Connecting: Resetting stream_alarm");
        // The alarm and client number are cleared before the open. Nothing after it writes the
        // alarm, so one that is set while the open fails is kept.
        record->stream_alarm.resetTimer();
        record->stream_client_number = 0;
    } else {
        __VTrace("Connecting: Resetting alarm");
        record->alarm.resetTimer();
        record->client_number = 0;
    }
    int fd = -1;
    int number = openAndAddLink(link, is_stream ? record->stream_vport : record->vport, "KZTVHSMT: Socket open failed",
                                "ClientInsertException, fatal error, throwing to restart.", fd);
    // The link is already deleted here, so the record must not be given a client number.
    if (number == 0) return;
    if (is_stream)
        record->stream_client_number = number;
    else
        record->client_number = number;
    __VTrace("Added new KelClient, client_id = %d, fd = %d", number, fd);
}

void HsMain::createNewRlqClient(RlqConnectionRecord* record) {
    Client* link = s_factory->newRlqClient(client_manager, record, global_config);
    try {
        nullPtrCheck(link);
    } catch (BadPointerException&) {
        return;
    }
    // Cleared before the open for the same reason as in createNewKelClient.
    record->alarm.resetTimer();
    record->client_number = 0;
    int fd = -1;
    int number = openAndAddLink(link, record->vport, "Socket open failed", "ClientInsertException, fatal error.", fd);
    if (number == 0) return;
    record->client_number = number;
    __VTrace("Add new RlqClient id=%d, fd=%d", number, fd);
}

// To be called when a link object of the record is going away. A listed record is touched so that
// its alarms count again. A removed one is freed with its last link: if both links were up, the
// first end clears its number and keeps the record, and the second deletes it. The caller must not
// use the record afterwards.
void HsMain::linkEnded(KelConnectionRecord* record, bool is_stream) {
    if (record == nullptr) return;
    if (is_stream)
        record->stream_client_number = 0;
    else
        record->client_number = 0;
    if (!record->removed_from_queue)
        touchRecord(record);
    else if (linksGone(record))
        delete record;
}

// There is just one link, so a record already taken off its list can be deleted as soon as that
// link ends.
void HsMain::linkEnded(RlqConnectionRecord* record) {
    if (record == nullptr) return;
    record->client_number = 0;
    if (!record->removed_from_queue)
        touchRecord(record);
    else
        delete record;
}

// Either the command or the stream vport finds the record; null if no record has it.
KelConnectionRecord* HsMain::getConnectionRecordFromVport(uint32_t vport) {
    return firstAt(recordIndex().kel_by_vport, vport);
}

RlqConnectionRecord* HsMain::getConnectRecordFromVport(uint32_t vport) {
    return firstAt(recordIndex().rlq_by_vport, vport);
}

KelConnectionRecord* HsMain::getConnectionRecordFromHostname(const std::string& hostname) {
    for (KelConnectionRecord* record : s_kelConnectList)
        if (record->hostname == hostname) return record;
    return nullptr;
}

KelConnectionRecord* HsMain::getKelConnectionRecord(const std::string& mtms, char slot, KelManagementType type) {
    for (KelConnectionRecord* record : s_kelConnectList)
        if (record->slot == slot && record->management_type == type && record->mtms == mtms) return record;
    return nullptr;
}

RlqConnectionRecord* HsMain::getRlqConnectionRecord(const std::string& mtms, char slot, KelManagementType type) {
    for (RlqConnectionRecord* record : s_rlqConnectList)
        if (record->mtms == mtms && record->slot == slot && record->management_type == type) return record;
    return nullptr;
}

// Matches an address in any of the record's slots. If several records hold it, the first in list
// order is returned.
KelConnectionRecord* HsMain::getKelConnectionRecordFromIP(uint32_t address) {
    const std::vector<KelConnectionRecord*>* holders = holdersOf(recordIndex().kel_by_address, address);
    return holders != nullptr ? holders->front() : nullptr;
}

RlqConnectionRecord* HsMain::getRlqConnectionRecordFromIP(uint32_t address) {
    const std::vector<RlqConnectionRecord*>* holders = holdersOf(recordIndex().rlq_by_address, address);
    return holders != nullptr ? holders->front() : nullptr;
}

KelConnectionRecord* HsMain::getKelRecLastUpdAuthtok(const std::string& mtms) {
    return lastUpdated(s_kelConnectList, mtms);
}

RlqConnectionRecord* HsMain::getRlqRecLastUpdAuthtok(const std::string& mtms) {
    return lastUpdated(s_rlqConnectList, mtms);
}

bool HsMain::isDuplicateHostname(const std::string& hostname) {
    for (RlqConnectionRecord* record : s_rlqConnectList)
        if (record->hostname == hostname) return true;
    for (KelConnectionRecord* record : s_kelConnectList)
        if (record->hostname == hostname) return true;
    return false;
}

// Returns the vport of the first record that holds the address under another hostname, or 0 if
// there is none. KEL records are searched before RLD records. Records with the caller's own
// hostname are passed over, so a machine does not count as its own duplicate.
uint32_t HsMain::findDuplicateIPAddress(const std::string& hostname, uint32_t address) {
    const RecordIndex& index = recordIndex();
    if (const std::vector<KelConnectionRecord*>* holders = holdersOf(index.kel_by_address, address)) {
        for (KelConnectionRecord* record : *holders) {
            if (record->hostname == hostname) continue;
            __VWarning("found duplicate KEL IP() - vport %d", static_cast<int>(record->vport));
            return record->vport;
        }
    }
    if (const std::vector<RlqConnectionRecord*>* holders = holdersOf(index.rlq_by_address, address)) {
        for (RlqConnectionRecord* record : *holders) {
            if (record->hostname == hostname) continue;
            __VWarning("Found duplicate RLD IP() - vport %d", static_cast<int>(record->vport));
            return record->vport;
        }
    }
    return 0;
}

int HsMain::getKelVportListFromConnectionRecordTable(Message* msg, KelManagementType type) {
    // Room is requested for the whole list, though only matching vports are written. With 5
    // records of which 2 match, 20 bytes are requested and 8 filled. The payload length is not set
    // here, so the caller has to work it out from the returned count.
    msg->ensurePayloadAllocation(static_cast<uint32_t>(4 * s_kelConnectList.size()));
    int count = 0;
    for (KelConnectionRecord* record : s_kelConnectList) {
        if (record->management_type != type) continue;
        memcpy(msg->payload + 4 * count, &record->vport, 4);
        ++count;
    }
    return count;
}

int HsMain::getRlqConnectionList(Message* msg) {
    // Compared as a number: a client's word that is no management type names no record.
    uint32_t type = LPAR_MANAGEMENT;
    // The wanted type has to be read before the vports are written, because the answer goes into
    // the same payload. Any length other than 4 leaves the default, LPAR management.
    if (msg->payload_len == 4 && msg->payload != nullptr) memcpy(&type, msg->payload, 4);
    msg->ensurePayloadAllocation(static_cast<uint32_t>(4 * s_rlqConnectList.size()));
    int count = 0;
    for (RlqConnectionRecord* record : s_rlqConnectList) {
        if (static_cast<uint32_t>(record->management_type) != type) continue;
        memcpy(msg->payload + 4 * count, &record->vport, 4);
        ++count;
    }
    msg->setMessageType(HS_RESPONSE_MSG);
    msg->header_len = static_cast<int>(HS_HEADER_SIZE);
    msg->trailer_len = 0;
    msg->payload_len = 4 * count;
    HsHeader* h = msg->hsGetHdrPtr();
    h->bop = HS_BOP;
    h->major = HS_QUERY;
    h->minor = QUERY_ZK_RLDS_RESPONSE;
    // The field has 16 bits, enough for 16383 vports of 4 bytes each (65532), which is also the
    // limit of the vport counter.
    h->length = static_cast<uint16_t>(msg->payload_len);
    return count;
}

// Deletes the links at the record's vports, then marks the record as reset by the user. The result
// says whether a record was found, so it is true even if the record disappeared along the way.
bool HsMain::resetConnectionsAtVport(uint32_t vport, int client_type) {
    ClientManager& manager = getInstance()->client_manager;
    // A vport without an active link is a normal case, for example while the record waits for its
    // alarm, and must not stop the reset.
    auto deleteAt = [&manager](uint32_t at) {
        try {
            manager.deleteClientAtVport(at);
        } catch (ClientNotFoundException&) {
            __VTrace("Vport[%d] was not active", static_cast<int>(at));
        }
    };
    if (client_type == KEL_CLIENT) {
        KelConnectionRecord* record = getConnectionRecordFromVport(vport);
        if (record == nullptr) return false;
        deleteAt(record->vport);
        if (record->stream_vport != 0 && inList(s_kelConnectList, record)) deleteAt(record->stream_vport);
        // Deleting links can take the record off its list. inList compares pointers without
        // reading the record, and everything below needs it to be still there.
        if (!inList(s_kelConnectList, record)) return true;
        hs_log_surveillance_user_reset(record->ipv4_address_from_hostname, record->mtms, record->hostname);
        touchRecord(record);
        // This state falls under the default case of stepRecord, so the record connects again when
        // its alarms expire.
        record->connection_state = RESET_REQUESTED_BY_USER;
        record->stream_connection_state = RESET_REQUESTED_BY_USER;
        record->setLastDownReasonCodes(false, CONNFAIL_USER_RESET, CONNFAILCAT_INTERNAL, 0);
        record->setLastDownReasonCodes(true, CONNFAIL_USER_RESET, CONNFAILCAT_INTERNAL, 0);
        return true;
    }
    if (client_type == ZK_RLD_CLIENT) {
        RlqConnectionRecord* record = getConnectRecordFromVport(vport);
        if (record == nullptr) return false;
        deleteAt(record->vport);
        if (!inList(s_rlqConnectList, record)) return true;
        hs_log_surveillance_user_reset(record->ipv4_address_from_hostname, record->mtms, record->hostname);
        touchRecord(record);
        record->connection_state = RESET_REQUESTED_BY_USER;
        record->setLastDownReasonCodes(CONNFAIL_USER_RESET, CONNFAILCAT_INTERNAL, 0);
        return true;
    }
    __VErrorInternal("Unrecognized clienType=%d", client_type);
    return false;
}

// The KEL lookup accepts a stream vport as well, but the whole record is removed, not just its
// stream side.
bool HsMain::removeConnectionRecordForVport(uint32_t vport, int client_type) {
    if (client_type == KEL_CLIENT) {
        KelConnectionRecord* record = getConnectionRecordFromVport(vport);
        if (record == nullptr) return false;
        return removeDupConnectionRecord(record, client_type);
    }
    if (client_type == ZK_RLD_CLIENT) {
        RlqConnectionRecord* record = getConnectRecordFromVport(vport);
        if (record == nullptr) return false;
        return removeDupConnectionRecord(record, client_type);
    }
    __VErrorInternal("Unrecognized clienType=%d", client_type);
    return false;
}

// Returns false for the wrong client type or a record that is not listed; the pointer is only
// compared until it has been found. Logging and forget come first because the record may be freed
// further down.
bool HsMain::removeDupConnectionRecord(KelConnectionRecord* record, int client_type) {
    if (client_type != KEL_CLIENT) return false;
    auto entry = std::find(s_kelConnectList.begin(), s_kelConnectList.end(), record);
    if (entry == s_kelConnectList.end()) return false;
    hs_log_surveillance_user_stop(record->ipv4_address_from_hostname, record->mtms, record->hostname);
    s_kel_steps.forget(record);
    s_kelConnectList.erase(entry);
    // Only the counter is raised, which renews the index. forget has already corrected the
    // schedule, so the full walk that recordListChanged would cause is not needed.
    ++s_record_list_changes;
    freeOrFlag(record);
    getInstance()->markKvoNetConfig();
    return true;
}

bool HsMain::removeDupConnectionRecord(RlqConnectionRecord* record, int client_type) {
    if (client_type != ZK_RLD_CLIENT) return false;
    auto entry = std::find(s_rlqConnectList.begin(), s_rlqConnectList.end(), record);
    if (entry == s_rlqConnectList.end()) return false;
    hs_log_surveillance_user_stop(record->ipv4_address_from_hostname, record->mtms, record->hostname);
    s_rlq_steps.forget(record);
    s_rlqConnectList.erase(entry);
    ++s_record_list_changes;
    freeOrFlag(record);
    getInstance()->markKvoNetConfig();
    return true;
}

bool HsMain::isTemporaryDisconnectHeld() { return s_hs_temporary_disconnect_msg != nullptr; }

// Starts the disconnect by holding the request. The answer is sent from a later connection step,
// once every link is gone, so the message must stay valid until then.
void HsMain::temporarilyDisconnectAllKels(Message* msg) {
    // The client manager refuses a second request while one is held.
    if (s_hs_temporary_disconnect_msg != nullptr) return;
    s_hs_temporary_disconnect_msg = msg;
    touchAllRecords();
    for (KelConnectionRecord* record : s_kelConnectList) {
        // These records would connect again when their alarm expires. In the new state the step
        // opens no link for them.
        if (record->connection_state != LINE_DOWN) continue;
        record->connection_state = TEMPORARILY_DISCONNECTED_STATE;
        __VTrace("connection at vport %d with LINE_DOWN state found, setting to TEMPORARILY_DISCONNECTED_STATE",
                 static_cast<int>(record->vport));
    }
    for (RlqConnectionRecord* record : s_rlqConnectList) {
        if (record->connection_state != LINE_DOWN) continue;
        record->connection_state = TEMPORARILY_DISCONNECTED_STATE;
        hs_trace(
            "KZTVHSMT: connection at vport %d with LINE_DOWN state found, setting to TEMPORARILY_DISCONNECTED_STATE",
            static_cast<int>(record->vport));
    }
}

// Resets the other unauthenticated records of the same machine. The record at the given vport is
// left alone, and so is one that already has the given password. An empty password turns that
// second exception off.
void HsMain::resetSameMtmsUnAuthConnections(const std::string& mtms, uint32_t vport, int client_type,
                                            const std::string& password) {
    if (mtms.empty()) return;
    // Resetting deletes link objects, whose ends may touch the lists: choose first, then reset.
    std::vector<uint32_t> due;
    auto consider = [&](const auto* record) {
        if (record->mtms != mtms || record->vport == vport || !isUnauthenticated(record->connection_state)) return;
        if (!password.empty() && password == record->authtok) return;
        __VTrace("resetSameMtmsUnAuthConnections: resetting mtms %s at %s", mtms.c_str(),
                 dotted(record->ipv4_address_from_hostname).c_str());
        due.push_back(record->vport);
    };
    if (client_type == KEL_CLIENT) {
        for (KelConnectionRecord* record : s_kelConnectList) consider(record);
    } else if (client_type == ZK_RLD_CLIENT) {
        for (RlqConnectionRecord* record : s_rlqConnectList) consider(record);
    } else {
        return;
    }
    // Goes by vport rather than by pointer, since an earlier reset may have freed a later record.
    // A vport that is gone merely makes the reset return false.
    for (uint32_t at : due) resetConnectionsAtVport(at, client_type);
}

// Stores the new password in every KEL record of the machine, whatever its state and including the
// caller's. Of the others, those waiting for or refused authentication are then reset so that they
// connect again with it.
void HsMain::updateSameKelMtmsAuthtoks(const std::string& authtok, uint64_t timestamp, const std::string& mtms,
                                       uint32_t caller_vport) {
    if (mtms.empty()) return;
    std::vector<uint32_t> due;
    for (KelConnectionRecord* record : s_kelConnectList) {
        if (record->mtms != mtms) continue;
        record->authtok = authtok;
        record->authtok_last_upd_timestamp = timestamp;
        record->unreadable_authtok.clear();
        __VTrace("found same KEL MTMS - IP Addr %s", dotted(record->ipv4_address_from_hostname).c_str());
        // The caller may be on either link of the record. The zero test keeps a record without a
        // stream from matching a caller vport of 0.
        bool caller = record->vport == caller_vport || (record->stream_vport != 0 && record->stream_vport == caller_vport);
        if (!caller && (record->connection_state == JNX_AUTHENTICATION_PENDING ||
                        record->connection_state == JNX_AUTHENTICATION_FAILED))
            due.push_back(record->vport);
    }
    // Resets wait until the loop is over, because deleting links can change the list being walked.
    for (uint32_t at : due) resetConnectionsAtVport(at, KEL_CLIENT);
}

void HsMain::updateSameRlqMtmsAuthtoks(const std::string& authtok, uint64_t timestamp, const std::string& mtms,
                                       uint32_t caller_vport) {
    if (mtms.empty()) return;
    std::vector<uint32_t> due;
    for (RlqConnectionRecord* record : s_rlqConnectList) {
        if (record->mtms != mtms) continue;
        record->authtok = authtok;
        record->authtok_last_upd_timestamp = timestamp;
        record->unreadable_authtok.clear();
        __VTrace("found same RLQ MTMS - IP Addr %s", dotted(record->ipv4_address_from_hostname).c_str());
        // An RLD record has a single vport, so one comparison is enough to leave the caller's
        // connection alone.
        if (record->vport != caller_vport && (record->connection_state == JNX_AUTHENTICATION_PENDING ||
                                              record->connection_state == JNX_AUTHENTICATION_FAILED))
            due.push_back(record->vport);
    }
    for (uint32_t at : due) resetConnectionsAtVport(at, ZK_RLD_CLIENT);
}

// Puts records with failed authentication back to LINE_DOWN, so that the step looks at their
// alarms again instead of passing them over. All are touched because the states are written
// directly.
void HsMain::check_all_kel_rld() {
    touchAllRecords();
    for (KelConnectionRecord* record : s_kelConnectList)
        if (record->connection_state == JNX_AUTHENTICATION_FAILED) record->connection_state = LINE_DOWN;
    for (RlqConnectionRecord* record : s_rlqConnectList)
        if (record->connection_state == JNX_AUTHENTICATION_FAILED) record->connection_state = LINE_DOWN;
}

void HsMain::resetForTest() {
    // The main object goes first, while the records that its links may point at still exist.
    delete s_hs_main_singleton_ptr;
    s_hs_main_singleton_ptr = nullptr;
    for (KelConnectionRecord* record : s_kelConnectList) delete record;
    s_kelConnectList.clear();
    for (RlqConnectionRecord* record : s_rlqConnectList) delete record;
    s_rlqConnectList.clear();
    delete s_hs_temporary_disconnect_msg;
    s_hs_temporary_disconnect_msg = nullptr;
    s_in_stasis = false;
    // A new table starts with full set, so the first turn afterwards is a full walk.
    s_kel_steps = RecordSteps<KelConnectionRecord>();
    // The index still holds pointers to the deleted records; the raised counter makes the next
    // lookup rebuild it before using them.
    ++s_record_list_changes;
    s_rlq_steps = RecordSteps<RlqConnectionRecord>();
    s_kvo_mtms_is_overridden = false;
    s_factory = &s_default_factory;
}
