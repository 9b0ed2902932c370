// The agent process: command line, signals, exits and the start-up steps.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <string>

#include "KorvSettings.h"
#include "korv_agent.h"
#include "korv_key.h"
#include "korv_log.h"
#include "korv_objs.h"

// The mode words set this pair together: lpar gives 0 and scope 1, pvb gives 1 and scope 4, traz
// gives 1 and scope 1.
uint8_t local_mgr_type = 0;
int current_scope = 1;
int do_test = 0;
const char* hostname = nullptr;
int hsfd = -1;

namespace {

const char* g_mode_word = nullptr;  // appended to the log name
// Whoever changes this from 0 to 1 performs the exit; a later caller, in exit_routine or in the
// fatal handler, parks in pause() until _exit ends the process.
std::atomic<int> g_exiting{0};
std::atomic<int> g_exit_signal{0};  // a termination signal the signal thread took

void ignoreSignal(int sig) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
}

void ignoreExitSignals() {
    for (int sig : {SIGABRT, SIGHUP, SIGILL, SIGQUIT, SIGINT, SIGTERM}) ignoreSignal(sig);
}

// ---- SIGABRT and SIGILL: async-signal-safe calls only ----

size_t putText(char* out, size_t at, const char* text) {
    while (*text != '\0' && at < 120) out[at++] = *text++;
    return at;
}

// Digits are produced lowest first and copied out in reverse: 15 in base 16 gives "f", in base 10
// it gives "15". The do-while makes 0 print as "0".
size_t putNumber(char* out, size_t at, unsigned value, unsigned base) {
    char digits[16];
    int n = 0;
    do {
        digits[n++] = "0123456789abcdef"[value % base];
        value /= base;
    } while (value != 0 && n < 16);
    while (n > 0 && at < 120) out[at++] = digits[--n];
    return at;
}

// Continues after a partial write or EINTR; other errors end the output quietly, because the
// handler has nowhere to report them.
void writeSafe(const char* text, size_t n) {
    while (n > 0) {
        ssize_t w = write(STDOUT_FILENO, text, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        text += w;
        n -= static_cast<size_t>(w);
    }
}

// Repeats the report of exit_routine with raw write() calls, since the interrupted thread may hold
// the stdio or heap locks that ordinary tracing needs.
void onFatalSignal(int sig) {
    ignoreExitSignals();
    if (g_exiting.exchange(1) != 0) {
        for (;;) pause();
    }
    // putText and putNumber stop at offset 120, so the line cannot overrun this buffer.
    char line[128];
    size_t n = putText(line, 0, "main:exit_routine(0x");
    n = putNumber(line, n, static_cast<unsigned>(sig), 16);
    n = putText(line, n, ") [0d");
    n = putNumber(line, n, static_cast<unsigned>(sig), 10);
    n = putText(line, n, "]\n");
    writeSafe(line, n);
    const char bt[] = "KZTVMAND: [bt] Execution path:\n";
    writeSafe(bt, sizeof bt - 1);
    void* frames[KORV_BACKTRACE_DEPTH];
    int count = backtrace(frames, KORV_BACKTRACE_DEPTH);
    for (int i = 0; i < count; ++i) {
        const char prefix[] = "KZTVMAND: [bt] ";
        writeSafe(prefix, sizeof prefix - 1);
        // One frame per call lets each line carry its own prefix. The fd variant writes directly
        // and does not allocate the strings as backtrace_symbols would.
        backtrace_symbols_fd(&frames[i], 1, STDOUT_FILENO);
    }
    const char stop[] = "Stopping the agent\n";
    writeSafe(stop, sizeof stop - 1);
    _exit(sig);
}

// The one thread that takes TERM, INT, QUIT and USR1, so no handler ever
// interrupts a thread that holds a lock.
void* signalThread(void*) {
    // sigwaitinfo needs these signals blocked. install_signals blocks them before it creates this
    // thread, which inherits the mask.
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGINT, SIGQUIT, SIGUSR1}) sigaddset(&set, sig);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    for (;;) {
        siginfo_t info;
        int sig = sigwaitinfo(&set, &info);
        if (sig < 0) continue;
        if (sig != SIGUSR1) {
            // Stored before exit_routine starts, so that link_end_signal on the main thread can
            // report this signal when the link drops at the same moment.
            g_exit_signal.store(sig);
            exit_routine(sig);
        }
        dump_state_routine(sig);
        // A SIGUSR1 that came during the dump is lost, as with a handler that
        // ignores its signal while it runs.
        struct timespec none = {0, 0};
        // The zero timeout makes this a poll: it returns -1 as soon as no further SIGUSR1 is
        // pending.
        while (sigtimedwait(&usr1, nullptr, &none) > 0) {
        }
    }
    return nullptr;
}

// nanosleep writes the unslept time back into left, so an interrupted sleep goes on for the
// remainder and does not start over.
void sleepSeconds(unsigned seconds) {
    struct timespec left = {static_cast<time_t>(seconds), 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace

// Words are taken in order and a later mode word replaces an earlier one: "pvb lpar" ends as lpar.
// Unknown words are skipped, and a trailing -h without a value has no effect.
void processCommandLineArgs(int argc, char** argv) {
    local_mgr_type = 0;
    current_scope = 1;
    g_mode_word = nullptr;
    for (int i = 0; i < argc; ++i) {
        const char* word = argv[i];
        if (strcmp(word, "test") == 0) {
            do_test = 1;
        } else if (strcmp(word, "-h") == 0) {
            // Taking the value here keeps a host called "test" or "pvb" from being read as a mode
            // word.
            if (i + 1 < argc) hostname = argv[++i];
        } else if (strcmp(word, "lpar") == 0) {
            local_mgr_type = 0;
            current_scope = 1;
            g_mode_word = nullptr;
        } else if (strcmp(word, "pvb") == 0) {
            local_mgr_type = 1;
            current_scope = 4;
            g_mode_word = "pvb";
        } else if (strcmp(word, "traz") == 0) {
            local_mgr_type = 1;
            current_scope = 1;
            g_mode_word = "traz";
        }
    }
    // The mode word follows the configured name with no separator, and snprintf cuts the result to
    // KORV_LOG_NAME_MAX.
    snprintf(logFileName, KORV_LOG_NAME_MAX, "%s%s", korvSettings().log_file.c_str(),
             g_mode_word != nullptr ? g_mode_word : "");
}

// The type alone cannot tell the modes apart, since pvb also sets 1; its scope of 4 makes the
// difference.
bool is_traz_mode() { return local_mgr_type == 1 && current_scope == 1; }

void exit_routine(int status) {
    if (g_exiting.exchange(1) != 0) {
        // Another thread is ending the agent already; its _exit ends this one.
        for (;;) pause();
    }
    free_key();
    ignoreExitSignals();
    hs_trace("main:exit_routine(0x%x) [0d%d]", status, status);
    trace_backtrace();
    hs_trace("Stopping the agent");
    // _exit does not flush stdio buffers, so the trace lines must be pushed out first.
    fflush(stdout);
    _exit(status);
}

// Returns the termination signal behind a lost link, or 0 after 50 pauses of 1 ms without one. The
// caller must have these signals blocked, as the main thread does after install_signals.
int link_end_signal() {
    sigset_t ending;
    sigemptyset(&ending);
    for (int sig : {SIGTERM, SIGINT, SIGQUIT}) sigaddset(&ending, sig);
    // The signal thread stores what it took right after taking it: a short
    // grace covers a signal thread that is between the two.
    for (int step = 0;; ++step) {
        if (int taken = g_exit_signal.load()) return taken;
        struct timespec none = {0, 0};
        // Takes a signal that is still pending because the signal thread has not picked it up yet.
        int sig = sigtimedwait(&ending, nullptr, &none);
        if (sig > 0) return sig;
        if (step == 50) return 0;
        struct timespec pause_step = {0, 1000 * 1000};
        nanosleep(&pause_step, nullptr);
    }
}

void dump_state_routine(int sig) {
    hs_trace("KZTVMAND: Dumping hardware server state(0x%x) [0d%d]", sig, sig);
    trace_backtrace();
    hs_trace("KZTVMAND: Done dumping hardware server state.");
}

void install_signals() {
    // backtrace loads its unwinder on first use; the fatal handler must not.
    void* warm[2];
    backtrace(warm, 2);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = onFatalSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_NODEFER;
    sigaction(SIGABRT, &action, nullptr);
    sigaction(SIGILL, &action, nullptr);
    // With SIGPIPE ignored, a write to a closed connection fails with EPIPE and does not kill the
    // process.
    ignoreSignal(SIGPIPE);
    ignoreSignal(SIGHUP);
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGINT, SIGQUIT, SIGUSR1}) sigaddset(&set, sig);
    // Must come before pthread_create: new threads inherit the mask, and a thread with these
    // signals unblocked could be killed by their default action.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    pthread_t thread;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = pthread_create(&thread, &attr, signalThread, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) hs_trace("pthread_create(): %s (%d)", strerror(rc), rc);
}

namespace {

// Steps 8 and 9 of the start-up: this console's manager, then the watches.
void startWatches() {
    std::string frame_selection;
    if (!is_traz_mode()) {
        OBJ* mgr = nullptr;
        for (;;) {
            OBJ* list = nullptr;
            query_objs(MANAGER_CLASS, nullptr, &list);
            mgr = find_local_mgr(list);
            if (mgr != nullptr) break;
            sleepSeconds(korvSettings().find_mgr_retry_seconds);
        }
        {
            std::lock_guard<std::mutex> lk(obj_list_lock);
            head[MANAGER_CLASS] = mgr;
            mgr->next = nullptr;
            mgr->head.action = RM_ACTION_ADD;
            mgr->head.role = 1;
            sendmessage(mgr);
            char text[256];
            // Both sides name the same manager, so a frame matches whichever of its two places
            // that manager holds.
            snprintf(text, sizeof text, "Frame_ManagerRH_A = '%s' || Frame_ManagerRH_B = '%s'", mgr->rh_string,
                     mgr->rh_string);
            frame_selection = text;
        }
        if (register_korv_event(MANAGER_CLASS, nullptr) == 0) create_thread(MANAGER_CLASS);
    }
    if (local_mgr_type == 1) {
        if (register_korv_event(ELEMENT_CLASS, nullptr) == 0) create_thread(ELEMENT_CLASS);
        return;
    }
    // Registering before the query keeps a change between the two from going unannounced. The
    // watching thread starts last, once the list is in place.
    int frames_watched = register_korv_event(FRAME_CLASS, frame_selection.c_str()) == 0;
    OBJ* frames = nullptr;
    // The query runs without the lock, which is held just for the swap. If it fails, the previous
    // list stays.
    if (query_objs(FRAME_CLASS, frame_selection.c_str(), &frames) == 0) {
        std::lock_guard<std::mutex> lk(obj_list_lock);
        free_list(head[FRAME_CLASS]);
        head[FRAME_CLASS] = frames;
    }
    create_new_element_query();
    if (frames_watched) create_thread(FRAME_CLASS);
}

void printBanner() {
    const char* stars = "*******************************************************";
    korv_print("%s\n", stars);
    korv_print("***************** VEV Trace Started - *****************\n");
    korv_print("ostrand main.cpp built at: %s %s\n", __DATE__, __TIME__);
    korv_print("Pid = %d\n", static_cast<int>(getpid()));
    korv_print("%s\n", stars);
}

}  // namespace

int korv_main(int argc, char** argv) {
    processCommandLineArgs(argc, argv);
    redirectOutput();
    printBanner();
    install_signals();
    memset(local_ip, 0, sizeof(uint32_t) * KORV_MAX_LOCAL_IP);
    for (OBJ*& list : head) list = nullptr;
    get_key();

    if (do_test) {
        hsfd = STDOUT_FILENO;
    } else {
        while (openSocket(hostname, korvSettings().hs_port) < 0) sleepSeconds(korvSettings().connect_retry_seconds);
    }
    enumerate_objs(DOMAIN_CLASS);
    startWatches();

    if (do_test) {
        // No server to read from: the signal thread ends the agent.
        for (;;) pause();
    }
    // Ten bytes are read at most, which leaves one for the terminator.
    char buf[11];
    for (;;) {
        ssize_t n = read(hsfd, buf, 10);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // errno is saved before link_end_signal makes calls that may change it. At end of file
            // (n is 0) it has no meaning, so 0 is reported.
            int err = n < 0 ? errno : 0;
            // A termination signal that came first ends the agent as that
            // signal does (the signal thread may be at it already).
            if (int sig = link_end_signal()) exit_routine(sig);
            hs_trace("Main thread get error from read: %d, %d", static_cast<int>(n), err);
            exit_routine(3);
        }
        buf[n] = '\0';
        hs_trace("Main thread get sth from svr: %s", buf);
    }
}
