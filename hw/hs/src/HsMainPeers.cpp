// The peer-server side of the main object: the peer listener, peer lists and peer links.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "HsException.h"
#include "HsMain.h"
#include "HsSettings.h"
#include "hs_util.h"

int HsMain::openReHsSocket() {
    hs_trace("KZTVHSMT: -> HsMain::openReHsSocket()");
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        hs_trace("KZTVHSMD: HsMain::openReHsSocket() failed during socket() errno = %d", errno);
        global_fd = -1;
        throw IoException("Error creating hs server socket.");
    }
    global_fd = fd;
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        hs_trace("KZTVHSMD: HsMain::openReHsSocket() failed during setsockopt() errno = %d", errno);
    memset(&global_addr, 0, sizeof global_addr);
    global_addr.sin_family = AF_INET;
    global_addr.sin_port = htons(hsSettings().peer_port);
    global_addr.sin_addr.s_addr = htonl(INADDR_ANY);

    ListenStep failed = bindAndListen(fd, global_addr);
    if (failed != LISTEN_OK) {
        int err = errno;
        const char* step = failed == LISTEN_BIND ? "bind()" : failed == LISTEN_FCNTL ? "fcntl()" : "listen()";
        hs_trace("KZTVHSMD: HsMain::openReHsSocket() failed during %s errno = %d", step, err);
        close(fd);
        global_fd = -1;
        throw IoException(listenFailureText(failed));
    }
    hs_trace("KZTVHSMD: HsMain hs server socket opened on fd = %d", fd);
    hs_trace("KZTVHSMT: <- HsMain::openReHsSocket()");
    return global_fd;
}

void HsMain::parseGlobalKvoNetConfig() {}

// Until peer links are served, an incoming one is taken off the backlog and
// closed, so the listener never stays readable.
void HsMain::acceptPeerConnection() {
    hs_trace("KZTVHSMT: -> HsMain::acceptPeerConnection()");
    int fd = accept4(global_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) close(fd);
    hs_trace("KZTVHSMT: <- HsMain::acceptPeerConnection()");
}

void HsMain::checkGlobalFds() {}

void HsMain::checkGlobalPeers() {}
