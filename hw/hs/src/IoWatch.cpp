/*
 * Offers a poll-style table of descriptors on top of a Linux epoll set. Registration calls change
 * poll_fds and then arm or disarm the kernel entry; doSelect waits, copies the reports into
 * revents, and the query methods read them until the next turn clears them. Kernel entries carry a
 * generation number, which lets doSelect tell a late report from a current one. Descriptors that
 * epoll refuses, and input already held in a buffer, are added to the results by hand.
 */
#include "IoWatch.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "hs_util.h"

namespace {

// The poll and epoll bits share their values on this platform; the kernel
// set is asked for exactly what the entry asks poll for.
constexpr short REPORTED = POLLIN | POLLPRI | POLLOUT | POLLERR | POLLHUP;

// The generation fills the high half and the descriptor the low half: fd 5 in generation 2 gives
// 0x0000000200000005. doSelect splits the value again the same way.
uint64_t tag(int fd, uint32_t generation) { return (static_cast<uint64_t>(generation) << 32) | static_cast<uint32_t>(fd); }

}  // namespace

// A failed epoll_create1 does not stop construction. Its errno is kept in create_errno, and
// doSelect returns it on later waits.
IoWatch::IoWatch()
    : time_out(1000),
      pre_poll_time_out(1000),
      max_fd(0),
      epoll_fd(epoll_create1(EPOLL_CLOEXEC)),
      create_errno(epoll_fd < 0 ? errno : 0),
      pending_errno(0),
      events(new epoll_event[MAX_FDS]) {
    for (auto& entry : poll_fds) {
        entry.fd = -1;
        entry.events = 0;
        entry.revents = 0;
    }
    for (bool& b : buffered_input) b = false;
}

IoWatch::~IoWatch() {
    if (epoll_fd >= 0) close(epoll_fd);
}

void IoWatch::setBufferedInput(int fd, bool buffered) {
    // Leaving when nothing changes keeps a descriptor in buffered_fds at most once, and guarantees
    // that the find before the erase below hits an element.
    if (!inRange(fd) || buffered_input[fd] == buffered) return;
    buffered_input[fd] = buffered;
    if (buffered)
        buffered_fds.push_back(fd);
    else
        buffered_fds.erase(std::find(buffered_fds.begin(), buffered_fds.end(), fd));
}

void IoWatch::setEmulated(int fd, bool emulated) {
    auto at = std::find(emulated_fds.begin(), emulated_fds.end(), fd);
    if (emulated && at == emulated_fds.end()) emulated_fds.push_back(fd);
    if (!emulated && at != emulated_fds.end()) emulated_fds.erase(at);
}

// Brings the kernel set in step with the entry. A re-arm gives the number a
// new generation even when the kernel still holds it, so reports of what the
// number was before are known as stale.
void IoWatch::arm(int fd, bool rearm) {
    KernelEntry& k = kernel[fd];
    short wanted = poll_fds[fd].events;
    // An unchanged event mask needs no system call, which makes repeated changeFdFlags calls
    // cheap.
    if (!rearm && k.state == ARMED && k.armed_events == wanted) return;
    if (epoll_fd < 0) return;
    struct epoll_event ev = {};
    ev.events = static_cast<uint32_t>(static_cast<unsigned short>(wanted));
    int rc;
    if (rearm || k.state != ARMED) {
        ++k.generation;
        ev.data.u64 = tag(fd, k.generation);
        rc = epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev);
        // EEXIST means the kernel still holds this number for the same open file. MOD then
        // replaces the old tag, so reports from here on carry the new generation.
        if (rc < 0 && errno == EEXIST) rc = epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &ev);
    } else {
        ev.data.u64 = tag(fd, k.generation);
        rc = epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &ev);
        if (rc < 0 && errno == ENOENT) {  // closed and opened again behind the table's back
            ev.data.u64 = tag(fd, ++k.generation);
            rc = epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev);
        }
    }
    if (rc == 0) {
        k.state = ARMED;
        k.armed_events = wanted;
        setEmulated(fd, false);
        return;
    }
    int err = errno;
    k.armed_events = wanted;
    // Nothing is open under this number. It goes on the emulated list, and doSelect reports
    // POLLNVAL for it as poll would.
    if (err == EBADF) {
        k.state = NOT_OPEN;
        setEmulated(fd, true);
    } else if (err == EPERM) {
        // EPERM comes from files epoll cannot watch, such as regular files. Poll calls those ready
        // at once, so doSelect echoes the requested read and write bits.
        k.state = ALWAYS_READY;
        setEmulated(fd, true);
    } else {
        // Out of kernel memory or watches: the next wait fails as poll would.
        k.state = NOT_ARMED;
        setEmulated(fd, false);
        pending_errno = err;
    }
}

void IoWatch::disarm(int fd) {
    KernelEntry& k = kernel[fd];
    // The result is ignored, since a descriptor closed earlier may already have left the set. The
    // entry is marked NOT_ARMED either way.
    if (k.state == ARMED && epoll_fd >= 0) epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    if (k.state == NOT_OPEN || k.state == ALWAYS_READY) setEmulated(fd, false);
    k.state = NOT_ARMED;
    k.armed_events = 0;
}

// A report of an arming that is gone can only come from a descriptor closed
// while still watched whose file lives on elsewhere; it cannot be taken out
// by number, so the kernel set is made anew from the table.
void IoWatch::rebuildKernelSet() {
    __VWarning("IoWatch::doSelect: a descriptor was closed while still watched, rebuilding the watch set");
    if (epoll_fd >= 0) close(epoll_fd);
    epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd < 0) {
        create_errno = errno;
        return;
    }
    // The loop below arms each registered descriptor afresh, and arm puts back those that still
    // need emulation.
    emulated_fds.clear();
    for (int fd = 0; fd <= max_fd; ++fd) {
        kernel[fd].state = NOT_ARMED;
        if (poll_fds[fd].fd == fd) arm(fd, true);
    }
}

void IoWatch::setTimeout(int ms) {
    if (ms >= 0) time_out = ms;
}

int IoWatch::highestRegisteredBelow(int fd) const {
    for (int i = fd - 1; i >= 0; --i)
        if (poll_fds[i].fd != -1) return i;
    return -1;
}

int IoWatch::storeFlags(int fd, bool read, bool write, bool rearm) {
    if (!inRange(fd)) {
        __VWarning("IoWatch::addReadFd() _fd = %d out of range MAX_FDS = %d", fd, MAX_FDS);
        return -1;
    }
    pollfd& entry = poll_fds[fd];
    if (entry.fd != fd) {
        __VTrace("IoWatch:setFdFlags: Adding fd %d to the IoWatch list.", fd);
        entry.fd = fd;
        entry.events = 0;
        entry.revents = 0;
        setBufferedInput(fd, false);
        // A number new to the table must get a new generation, even when the caller came through
        // changeFdFlags.
        rearm = true;
    }
    if (fd > max_fd) max_fd = fd;
    bool old_read = (entry.events & POLLIN) != 0;
    bool old_write = (entry.events & POLLOUT) != 0;
    if (old_read != read || old_write != write)
        __VTrace("IoWatch:setFdFlags fd[%d] %d,%d -> %d,%d", fd, old_read, old_write, read, write);
    entry.events = static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0));
    arm(fd, rearm);
    return fd;
}

// Forces a re-arm, so it also suits a number that was closed and reopened with the same flags.
// changeFdFlags below trusts the kernel entry when the flags are equal.
int IoWatch::setFdFlags(int fd, bool read, bool write) { return storeFlags(fd, read, write, true); }

int IoWatch::changeFdFlags(int fd, bool read, bool write) { return storeFlags(fd, read, write, false); }

int IoWatch::addEvent(int fd, short event, const char* operation, const char* set) {
    if (!inRange(fd)) {
        hs_trace("KZTVIOWF: %s() _fd = %d out of range MAX_FDS = %d", operation, fd, MAX_FDS);
        return -1;
    }
    hs_trace("KZTVIOWD: Adding fd %d to the %s.", fd, set);
    if (fd > max_fd) max_fd = fd;
    pollfd& entry = poll_fds[fd];
    if (entry.fd == -1) {
        entry.fd = fd;
        entry.events = event;
        entry.revents = 0;
    } else {
        // Adds to the events already asked for, where storeFlags replaces them: POLLIN followed by
        // addWriteFd gives POLLIN | POLLOUT.
        entry.events |= event;
    }
    arm(fd, true);
    return fd;
}

int IoWatch::addReadFd(int fd) { return addEvent(fd, POLLIN, "addReadFd", "read_set"); }

int IoWatch::addWriteFd(int fd) { return addEvent(fd, POLLOUT, "addWriteFd", "write_set"); }

int IoWatch::removeWriteFd(int fd) {
    if (!inRange(fd)) {
        hs_trace("KZTVIOWF: removeWriteFd() _fd = %d out of range MAX_FDS = %d", fd, MAX_FDS);
        return -1;
    }
    pollfd& entry = poll_fds[fd];
    if (entry.fd == -1) {
        hs_trace("KZTVIOWF: removeWriteFd() _fd = %d is not set.", fd);
        return -1;
    }
    hs_trace("KZTVIOWF: removeWriteFd() max_fd = %d", max_fd);
    // While another event is still wanted the descriptor stays registered. Otherwise the entry is
    // freed along with its buffered mark and kernel watch.
    if (entry.events & ~POLLOUT) {
        entry.events &= static_cast<short>(~POLLOUT);
        arm(fd, false);
    } else {
        entry.fd = -1;
        entry.events = 0;
        entry.revents = 0;
        setBufferedInput(fd, false);
        disarm(fd);
        if (fd == max_fd) {
            int lower = highestRegisteredBelow(fd);
            max_fd = lower >= 0 ? lower : 0;
        }
    }
    hs_trace("KZTVIOWF: removeWriteFd() max_fd = %d", max_fd);
    hs_trace("KZTVIOWD: Removing fd %d from the write_set.", fd);
    return fd;
}

int IoWatch::removeFd(int fd) {
    if (!inRange(fd)) {
        __VWarning("IoWatch::removeFd() _fd(%d) out of range MAX_FDS = %d", fd, MAX_FDS);
        return -1;
    }
    if (fd == max_fd) {
        // max_fd bounds the scan in rebuildKernelSet, so it falls to the next registered number
        // when the highest one leaves.
        int lower = highestRegisteredBelow(fd);
        if (lower >= 0) max_fd = lower;
    }
    __VTrace("IoWatch::removeFd Removing fd %d from the IoWatch list.", fd);
    poll_fds[fd].fd = -1;
    poll_fds[fd].events = 0;
    poll_fds[fd].revents = 0;
    setBufferedInput(fd, false);
    disarm(fd);
    return fd;
}

int IoWatch::doSelect() {
    pre_poll_time_out = time_out;
    // Poll leaves no returned events from the turn before; neither does this.
    for (int fd : ready_fds) poll_fds[fd].revents = 0;
    ready_fds.clear();
    // A missing epoll set fails this and later waits alike, while an arming error is reported once
    // and then cleared.
    if (epoll_fd < 0 || pending_errno != 0) {
        errno = epoll_fd < 0 ? create_errno : pending_errno;
        pending_errno = 0;
        return -1;
    }
    // Frames already buffered must not wait for new bytes; a connection whose
    // reading is held does not count.
    bool serve_buffered = false;
    for (int b : buffered_fds) serve_buffered = serve_buffered || (poll_fds[b].events & POLLIN) != 0;
    // Buffered or emulated input is ready now, so the kernel is only polled with a zero timeout.
    // Its own reports are still collected in the same turn.
    bool immediate = serve_buffered || !emulated_fds.empty();
    int n = epoll_wait(epoll_fd, events.get(), MAX_FDS, immediate ? 0 : time_out);
    if (n < 0) return -1;
    bool stale = false;
    for (int i = 0; i < n; ++i) {
        int fd = static_cast<int>(static_cast<uint32_t>(events[i].data.u64));
        uint32_t generation = static_cast<uint32_t>(events[i].data.u64 >> 32);
        // A report counts only if the number is registered, armed and of the current generation.
        // Anything else belongs to an earlier use of the number and calls for a rebuild.
        if (!inRange(fd) || poll_fds[fd].fd != fd || kernel[fd].state != ARMED || kernel[fd].generation != generation) {
            stale = true;
            continue;
        }
        short returned = static_cast<short>(events[i].events & static_cast<uint32_t>(REPORTED));
        if (returned == 0) continue;
        poll_fds[fd].revents = returned;
        ready_fds.push_back(fd);
    }
    for (int fd : emulated_fds) {
        short returned = kernel[fd].state == NOT_OPEN ? static_cast<short>(POLLNVAL)
                                                       : static_cast<short>(poll_fds[fd].events & (POLLIN | POLLOUT));
        if (returned == 0) continue;
        poll_fds[fd].revents = returned;
        ready_fds.push_back(fd);
    }
    if (serve_buffered) {
        for (int b : buffered_fds) {
            if ((poll_fds[b].events & POLLIN) == 0) continue;
            // A descriptor the kernel already reported is in ready_fds. Testing revents before
            // POLLIN is added keeps it from being counted twice.
            if (poll_fds[b].revents == 0) ready_fds.push_back(b);
            poll_fds[b].revents |= POLLIN;
        }
    }
    // The rebuild waits until the results are gathered, because it empties and refills
    // emulated_fds, which the loop above walks.
    if (stale) rebuildKernelSet();
    std::sort(ready_fds.begin(), ready_fds.end());
    int rc = static_cast<int>(ready_fds.size());
    for (int fd : ready_fds)
        __VDebug("IoWatch::doSelect: POLL_FDS(%d) events=0x%X, revents=0x%X", fd,
                 static_cast<unsigned>(static_cast<unsigned short>(poll_fds[fd].events)),
                 static_cast<unsigned>(static_cast<unsigned short>(poll_fds[fd].revents)));
    return rc;
}

bool IoWatch::isReadFdSet(int fd) const {
    if (!inRange(fd)) {
        __VWarning("IoWatch:isReadFdSet() _fd = %d out of range MAX_FDS = %d", fd, MAX_FDS);
        return false;
    }
    return (poll_fds[fd].revents & POLLIN) != 0;
}

bool IoWatch::isWriteFdSet(int fd) const {
    if (!inRange(fd)) {
        __VWarning("IoWatch::isReadFdSet() _fd = %d out of range MAX_FDS = %d", fd, MAX_FDS);
        return false;
    }
    return (poll_fds[fd].revents & POLLOUT) != 0;
}

bool IoWatch::isErrorSet(int fd) const {
    if (!inRange(fd)) {
        __VWarning("IOWatch:isErrorSet() _fd = %d out of range MAX_FDS = %d", fd, MAX_FDS);
        return false;
    }
    // POLLIN, POLLPRI and POLLOUT are 1, 2 and 4 and sum to 7, so a larger value holds an error,
    // hangup or invalid bit. POLLIN with POLLHUP is 0x11, or 17, and counts as an error even
    // though data can be read.
    if (static_cast<short>(poll_fds[fd].revents) > 7) {
        __VErrorExternal("IOWatch:isErrorSet() poll_fd[_%d].revents=0x%x", fd,
                         static_cast<unsigned>(static_cast<unsigned short>(poll_fds[fd].revents)));
        return true;
    }
    return false;
}

void IoWatch::clearFdReturnEvents(int fd) {
    if (inRange(fd)) poll_fds[fd].revents = 0;
}

short IoWatch::requestedEvents(int fd) const { return inRange(fd) ? poll_fds[fd].events : 0; }

bool IoWatch::isRegistered(int fd) const { return inRange(fd) && poll_fds[fd].fd == fd; }
