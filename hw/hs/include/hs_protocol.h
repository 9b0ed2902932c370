// Shared constants of the HS definitions: the header, opcodes and return codes.
#ifndef HS_PROTOCOL_H
#define HS_PROTOCOL_H

#include <cstddef>
#include <cstdint>

// Running mode.
constexpr uint32_t CLUSTER_MODE = 0;
// Cluster mode is 0, so a zeroed mode word reads as cluster; standalone has to be set explicitly.
constexpr uint32_t STANDALONE_MODE = 1;
// Platform.
constexpr uint32_t ON_QRV = 0;
constexpr uint32_t ON_KVO = 1;

// Management kind of the agent's mode and of device records.
constexpr uint32_t LPAR_MANAGEMENT_PARM = 0;
constexpr uint32_t PVB_MANAGEMENT_PARM = 1;
// The agent's local_mgr_type holds 1 for both "pvb" and "traz", so that byte can't be compared
// with this value to recognise "traz"; is_traz_mode() tells them apart.
constexpr uint32_t TRAZ_MANAGEMENT_PARM = 2;
// These two reuse the values 0 and 1 of LPAR_MANAGEMENT_PARM and PVB_MANAGEMENT_PARM, so a bare
// number doesn't tell which pair it came from.
constexpr uint32_t ZK_JNX_KEL_PARM = 0;
constexpr uint32_t ZK_RLD_KEL_PARM = 1;
// Element types.
constexpr uint32_t DEFAULT_TYPE = 0;
// The agent's report numbers the same kinds the other way round: there RM_TYPE_KEL is 1 and
// RM_TYPE_RLD is 2. A type byte taken from a report must be translated, not copied, into these
// values.
constexpr uint32_t RLD_TYPE = 1;
constexpr uint32_t KEL_TYPE = 2;
// A single bit, 1 << 25: test it with &, not with ==, since other bits of the word may be set too.
constexpr uint32_t KEL_TYPE_1_PEL_ASYNC_MASK = 0x2000000;
// Peer trailer.
constexpr uint32_t GLOBAL_TRAILER = 1;
// The trailer comes after the payload and is announced by has_trailer, not by the header's length.
// With 4 payload bytes such a message takes 30 + 4 + 24 = 58 bytes.
constexpr uint32_t GLOBAL_TRAILER_SIZE = 24;

// The sum of the fields: 4 + 1 + 1 + 2 + 4 + 2 + 16. Without packed the compiler would round the
// struct up to 32 for its 4-byte alignment, and the payload would be sought two bytes too late.
constexpr uint32_t HS_HEADER_SIZE = 30;
constexpr uint32_t HS_CORRELATOR_SIZE = 16;
// All four bytes are equal, so the marker reads the same in either byte order and can't reveal a
// peer that uses the other one.
constexpr uint32_t HS_BOP = 0xABABABAB;
constexpr uint8_t HS_MAJOR_VERSION = 4;
constexpr uint8_t HS_MINOR_VERSION = 5;
constexpr uint8_t HS_BUILD_WEEK = 0xFF;
constexpr uint8_t HS_BUILD_YEAR = 0xFF;

// The 30-byte HS header, in the console's native byte order.
struct __attribute__((packed, may_alias)) HsHeader {
    // Packed lowers the struct's alignment to 1 and may_alias exempts it from the strict aliasing
    // rule, so a header can be read in place at any position of a byte buffer.
    uint32_t bop;
    uint8_t major;
    uint8_t minor;
    // Neither the header nor a peer trailer is counted. The largest value is 65535; assigning
    // 65536 would wrap to 0, so a size has to be checked before it is stored here.
    uint16_t length;  // payload bytes that follow the header
    uint32_t vport;
    // Both views lie on the same two bytes, so the reader must know from the link which one was
    // written. On a little-endian machine cage_id 0 with has_trailer 1 reads as a cmd_timeout of
    // 256 seconds.
    union {
        uint16_t cmd_timeout;  // seconds, 0 = none
        struct {
            uint8_t cage_id;
            uint8_t has_trailer;  // peer links: a 24-byte trailer follows the payload
        } u1;
    } u;
    uint8_t corr[HS_CORRELATOR_SIZE];  // echoed unchanged in every answer
};

// These checks pin the layout that goes over the wire: reordering or resizing a field, or dropping
// packed, stops the build instead of garbling messages.
static_assert(sizeof(HsHeader) == HS_HEADER_SIZE, "HsHeader must be 30 bytes");
static_assert(offsetof(HsHeader, bop) == 0, "HsHeader.bop");
static_assert(offsetof(HsHeader, major) == 4, "HsHeader.major");
static_assert(offsetof(HsHeader, minor) == 5, "HsHeader.minor");
static_assert(offsetof(HsHeader, length) == 6, "HsHeader.length");
static_assert(offsetof(HsHeader, vport) == 8, "HsHeader.vport");
static_assert(offsetof(HsHeader, u) == 12, "HsHeader.u");
static_assert(offsetof(HsHeader, corr) == 14, "HsHeader.corr");

// Majors.
constexpr uint8_t HS_QUERY = 0x10;
// A minor has meaning only together with its major: 0x40 is REG_MASK_REQUEST here but
// QUERY_VEV_MODE_REQUEST under HS_QUERY. Dispatch on both, as convertMinorOpToStr takes both.
constexpr uint8_t HS_REGISTER = 0x20;
constexpr uint8_t HS_WTN_PASS_THROUGH = 0x40;
constexpr uint8_t HS_KEL_MAJOR = 0x50;
constexpr uint8_t HS_IB_MAJOR = 0x60;
constexpr uint8_t HS_RLD_PASS_THROUGH = 0x80;
constexpr uint8_t HS_VSERIAL = 0x90;
constexpr uint8_t HS_ASYNC = 0xA0;
constexpr uint8_t HS_ERROR = 0xB0;

// Minors of HS_QUERY.
constexpr uint8_t QUERY_RLDS_REQUEST = 0x11;
// Requests come in threes: the response is the request plus 1 and the failure the request plus 2,
// here 0x11, 0x12 and 0x13. A new request needs three free consecutive values within its major.
constexpr uint8_t QUERY_RLDS_RESPONSE = 0x12;
constexpr uint8_t QUERY_RLDS_FAILURE = 0x13;
constexpr uint8_t QUERY_WTNS_REQUEST = 0x14;
constexpr uint8_t QUERY_WTNS_RESPONSE = 0x15;
constexpr uint8_t QUERY_WTNS_FAILURE = 0x16;
constexpr uint8_t QUERY_GLOBAL_WTNS_REQUEST = 0x17;
constexpr uint8_t QUERY_GLOBAL_WTNS_RESPONSE = 0x18;
constexpr uint8_t QUERY_GLOBAL_WTNS_FAILURE = 0x19;
constexpr uint8_t QUERY_GLOBAL_RLDS_REQUEST = 0x1A;
constexpr uint8_t QUERY_GLOBAL_RLDS_RESPONSE = 0x1B;
constexpr uint8_t QUERY_GLOBAL_RLDS_FAILURE = 0x1C;
constexpr uint8_t QUERY_VERSION_REQUEST = 0x1D;
constexpr uint8_t QUERY_VERSION_RESPONSE = 0x1E;
constexpr uint8_t QUERY_VERSION_FAILURE = 0x1F;
constexpr uint8_t QUERY_KELS_REQUEST = 0x20;
constexpr uint8_t QUERY_KELS_RESPONSE = 0x21;
constexpr uint8_t QUERY_KELS_FAILURE = 0x22;
constexpr uint8_t QUERY_KEL_DATA_REQUEST = 0x23;
constexpr uint8_t QUERY_KEL_DATA_RESPONSE = 0x24;
constexpr uint8_t QUERY_KEL_DATA_FAILURE = 0x25;
constexpr uint8_t QUERY_GLOBAL_IPS_REQUEST = 0x26;
constexpr uint8_t QUERY_GLOBAL_IPS_RESPONSE = 0x27;
constexpr uint8_t QUERY_GLOBAL_IPS_FAILURE = 0x28;
constexpr uint8_t QUERY_REMOTE_WTNS_REQUEST = 0x29;
constexpr uint8_t QUERY_REMOTE_WTNS_RESPONSE = 0x2A;
constexpr uint8_t QUERY_REMOTE_WTNS_FAILURE = 0x2B;
constexpr uint8_t QUERY_REMOTE_RLDS_REQUEST = 0x2C;
constexpr uint8_t QUERY_REMOTE_RLDS_RESPONSE = 0x2D;
constexpr uint8_t QUERY_REMOTE_RLDS_FAILURE = 0x2E;
constexpr uint8_t QUERY_KVO_MTMS_REQUEST = 0x2F;
constexpr uint8_t QUERY_KVO_MTMS_RESPONSE = 0x30;
constexpr uint8_t QUERY_KVO_MTMS_FAILURE = 0x31;
constexpr uint8_t QUERY_VSLIPD_REQUEST = 0x32;
constexpr uint8_t QUERY_VSLIPD_RESPONSE = 0x33;
constexpr uint8_t QUERY_VSLIPD_FAILURE = 0x34;
constexpr uint8_t QUERY_ZK_RLDS_REQUEST = 0x35;
constexpr uint8_t QUERY_ZK_RLDS_RESPONSE = 0x36;
constexpr uint8_t QUERY_ZK_RLDS_FAILURE = 0x37;
constexpr uint8_t QUERY_ZK_RLD_DATA_REQUEST = 0x38;
constexpr uint8_t QUERY_ZK_RLD_DATA_RESPONSE = 0x39;
constexpr uint8_t QUERY_ZK_RLD_DATA_FAILURE = 0x3A;
constexpr uint8_t QUERY_IB_SWITCHES_REQUEST = 0x3B;
constexpr uint8_t QUERY_IB_SWITCHES_RESPONSE = 0x3C;
constexpr uint8_t QUERY_IB_SWITCHES_FAILURE = 0x3D;
// Numbering resumes at 0x40 after QUERY_IB_SWITCHES_FAILURE; 0x3E and 0x3F have no name.
constexpr uint8_t QUERY_VEV_MODE_REQUEST = 0x40;
constexpr uint8_t QUERY_VEV_MODE_RESPONSE = 0x41;
constexpr uint8_t QUERY_VEV_MODE_FAILURE = 0x42;
constexpr uint8_t QUERY_KEL_RLD_REQUEST = 0x43;
constexpr uint8_t QUERY_KEL_RLD_RESPONSE = 0x44;
constexpr uint8_t QUERY_KEL_RLD_FAILURE = 0x45;

// Minors of HS_REGISTER.
constexpr uint8_t REG_PVB_REQUEST = 0x31;
// This range overlaps the query minors: 0x32 is a response here and QUERY_VSLIPD_REQUEST under
// HS_QUERY, so even the direction of a message depends on the major.
constexpr uint8_t REG_PVB_RESPONSE = 0x32;
constexpr uint8_t REG_PVB_FAILURE = 0x33;
constexpr uint8_t REG_OSTRAND_REQUEST = 0x34;
constexpr uint8_t REG_OSTRAND_RESPONSE = 0x35;
constexpr uint8_t REG_OSTRAND_FAILURE = 0x36;
constexpr uint8_t REG_EL_REQUEST = 0x37;
constexpr uint8_t REG_EL_RESPONSE = 0x38;
constexpr uint8_t REG_EL_FAILURE = 0x39;
constexpr uint8_t REG_KEL_ASYNC_REQUEST = 0x3A;
constexpr uint8_t REG_KEL_ASYNC_RESPONSE = 0x3B;
constexpr uint8_t REG_KEL_ASYNC_FAILURE = 0x3C;
constexpr uint8_t REG_MASK_REQUEST = 0x40;
constexpr uint8_t REG_MASK_RESPONSE = 0x41;
constexpr uint8_t REG_MASK_FAILURE = 0x42;
constexpr uint8_t REG_RPC_OUT_REQUEST = 0x43;
constexpr uint8_t REG_RPC_OUT_RESPONSE = 0x44;
constexpr uint8_t REG_RPC_OUT_FAILURE = 0x45;
constexpr uint8_t REG_CIM_CLIENTD_REQUEST = 0x46;
constexpr uint8_t REG_CIM_CLIENTD_RESPONSE = 0x47;
constexpr uint8_t REG_CIM_CLIENTD_FAILURE = 0x48;
constexpr uint8_t REG_ZK_RLD_ASYNC_REQUEST = 0x49;
constexpr uint8_t REG_ZK_RLD_ASYNC_RESPONSE = 0x4A;
constexpr uint8_t REG_ZK_RLD_ASYNC_FAILURE = 0x4B;
constexpr uint8_t REG_SEND_TO_CLIENT_REQUEST = 0x4C;
constexpr uint8_t REG_SEND_TO_CLIENT_RESPONSE = 0x4D;
constexpr uint8_t REG_SEND_TO_CLIENT_FAILURE = 0x4E;

// Minors of HS_KEL_MAJOR.
constexpr uint8_t KEL_PASSTHROUGH_REQUEST = 0x60;
constexpr uint8_t KEL_PASSTHROUGH_RESPONSE = 0x61;
constexpr uint8_t KEL_PASSTHROUGH_FAILURE = 0x62;
constexpr uint8_t KEL_ADD_CONNECTION_REQUEST = 0x63;
constexpr uint8_t KEL_ADD_CONNECTION_RESPONSE = 0x64;
constexpr uint8_t KEL_ADD_CONNECTION_FAILURE = 0x65;
constexpr uint8_t KEL_CHANGE_PASSWORD_REQUEST = 0x66;
constexpr uint8_t KEL_CHANGE_PASSWORD_RESPONSE = 0x67;
constexpr uint8_t KEL_CHANGE_PASSWORD_FAILURE = 0x68;
// The minor alone doesn't say what becomes of the connection; the payload does. With 1 it is a
// reset, with 2 a removal and with 3 a forced removal.
constexpr uint8_t KEL_RESET_CONNECTION_REQUEST = 0x69;
constexpr uint8_t KEL_RESET_CONNECTION_RESPONSE = 0x6A;
constexpr uint8_t KEL_RESET_CONNECTION_FAILURE = 0x6B;
constexpr uint8_t KEL_SET_PLATFORM_PWD_REQUEST = 0x6C;
constexpr uint8_t KEL_SET_PLATFORM_PWD_RESPONSE = 0x6D;
constexpr uint8_t KEL_SET_PLATFORM_PWD_FAILURE = 0x6E;
constexpr uint8_t KEL_TEMP_DISCONNECT_ALL_KELS_REQUEST = 0x70;
constexpr uint8_t KEL_TEMP_DISCONNECT_ALL_KELS_RESPONSE = 0x71;
constexpr uint8_t KEL_TEMP_DISCONNECT_ALL_KELS_FAILURE = 0x72;
constexpr uint8_t ZK_RLD_PASSTHROUGH_REQUEST = 0x73;
constexpr uint8_t ZK_RLD_PASSTHROUGH_RESPONSE = 0x74;
constexpr uint8_t ZK_RLD_PASSTHROUGH_FAILURE = 0x75;
constexpr uint8_t ZK_RLD_ADD_CONNECTION_REQUEST = 0x76;
constexpr uint8_t ZK_RLD_ADD_CONNECTION_RESPONSE = 0x77;
constexpr uint8_t ZK_RLD_ADD_CONNECTION_FAILURE = 0x78;
// The values 0x79 to 0x7B are skipped, and this group has no counterpart to the
// KEL_CHANGE_PASSWORD triple.
constexpr uint8_t ZK_RLD_RESET_CONNECTION_REQUEST = 0x7C;
constexpr uint8_t ZK_RLD_RESET_CONNECTION_RESPONSE = 0x7D;
constexpr uint8_t ZK_RLD_RESET_CONNECTION_FAILURE = 0x7E;
constexpr uint8_t ZK_RLD_SET_PLATFORM_PWD_REQUEST = 0x7F;
// This triple crosses 0x7F, so minors must stay unsigned: in a signed char 0x80 becomes -128 and a
// range test on it would fail.
constexpr uint8_t ZK_RLD_SET_PLATFORM_PWD_RESPONSE = 0x80;
constexpr uint8_t ZK_RLD_SET_PLATFORM_PWD_FAILURE = 0x81;

// Payload of a reset request.
constexpr uint32_t KEL_RESET_CONNECTION_PARM = 1;
constexpr uint32_t KEL_REMOVE_CONNECTION_PARM = 2;
constexpr uint32_t KEL_FORCE_REMOVE_CONNECTION_PARM = 3;

// Minors of HS_WTN_PASS_THROUGH.
constexpr uint8_t WTN_REQUEST = 0x57;
constexpr uint8_t WTN_RESPONSE = 0x58;
constexpr uint8_t WTN_FAILURE = 0x59;

// Minors of HS_RLD_PASS_THROUGH.
constexpr uint8_t RLD_NO_DATA_REQUEST = 0x51;
// Don't mix these header minors with the RLD_NACK codes, which are the first payload byte of a
// reply: 0x52 is a response here but RLD_NACK_BUSY there, and both are uint8_t, so the compiler
// won't object.
constexpr uint8_t RLD_NO_DATA_RESPONSE = 0x52;
constexpr uint8_t RLD_NO_DATA_FAILURE = 0x53;
constexpr uint8_t RLD_DATA_REQUEST = 0x54;
constexpr uint8_t RLD_DATA_RESPONSE = 0x55;
constexpr uint8_t RLD_DATA_FAILURE = 0x56;

// Minors of HS_IB_MAJOR.
constexpr uint8_t IB_ADD_SWITCH_REQUEST = 0x01;
constexpr uint8_t IB_ADD_SWITCH_RESPONSE = 0x02;
constexpr uint8_t IB_ADD_SWITCH_FAILURE = 0x03;
constexpr uint8_t IB_REMOVE_SWITCH_REQUEST = 0x04;
constexpr uint8_t IB_REMOVE_SWITCH_RESPONSE = 0x05;
constexpr uint8_t IB_REMOVE_SWITCH_FAILURE = 0x06;

// Minors of HS_VSERIAL.
constexpr uint8_t VSERIAL_LIST_REQUEST = 0x01;
// Counting restarts at 1 as for HS_IB_MAJOR, so 0x04 opens a session here and removes a switch
// there.
constexpr uint8_t VSERIAL_LIST_RESPONSE = 0x02;
constexpr uint8_t VSERIAL_LIST_FAILURE = 0x03;
constexpr uint8_t VSERIAL_OPEN_REQUEST = 0x04;
constexpr uint8_t VSERIAL_OPEN_RESPONSE = 0x05;
constexpr uint8_t VSERIAL_OPEN_FAILURE = 0x06;
constexpr uint8_t VSERIAL_CLOSE_REQUEST = 0x07;
constexpr uint8_t VSERIAL_CLOSE_RESPONSE = 0x08;
constexpr uint8_t VSERIAL_CLOSE_FAILURE = 0x09;
constexpr uint8_t VSERIAL_WRITE_REQUEST = 0x0A;
constexpr uint8_t VSERIAL_WRITE_RESPONSE = 0x0B;
constexpr uint8_t VSERIAL_WRITE_FAILURE = 0x0C;
// Stands alone, without response or failure: the plus 1 and plus 2 rule doesn't apply to it.
constexpr uint8_t VSERIAL_INBOUND = 0x0D;
// Session states of the state-change asynchronous message.
constexpr uint16_t HS_VSERIAL_SESSION_CLOSED = 0;
// Not closed is not the same as open: XOFF is nonzero too, so compare with HS_VSERIAL_SESSION_OPEN
// rather than testing for nonzero.
constexpr uint16_t HS_VSERIAL_SESSION_XOFF = 1;
constexpr uint16_t HS_VSERIAL_SESSION_OPEN = 2;

// Minors of HS_ASYNC.
constexpr uint8_t WTN_ASYNC = 0x70;
// Asynchronous minors are single values, not triples; the next number is an unrelated event.
constexpr uint8_t RLD_ASYNC = 0x71;
constexpr uint8_t RLD_UP_ASYNC = 0x72;
constexpr uint8_t RLD_DOWN_ASYNC = 0x73;
constexpr uint8_t WTN_UP_ASYNC = 0x74;
constexpr uint8_t WTN_DOWN_ASYNC = 0x75;
constexpr uint8_t PVB_LIST_ASYNC = 0x76;
constexpr uint8_t EL_LIST_ASYNC = 0x77;
constexpr uint8_t REG_UP_ASYNC = 0x78;
constexpr uint8_t REG_DOWN_ASYNC = 0x79;
constexpr uint8_t KEL_ASYNC = 0x7A;
constexpr uint8_t KEL_STATE_CHANGE_ASYNC = 0x7B;
constexpr uint8_t VSERIAL_DOWN_ASYNC = 0x7C;
constexpr uint8_t KVO_MTMS_ASYNC = 0x80;
constexpr uint8_t CONFIG_MISMATCH_ASYNC = 0x81;
constexpr uint8_t CONNECTION_UP_ASYNC = 0x82;
constexpr uint8_t ZK_KEL_ASYNC = 0x83;
constexpr uint8_t ZK_RLD_ASYNC = 0x84;
constexpr uint8_t ZK_RLD_UP_ASYNC = 0x85;
constexpr uint8_t ZK_RLD_DOWN_ASYNC = 0x86;
constexpr uint8_t ZK_KEL_UP_ASYNC = 0x87;
constexpr uint8_t ZK_KEL_DOWN_ASYNC = 0x88;
constexpr uint8_t ZK_RLD_STATE_CHANGE_ASYNC = 0x89;
constexpr uint8_t IB_SWITCH_ADDED_ASYNC = 0x90;
constexpr uint8_t IB_SWITCH_REMOVED_ASYNC = 0x91;
constexpr uint8_t KVO_VERSION_ASYNC = 0x92;
constexpr uint8_t UDR_VERSION_ASYNC = 0x93;
constexpr uint8_t TRAZ_VERSION_ASYNC = 0x94;
constexpr uint8_t PEER_TYPE_ASYNC = 0x95;
constexpr uint8_t ZK_VEV_STATE_ASYNC = 0x96;
// Its payload is the obj_t head and up to three strings, so the header's length is 32 plus the
// three lengths: 20, 9 and 0 give 61.
constexpr uint8_t RM_HS_ASYNC = 0xEE;

// Return codes: the whole payload of a failure or error reply.
constexpr uint32_t HS_INVALID_PACKET = 1000;
// A code fills 4 bytes, so a reply that carries one has length 4 and, without a trailer, takes 34
// bytes in all.
constexpr uint32_t HS_INVALID_MAJOR_OPCODE = 1001;
constexpr uint32_t HS_INVALID_MINOR_OPCODE = 1002;
constexpr uint32_t HS_BAD_VPORT = 1003;
constexpr uint32_t HS_MSG_TIME_OUT = 1004;
constexpr uint32_t HS_RLD_REJECTED_PACKET = 1005;
constexpr uint32_t HS_RLD_REJECTED_BUSY = 1006;
constexpr uint32_t HS_FULL_REG_LIST = 1007;
constexpr uint32_t HS_DUPLICATE_REG = 1008;
constexpr uint32_t HS_GLOBAL_CONFIG_ERROR = 1009;
constexpr uint32_t HS_INVALID_PAYLOAD = 1010;
constexpr uint32_t HS_GLOBAL_COMM_ERROR = 1011;
constexpr uint32_t HS_INVALID_SESSION_STATE = 1012;
constexpr uint32_t HS_INVALID_CONNECTION_STATE = 1013;
constexpr uint32_t HS_NO_VSLIP_ADDRESSES_AVAIL = 1014;
constexpr uint32_t HS_MESSAGE_QUEUE_FLUSHED = 1015;
constexpr uint32_t HS_REG_INVALID_IP = 1016;
constexpr uint32_t IB_SWITCH_ADD_DUPLICATE_IP = 1017;
constexpr uint32_t IB_SWITCH_REMOVE_INVALID_IP = 1018;
// From here on the top bit is set: held in an int, as convertResponseErrToStr takes it, this code
// is -268435455, so ordered comparisons need the unsigned type.
constexpr uint32_t HS_TOO_FEW_PARMS = 0xF0000001;
constexpr uint32_t HS_KEL_ALREADY_CONNECTED = 0xF0000002;  // duplicate host name or address
// A base, not a single code: a rejected field at offset 8 gives 0xFFFF0008. Recognise it by the
// upper 16 bits and take the offset from the lower 16, which can hold any offset a 16-bit payload
// length allows.
constexpr uint32_t HS_BAD_INPUT_PARM = 0xFFFF0000;         // plus the rejected field's payload offset

#endif
