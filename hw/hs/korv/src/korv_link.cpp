// The server link and the writing of reports.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "korv_agent.h"
#include "korv_log.h"
#include "korv_objs.h"

namespace {

HsHeader makeHeader() {
    HsHeader h;
    memset(&h, 0, sizeof h);
    h.bop = HS_BOP;
    h.major = HS_ASYNC;
    h.minor = RM_HS_ASYNC;
    // Five 0 bytes, the program name, NULs up to the 16th byte.
    memcpy(h.corr + 5, "vessold", 7);
    return h;
}

}  // namespace

// sendmessage rewrites the length for each report under korv_write_lock; the other fields stay as
// makeHeader set them.
HsHeader msg_hdr = makeHeader();
std::mutex korv_write_lock;

// Returns the connected descriptor, also kept in hsfd. An unresolved name gives -1 and leaves hsfd
// alone; a failed connect gives -2 and sets hsfd to -1.
int openSocket(const char* host, uint16_t port) {
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (host != nullptr) {
        struct hostent* he = gethostbyname(host);
        if (he == nullptr || he->h_addrtype != AF_INET || he->h_length != 4 || he->h_addr_list[0] == nullptr) {
            korv_print("error : unable to resolve hostname %s\n", host);
            return -1;
        }
        memcpy(&to.sin_addr, he->h_addr_list[0], 4);
    } else {
        // On Linux, connecting to INADDR_ANY reaches the local host.
        to.sin_addr.s_addr = htonl(INADDR_ANY);
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<struct sockaddr*>(&to), sizeof to) != 0) {
        hs_trace("Failed to connect to socket");
        if (fd >= 0) close(fd);
        hsfd = -1;
        return -2;
    }
    hsfd = fd;
    hs_trace("Socket Open.");
    return fd;
}

// Writes all n bytes, resuming after a partial write: if 4 of 10 are accepted, the next call
// starts at offset 4 with 6 left. Writing to hsfd requires korv_write_lock to be held, because the
// failure path unlocks it.
ssize_t writen(int fd, const void* bytes, size_t n) {
    const char* p = static_cast<const char*>(bytes);
    size_t done = 0;
    while (done < n) {
        ssize_t w = write(fd, p + done, n - done);
        if (w > 0) {
            done += static_cast<size_t>(w);
            continue;
        }
        if (w == 0 || errno == EINTR || errno == EAGAIN) continue;
        if (fd != hsfd) return -1;
        // Saved first, since close may overwrite errno before the message is built.
        int err = errno;
        close(hsfd);
        hsfd = -1;
        hs_trace("writen: write to the server failed: %s", strerror(err));
        korv_write_lock.unlock();
        exit_routine(66);
    }
    return static_cast<ssize_t>(n);
}

void dump_obj(const OBJ* o) {
    hs_trace("Info for obj 0x%lx:", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(o)));
    hs_trace("    rh 0x%08x, 0x%08x, 0x%08x, 0x%08x, 0x%08x", o->rh.id[0], o->rh.id[1], o->rh.id[2], o->rh.id[3],
             o->rh.id[4]);
    hs_trace("       %s", o->rh_string);
    hs_trace("    action %d, type %d, role %d, mgr %d", o->head.action, o->head.type, o->head.role, o->head.mgr);
    hs_trace("    ip: 0x%08x, 0x%08x", o->head.ip_a, o->head.ip_b);
    hs_trace("    len: %d, %d, %d", o->head.mtms_len, o->head.curr_pwd_len, o->head.new_pwd_len);
    // The MTMS leads the payload, so stopping at its length keeps the passwords behind it out of
    // the log.
    dumpHex(o->vpayload, o->vpayload != nullptr ? static_cast<uint16_t>(o->head.mtms_len) : 0);
}

// Returns 0 once the report is written, or logged in test mode, and -1 when its lengths rule it
// out. The lock spans the header, head and strings, so two reports cannot interleave on the link.
int sendmessage(OBJ* record) {
    hs_trace("Sending out message");
    std::lock_guard<std::mutex> lk(korv_write_lock);
    obj_t& h = record->head;
    // Lengths come from our own stowing; checked so a bad one can never make
    // the writes below read past the payload. The 16-bit length field bounds
    // the whole payload.
    int64_t total = RM_REPORT_HEAD_SIZE;
    bool sane = h.mtms_len >= 0 && h.curr_pwd_len >= 0 && h.new_pwd_len >= 0 &&
                (record->vpayload != nullptr || h.mtms_len + h.curr_pwd_len + h.new_pwd_len == 0);
    // Summed in 64 bits, so large lengths cannot wrap around and slip under the 0xFFFF limit.
    if (sane) total += int64_t{h.mtms_len} + h.curr_pwd_len + h.new_pwd_len;
    if (!sane || total > 0xFFFF) {
        hs_trace("sendmessage: report of %lld bytes does not fit the 16-bit length, not sent",
                 static_cast<long long>(total));
        return -1;
    }
    msg_hdr.length = static_cast<uint16_t>(total);
    // Filled in at sending, so the code that builds records need not know the local manager type.
    h.mgr = local_mgr_type;
    if (do_test) {
        // The log is no place for the passwords a report carries.
        dumpHex(&msg_hdr, sizeof msg_hdr);
        dump_obj(record);
        hs_trace("    current password %s, new password %s", h.curr_pwd_len ? "is set" : "not set",
                 h.new_pwd_len ? "is set" : "not set");
        return 0;
    }
    writen(hsfd, &msg_hdr, sizeof msg_hdr);
    dumpHex(&msg_hdr, sizeof msg_hdr);
    writen(hsfd, &h, sizeof h);
    dumpHex(&h, sizeof h);
    size_t at = 0;
    // Follows the order in which setPayload laid the strings out. Lengths 4, 0 and 9 write 4 bytes
    // from offset 0, skip the empty string and write 9 bytes from offset 4.
    for (int32_t len : {h.mtms_len, h.curr_pwd_len, h.new_pwd_len}) {
        if (len != 0) writen(hsfd, record->vpayload + at, static_cast<size_t>(len));
        at += static_cast<size_t>(len);
    }
    return 0;
}
