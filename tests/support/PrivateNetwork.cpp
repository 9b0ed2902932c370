/*
 * Gives tests a network of their own in two ways: runInPrivateNetwork forks and isolates only the
 * child, while enterPrivateLoopback moves the calling thread for good. The first reports through
 * the child's exit status, the second through a result kept in statics.
 */
#include "PrivateNetwork.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

bool bindHosts(const std::string& hosts) {
    // Without private propagation the bind over /etc/hosts could spread to the host's mount
    // namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    char path[] = "/tmp/hs_hosts_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return false;
    bool ok = write(fd, hosts.data(), hosts.size()) == static_cast<ssize_t>(hosts.size());
    close(fd);
    ok = ok && mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
    // The mount keeps the file's contents; its name goes at once.
    unlink(path);
    return ok;
}

}  // namespace

int runInPrivateNetwork(const std::function<int()>& body, const std::string& hosts) {
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int flags = CLONE_NEWNET | (hosts.empty() ? 0 : CLONE_NEWNS);
        // The second try is for callers without the needed privilege: a new user namespace grants
        // it over the namespaces made with it.
        if (unshare(flags) != 0 && unshare(CLONE_NEWUSER | flags) != 0) _exit(kNoPrivateNetwork);
        if (!hosts.empty() && !bindHosts(hosts)) _exit(kNoPrivateNetwork);
        int status = body();
        fflush(stdout);
        _exit(status);
    }
    int status = 0;
    // A child ended by a signal gives -1, as does a failed fork, so neither looks like a status
    // from body.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

bool enterPrivateLoopback(std::string* why) {
    static int state = -1;  // -1 not tried, 0 failed, 1 inside
    static std::string reason;
    if (state < 0) {
        // Set before the attempt, so a failure is remembered too and later calls return the same
        // reason without trying again.
        state = 0;
        if (unshare(CLONE_NEWNET) != 0) {
            reason = std::string("unshare(net): ") + strerror(errno);
        } else {
            int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            struct ifreq ifr;
            memset(&ifr, 0, sizeof ifr);
            strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
            if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
                reason = std::string("lo flags: ") + strerror(errno);
            } else {
                // The flags read above are kept and only IFF_UP is added, since the set call
                // replaces them all.
                ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
                if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0)
                    reason = std::string("lo up: ") + strerror(errno);
                else
                    state = 1;
            }
            if (fd >= 0) close(fd);
        }
    }
    if (why != nullptr) *why = reason;
    return state == 1;
}
