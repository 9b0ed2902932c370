// The pseudo-terminal endpoint of the virtual SLIP network.
#ifndef HS_IP_SLIP_INTERFACE_H
#define HS_IP_SLIP_INTERFACE_H

#include <cstdint>

class Message;

class IPSlipInterface {
public:
    IPSlipInterface();
    ~IPSlipInterface();
    IPSlipInterface(const IPSlipInterface&) = delete;
    IPSlipInterface& operator=(const IPSlipInterface&) = delete;

    int openFd();
    void closeFd();
    uint32_t slipUp(uint16_t mtu, uint32_t network, uint8_t prefix_length);
    bool slipDown();
    Message* getMessage();
    int sendMessage(const uint8_t* bytes, uint32_t length);
    bool setDestinationIpAddr();
    int getFd() const { return m_master_fd; }
    // The slave side's device name ("" while closed); the helper and the tests open it.
    const char* getSlaveName() const { return m_slave_name; }
    // Bytes after the last frame handed out, not yet looked at.
    bool hasKeptInput() const { return m_input_buffer_len != 0; }

    static uint32_t prefixMask(uint32_t prefix_length);

private:
    int m_master_fd;
    int m_slave_fd;
    Message* m_new_msg;
    int m_bytes_read;
    uint16_t m_mtu;
    uint8_t m_input_buffer[2048];
    uint32_t m_input_buffer_len;
    char m_slave_name[64];
};

#endif
