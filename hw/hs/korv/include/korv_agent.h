// The agent process: command line, server link, reports, signals and exits.
#ifndef KORV_AGENT_H
#define KORV_AGENT_H

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "hs_agent_report.h"
#include "hs_protocol.h"

struct OBJ;

extern uint8_t local_mgr_type;  // 0 "lpar", 1 "pvb" and "traz"
extern int current_scope;       // 1 "lpar" and "traz", 4 "pvb"
extern int do_test;             // no server link; reports go to the log
extern const char* hostname;    // the server's host, null for this host
extern int hsfd;                // the report descriptor, -1 when there is none
extern HsHeader msg_hdr;        // template of every report header
extern std::mutex korv_write_lock;

void processCommandLineArgs(int argc, char** argv);
// Mode "traz" watches no managers.
bool is_traz_mode();

// A connected blocking socket to host (null: this host) and port: the socket,
// -1 when the host does not resolve, -2 when the connect fails.
int openSocket(const char* host, uint16_t port);
// Writes all n bytes. A failure on the server link ends the agent with 66
// (korv_write_lock, which the caller holds, is released first); on another
// descriptor -1.
ssize_t writen(int fd, const void* bytes, size_t n);
// Writes one report; -1 when it is refused for its size.
int sendmessage(OBJ* record);
void dump_obj(const OBJ* record);

// Ends the agent: releases the key, logs the exit lines, _exit(status).
[[noreturn]] void exit_routine(int status);
void dump_state_routine(int sig);

// Once the server's link has ended: the termination signal (SIGTERM, SIGINT,
// SIGQUIT) that has come, pending or already taken by the signal thread, or 0.
// The server ends its agent with SIGTERM just before it closes the link, so
// such a signal, not the closed link, is why the agent ends. The calling
// thread must have those signals blocked, as every thread of the agent has.
int link_end_signal();

// Blocks the signals the signal thread takes and starts it; installs the
// handlers of SIGABRT and SIGILL and ignores SIGPIPE and SIGHUP.
void install_signals();
// Start-up steps 1 to 10.
int korv_main(int argc, char** argv);

#endif
