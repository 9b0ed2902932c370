// The main object: run-mode detection, agent start, listeners, main loop,
// timers and state dump.
#include "HsMain.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "HsClient.h"
#include "HsException.h"
#include "HsSettings.h"
#include "KelClient.h"
#include "KelConnectionRecord.h"
#include "RlqConnectionRecord.h"
#include "hs_signals.h"
#include "hs_util.h"

std::list<RlqConnectionRecord*> HsMain::s_rlqConnectList;
std::list<KelConnectionRecord*> HsMain::s_kelConnectList;
char* HsMain::s_kvo_mtms = nullptr;
bool HsMain::s_kvo_mtms_is_overridden = false;
HsMain* HsMain::s_hs_main_singleton_ptr = nullptr;
// Decides on the discovery at startup in startPortMonitoring() and on the periodic one in
// checkTimers().
bool HsMain::run_auto_discovery = true;
Message* HsMain::s_hs_temporary_disconnect_msg = nullptr;
// While true, checkTimers() does nothing; sockets and messages are still served by the main loop.
bool HsMain::s_in_stasis = false;

namespace {

// Gives the integer type that PRIxPTR expects in dumpState().
uintptr_t addressOf(const void* p) { return reinterpret_cast<uintptr_t>(p); }

}  // namespace

HsMain::HsMain()
    : parse_state(BEGIN_PARSE),
      net_config_status(false),
      addr_buffer(new char[4]),
      addr_buffer_len(4),
      client_manager(io_watch, reg_list),
      global_config(client_manager, sys_event, reg_list),
      global_fd(-1),
      hs_fd(-1),
      maximum_vport(3),
      vslipd_network_address{10, 253, 0, 0, 16},
      loop_timer_log_threshold_ms(hsSettings().loop_timer_log_threshold_ms),
      longest_loop_time_ms(0),
      longest_loop_time_timestamp(0),
      m_nocpt(false),
      m_do_not_overwrite_kvonetconfig(false),
      korv_lpar(0),
      korv_pvb(0),
      korv_traz(0) {
    memset(&global_addr, 0, sizeof global_addr);
    memset(&hs_addr, 0, sizeof hs_addr);
    io_watch.setTimeout(hsSettings().poll_timeout_ms);
}

// Creates the object on first use. The destructor clears the pointer, so a later call would build
// a new object rather than return a dead one.
HsMain* HsMain::getInstance() {
    if (s_hs_main_singleton_ptr == nullptr) s_hs_main_singleton_ptr = new HsMain();
    return s_hs_main_singleton_ptr;
}

void HsMain::set_auto_discovery(bool run) { run_auto_discovery = run; }

// The formats come in as parameters, which is why the warning is switched off around them; the
// compiler cannot check them here. shutdown_fmt must take two ints, the descriptor and the result,
// and close_fmt one. fd is a reference and ends as -1, so a second call does nothing.
void HsMain::closeListener(int& fd, const char* shutdown_fmt, const char* close_fmt) {
    if (fd == -1) return;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int rc = shutdown(fd, SHUT_RDWR);
    __VTrace(shutdown_fmt, fd, rc);
    rc = close(fd);
    __VTrace(close_fmt, rc);
#pragma GCC diagnostic pop
    fd = -1;
}

HsMain::~HsMain() {
    // A rewrite marked in a turn that did not end still reaches the file.
    try {
        // An exception must not leave the destructor, so a failed write is dropped and the
        // shutdown goes on.
        writeMarkedKvoNetConfig();
    } catch (...) {
    }
    __VInPrint("~HsMain()");
    printf("Destructing HSMain: HDWS ran for %d sec ** %s\n", static_cast<int>(Timer::getSecondsSinceInit()),
           Timer::getLocalDatetimeString().c_str());
    fflush(stdout);
    closeListener(hs_fd, "shutdown hs_fd(%d) rc = %d", "close hs_fd rc = %d");
    closeListener(global_fd, "KZTVHSMD: shutdown global_fd(%d) rc = %d", "KZTVHSMD: close global_fd rc = %d");
    // The test against 0 matters beyond skipping an unstarted agent: kill() with pid 0 would
    // signal the whole process group, this process included.
    if (korv_lpar != 0) {
        hs_trace("KZTVHSMD: kill korv lpar");
        kill(korv_lpar, SIGTERM);
    }
    if (korv_pvb != 0) {
        hs_trace("KZTVHSMD: kill korv pvb");
        kill(korv_pvb, SIGTERM);
    }
    if (korv_traz != 0) {
        hs_trace("KZTVHSMD: kill korv traz");
        kill(korv_traz, SIGTERM);
    }
    __VOutPrint("~HsMain()");
    // Connections call back into the global configuration and the
    // registration list as they go, so they go first.
    client_manager.deleteAllClients();
    delete[] addr_buffer;
    if (s_hs_main_singleton_ptr == this) s_hs_main_singleton_ptr = nullptr;
}

// Runs the configured command through the shell and judges by its exit status alone.
bool HsMain::isQRV() {
    // exec keeps the shell from surviving as the waited-for process, so a
    // command killed by a signal is reported as killed.
    std::string command = "exec " + hsSettings().mgmtsvr_command;
    int rc = system(command.c_str());
    if (rc == -1) return false;
    // Exit status 1 gives true, while 0 and 11 give false. A command ended by a signal has no exit
    // status and gives false too.
    return WIFEXITED(rc) && WEXITSTATUS(rc) != 0 && WEXITSTATUS(rc) != 11;
}

// Looks for the configured phrase in the output of a command and stops at the first hit. A command
// that cannot be started counts as not in cluster mode.
bool HsMain::isClusterMode() {
    const std::string& command = hsSettings().vindrel_command;
    // The e flag sets close-on-exec, so the pipe does not leak into programs started later.
    FILE* pipe = popen(command.c_str(), "re");
    if (pipe == nullptr) {
        fprintf(stderr, "Can not run command %s\n", command.c_str());
        __VTrace("Not in cluster mode");
        return false;
    }
    char piece[256];
    while (fgets(piece, sizeof piece, pipe) != nullptr) {
        if (strstr(piece, hsSettings().cluster_phrase.c_str()) != nullptr) {
            __VTrace("In cluster mode %s", piece);
            // pclose() also waits for the child, so it is needed on this early return as well as
            // at the end.
            pclose(pipe);
            return true;
        }
    }
    pclose(pipe);
    __VTrace("Not in cluster mode");
    return false;
}

// Starts the agent as a child process with mode as its one argument and returns its pid without
// waiting for it. A failed fork throws IoException. A failed exec shows only in the child, which
// ends with 127, so the caller still gets a pid.
pid_t HsMain::execKorvAgent(const char* mode) {
    hs_trace("KZTVISIT: -> execKorvAgent %s", mode ? mode : "(null)");
    char path[80];
    char word[80];
    // execvp() takes pointers to non-const characters, so the strings are copied into writable
    // arrays. Each holds 79 characters and the terminator; anything longer is cut.
    snprintf(path, sizeof path, "%s", hsSettings().agent_path.c_str());
    snprintf(word, sizeof word, "%s", mode ? mode : "");
    char* argv[] = {path, word, nullptr};
    hs_trace("KZTVISIT: execKorvAgent exec= '%s'", path);
    hs_trace("KZTVISIT: execKorvAgent cmd arg = '%s'", word);
    // Output still buffered at the fork would exist in both processes and could be written twice.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        hs_trace("KZTVISID: execKorvAgent fork failed: %d\n", static_cast<int>(pid));
        throw IoException("Fork failed");
    }
    if (pid == 0) {
        // execvp() returns only on failure. _exit() then ends the child without running the exit
        // handlers and stdio flushing that belong to the parent.
        execvp(path, argv);
        hs_trace("KZTVISID: execKorvAgent execvp failed!\n");
        perror("execvp failed:");
        _exit(127);
    }
    hs_trace("fork returned a child pid of %d\n", static_cast<int>(pid));
    // The pid is kept so that the destructor can stop the agent. A null mode is filed as lpar; for
    // a mode not named here the pid is only returned, and the destructor does not signal that
    // child.
    if (mode == nullptr || strcmp(mode, "lpar") == 0)
        korv_lpar = pid;
    else if (strcmp(mode, "pvb") == 0)
        korv_pvb = pid;
    else if (strcmp(mode, "traz") == 0)
        korv_traz = pid;
    hs_trace("KZTVISIT: <- execKorvAgent");
    return pid;
}

// Starts an agent through the singleton and turns a failed fork into a log entry, so the caller is
// not told of it.
void HsMain::startKorvAgent(const char* mode) {
    try {
        getInstance()->execKorvAgent(mode);
    } catch (IoException&) {
        __VError("Failed to Start KORV Agent with global scope for TRAZ client");
    }
}

// Stops at the first step that fails and names it; errno still holds the cause for the caller. The
// socket becomes non-blocking before it listens, so an accept on an empty queue returns at once
// instead of stalling the main loop.
HsMain::ListenStep HsMain::bindAndListen(int fd, const struct sockaddr_in& addr) {
    if (bind(fd, reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr) != 0) return LISTEN_BIND;
    if (fcntl(fd, F_SETFL, O_NONBLOCK) != 0) return LISTEN_FCNTL;
    if (listen(fd, hsSettings().listen_backlog) != 0) return LISTEN_LISTEN;
    return LISTEN_OK;
}

const char* HsMain::listenFailureText(ListenStep step) {
    switch (step) {
        case LISTEN_BIND: return "Failed to bind to hs port.";
        case LISTEN_FCNTL: return "Failed to make the hs port non blocking";
        case LISTEN_LISTEN: return "Failed to listen on hs port.";
        default: return "";
    }
}

// Leaves hs_fd either as a listening socket or as -1 with an IoException thrown.
// startPortMonitoring() relies on this to know which listener still has to be opened.
int HsMain::openHsSocket() {
    __VInPrint("HsMain::openHsSocket()");
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        __VWarning("HsMain::openHsSocket() failed during socket() errno = %d", errno);
        __VOutPrint("HsMain::openHsSocket()");
        hs_fd = -1;
        throw IoException("Error creating hs server socket.");
    }
    hs_fd = fd;
    memset(&hs_addr, 0, sizeof hs_addr);
    hs_addr.sin_family = AF_INET;
    hs_addr.sin_port = htons(hsSettings().hs_port);
    // Local clients get unauthenticated control of the hardware: loopback only.
    hs_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    // Allows a restart to bind while connections of the previous run are still in TIME_WAIT. A
    // failure is only logged, since bind() may still succeed.
    if (setsockopt(hs_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        __VWarning("HsMain::openHsSocket() failed during setsockopt() errno = %d", errno);

    ListenStep failed = bindAndListen(hs_fd, hs_addr);
    if (failed != LISTEN_OK) {
        // Saved first, because close() can overwrite the errno that the warnings below report.
        int err = errno;
        close(hs_fd);
        if (failed == LISTEN_BIND)
            __VWarning("HsMain::openHsSocket() failed during bind() errno = %d", err);
        else if (failed == LISTEN_FCNTL)
            __VWarning("openHsSocket() failed during fcntl() errno = %d", err);
        else
            __VWarning("openHsSocket() failed during listen() errno = %d", err);
        hs_fd = -1;
        __VOutPrint("HsMain::openHsSocket(%d)", -1);
        throw IoException(listenFailureText(failed));
    }
    __VTrace("HsMain hs server socket opened on fd = %d", hs_fd);
    __VOutPrint("HsMain::openHsSocket()");
    return hs_fd;
}

// Opens both listeners, reads and writes back the configuration, then starts the virtual slip
// daemon and the discovery. IoException leaves it once the attempts are used up.
void HsMain::startPortMonitoring() {
    __VInPrint("HsMain::startPortMonitoring()");
    hs_fd = -1;
    global_fd = -1;
    int attempts = hsSettings().listen_attempts;
    // A listener that opened stays open while the other is retried, and both draw on the same
    // attempts. With listen_attempts at 3, the first two failures sleep and retry and the third is
    // thrown to run().
    while (hs_fd == -1 || global_fd == -1) {
        try {
            if (hs_fd == -1) io_watch.setFdFlags(openHsSocket(), true, false);
            if (global_fd == -1) io_watch.setFdFlags(openReHsSocket(), true, false);
        } catch (IoException&) {
            if (--attempts > 0) {
                __VTrace("KZTVCLFD: Could not open the hs socket, going to sleep");
                hsSleepSeconds(hsSettings().listen_retry_seconds);
                continue;
            }
            __VWarning("KZTVCLFD: Could not open the hs socket, giving up.");
            throw;
        }
    }

    parseGlobalKvoNetConfig();
    global_config.setLocalKvoMtms(getKvoMTMS());
    parseKvoSessionConfig();
    parseKvoNetConfig();
    writeKvoNetConfig();
    // Reading the configuration may replace the console identity; an override
    // from the command line must reach the peers as it reaches the devices.
    if (s_kvo_mtms_is_overridden) global_config.setLocalKvoMtms(getKvoMTMS());

    uint32_t network = (static_cast<uint32_t>(vslipd_network_address[0]) << 24) |
                       (static_cast<uint32_t>(vslipd_network_address[1]) << 16) |
                       (static_cast<uint32_t>(vslipd_network_address[2]) << 8) |
                       static_cast<uint32_t>(vslipd_network_address[3]);
    client_manager.initializeVirtualSlipDaemon(hsSettings().vslip_mtu, network,
                                               static_cast<uint8_t>(vslipd_network_address[4]));

    if (run_auto_discovery) {
        auto_discover();
        // Set after the first discovery, so the period counts from its end.
        main_auto_discover_timer.setTimer(hsSettings().auto_discover_period);
    }
    __VOutPrint("KZTVHSMT: HsMain::startPortMonitoring()");
}

// Chooses the platform and mode, starts the matching agent, opens the listeners and enters the
// main loop. The mode is settled before startPortMonitoring(), so it is in place before any
// connection can be accepted.
void HsMain::run() {
    __VInPrint("HsMain::run()");
    std::string started = "Starting HSMain: " + std::to_string(Timer::getSecondsSinceInit()) + "sec ** " +
                          Timer::getLocalDatetimeString();
    printf("%s\n", started.c_str());
    fflush(stdout);
    __VInPrint("%s", started.c_str());

    try {
        if (RUN_KVO_ONLY) {
            client_manager.setVEVMode(STANDALONE_MODE);
            client_manager.setKorvRunGlobalScope(false);
        } else if (isQRV()) {
            client_manager.setVEVPlatform(ON_QRV);
            client_manager.setVEVMode(CLUSTER_MODE);
            client_manager.setKorvRunGlobalScope(true);
            execKorvAgent("pvb");
        } else {
            client_manager.setVEVPlatform(ON_KVO);
            if (isClusterMode()) {
                execKorvAgent("lpar");
                client_manager.setVEVMode(CLUSTER_MODE);
                client_manager.setKorvRunGlobalScope(true);
            } else {
                client_manager.setVEVMode(STANDALONE_MODE);
                client_manager.setKorvRunGlobalScope(false);
            }
        }
        // An IoException from here or from a failed fork in execKorvAgent() reaches the handler
        // below, is logged and passed on.
        startPortMonitoring();
    } catch (IoException&) {
        __VError("Failed to bind to a server socket, exiting");
        __VOutPrint("~HsMain::run()");
        throw;
    }
    mainLoop();
}

// Serves signals, sockets, timers and messages in turns on one thread of control. It has no normal
// exit: it is left only by an exception.
void HsMain::mainLoop() {
    main_event_loop_timer.setTimer(0);
    main_connect_peer_timer.setTimer(0);
    setMainLoopRunning(true);
    for (;;) {
        handlePendingSignals();

        // The timer is set to 0 when the wait in doSelect() ends, so by now it is overdue by the
        // time the turn took, without the wait. Overdue time is negative: -1500 until expiry gives
        // a loop time of 1500 ms.
        int ms = -main_event_loop_timer.getMillisecondsUntilTimerExpires();
        // A new maximum is logged as such only; the threshold message is for slow turns that do
        // not beat the record.
        if (ms > longest_loop_time_ms) {
            longest_loop_time_ms = ms;
            longest_loop_time_timestamp = time(nullptr);
            __VDebug("New slowest loop time %d.%02d sec", ms / 1000, ms % 1000);
            __VTrace("New slowest loop time %d.%02d sec", ms / 1000, ms % 1000);
        } else if (ms > loop_timer_log_threshold_ms) {
            __VDebug("Threshold met[%d]: loop time %d ms", loop_timer_log_threshold_ms, ms);
        }

        // Done before the wait, so a listener that is watched again already counts in the coming
        // doSelect().
        resumeAccepting(hs_accept_pause, hs_fd);
        resumeAccepting(global_accept_pause, global_fd);
        int rc = io_watch.doSelect();
        // Taken at once, because the timer call that follows may change errno.
        int err = errno;
        main_event_loop_timer.setTimer(0);
        if (rc == -1) {
            // A signal interrupted the wait. The descriptor sets are not valid then, so the turn
            // is cut short and handlePendingSignals() runs next.
            if (err == EINTR) continue;
            __VWarning("select() error errno = %d", err);
            __VOutPrint("~HsMain::run()");
            throw HsException("Select Error");
        }

        // An IoException that gets this far ends the main loop. Failures that concern a single new
        // local client are dealt with inside acceptHsClient().
        try {
            if (io_watch.isReadFdSet(hs_fd)) createNewHsClient();
            if (io_watch.isReadFdSet(global_fd)) acceptPeerConnection();
            checkGlobalFds();
            client_manager.checkFds();
        } catch (IoException& e) {
            std::string text = "KZVHSMF: IoException: " + e.getErrorMessage();
            __VError("Get IOException %s", text.c_str());
            __VOutPrint("~ HsMain::run()");
            throw;
        }

        // One time value is shared by the three timer checks of this turn.
        Timer now(0);
        client_manager.checkTimers(now);
        global_config.checkTimers(now);
        checkTimers(now);
        processMessages();
        // Comes last, so that a rewrite marked during the turn's socket, timer or message work
        // reaches the file in the same turn.
        writeMarkedKvoNetConfig();
    }
}

void HsMain::checkTimers(Timer& now) {
    // Timers are not set again during stasis, so one that runs out meanwhile is acted on in the
    // first call after it ends.
    if (s_in_stasis) return;
    if (main_auto_discover_timer.hasTimerExpired() && run_auto_discovery) {
        auto_discover();
        // Set again after the work, so a slow discovery delays the next one instead of making it
        // due at once.
        main_auto_discover_timer.setTimer(hsSettings().auto_discover_period);
    }
    checkDueConnectionTimers(now, KEL_CLIENT);
    checkDueConnectionTimers(now, ZK_RLD_CLIENT);
    if (main_connect_peer_timer.hasTimerExpired()) {
        checkGlobalPeers();
        main_connect_peer_timer.setTimer(hsSettings().connect_peer_period);
    }
}

void HsMain::createNewHsClient() {
    __VInPrint("HsMain::createNewHsClient()");
    // Several per readiness, so a burst does not overflow the backlog; a
    // bounded number, so the other connections are served in the same turn.
    for (int i = 0; i < MAX_ACCEPTS_PER_TURN; ++i)
        if (!acceptHsClient()) break;
    __VOutPrint("HsMain::createNewHsClient()");
}

// Returns true only if a client was accepted and registered; false ends the burst in
// createNewHsClient(). The client is deleted here on a failed accept or insert, while after a
// successful insert client_manager holds it and deletes it at shutdown.
bool HsMain::acceptHsClient() {
    HsClient* client = new HsClient(client_manager, global_config);
    try {
        nullPtrCheck(client);
    } catch (BadPointerException&) {
        return false;
    }
    try {
        int fd = client->acceptConnection(hs_fd);
        io_watch.setFdFlags(fd, true, false);
        client->setStatus(CLIENT_ACTIVE);
        client_manager.addClient(client);
        // A successful accept ends the shortage, so the next one is logged again.
        hs_accept_pause.traced = false;
        __VTrace("new HsClient created fd = %d", fd);
        return true;
    } catch (IoException&) {
        // Read before the delete, whose cleanup may change errno; the decisions below depend on
        // it.
        int err = errno;
        delete client;
        // These are ordinary ends of a burst: the queue is empty, a signal came in, or the peer
        // gave up before it was accepted. None is logged.
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) return false;
        if (pauseAccepting(hs_accept_pause, hs_fd, err, "local")) return false;
        __VError("HsMain::createNewHsClient() IoException.errno %d", err);
    } catch (ClientInsertException&) {
        delete client;
        __VErrorInternal("HsMain::createNewHsClient() ClientInsertException.");
    }
    return false;
}

// Handles only a full descriptor table, of the process or of the system, and returns false for
// other errors. The pending connection would keep the listener readable, so without a pause each
// wait would return at once and the loop would spin.
bool HsMain::pauseAccepting(AcceptPause& pause, int fd, int err, const char* port) {
    if (err != EMFILE && err != ENFILE) return false;
    if (!pause.traced)
        __VError("KZTVHSMF: accept() on the %s port: %s; no new connection until one ends or a second has passed",
                 port, strerror(err));
    // Stays set across repeated pauses, so a long shortage is logged once and not at every retry.
    pause.traced = true;
    pause.paused = true;
    // Remembered to notice a freed descriptor: with 40 clients now, resumeAccepting() goes on as
    // soon as there are 39, or else when the timer runs out.
    pause.clients = client_manager.clientCount();
    pause.resume.setTimer(100);
    io_watch.setFdFlags(fd, false, false);
    return true;
}

void HsMain::resumeAccepting(AcceptPause& pause, int fd) {
    if (!pause.paused) return;
    if (client_manager.clientCount() >= pause.clients && !pause.resume.hasTimerExpired()) return;
    pause.paused = false;
    // A listener that has been closed meanwhile has no descriptor to watch; only the pause is
    // lifted.
    if (fd >= 0) io_watch.setFdFlags(fd, true, false);
}

// Writes the state as text to out, followed by that of the connection records and the client
// manager. The caller keeps ownership of the stream.
void HsMain::dumpState(FILE* out) {
    __VInPrint("HsMain::dumpState()\n");
    fprintf(out, "\n************ HsMain state:\n");
    fprintf(out, "                     mode: %s\n",
            client_manager.getVEVMode() == STANDALONE_MODE ? "standalone" : "cluster");
    fprintf(out, "           auto discovery: %s\n", run_auto_discovery ? "running" : "stopped");
    fprintf(out, "                in stasis: %s\n", s_in_stasis ? "true" : "false");
    fprintf(out, " temporary_disconnect_msg: 0x%" PRIxPTR "\n", addressOf(s_hs_temporary_disconnect_msg));
    fprintf(out, "              IoWatch ptr: 0x%" PRIxPTR "\n", addressOf(&io_watch));
    fprintf(out, "        ClientManager ptr: 0x%" PRIxPTR "\n", addressOf(&client_manager));
    fprintf(out, "                    hs_fd: %d\n", hs_fd);
    fprintf(out, "            maximum_vport: %d\n", maximum_vport);
    fprintf(out, "   vslipd_network_address: %d.%d.%d.%d/%d\n", vslipd_network_address[0], vslipd_network_address[1],
            vslipd_network_address[2], vslipd_network_address[3], vslipd_network_address[4]);
    // Printing a null pointer with %s is undefined, so that case has its own line.
    if (s_kvo_mtms != nullptr)
        fprintf(out, "                  KvoMTMS: '%s'\n", s_kvo_mtms);
    else
        fprintf(out, "                  KvoMTMS: null\n");
    fprintf(out, "        main_event_loop_timer: ");
    main_event_loop_timer.logTimer(out);
    fprintf(out, "\n");
    char when[64] = "";
    // ctime_r() needs at least 26 bytes and ends its text with a newline, so the closing quote
    // appears on the next line. It returns null for a time it cannot express, and the text is then
    // left empty.
    if (ctime_r(&longest_loop_time_timestamp, when) == nullptr) when[0] = '\0';
    fprintf(out, "  loop_timer_log_threshold_ms: %d\n", loop_timer_log_threshold_ms);
    fprintf(out, "         longest_loop_time_ms: %d\n", longest_loop_time_ms);
    fprintf(out, "  longest_loop_time_timestamp: '%s'\n", when);
    // Covers the 15 sessions 0x8000 to 0x800E. The limit is well below 0xFFFF, so the 16-bit
    // counter cannot wrap and the loop ends.
    for (uint16_t session = 0x8000; session <= 0x800E; ++session) {
        SessionConfigRecord config = KelClient::getQUILSessionConfig(session);
        fprintf(out, " quilSessionConfig[0x%x] up=0x%x dn=0x%x caplen=0d%d\n", session, config.up_buffers,
                config.down_buffers, static_cast<int>(config.capabilities.size()));
    }
    fprintf(out, "\n**** List of current KEL Connection *****\n");
    for (KelConnectionRecord* record : s_kelConnectList) record->dumpState(out);
    fprintf(out, "\n**** List of current RLD Connection *****\n");
    for (RlqConnectionRecord* record : s_rlqConnectList) record->dumpState(out);
    fprintf(out, "**** End of HsMain state ***** \n");
    client_manager.dumpState(out);
    __VOutPrint("HsMain::dumpState()");
}
