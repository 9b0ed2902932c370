// Signal work of the server: the handlers only record what arrived once the
// main loop runs; the loop does the work at the top of its next turn.
#ifndef HS_SIGNALS_H
#define HS_SIGNALS_H

#include <csignal>

// Installs the dispositions of start-up step 5.
void installSignalHandlers();
// From here on SIGTERM, SIGINT and SIGQUIT are deferred to the loop.
void setMainLoopRunning(bool running);
// Runs the dump, the log reopening or the shutdown that a signal asked for.
void handlePendingSignals();
// True once a fatal signal waits for the loop; waits inside a turn end early then.
bool hsFatalSignalPending();
// Sleeps the given seconds, ending early once a fatal signal is pending.
void hsSleepSeconds(unsigned seconds);

#endif
