#include "hs_fuzz_world.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include "HsSettings.h"
#include "PrivateNetwork.h"
#include "hs_util.h"

namespace {

std::string s_data_dir;

void removeDataDir() {
    std::error_code ignored;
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
    // Memory-backed where there is one: the configuration writer syncs every file.
    char pattern[] = "/dev/shm/hs_fuzz_XXXXXX";
    if (access("/dev/shm", W_OK) != 0) memcpy(pattern, "/tmp/hs_fuzz_XXXXXX\0", 20);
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
    // The traces are formatted (their code is under test) but not kept:
    // libFuzzer reports on standard error.
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        dup2(null_fd, 1);
        close(null_fd);
    }
    return s_data_dir;
}
