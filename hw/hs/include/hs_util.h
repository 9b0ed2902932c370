// Trace and log facility of the server, and small shared utilities.
#ifndef HS_UTIL_H
#define HS_UTIL_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#define HS_PRINTF(fmt_idx, first_arg) __attribute__((format(printf, fmt_idx, first_arg)))

// Trace mask bits of hs_util_trace_level.
enum : uint32_t {
    USE_STDOUT_TRACE = 1,
    USE_XTR_TRACE = 2,
    USE_MSG_CTR_TRACE = 4,
    USE_VSLIPD_TRACE = 8,
};

// Surveillance event codes.
enum : uint32_t {
    HS_SURV_TIMEOUT = 0x1000,
    HS_SURV_KEL_DROPPED = 0x1001,
    HS_SURV_CONNECT_FAILED = 0x1002,
    HS_SURV_CONNECT_OK = 0x1003,
    HS_SURV_USER_RESET = 0x1004,
    HS_SURV_USER_STOP = 0x1005,
    HS_SURV_USER_START = 0x1006,
};

extern uint32_t hs_util_trace_level;
extern uint32_t hs_util_trace_detail;
extern int s_TraceDtl;
extern bool hs_util_logging;
extern int trace_max_entries;
extern int trace_entry_count;
extern int log_files;
extern std::string logfn;
extern int logfd;

// The record of one surveillance event; only its contents reach the log.
struct vexrec_surveillence_error_block {
    char ipAddr[16];
    char machineMTMS[22];
    char machineName[40];
    uint32_t erroReason;
};

int redirectOutput(const std::string& file, int current_fd);
void hs_trace(const char* format, ...) HS_PRINTF(1, 2);
// fprintf that writes control bytes other than tab and newline, and DEL, as
// \xNN, as every trace line does.
void hs_print_escaped(FILE* out, const char* format, ...) HS_PRINTF(2, 3);
bool isTraceFlagEnabled(uint32_t flags);
void dumpNow(FILE* out);
void dumpHex(const void* bytes, uint16_t count, FILE* out);
void dumpHex(const void* bytes, uint16_t count);
void hs_dump_bytes(const char* prefix, const void* bytes, uint32_t count);
void setTraceDetail(int level);

void __VPrint(const char* format, const char* tag, va_list args) HS_PRINTF(1, 0);
void __VTrace(const char* format, ...) HS_PRINTF(1, 2);
void __VDebug(const char* format, ...) HS_PRINTF(1, 2);
void __VInPrint(const char* format, ...) HS_PRINTF(1, 2);
void __VOutPrint(const char* format, ...) HS_PRINTF(1, 2);
void __VWarning(const char* format, ...) HS_PRINTF(1, 2);
void __VError(const char* format, ...) HS_PRINTF(1, 2);
void __VErrorInternal(const char* format, ...) HS_PRINTF(1, 2);
void __VErrorExternal(const char* format, ...) HS_PRINTF(1, 2);
// format takes one %s, which receives "is set" or "not set", never the password.
void __TracePassWord(const char* format, const std::string& password) HS_PRINTF(1, 0);

void hs_log_surveillance(uint32_t address, const std::string& mtms, const std::string& name,
                         uint32_t code, bool stream_link);
void hs_log_surveillance_timeout(uint32_t address, const std::string& mtms, const std::string& name,
                                 bool stream_link);
void hs_log_surveillance_kel_dropped(uint32_t address, const std::string& mtms,
                                     const std::string& name, bool stream_link);
void hs_log_surveillance_connect_failed(uint32_t address, const std::string& mtms,
                                        const std::string& name, bool stream_link);
void hs_log_surveillance_connect_ok(uint32_t address, const std::string& mtms,
                                    const std::string& name, bool stream_link);
void hs_log_surveillance_user_reset(uint32_t address, const std::string& mtms, const std::string& name);
void hs_log_surveillance_user_stop(uint32_t address, const std::string& mtms, const std::string& name);
void hs_log_surveillance_user_start(uint32_t address, const std::string& mtms, const std::string& name);

// Utilities.
bool nullPtrCheck(const void* ptr);
uint64_t getMilliSecSinceEpoch();
uint32_t vSlipDecode(const uint8_t* input, uint32_t input_len, uint8_t* output, uint32_t capacity);
char* ipv4addrToString(char* buffer, uint32_t address_net_order);
// Dotted text of an address held in host byte order.
std::string dottedHostOrder(uint32_t address);
std::string bytesToHexstring(const uint8_t* bytes, uint32_t count);
bool hexstringToBytes(uint8_t* output, const std::string& text);
uint32_t resolveIPAddress(const std::string& host);

#endif
