// The trace sink, log rotation, wrappers, hex dumps and surveillance events.
#include "hs_util.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include "HsSettings.h"

uint32_t hs_util_trace_level = HS_DEFAULT_TRACE_LEVEL;
uint32_t hs_util_trace_detail = 0;
int s_TraceDtl = HS_DEFAULT_TRACE_DETAIL;
bool hs_util_logging = true;
int trace_max_entries = HS_DEFAULT_TRACE_MAX_ENTRIES;
int trace_entry_count = 0;
int log_files = HS_LOG_GENERATIONS;
std::string logfn;
int logfd = -1;

namespace {

// Keeps a new log descriptor clear of 0, 1 and 2, which dup2 is about to reuse.
int moveAboveStdio(int fd) {
    if (fd > 2) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return fd;
    close(fd);
    return moved;
}

void dumpHexTo(const uint8_t* bytes, size_t count, FILE* out) {
    size_t i = 0;
    for (; i < count; ++i) {
        fprintf(out, " %02x", bytes[i]);
        if ((i + 1) % 16 == 0) {
            fputs("  ", out);
            for (size_t j = i - 15; j <= i; ++j) {
                unsigned char c = bytes[j];
                fputc(c >= 0x20 && c <= 0x7E ? c : '.', out);
            }
            fputc('\n', out);
        }
    }
    size_t rest = count % 16;
    if (rest != 0) {
        fprintf(out, "%*s", static_cast<int>(50 - 3 * rest), "");
        for (size_t j = count - rest; j < count; ++j) {
            unsigned char c = bytes[j];
            fputc(c >= 0x20 && c <= 0x7E ? c : '.', out);
        }
    }
    fputc('\n', out);
}

// Control bytes from outside (a config word, a device's text, a host name)
// would let the log move the cursor or recolour the terminal that shows it.
// Tab and newline stay: the message logs are entries of several lines.
bool isEscaped(unsigned char c) { return (c < 0x20 && c != '\t' && c != '\n') || c == 0x7F; }

void writeEscaped(const char* text, size_t n, FILE* out) {
    size_t start = 0;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (!isEscaped(c)) continue;
        fwrite(text + start, 1, i - start, out);
        fprintf(out, "\\x%02x", c);
        start = i + 1;
    }
    fwrite(text + start, 1, n - start, out);
}

// Formats into a stack buffer, or the heap for the rare longer text, and
// writes the result escaped.
void formatEscaped(FILE* out, const char* format, va_list args) {
    char text[4096];
    va_list again;
    va_copy(again, args);
    int n = vsnprintf(text, sizeof text, format, args);
    if (n >= static_cast<int>(sizeof text)) {
        std::string longer(static_cast<size_t>(n) + 1, '\0');
        vsnprintf(&longer[0], longer.size(), format, again);
        writeEscaped(longer.data(), static_cast<size_t>(n), out);
    } else if (n > 0) {
        writeEscaped(text, static_cast<size_t>(n), out);
    }
    va_end(again);
}

// The sink's steps for one entry: the rotation when due, the line when the
// mask lets it through, the count always.
template <typename Write>
void traceEntry(Write write) {
    if (trace_entry_count >= trace_max_entries && logfd >= 0) {
        close(logfd);
        logfd = -1;
        redirectOutput(logfn, -1);
    }
    if (hs_util_trace_level & USE_STDOUT_TRACE) {
        dumpNow(stdout);
        write();
        fputc('\n', stdout);
        fflush(stdout);
    }
    ++trace_entry_count;
}

}  // namespace

void hs_print_escaped(FILE* out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    formatEscaped(out, format, args);
    va_end(args);
}

int redirectOutput(const std::string& file, int current_fd) {
    logfn = file;
    for (int i = log_files - 1; i >= 1; --i) {
        std::string from = file + ".old." + std::to_string(i);
        std::string to = file + ".old." + std::to_string(i + 1);
        rename(from.c_str(), to.c_str());
    }
    rename(file.c_str(), (file + ".old.1").c_str());
    trace_entry_count = 0;

    fflush(stdout);
    fflush(stderr);
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        int err = errno;
        logfd = -1;
        hs_trace("KZTVUTIF: Could not open/create log file \"%s\"\n", file.c_str());
        hs_trace("KZTVUTIF: Error message: %s\n", strerror(err));
        // Standard output keeps its own copy of the old file, so the passed
        // descriptor is no longer needed either way.
        if (current_fd >= 0) close(current_fd);
        return -1;
    }
    fd = moveAboveStdio(fd);
    logfd = fd;
    if (current_fd >= 0 && current_fd != fd) {
        if (close(current_fd) != 0) {
            int err = errno;
            hs_trace("KZTVUTIF: Could not close current file\n");
            hs_trace("KZTVUTIF: Error message: %s\n", strerror(err));
        }
    }
    if (dup2(fd, 1) < 0) {
        int err = errno;
        hs_trace("KZTVUTIF: Could not redirect stdout\n");
        hs_trace("KZTVUTIF: Error message: %s\n", strerror(err));
        return -1;
    }
    if (dup2(fd, 2) < 0) {
        int err = errno;
        hs_trace("KZTVUTIF: Could not redirect stderr\n");
        hs_trace("KZTVUTIF: Error message: %s\n", strerror(err));
        return -1;
    }
    return fd;
}

void dumpNow(FILE* out) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    time_t secs = tv.tv_sec;
    struct tm local;
    localtime_r(&secs, &local);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%y-%m-%d %H:%M:%S", &local);
    fprintf(out, "%s.%06ld ", stamp, static_cast<long>(tv.tv_usec));
}

void hs_trace(const char* format, ...) {
    va_list args;
    va_start(args, format);
    traceEntry([&]() { formatEscaped(stdout, format, args); });
    va_end(args);
}

bool isTraceFlagEnabled(uint32_t flags) { return (hs_util_trace_level & flags) == flags; }

void dumpHex(const void* bytes, uint16_t count, FILE* out) {
    dumpHexTo(static_cast<const uint8_t*>(bytes), count, out);
}

void dumpHex(const void* bytes, uint16_t count) {
    dumpHexTo(static_cast<const uint8_t*>(bytes), count, stdout);
    fflush(stdout);
    ++trace_entry_count;
}

void hs_dump_bytes(const char* prefix, const void* bytes, uint32_t count) {
    if (!(hs_util_trace_level & USE_STDOUT_TRACE)) return;
    dumpNow(stdout);
    fprintf(stdout, "%s\n", prefix);
    dumpHexTo(static_cast<const uint8_t*>(bytes), count, stdout);
    fflush(stdout);
    ++trace_entry_count;
}

void __VPrint(const char* format, const char* tag, va_list args) {
    // A line nobody will see is not formatted, but it still counts toward the rotation.
    if (!(hs_util_trace_level & USE_STDOUT_TRACE)) {
        traceEntry([] {});
        return;
    }
    const size_t max = HS_WRAPPER_LINE_MAX;
    char line[HS_WRAPPER_LINE_MAX + 1];
    size_t tag_len = strnlen(tag, max);
    memcpy(line, tag, tag_len);
    vsnprintf(line + tag_len, max + 1 - tag_len, format, args);
    hs_trace("%s", line);
}

#define HS_WRAPPER(name, tag, gate)          \
    void name(const char* format, ...) {     \
        if (!(gate)) return;                 \
        va_list args;                        \
        va_start(args, format);              \
        __VPrint(format, tag, args);         \
        va_end(args);                        \
    }

HS_WRAPPER(__VInPrint, "->>: ", s_TraceDtl > 0)
HS_WRAPPER(__VOutPrint, "<<-: ", s_TraceDtl > 0)
HS_WRAPPER(__VTrace, "   : ", s_TraceDtl > 1)
HS_WRAPPER(__VDebug, "DBG: ", s_TraceDtl > 2)
HS_WRAPPER(__VWarning, "WARNING: ", true)
HS_WRAPPER(__VError, "ERROR: ", true)
HS_WRAPPER(__VErrorInternal, "ERROR(INT): ", true)
HS_WRAPPER(__VErrorExternal, "ERROR(EXT): ", true)

#undef HS_WRAPPER

void __TracePassWord(const char* format, const std::string& password) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    __VTrace(format, password.empty() ? "not set" : "is set");
#pragma GCC diagnostic pop
}

void setTraceDetail(int level) {
    __VInPrint("setDebug TraceDetail=%d", s_TraceDtl);
    if (level > 0)
        s_TraceDtl = level;
    else
        ++s_TraceDtl;
}

void hs_log_surveillance(uint32_t address, const std::string& mtms, const std::string& name,
                         uint32_t code, bool stream_link) {
    if (!hs_util_logging) return;
    __VInPrint("Entering hs_util::hs_log_surveillance");
    vexrec_surveillence_error_block rec;
    memset(&rec, 0, sizeof rec);
    ipv4addrToString(rec.ipAddr, address);
    std::string shown_name = name;
    if (code < HS_SURV_USER_RESET || code > HS_SURV_USER_START) shown_name = stream_link ? "S" : "C";
    std::string shown_mtms = mtms.empty() ? "0-0*0" : mtms;
    if (shown_name.empty()) shown_name = "NONE";
    // A full field has no terminating NUL, so it is printed with its size as the limit.
    memcpy(rec.machineMTMS, shown_mtms.data(), std::min(shown_mtms.size(), sizeof rec.machineMTMS));
    memcpy(rec.machineName, shown_name.data(), std::min(shown_name.size(), sizeof rec.machineName));
    rec.erroReason = code;
    hs_trace("KZTVUTIT: hs_log_surveillance ip=%s, mtms=%.*s, name=%.*s, reason=0x%x, rc=%d,%d", rec.ipAddr,
             static_cast<int>(sizeof rec.machineMTMS), rec.machineMTMS, static_cast<int>(sizeof rec.machineName),
             rec.machineName, rec.erroReason, 0, 0);
    __VOutPrint("Exiting hs_util::hs_log_surveillance");
}

void hs_log_surveillance_timeout(uint32_t a, const std::string& m, const std::string& n, bool s) {
    hs_log_surveillance(a, m, n, HS_SURV_TIMEOUT, s);
}
void hs_log_surveillance_kel_dropped(uint32_t a, const std::string& m, const std::string& n, bool s) {
    hs_log_surveillance(a, m, n, HS_SURV_KEL_DROPPED, s);
}
void hs_log_surveillance_connect_failed(uint32_t a, const std::string& m, const std::string& n, bool s) {
    hs_log_surveillance(a, m, n, HS_SURV_CONNECT_FAILED, s);
}
void hs_log_surveillance_connect_ok(uint32_t a, const std::string& m, const std::string& n, bool s) {
    hs_log_surveillance(a, m, n, HS_SURV_CONNECT_OK, s);
}
void hs_log_surveillance_user_reset(uint32_t a, const std::string& m, const std::string& n) {
    hs_log_surveillance(a, m, n, HS_SURV_USER_RESET, false);
}
void hs_log_surveillance_user_stop(uint32_t a, const std::string& m, const std::string& n) {
    hs_log_surveillance(a, m, n, HS_SURV_USER_STOP, false);
}
void hs_log_surveillance_user_start(uint32_t a, const std::string& m, const std::string& n) {
    hs_log_surveillance(a, m, n, HS_SURV_USER_START, false);
}

std::string dottedHostOrder(uint32_t address) {
    struct in_addr in;
    in.s_addr = htonl(address);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &in, text, sizeof text);
    return text;
}
