/*
 * Formats log entries and writes them to standard output, which redirectOutput points, together
 * with standard error, at the log file. Text is built before logLock is taken; the lock then
 * covers the rotation check, the write and the count. After KORV_LOG_ENTRIES counted entries the
 * file is renamed to ".old" and a new one begins. While logfd is -1 nothing rotates, and output
 * goes wherever standard output points.
 */
#include "korv_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <mutex>
#include <string>

#include "KorvSettings.h"

int logfd = -1;
int trace_entry_count = 0;
char logFileName[KORV_LOG_NAME_MAX] = "";

namespace {

// Serialises lines and rotations: no line goes to a closed descriptor and one
// rotation happens at a time. Never destroyed, so threads may log up to _exit.
std::mutex& logLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

// Retries after a signal; on another error the rest of the text is dropped.
void writeAll(int fd, const char* text, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, text, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        text += w;
        n -= static_cast<size_t>(w);
    }
}

void writeOut(const char* text, size_t n) { writeAll(STDOUT_FILENO, text, n); }

void printOld(const char* format, ...) KORV_PRINTF(1, 2);
// Writes without taking logLock, because redirectOutputLocked calls it with the lock held and
// hs_trace would deadlock there. Text beyond 511 bytes is cut.
void printOld(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n > 0) writeOut(text, std::min(static_cast<size_t>(n), sizeof text - 1));
}

const char* currentLogName() {
    if (logFileName[0] == '\0') snprintf(logFileName, sizeof logFileName, "%s", korvSettings().log_file.c_str());
    return logFileName;
}

// Expects logLock held. Closing logfd does not cut off output: descriptors 1 and 2 keep their
// former target until dup2 replaces them, so printOld can still report a failed open.
int redirectOutputLocked() {
    if (logfd >= 0) {
        close(logfd);
        logfd = -1;
    }
    const char* name = currentLogName();
    std::string old = korvSettings().log_file + ".old";
    // Replaces an earlier ".old". The result is ignored, since on a first start there may be
    // nothing to rename.
    rename(name, old.c_str());
    trace_entry_count = 0;
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        int err = errno;
        printOld("Could not open/create log file \"%s\"\n", name);
        printOld("Error message: %s\n", strerror(err));
        return -1;
    }
    fchmod(fd, 0644);
    // Below 3 the descriptor would be the very one dup2 replaces.
    if (fd <= STDERR_FILENO) {
        // Happens when the process runs with a standard descriptor closed, as open returns the
        // lowest free number. F_DUPFD_CLOEXEC picks one from 3 up.
        int high = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        close(fd);
        fd = high;
    }
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) {
        int err = errno;
        if (fd >= 0) close(fd);
        printOld("Could not redirect stdout\n");
        printOld("Error message: %s\n", strerror(err));
        return -1;
    }
    if (dup2(fd, STDERR_FILENO) < 0) {
        int err = errno;
        close(fd);
        printOld("Could not redirect stderr\n");
        printOld("Error message: %s\n", strerror(err));
        return -1;
    }
    logfd = fd;
    return fd;
}

// Rotates before the entry that would exceed one generation.
void beginEntryLocked() {
    if (trace_entry_count > KORV_LOG_ENTRIES - 1 && logfd >= 0) redirectOutputLocked();
}

}  // namespace

int redirectOutput() {
    std::lock_guard<std::mutex> lk(logLock());
    return redirectOutputLocked();
}

// Returns the stamp's length without its NUL, at most size - 1, so size must be at least 1.
// Microseconds are zero-padded: 42 prints as .000042.
size_t dumpNow(char* out, size_t size) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm local;
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &local);
    char when[32];
    strftime(when, sizeof when, "%y-%m-%d %H:%M:%S", &local);
    int n = snprintf(out, size, "%s.%06ld :%x: ", when, static_cast<long>(tv.tv_usec),
                     static_cast<unsigned>(gettid()));
    return n < 0 ? 0 : std::min(static_cast<size_t>(n), size - 1);
}

// Lines that fit are built on the stack; longer ones are formatted again into a string of the
// exact size, so none is cut.
void hs_trace(const char* format, ...) {
    char line[2048];
    size_t stamp = dumpNow(line, sizeof line);
    va_list args;
    va_start(args, format);
    va_list again;
    // A va_list cannot be read twice, so the second formatting needs its own copy.
    va_copy(again, args);
    // The extra byte held back leaves room for the newline.
    int n = vsnprintf(line + stamp, sizeof line - stamp - 1, format, args);
    va_end(args);
    std::string longer;
    const char* text = line;
    size_t length = stamp + (n > 0 ? static_cast<size_t>(n) : 0);
    if (n > 0 && static_cast<size_t>(n) >= sizeof line - stamp - 1) {
        longer.assign(line, stamp);
        longer.resize(stamp + static_cast<size_t>(n) + 1);
        vsnprintf(&longer[stamp], static_cast<size_t>(n) + 1, format, again);
        longer[stamp + static_cast<size_t>(n)] = '\n';
        text = longer.data();
        length = longer.size();
    } else {
        line[length++] = '\n';
    }
    va_end(again);
    std::lock_guard<std::mutex> lk(logLock());
    beginEntryLocked();
    writeOut(text, length);
    ++trace_entry_count;
}

// A dump of any size counts as one entry, so rotation cannot split it.
void dumpHex(const void* bytes, uint16_t n) {
    const unsigned char* b = static_cast<const unsigned char*>(bytes);
    std::string out;
    out.reserve(n / 16 * 68 + 70);
    char hex[4];
    auto chars = [&](size_t from, size_t to) {
        for (size_t j = from; j < to; ++j) out += (b[j] >= 0x20 && b[j] <= 0x7E) ? static_cast<char>(b[j]) : '.';
    };
    for (size_t i = 0; i < n; ++i) {
        snprintf(hex, sizeof hex, " %02x", b[i]);
        out += hex;
        if ((i + 1) % 16 == 0) {
            out += "  ";
            chars(i - 15, i + 1);
            out += '\n';
        }
    }
    size_t rest = n % 16;
    if (rest != 0) {
        // Pads to column 50, where the text of a full row starts: 4 bytes take 12 characters of
        // hex and get 38 spaces.
        out.append(50 - 3 * rest, ' ');
        chars(n - rest, n);
    }
    out += '\n';
    std::lock_guard<std::mutex> lk(logLock());
    beginEntryLocked();
    writeOut(out.data(), out.size());
    ++trace_entry_count;
}

// Adds no stamp and does not count towards rotation; text beyond 1023 bytes is cut.
void korv_print(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n <= 0) return;
    std::lock_guard<std::mutex> lk(logLock());
    writeOut(text, std::min(static_cast<size_t>(n), sizeof text - 1));
}

void trace_backtrace() {
    void* frames[KORV_BACKTRACE_DEPTH];
    int count = backtrace(frames, KORV_BACKTRACE_DEPTH);
    char** symbols = backtrace_symbols(frames, count);
    hs_trace("KZTVMAND: [bt] Execution path:");
    if (symbols == nullptr) return;
    for (int i = 0; i < count; ++i) hs_trace("KZTVMAND: [bt] %s", symbols[i]);
    // backtrace_symbols returns one block, so the strings are not freed singly.
    free(symbols);
}
