// Whole-second timer over the system uptime; lengths are in hundredths of a second.
#ifndef HS_TIMER_H
#define HS_TIMER_H

#include <cstdint>
#include <cstdio>
#include <string>

class Timer {
public:
    using UptimeSource = long (*)();

    Timer();
    explicit Timer(int length);
    ~Timer() {}

    void setTimer(int length);
    void resetTimer();
    bool isTimerSet() const;
    // The uptime second from which a set timer has expired.
    long expirationSecond() const { return m_expirationTime; }
    bool hasTimerExpired() const;
    bool hasTimerExpired(const Timer& now) const;
    int getMillisecondsUntilTimerExpires() const;
    void logTimer(FILE* out) const;

    static long getUptimeSeconds();
    static long getSecondsSinceInit();
    static std::string getLocalDatetimeString();

    // Test seam: where the uptime comes from (the boot clock, which is the uptime of sysinfo, by default); nullptr restores it.
    static void setUptimeSource(UptimeSource source);

private:
    int32_t m_expirationTime;
    bool m_isTimestampSet;

    static long s_firstTimeStamp;
    static bool s_firstTimeStampTaken;
};

#endif
