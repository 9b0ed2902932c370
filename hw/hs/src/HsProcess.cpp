// The process side of the server: command line, signals, state dump, log
// reopening and shutdown.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <unistd.h>

#include "HsMain.h"
#include "HsSettings.h"
#include "hs_signals.h"
#include "hs_util.h"

// These switches start at their defaults, and processCommandLineArgs() moves each one way only, so
// a repeated word on the command line changes nothing further.
bool MAKE_DAEMON = false;
bool RUN_AUTO_DISCOVERY = true;
bool RUN_ADD = false;
bool RUN_KVO_ONLY = false;

HsMain* ostrand = nullptr;

namespace {

// Handlers do little more than store into these flags, and handlePendingSignals() does the slow
// work later from normal code. The type volatile sig_atomic_t is what the language lets a handler
// write while the interrupted code reads it.
volatile sig_atomic_t g_loop_running = 0;
// Holds the signal number itself, with zero for none, so that it can later be passed to
// exit_routine().
volatile sig_atomic_t g_pending_fatal = 0;
volatile sig_atomic_t g_pending_dump = 0;
volatile sig_atomic_t g_pending_log = 0;

void setDisposition(int sig, void (*handler)(int)) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // SA_NODEFER leaves the signal unblocked while its handler runs. SA_RESTART is absent, so a
    // blocking call such as waitpid() can fail with EINTR and has to be retried by its caller.
    action.sa_flags = SA_NODEFER;
    sigaction(sig, &action, nullptr);
}

// SIGABRT and SIGILL cannot wait for the loop: returning would let abort() end the process, or run
// the illegal instruction again. A first SIGTERM (15) during the loop just stores 15, and
// handlePendingSignals() then exits with it.
void onFatalSignal(int sig) {
    // A second fatal signal, or one before the loop runs, ends the process at once.
    if (sig == SIGABRT || sig == SIGILL || !g_loop_running || g_pending_fatal) exit_routine(sig);
    g_pending_fatal = sig;
}

void onDumpSignal(int) {
    // Further SIGUSR1 signals are discarded until dump_state_routine() puts the handler back, so a
    // burst leads to one dump.
    setDisposition(SIGUSR1, SIG_IGN);
    g_pending_dump = 1;
}

void onLogSignal(int) {
    setDisposition(SIGUSR2, SIG_IGN);
    g_pending_log = 1;
}

void traceBacktrace() {
    void* frames[HS_BACKTRACE_DEPTH];
    int count = backtrace(frames, HS_BACKTRACE_DEPTH);
    // The strings live in the one block that backtrace_symbols() allocates, so only the array is
    // freed. It returns null when that allocation fails.
    char** symbols = backtrace_symbols(frames, count);
    hs_trace("KZTVMAND: [bt] Execution path:");
    if (symbols != nullptr) {
        for (int i = 0; i < count; ++i) hs_trace("KZTVMAND: [bt] %s", symbols[i]);
        free(symbols);
    }
}

}  // namespace

void processCommandLineArgs(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) {
        const char* word = argv[i];
        if (strcmp(word, "--make-daemon") == 0) {
            MAKE_DAEMON = true;
        } else if (strcmp(word, "no_auto") == 0) {
            RUN_AUTO_DISCOVERY = false;
            puts("turning off the auto_disc");
        } else if (strcmp(word, "no_vqd") == 0) {
            puts("turning off the vqd");
        } else if (strcmp(word, "run_add") == 0) {
            RUN_ADD = true;
            puts("turning on the add connection and change password cmds");
        } else if (strcmp(word, "run_kvo_only") == 0) {
            RUN_KVO_ONLY = true;
            puts("runing KVO stand alone mode");
        }
    }
}

void installSignalHandlers() {
    setDisposition(SIGABRT, onFatalSignal);
    setDisposition(SIGILL, onFatalSignal);
    setDisposition(SIGQUIT, onFatalSignal);
    setDisposition(SIGINT, onFatalSignal);
    setDisposition(SIGTERM, onFatalSignal);
    setDisposition(SIGUSR1, onDumpSignal);
    setDisposition(SIGUSR2, onLogSignal);
    // With SIGPIPE ignored, a write to a closed peer fails with EPIPE instead of killing the
    // process.
    setDisposition(SIGPIPE, SIG_IGN);
    setDisposition(SIGHUP, SIG_IGN);
}

// Until this is set, onFatalSignal() exits directly, because no loop would pick up a deferred
// signal.
void setMainLoopRunning(bool running) { g_loop_running = running ? 1 : 0; }

bool hsFatalSignalPending() { return g_pending_fatal != 0; }

// A handled signal makes sleep() return the seconds left: a dump request 4 seconds into 10 resumes
// with 6, while a pending fatal signal ends the wait.
void hsSleepSeconds(unsigned seconds) {
    unsigned remaining = seconds;
    while (remaining > 0 && !hsFatalSignalPending()) remaining = sleep(remaining);
}

void handlePendingSignals() {
    if (g_pending_fatal) exit_routine(g_pending_fatal);
    if (g_pending_dump) {
        // Cleared before the dump, because the handler is active again when the routine returns.
        // Clearing afterwards could erase a request that had just arrived.
        g_pending_dump = 0;
        dump_state_routine(SIGUSR1);
    }
    if (g_pending_log) {
        g_pending_log = 0;
        logging_event(SIGUSR2);
    }
}

void exit_routine(int exit_num) {
    // Ignoring these signals first keeps a later one from entering the shutdown again while the
    // server is being deleted.
    setDisposition(SIGABRT, SIG_IGN);
    setDisposition(SIGHUP, SIG_IGN);
    setDisposition(SIGILL, SIG_IGN);
    setDisposition(SIGQUIT, SIG_IGN);
    setDisposition(SIGINT, SIG_IGN);
    setDisposition(SIGTERM, SIG_IGN);
    hs_trace("KZTVMAND: main:exit_routine(0x%x) [0d%d]", static_cast<unsigned>(exit_num), exit_num);
    traceBacktrace();
    if (ostrand != nullptr) {
        HsMain* server = ostrand;
        // The global is cleared before the delete, so code that checks it during destruction finds
        // null and not a half-destroyed object.
        ostrand = nullptr;
        delete server;
    }
    hs_trace("KZTVMAND: Stopping Ostrand");
    exit(exit_num);
}

void dump_state_routine(int signal_number) {
    setDisposition(SIGUSR1, SIG_IGN);
    if (ostrand != nullptr) ostrand->resetRunTimeParameter();
    hs_trace("KZTVMAND: Dumping hardware server state(0x%x) [0d%d]", static_cast<unsigned>(signal_number),
             signal_number);
    traceBacktrace();
    FILE* out = fopen(hsSettings().dump_file.c_str(), "we");
    if (out != nullptr) {
        fprintf(out, "This is the hardware server dump state file.\n");
        fprintf(out, "Version %s\n", HS_BUILD_VERSION);
        fprintf(out, "ostrand main built at: %s %s\n", HS_BUILD_DATE, HS_BUILD_TIME);
        fprintf(out, "Pid = %d\n", static_cast<int>(getpid()));
        if (ostrand != nullptr)
            ostrand->dumpState(out);
        else
            fprintf(out, "HsMain is null.\n");
        fclose(out);
    } else {
        hs_trace("KZTVMANF: Could not open the dump file \"%s\", errno = %d", hsSettings().dump_file.c_str(), errno);
    }
    hs_trace("KZTVMAND: Done dumping hardware server state.");
    // Restored last, so two dumps never write the file at the same time.
    setDisposition(SIGUSR1, onDumpSignal);
}

void logging_event(int signal_number) {
    setDisposition(SIGUSR2, SIG_IGN);
    hs_trace("KZTVMANT: -> Logging event (0x%x) [0d%d]", static_cast<unsigned>(signal_number), signal_number);
    // The old descriptor goes in and the returned one replaces it, so the next log event starts
    // from the current descriptor.
    logfd = redirectOutput(hsSettings().log_file, logfd);
    hs_trace("KZTVMANT: <- Logging event");
    setDisposition(SIGUSR2, onLogSignal);
}
