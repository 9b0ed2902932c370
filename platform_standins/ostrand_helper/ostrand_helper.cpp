// ostrand_helper slipup <tty> <gateway> <netmask> <mtu>
//
// Attaches the kernel's SLIP line discipline to the terminal and configures
// the interface it creates: address, netmask, MTU, up. The terminal stays in
// SLIP mode after this command ends as long as another descriptor of it is
// open (the server keeps one). Each failing step is named on standard error
// and ends the command with status 1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <linux/tty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "ostrand_helper: %s: %s\n", what, strerror(errno));
    exit(1);
}

[[noreturn]] void usage(const char* why) {
    fprintf(stderr, "ostrand_helper: %s\nusage: ostrand_helper slipup <tty> <gateway> <netmask> <mtu>\n", why);
    exit(1);
}

void nameRequest(struct ifreq& ifr, const char* ifname) {
    memset(&ifr, 0, sizeof ifr);
    memcpy(ifr.ifr_name, ifname, strnlen(ifname, IFNAMSIZ - 1));
}

bool parseAddress(const char* text, struct sockaddr_in& out) {
    memset(&out, 0, sizeof out);
    out.sin_family = AF_INET;
    return inet_pton(AF_INET, text, &out.sin_addr) == 1;
}

void setAddress(int sock, const char* ifname, unsigned long request, const struct sockaddr_in& address,
                const char* what) {
    struct ifreq ifr;
    nameRequest(ifr, ifname);
    memcpy(&ifr.ifr_addr, &address, sizeof address);
    if (ioctl(sock, request, &ifr) != 0) fail(what);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6 || strcmp(argv[1], "slipup") != 0) usage("expected the command slipup and four arguments");
    const char* tty = argv[2];
    struct sockaddr_in gateway;
    struct sockaddr_in netmask;
    if (!parseAddress(argv[3], gateway)) usage("the gateway is not a dotted IPv4 address");
    if (!parseAddress(argv[4], netmask)) usage("the netmask is not a dotted IPv4 address");
    char* end = nullptr;
    long mtu = strtol(argv[5], &end, 10);
    if (end == argv[5] || *end != '\0' || mtu < 68 || mtu > 65535) usage("the MTU is not a number from 68 to 65535");

    int fd = open(tty, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) fail("open of the terminal");
    int discipline = N_SLIP;
    if (ioctl(fd, TIOCSETD, &discipline) != 0) fail("TIOCSETD N_SLIP");
    char ifname[IFNAMSIZ] = {};
    if (ioctl(fd, SIOCGIFNAME, ifname) != 0) fail("SIOCGIFNAME");

    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) fail("socket");
    setAddress(sock, ifname, SIOCSIFADDR, gateway, "SIOCSIFADDR");
    setAddress(sock, ifname, SIOCSIFNETMASK, netmask, "SIOCSIFNETMASK");

    struct ifreq ifr;
    nameRequest(ifr, ifname);
    ifr.ifr_mtu = static_cast<int>(mtu);
    if (ioctl(sock, SIOCSIFMTU, &ifr) != 0) fail("SIOCSIFMTU");
    if (ioctl(sock, SIOCGIFFLAGS, &ifr) != 0) fail("SIOCGIFFLAGS");
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    if (ioctl(sock, SIOCSIFFLAGS, &ifr) != 0) fail("SIOCSIFFLAGS");
    printf("ostrand_helper: %s on %s is up\n", ifname, tty);
    close(sock);
    close(fd);
    return 0;
}
