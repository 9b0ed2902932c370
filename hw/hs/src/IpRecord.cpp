/*
 * Remembers the few addresses a machine can be reached at, in host byte order, with zero marking a
 * free slot. addIpAddress fills slots and picks the main and first current address, while
 * resetCurrentIpAddr moves the current one on to the next slot in use.
 */
#include "IpRecord.h"

#include <arpa/inet.h>

#include "hs_util.h"

IpRecord::IpRecord() { resetAll(); }

void IpRecord::resetAll() {
    ++s_changes;
    record_list[0] = 0;
    record_list[1] = 0;
    current_ip_index = 0;
    current_ip_addr = 0;
    main_ip = 0;
    max_ips = 0;
}

int IpRecord::addIpAddress(uint32_t address) {
    __VTrace("IpRecord::addIpRecord: 0x%x", address);
    if (address == 0) {
        __VTrace("IpRecord::addIpRecord: invalid ip");
        return -1;
    }
    // A known address returns its slot without touching s_changes, so repeated adds are not seen
    // as changes.
    for (int i = 0; i < IP_RECORD_SLOTS; ++i)
        if (record_list[i] == address) return i;
    for (int i = 0; i < IP_RECORD_SLOTS; ++i) {
        if (record_list[i] != 0) continue;
        record_list[i] = address;
        ++s_changes;
        __VTrace("IpRecord::addIpRecord: new ip at %d", i);
        if (max_ips < i + 1) max_ips = i + 1;
        // The numerically highest address becomes the main one. The cast matters because main_ip
        // is signed: 0xC0A80001 would otherwise be stored and compared as negative.
        if (address > static_cast<uint32_t>(main_ip)) {
            main_ip = static_cast<int>(address);
            __VTrace("IpRecord::addIpRecord: new main ip 0x%x", address);
        }
        if (current_ip_addr == 0) {
            current_ip_addr = static_cast<int>(address);
            current_ip_index = i;
            __VTrace("IpRecord::addIpRecord: current ip 0x%x", address);
        }
        return i;
    }
    __VTrace("IpRecord::addIpRecord: no place to save it");
    return -1;
}

void IpRecord::addIpAddrByName(const std::string& name) {
    if (name.empty()) return;
    uint32_t address = resolveIPAddress(name);
    __VTrace("IpRecord::addIpRecord: %s, 0x%x", name.c_str(), address);
    if (address == 0) {
        __VTrace("KZTVFCRD: Kelclient::addIpRecord: Error, invalid ip addr");
        return;
    }
    // The resolver's result is turned from network to host order, the form in which addIpAddress
    // compares addresses.
    addIpAddress(ntohl(address));
}

void IpRecord::resetCurrentIpAddr() {
    if (max_ips <= 0) return;
    int count = max_ips > IP_RECORD_SLOTS ? IP_RECORD_SLOTS : max_ips;
    for (int i = 0; i < count; ++i) {
        // The search starts one past the current slot and ends on it. With two addresses and index
        // 0 it tries slot 1, then 0; a lone address selects itself again.
        int slot = (current_ip_index + i + 1) % count;
        if (slot < 0) slot += count;
        if (record_list[slot] == 0) continue;
        current_ip_index = slot;
        current_ip_addr = static_cast<int>(record_list[slot]);
        __VTrace("IpRecord::setIpAddr: 0x%x", record_list[slot]);
        return;
    }
}

bool IpRecord::isExist(uint32_t address) const {
    if (address == 0) return false;
    for (int i = 0; i < max_ips && i < IP_RECORD_SLOTS; ++i)
        if (record_list[i] == address) return true;
    return false;
}

// The caller's array needs room for IP_RECORD_SLOTS entries, as no size is passed in.
void IpRecord::getIpList(uint32_t* list, int& count) const {
    count = 0;
    for (int i = 0; i < max_ips && i < IP_RECORD_SLOTS; ++i) list[count++] = record_list[i];
}

uint32_t IpRecord::getSlot(int index) const {
    return index >= 0 && index < IP_RECORD_SLOTS ? record_list[index] : 0;
}

void IpRecord::dump(FILE* out) const {
    fprintf(out, "            ip_connection: c 0x%x m 0x%x\n", static_cast<unsigned>(current_ip_addr),
            static_cast<unsigned>(main_ip));
    for (int i = 0; i < IP_RECORD_SLOTS; ++i) fprintf(out, "                           0x%x\n", record_list[i]);
}
