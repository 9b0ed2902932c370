#include "Timer.h"

#include <climits>
#include <ctime>
#include <sys/sysinfo.h>

namespace {

long sysinfoUptime() {
    struct sysinfo info;
    if (sysinfo(&info) != 0) return 0;
    return info.uptime;
}

// The uptime sysinfo reports, rounded up to the second as it rounds, read
// from the boot clock: sysinfo is a system call that also gathers memory
// statistics, and the loop reads the uptime several times per message.
long bootClockUptime() {
    struct timespec now;
    if (clock_gettime(CLOCK_BOOTTIME, &now) != 0) return sysinfoUptime();
    return static_cast<long>(now.tv_sec) + (now.tv_nsec != 0 ? 1 : 0);
}

Timer::UptimeSource g_uptime_source = bootClockUptime;

int32_t currentSecond() { return static_cast<int32_t>(Timer::getUptimeSeconds()); }

}  // namespace

long Timer::s_firstTimeStamp = 0;
bool Timer::s_firstTimeStampTaken = false;

Timer::Timer() : m_expirationTime(0), m_isTimestampSet(false) {}

Timer::Timer(int length) : m_expirationTime(0), m_isTimestampSet(false) { setTimer(length); }

void Timer::setTimer(int length) {
    m_expirationTime = currentSecond() + length / 100;
    m_isTimestampSet = true;
}

void Timer::resetTimer() { m_isTimestampSet = false; }

bool Timer::isTimerSet() const { return m_isTimestampSet; }

bool Timer::hasTimerExpired() const {
    if (!m_isTimestampSet) return false;
    return currentSecond() >= m_expirationTime;
}

bool Timer::hasTimerExpired(const Timer& now) const {
    if (!m_isTimestampSet) return false;
    return now.m_expirationTime >= m_expirationTime;
}

int Timer::getMillisecondsUntilTimerExpires() const {
    if (!m_isTimestampSet) return 0;
    int64_t ms = (static_cast<int64_t>(m_expirationTime) - currentSecond()) * 1000;
    if (ms > INT_MAX) return INT_MAX;
    if (ms < INT_MIN) return INT_MIN;
    return static_cast<int>(ms);
}

void Timer::logTimer(FILE* out) const {
    if (!m_isTimestampSet)
        fputs("not set.", out);
    else
        fprintf(out, "expires in %d sec", getMillisecondsUntilTimerExpires() / 1000);
}

long Timer::getUptimeSeconds() { return g_uptime_source(); }

long Timer::getSecondsSinceInit() {
    long now = getUptimeSeconds();
    if (!s_firstTimeStampTaken) {
        s_firstTimeStamp = now;
        s_firstTimeStampTaken = true;
    }
    return now - s_firstTimeStamp;
}

std::string Timer::getLocalDatetimeString() {
    time_t now = time(nullptr);
    char buf[64];
    if (ctime_r(&now, buf) == nullptr) return "\n";
    return buf;
}

void Timer::setUptimeSource(UptimeSource source) { g_uptime_source = source ? source : bootClockUptime; }
