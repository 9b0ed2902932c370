#include "IoWatch.h"

#include <algorithm>

#include "hs_util.h"

IoWatch::IoWatch() : time_out(1000), pre_poll_time_out(1000), max_fd(0) {
    for (auto& entry : poll_fds) {
        entry.fd = -1;
        entry.events = 0;
        entry.revents = 0;
    }
    for (bool& b : buffered_input) b = false;
}

void IoWatch::setBufferedInput(int fd, bool buffered) {
    if (!inRange(fd) || buffered_input[fd] == buffered) return;
    buffered_input[fd] = buffered;
    if (buffered)
        buffered_fds.push_back(fd);
    else
        buffered_fds.erase(std::find(buffered_fds.begin(), buffered_fds.end(), fd));
}

void IoWatch::setTimeout(int ms) {
    if (ms >= 0) time_out = ms;
}

int IoWatch::highestRegisteredBelow(int fd) const {
    for (int i = fd - 1; i >= 0; --i)
        if (poll_fds[i].fd != -1) return i;
    return -1;
}

int IoWatch::setFdFlags(int fd, bool read, bool write) {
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
    }
    if (fd > max_fd) max_fd = fd;
    bool old_read = (entry.events & POLLIN) != 0;
    bool old_write = (entry.events & POLLOUT) != 0;
    if (old_read != read || old_write != write)
        __VTrace("IoWatch:setFdFlags fd[%d] %d,%d -> %d,%d", fd, old_read, old_write, read, write);
    entry.events = static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0));
    return fd;
}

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
        entry.events |= event;
    }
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
    if (entry.events & ~POLLOUT) {
        entry.events &= static_cast<short>(~POLLOUT);
    } else {
        entry.fd = -1;
        entry.events = 0;
        entry.revents = 0;
        setBufferedInput(fd, false);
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
        int lower = highestRegisteredBelow(fd);
        if (lower >= 0) max_fd = lower;
    }
    __VTrace("IoWatch::removeFd Removing fd %d from the IoWatch list.", fd);
    poll_fds[fd].fd = -1;
    poll_fds[fd].events = 0;
    poll_fds[fd].revents = 0;
    setBufferedInput(fd, false);
    return fd;
}

int IoWatch::doSelect() {
    pre_poll_time_out = time_out;
    // Frames already buffered must not wait for new bytes; a connection whose
    // reading is held does not count.
    bool serve_buffered = false;
    for (int b : buffered_fds) serve_buffered = serve_buffered || (poll_fds[b].events & POLLIN) != 0;
    int rc = poll(poll_fds, static_cast<nfds_t>(max_fd + 1), serve_buffered ? 0 : time_out);
    if (rc >= 0 && serve_buffered) {
        for (int b : buffered_fds) {
            if ((poll_fds[b].events & POLLIN) == 0) continue;
            if (poll_fds[b].revents == 0) ++rc;
            poll_fds[b].revents |= POLLIN;
        }
    }
    if (rc != 0) {
        for (int i = 0; i <= max_fd; ++i)
            if (poll_fds[i].revents != 0)
                __VDebug("IoWatch::doSelect: POLL_FDS(%d) events=0x%X, revents=0x%X", i,
                         static_cast<unsigned>(static_cast<unsigned short>(poll_fds[i].events)),
                         static_cast<unsigned>(static_cast<unsigned short>(poll_fds[i].revents)));
    }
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
