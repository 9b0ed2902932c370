// The readiness set of the main loop: one entry per descriptor, indexed by it.
// The table is the truth every query reads; a level-triggered kernel set kept
// in step with it does the waiting, so a wait costs what is ready.
#ifndef HS_IOWATCH_H
#define HS_IOWATCH_H

#include <poll.h>

#include <cstdint>
#include <memory>
#include <vector>

struct epoll_event;

constexpr int MAX_FDS = 8192;

class IoWatch {
public:
    IoWatch();
    ~IoWatch();
    IoWatch(const IoWatch&) = delete;
    IoWatch& operator=(const IoWatch&) = delete;

    void setTimeout(int ms);
    int getTimeout() const { return time_out; }
    int getPrePollTimeout() const { return pre_poll_time_out; }
    int getMaxFd() const { return max_fd; }

    // A registration: the number is armed afresh in the kernel set, so a
    // socket that took the number of one closed without removeFd is watched.
    int setFdFlags(int fd, bool read, bool write);
    // The same table change and traces for an owner updating the interest of
    // a descriptor it registered: the kernel set is touched only on a change.
    int changeFdFlags(int fd, bool read, bool write);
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
    // The descriptors the last doSelect returned events for, ascending; an
    // entry cleared or removed since may be among them.
    const std::vector<int>& readyFds() const { return ready_fds; }

    // The requested events of fd (0 when free or out of range); for dumps and tests.
    short requestedEvents(int fd) const;
    // The returned events of fd, without the error trace of isErrorSet.
    short returnedEvents(int fd) const { return inRange(fd) ? poll_fds[fd].revents : 0; }
    bool isRegistered(int fd) const;

private:
    // Where an entry stands in the kernel set. A descriptor the kernel refuses
    // gets what poll would return for it: POLLNVAL when it is not open, its
    // requested events when it cannot wait (a regular file).
    enum KernelState : uint8_t {
        NOT_ARMED,    // not in the kernel set
        ARMED,        // in the kernel set with `armed_events`
        NOT_OPEN,     // refused as closed: POLLNVAL every turn
        ALWAYS_READY  // refused as unwaitable: always ready for what it asks
    };
    struct KernelEntry {
        uint32_t generation = 0;  // tags the kernel's reports; a report of an old arming is stale
        short armed_events = 0;
        KernelState state = NOT_ARMED;
    };

    static bool inRange(int fd) { return fd >= 0 && fd < MAX_FDS; }
    int highestRegisteredBelow(int fd) const;
    int addEvent(int fd, short event, const char* operation, const char* set);
    int storeFlags(int fd, bool read, bool write, bool rearm);
    void arm(int fd, bool rearm);
    void disarm(int fd);
    void setEmulated(int fd, bool emulated);
    void rebuildKernelSet();

    int time_out;
    int pre_poll_time_out;
    struct pollfd poll_fds[MAX_FDS];
    int max_fd;
    bool buffered_input[MAX_FDS];
    std::vector<int> buffered_fds;

    int epoll_fd;
    int create_errno;   // why the kernel set could not be made, reported by every wait
    int pending_errno;  // a kernel-set change that failed, reported by the next wait
    KernelEntry kernel[MAX_FDS];
    std::vector<int> emulated_fds;
    std::unique_ptr<epoll_event[]> events;
    std::vector<int> ready_fds;
};

#endif
