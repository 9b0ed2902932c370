/*
 * Test-only preload library for end-to-end runs of the real server.
 *
 * In a process whose program is "ostrand" it
 *  - adds an offset to the uptime that sysinfo and the boot clock
 *    (clock_gettime(CLOCK_BOOTTIME)) report; the offset is read from
 *    <dir>/uptime_offset on every call, so the test moves the clock while
 *    the server runs, and every second the server asked to sleep is added too;
 *  - makes sleep, usleep, nanosleep and clock_nanosleep return at once and
 *    keeps "<count> <seconds>" of them in <dir>/sleeps;
 *  - while <dir>/sleep_ack exists, holds each sleep until that file shows a
 *    count at least as high, so a helper can act between two retries;
 *  - writes "<outer pid> <inner pid>" to <dir>/pid.
 * <dir> comes from HS_E2E_SHIM_DIR. At load the library takes itself out of
 * LD_PRELOAD (and drops HS_E2E_SHIM_DIR), so every program the server starts
 * keeps the real clock. In any other program it only passes calls through.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

static int g_active;
static char g_dir[PATH_MAX];
static long g_sleep_count;
static long long g_slept_ns;

static void dropSelfFromPreload(void) {
    Dl_info info;
    const char* preload = getenv("LD_PRELOAD");
    if (preload == NULL || dladdr((void*)&dropSelfFromPreload, &info) == 0 || info.dli_fname == NULL) return;
    const char* self_base = strrchr(info.dli_fname, '/');
    self_base = self_base ? self_base + 1 : info.dli_fname;

    char kept[PATH_MAX * 4];
    size_t used = 0;
    kept[0] = '\0';
    const char* p = preload;
    while (*p != '\0') {
        while (*p == ' ' || *p == ':') ++p;
        const char* start = p;
        while (*p != '\0' && *p != ' ' && *p != ':') ++p;
        size_t len = (size_t)(p - start);
        if (len == 0) continue;
        const char* base = start;
        for (const char* q = start; q < p; ++q)
            if (*q == '/') base = q + 1;
        int is_self = (size_t)(p - base) == strlen(self_base) && strncmp(base, self_base, (size_t)(p - base)) == 0;
        if (is_self || used + len + 2 > sizeof kept) continue;
        if (used > 0) kept[used++] = ' ';
        memcpy(kept + used, start, len);
        used += len;
        kept[used] = '\0';
    }
    if (used == 0)
        unsetenv("LD_PRELOAD");
    else
        setenv("LD_PRELOAD", kept, 1);
}

static int isServerProgram(void) {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return 0;
    exe[n] = '\0';
    const char* base = strrchr(exe, '/');
    base = base ? base + 1 : exe;
    return strcmp(base, "ostrand") == 0;
}

static void controlPath(char* out, size_t size, const char* name) { snprintf(out, size, "%s/%s", g_dir, name); }

/* Writes through a temporary name, so a reader never sees half a file. */
static void writeControlFile(const char* name, const char* text) {
    char path[PATH_MAX + 64];
    char tmp[PATH_MAX + 80];
    controlPath(path, sizeof path, name);
    snprintf(tmp, sizeof tmp, "%s.tmp", path);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    size_t len = strlen(text);
    ssize_t rc = write(fd, text, len);
    close(fd);
    if (rc == (ssize_t)len) rename(tmp, path);
}

/* The first number in a control file; fallback when it is missing. */
static long long readControlNumber(const char* name, long long fallback, int* exists) {
    char path[PATH_MAX + 64];
    controlPath(path, sizeof path, name);
    int saved = errno;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (exists) *exists = fd >= 0;
    if (fd < 0) {
        errno = saved;
        return fallback;
    }
    char buf[64];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    errno = saved;
    if (n <= 0) return fallback;
    buf[n] = '\0';
    char* end = NULL;
    long long value = strtoll(buf, &end, 10);
    return end == buf ? fallback : value;
}

__attribute__((constructor)) static void shimInit(void) {
    const char* dir = getenv("HS_E2E_SHIM_DIR");
    int server = isServerProgram();
    if (dir != NULL && server && strlen(dir) < sizeof g_dir) {
        snprintf(g_dir, sizeof g_dir, "%s", dir);
        g_active = 1;
    }
    dropSelfFromPreload();
    if (server) unsetenv("HS_E2E_SHIM_DIR");
    if (!g_active) return;

    char self[64];
    ssize_t n = readlink("/proc/self", self, sizeof self - 1);
    self[n > 0 ? n : 0] = '\0';
    char text[128];
    snprintf(text, sizeof text, "%s %d\n", self, (int)getpid());
    writeControlFile("pid", text);
}

static void realPause(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    syscall(SYS_nanosleep, &ts, NULL);
}

static void countSleep(long long ns) {
    ++g_sleep_count;
    if (ns > 0) g_slept_ns += ns;
    char text[64];
    snprintf(text, sizeof text, "%ld %lld\n", g_sleep_count, g_slept_ns / 1000000000LL);
    writeControlFile("sleeps", text);

    /* Bounded: a helper that never answers costs at most ten seconds per sleep. */
    for (int waited = 0; waited < 10000; ++waited) {
        int exists = 0;
        long long ack = readControlNumber("sleep_ack", 0, &exists);
        if (!exists || ack >= g_sleep_count) break;
        realPause(1);
    }
}

static long long uptimeShift(void) { return readControlNumber("uptime_offset", 0, NULL) + g_slept_ns / 1000000000LL; }

int sysinfo(struct sysinfo* info) {
    static int (*real)(struct sysinfo*);
    if (real == NULL) real = (int (*)(struct sysinfo*))dlsym(RTLD_NEXT, "sysinfo");
    int rc = real ? real(info) : (int)syscall(SYS_sysinfo, info);
    if (rc == 0 && g_active) info->uptime += (long)uptimeShift();
    return rc;
}

int clock_gettime(clockid_t clock, struct timespec* ts) {
    static int (*real)(clockid_t, struct timespec*);
    if (real == NULL) real = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
    int rc = real ? real(clock, ts) : (int)syscall(SYS_clock_gettime, clock, ts);
    if (rc == 0 && g_active && (clock == CLOCK_BOOTTIME || clock == CLOCK_BOOTTIME_ALARM))
        ts->tv_sec += (time_t)uptimeShift();
    return rc;
}

unsigned int sleep(unsigned int seconds) {
    static unsigned int (*real)(unsigned int);
    if (!g_active) {
        if (real == NULL) real = (unsigned int (*)(unsigned int))dlsym(RTLD_NEXT, "sleep");
        return real ? real(seconds) : 0;
    }
    countSleep((long long)seconds * 1000000000LL);
    return 0;
}

int usleep(useconds_t usec) {
    static int (*real)(useconds_t);
    if (!g_active) {
        if (real == NULL) real = (int (*)(useconds_t))dlsym(RTLD_NEXT, "usleep");
        return real ? real(usec) : 0;
    }
    countSleep((long long)usec * 1000LL);
    return 0;
}

int nanosleep(const struct timespec* req, struct timespec* rem) {
    static int (*real)(const struct timespec*, struct timespec*);
    if (!g_active) {
        if (real == NULL) real = (int (*)(const struct timespec*, struct timespec*))dlsym(RTLD_NEXT, "nanosleep");
        return real ? real(req, rem) : (int)syscall(SYS_nanosleep, req, rem);
    }
    countSleep(req ? (long long)req->tv_sec * 1000000000LL + req->tv_nsec : 0);
    if (rem) rem->tv_sec = rem->tv_nsec = 0;
    return 0;
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec* req, struct timespec* rem) {
    static int (*real)(clockid_t, int, const struct timespec*, struct timespec*);
    if (!g_active) {
        if (real == NULL)
            real = (int (*)(clockid_t, int, const struct timespec*, struct timespec*))dlsym(RTLD_NEXT,
                                                                                              "clock_nanosleep");
        return real ? real(clock, flags, req, rem) : ENOSYS;
    }
    long long ns = 0;
    if (req != NULL) {
        ns = (long long)req->tv_sec * 1000000000LL + req->tv_nsec;
        if (flags & TIMER_ABSTIME) {
            struct timespec now;
            clock_gettime(clock, &now);
            ns -= (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
        }
    }
    countSleep(ns);
    if (rem && !(flags & TIMER_ABSTIME)) rem->tv_sec = rem->tv_nsec = 0;
    return 0;
}
