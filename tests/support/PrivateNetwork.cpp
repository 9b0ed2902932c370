#include "PrivateNetwork.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

bool bindHosts(const std::string& hosts) {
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
        if (unshare(flags) != 0 && unshare(CLONE_NEWUSER | flags) != 0) _exit(kNoPrivateNetwork);
        if (!hosts.empty() && !bindHosts(hosts)) _exit(kNoPrivateNetwork);
        int status = body();
        fflush(stdout);
        _exit(status);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}
