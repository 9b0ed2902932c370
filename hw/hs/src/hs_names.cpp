// Trace names of protocol codes and states. The texts appear in logs and dumps
// that people and tools search, so they stay exactly as they are, misspellings
// included.
#include "hs_names.h"

#include <cstddef>
#include <cstdio>

#include "hs_util.h"

namespace {

struct NameRow {
    int code;
    const char* text;
};

template <size_t N>
const char* lookup(const NameRow (&rows)[N], int code, const char* fallback) {
    for (const NameRow& row : rows)
        if (row.code == code) return row.text;
    return fallback;
}

const NameRow kClientTypes[] = {
    {1, "VASK_CLIENT"},  {2, "WTN_CLIENT"},    {3, "HS_CLIENT"},
    {4, "RLD_CLIENT"},   {5, "KEL_CLIENT"},    {6, "ZK_RLD_CLIENT"},
    {7, "PEER_CLIENT"},  {8, "ZK_QRV_CLIENT"}, {9, "ZK_KVO_CLIENT"},
};

const NameRow kMajors[] = {
    {0x10, "HS_QUERY"},           {0x20, "HS_REGISTER"},        {0x40, "HS_WTN_PASSTHROUGH"},
    {0x50, "HS_KEL_PASSTHROUGH"}, {0x60, "HS_IB_MAJOR"},        {0x80, "HS_RLD_PASSTHROUGH"},
    {0x90, "HS_VSERIAL"},         {0xA0, "HS_ASYNC"},           {0xB0, "HS_ERROR"},
};

const NameRow kPowerStates[] = {
    {0, "JNX_POWERED_OFF"},
    {1, "JNX_POWERED_ON"},
    {2, "JNX_POWER_IN_TRANSITION"},
    {0xFFFF, "JNX_POWER_STATE_UNKNOWN"},
};

const NameRow kRunStates[] = {
    {0, "JNX_NOT_RUNNNING"},
    {1, "JNX_IPLING_QUIL_NOT_READY_FOR_KVO"},
    {2, "JNX_IPLING_QUIL_READY_FOR_KVO"},
    {3, "JNX_TERMINATION"},
    {4, "JNX_DUMPING"},
    {5, "JNX_POWER_ON_TRANSITION"},
    {6, "JNX_POWER_OFF_TRANSITION"},
    {7, "JNX_POWER_OFF_IN_PROCESS"},
    {8, "JNX_TRANSITION_TO_IPL"},
    {9, "JNX_TRANSITION_TO_DUMP"},
    {10, "JNX_TRANSITION_TO_TERMINATION"},
    {15, "JNX_QUIL_FUNCTIONAL"},
    {0xFFFF, "JNX_RUN_STATE_UNKNOWN"},
};

const NameRow kConnStates[] = {
    {0, "LINE_UP"},
    {1, "WAITING_FOR_CMD_SERVER_CONNECT"},
    {4, "JNX_VERSION_PENDING"},
    {8, "JNX_AUTHENTICATION_PENDING"},
    {11, "JNX_PASSWORD_CHANGE_PENDING"},
    {16, "JNX_INTERFACE_IMPL_LIMITS_PENDING"},
    {0x8000, "LINE_DOWN"},
    {0x8001, "LINE_DOWN_BAD_NAME"},
    {0x8002, "LINE_CONNECTING"},
    {0x8003, "LINE_DOWN_CONNECT_REFUSED"},
    {0x8004, "LINE_DOWN_IO_FAIL"},
    {0x8005, "JNX_AUTHENTICATION_FAILED"},
    {0x8006, "LINE_DOWN_POLL_TIMEOUT"},
    {0x8007, "INCOMPATIBLE_SERVER"},
    {0x8008, "RESET_REQUESTED_BY_USER"},
    {0xFFFC, "CONNETION_RESET_STATE"},
    {0xFFFD, "CONNECTOIN_PENDING"},
    {0xFFFE, "PERMANENTLY_DISCONNECTED_STATE"},
    {0xFFFF, "TEMPORARILY_DISCONNECTED_STATE"},
};

const NameRow kQueryMinors[] = {
    {0x11, "QUERY_RLDS_REQUEST"},         {0x12, "QUERY_RLDS_RESPONSE"},         {0x13, "QUERY_RLDS_FAILURE"},
    {0x14, "QUERY_WTNS_REQUEST"},         {0x15, "QUERY_WTNS_RESPONSE"},         {0x16, "QUERY_WTNS_FAILURE"},
    {0x17, "QUERY_GLOBAL_WTNS_REQUEST"},  {0x18, "QUERY_GLOBAL_WTNS_RESPONSE"},  {0x19, "QUERY_GLOBAL_WTNS_FAILURE"},
    {0x1A, "QUERY_GLOBAL_RLDS_REQUEST"},  {0x1B, "QUERY_GLOBAL_RLDS_RESPONSE"},  {0x1C, "QUERY_GLOBAL_RLDS_FAILURE"},
    {0x1D, "QUERY_VERSION_REQUEST"},      {0x1E, "QUERY_VERSION_RESPONSE"},      {0x1F, "QUERY_VERSION_FAILURE"},
    {0x20, "QUERY_KELS_REQUEST"},         {0x21, "QUERY_KELS_RESPONSE"},         {0x22, "QUERY_KELS_FAILURE"},
    {0x23, "QUERY_KEL_DATA_REQUEST"},     {0x24, "QUERY_KEL_DATA_RESPONSE"},     {0x25, "QUERY_KEL_DATA_FAILURE"},
    {0x32, "QUERY_VSLIPD_REQUEST"},       {0x33, "QUERY_VSLIPD_RESPONSE"},       {0x34, "QUERY_VSLIPD_FAILURE"},
    {0x35, "QUERY_ZK_RLD_LIST_REQUEST"},  {0x36, "QUERY_ZK_RLD_LIST_RESPONSE"},  {0x37, "QUERY_ZK_RLD_LIST_FAILURE"},
    {0x38, "QUERY_ZK_RLD_DATA_REQUEST"},  {0x39, "QUERY_ZK_RLD_DATA_RESPONSE"},  {0x3A, "QUERY_ZK_RLD_DATA_FAILURE"},
    // This triple has always had its failure before its response.
    {0x3B, "QUERY_IB_SWITCHES_REQUEST"},  {0x3C, "QUERY_IB_SWITCHES_FAILURE"},   {0x3D, "QUERY_IB_SWITCHES_RESPONSE"},
    {0x40, "QUERY_VEV_MODE_REQUEST"},     {0x41, "QUERY_VEV_MODE_RESPONSE"},     {0x42, "QUERY_VEV_MODE_FAILURE"},
    {0x43, "QUERY_KEL_RLD_REQUEST"},      {0x44, "QUERY_KEL_RLD_RESPONSE"},      {0x45, "QUERY_KEL_RLD_FAILURE"},
};

const NameRow kRegisterMinors[] = {
    {0x31, "REG_PVB_REQUEST"},            {0x32, "REG_PVB_RESPONSE"},            {0x33, "REG_PVB_FAILURE"},
    {0x34, "REG_OSTRAND_REQUEST"},        {0x35, "REG_OSTRAND_RESPONSE"},        {0x36, "REG_OSTRAND_FAILURE"},
    {0x37, "REG_EL_REQUEST"},             {0x38, "REG_EL_RESPONSE"},             {0x39, "REG_EL_FAILURE"},
    {0x3A, "REG_KEL_ASYNC_REQUEST"},      {0x3B, "REG_KEL_ASYNC_RESPONSE"},      {0x3C, "REG_KEL_ASYNC_FAILURE"},
    {0x40, "REG_MASK_REQUEST"},           {0x41, "REG_MASK_RESPONSE"},           {0x42, "REG_MASK_FAILURE"},
    {0x43, "REG_RPC_OUT_REQUEST"},        {0x44, "REG_RPC_OUT_RESPONSE"},        {0x45, "REG_RPC_OUT_FAILURE"},
    {0x46, "REG_CIM_CLIENTD_REQUEST"},    {0x47, "REG_CIM_CLIENTD_RESPONSE"},    {0x48, "REG_CIM_CLIENTD_FAILURE"},
    {0x49, "REG_ZK_RLD_ASYNC_REQUEST"},   {0x4A, "REG_ZK_RLD_ASYNC_RESPONSE"},   {0x4B, "REG_ZK_RLD_ASYNC_FAILURE"},
    {0x4C, "REG_SEND_TO_CLIENT_REQUEST"}, {0x4D, "REG_SEND_TO_CLIENT_RESPONSE"}, {0x4E, "REG_SEND_TO_CLIENT_FAILURE"},
};

const NameRow kWtnMinors[] = {
    {0x57, "WTN_REQUEST"},
    {0x58, "WTN_RESPONSE"},
    {0x59, "WTN_FAILURE"},
};

// Shared by the service-processor and power-controller pass-through majors.
const NameRow kPassThroughMinors[] = {
    {0x60, "KEL_PASSTHROUGH_REQUEST"},
    {0x61, "KEL_PASSTHROUGH_RESPONSE"},
    {0x62, "KEL_PASSTHROUGH_FAILURE"},
    {0x63, "KEL_ADD_CONNECTION_REQUEST"},
    {0x64, "KEL_ADD_CONNECTION_RESPONSE"},
    {0x65, "KEL_ADD_CONNECTION_FAILURE"},
    {0x66, "KEL_CHANGE_PASSWORD_REQUEST"},
    {0x67, "KEL_CHANGE_PASSWORD_RESPONSE"},
    {0x68, "KEL_CHANGE_PASSWORD_FAILURE"},
    {0x69, "KEL_RESET_CONNECTION_REQUEST"},
    {0x6A, "KEL_RESET_CONNECTION_RESPONSE"},
    {0x6B, "KEL_RESET_CONNECTION_FAILURE"},
    {0x6C, "KEL_SET_PLATFORM_PWD_REQUEST"},
    {0x6D, "KEL_SET_PLATFORM_PWD_RESPONSE"},
    {0x6E, "KEL_SET_PLATFORM_PWD_FAILURE"},
    {0x70, "TEMP_DISCONNECT_ALL_KELS/RLQS_REQUEST"},
    {0x71, "TEMP_DISCONNECT_ALL_KELS/RLQS_RESPONSE"},
    {0x72, "TEMP_DISCONNECT_ALL_KELS/RLQS_FAILURE"},
    {0x73, "ZK_RLD_PASSTHROUGH_REQUEST"},
    {0x74, "ZK_RLD_PASSTHROUGH_RESPONSE"},
    {0x75, "ZK_RLD_PASSTHROUGH_FAILURE"},
    {0x76, "ZK_RLD_ADD_CONNECTION_REQUEST"},
    {0x77, "ZK_RLD_ADD_CONNECTION_RESPONSE"},
    {0x78, "ZK_RLD_ADD_CONNECTION_FAILURE"},
    {0x7C, "ZK_RLD_RESET_CONNECTION_REQUEST"},
    {0x7D, "ZK_RLD_RESET_CONNECTION_RESPONSE"},
    {0x7E, "ZK_RLD_RESET_CONNECTION_FAILURE"},
    {0x7F, "ZK_RLD_SET_PLATFORM_PWD_REQUEST"},
    {0x80, "ZK_RLD_SET_PLATFORM_PWD_RESPONSE"},
    {0x81, "ZK_RLD_SET_PLATFORM_PWD_FAILURE"},
};

const NameRow kIbMinors[] = {
    {0x01, "IB_ADD_SWITCH_REQUEST"},    {0x02, "IB_ADD_SWITCH_RESPONSE"},    {0x03, "IB_ADD_SWITCH_FAILURE"},
    {0x04, "IB_REMOVE_SWITCH_REQUEST"}, {0x05, "IB_REMOVE_SWITCH_RESPONSE"}, {0x06, "IB_REMOVE_SWITCH_FAILURE"},
};

const NameRow kVserialMinors[] = {
    {0x01, "VSERIAL_LIST_REQUEST"},  {0x02, "VSERIAL_LIST_RESPONSE"},  {0x03, "VSERIAL_LIST_FAILURE"},
    {0x04, "VSERIAL_OPEN_REQUEST"},  {0x05, "VSERIAL_OPEN_RESPONSE"},  {0x06, "VSERIAL_OPEN_FAILURE"},
    {0x07, "VSERIAL_CLOSE_REQUEST"}, {0x08, "VSERIAL_CLOSE_RESPONSE"}, {0x09, "VSERIAL_CLOSE_FAILURE"},
    {0x0A, "VSERIAL_WRITE_REQUEST"}, {0x0B, "VSERIAL_WRITE_RESPONSE"}, {0x0C, "VSERIAL_WRITE_FAILURE"},
    {0x0D, "VSERIAL_INBOUND"},
};

const NameRow kAsyncMinors[] = {
    {0x70, "WTN_ASYNC"},
    {0x71, "RLD_ASYNC"},
    {0x72, "RLD_UP_ASYNC"},
    {0x73, "RLD_DOWN_ASYNC"},
    {0x74, "WTN_UP_ASYNC"},
    {0x75, "WTN_DOWN_ASYNC"},
    {0x7A, "KEL_ASYNC"},
    {0x7B, "KEL_STATE_CHANGE_ASYNC"},
    {0x7C, "VSERIAL_DOWN_ASYNC"},
    {0x83, "ZK_KEL_ASYNC"},
    {0x84, "ZK_RLQ_ASYNC"},
    {0x85, "ZK_RLD_UP_ASYNC"},
    {0x86, "ZK_RLD_DOWN_ASYNC"},
    {0x87, "ZK_KEL_UP_ASYNC"},
    {0x88, "ZK_KEL_DOWN_ASYNC"},
    {0x89, "ZK_RLD_STATE_CHANGE_ASYNC"},
    {0x90, "IB_SWITCH_ADDED_ASYNC"},
    {0x91, "IB_SWITCH_REMOVED_ASYNC"},
    {0x92, "KVO_VERSION_ASYNC"},
    {0x93, "UDR_VERSION_ASYNC"},
    {0x94, "TRAZ_VERSION_ASYNC"},
    {0x95, "PEER_TYPE_ASYNC"},
    {0x96, "ZK_VEV_STATE_ASYNC"},
    {0xEE, "RM_HS_ASYNC"},
};

// The error major carries the return code in place of a minor.
const NameRow kErrorMinors[] = {
    {1000, "HS_INVALID_PACKET"},
    {1001, "HS_INVALID_MAJOR_OPCODE"},
    {1002, "HS_INVALID_MINOR_OPCODE"},
    {1003, "HS_BAD_VPORT"},
    {1004, "HS_MSG_TIME_OUT"},
    {1005, "HS_RLD_REJECTED_PACKET"},
    {1006, "HS_RLD_REJECTED_BUSY"},
    {1007, "HS_FULL_REG_LIST"},
    {1008, "HS_DUPLICATE_REG"},
    {1009, "HS_GLOBAL_CONFIG_ERROR"},
    {1010, "HS_INVALID_PAYLOAD"},
    {1011, "HS_GLOBAL_COMM_ERROR"},
    {1012, "HS_INVALID_SESSION_STATE"},
    {1013, "HS_INVALID_CONNECTION_STATE"},
    {1014, "HS_NO_VSLIP_ADDRESSES_AVAIL"},
    {1015, "HS_MESSAGE_QUEUE_FLUSHED"},
};

const NameRow kTarget5Ops[] = {
    {4, "Interface Capabilities"},
    {8, "Get KVO Polling Freq."},
    {9, "Set KVO Polling Freq."},
    {10, "Get Implementation Limits"},
    {18, "Get KVO Info V1"},
    {20, "Get KVO Lock Status V1"},
    {21, "Get KVO Locks"},
    {23, "Reset KVO Locks"},
    {25, "KVO Broadcast Message V1"},
    {26, "Get KVO Info V2"},
    {28, "Get KVO Lock status V2"},
    {31, "KVO Broadcast Message V2"},
    {33, "HYP State Transition"},
    {0x102, "Get Event Notification Mask"},
    {0x103, "Set Event Notification Mask"},
    {0x107, "Ack Pending Events"},
    {0x108, "Get Pending Async Events"},
    {0x111, "Set Notification Events"},
    {0x204, "Open File"},
    {0x205, "Close File"},
    {0x206, "Read File"},
    {0x207, "Write File"},
    {0x20A, "Get File Instance List"},
    {0x2FC, "Reserved"},
    {0x1104, "Get RLQ Name"},
    {0x1105, "Set RLQ Name"},
    {0x110C, "Get RLQ State V3"},
    {0x1112, "Get JNX Enclosure VPD"},
    {0x1D05, "Ack Platform Dump"},
    {0x8006, "Get Location Code List"},
};

const NameRow kTarget7Ops[] = {
    {2, "Get Type and Interface Version"},
    {3, "Deprecated"},
    {5, "Disconnect KVO V2"},
    {0x741, "Set Password V1"},
    {0x7412, "Platform Password"},
    {0x8741, "Set Password V2"},
};

const NameRow kTarget12Ops[] = {
    {7, "START_CODE_UPDATE"},
    {8, "READ_LID"},
    {13, "CODE_UPDATE_COMPLETE"},
    {17, "SET_CODE_UPDATE_POLICY"},
    {18, "GET_CODE_UPDATE_STATUS"},
    {20, "READ_LID_PARTIAL"},
    {22, "READ_LID_SPECIAL"},
    {0x8009, "WRITE_LID"},
    {0x800B, "DELETE_LID"},
    {0x800F, "CODE_COMMIT"},
    {0x8015, "WRITE_LID_PARTIAL"},
};

// Commands the service processor sends to the console.
const NameRow kTarget7000Ops[] = {
    {1, "Async Event"},
    {0x401, "Outbound VSerial Data"},
    {0x4D4D, "Outbound Torven RPC Msg"},
    {0x0B0B, "Outbound KVO Broadcast Msg V1"},
    {0xB0BF, "Outbound KVO Broadcast Msg V1"},
};

const NameRow kResponseStatus[] = {
    {0, "NO_ERROR"},
    {1, "INVALID_OPERATION"},
    {2, "UNRECOGNIZED KVO/DESTINATION"},
    {3, "INVALID_DATA"},
    {4, "INVALID_COMMAND_SEQUENCE"},
    {6, "COMMAND_FAILED"},
    {7, "COMMAND_TIMEOUT"},
    {8, "PLATFORM LOCKED"},
    {9, "TERMINAL_BUFFER_FULL"},
    {12, "FUNCTION_DSIABLED"},
    {13, "FUNCTION_BUSY"},
    {14, "KVO-RAVO_SESSION_NOT_INITIALIZED"},
    {15, "INVALID_FUNCTION"},
    {16, "INVALID_SESSION_NUMBER"},
    {17, "Connection out of range"},
    {18, "Too many connection"},
    {19, "Connection unavail. from QUIL"},
    {20, "Connection closure failure from quil"},
    {21, "Invalid LPAR ID"},
    {22, "Hypervisor not ready"},
    {23, "QUIL session already open"},
    {24, "Invalid JNX Action"},
    {25, "Action not allowed in state"},
    {26, "Invalid QUIL IPL Dest. state"},
    {27, "Invalid Dump Content State"},
    {28, "Command Busy"},
    {31, "KVO Locked Failed"},
    {32, "TOO_MANY_CONCURRENT_KEL_COMMANDS"},
    {33, "QUIL_INTERFACE_NOT_INITIALIZED"},
    {34, "KVO_ALREADY_CONNECTED"},
    {35, "QUIL_INTERFACE_NO_LONGER_AVAIL"},
    {37, "KVO_ALREADY_CONNECTED"},
    {38, "INCORRECT PASSWORD"},
    {39, "Generis Pw Requires Update"},
    {40, "Invalid New Password"},
    {48, "NO_EVENTS_IN_QUEUE"},
    {49, "EVENT_NOT_AVAILABLE"},
    {64, "FLASH_FILE_BUSY"},
    {65, "MORE_SUBIDS"},
    {66, "FILE_CHANGE_SINCE_LAST_READ"},
    {67, "FILE_EXTENDED"},
    {79, "Inter Ravo File_System Error"},
    {80, "INVALID_FILE_ID"},
    {81, "FILE_SUBID_NOT_SUPPORTED"},
    {82, "FILE_SUBID_NOT_EXIST"},
    {83, "FILE_LOCKED"},
    {84, "FILE_ALREADY_OPEN"},
    {85, "FILE_IN_WRONG_STATE"},
    {86, "INVALID_FILE_DESTINATION"},
    {87, "FILE_NOT_OPEN"},
    {88, "INVALID_FILE_OFFSET"},
    {89, "FILE_NO_LONGER_OPEN_DUE_TO_OVERRIDE"},
    {90, "FILEURE_ON_WRITE_TO_HW"},
    {91, "FAILURE_ON_WRITE_TO_SP_MEMORY"},
    {92, "INSUFFICIENT_FILE_PERMISSION"},
    {93, "INVALID_DUMP_ID"},
    {94, "INVALID_ERROR_ID"},
    {95, "INVALID_DUMP_TYPE"},
    {96, "INVALID_FLLE_LENGTH"},
    {97, "File already Open for Write"},
    {98, "File already Closed for Read"},
    {99, "File already Closed for Write"},
    {105, "Reserved for VAS"},
    {191, "Reserved for VAS"},
    {192, "Code Update not allowed by KVO"},
    {193, "Code Update in process (Other KVO/QUIL)"},
    {194, "Code Update not allowed"},
    {195, "Code Update not in process"},
    {196, "Reboot requires platform IPL"},
    {197, "Incorrect Block sequencing"},
    {198, "Incorrect File Offset"},
    {199, "Registry Error"},
    {200, "Invalid LID Offset"},
    {201, "Invalid LID length"},
    {202, "Invalid LID length"},
    {203, "Code Update Busy"},
    {204, "Code Update Busy"},
    {205, "Delete LID not allowed"},
    {206, "Invalid Code Side"},
    {207, "Reserved for VAS"},
    {209, "Valid Dump already exist"},
    {210, "Dump Init Deactivated"},
    {238, "Reserver for Extended Error"},
    {240, "Master KVO already defined"},
    {241, "Invalid SP Action Param"},
    {250, "LID corrupted"},
    {251, "LIDs Invalid in LID List"},
    {252, "Permanent error in Flash"},
    {254, "Error accessing Flash"},
    {255, "Reserved COMMAND_BUSY"},
    {256, "No Current SRC"},
    {257, "Indicator Interface busy"},
    {258, "Invalid Indicator State"},
    {259, "Invalid SRC Type"},
    {260, "Platform Event Log ID Event"},
    {261, "Indicator command Failed"},
    {262, "Indicator request not supported"},
    {512, "KVO_ALREADY_CONNECTED"},
    {513, "INCORRECT_PASSWORD"},
    {514, "INVALID NEW PASSWORD"},
};

}  // namespace

const char* convertClientTypeToStr(int client_type) {
    return lookup(kClientTypes, client_type, "UNKNOWN_CLIENT_TYPE");
}

const char* convertMajorOpToStr(int major) { return lookup(kMajors, major, "???"); }

const char* convertMinorOpToStr(int major, int minor) {
    switch (major) {
    case 0x10:
        return lookup(kQueryMinors, minor, "HS_QUERY_UNRECOGNIZED_MINOR");
    case 0x20:
        return lookup(kRegisterMinors, minor, "HS_REGISTER_UNRECOGNIZED_MINOR");
    case 0x40:
        return lookup(kWtnMinors, minor, "WTN_PASSTHROUGH_UNRECOGNIZED_MINOR");
    case 0x50:
    case 0x80:
        return lookup(kPassThroughMinors, minor, "PASSTHROUGH_UNRECOGNIZED_MINOR");
    case 0x60:
        return lookup(kIbMinors, minor, "HS_IB_SWITCHES_UNRECOGNIZED_MINOR");
    case 0x90:
        return lookup(kVserialMinors, minor, "HS_VSERIAL_UNRECOGNIZED_MINOR");
    case 0xA0:
        return lookup(kAsyncMinors, minor, "HS_ASYNC_UNRECOGNIZED_MINOR");
    case 0xB0:
        return lookup(kErrorMinors, minor, "HS_ERROR_UNRECOGNIZED_MINOR");
    default:
        __VWarning("convertMinorOpToStr: Unrecognized opcode (%x, %x)", static_cast<unsigned>(major),
                   static_cast<unsigned>(minor));
        return "???";
    }
}

const char* convertJnxPowerStateToStr(int state) {
    return lookup(kPowerStates, state, "UNRECOGNIZED POWER STATE");
}

const char* convertJnxRunStateToStr(int state) { return lookup(kRunStates, state, "UNRECOGNIZED_RUN_STATE"); }

const char* convertConnStateToStr(int state) {
    return lookup(kConnStates, state, "UNRECOGNIZED_CONNECTION_STATE");
}

const char* convertTargetOpToStr(int target, int opcode) {
    switch (target) {
    case 5:
        return lookup(kTarget5Ops, opcode, "...");
    case 7:
        return lookup(kTarget7Ops, opcode, "...");
    case 12:
        return lookup(kTarget12Ops, opcode, "...");
    case 0x7000:
        return lookup(kTarget7000Ops, opcode, "...");
    case 1: case 2: case 3: case 4: case 6: case 8: case 11:
    case 13: case 14: case 15: case 16: case 17: case 18:
        return "...";
    default:
        return "???";
    }
}

const char* convertResponseErrToStr(int status) { return lookup(kResponseStatus, status, "???"); }

// Message traces only need to tell targets apart; the number does that.
std::string convertTargetToStr(int target) {
    char text[16];
    snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(target));
    return text;
}
