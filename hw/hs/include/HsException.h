// The exception family through which the server's operations report failure.
#ifndef HS_EXCEPTION_H
#define HS_EXCEPTION_H

#include <cstdint>
#include <string>

// External reason: the high byte names the phase of the link that failed.
enum KelConnectionFailureReason : uint16_t {
    // A zero high byte marks failures not tied to one connect phase; the low byte tells the
    // reasons within a phase apart. CONNFAIL_AUTH_BAD_PASSWORD, 0x802, splits into phase 0x8 and
    // reason 0x02.
    CONNFAIL_POLL_BADRC = 0x001,
    CONNFAIL_POLL_TIMEOUT = 0x002,
    CONNFAIL_USER_RESET = 0x003,
    CONNFAIL_USER_TEMP_DISCONNECT = 0x004,
    CONNFAIL_USER_PERM_DISCONNECT = 0x005,
    CONNFAIL_USER_FORCE_PERM_DISCONNECT = 0x006,
    CONNFAIL_RAW_SOCKET_RESET = 0x007,
    CONNFAIL_DUPLICATE_IP_ADDRESS = 0x008,
    // Low byte 0xFF is the internal error of its phase, here and in the groups below, so ordinary
    // reasons must stay under it.
    CONNFAIL_RUNTIME_INTERNAL_ERROR = 0x0FF,
    CONNFAIL_DNS_LOOKUP_FAILED = 0x101,
    CONNFAIL_CONNECT_TIMEOUT = 0x102,
    CONNFAIL_CONNECT_REFUSED = 0x103,
    CONNFAIL_CONNECT_UNREACH = 0x104,
    CONNFAIL_CONNECT_INTERNAL_ERROR = 0x1FF,
    CONNFAIL_SSL_CONNECT_INTERNAL_ERROR = 0x2FF,
    CONNFAIL_IFCVERS_TIMEOUT = 0x401,
    CONNFAIL_IFCVERS_ALREADY_CONNECTED = 0x402,
    CONNFAIL_IFCVERS_MAX_KVOS_CONNECTED = 0x403,
    CONNFAIL_IFCVERS_COMPATIBILITY = 0x404,
    CONNFAIL_IFCVERS_DUPLICATE_MTMS = 0x405,
    CONNFAIL_IFCVERS_KEL_INITIALIZING = 0x406,
    CONNFAIL_IFCVERS_CONNECTED_KVO_LACKS_MULTI_KVO_SUPPORT = 0x407,
    CONNFAIL_IFCVERS_INTERNAL_ERROR = 0x4FF,
    // Phase numbers have gaps (0x4 is followed by 0x8), so the high byte cannot index a dense
    // table.
    CONNFAIL_AUTH_TIMEOUT = 0x801,
    CONNFAIL_AUTH_BAD_PASSWORD = 0x802,
    CONNFAIL_AUTH_PASSWORD_DISABLED = 0x803,
    CONNFAIL_AUTH_INTERNAL_ERROR = 0x8FF,
    CONNFAIL_PASSWORD_PENDING_INTERNAL_ERROR = 0xBFF,
    // The high byte here is 0x10, not 0x1: shift by 8 bits to get the phase, or these mix with the
    // connect reasons at 0x101.
    CONNFAIL_IMPL_LIMITS_TIMEOUT = 0x1001,
    CONNFAIL_IMPL_LIMITS_INTERNAL_ERROR = 0x10FF,
};

// Internal category: says what the internal reason code holds.
enum KelConnectionFailureCategories : uint16_t {
    // Numbering starts at 1, which leaves 0 for exceptions built without a category.
    CONNFAILCAT_KEL_HEADER_BADRC = 1,
    CONNFAILCAT_ERRNO = 2,
    CONNFAILCAT_WIRL_BADRC = 3,
    CONNFAILCAT_TIMEOUT_SECONDS = 4,
    CONNFAILCAT_VPORT = 5,
    CONNFAILCAT_INVALID_MESSAGE_LENGTH = 6,
    CONNFAILCAT_INVALID_PARM_OFFSET = 7,
    CONNFAILCAT_INTERNAL = 0xFFFF,
};

// Both converters take int, so the uint16_t values from the HsException getters pass without a
// cast.
const char* convertConnExternalStateToStr(int reason);
const char* convertConnInternalStateToStr(int category);

// Does not derive from std::exception, so a handler for that type will not catch it or any kind
// below.
class HsException {
public:
    HsException() : HsException("An unspecfied HsException has occured") {}
    // All three codes stay 0, a value neither enum defines, so 0 reads as "no code given".
    explicit HsException(const std::string& message)
        : error_message(message), external_reason_code(0), internal_reason_category(0), internal_reason_code(0) {}
    // The enums convert silently to uint16_t, so swapping reason and category still compiles. For
    // example, CONNFAIL_AUTH_TIMEOUT, CONNFAILCAT_TIMEOUT_SECONDS and 30 store 0x801, 4 and 30:
    // authentication timed out after 30 seconds.
    HsException(const std::string& message, uint16_t external_reason, uint16_t internal_category,
                uint32_t internal_code)
        : error_message(message),
          external_reason_code(external_reason),
          internal_reason_category(internal_category),
          internal_reason_code(internal_code) {}

    // Not const, so a handler must catch by non-const reference to call it.
    virtual std::string getErrorMessage() { return error_message; }
    uint16_t getExternalReasonCode() const { return external_reason_code; }
    uint16_t getInternalReasonCategory() const { return internal_reason_category; }
    // Meaningful only together with the category: the same number is an errno under
    // CONNFAILCAT_ERRNO and a vport under CONNFAILCAT_VPORT.
    uint32_t getInternalReasonCode() const { return internal_reason_code; }

protected:
    std::string error_message;
    uint16_t external_reason_code;
    uint16_t internal_reason_category;
    uint32_t internal_reason_code;
};

// Constructors are repeated because a derived class does not inherit them by itself. A kind adds
// no data; only its type, which handlers select on, and its default text differ. The expansion
// ends in its own semicolon, so uses carry none.
#define HS_EXCEPTION_KIND(Kind, default_message)                                                   \
    class Kind : public HsException {                                                              \
    public:                                                                                        \
        Kind() : HsException(default_message) {}                                                   \
        explicit Kind(const std::string& message) : HsException(message) {}                        \
        Kind(const std::string& message, uint16_t external_reason, uint16_t internal_category,     \
             uint32_t internal_code)                                                               \
            : HsException(message, external_reason, internal_category, internal_code) {}           \
    };

// Kinds made this way accept neither text nor codes, so their reason and category are always 0.
#define HS_EXCEPTION_KIND_DEFAULT_ONLY(Kind, default_message) \
    class Kind : public HsException {                         \
    public:                                                   \
        Kind() : HsException(default_message) {}              \
    };

// The kinds are siblings: a handler for IoException does not catch EagainException, which lets a
// reader tell "try again later" from a dead connection. A handler for HsException catches them
// all, so it must come after the specific ones.
HS_EXCEPTION_KIND(IoException, "An IO error has occured while attempting this operation")
HS_EXCEPTION_KIND(EagainException, "There is no more data availble on the fd, try again later.")
HS_EXCEPTION_KIND(ClientNotFoundException, "There is no client that matches the search criteria.")
HS_EXCEPTION_KIND(ClientDeleteException, "ClientManager could not delete the Client from the set.")
HS_EXCEPTION_KIND(ClientDownException, "A Client has gone down.")
HS_EXCEPTION_KIND(RegFailException, "The registration could not be completed.")
HS_EXCEPTION_KIND_DEFAULT_ONLY(RegDupException, "An unspecfied HsException has occured")
HS_EXCEPTION_KIND_DEFAULT_ONLY(RegMaxExceededException, "An unspecfied HsException has occured")
HS_EXCEPTION_KIND(BadPointerException, "An unexpected NULL pointer has been found.")
HS_EXCEPTION_KIND(ClientInsertException, "ClientManager could not add the Client to the set.")
HS_EXCEPTION_KIND_DEFAULT_ONLY(BadEndianException, "BadEndian: An unexpected length field has been found.")
HS_EXCEPTION_KIND(DbcPreException, "There has been a precondition violation")
HS_EXCEPTION_KIND(VconSessionInUseException, "The requested Vcon Session is already in use.")
HS_EXCEPTION_KIND(SlipException, "A SLIP protocol violation has occured")

#undef HS_EXCEPTION_KIND
#undef HS_EXCEPTION_KIND_DEFAULT_ONLY

#endif
