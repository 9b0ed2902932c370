// Automatic discovery of service processors and power controllers: the lease
// list of the console's DHCP service, the probe of each unknown address, and
// the record creation that agent reports share.
#include <arpa/inet.h>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <list>
#include <netinet/in.h>

#include "HsException.h"
#include "HsMain.h"
#include "HsSettings.h"
#include "KelConnectionRecord.h"
#include "RlqConnectionRecord.h"
#include "hs_signals.h"
#include "hs_util.h"
#include "wirl.h"

namespace {

constexpr uint32_t PROBE_TOKEN = 0x42424242;
constexpr uint16_t PROBE_TARGET = 7;
constexpr uint16_t PROBE_OPCODE = 2;
constexpr uint8_t PROBE_FLAG = 0x08;
constexpr int PROBE_TIMEOUT_SECONDS = 1;
constexpr uint8_t FAMILY_F = 0x46;
// Values 1 and 2 double as the kind byte of a probe answer, which query_kel_rld returns unchanged.
// KIND_PROBE only asks for a probe and is not accepted as an answer.
constexpr int KIND_PROBE = 0;
constexpr int KIND_RLQ = 1;
constexpr int KIND_KEL = 2;

// The probe's data: 3, "KVO ", the text "KVO probe" as a 10-byte field, 2, 16.
const uint8_t kProbeData[24] = {0x00, 0x00, 0x00, 0x03, 'K', 'V', 'O', ' ', 0x00, 0x0A, 'K', 'V',
                                'O',  ' ',  'p',  'r',  'o', 'b', 'e', 0x00, 0x00, 0x02, 0x00, 0x10};

// The text up to its first NUL within [from, end).
std::string textAt(const uint8_t* data, size_t from, size_t end) {
    // The start may lie at or past the end, as when parseGetInterfaceResponse gets an answer that
    // stops after its first text. The early return keeps std::find from running over a reversed
    // range.
    if (from >= end) return std::string();
    const uint8_t* start = data + from;
    const uint8_t* stop = std::find(start, data + end, 0);
    return std::string(reinterpret_cast<const char*>(start), static_cast<size_t>(stop - start));
}

// Fills the fields that both record types share. The caller still has to set the vports,
// connection type, mtms, slot and management type before the record goes into a list.
template <typename Record>
void initDiscovered(Record* record, const std::string& password, const std::string& password2, bool cluster,
                    const ClientManager& manager) {
    record->num_pwd_changed = 0;
    record->authtok = password;
    record->pwdList[0] = password;
    record->pwdList[1] = password2;
    // An empty password is replaced only in cluster mode, by the domain password or, if that is
    // empty too, by the default local one. pwdList[0] keeps the empty value, and only a password
    // that was passed in gets a timestamp.
    if (password.empty()) {
        if (cluster) record->authtok = manager.getDomainPWD().empty() ? manager.getDefaultLocalPWD()
                                                                       : manager.getDomainPWD();
    } else {
        record->authtok_last_upd_timestamp = getMilliSecSinceEpoch();
    }
    record->client_number = 0;
    record->alarm.setTimer(0);
}

// Appends the new record, or adds its address to the record of the same box,
// frees it and gives back the vports it took.
template <typename Record>
void appendOrMerge(std::list<Record*>& list, Record* record,
                   bool (Record::*same_box)(const std::string&, char, KelManagementType) const, const char* found,
                   int& maximum_vport, int vports) {
    for (Record* same : list) {
        // The match uses mtms, slot and management type, so the caller must have filled these
        // before the call. The first match ends the search.
        if (!(same->*same_box)(record->mtms, record->slot, record->management_type)) continue;
        hs_trace("%s", found);
        same->ip_record.addIpAddress(record->ip_record.getCurrentIp());
        delete record;
        // The count has to equal what the caller allocated for this record. The record is already
        // deleted here, so callers must not touch it after the call.
        maximum_vport -= vports;
        return;
    }
    list.push_back(record);
    HsMain::recordListChanged();
}

}  // namespace

std::vector<std::string> HsMain::readLeaseList(std::istream& in) {
    std::vector<std::string> texts;
    std::string line;
    while (std::getline(in, line)) {
        // The second quoted field: between the third and the fourth double quote.
        size_t q1 = line.find('"');
        size_t q2 = q1 == std::string::npos ? q1 : line.find('"', q1 + 1);
        size_t q3 = q2 == std::string::npos ? q2 : line.find('"', q2 + 1);
        size_t q4 = q3 == std::string::npos ? q3 : line.find('"', q3 + 1);
        if (q4 == std::string::npos || q4 == q3 + 1) continue;
        texts.push_back(line.substr(q3 + 1, q4 - q3 - 1));
    }
    // std::unique drops only neighbouring duplicates, so the sort has to come first.
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    return texts;
}

// Runs one discovery pass. The records are touched before the lease file is opened, so this
// happens even when the file cannot be read. The list is read completely and the file closed
// before the first probe, which may wait on the network.
void HsMain::auto_discover() {
    touchAllRecords();
    std::ifstream in(hsSettings().lease_file);
    if (!in) {
        printf("can not open lease file\n");
        fflush(stdout);
        return;
    }
    std::vector<std::string> texts = readLeaseList(in);
    in.close();
    for (const std::string& text : texts) {
        // A fatal signal ends the pass; the loop top handles it.
        if (hsFatalSignalPending()) return;
        printf("%s\n", text.c_str());
        fflush(stdout);
        struct in_addr address;
        // inet_aton leaves the address in network byte order, which is what add_kel_rld_connection
        // expects.
        if (inet_aton(text.c_str(), &address) == 0) {
            hs_trace("KZTVHSMT: <- HsMain::auto_discover bad ip %s", text.c_str());
            continue;
        }
        try {
            // The blank mtms and slot never reach a record: with KIND_PROBE the answer overwrites
            // both before a record is made.
            add_kel_rld_connection(address.s_addr, text, client_manager.getDefaultLocalPWD(), std::string(),
                                   LPAR_MANAGEMENT, KIND_PROBE, " ", ' ');
        } catch (IoException& e) {
            // Discovery never fails as a whole: the address is tried again at the next pass.
            hs_trace("KZTVHSMT: <- HsMain::auto_discover %s skipped: %s", text.c_str(), e.getErrorMessage().c_str());
        }
    }
}

// KIND_PROBE asks the box for its kind, mtms and slot, while KIND_RLQ and KIND_KEL skip the probe
// and use the values passed in. The address and the hostname must mean the same box, since the
// check for known records uses the first and the probe and the new record use the second.
void HsMain::add_kel_rld_connection(uint32_t address, const std::string& hostname, const std::string& password,
                                    const std::string& password2, KelManagementType type, int kind,
                                    const std::string& mtms, char slot) {
    // Address 0 would make a record whose connect reaches this console itself.
    if (address == 0) {
        hs_trace("KZTVHSMT: <- HsMain::add_kel_rld_connection address 0 refused");
        return;
    }
    uint32_t host_order = ntohl(address);
    // While the kind is still unknown both lists are searched, otherwise only the list of that
    // kind. Checking before the probe spares known boxes a connection at every pass.
    if (((kind == KIND_PROBE || kind == KIND_KEL) && getKelConnectionRecordFromIP(host_order) != nullptr) ||
        ((kind == KIND_PROBE || kind == KIND_RLQ) && getRlqConnectionRecordFromIP(host_order) != nullptr)) {
        hs_trace("KZTVHSMT: <- HsMain::auto_discover ip exist 0x%x", address);
        return;
    }
    std::string the_mtms = mtms;
    char the_slot = slot;
    if (kind == KIND_PROBE) {
        // The answer replaces the kind, so the code below sees only KIND_RLQ or KIND_KEL. A failed
        // probe (-1) or another kind ends the call without a record.
        kind = query_kel_rld(hostname, PROBE_TIMEOUT_SECONDS, the_mtms, the_slot);
        if (kind != KIND_RLQ && kind != KIND_KEL) return;
    }
    bool cluster = client_manager.getVEVMode() == CLUSTER_MODE;
    if (kind == KIND_RLQ) {
        RlqConnectionRecord* record = new RlqConnectionRecord(hostname);
        initDiscovered(record, password, password2, cluster, client_manager);
        record->vport = allocateVport();
        record->connection_type = ZK_RLD_KEL;
        record->mtms = the_mtms;
        record->slot = the_slot;
        record->management_type = type;
        appendOrMerge(s_rlqConnectList, record, &RlqConnectionRecord::isSameRlq,
                      "KZTVHSMT: <- HsMain::auto_discover find same rlq", maximum_vport, 1);
        return;
    }
    KelConnectionRecord* record = new KelConnectionRecord(hostname);
    initDiscovered(record, password, password2, cluster, client_manager);
    record->vport = allocateVport();
    record->connection_type = ZK_JNX_KEL;
    record->stream_port_number = DEFAULT_KEL_DOVA_STREAM_SERVER_PORT;
    // A kel record takes a second vport for its stream, hence the 2 handed to appendOrMerge below.
    record->stream_vport = allocateVport();
    record->mtms = the_mtms;
    record->slot = the_slot;
    record->management_type = type;
    appendOrMerge(s_kelConnectList, record, &KelConnectionRecord::isSameKel,
                  "KZTVHSMT: <- HsMain::auto_discover find same kel", maximum_vport, 2);
}

// Makes one blocking exchange with the host and returns the kind byte of the answer, or -1 on any
// failure. mtms and slot are written only once the answer has passed every check.
int HsMain::query_kel_rld(const std::string& host, int timeout_seconds, std::string& mtms, char& slot) {
    __VTrace("in query_kel_rld() for %s", host.c_str());
    // The blocking waits end once a fatal signal is recorded.
    wirlSetInterruptCheck(&hsFatalSignalPending);
    int rc = 0;
    WirlAddress address(host.c_str(), rc, 0);
    if (rc != 0) {
        __VTrace("addr() failed %d", rc);
        return -1;
    }
    if (timeout_seconds != 0) {
        __VTrace("setting timeout");
        address.setTimeout(timeout_seconds);
    }
    rc = wirlConnect(address);
    if (rc != 0) {
        __VTrace("wirlConnect() failed 0x%x, fd = 0x%x", static_cast<unsigned>(rc),
                 static_cast<unsigned>(address.getSocket()));
        // From the connect attempt on, each way out closes the address first, even when the
        // connect itself failed.
        wirlClose(address);
        return -1;
    }
    WirlMessage request;
    WirlMessage reply;
    buildGetInterfaceRequest(request);
    __VTrace("calling wirlSendRecv()");
    rc = wirlSendRecv(address, request, reply);
    if (rc != 0) {
        printf("Send/Recv failed: %d\n", rc);
        fflush(stdout);
        wirlClose(address);
        return -1;
    }
    rc = wirlClose(address);
    if (rc != 0) {
        __VTrace("wirlClose() failed %d", rc);
        return -1;
    }
    __VTrace("calling parseGetInterfaceResponse()");
    return parseGetInterfaceResponse(reply, mtms, slot);
}

void HsMain::buildGetInterfaceRequest(WirlMessage& request) {
    request.setCorrelationToken(PROBE_TOKEN);
    request.setTarget(PROBE_TARGET);
    request.setOpcode(PROBE_OPCODE);
    // The flag is added to those the message already carries, which a plain assignment would
    // clear.
    request.setFlags(static_cast<uint8_t>(request.getFlags() | PROBE_FLAG));
    request.setData(kProbeData, static_cast<int>(sizeof kProbeData));
}

// Byte 0 of the answer is the family, byte 1 the kind and byte 7 the slot. Bytes 8 and 9 give the
// length of the first text, which starts at byte 10. The second text follows after two skipped
// bytes.
int HsMain::parseGetInterfaceResponse(const WirlMessage& reply, std::string& mtms, char& slot) {
    __VTrace("in parseGetInterfaceResponse");
    if (reply.getStatus() != 0) {
        __VTrace("WirlMessage.getStatus() is non zero, If the status code is 0x0001, then the KEL isn't ready yet");
        return -1;
    }
    const uint8_t* data = reply.getData();
    // A null pointer or a negative length counts as empty, so the check below guards the first
    // read of data[0].
    size_t length = data == nullptr || reply.getDataLength() < 0 ? 0 : static_cast<size_t>(reply.getDataLength());
    if (length == 0) {
        __VTrace("probe answer is empty");
        return -1;
    }
    __VTrace("family %x", data[0]);
    if (data[0] != FAMILY_F) {
        __VTrace("error family is not F");
        return -1;
    }
    // Every field is read only inside the answer's data.
    if (length < 10) {
        __VTrace("probe answer of %d bytes is too short", static_cast<int>(length));
        return -1;
    }
    // The length is big-endian: bytes 0x01 0x02 give 258. A text that ends exactly at the end of
    // the answer is still accepted.
    size_t model_length = (static_cast<size_t>(data[8]) << 8) | data[9];
    if (10 + model_length > length) {
        __VTrace("probe answer: type-model of %d bytes runs past the answer", static_cast<int>(model_length));
        return -1;
    }
    int kind = data[1];
    slot = static_cast<char>(data[7]);
    // With a first text of 8 bytes, it fills bytes 10 to 17 and the second text starts at 20. Each
    // text stops early at a NUL. If nothing follows the first text, mtms ends with the "*".
    mtms = textAt(data, 10, 10 + model_length) + "*" + textAt(data, 12 + model_length, length);
    __VTrace("enc type %x, mtms %s, role %d", kind, mtms.c_str(), data[7]);
    return kind;
}
