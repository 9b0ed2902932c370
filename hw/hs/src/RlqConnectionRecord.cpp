/*
 * Holds what is known about one power-controller connection: its settings, its versions and
 * states, and why it last went down. The constructor fills in defaults and looks up the host name;
 * other code then updates the fields as the link changes. setLastDownReasonCodes stores a time and
 * three codes, which getVPD packs into a binary device record and dumpState prints as text.
 * isSameRlq compares the identity fields.
 */
#include "RlqConnectionRecord.h"

#include "HsException.h"
#include "hs_names.h"
#include "hs_util.h"

// A new record describes a link that is down, with power and run state unknown and slot 'U', until
// real values are stored.
RlqConnectionRecord::RlqConnectionRecord(const std::string& host_name)
    : authtok(),
      num_pwd_changed(0),
      authtok_last_upd_timestamp(0),
      brand{0, 0},
      rlq_power_state(RLQ_POWER_STATE_UNKNOWN),
      rlq_run_state(RLQ_RUN_STATE_UNKNOWN),
      client_number(0),
      connection_state(LINE_DOWN),
      connection_timeout_seconds(DEFAULT_RLQ_CONNECTION_TIMEOUT_SECONDS),
      rlq_gard(0),
      rlq_major_version(0),
      rlq_minor_version(0),
      rlq_type(1),
      rlq_side(0),
      ignore_password_changes(false),
      interface_family(0),
      ipv4_address_from_hostname(0),
      last_down_cmd_timestamp(0),
      last_down_cmd_external_reason(0),
      last_down_cmd_internal_category(0),
      last_down_cmd_internal_code(0),
      message_timeout(DEFAULT_KEL_MESSAGE_TIMEOUT_MS),
      slot('U'),
      hostname(host_name),
      wirl_stat(DEFAULT_RLQ_WIRL_STAT),
      password_changes(0),
      polling_frequency(DEFAULT_KEL_POLLING_FREQUENCY_MS),
      port_number(DEFAULT_KEL_DOVA_MESSAGE_SERVER_PORT),
      prev_connect_failed_cmd(false),
      vport(0),
      management_type(LPAR_MANAGEMENT),
      connection_type(ZK_RLD_KEL) {
    // The member initialisers have run by now, so hostname is already set when its addresses are
    // looked up.
    ip_record.addIpAddrByName(hostname);
}

// Collects the fields and leaves layout and length handling to writeDeviceDataRecord, whose result
// is returned unchanged.
int RlqConnectionRecord::getVPD(uint8_t* buffer, int buffer_length) {
    hs_trace("RlqConnectionRecord:getVPD responselen=%d", buffer_length);
    DeviceDataRecordFields f;
    f.interface_family = interface_family;
    f.type = rlq_type;
    f.major_version = rlq_major_version;
    f.minor_version = rlq_minor_version;
    f.connection_state = static_cast<uint16_t>(connection_state);
    // This record keeps data for a command connection only, so the stream fields of the shared
    // layout get fixed values: zeros, and 0xFFFF for the state.
    f.stream_vport = 0;
    f.stream_connection_state = 0xFFFF;
    f.password_changes = password_changes;
    // Only the first brand character goes into the record, while dumpState shows both.
    f.brand0 = static_cast<uint8_t>(brand[0]);
    f.vport = vport;
    f.mtms = mtms;
    // The pointer is borrowed from this object and needs to stay valid only for the call below.
    f.ip_record = &ip_record;
    f.cmd_timestamp = last_down_cmd_timestamp;
    f.cmd_external_reason = last_down_cmd_external_reason;
    f.cmd_internal_category = last_down_cmd_internal_category;
    f.cmd_internal_code = last_down_cmd_internal_code;
    f.stream_timestamp = 0;
    f.stream_external_reason = 0;
    f.stream_internal_category = 0;
    f.stream_internal_code = 0;
    f.role = rlq_side;
    f.master_slave_counter = 0;
    return writeDeviceDataRecord(f, buffer, buffer_length);
}

// Sets the time and all three codes together, so they describe the same event. Each call
// overwrites the previous reason; no list of earlier ones is kept here.
void RlqConnectionRecord::setLastDownReasonCodes(uint16_t external_reason, uint16_t internal_category,
                                                 uint32_t internal_code) {
    hs_trace("RlqConnectionRecord::setLastDownReasonCodes(%s, 0x%02x[%s], 0x%02x[%s], 0x%04x) @ %s", "command",
             external_reason, convertConnExternalStateToStr(external_reason), internal_category,
             convertConnInternalStateToStr(internal_category), internal_code, hostname.c_str());
    last_down_cmd_timestamp = getMilliSecSinceEpoch();
    last_down_cmd_external_reason = external_reason;
    last_down_cmd_internal_category = internal_category;
    last_down_cmd_internal_code = internal_code;
}

// Unpacks the reason an exception carries, so a handler can record it without knowing its parts.
void RlqConnectionRecord::setLastDownReasonCodes(HsException& e) {
    setLastDownReasonCodes(e.getExternalReasonCode(), e.getInternalReasonCategory(), e.getInternalReasonCode());
}

std::string RlqConnectionRecord::externalReasonDescription(uint16_t reason) {
    return convertConnExternalStateToStr(reason);
}

std::string RlqConnectionRecord::internalCategoryDescription(uint16_t category) {
    return convertConnInternalStateToStr(category);
}

// The empty test comes first because two records that have not learned their mtms would otherwise
// compare equal. The slot and the management type must match too: the same mtms in slot 'A' and
// slot 'B' is two different controllers.
bool RlqConnectionRecord::isSameRlq(const std::string& other_mtms, char other_slot, KelManagementType type) const {
    return !other_mtms.empty() && other_mtms == mtms && other_slot == slot && type == management_type;
}

void RlqConnectionRecord::dumpState(FILE* out) {
    dumpRecordHead(out, "RlqConnectionRecord", vport, hostname, mtms, slot, ipv4_address_from_hostname, ip_record,
                   client_number, connection_state, last_down_cmd_timestamp, last_down_cmd_external_reason,
                   last_down_cmd_internal_category, last_down_cmd_internal_code);
    fprintf(out, "%25s: 0x%x\n", "password_changes", password_changes);
    fprintf(out, "%25s: %d\n", "ignore_password_changes", ignore_password_changes ? 1 : 0);
    fprintf(out, "%25s: %d\n", "rlq_gard", rlq_gard);
    fprintf(out, "%25s: %d.%d\n", "rlq_vers maj.min", rlq_major_version, rlq_minor_version);
    fprintf(out, "%25s: %d\n", "rlq_type", rlq_type);
    fprintf(out, "%25s: %d\n", "rlq_side", rlq_side);
    dumpCharField(out, "interface_family", interface_family);
    fprintf(out, "%25s: %u\n", "message_timeout", message_timeout);
    fprintf(out, "%25s: %u\n", "wirl_stat", wirl_stat);
    fprintf(out, "%25s: %u\n", "polling_frequency", polling_frequency);
    // Prints only whether a password is stored, so that the text itself does not end up in a dump.
    fprintf(out, "%25s: %s\n", "authtok", authtok.empty() ? "not set" : "is set");
    // Prints the low 32 bits only: 0x123456789 appears as 0x23456789, so the value cannot be read
    // as a full time.
    fprintf(out, "%25s: 0x%x\n", "authtok_last_upd_tstamp",
            static_cast<unsigned>(authtok_last_upd_timestamp & 0xFFFFFFFFu));
    // The casts stop sign extension: a signed char holding 0xF1 would otherwise print as fffffff1.
    fprintf(out, "%25s: '0x[%x][%x]'\n", "brand", static_cast<uint8_t>(brand[0]), static_cast<uint8_t>(brand[1]));
    fprintf(out, "%25s: %u\n", "tcp ports (cmd)", port_number);
    fprintf(out, "%25s: %u\n", "connection_timeout_sec", connection_timeout_seconds);
    fprintf(out, "%25s: ", "alarm");
    alarm.logTimer(out);
    fprintf(out, "\n");
}
