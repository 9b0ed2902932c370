// Up to two IPv4 addresses of one device or peer, in host byte order, with the
// one the next connect attempt uses.
#ifndef HS_IP_RECORD_H
#define HS_IP_RECORD_H

#include <cstdint>
#include <cstdio>
#include <string>

constexpr int IP_RECORD_SLOTS = 2;

class IpRecord {
public:
    IpRecord();

    void resetAll();
    // The slot that holds the address, or -1 for address 0 or when both slots are taken.
    int addIpAddress(uint32_t address);
    // Resolves the name (IoException when it cannot be) and adds its address.
    void addIpAddrByName(const std::string& name);
    // Moves to the next held address; with one address it stays.
    void resetCurrentIpAddr();
    uint32_t getCurrentIp() const { return static_cast<uint32_t>(current_ip_addr); }
    uint32_t getMainIp() const { return static_cast<uint32_t>(main_ip); }
    bool isExist(uint32_t address) const;
    void getIpList(uint32_t* list, int& count) const;
    int getMaxIps() const { return max_ips; }
    uint32_t getSlot(int index) const;
    void dump(FILE* out) const;
    // Counts every change of any record's addresses, for indexes over them.
    static unsigned long changes() { return s_changes; }

    uint32_t record_list[IP_RECORD_SLOTS];
    int current_ip_index;
    int current_ip_addr;
    int main_ip;
    int max_ips;

private:
    static inline unsigned long s_changes = 0;
};

#endif
