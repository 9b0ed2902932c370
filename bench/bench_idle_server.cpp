// An idle standalone server (no devices, no discovery) over 10 s of wall time:
// its CPU time (utime + stime) as a share of one core. Target: under 1%.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "BenchKit.h"
#include "E2eHarness.h"

namespace {

// At 100 clock ticks per second, 1% of this window is 10 ticks, so one tick is worth 0.1%.
constexpr std::chrono::seconds kWindow{10};

}  // namespace

int main() {
    std::string why;
    if (!e2eNamespacesAvailable(&why)) {
        fprintf(stderr, "bench_idle_server: %s\n", why.c_str());
        return 1;
    }
    E2eServer server(builtE2eBinaries());
    server.setShim(false);  // the product as it is, with the real clock
    server.start({"run_kvo_only", "no_auto"});
    if (!server.waitReady()) {
        fprintf(stderr, "bench_idle_server: the server did not come up\n%s", server.diagnostics().c_str());
        return 1;
    }

    const pid_t pid = server.pid();
    const long long ticks0 = cpuTicks(pid);
    const long long ns0 = cpuNanoseconds(pid);
    // The elapsed time is measured and not assumed, because a sleep may last longer than asked.
    const auto wall0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kWindow);
    const long long ticks1 = cpuTicks(pid);
    const long long ns1 = cpuNanoseconds(pid);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();

    server.signal(SIGTERM);
    const int status = server.waitExit();
    // Checked only after the server has been told to stop and waited for, so this early return
    // does not leave it running.
    if (ticks0 < 0 || ticks1 < 0) {
        fprintf(stderr, "bench_idle_server: /proc/%d/stat unreadable\n", static_cast<int>(pid));
        return 1;
    }

    // Converts ticks to seconds: at 100 ticks per second, 5 ticks are 0.05 s, which is 0.5% of a
    // 10 s window.
    const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double cpu = static_cast<double>(ticks1 - ticks0) / hz;
    const double percent = 100.0 * cpu / wall;
    printf("idle server (run_kvo_only no_auto): %lld clock ticks (%.3f s) of CPU in %.2f s of wall time\n",
           ticks1 - ticks0, cpu, wall);
    // A finer figure than the ticks, printed only if both readings succeeded.
    if (ns0 >= 0 && ns1 >= 0)
        printf("  scheduler figure: %.3f ms of CPU, %.4f%% of one core\n", (ns1 - ns0) / 1e6,
               100.0 * static_cast<double>(ns1 - ns0) / 1e9 / wall);
    printf("CPU: %.3f%% of one core (target: under 1%%) -> %s\n", percent,
           percent < 1.0 ? "meets the target" : "MISSES the target");
    printf("server exit status after SIGTERM: %d\n", status);
    // A missed target shows only in the text; the exit status stays 0.
    return 0;
}
