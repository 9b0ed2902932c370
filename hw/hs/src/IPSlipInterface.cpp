// The pseudo-terminal endpoint of the virtual SLIP network.
#include "IPSlipInterface.h"

#include "Message.h"
#include "hs_util.h"

IPSlipInterface::IPSlipInterface()
    : m_master_fd(-1), m_slave_fd(-1), m_new_msg(nullptr), m_bytes_read(0), m_mtu(0), m_input_buffer{},
      m_input_buffer_len(0) {}

IPSlipInterface::~IPSlipInterface() { delete m_new_msg; }

int IPSlipInterface::openFd() { return -1; }

void IPSlipInterface::closeFd() {
    delete m_new_msg;
    m_new_msg = nullptr;
}

uint32_t IPSlipInterface::slipUp(uint16_t, uint32_t, uint8_t) { return 0; }

bool IPSlipInterface::slipDown() { return true; }

Message* IPSlipInterface::getMessage() { return nullptr; }

int IPSlipInterface::sendMessage(const uint8_t*, uint32_t) { return 0; }

bool IPSlipInterface::setDestinationIpAddr() { return false; }
