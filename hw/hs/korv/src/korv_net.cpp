// This host's addresses and this console's manager among the managers.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "KorvSettings.h"
#include "korv_agent.h"
#include "korv_log.h"
#include "korv_objs.h"

// The extra slot holds the closing 0. A 0 in the first slot also tells find_local_mgr that the
// addresses have yet to be read.
uint32_t local_ip[KORV_MAX_LOCAL_IP + 1] = {};

// Needs room for KORV_MAX_LOCAL_IP + 1 entries and returns how many addresses it stored, 0 on
// failure.
int getLocalAddress(uint32_t* array) {
    hs_trace("In the getlocaladress function for linux\n");
    // Test mode has no server link: its own socket serves the query.
    int own = do_test || hsfd < 0 ? socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1;
    int fd = own >= 0 ? own : hsfd;
    std::vector<struct ifreq> buffer;
    struct ifconf ifc;
    memset(&ifc, 0, sizeof ifc);
    int last = -1;
    int found = 0;
    bool ok = true;
    // SIOCGIFCONF does not say when the buffer was too small, so it grows by one entry until the
    // returned length repeats. With two addresses the rounds yield 1, 2 and 2 entries, and the
    // third ends the loop.
    for (int attempt = 1; attempt <= KORV_IFCONF_ATTEMPTS; ++attempt) {
        buffer.assign(static_cast<size_t>(attempt), ifreq{});
        int len = static_cast<int>(buffer.size() * sizeof(struct ifreq));
        ifc.ifc_len = len;
        ifc.ifc_req = buffer.data();
        if (ioctl(fd, SIOCGIFCONF, &ifc) < 0) {
            if (errno == EINVAL)
                hs_trace("KZTVHSMD: ioctl failed addr_buffer_len = %d, ifc_len = %d", len, ifc.ifc_len);
            else
                hs_trace("KZTVHSMD: ioctl failed with errno = %d", errno);
            ok = false;
            break;
        }
        if (ifc.ifc_len == last) break;
        last = ifc.ifc_len;
    }
    if (ok) {
        size_t entries = static_cast<size_t>(ifc.ifc_len) / sizeof(struct ifreq);
        for (size_t i = 0; i < entries && i < buffer.size() && found < KORV_MAX_LOCAL_IP; ++i) {
            const struct sockaddr_in* sin = reinterpret_cast<const struct sockaddr_in*>(&buffer[i].ifr_addr);
            if (sin->sin_family == AF_INET && sin->sin_addr.s_addr != 0) array[found++] = sin->sin_addr.s_addr;
        }
    }
    array[found] = 0;
    // Closes only the socket opened here; hsfd is the server link and must stay open.
    if (own >= 0) close(own);
    return found;
}

// Takes over the whole list: it returns the one matching record, unlinked, or null, and frees the
// others. The caller must not hold obj_list_lock, which is taken here and is not recursive.
OBJ* find_local_mgr(OBJ* list) {
    if (local_ip[0] == 0 && getLocalAddress(local_ip) == 0) {
        hs_trace("Can not find local ip address");
        free_list(list);
        exit_routine(2);
    }
    std::lock_guard<std::mutex> lk(obj_list_lock);
    OBJ* mine = nullptr;
    for (OBJ* o = list; o != nullptr && mine == nullptr; o = o->next) {
        // Local addresses are in network order, the records' in host order.
        for (int i = 0; i < KORV_MAX_LOCAL_IP && local_ip[i] != 0; ++i) {
            uint32_t ip = ntohl(local_ip[i]);
            if (ip == o->head.ip_a || ip == o->head.ip_b) {
                mine = o;
                break;
            }
        }
    }
    if (mine == nullptr) {
        hs_trace("Can not find local manager from rm");
        free_list(list);
        return nullptr;
    }
    hs_trace("Find local mgr");
    dump_obj(mine);
    while (list != nullptr) {
        // Read before free_obj releases the record that holds the link.
        OBJ* next = list->next;
        if (list != mine) free_obj(list);
        list = next;
    }
    mine->next = nullptr;
    return mine;
}
