#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "IoWatch.h"
#include "TraceCapture.h"

TEST(IoWatch, SetFdFlagsSetsExactlyWhatIsAsked) {
    TraceCapture trace;
    IoWatch w;
    EXPECT_EQ(w.getTimeout(), 1000);
    EXPECT_EQ(w.setFdFlags(5, true, true), 5);
    EXPECT_EQ(w.requestedEvents(5), POLLIN | POLLOUT);
    EXPECT_EQ(w.setFdFlags(5, false, true), 5);
    EXPECT_EQ(w.requestedEvents(5), POLLOUT);
    EXPECT_EQ(w.setFdFlags(5, false, false), 5);
    EXPECT_EQ(w.requestedEvents(5), 0);
    EXPECT_TRUE(w.isRegistered(5));  // kept, polled for errors only
    EXPECT_EQ(w.getMaxFd(), 5);
    EXPECT_TRUE(trace.contains("   : IoWatch:setFdFlags: Adding fd 5 to the IoWatch list."));
    EXPECT_TRUE(trace.contains("   : IoWatch:setFdFlags fd[5] 0,0 -> 1,1"));
    EXPECT_TRUE(trace.contains("   : IoWatch:setFdFlags fd[5] 1,1 -> 0,1"));
}

TEST(IoWatch, OutOfRangeDescriptorsAreRefused) {
    TraceCapture trace;
    IoWatch w;
    w.setFdFlags(3, true, false);
    for (int fd : {MAX_FDS, -1}) {
        EXPECT_EQ(w.setFdFlags(fd, true, false), -1);
        EXPECT_EQ(w.addReadFd(fd), -1);
        EXPECT_EQ(w.addWriteFd(fd), -1);
        EXPECT_EQ(w.removeWriteFd(fd), -1);
        EXPECT_EQ(w.removeFd(fd), -1);
        EXPECT_FALSE(w.isReadFdSet(fd));
        EXPECT_FALSE(w.isWriteFdSet(fd));
        EXPECT_FALSE(w.isErrorSet(fd));
    }
    EXPECT_EQ(w.getMaxFd(), 3);
    EXPECT_TRUE(trace.contains("WARNING: IoWatch::addReadFd() _fd = 8192 out of range MAX_FDS = 8192"));
    EXPECT_TRUE(trace.contains("KZTVIOWF: addWriteFd() _fd = -1 out of range MAX_FDS = 8192"));
    EXPECT_EQ(w.setFdFlags(MAX_FDS - 1, true, false), MAX_FDS - 1);
}

TEST(IoWatch, RemoveWriteFdKeepsReadInterest) {
    TraceCapture trace;
    IoWatch w;
    w.setFdFlags(4, true, true);
    EXPECT_EQ(w.removeWriteFd(4), 4);
    EXPECT_TRUE(w.isRegistered(4));
    EXPECT_EQ(w.requestedEvents(4), POLLIN);

    w.addWriteFd(6);
    EXPECT_EQ(w.removeWriteFd(6), 6);
    EXPECT_FALSE(w.isRegistered(6));
    EXPECT_EQ(w.getMaxFd(), 4);  // highest lower descriptor still registered

    EXPECT_EQ(w.removeWriteFd(6), -1);
    EXPECT_TRUE(trace.contains("KZTVIOWF: removeWriteFd() _fd = 6 is not set."));
    EXPECT_TRUE(trace.contains("KZTVIOWD: Removing fd 6 from the write_set."));
}

TEST(IoWatch, MaxFdRulesOfTheTwoRemovals) {
    TraceCapture trace;
    {
        IoWatch w;
        w.addWriteFd(9);
        w.removeWriteFd(9);
        EXPECT_EQ(w.getMaxFd(), 0);  // nothing left: drops to 0
    }
    {
        IoWatch w;
        w.addReadFd(9);
        w.removeFd(9);
        EXPECT_EQ(w.getMaxFd(), 9);  // nothing left: stays
        w.addReadFd(2);
        w.addReadFd(11);
        w.removeFd(11);
        EXPECT_EQ(w.getMaxFd(), 2);
    }
}

TEST(IoWatch, AddReadThenWriteAccumulates) {
    TraceCapture trace;
    IoWatch w;
    w.addReadFd(7);
    w.addWriteFd(7);
    EXPECT_EQ(w.requestedEvents(7), POLLIN | POLLOUT);
    EXPECT_TRUE(trace.contains("KZTVIOWD: Adding fd 7 to the read_set."));
    EXPECT_TRUE(trace.contains("KZTVIOWD: Adding fd 7 to the write_set."));
}

TEST(IoWatch, PollReportsReadinessAndErrors) {
    TraceCapture trace;
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    IoWatch w;
    w.setTimeout(0);
    w.setFdFlags(pair[0], true, true);
    ASSERT_EQ(write(pair[1], "x", 1), 1);
    ASSERT_EQ(w.doSelect(), 1);
    EXPECT_EQ(w.getPrePollTimeout(), 0);
    EXPECT_TRUE(w.isReadFdSet(pair[0]));
    EXPECT_TRUE(w.isWriteFdSet(pair[0]));
    EXPECT_FALSE(w.isErrorSet(pair[0]));

    // The far end goes away with data still unread: POLLIN and POLLHUP together count as an error.
    close(pair[1]);
    ASSERT_EQ(w.doSelect(), 1);
    EXPECT_TRUE(w.isReadFdSet(pair[0]));
    EXPECT_TRUE(w.isErrorSet(pair[0]));
    w.clearFdReturnEvents(pair[0]);
    EXPECT_FALSE(w.isReadFdSet(pair[0]));

    // A closed descriptor still registered comes back as POLLNVAL.
    int stale = pair[0];
    close(stale);
    ASSERT_EQ(w.doSelect(), 1);
    EXPECT_TRUE(w.isErrorSet(stale));
    EXPECT_TRUE(trace.contains("ERROR(EXT): IOWatch:isErrorSet() poll_fd[_"));
}

TEST(IoWatch, NegativeTimeoutIsIgnored) {
    IoWatch w;
    w.setTimeout(2000);
    w.setTimeout(-5);
    EXPECT_EQ(w.getTimeout(), 2000);
}
