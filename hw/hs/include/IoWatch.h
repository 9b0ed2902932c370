// The readiness set of the main loop: one poll entry per descriptor, indexed by it.
#ifndef HS_IOWATCH_H
#define HS_IOWATCH_H

#include <poll.h>

#include <vector>

constexpr int MAX_FDS = 8192;

class IoWatch {
public:
    IoWatch();

    void setTimeout(int ms);
    int getTimeout() const { return time_out; }
    int getPrePollTimeout() const { return pre_poll_time_out; }
    int getMaxFd() const { return max_fd; }

    int setFdFlags(int fd, bool read, bool write);
    int addReadFd(int fd);
    int addWriteFd(int fd);
    int removeWriteFd(int fd);
    int removeFd(int fd);
    // A descriptor whose connection holds whole frames it has not served yet:
    // the next poll does not wait and reports it readable while its read
    // interest is set.
    void setBufferedInput(int fd, bool buffered);
    bool hasBufferedInput(int fd) const { return inRange(fd) && buffered_input[fd]; }
    int doSelect();
    bool isReadFdSet(int fd) const;
    bool isWriteFdSet(int fd) const;
    bool isErrorSet(int fd) const;
    void clearFdReturnEvents(int fd);

    // The requested events of fd (0 when free or out of range); for dumps and tests.
    short requestedEvents(int fd) const;
    bool isRegistered(int fd) const;

private:
    static bool inRange(int fd) { return fd >= 0 && fd < MAX_FDS; }
    int highestRegisteredBelow(int fd) const;
    int addEvent(int fd, short event, const char* operation, const char* set);

    int time_out;
    int pre_poll_time_out;
    struct pollfd poll_fds[MAX_FDS];
    int max_fd;
    bool buffered_input[MAX_FDS];
    std::vector<int> buffered_fds;
};

#endif
