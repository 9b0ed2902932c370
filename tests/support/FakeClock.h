// A settable uptime for Timer, so tests advance time instead of sleeping.
#ifndef TESTS_FAKE_CLOCK_H
#define TESTS_FAKE_CLOCK_H

#include "Timer.h"

class FakeClock {
public:
    explicit FakeClock(long start = 1000) {
        s_now = start;
        Timer::setUptimeSource(&FakeClock::now);
    }
    ~FakeClock() { Timer::setUptimeSource(nullptr); }
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    void set(long second) { s_now = second; }
    void advance(long seconds) { s_now += seconds; }
    static long now() { return s_now; }

private:
    static inline long s_now = 0;
};

#endif
