#include "HsClient.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

#include "HsException.h"

HsClient::HsClient(ClientManager& manager, GlobalConfig& config)
    : Client(HS_CLIENT), client_manager(manager), global_config(config) {}

HsClient::~HsClient() {}

// Until the local client link is served, a new connection is taken off the
// backlog and closed at once, so the listener never stays readable.
int HsClient::acceptConnection(int listen_fd) {
    int conn = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn >= 0) {
        close(conn);
        errno = ECONNREFUSED;
    }
    throw IoException("Local client connections are not served");
}

void HsClient::sendMessage(Message*) {}

void HsClient::processMessages(bool, bool) {}

void HsClient::registrationRequest(RegType&, int) { throw RegFailException(); }
