// The connection record of one power controller.
#ifndef HS_RLQ_CONNECTION_RECORD_H
#define HS_RLQ_CONNECTION_RECORD_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "KelConnectionRecord.h"

class HsException;

enum RLQPowerState {
    RLQ_POWER_STATE_UNKNOWN = 0xFFFF,
};

enum RLQRunState {
    RLQ_RUN_STATE_UNKNOWN = 0xFFFF,
};

constexpr uint32_t DEFAULT_RLQ_CONNECTION_TIMEOUT_SECONDS = 45;
constexpr uint32_t DEFAULT_RLQ_WIRL_STAT = 1;

class RlqConnectionRecord {
public:
    // Resolves the host name into ip_record; throws IoException when it cannot.
    explicit RlqConnectionRecord(const std::string& host_name);

    int getVPD(uint8_t* buffer, int buffer_length);
    void setLastDownReasonCodes(uint16_t external_reason, uint16_t internal_category, uint32_t internal_code);
    void setLastDownReasonCodes(HsException& e);
    static std::string externalReasonDescription(uint16_t reason);
    static std::string internalCategoryDescription(uint16_t category);
    bool isSameRlq(const std::string& other_mtms, char other_slot, KelManagementType type) const;
    uint32_t getVport() const { return vport; }
    KelConnectionState getConnectionState() const { return connection_state; }
    void dumpState(FILE* out);

    Timer alarm;
    std::string authtok;
    std::string pwdList[2];
    int num_pwd_changed;
    uint64_t authtok_last_upd_timestamp;
    char brand[2];
    RLQPowerState rlq_power_state;
    RLQRunState rlq_run_state;
    int client_number;
    KelConnectionState connection_state;
    uint32_t connection_timeout_seconds;
    uint8_t rlq_gard;
    uint16_t rlq_major_version;
    uint16_t rlq_minor_version;
    uint8_t rlq_type;
    uint8_t rlq_side;
    bool ignore_password_changes;
    uint8_t interface_family;
    uint32_t ipv4_address_from_hostname;  // network byte order
    uint64_t last_down_cmd_timestamp;
    uint16_t last_down_cmd_external_reason;
    uint16_t last_down_cmd_internal_category;
    uint32_t last_down_cmd_internal_code;
    uint32_t message_timeout;
    std::string mtms;
    char slot;
    std::string hostname;
    uint32_t wirl_stat;
    uint16_t password_changes;
    uint32_t polling_frequency;
    uint32_t port_number;
    bool prev_connect_failed_cmd;
    uint32_t vport;
    KelManagementType management_type;
    KelConnectionType connection_type;
    IpRecord ip_record;
    // Taken off the main object's list while its link still existed; the link frees it.
    bool removed_from_queue = false;
    // A stored token that could not be read at start-up, written back as it was
    // until the password is set anew (authtok assigned, which must clear it).
    std::string unreadable_authtok;
    uint64_t unreadable_authtok_timestamp = 0;
};

#endif
