// A local client connection: framing, stamping of requests, the answer queue.
#include "HsClient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "HsException.h"
#include "IoWatch.h"
#include "Message.h"
#include "hs_names.h"
#include "hs_util.h"

HsClient::HsClient(ClientManager& manager, GlobalConfig& config)
    : Client(HS_CLIENT),
      current_msg(nullptr),
      client_registered(false),
      client_manager(manager),
      global_config(config),
      new_msg(nullptr),
      hdr_ptr(nullptr) {
    fd = -1;
}

HsClient::~HsClient() {
    try {
        __VInPrint("HsClient::~HsClient()");
        hdr_ptr = nullptr;
        if (client_registered) {
            uint32_t number = static_cast<uint32_t>(client_number);
            global_config.localRegDown(number);
        }
    } catch (...) {
    }
    try {
        closeFd();
    } catch (...) {
    }
    for (Message* msg : out_msgs) delete msg;
    out_msgs.clear();
    delete current_msg;
    current_msg = nullptr;
    delete new_msg;
    new_msg = nullptr;
    try {
        __VTrace("HsClient::~HsClient() run for client_id = %d", client_number);
        __VOutPrint("HClient::~HsClient()");
    } catch (...) {
    }
}

int HsClient::acceptConnection(int listen_fd) {
    int conn;
    try {
        conn = interface.acceptFd(listen_fd);
    } catch (IoException&) {
        __VWarning("HsClient::acceptConnection failed.");
        throw;
    }
    fd = conn;
    // A descriptor beyond the readiness set could never be served.
    if (fd >= MAX_FDS) {
        __VWarning("HsClient::acceptConnection failed.");
        try {
            closeFd();
        } catch (IoException&) {
        }
        throw IoException("HsInterface::acceptFd() failed during accept().");
    }
    struct sockaddr_in peer;
    socklen_t peer_len = sizeof peer;
    memset(&peer, 0, sizeof peer);
    if (getpeername(fd, reinterpret_cast<struct sockaddr*>(&peer), &peer_len) == 0 && peer.sin_family == AF_INET) {
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        setIdString(std::string(text) + ":" + std::to_string(ntohs(peer.sin_port)));
    }
    updatePollFlags();
    return fd;
}

void HsClient::sendMessage(Message* msg) {
    __VInPrint("HsClient::sendMessage() to client_id (%d)", client_number);
    msg->hsEndianConvert();
    out_msgs.push_back(msg);
    updatePollFlags();
    __VOutPrint("HsClient:sendMessage()");
}

void HsClient::processMessages(bool can_read, bool can_write) {
    __VInPrint("HsClient:processMessages(%d,%d), client_id=%d vport=0x%x.", can_read, can_write, client_number,
               vport_number);
    try {
        new_msg = interface.getMessage();
        new_msg->hsEndianConvert();
        new_msg->setSourceClient(static_cast<uint32_t>(client_number));
        hdr_ptr = new_msg->hsGetHdrPtr();
        __VTrace("cmd_timeout = %d seconds", hdr_ptr->u.cmd_timeout);
        if (hdr_ptr->u.cmd_timeout != 0) new_msg->setTimer(static_cast<int>(hdr_ptr->u.cmd_timeout) * 100);
        // Every answer builder sets it back.
        new_msg->header_len = 0;
        __VTrace("Client REQUEST -----------------------------------");
        __VTrace("       Major=0x%x(%s), Minor=0x%x(%s)", hdr_ptr->major, convertMajorOpToStr(hdr_ptr->major),
                 hdr_ptr->minor, convertMinorOpToStr(hdr_ptr->major, hdr_ptr->minor));
        processRequest();
    } catch (EagainException&) {
    } catch (IoException&) {
        __VOutPrint("HsClient:processMessages got an IoException, client_id = %d", client_number);
        throw;
    }

    if (current_msg == nullptr && !out_msgs.empty()) {
        current_msg = out_msgs.front();
        out_msgs.pop_front();
        current_msg->bytes_written = 0;
    }
    if (current_msg != nullptr) {
        try {
            if (interface.sendMessage(current_msg)) {
                delete current_msg;
                current_msg = nullptr;
            }
        } catch (IoException&) {
            __VOutPrint("HsClient:processMessages got an IoException, client_id = %d", client_number);
            delete current_msg;
            current_msg = nullptr;
            throw;
        }
    }
    updatePollFlags();
    __VOutPrint("HsClient:processMessages client_id = %d.\n", client_number);
}

void HsClient::registrationRequest(RegType&, int) {
    __VWarning("HsClient::registrationRequest Unsupported");
    throw RegFailException("HsClients do not support this type of Registration.");
}

void HsClient::closeFd() {
    __VInPrint("HsClient::closeFd()");
    if (fd != -1) {
        fd = -1;
        try {
            interface.closeFd();
        } catch (IoException&) {
            __VTrace("HsClient::closeFd() got an IoException.");
            __VOutPrint("HsClient::closeFd()");
            throw;
        }
    }
    __VOutPrint("HsClient::closeFd()");
}

void HsClient::updatePollFlags() {
    if (fd < 0) return;
    client_manager.setFdFlags(fd, true, current_msg != nullptr || !out_msgs.empty());
}
