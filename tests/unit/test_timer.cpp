/*
 * Checks Timer against a clock that the tests move by hand: when a timer counts as expired, how
 * much time it reports as left, and how it is logged. Lengths go in as hundredths of a second, the
 * clock counts whole seconds, and the remaining time comes out in milliseconds. The tests create
 * the FakeClock before setting a timer, because the due time is fixed from the uptime at that
 * moment. The last test goes back to the system's uptime.
 */
#include <gtest/gtest.h>

#include <sys/sysinfo.h>

#include <cstdio>
#include <string>

#include "CaseName.h"
#include "FakeClock.h"
#include "TraceCapture.h"
#include "Timer.h"

namespace {

// Returns what logTimer writes, by way of an in-memory stream. The fclose has to come before buf
// is read, since it flushes the text into the buffer.
std::string logged(const Timer& t) {
    char buf[128] = {};
    FILE* mem = fmemopen(buf, sizeof buf, "w");
    t.logTimer(mem);
    fclose(mem);
    return buf;
}

}  // namespace

// 2000 hundredths are 20 s, so a timer set at 1000 is due at 1020. The due second itself counts as
// expired, and at 1025 the remaining time has gone negative, to -5000 ms.
TEST(Timer, WorkedExample) {
    FakeClock clock(1000);
    Timer t;
    t.setTimer(2000);
    EXPECT_EQ(t.getMillisecondsUntilTimerExpires(), 20000);
    clock.set(1019);
    EXPECT_FALSE(t.hasTimerExpired());
    clock.set(1020);
    EXPECT_TRUE(t.hasTimerExpired());
    EXPECT_EQ(t.getMillisecondsUntilTimerExpires(), 0);
    Timer now(0);
    EXPECT_TRUE(t.hasTimerExpired(now));
    clock.set(1025);
    EXPECT_EQ(t.getMillisecondsUntilTimerExpires(), -5000);
    EXPECT_EQ(logged(t), "expires in -5 sec");
}

struct Truncation {
    const char* name;
    int length;
    long due_after;  // seconds after setting at which it first counts as expired
};

class TimerTruncation : public ::testing::TestWithParam<Truncation> {};

TEST_P(TimerTruncation, LengthIsCutToWholeSeconds) {
    FakeClock clock(500);
    Timer t;
    t.setTimer(GetParam().length);
    // Starts one second before the setting time so that the row with length -100, due at -1, is
    // seen expired from the first step. Length 150 is cut to 1 s and length 99 to 0, which is due
    // at once.
    for (long s = -1; s <= 3; ++s) {
        clock.set(500 + s);
        EXPECT_EQ(t.hasTimerExpired(), s >= GetParam().due_after) << "at +" << s << "s";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, TimerTruncation,
                         ::testing::Values(Truncation{"UnderOneSecond", 99, 0}, Truncation{"OneSecond", 100, 1},
                                           Truncation{"OneAndAHalf", 150, 1}, Truncation{"Zero", 0, 0},
                                           Truncation{"MinusOneSecond", -100, -1}),
                         CaseName());

TEST(Timer, UnsetNeverExpires) {
    FakeClock clock(10);
    Timer t;
    EXPECT_FALSE(t.isTimerSet());
    clock.advance(1000000);
    EXPECT_FALSE(t.hasTimerExpired());
    Timer now(0);
    EXPECT_FALSE(t.hasTimerExpired(now));
    // An unset timer reports 0 ms like one that is just due, so the remaining time alone can't
    // tell the two apart.
    EXPECT_EQ(t.getMillisecondsUntilTimerExpires(), 0);
    EXPECT_EQ(logged(t), "not set.");

    t.setTimer(100);
    clock.advance(5);
    EXPECT_TRUE(t.hasTimerExpired());
    t.resetTimer();
    EXPECT_FALSE(t.hasTimerExpired());
}

TEST(Timer, NowIsOneValueForTheTurn) {
    FakeClock clock(100);
    // A timer of length 0 keeps the uptime of its creation, here 100, and serves as the fixed
    // "now" that other timers are compared with.
    Timer now(0);
    Timer t(500);  // due at 105
    clock.set(200);
    // The turn's "now" stays at 100 even though the uptime moved on.
    EXPECT_FALSE(t.hasTimerExpired(now));
    EXPECT_TRUE(t.hasTimerExpired());
}

TEST(Timer, MillisecondsSaturateInsteadOfOverflowing) {
    FakeClock clock(0);
    Timer t;
    t.setTimer(2000000000);  // 20000000 s ahead: 2e10 ms does not fit an int
    EXPECT_EQ(t.getMillisecondsUntilTimerExpires(), 2147483647);
    // At uptime 2000000000 a timer set 20000000 s into the past is overdue by 2e10 ms, which has
    // to stop at the smallest int.
    clock.set(2000000000L);
    Timer old;
    old.setTimer(-2000000000);
    EXPECT_EQ(old.getMillisecondsUntilTimerExpires(), -2147483647 - 1);
}

TEST(Timer, SecondsSinceInitCountFromTheFirstCall) {
    FakeClock clock(7000);
    long first = Timer::getSecondsSinceInit();
    clock.advance(42);
    // Checks the difference, so the test does not depend on the value the first call returns.
    EXPECT_EQ(Timer::getSecondsSinceInit() - first, 42);
    std::string when = Timer::getLocalDatetimeString();
    ASSERT_FALSE(when.empty());
    EXPECT_EQ(when.back(), '\n');
}

// The product's clock is the uptime of sysinfo, whole seconds rounded up.
TEST(Timer, UptimeIsTheSystemUptime) {
    Timer::setUptimeSource(nullptr);
    // The uptime may tick between two calls, so the value is held between a reading before and one
    // after it instead of being compared for equality.
    for (int i = 0; i < 100; ++i) {
        struct sysinfo before, after;
        ASSERT_EQ(0, sysinfo(&before));
        long ours = Timer::getUptimeSeconds();
        ASSERT_EQ(0, sysinfo(&after));
        EXPECT_GE(ours, before.uptime);
        EXPECT_LE(ours, after.uptime);
    }
}
