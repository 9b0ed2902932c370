/*
 * Prepares a process in which the server can be fuzzed apart from its host, and supplies the local
 * client that talks to it. hsFuzzSetUp() does its work once and must come before the first client,
 * because the shared listener has to be created inside the private network. A FuzzLocalClient
 * holds one end of a loopback connection and registers the other with the server's client manager
 * in the same process. Frames built by hsFrame() enter through send(), turns of the server's loop
 * handle them, and drain() discards the replies.
 */
#include "hs_fuzz_world.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "HsClient.h"
#include "HsMain.h"
#include "HsSettings.h"
#include "PrivateNetwork.h"
#include "RecordingClient.h"
#include "hs_util.h"

namespace {

// Doubles as the mark that set-up is done: empty until the directory exists.
std::string s_data_dir;

void noAgent(const char*) {}

int s_listen_fd = -1;

// One listening socket serves every client of the process. The port stays 0, so the kernel picks a
// free one and clients look it up with getsockname(). Without a listener no client could connect,
// hence the exit.
int listener() {
    if (s_listen_fd >= 0) return s_listen_fd;
    s_listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s_listen_fd < 0 || bind(s_listen_fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(s_listen_fd, 16) != 0) {
        std::perror("local listener");
        std::exit(1);
    }
    return s_listen_fd;
}

void removeDataDir() {
    std::error_code ignored;
    // The error_code overload reports failure without throwing, which matters in a handler that
    // runs at exit.
    std::filesystem::remove_all(s_data_dir, ignored);
}

}  // namespace

const std::string& hsFuzzSetUp() {
    if (!s_data_dir.empty()) return s_data_dir;
    std::string why;
    if (!enterPrivateLoopback(&why)) {
        std::fprintf(stderr, "no private network namespace (%s): the server's fuzz targets do not run here\n",
                     why.c_str());
        std::exit(77);
    }
    // Memory-backed, the configuration writer syncs every file: a tmpfs of this
    // process's own mount namespace, which goes with the process even when an
    // input crashes it. Where that cannot be made, a folder removed at exit.
    char pattern[] = "/dev/shm/hs_fuzz_XXXXXX";
    // The order matters: the mounts are made private in the new namespace before the tmpfs goes
    // on, or it could propagate to the host. A failure at any step leaves own_mount false.
    bool own_mount = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                     mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=256m,mode=0700") == 0;
    // The shorter path is 19 characters and a NUL, 20 bytes, and fits the 24-byte array. mkdtemp()
    // then rewrites the X's in place, so the array must be writable.
    if (!own_mount && access("/dev/shm", W_OK) != 0) memcpy(pattern, "/tmp/hs_fuzz_XXXXXX\0", 20);
    if (mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    s_data_dir = pattern;
    std::atexit(&removeDataDir);
    HsSettings& settings = hsTestSettings();
    settings.data_dir = s_data_dir;
    settings.log_dir = s_data_dir;
    settings.log_file = s_data_dir + "/ostrand.log";
    settings.dump_file = s_data_dir + "/ostrand.dump";
    settings.lease_file = s_data_dir + "/leases";
    settings.firmware_memory_path = s_data_dir + "/mem";
    // Nothing a request asks for may start a program.
    settings.mgmtsvr_command = "/bin/true";
    settings.vindrel_command = "/bin/true";
    settings.agent_path = "/bin/true";
    settings.ostrand_helper_path = "/bin/true";
    settings.console_version_command = "/bin/true";
    HsClient::setAgentStarter(&noAgent);
    // The traces are formatted (their code is under test) but not kept:
    // libFuzzer reports on standard error. HS_FUZZ_TRACES=1 keeps them, to
    // see what a saved input does.
    const char* keep = getenv("HS_FUZZ_TRACES");
    // Just descriptor 1 is redirected, so reports on standard error still appear; -1 leaves it
    // alone.
    int null_fd = keep != nullptr && keep[0] == '1' ? -1 : open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        dup2(null_fd, 1);
        close(null_fd);
    }
    return s_data_dir;
}

// Connecting before accepting works in one thread because the kernel completes the connection in
// the listen queue. On failure fd_ is -1, and send() and drain() then do nothing.
FuzzLocalClient::FuzzLocalClient() {
    int listen_fd = listener();
    struct sockaddr_in addr;
    socklen_t length = sizeof addr;
    getsockname(listen_fd, reinterpret_cast<struct sockaddr*>(&addr), &length);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        close();
        return;
    }
    // Set after connect(), which would otherwise return before the connection is made.
    fcntl(fd_, F_SETFL, O_NONBLOCK);
    HsMain* main_object = HsMain::getInstance();
    HsClient* client = new HsClient(main_object->getClientManager(), main_object->getGlobalConfig());
    int accepted;
    try {
        accepted = client->acceptConnection(listen_fd);
    } catch (...) {
        // Not yet registered with the manager, so it is deleted here.
        delete client;
        close();
        return;
    }
    main_object->getIoWatch().setFdFlags(accepted, true, false);
    client->setStatus(CLIENT_ACTIVE);
    number_ = main_object->getClientManager().addClient(client);
}

FuzzLocalClient::~FuzzLocalClient() { close(); }

void FuzzLocalClient::send(const std::vector<uint8_t>& bytes) {
    if (fd_ < 0 || bytes.empty()) return;
    // MSG_NOSIGNAL keeps a connection the server has closed from raising SIGPIPE. Bytes that do
    // not fit the socket buffer are dropped, since waiting would block the thread that also runs
    // the server.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    (void)n;
}

void FuzzLocalClient::drain() {
    uint8_t buffer[16384];
    // Ends when nothing is waiting or the peer has closed; the descriptor stays open either way.
    while (fd_ >= 0 && recv(fd_, buffer, sizeof buffer, 0) > 0) {
    }
}

void FuzzLocalClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Builds a 30-byte header and the payload after it. Length and vport go low byte first: 300
// becomes 2C 01. The 16 bytes from corr_seed count up and wrap, so 250 gives 250 to 255, then 0 to
// 9. The payload must stay under 65536 bytes for the length field to match.
std::vector<uint8_t> hsFrame(uint8_t major, uint8_t minor, uint32_t vport, const std::vector<uint8_t>& payload,
                             uint8_t corr_seed) {
    std::vector<uint8_t> f = {0xAB, 0xAB, 0xAB, 0xAB, major, minor};
    uint16_t length = static_cast<uint16_t>(payload.size());
    f.push_back(static_cast<uint8_t>(length));
    f.push_back(static_cast<uint8_t>(length >> 8));
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(vport >> (8 * i)));
    f.push_back(0);
    f.push_back(0);
    for (int i = 0; i < 16; ++i) f.push_back(static_cast<uint8_t>(corr_seed + i));
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

void pumpTurns(int turns) {
    // Turns do not wait for events, and the timeout stays 0 until someone sets it again.
    HsMain::getInstance()->getIoWatch().setTimeout(0);
    pump(turns);
}

// libFuzzer calls this before it starts threads of its own, which a new mount
// namespace requires.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    hsFuzzSetUp();
    return 0;
}
