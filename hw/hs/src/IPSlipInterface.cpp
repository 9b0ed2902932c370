// The pseudo-terminal endpoint of the virtual SLIP network.
#include "IPSlipInterface.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "HsException.h"
#include "HsSettings.h"
#include "Message.h"
#include "hs_util.h"

namespace {

constexpr uint8_t SLIP_END = 0xC0;
// Bytes 0 to 3 take the destination address and bytes 4 and 5 the frame length, both in host byte
// order. The SLIP frame starts at byte 6.
constexpr int PACKET_HEAD = 6;  // destination (later partition, session), frame length
// The largest read limit that follows is 2 * 1023 + 2 = 2048 bytes, which also bounds what
// getMessage() can carry over in m_input_buffer.
constexpr uint16_t MAX_MTU = 1023;
constexpr size_t HELPER_ARG_SIZE = 81;  // 80 characters and the NUL
constexpr uint32_t IPV4_HEADER = 20;

bool slipTrace() { return isTraceFlagEnabled(USE_VSLIPD_TRACE); }

// Resetting the caller's variable to -1 makes a second call do nothing, so a descriptor number
// reused elsewhere is not closed by mistake.
void closeQuietly(int& fd) {
    if (fd != -1) close(fd);
    fd = -1;
}

}  // namespace

// A descriptor of -1 means closed. m_mtu stays 0 until slipUp() sets it, and with that limit
// getMessage() has no room to read into.
IPSlipInterface::IPSlipInterface()
    : m_master_fd(-1), m_slave_fd(-1), m_new_msg(nullptr), m_bytes_read(0), m_mtu(0), m_input_buffer{},
      m_input_buffer_len(0), m_slave_name{} {
    hs_trace("KZTVISIT: -> IPSlipInterface::ctor()");
    hs_trace("KZTVISIT: -< IPSlipInterface::ctor()");
}

IPSlipInterface::~IPSlipInterface() {
    hs_trace("KZTVISIT: -> IPSlipInterface::~IPSlipInterface()");
    // An exception leaving a destructor would terminate the process, so a failed close is dropped
    // here. closeFd() leaves the slave open, which is why it is closed separately.
    try {
        closeFd();
    } catch (IoException&) {
    }
    closeQuietly(m_slave_fd);
    hs_trace("KZTVISIT: <- IPSlipInterface::~IPSlipInterface()");
}

// A prefix of 24 shifts by 8 and gives 0xFFFFFF00. Lengths of 32 and above are handled first,
// since beyond 32 the unsigned subtraction would wrap to a huge shift.
uint32_t IPSlipInterface::prefixMask(uint32_t prefix_length) {
    if (prefix_length == 0) return 0;
    if (prefix_length >= 32) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(0xFFFFFFFFull << (32 - prefix_length));
}

// Calling this with the master already open just returns it. Failure is reported as -1 and not by
// an exception.
int IPSlipInterface::openFd() {
    hs_trace("KZTVISIT: -> IPSlipInterface:openFd()");
    if (m_master_fd == -1) {
        // Raw and non-blocking: with no line discipline on the slave nobody
        // drains it, so a blocking write would stop the server, and echo or
        // newline translation would corrupt the frames.
        int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        int slave = -1;
        char name[sizeof m_slave_name] = {};
        // The order matters: the slave cannot be opened until the master has been granted and
        // unlocked. The name goes to a local buffer, so a failed attempt leaves m_slave_name as it
        // was.
        bool ok = master != -1 && grantpt(master) == 0 && unlockpt(master) == 0 &&
                  ptsname_r(master, name, sizeof name) == 0;
        // O_NOCTTY keeps the terminal from becoming the server's controlling terminal, and
        // O_CLOEXEC keeps the descriptor out of the helper that slipUp() starts.
        if (ok) slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        struct termios attributes;
        ok = ok && slave != -1 && tcgetattr(slave, &attributes) == 0;
        if (ok) {
            cfmakeraw(&attributes);
            ok = tcsetattr(slave, TCSANOW, &attributes) == 0;
        }
        // The existing flags are read first because F_SETFL replaces the whole set.
        int flags = ok ? fcntl(master, F_GETFL) : -1;
        ok = ok && flags != -1 && fcntl(master, F_SETFL, flags | O_NONBLOCK) == 0;
        if (!ok) {
            // Traced before the descriptors are closed, since close() may overwrite errno.
            hs_trace("KZTVISIT: <- IPSlipInterface:openpty failed with errno %d\n", errno);
            closeQuietly(master);
            closeQuietly(slave);
            m_master_fd = -1;
            m_slave_fd = -1;
        } else {
            // The slave stays open for the life of the interface: a master
            // whose slave is closed reports a hang-up, which counts as an error.
            closeQuietly(m_slave_fd);
            // The members change only after every set-up step has worked. The slave released just
            // above is one that an earlier closeFd() had left open.
            m_master_fd = master;
            m_slave_fd = slave;
            memcpy(m_slave_name, name, sizeof m_slave_name);
            m_slave_name[sizeof m_slave_name - 1] = '\0';
        }
        const char* master_name = m_master_fd != -1 ? ttyname(m_master_fd) : nullptr;
        printf("master ptty = %s\n", master_name != nullptr ? master_name : "/dev/ptmx");
        printf("slave  ptty = %s\n", m_slave_name);
        fflush(stdout);
    }
    hs_trace("KZTVISIT: <- IPSlipInterface:openFd() fd=%d", m_master_fd);
    return m_master_fd;
}

// Drops a partly read frame and any leftover bytes too, so a reopened terminal does not continue
// an old frame.
void IPSlipInterface::closeFd() {
    hs_trace("KZTVISIT: -> IPSlipInterface::closeFd()");
    delete m_new_msg;
    m_new_msg = nullptr;
    m_bytes_read = 0;
    m_input_buffer_len = 0;
    if (m_master_fd != -1) {
        int rc = close(m_master_fd);
        // Cleared before the result is checked, so after the exception a further call does not
        // close the same number again.
        m_master_fd = -1;
        if (rc != 0) {
            hs_trace("KZTVISID: IPSlipInterface::closeFd() close() error = %d", errno);
            throw IoException("An error occured while trying to close the pseudo tty in IPSlipInterface::closeFd()");
        }
    }
    hs_trace("KZTVISIT: <- IPSlipInterface::closeFd()");
}

// Takes the network in host byte order and returns the address after it, also in host order, as
// the gateway. openFd() has to come first, because the helper is given the slave's name.
uint32_t IPSlipInterface::slipUp(uint16_t mtu, uint32_t network, uint8_t prefix_length) {
    hs_trace("KZTVISIT: -> IPSlipInterface::slipUp(%d, %x, %d)", mtu, network, prefix_length);
    if (mtu > MAX_MTU) throw IoException("The mtu is larger than MAX_MTU");
    // SLIP can turn each byte into two and puts an END on both sides, so an mtu of 1000 needs up
    // to 2002 bytes for one frame.
    m_mtu = static_cast<uint16_t>(2 * mtu + 2);
    uint32_t gateway = network + 1;
    uint32_t netmask = prefixMask(prefix_length);

    // An argument vector, never a shell: nothing here is parsed again.
    char args[6][HELPER_ARG_SIZE];
    snprintf(args[0], HELPER_ARG_SIZE, "%s", hsSettings().ostrand_helper_path.c_str());
    snprintf(args[1], HELPER_ARG_SIZE, "%s", "slipup");
    snprintf(args[2], HELPER_ARG_SIZE, "%s", m_slave_name);
    char dotted[16];
    // The dotted buffer can be reused for the netmask because snprintf() has copied the text by
    // then.
    snprintf(args[3], HELPER_ARG_SIZE, "%s", ipv4addrToString(dotted, htonl(gateway)));
    snprintf(args[4], HELPER_ARG_SIZE, "%s", ipv4addrToString(dotted, htonl(netmask)));
    // The interface MTU itself; m_mtu is the frame read limit.
    snprintf(args[5], HELPER_ARG_SIZE, "%d", mtu);
    char* argv[] = {args[0], args[1], args[2], args[3], args[4], args[5], nullptr};
    __VTrace("IPSlipInterface::slipUp()  mtu for ostrand_helper=%d", m_mtu);
    hs_trace("KZTVISIT: IPSlipInterface::slipUp()    exec= '%s'", args[0]);
    hs_trace("KZTVISIT: IPSlipInterface::slipUp() cmd arg= '%s'", args[1]);
    hs_trace("KZTVISIT: IPSlipInterface::slipUp() ttyname= '%s'", args[2]);
    hs_trace("KZTVISIT: IPSlipInterface::slipUp() gateway= '%s'", args[3]);
    hs_trace("KZTVISIT: IPSlipInterface::slipUp() netmask= '%s'", args[4]);

    // Output still buffered at the fork would exist in both processes and could be written twice.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        hs_trace("KZTVISID: IPSlipInterface::slipUp() fork failed: %d\n", static_cast<int>(pid));
        throw IoException("Fork failed");
    }
    if (pid == 0) {
        execvp(argv[0], argv);
        hs_trace("KZTVISID: IPSlipInterface::slipUp() execvp failed!\n");
        perror("execvp failed:");
        // execvp() returns only on failure. _exit() then ends the child without running the exit
        // handlers and static destructors it inherited from the server.
        _exit(127);
    }
    hs_trace("fork returned a child pid of %d\n", static_cast<int>(pid));
    int status = 0;
    pid_t waited;
    // A signal handled during the wait gives EINTR. Without the retry the helper would not be
    // reaped and might still be configuring the interface.
    do {
        waited = waitpid(pid, &status, 0);
    } while (waited == -1 && errno == EINTR);
    hs_trace("wait completed with status = %d and pid = %d\n", status, static_cast<int>(waited));
    hs_trace("KZTVISIT: <- IPSlipInterface::slipUp()");
    return gateway;
}

bool IPSlipInterface::slipDown() {
    hs_trace("KZTVISIT: -> IPSlipInterface::slipDown()");
    hs_trace("KZTVISIT: <- IPSlipInterface::slipDown()");
    return true;
}

// Returns one complete frame, which the caller then owns, or null when there is none yet. A
// partial frame stays in m_new_msg, with its length in m_bytes_read, and later calls add to it.
Message* IPSlipInterface::getMessage() {
    hs_trace("KZTVISIT: -> IPSlipInterface::getMessage()");
    if (m_new_msg == nullptr) {
        m_new_msg = new Message();
        m_bytes_read = 0;
    }
    m_new_msg->ensurePayloadAllocation(static_cast<uint32_t>(PACKET_HEAD + m_mtu));
    // Cleared only at the start of a frame: the 8 bytes reach past the 6-byte head, so clearing
    // later would wipe the first two bytes already read.
    if (m_bytes_read == 0) memset(m_new_msg->payload, 0, 8);
    uint8_t* area = m_new_msg->payload + PACKET_HEAD;
    int room = static_cast<int>(m_mtu) - m_bytes_read;
    if (room < 0) room = 0;

    int got;
    // Leftovers from the previous read come before anything still in the terminal, so they are
    // used first. Such a call does not read the terminal as well.
    if (m_input_buffer_len > 0) {
        got = static_cast<int>(m_input_buffer_len) < room ? static_cast<int>(m_input_buffer_len) : room;
        memmove(area + m_bytes_read, m_input_buffer, static_cast<size_t>(got));
        m_input_buffer_len = 0;
        if (slipTrace()) hs_trace("KZTVISIT: IPSlipIfc got %d bytes from the buffer\n", got);
    } else {
        if (slipTrace())
            hs_trace("KZTVISIT: calling read with fd = %d, mtu = %d, prevRead = %d\n", m_master_fd, m_mtu,
                     m_bytes_read);
        ssize_t rc = read(m_master_fd, area + m_bytes_read, static_cast<size_t>(room));
        if (rc < 0) {
            int err = errno;
            // On a non-blocking master EAGAIN just means that nothing is waiting, so the partial
            // frame is kept for the next call.
            if (err == EINTR || err == EAGAIN) {
                hs_trace("KZTVISIT: <- IPSlipInterface::getMessage() EINTR/EAGAIN");
                return nullptr;
            }
            hs_trace("KZTVISID: getMessage() IoException read error, errno = %d", err);
            hs_trace("KZTVISIT: <- IPSlipInterface::getMessage()");
            throw IoException("An IO error occured in IPSlipInterface::getMessage().");
        }
        if (slipTrace()) hs_trace("KZTVISIT: IPSlipIfc read %d\n", static_cast<int>(rc));
        if (rc == 0) {
            hs_trace("KZTVISIT: <- IPSlipInterface::getMessage() rc=0");
            return nullptr;
        }
        got = static_cast<int>(rc);
    }
    m_bytes_read += got;

    // Bytes ahead of the first END belong to a frame whose start was missed. From 41 42 C0 45 the
    // first two are skipped and C0 45 moves to the front; with no END at all, everything is
    // dropped.
    if (area[0] != SLIP_END) {
        const void* end = memchr(area, SLIP_END, static_cast<size_t>(m_bytes_read));
        if (end == nullptr) {
            m_bytes_read = 0;
            hs_trace("KZTVISIT: <- IPSlipInterface::getMessage() NO C0");
            return nullptr;
        }
        int skip = static_cast<int>(static_cast<const uint8_t*>(end) - area);
        memmove(area, area + skip, static_cast<size_t>(m_bytes_read - skip));
        m_bytes_read -= skip;
    }
    // Back-to-back ENDs carry no frame: the last one opens the next frame.
    // Taken as a frame of their own, a lone END left from a dropped frame
    // would put every later frame out of step.
    int repeated = 0;
    while (repeated + 1 < m_bytes_read && area[repeated + 1] == SLIP_END) ++repeated;
    // For C0 C0 C0 45 the count is 2, which leaves C0 45.
    if (repeated > 0) {
        memmove(area, area + repeated, static_cast<size_t>(m_bytes_read - repeated));
        m_bytes_read -= repeated;
    }
    // The search starts at index 1 because index 0 is the opening END.
    const void* close_end =
        m_bytes_read > 1 ? memchr(area + 1, SLIP_END, static_cast<size_t>(m_bytes_read - 1)) : nullptr;
    if (close_end == nullptr) {
        // A full area without a closing END could never be completed, as no room is left to read.
        // Dropping it lets the next call look for a new END.
        if (m_bytes_read >= static_cast<int>(m_mtu)) {
            m_bytes_read = 0;
            hs_trace("KZTVISIT: IPSlipInterface::getMessage() read mtu - discard");
        }
        hs_trace("KZTVISIT: <- IPSlipInterface::getMessage() didn't read whole packet");
        return nullptr;
    }
    // The length includes both ENDs: C0 45 00 C0 gives a frame of 4 and a payload_len of 10.
    int frame = static_cast<int>(static_cast<const uint8_t*>(close_end) - area) + 1;
    uint16_t frame_len = static_cast<uint16_t>(frame);
    memcpy(m_new_msg->payload + 4, &frame_len, 2);
    m_new_msg->payload_len = frame + PACKET_HEAD;
    if (slipTrace()) m_new_msg->logMessage("IpSLIPIfc: new packet", 512);
    int rest = m_bytes_read - frame;
    // One read may return the start of the next frame as well. It is saved before the message is
    // given away, since the caller may free the payload.
    if (rest > 0) memcpy(m_input_buffer, area + frame, static_cast<size_t>(rest));
    m_input_buffer_len = static_cast<uint32_t>(rest);
    // Reset before the header check, so after a rejected frame the same message object is filled
    // again from the start.
    m_bytes_read = 0;

    if (!setDestinationIpAddr()) {
        hs_trace("KZTVISIT: <- IPSlipInterface::getMessage() bad IP header");
        return nullptr;
    }
    // Clearing the member hands over ownership; otherwise closeFd() would delete a message the
    // caller holds.
    Message* packet = m_new_msg;
    m_new_msg = nullptr;
    if (slipTrace()) {
        hs_trace("KZTVISIT: <- IPSlipInterface::getMessage() payloadlen=%d", packet->payload_len);
        packet->logMessage("IpSLIPIfc: new hsmsg packet with ip", 512);
    }
    hs_trace("KZTVISIT: <- IPSlipInterface::getMessage()");
    return packet;
}

bool IPSlipInterface::setDestinationIpAddr() {
    if (m_new_msg == nullptr || m_new_msg->payload_len < PACKET_HEAD) return false;
    uint16_t frame_len;
    memcpy(&frame_len, m_new_msg->payload + 4, 2);
    uint32_t available = static_cast<uint32_t>(m_new_msg->payload_len - PACKET_HEAD);
    uint8_t ip[IPV4_HEADER];
    // Just the 20 header bytes are decoded, since both addresses lie within them. The stored
    // length is capped by what the payload holds.
    uint32_t n = vSlipDecode(m_new_msg->payload + PACKET_HEAD, frame_len < available ? frame_len : available, ip,
                             sizeof ip);
    if (n < IPV4_HEADER) {
        hs_trace("KZTVISID: <- IPSlipInterface::setDestinationIpAddr() too small %d", static_cast<int>(n));
        return false;
    }
    // The high four bits of the first byte are the IP version: 0x45 gives 4 and passes, 0x60 gives
    // 6 and is refused.
    if ((ip[0] >> 4) != 4) {
        hs_trace("KZTVISID: <- IPSlipInterface::setDestinationIpAddr() not ipv4");
        return false;
    }
    uint32_t source;
    uint32_t destination;
    memcpy(&source, ip + 12, 4);
    memcpy(&destination, ip + 16, 4);
    // The packet carries the address in network order, while the message head holds it in host
    // order. The source address is used for tracing alone.
    uint32_t host_destination = ntohl(destination);
    memcpy(m_new_msg->payload, &host_destination, 4);
    if (slipTrace()) {
        char text[16];
        hs_trace("KZTVISIT: <- IPSlipInterface::setDestinationIpAddr() s=%s", ipv4addrToString(text, source));
        hs_trace("KZTVISIT: <- IPSlipInterface::setDestinationIpAddr() d=%s", ipv4addrToString(text, destination));
    }
    return true;
}

// The bytes go out unchanged, so the caller must pass a frame that is already SLIP encoded. The
// result is the count written, which may be short, or -1 when the frame was dropped.
int IPSlipInterface::sendMessage(const uint8_t* bytes, uint32_t length) {
    hs_trace("KZTVISIT: -> IPSlipInterface:sendMessage()");
    ssize_t rc = write(m_master_fd, bytes, length);
    if (rc < 0) {
        // Saved at once because the trace call may change errno.
        int err = errno;
        if (err != EINTR && err != EAGAIN) {
            hs_trace("KZTVISID: sendMessage() IoException write error, errno = %d", err);
            throw IoException("An IO error occured in IPSlipInterface::sendMessage().");
        }
        // A full terminal drops the frame; IP above it retransmits.
        hs_trace("KZTVISID: IPSlipInterface:sendMessage() was interrupted");
    }
    if (slipTrace()) hs_dump_bytes("KZTVISIL: SLIP_OUT ", bytes, length);
    hs_trace("KZTVISID: IPSlipInterface wrote %d bytes on fd %d", static_cast<int>(rc), m_master_fd);
    hs_trace("KZTVISIT: <- IPSlipInterface:sendMessage()");
    return static_cast<int>(rc);
}
