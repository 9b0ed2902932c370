/*
 * Checks IoWatch from two sides. The first tests use descriptor numbers they never open and look
 * at the bookkeeping: requested events, registration, the highest descriptor and the trace text.
 * The later ones mostly watch real socket pairs, call doSelect and compare the returned events
 * with literal values and with what pollSays gets from poll for the same request. A Pair supplies
 * the sockets, with one end watched and the other used to send a byte or hang up.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <vector>

#include "IoWatch.h"
#include "TraceCapture.h"

TEST(IoWatch, SetFdFlagsSetsExactlyWhatIsAsked) {
    TraceCapture trace;
    IoWatch w;
    EXPECT_EQ(w.getTimeout(), 1000);
    // The flags are read, then write. A call replaces both instead of adding to them, so 1,1
    // followed by false,true leaves POLLOUT alone.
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
    // A valid descriptor goes in first, so the getMaxFd check after the loop can show that the
    // refused calls did not disturb it.
    w.setFdFlags(3, true, false);
    // Both ends of the range: MAX_FDS is 8192 and is itself refused, as is -1.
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
    // 8191 is the last number accepted. It comes after the getMaxFd check because registering it
    // would raise the maximum.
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
    // Write was the sole interest of 6, so taking it away unregisters the descriptor, while 4
    // above stayed for its read interest.
    EXPECT_EQ(w.removeWriteFd(6), 6);
    EXPECT_FALSE(w.isRegistered(6));
    EXPECT_EQ(w.getMaxFd(), 4);  // highest lower descriptor still registered

    // A second removal finds no write interest and answers -1, the same value as for a number out
    // of range.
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
        // The maximum is still 9 here although 9 is no longer registered. Adding 11 raises it, and
        // removing 11 must pass over the stale 9 and settle on 2.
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
    // Unlike setFdFlags, the add calls leave the other interest in place.
    w.addWriteFd(7);
    EXPECT_EQ(w.requestedEvents(7), POLLIN | POLLOUT);
    EXPECT_TRUE(trace.contains("KZTVIOWD: Adding fd 7 to the read_set."));
    EXPECT_TRUE(trace.contains("KZTVIOWD: Adding fd 7 to the write_set."));
}

namespace {

// What poll itself returns for fd asked for events.
short pollSays(int fd, short events) {
    struct pollfd p = {fd, events, 0};
    // A closed number is no failure of poll itself: it returns 1 and puts POLLNVAL in revents, so
    // the result is still 0 or more.
    EXPECT_GE(poll(&p, 1, 0), 0);
    return p.revents;
}

// Owns both ends of a socket pair and closes them at the end of its scope; -1 marks an end that is
// already given up. Cases take it by reference, since a copy would close the same numbers twice.
struct Pair {
    int near_fd = -1;
    int far_fd = -1;
    Pair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        near_fd = fds[0];
        far_fd = fds[1];
    }
    ~Pair() {
        if (near_fd >= 0) close(near_fd);
        if (far_fd >= 0) close(far_fd);
    }
    void send() const { EXPECT_EQ(write(far_fd, "x", 1), 1); }
    void hangUp() {
        close(far_fd);
        // Without the reset the destructor would close the number again, perhaps after something
        // else had been given it.
        far_fd = -1;
    }
};

}  // namespace

// Each case leaves one descriptor in the set; the events returned for it are
// the literal ones and the ones poll gives for the same request.
TEST(IoWatch, ReturnedEventsAreThosePollGives) {
    struct Case {
        const char* name;
        std::function<int(IoWatch&, Pair&, Pair&)> arrange;  // the descriptor to look at
        short want;
        bool error;
    };
    const Case cases[] = {
        {"readable and writable", [](IoWatch& w, Pair& p, Pair&) { w.setFdFlags(p.near_fd, true, true); p.send(); return p.near_fd; },
         POLLIN | POLLOUT, false},
        {"changed to write only", [](IoWatch& w, Pair& p, Pair&) { w.setFdFlags(p.near_fd, true, false); p.send();
             // The byte sent is still unread, but read interest was replaced, so POLLIN must not
             // show up.
             w.changeFdFlags(p.near_fd, false, true); return p.near_fd; }, POLLOUT, false},
        {"write taken away", [](IoWatch& w, Pair& p, Pair&) { w.setFdFlags(p.near_fd, true, true);
             // Read interest remains, yet nothing was sent, so there is nothing to report.
             w.removeWriteFd(p.near_fd); return p.near_fd; }, 0, false},
        {"read added to write", [](IoWatch& w, Pair& p, Pair&) { w.addWriteFd(p.near_fd); w.addReadFd(p.near_fd); p.send();
             return p.near_fd; }, POLLIN | POLLOUT, false},
        {"removed while readable", [](IoWatch& w, Pair& p, Pair&) { w.setFdFlags(p.near_fd, true, true); p.send();
             w.removeFd(p.near_fd); return p.near_fd; }, 0, false},
        {"errors only, far end gone", [](IoWatch& w, Pair& p, Pair&) { w.setFdFlags(p.near_fd, false, false); p.send();
             // POLLHUP is delivered without being requested. The unread byte is not reported,
             // because POLLIN was not asked for.
             p.hangUp(); return p.near_fd; }, POLLHUP, true},
        {"hang-up with input", [](IoWatch& w, Pair& p, Pair&) { w.setFdFlags(p.near_fd, true, false); p.send(); p.hangUp();
             // The byte was sent before the far end closed, so input and hang-up are reported
             // together.
             return p.near_fd; }, POLLIN | POLLHUP, true},
        {"number that is not open", [](IoWatch& w, Pair&, Pair&) { int fd = socket(AF_UNIX, SOCK_STREAM, 0); close(fd); w.setFdFlags(fd, true, false);
             return fd; }, POLLNVAL, true},
        {"number reused after close", [](IoWatch& w, Pair& p, Pair& q) {
             w.setFdFlags(p.near_fd, true, false);
             int number = p.near_fd;
             close(number);  // without removeFd: a fault of the owner
             // Sent on the second pair so that the socket about to take over the number has input;
             // the first pair stays silent.
             q.send();
             EXPECT_EQ(dup2(q.near_fd, number), number);  // a new socket at the number
             w.setFdFlags(number, true, false);
             return number; }, POLLIN, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceCapture trace;
        IoWatch w;
        // With a zero timeout the cases that expect no event return at once instead of waiting out
        // the default of 1000.
        w.setTimeout(0);
        Pair p, q;
        int fd = c.arrange(w, p, q);
        int rc = w.doSelect();
        // The result counts descriptors with events, and at most one is registered here, whatever
        // number of event bits it has.
        EXPECT_EQ(rc, c.want != 0 ? 1 : 0);
        EXPECT_EQ(w.returnedEvents(fd), c.want);
        if (w.isRegistered(fd)) {
            EXPECT_EQ(pollSays(fd, w.requestedEvents(fd)), c.want);
        }
        EXPECT_EQ(w.isReadFdSet(fd), (c.want & POLLIN) != 0);
        EXPECT_EQ(w.isWriteFdSet(fd), (c.want & POLLOUT) != 0);
        EXPECT_EQ(w.isErrorSet(fd), c.error);
        // This clears the returned events but not the registration, which is why the next doSelect
        // reports the same result again. No case reads the byte it sent.
        w.clearFdReturnEvents(fd);
        EXPECT_FALSE(w.isReadFdSet(fd));
        EXPECT_EQ(w.doSelect(), rc) << "level-triggered: the same again";
    }
}

// A watched descriptor closed while its file lives on elsewhere: its reports
// must not pass for a new socket that is given its number.
TEST(IoWatch, AStaleArmingDoesNotReportForTheNewOwnerOfTheNumber) {
    TraceCapture trace;
    IoWatch w;
    w.setTimeout(0);
    Pair old_pair;
    int number = old_pair.near_fd;
    // The copy keeps the underlying file open after the number is closed, so the old watch does
    // not vanish with the close.
    int keeps_file = dup(number);
    w.setFdFlags(number, true, false);
    close(number);  // without removeFd; the kernel still watches the file through the copy
    // Keeps the destructor of old_pair from closing the number, which belongs to the new socket by
    // then.
    old_pair.near_fd = -1;
    // Makes the old file readable, so the leftover watch has something to report under the reused
    // number.
    old_pair.send();
    Pair fresh;
    // dup2 also returns the number when the new pair already received it from socketpair; it then
    // changes nothing.
    ASSERT_EQ(dup2(fresh.near_fd, number), number);
    w.setFdFlags(number, true, false);
    // The fresh socket has no input yet, so any event counted here could come only from the old
    // file.
    EXPECT_EQ(w.doSelect(), 0);
    EXPECT_FALSE(w.isReadFdSet(number));
    EXPECT_EQ(pollSays(number, POLLIN), 0);
    EXPECT_TRUE(trace.contains("IoWatch::doSelect: a descriptor was closed while still watched"));
    EXPECT_EQ(w.doSelect(), 0) << "the stale arming is gone";
    // A real event on the new socket must still get through once the leftover watch has been
    // dropped.
    fresh.send();
    EXPECT_EQ(w.doSelect(), 1);
    EXPECT_TRUE(w.isReadFdSet(number));
    close(number);
    close(keeps_file);
}

TEST(IoWatch, NegativeTimeoutIsIgnored) {
    IoWatch w;
    w.setTimeout(2000);
    w.setTimeout(-5);
    EXPECT_EQ(w.getTimeout(), 2000);
}
