// Reports as they leave the agent: header, head, strings, the size limit, the
// log's view of a record, the command line, a failing server link and the
// status when the link ends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "AgentReport.h"
#include "KorvSettings.h"
#include "TraceCapture.h"
#include "korv_agent.h"
#include "korv_log.h"
#include "korv_objs.h"

namespace {

// A record with its three strings (empty: absent).
OBJ* makeRecord(const std::string& mtms, const std::string& curr, const std::string& fresh) {
    OBJ* o = new_obj();
    // The lengths count the closing NUL, and 0 marks an absent string. For "ab" alone they are 3,
    // 0 and 0.
    o->head.mtms_len = mtms.empty() ? 0 : static_cast<int32_t>(mtms.size() + 1);
    o->head.curr_pwd_len = curr.empty() ? 0 : static_cast<int32_t>(curr.size() + 1);
    o->head.new_pwd_len = fresh.empty() ? 0 : static_cast<int32_t>(fresh.size() + 1);
    // The present strings lie back to back, each with its NUL, in the order of the three lengths.
    // An absent string adds no byte, so the lengths in the head are needed to tell the strings
    // apart.
    std::string all;
    for (const std::string* s : {&mtms, &curr, &fresh})
        if (!s->empty()) all += *s + std::string(1, '\0');
    // With no string at all, vpayload stays as new_obj left it.
    if (!all.empty()) {
        o->vpayload = static_cast<unsigned char*>(malloc(all.size()));
        memcpy(o->vpayload, all.data(), all.size());
    }
    return o;
}

// hsfd on one end of a socket pair; the test reads the other.
class ReportWire : public ::testing::Test {
protected:
    // hsfd, do_test and local_mgr_type are globals that steer sendmessage and that tests change,
    // so they get known values before each test.
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv_), 0);
        hsfd = sv_[0];
        do_test = 0;
        local_mgr_type = 0;
    }
    void TearDown() override {
        // Cleared before the close, so that the agent's global does not keep the number of a
        // descriptor that may be reused.
        hsfd = -1;
        close(sv_[0]);
        close(sv_[1]);
    }
    // Everything written so far.
    std::string drain() {
        // Reads until nothing is waiting, without blocking. This is enough after sendmessage has
        // returned, since its bytes are then already in the socket.
        std::string out;
        char buf[65536];
        ssize_t n;
        while ((n = recv(sv_[1], buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, static_cast<size_t>(n));
        return out;
    }
    int sv_[2] = {-1, -1};
};

TEST_F(ReportWire, HeaderAndHeadAreTheFormatsBytes) {
    TraceCapture capture;
    OBJ* o = makeRecord("ab", "", "");
    o->head.action = 4;
    o->head.type = 2;
    o->head.role = 'B';
    // Goes out with the low byte first, as 02 01 00 0a, just like the length 35, which appears as
    // 23 00.
    o->head.ip_a = 0x0a000102;
    o->head.ip_b = 0xc0a80a0b;
    // Set after the record was made and not stored in it by the test: sendmessage itself has to
    // put the manager byte into the head.
    local_mgr_type = 1;
    ASSERT_EQ(sendmessage(o), 0);
    std::string bytes = drain();
    const unsigned char expected[] = {
        // Header: bop, major, minor, length 35, vport 0, u 0, correlator.
        0xab, 0xab, 0xab, 0xab, 0xa0, 0xee, 0x23, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 'v', 'e', 's', 's', 'o', 'l', 'd', 0x00, 0x00, 0x00, 0x00,
        // Head: action, type, role, mgr, rsvd1, ip_a, ip_b, lengths, rsvd2.
        0x04, 0x02, 'B', 0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x01, 0x00, 0x0a, 0x0b, 0x0a, 0xa8, 0xc0,
        0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        // MTMS.
        'a', 'b', 0x00};
    // 30 bytes of header, 32 of head and 3 of MTMS, 65 in all. The string is built with its size
    // because the bytes contain zeros.
    EXPECT_EQ(bytes, std::string(reinterpret_cast<const char*>(expected), sizeof expected));
    EXPECT_NE(capture.text().find("Sending out message"), std::string::npos);
    free_obj(o);
}

TEST_F(ReportWire, StringsFollowInOrderAndOnlyHeaderAndHeadAreDumped) {
    TraceCapture capture;
    OBJ* o = makeRecord("MT-1*S1", "Pw-cur-5150", "Pw-new-6161");
    o->head.action = 2;
    ASSERT_EQ(sendmessage(o), 0);
    std::string bytes = drain();
    std::string error;
    // Takes complete reports off the front of bytes, so the check further down that bytes is empty
    // shows that nothing was sent beyond the one report.
    std::vector<AgentReport> reports = cutReports(bytes, &error);
    ASSERT_EQ(reports.size(), 1u) << error;
    // The length covers the head and the strings with their NULs but not the 30-byte header: 32 +
    // 8 + 12 + 12 = 64.
    EXPECT_EQ(reports[0].length(), 32 + 8 + 12 + 12);
    // The size 8 takes in the literal's own NUL, which is sent as part of the string.
    EXPECT_EQ(reports[0].mtms, std::string("MT-1*S1", 8));
    EXPECT_EQ(reports[0].p1, std::string("Pw-cur-5150", 12));
    EXPECT_EQ(reports[0].p2, std::string("Pw-new-6161", 12));
    EXPECT_TRUE(bytes.empty());
    std::string log = capture.text();
    // Both passwords begin with "Pw-", so one search covers them.
    EXPECT_EQ(log.find("Pw-"), std::string::npos) << log;
    // The head's dump ends with the lengths 8, 12, 12 and rsvd2.
    EXPECT_NE(log.find(" 08 00 00 00 0c 00 00 00 0c 00 00 00 00 00 00 00"), std::string::npos) << log;
    free_obj(o);
}

TEST_F(ReportWire, APayloadBeyondTheLengthFieldIsRefused) {
    TraceCapture capture;
    // The 16-bit length counts the head and the payload. Here that is 32 + 65502 + 1 for the NUL =
    // 65535, the largest value that fits; the next record has one character more and comes to
    // 65536.
    OBJ* fits = makeRecord(std::string(65535 - 32 - 1, 'm'), "", "");
    OBJ* over = makeRecord(std::string(65535 - 32, 'm'), "", "");
    EXPECT_EQ(sendmessage(over), -1);
    EXPECT_EQ(drain().size(), 0u);
    EXPECT_NE(capture.text().find("sendmessage: report of 65536 bytes does not fit the 16-bit length, not sent"),
              std::string::npos);
    std::string bytes;
    // The report may be larger than the socket's buffer, in which case sendmessage blocks until
    // someone reads. It therefore runs on its own thread while this one receives.
    std::thread writer([&] { EXPECT_EQ(sendmessage(fits), 0); });
    while (bytes.size() < 30 + 65535) {
        char buf[65536];
        ssize_t n = recv(sv_[1], buf, sizeof buf, 0);
        if (n <= 0) break;
        bytes.append(buf, static_cast<size_t>(n));
    }
    // Joined before the ASSERT below, because leaving the test with a joinable thread would
    // terminate the process.
    writer.join();
    ASSERT_EQ(bytes.size(), 30u + 65535u);
    // Bytes 6 and 7 of the header are the length field, here ff ff.
    EXPECT_EQ(static_cast<unsigned char>(bytes[6]), 0xff);
    EXPECT_EQ(static_cast<unsigned char>(bytes[7]), 0xff);
    free_obj(fits);
    free_obj(over);
}

TEST_F(ReportWire, TheLogShowsNoPasswordByte) {
    TraceCapture capture;
    OBJ* o = makeRecord("ab", "Secret-Cur", "Secret-New");
    o->rh.id[0] = 0x10001;
    o->rh.id[4] = 7;
    // The text form splits the first word: 0x10001 in the id is written as 0x0001 0x0001. The dump
    // has to show both forms.
    snprintf(o->rh_string, sizeof o->rh_string, "0x0001 0x0001 0x00000000 0x00000000 0x00000000 0x00000007");
    dump_obj(o);
    // In test mode sendmessage logs the report and returns 0 but writes nothing to the socket, as
    // the empty drain below confirms.
    do_test = 1;
    o->head.action = 2;
    EXPECT_EQ(sendmessage(o), 0);
    do_test = 0;
    EXPECT_EQ(drain().size(), 0u);
    std::string log = capture.text();
    EXPECT_EQ(log.find("Secret"), std::string::npos) << log;
    EXPECT_NE(log.find("    rh 0x00010001, 0x00000000, 0x00000000, 0x00000000, 0x00000007"), std::string::npos);
    EXPECT_NE(log.find("       0x0001 0x0001 0x00000000 0x00000000 0x00000000 0x00000007"), std::string::npos);
    // "ab" and the two 10-character passwords, each with its NUL: 3, 11 and 11. Lengths may be
    // logged, and so may the MTMS bytes; the passwords are reported merely as set.
    EXPECT_NE(log.find("    len: 3, 11, 11"), std::string::npos);
    EXPECT_NE(log.find(" 61 62 00                                         ab.\n"), std::string::npos) << log;
    EXPECT_NE(log.find("    current password is set, new password is set"), std::string::npos);
    free_obj(o);
}

TEST_F(ReportWire, AWriteThatFailsEndsTheAgentWithSixtySix) {
    TempDir dir;
    std::string out = dir.file("out");
    // The server stops reading: the next write fails with EPIPE.
    ASSERT_EQ(shutdown(sv_[1], SHUT_RD), 0);
    // The failed write ends the whole process, so it has to happen in a child whose exit status
    // the test can read.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The agent's messages go to standard output here, so the child's are sent to a file that
        // the parent reads after the exit.
        dup2(fd, 1);
        // With the default action the signal would kill the child during the write, and there
        // would be no exit status to check.
        signal(SIGPIPE, SIG_IGN);
        OBJ* o = makeRecord("ab", "", "");
        sendmessage(o);
        // Reached if sendmessage returns after all. The status 1 differs from the expected 66, and
        // _exit keeps the child from running the test program's exit handlers.
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 66);
    std::string log = readFile(out);
    EXPECT_NE(log.find("main:exit_routine(0x42) [0d66]"), std::string::npos) << log;
    EXPECT_NE(log.find("KZTVMAND: [bt] Execution path:"), std::string::npos) << log;
    EXPECT_NE(log.find("Stopping the agent\n"), std::string::npos) << log;
}

struct WordsCase {
    std::vector<std::string> words;
    int mgr;
    int scope;
    // What the call appends to the configured log path; empty leaves the path as it is.
    const char* log_suffix;
    const char* host;  // null: this host
    int test;
};

class CommandLine : public ::testing::TestWithParam<WordsCase> {};

TEST_P(CommandLine, EveryWordIsComparedWhole) {
    const WordsCase& c = GetParam();
    // The parameter is const while argv needs writable characters, so the words are copied. The
    // pointers stay valid because the copy does not change afterwards.
    std::vector<std::string> words = c.words;
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    hostname = nullptr;
    do_test = 0;
    // Set anew for each case, since the expected name is this path plus the suffix of the current
    // case alone.
    korvTestSettings().log_file = "/var/plw/log/vessold.log";
    processCommandLineArgs(static_cast<int>(words.size()), argv.data());
    // The manager type and scope are not reset before the call, so it has to set both itself, even
    // when the defaults apply.
    EXPECT_EQ(local_mgr_type, c.mgr);
    EXPECT_EQ(current_scope, c.scope);
    EXPECT_EQ(std::string(logFileName), std::string("/var/plw/log/vessold.log") + c.log_suffix);
    if (c.host == nullptr)
        EXPECT_EQ(hostname, nullptr);
    else
        EXPECT_STREQ(hostname, c.host);
    EXPECT_EQ(do_test, c.test);
    // hostname may point into the local words, which are gone when the test returns.
    hostname = nullptr;
    do_test = 0;
}

// The first word counts as well: a program called pvb gives manager 1 and scope 4. A word after -h
// is taken as the host, even pvb, and a -h at the end is ignored. PVB and pvb2 match nothing, so
// case and length matter.
INSTANTIATE_TEST_SUITE_P(
    Words, CommandLine,
    ::testing::Values(WordsCase{{"vessold"}, 0, 1, "", nullptr, 0},
                      WordsCase{{"vessold", "pvb", "-h", "10.0.0.5"}, 1, 4, "pvb", "10.0.0.5", 0},
                      WordsCase{{"vessold", "traz"}, 1, 1, "traz", nullptr, 0},
                      WordsCase{{"vessold", "lpar", "-h"}, 0, 1, "", nullptr, 0},
                      WordsCase{{"vessold", "-h", "pvb"}, 0, 1, "", "pvb", 0},
                      WordsCase{{"pvb"}, 1, 4, "pvb", nullptr, 0},
                      WordsCase{{"/opt/plw/ostrand/vessold", "test", "PVB", "pvb2", "lpar"}, 0, 1, "", nullptr, 1}));

// The server ends its agent with SIGTERM and closes the link at once: the
// signal that came first, not the closed link, ends the agent.
struct LinkEndCase {
    int pending;  // 0: none
};

class LinkEnd : public ::testing::TestWithParam<LinkEndCase> {};

TEST_P(LinkEnd, ATerminationSignalThatCameIsFound) {
    sigset_t ending, before;
    sigemptyset(&ending);
    for (int sig : {SIGTERM, SIGINT, SIGQUIT}) sigaddset(&ending, sig);
    // The signals have to be blocked first: raise then leaves the signal pending for
    // link_end_signal to find, where the default action would end the test process.
    pthread_sigmask(SIG_BLOCK, &ending, &before);
    if (GetParam().pending != 0) raise(GetParam().pending);
    EXPECT_EQ(link_end_signal(), GetParam().pending);
    // The signal is taken: a second look finds none.
    EXPECT_EQ(link_end_signal(), 0);
    // The old mask comes back after the signal has been taken. One still pending at this point
    // would be delivered and end the process.
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Signals, LinkEnd,
                         ::testing::Values(LinkEndCase{0}, LinkEndCase{SIGTERM}, LinkEndCase{SIGINT},
                                           LinkEndCase{SIGQUIT}));

}  // namespace
