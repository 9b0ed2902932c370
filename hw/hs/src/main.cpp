// The process entry of the hardware server.
#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include "HsException.h"
#include "HsMain.h"
#include "HsSettings.h"
#include "hs_signals.h"
#include "hs_util.h"

int main(int argc, char** argv) {
    // Runs before the command line is read, so it uses the log file name the settings hold at this
    // point.
    logfd = redirectOutput(hsSettings().log_file, logfd);

    const char* stars = "*******************************************************";
    printf("%s\n", stars);
    printf("***************** VEV Trace Started - *****************\n");
    printf("ostrand main built at: %s %s\n", HS_BUILD_DATE, HS_BUILD_TIME);
    printf("Pid = %d\n", static_cast<int>(getpid()));
    printf("%s\n", stars);
    printf("\nKZTVMANT: -> main()\n");
    fflush(stdout);

    processCommandLineArgs(argc, argv);
    fflush(stdout);
    if (chdir(hsSettings().log_dir.c_str()) != 0) {
        // Ignored: the server runs on from wherever it was started.
    }
    installSignalHandlers();
    // daemon() forks, so the server then runs under another process id than the one printed above.
    if (MAKE_DAEMON && daemon(0, 0) != 0) hs_trace("KZTVMAND: daemon() errno = %d", errno);

    // Fetched only after the fork, which carries over just the calling thread.
    ostrand = HsMain::getInstance();
    HsMain::set_auto_discovery(RUN_AUTO_DISCOVERY);

    hs_trace("KZTVMAND: Starting Ostrand.");
    try {
        // Only HsException is handled here; an exception of another type leaves main() and
        // terminates the process.
        ostrand->run();
    } catch (HsException&) {
        hs_trace("hardware server main() got an HsException");
        hs_trace("KZTVMANT: <-~ main()");
        exit_routine(-1);
    }
    return 0;
}
