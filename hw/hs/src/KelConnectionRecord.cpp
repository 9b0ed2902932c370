/*
 * Keeps the state of one connection endpoint, which has a command link and a stream link, and
 * turns that state into a packed binary record or a readable text dump. The constructor starts
 * both links at LINE_DOWN and hands the hostname to ip_record. setLastDownReasonCodes later notes
 * when and why a link failed, with separate fields for each link. getVPD copies the current
 * members into a DeviceDataRecordFields, which writeDeviceDataRecord serialises into the caller's
 * buffer. dumpState prints the same members and more through the dump helpers.
 */
#include "KelConnectionRecord.h"

#include <arpa/inet.h>
#include <cinttypes>
#include <cstring>
#include <vector>

#include "HsException.h"
#include "hs_names.h"
#include "hs_util.h"

namespace {

// The explicit template argument at each call fixes the field width, so changing it shifts every
// later field of the record. Bytes are copied in the host's own order, and T must be trivially
// copyable for the memcpy to be valid.
template <typename T>
void append(std::vector<uint8_t>& out, T value) {
    uint8_t bytes[sizeof(T)];
    memcpy(bytes, &value, sizeof(T));
    out.insert(out.end(), bytes, bytes + sizeof(T));
}

// Writes the characters plus a closing NUL, which is why the length fields that go with these
// texts are size() + 1.
void appendText(std::vector<uint8_t>& out, const std::string& text) {
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
}

}  // namespace

// Builds the whole record in a vector first, then copies it out only if it fits, so the caller's
// buffer gets either a complete record or nothing. f.ip_record must point to a live object,
// because it is dereferenced before any argument is checked.
int writeDeviceDataRecord(const DeviceDataRecordFields& f, uint8_t* buffer, int buffer_length) {
    std::string ip = dottedHostOrder(f.ip_record->getCurrentIp());
    std::string mtms = f.mtms;
    // Without an mtms, a substitute is made from the vport in hex: 0x30000001 gives
    // "0-0*30000001". With eight hex digits and the NUL that takes 13 bytes, well within the 24.
    if (mtms.empty()) {
        char text[24];
        snprintf(text, sizeof text, "0-0*%x", f.vport);
        mtms = text;
    }
    // Both lengths include the terminating NUL, so even an empty text counts as 1.
    uint16_t l1 = static_cast<uint16_t>(ip.size() + 1);
    uint16_t l2 = static_cast<uint16_t>(mtms.size() + 1);
    std::vector<uint8_t> out;
    // Fixed fields and length words add up to 66 bytes. Three address texts of up to 16 bytes each
    // and the mtms NUL bring that to 115 plus the mtms characters, so 128 avoids regrowth.
    out.reserve(128 + mtms.size());
    append<uint16_t>(out, static_cast<uint16_t>(26 + l1));
    append<uint16_t>(out, f.interface_family);
    append<uint16_t>(out, f.type);
    append<uint16_t>(out, f.major_version);
    append<uint16_t>(out, f.minor_version);
    // A pending disconnect is reported as already down. Only the command state is mapped this way;
    // the stream state below is written as it stands.
    append<uint16_t>(out, f.connection_state == DISCONNECT_PENDING ? static_cast<uint16_t>(LINE_DOWN) : f.connection_state);
    append<uint32_t>(out, f.stream_vport);
    append<uint16_t>(out, f.stream_connection_state);
    append<uint16_t>(out, f.password_changes);
    append<uint8_t>(out, f.brand0);
    // This zero byte follows the single brand byte and puts l1 at the even offset 22. Past the
    // address text, offsets depend on text lengths, so a reader must copy fields out rather than
    // assume alignment.
    append<uint8_t>(out, 0);
    append<uint16_t>(out, l1);
    appendText(out, ip);
    append<uint16_t>(out, l2);
    appendText(out, mtms);
    // Two reason blocks of 16 bytes each follow the mtms, command first and then stream, with the
    // same field order in both.
    append<uint64_t>(out, f.cmd_timestamp);
    append<uint16_t>(out, f.cmd_external_reason);
    append<uint16_t>(out, f.cmd_internal_category);
    append<uint32_t>(out, f.cmd_internal_code);
    append<uint64_t>(out, f.stream_timestamp);
    append<uint16_t>(out, f.stream_external_reason);
    append<uint16_t>(out, f.stream_internal_category);
    append<uint32_t>(out, f.stream_internal_code);
    append<uint16_t>(out, f.role);
    append<uint16_t>(out, f.master_slave_counter);
    std::string first = dottedHostOrder(f.ip_record->getSlot(0));
    append<uint16_t>(out, static_cast<uint16_t>(first.size() + 1));
    appendText(out, first);
    // The second address is present only when the record holds exactly two slots. Otherwise a bare
    // zero length ends the record, with no text or NUL after it; a present text has a length of at
    // least 1, so the two cases can be told apart.
    if (f.ip_record->getMaxIps() == 2) {
        std::string second = dottedHostOrder(f.ip_record->getSlot(1));
        append<uint16_t>(out, static_cast<uint16_t>(second.size() + 1));
        appendText(out, second);
    } else {
        append<uint16_t>(out, 0);
    }
    // The negative test has to come before the cast, since a negative length would turn into a
    // huge size_t and pass the size comparison. A return of 0 means nothing was written.
    if (buffer == nullptr || buffer_length < 0 || out.size() > static_cast<size_t>(buffer_length)) return 0;
    memcpy(buffer, out.data(), out.size());
    return static_cast<int>(out.size());
}

// Shared by the command and stream halves of a dump; the caller supplies the timestamp label that
// tells them apart.
void dumpLastDownReason(FILE* out, const char* time_name, uint64_t timestamp, uint16_t external_reason,
                        uint16_t internal_category, uint32_t internal_code) {
    // Only the low 32 bits are shown, so 1700000000000 (0x18bcfe56800) prints as 0xcfe56800. The
    // printed value wraps about every 49.7 days when the unit is milliseconds.
    fprintf(out, "%25s: 0x%x\n", time_name, static_cast<unsigned>(timestamp & 0xFFFFFFFFu));
    fprintf(out, "%25s: 0x%x : %s\n", "external_reason", external_reason,
            convertConnExternalStateToStr(external_reason));
    fprintf(out, "%25s: 0x%x : %s\n", "internal_category", internal_category,
            convertConnInternalStateToStr(internal_category));
    // The code is an errno value only under this category, so strerror is not applied to codes
    // from other categories.
    if (internal_category == CONNFAILCAT_ERRNO)
        fprintf(out, "%25s: 0x%x : errno lookup '%s'\n", "internal_code", internal_code,
                strerror(static_cast<int>(internal_code)));
    else
        fprintf(out, "%25s: 0x%x\n", "internal_code", internal_code);
}

// Goes through a two-byte string so that a zero value prints as '' instead of putting a NUL byte
// into the output.
void dumpCharField(FILE* out, const char* name, char value) {
    char text[2] = {value, '\0'};
    fprintf(out, "%25s: '%s'\n", name, text);
}

void dumpRecordHead(FILE* out, const char* kind, uint32_t vport, const std::string& hostname,
                    const std::string& mtms, char slot, uint32_t address, const IpRecord& ip_record, int client_number,
                    KelConnectionState state, uint64_t down_timestamp, uint16_t down_external,
                    uint16_t down_category, uint32_t down_code) {
    char dotted[16];
    fprintf(out, "\n%s vport: 0x%08x\n", kind, vport);
    fprintf(out, "%25s: '%s'\n", "hostname", hostname.c_str());
    fprintf(out, "%25s: '%s'\n", "mtms", mtms.c_str());
    fprintf(out, "%25s: %c\n", "slot", slot);
    fprintf(out, "%25s: %s\n", "ipv4_address", ipv4addrToString(dotted, address));
    ip_record.dump(out);
    fprintf(out, "%25s: %d\n", "client_number", client_number);
    fprintf(out, "%25s: 0x%x - %s\n", "connection_state", static_cast<unsigned>(state), convertConnStateToStr(state));
    dumpLastDownReason(out, "last_down_cmd_timestamp", down_timestamp, down_external, down_category, down_code);
}

// Members are initialised in the order the class declares them, not in the order listed here. None
// of these initialisers reads another member, so the two orders may differ; keep that true when
// adding one.
KelConnectionRecord::KelConnectionRecord(const std::string& host_name)
    : authtok(),
      num_pwd_changed(0),
      authtok_last_upd_timestamp(0),
      brand{0, 0},
      jnx_power_state(JNX_POWER_STATE_UNKNOWN),
      jnx_run_state(JNX_RUN_STATE_UNKNOWN),
      client_number(0),
      connection_state(LINE_DOWN),
      connection_timeout_seconds(DEFAULT_CONNECTION_TIMEOUT_SECONDS),
      kel_gard(0),
      kel_major_version(0),
      kel_minor_version(0),
      master_slave_counter(0),
      kel_type(2),
      kel_role(0),
      ignore_password_changes(false),
      interface_family(0),
      ipv4_address_from_hostname(0),
      last_down_cmd_timestamp(0),
      last_down_cmd_external_reason(0),
      last_down_cmd_internal_category(0),
      last_down_cmd_internal_code(0),
      last_down_stream_timestamp(0),
      last_down_stream_external_reason(0),
      last_down_stream_internal_category(0),
      last_down_stream_internal_code(0),
      message_timeout(DEFAULT_KEL_MESSAGE_TIMEOUT_MS),
      slot('U'),
      hostname(host_name),
      wirl_stat(DEFAULT_KEL_WIRL_STAT),
      password_changes(0),
      quil_session_open_timeout(DEFAULT_QUIL_SESSION_OPEN_TIMEOUT),
      polling_frequency(DEFAULT_KEL_POLLING_FREQUENCY_MS),
      port_number(DEFAULT_KEL_DOVA_MESSAGE_SERVER_PORT),
      prev_connect_failed_cmd(false),
      prev_connect_failed_stream(false),
      stream_connection_state(LINE_DOWN),
      stream_client_number(0),
      stream_port_number(DEFAULT_KEL_DOVA_STREAM_SERVER_PORT),
      stream_vport(0),
      vport(0),
      management_type(LPAR_MANAGEMENT),
      connection_type(ZK_JNX_KEL),
      removed_from_queue(false) {
    // Runs in the body, when hostname has already been set from the argument.
    ip_record.addIpAddrByName(hostname);
}

// Returns the number of bytes written, or 0 when the buffer is null or too small for the record.
int KelConnectionRecord::getVPD(uint8_t* buffer, int buffer_length) {
    hs_trace("KZTVFCRD: Kelclient:getVPD responselen=%d", buffer_length);
    DeviceDataRecordFields f;
    f.interface_family = interface_family;
    f.type = kel_type;
    f.major_version = kel_major_version;
    f.minor_version = kel_minor_version;
    f.connection_state = static_cast<uint16_t>(connection_state);
    f.stream_vport = stream_vport;
    f.stream_connection_state = static_cast<uint16_t>(stream_connection_state);
    f.password_changes = password_changes;
    f.brand0 = static_cast<uint8_t>(brand[0]);
    f.vport = vport;
    f.mtms = mtms;
    // Passed by pointer, not copied, so f must not be kept beyond the life of this object.
    f.ip_record = &ip_record;
    f.cmd_timestamp = last_down_cmd_timestamp;
    f.cmd_external_reason = last_down_cmd_external_reason;
    f.cmd_internal_category = last_down_cmd_internal_category;
    f.cmd_internal_code = last_down_cmd_internal_code;
    f.stream_timestamp = last_down_stream_timestamp;
    f.stream_external_reason = last_down_stream_external_reason;
    f.stream_internal_category = last_down_stream_internal_category;
    f.stream_internal_code = last_down_stream_internal_code;
    f.role = kel_role;
    f.master_slave_counter = master_slave_counter;
    return writeDeviceDataRecord(f, buffer, buffer_length);
}

// Each call overwrites the previous reason for the chosen link and leaves the other link's fields
// alone. It does not touch connection_state or stream_connection_state, which callers must change
// separately.
void KelConnectionRecord::setLastDownReasonCodes(bool is_stream, uint16_t external_reason, uint16_t internal_category,
                                                 uint32_t internal_code) {
    hs_trace("KZTVFCRT: setLastDownReasonCodes(%s, 0x%02x[%s], 0x%02x[%s], 0x%04x) @ %s",
             is_stream ? "stream" : "command", external_reason, convertConnExternalStateToStr(external_reason),
             internal_category, convertConnInternalStateToStr(internal_category), internal_code, hostname.c_str());
    uint64_t now = getMilliSecSinceEpoch();
    if (is_stream) {
        last_down_stream_timestamp = now;
        last_down_stream_external_reason = external_reason;
        last_down_stream_internal_category = internal_category;
        last_down_stream_internal_code = internal_code;
    } else {
        last_down_cmd_timestamp = now;
        last_down_cmd_external_reason = external_reason;
        last_down_cmd_internal_category = internal_category;
        last_down_cmd_internal_code = internal_code;
    }
}

// Unpacks the exception's three codes and forwards them, so tracing and timestamping happen in one
// place.
void KelConnectionRecord::setLastDownReasonCodes(bool is_stream, HsException& e) {
    setLastDownReasonCodes(is_stream, e.getExternalReasonCode(), e.getInternalReasonCategory(),
                           e.getInternalReasonCode());
}

std::string KelConnectionRecord::externalReasonDescription(uint16_t reason) {
    return convertConnExternalStateToStr(reason);
}

std::string KelConnectionRecord::internalCategoryDescription(uint16_t category) {
    return convertConnInternalStateToStr(category);
}

// An empty mtms never matches, even against a record whose own mtms is empty; otherwise two
// unidentified records with the same slot and management type would count as the same one.
bool KelConnectionRecord::isSameKel(const std::string& other_mtms, char other_slot, KelManagementType type) const {
    return !other_mtms.empty() && other_mtms == mtms && other_slot == slot && type == management_type;
}

// The shared head prints identity and the command link's last failure; the stream link's failure
// comes near the end, in the same layout.
void KelConnectionRecord::dumpState(FILE* out) {
    dumpRecordHead(out, "KelConnectionRecord", vport, hostname, mtms, slot, ipv4_address_from_hostname, ip_record,
                   client_number, connection_state, last_down_cmd_timestamp, last_down_cmd_external_reason,
                   last_down_cmd_internal_category, last_down_cmd_internal_code);
    fprintf(out, "%25s: 0x%x - %s\n", "jnx_power_state", static_cast<unsigned>(jnx_power_state),
            convertJnxPowerStateToStr(jnx_power_state));
    fprintf(out, "%25s: 0x%x - %s\n", "jnx_run_state", static_cast<unsigned>(jnx_run_state),
            convertJnxRunStateToStr(jnx_run_state));
    fprintf(out, "%25s: 0x%x\n", "password_changes", password_changes);
    fprintf(out, "%25s: %d\n", "ignore_password_changes", ignore_password_changes ? 1 : 0);
    fprintf(out, "%25s: %d\n", "kel_gard", kel_gard);
    fprintf(out, "%25s: %d.%d\n", "kel_vers maj.min", kel_major_version, kel_minor_version);
    fprintf(out, "%25s: %d\n", "kel_type", kel_type);
    fprintf(out, "%25s: %d\n", "kel_role", kel_role);
    fprintf(out, "%25s: %d\n", "master_slave_counter", master_slave_counter);
    dumpCharField(out, "interface_family", interface_family);
    fprintf(out, "%25s: %u\n", "message_timeout", message_timeout);
    fprintf(out, "%25s: %u\n", "session_open_timeout", quil_session_open_timeout);
    fprintf(out, "%25s: %u\n", "wirl_stat", wirl_stat);
    fprintf(out, "%25s: %u\n", "polling_frequency", polling_frequency);
    // Prints only whether a token is set, so its value stays out of the dump.
    fprintf(out, "%25s: %s\n", "authtok", authtok.empty() ? "not set" : "is set");
    fprintf(out, "%25s: 0x%x\n", "authtok_last_upd_tstamp",
            static_cast<unsigned>(authtok_last_upd_timestamp & 0xFFFFFFFFu));
    // The casts stop sign extension where char is signed: a byte of 0x82 would otherwise print as
    // ffffff82.
    fprintf(out, "%25s: '0x[%x][%x]'\n", "brand", static_cast<uint8_t>(brand[0]), static_cast<uint8_t>(brand[1]));
    fprintf(out, "%25s: %u, %u\n", "tcp ports (cmd, stream)", port_number, stream_port_number);
    fprintf(out, "%25s: 0x%x\n", "stream_vport", stream_vport);
    fprintf(out, "%25s: %d\n", "stream_client_number", stream_client_number);
    fprintf(out, "%25s: 0x%x\n", "stream_connection_state", static_cast<unsigned>(stream_connection_state));
    dumpLastDownReason(out, "last_down_stream_time", last_down_stream_timestamp, last_down_stream_external_reason,
                       last_down_stream_internal_category, last_down_stream_internal_code);
    fprintf(out, "%25s: %u\n", "connection_timeout_sec", connection_timeout_seconds);
    // The label leaves its line open for logTimer to continue, which is why the next label starts
    // with a newline and a final one closes the dump.
    fprintf(out, "%25s: ", "alarm");
    alarm.logTimer(out);
    fprintf(out, "\n%25s: ", "stream_alarm");
    stream_alarm.logTimer(out);
    fprintf(out, "\n");
}
