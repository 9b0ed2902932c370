// The connection record of one service processor: its configuration and the
// live status its connection objects write into it.
#ifndef HS_KEL_CONNECTION_RECORD_H
#define HS_KEL_CONNECTION_RECORD_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "IpRecord.h"
#include "KelMessage.h"
#include "Timer.h"

class HsException;

// Link state, shared by service-processor and power-controller links.
enum KelConnectionState {
    LINE_UP = 0,
    WAITING_FOR_CMD_SERVER_CONNECT = 1,
    QUERY_SLP_PENDING = 2,
    JNX_VERSION_PENDING = 4,
    JNX_AUTHENTICATION_PENDING = 8,
    JNX_PASSWORD_CHANGE_PENDING = 11,
    JNX_INTERFACE_IMPL_LIMITS_PENDING = 16,
    LINE_DOWN = 0x8000,
    LINE_DOWN_BAD_NAME = 0x8001,
    LINE_CONNECTING = 0x8002,
    LINE_DOWN_CONNECT_REFUSED = 0x8003,
    LINE_DOWN_IO_FAIL = 0x8004,
    JNX_AUTHENTICATION_FAILED = 0x8005,
    LINE_DOWN_POLL_TIMEOUT = 0x8006,
    INCOMPATIBLE_SERVER = 0x8007,
    RESET_REQUESTED_BY_USER = 0x8008,
    CONNECTION_RESET_STATE = 0xFFFC,
    DISCONNECT_PENDING = 0xFFFD,
    PERMANENTLY_DISCONNECTED_STATE = 0xFFFE,
    TEMPORARILY_DISCONNECTED_STATE = 0xFFFF,
};

enum JNXPowerState {
    JNX_POWERED_OFF = 0,
    JNX_POWERED_ON = 1,
    JNX_POWER_IN_TRANSITION = 2,
    JNX_POWER_STATE_UNKNOWN = 0xFFFF,
};

enum JNXRunState {
    JNX_NOT_RUNNNING = 0,
    JNX_IPLING_QUIL_NOT_READY_FOR_KVO = 1,
    JNX_IPLING_QUIL_READY_FOR_KVO = 2,
    JNX_TERMINATION = 3,
    JNX_DUMPING = 4,
    JNX_POWER_ON_TRANSITION = 5,
    JNX_POWER_OFF_TRANSITION = 6,
    JNX_POWER_OFF_IN_PROCESS = 7,
    JNX_TRANSITION_TO_IPL = 8,
    JNX_TRANSITION_TO_DUMP = 9,
    JNX_TRANSITION_TO_TERMINATION = 10,
    JNX_QUIL_FUNCTIONAL = 15,
    JNX_RUN_STATE_UNKNOWN = 0xFFFF,
};

enum KelConnectionType {
    ZK_JNX_KEL = 0,
    ZK_RLD_KEL = 1,
};

constexpr uint32_t DEFAULT_CONNECTION_TIMEOUT_SECONDS = 600;
constexpr uint32_t DEFAULT_KEL_MESSAGE_TIMEOUT_MS = 6000;      // hundredths of a second
constexpr uint32_t DEFAULT_QUIL_SESSION_OPEN_TIMEOUT = 12000;  // hundredths of a second
constexpr uint32_t DEFAULT_KEL_POLLING_FREQUENCY_MS = 24000;   // hundredths of a second
constexpr uint32_t DEFAULT_KEL_WIRL_STAT = 1;
constexpr uint32_t DEFAULT_KEL_DOVA_MESSAGE_SERVER_PORT = 30000;
constexpr uint16_t DEFAULT_KEL_DOVA_STREAM_SERVER_PORT = 30001;

class KelConnectionRecord {
public:
    // Resolves the host name into ip_record; throws IoException when it cannot.
    explicit KelConnectionRecord(const std::string& host_name);

    // Writes the device data record; its length, or 0 when the buffer is too short.
    int getVPD(uint8_t* buffer, int buffer_length);
    void setLastDownReasonCodes(bool is_stream, uint16_t external_reason, uint16_t internal_category,
                                uint32_t internal_code);
    void setLastDownReasonCodes(bool is_stream, HsException& e);
    static std::string externalReasonDescription(uint16_t reason);
    static std::string internalCategoryDescription(uint16_t category);
    bool isSameKel(const std::string& other_mtms, char other_slot, KelManagementType type) const;
    uint32_t getVport() const { return vport; }
    KelConnectionState getConnectionState() const { return connection_state; }
    void dumpState(FILE* out);

    Timer alarm;
    std::string authtok;
    std::string pwdList[2];
    int num_pwd_changed;
    uint64_t authtok_last_upd_timestamp;
    char brand[2];
    JNXPowerState jnx_power_state;
    JNXRunState jnx_run_state;
    int client_number;
    KelConnectionState connection_state;
    uint32_t connection_timeout_seconds;
    uint8_t kel_gard;
    uint16_t kel_major_version;
    uint16_t kel_minor_version;
    uint16_t master_slave_counter;
    uint8_t kel_type;
    uint8_t kel_role;
    bool ignore_password_changes;
    uint8_t interface_family;
    uint32_t ipv4_address_from_hostname;  // network byte order
    uint64_t last_down_cmd_timestamp;
    uint16_t last_down_cmd_external_reason;
    uint16_t last_down_cmd_internal_category;
    uint32_t last_down_cmd_internal_code;
    uint64_t last_down_stream_timestamp;
    uint16_t last_down_stream_external_reason;
    uint16_t last_down_stream_internal_category;
    uint32_t last_down_stream_internal_code;
    uint32_t message_timeout;
    std::string mtms;
    char slot;
    std::string hostname;
    uint32_t wirl_stat;
    uint16_t password_changes;
    uint32_t quil_session_open_timeout;
    uint32_t polling_frequency;
    uint32_t port_number;
    bool prev_connect_failed_cmd;
    bool prev_connect_failed_stream;
    Timer stream_alarm;
    KelConnectionState stream_connection_state;
    int stream_client_number;
    uint16_t stream_port_number;
    uint32_t stream_vport;
    uint32_t vport;
    KelManagementType management_type;
    KelConnectionType connection_type;
    IpRecord ip_record;
    bool removed_from_queue;
    // A stored token that could not be read at start-up, written back as it was
    // until the password is set anew (authtok assigned, which must clear it).
    std::string unreadable_authtok;
    uint64_t unreadable_authtok_timestamp = 0;
};

// Shared by both record kinds: the device data record and the dump's reason lines.
struct DeviceDataRecordFields {
    uint16_t interface_family;
    uint16_t type;
    uint16_t major_version;
    uint16_t minor_version;
    uint16_t connection_state;
    uint32_t stream_vport;
    uint16_t stream_connection_state;
    uint16_t password_changes;
    uint8_t brand0;
    uint32_t vport;
    std::string mtms;
    const IpRecord* ip_record;
    uint64_t cmd_timestamp;
    uint16_t cmd_external_reason;
    uint16_t cmd_internal_category;
    uint32_t cmd_internal_code;
    uint64_t stream_timestamp;
    uint16_t stream_external_reason;
    uint16_t stream_internal_category;
    uint32_t stream_internal_code;
    uint16_t role;
    uint16_t master_slave_counter;
};
int writeDeviceDataRecord(const DeviceDataRecordFields& fields, uint8_t* buffer, int buffer_length);
void dumpLastDownReason(FILE* out, const char* time_name, uint64_t timestamp, uint16_t external_reason,
                        uint16_t internal_category, uint32_t internal_code);
// A one-character field; unset (0) it shows as an empty text does, so the
// dump stays plain text.
void dumpCharField(FILE* out, const char* name, char value);
// The dump lines both record kinds open with: identity, addresses and the command link.
void dumpRecordHead(FILE* out, const char* kind, uint32_t vport, const std::string& hostname,
                    const std::string& mtms, char slot, uint32_t address, const IpRecord& ip_record, int client_number,
                    KelConnectionState state, uint64_t down_timestamp, uint16_t down_external,
                    uint16_t down_category, uint32_t down_code);

#endif
