// Holds a TCP port inside a test's network namespace so the server finds it busy.
//
//   port_holder ADDRESS PORT READY_FILE [SHIM_DIR RELEASE_AFTER]
//
// Listens on ADDRESS:PORT, then creates READY_FILE. With SHIM_DIR it follows the
// sleeps the preload shim counts: it answers each one in SHIM_DIR/sleep_ack (the
// shim holds the sleep until then) and closes the port once RELEASE_AFTER sleeps
// have been counted. It ends by itself after five minutes at the latest.
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void writeAtomically(const std::string& path, const std::string& text) {
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t rc = write(fd, text.data(), text.size());
    close(fd);
    if (rc == static_cast<ssize_t>(text.size())) rename(tmp.c_str(), path.c_str());
}

long readCount(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[64];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return 0;
    buf[n] = '\0';
    return strtol(buf, nullptr, 10);
}

void pauseMs(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 6) {
        fprintf(stderr, "usage: %s ADDRESS PORT READY_FILE [SHIM_DIR RELEASE_AFTER]\n", argv[0]);
        return 2;
    }
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(atoi(argv[2])));
    if (inet_pton(AF_INET, argv[1], &addr.sin_addr) != 1) {
        fprintf(stderr, "port_holder: bad address %s\n", argv[1]);
        return 2;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) {
        perror("port_holder");
        return 3;
    }

    const bool follow = argc == 6;
    std::string sleeps_file, ack_file;
    long release_after = 0;
    if (follow) {
        sleeps_file = std::string(argv[4]) + "/sleeps";
        ack_file = std::string(argv[4]) + "/sleep_ack";
        release_after = atol(argv[5]);
        writeAtomically(ack_file, "0\n");
    }
    writeAtomically(argv[3], "ready\n");

    long acked = 0;
    const long step_ms = follow ? 1 : 100;
    for (long waited_ms = 0; waited_ms < 300000; waited_ms += step_ms) {
        if (follow) {
            long count = readCount(sleeps_file);
            if (count > acked) {
                if (count >= release_after && fd >= 0) {
                    close(fd);
                    fd = -1;
                }
                acked = count;
                writeAtomically(ack_file, std::to_string(acked) + "\n");
            }
        }
        pauseMs(step_ms);
    }
    return 0;
}
