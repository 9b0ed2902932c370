// The agent's log: time-stamped lines on standard output, which points at the
// log file; one generation is kept as ".old". Writing a line and rotating the
// log are serialised by one lock, the last of the agent's locks to be taken.
#ifndef KORV_LOG_H
#define KORV_LOG_H

#include <cstddef>
#include <cstdint>

#define KORV_PRINTF(f, a) __attribute__((format(printf, f, a)))

extern int logfd;              // the log file, -1 before the first is opened
extern int trace_entry_count;  // entries since the last rotation
// The log file's name, the mode word appended in "pvb" and "traz".
extern char logFileName[];

// Rotates the log to ".old", creates a new one and points standard output and
// standard error at it; the descriptor, or -1 (the reason on the old output).
int redirectOutput();
void hs_trace(const char* format, ...) KORV_PRINTF(1, 2);
// Writes the stamp "yy-mm-dd HH:MM:SS.uuuuuu :tid: " into out; its length.
size_t dumpNow(char* out, size_t size);
// " %02x" per byte, 16 to a line with their characters; one log entry.
void dumpHex(const void* bytes, uint16_t n);
// Text straight to standard output, without stamp and not counted.
void korv_print(const char* format, ...) KORV_PRINTF(1, 2);
// The log lines of a backtrace of the calling thread.
void trace_backtrace();

#endif
