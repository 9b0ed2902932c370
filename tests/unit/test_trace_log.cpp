/*
 * Checks the trace log: rotation into numbered generations, the levels that decide which lines are
 * written, the shape and escaping of a line, hex dumps and the surveillance entries. Rotation
 * redirects the process's own output, so those tests do their work in a forked child and pass back
 * a text that is empty on success. The others run in the test process and read the output through
 * TraceCapture. The level and logging switches are globals, which the TraceLevels fixture saves
 * and puts back around each of its tests.
 */
#include <gtest/gtest.h>

#include <regex>

#include <arpa/inet.h>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "HsSettings.h"
#include "TraceCapture.h"
#include "hs_util.h"

namespace {

// Rotation points descriptors 1 and 2 at the log, so it runs in a child; the
// child reports what went wrong through a pipe.
std::string inChild(const std::function<std::string()>& body) {
    int p[2];
    if (pipe(p) != 0) return "pipe failed";
    // Text still waiting in the stdio buffers would be copied by fork and could come out a second
    // time from the child, even in its log.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        // Fixes the mask so that the check for mode 0644 does not depend on the shell that started
        // the tests.
        umask(022);
        std::string problem = body();
        if (write(p[1], problem.data(), problem.size()) < 0) _exit(3);
        // _exit leaves without running the destructors and exit handlers that the child inherited
        // from the test program.
        _exit(problem.empty() ? 0 : 1);
    }
    // The parent must close its own write end, or read would never report the end of the data and
    // the loop would hang.
    close(p[1]);
    std::string problem;
    char buf[512];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) problem.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int status = 0;
    // Waits after the pipe has been drained. The other way round, a child with a report larger
    // than the pipe's buffer would block in write while the parent waited for it.
    waitpid(pid, &status, 0);
    // A child ended by a signal may have reported nothing, so this text keeps a crash from looking
    // like success.
    if (!WIFEXITED(status)) return "child died: " + problem;
    return problem;
}

std::string textAfterStamp(TraceCapture& trace) {
    auto lines = trace.lines();
    return lines.empty() ? std::string("<none>") : stripStamp(lines.back());
}

class TraceLevels : public ::testing::Test {
protected:
    // Saves the values but sets none. A test that does not choose a level runs with the one
    // already in force; LongLinesAreCutAndPercentSignsKept, for example, needs a detail level of
    // at least 2 for __VTrace to write.
    void SetUp() override {
        saved_level_ = hs_util_trace_level;
        saved_detail_ = s_TraceDtl;
        saved_logging_ = hs_util_logging;
    }
    void TearDown() override {
        hs_util_trace_level = saved_level_;
        s_TraceDtl = saved_detail_;
        hs_util_logging = saved_logging_;
    }

private:
    uint32_t saved_level_;
    int saved_detail_;
    bool saved_logging_;
};

}  // namespace

// The file starts as generation 0 and each round rotates before it writes. After 13 rounds the log
// holds 13, .old.1 holds 12 and .old.12 holds 1, so generation 0 has dropped off the end.
TEST(LogRotation, ThirteenRotationsKeepTwelveGenerationsNewestFirst) {
    TempDir dir;
    std::string problem = inChild([&]() -> std::string {
        std::string log = dir.file("ostrand.log");
        writeFile(log, "generation 0\n");
        for (int i = 1; i <= 13; ++i) {
            logfd = redirectOutput(log, logfd);
            if (logfd < 0) return "rotation failed";
            hs_trace("generation %d", i);
        }
        std::string out;
        if (readFile(log).find("generation 13") == std::string::npos) out += "current file lacks 13; ";
        for (int g = 1; g <= 12; ++g) {
            std::string name = log + ".old." + std::to_string(g);
            std::string want = "generation " + std::to_string(13 - g) + "\n";
            std::string got = readFile(name);
            // Compares the end of the file because traced lines carry a time stamp in front. The
            // size check comes first, since the unsigned subtraction would wrap for a shorter
            // file.
            if (got.size() < want.size() || got.compare(got.size() - want.size(), want.size(), want) != 0)
                out += name + " holds '" + got + "'; ";
        }
        if (fileExists(log + ".old.13")) out += "a 13th generation exists; ";
        struct stat st;
        if (stat(log.c_str(), &st) != 0 || (st.st_mode & 0777) != 0644) out += "mode is not 0644; ";
        return out;
    });
    EXPECT_EQ(problem, "");
}

TEST(LogRotation, FirstRotationCreatesOnlyGenerationOne) {
    TempDir dir;
    std::string problem = inChild([&]() -> std::string {
        std::string log = dir.file("ostrand.log");
        // -1 stands for no earlier log descriptor. The log does not exist yet, so this call has
        // nothing to rename, and the second one produces .old.1.
        logfd = redirectOutput(log, -1);
        hs_trace("first");
        logfd = redirectOutput(log, logfd);
        std::string out;
        if (readFile(log + ".old.1").find("first") == std::string::npos) out += "no .old.1; ";
        if (fileExists(log + ".old.2")) out += ".old.2 exists; ";
        // Exactly one log descriptor stays open besides 0-2.
        int open_logs = 0;
        // Starts at 3 because descriptors 1 and 2 also point at the log after the redirection. A
        // descriptor left open on the renamed file would be counted too, as its path still
        // contains "ostrand.log".
        for (int fd = 3; fd < 64; ++fd) {
            char link[64], target[512];
            snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
            // readlink does not terminate its result, so one byte is held back for the null set
            // below.
            ssize_t n = readlink(link, target, sizeof target - 1);
            if (n > 0) {
                target[n] = 0;
                if (std::string(target).find("ostrand.log") != std::string::npos) ++open_logs;
            }
        }
        if (open_logs != 1) out += "open log descriptors: " + std::to_string(open_logs) + "; ";
        return out;
    });
    EXPECT_EQ(problem, "");
}

TEST(LogRotation, MaskZeroStillRotatesAfterTheEntryCount) {
    TempDir dir;
    std::string problem = inChild([&]() -> std::string {
        std::string log = dir.file("ostrand.log");
        logfd = redirectOutput(log, -1);
        // Changed in the child's memory only, like the trace level below, so neither has to be
        // restored.
        trace_max_entries = 5;
        hs_util_trace_level = 0;
        // The wrappers' lines count too, though nothing formats them.
        for (int i = 0; i < 5; ++i) {
            if (i % 2 == 0)
                hs_trace("hidden %d", i);
            else
                __VWarning("hidden %d", i);
        }
        if (fileExists(log + ".old.1")) return "rotated too early";
        // Five calls have used up the limit, three through hs_trace and two through __VWarning.
        // The sixth finds it reached and rotates, although the mask of 0 keeps its text out.
        hs_trace("sixth call rotates");
        if (!fileExists(log + ".old.1")) return "did not rotate on the sixth call";
        hs_util_trace_level = 1;
        hs_trace("visible");
        std::string out;
        if (readFile(log).find("visible") == std::string::npos) out += "new file lacks the line; ";
        if (readFile(log + ".old.1").find("hidden") != std::string::npos) out += "mask 0 wrote; ";
        return out;
    });
    EXPECT_EQ(problem, "");
}

TEST(LogRotation, FailedCreateReturnsMinusOneAndOutputStaysInOldOne) {
    TempDir dir;
    std::string problem = inChild([&]() -> std::string {
        std::string log = dir.file("ostrand.log");
        logfd = redirectOutput(log, -1);
        hs_trace("before");
        // Remembers the number, because redirectOutput is expected to set logfd to -1 itself; its
        // result goes to rc so that the two can be checked apart.
        int passed = logfd;
        // Root ignores permissions, so run out of descriptors instead.
        struct rlimit lim = {32, 32};
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return "setrlimit failed";
        std::vector<int> fillers;
        // Takes up the descriptors left below the limit of 32 until open fails, so that creating
        // the new log has to fail as well.
        for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);
        int rc = redirectOutput(log, passed);
        // Frees the descriptors again, as reading the old log further down needs one.
        for (int fd : fillers) close(fd);
        // The rename has already happened, but descriptors 1 and 2 still refer to the same file,
        // so this line must appear in .old.1.
        hs_trace("after");
        std::string out;
        if (rc != -1) out += "rc " + std::to_string(rc) + "; ";
        if (logfd != -1) out += "logfd not -1; ";
        if (fcntl(passed, F_GETFD) != -1) out += "passed descriptor left open; ";
        if (fileExists(log)) out += "a new file exists; ";
        std::string old1 = readFile(log + ".old.1");
        for (const char* want : {"before", "KZTVUTIF: Could not open/create log file \"", "KZTVUTIF: Error message: ",
                                 "after"})
            if (old1.find(want) == std::string::npos) out += std::string(".old.1 lacks ") + want + "; ";
        return out;
    });
    EXPECT_EQ(problem, "");
}

// Tries each wrapper at detail levels 0 to 3. At level 1, for instance, the entry and exit lines
// appear but __VTrace and __VDebug stay silent, while warnings and errors appear even at 0.
TEST_F(TraceLevels, WrappersAreGatedByDetailLevel) {
    struct Wrapper {
        void (*fn)(const char*, ...);
        const char* tag;
        int min_level;  // lowest level at which it writes; 0 = always
    };
    const Wrapper wrappers[] = {
        {__VInPrint, "->>: ", 1},  {__VOutPrint, "<<-: ", 1},      {__VTrace, "   : ", 2},
        {__VDebug, "DBG: ", 3},    {__VWarning, "WARNING: ", 0},   {__VError, "ERROR: ", 0},
        {__VErrorInternal, "ERROR(INT): ", 0}, {__VErrorExternal, "ERROR(EXT): ", 0},
    };
    TraceCapture trace;
    for (int level = 0; level <= 3; ++level) {
        s_TraceDtl = level;
        for (const Wrapper& w : wrappers) {
            trace.clear();
            w.fn("value %d", 42);
            bool written = !trace.text().empty();
            EXPECT_EQ(written, level >= w.min_level) << w.tag << " at level " << level;
            if (written) {
                EXPECT_EQ(textAfterStamp(trace), std::string(w.tag) + "value 42");
            }
        }
    }
    // The trace mask stands above the detail level: with no bit set, even an error is not written.
    hs_util_trace_level = 0;
    trace.clear();
    __VError("masked");
    EXPECT_EQ(trace.text(), "");
}

TEST_F(TraceLevels, LongLinesAreCutAndPercentSignsKept) {
    TraceCapture trace;
    __VTrace("%s", std::string(3000, 'x').c_str());
    std::string line = textAfterStamp(trace);
    // The text is cut to 2090 characters and the tag takes 5, which makes 2095.
    EXPECT_EQ(line.size(), 2095u);
    EXPECT_EQ(line.substr(0, 6), "   : x");

    trace.clear();
    // The argument has to come out as it went in. If the finished text were used as a format
    // again, its %d and %s would fetch arguments that were not passed.
    __VWarning("%s", "100% done %d %s");
    EXPECT_EQ(textAfterStamp(trace), "WARNING: 100% done %d %s");

    trace.clear();
    hs_trace("KZTVUTIT: %s", "50%s");
    EXPECT_EQ(textAfterStamp(trace), "KZTVUTIT: 50%s");
}

// Text from outside reaches the log without terminal control bytes; tab and
// newline stay (message logs are entries of several lines), and a hex dump of
// the same bytes is unchanged.
TEST_F(TraceLevels, ControlBytesFromOutsideAreEscaped) {
    // The literal is split after \x07 and \x7f because a hex escape takes in as many hex digits as
    // follow, and the c and d would become part of the number.
    const std::string outside = "a\x1b[2Jb\x07" "c\x7f" "d\te\rf\x01\n";
    const std::string shown = "a\\x1b[2Jb\\x07c\\x7fd\te\\x0df\\x01\n";
    struct Case {
        const char* name;
        std::function<void()> write;
        std::string expect;
    };
    // The "cut wrapper" row fixes the order of cutting and escaping: 2088 x, the a and the raw
    // escape byte make 2090 characters, and that byte is then written out in full as \x1b. Cutting
    // after escaping would split it.
    const Case cases[] = {
        {"sink", [&] { hs_trace("KZTVUTIT: (%s)", outside.c_str()); }, "KZTVUTIT: (" + shown + ")\n"},
        {"wrapper", [&] { __VWarning("unrecognized key: (%s)", outside.c_str()); },
         "WARNING: unrecognized key: (" + shown + ")\n"},
        {"cut wrapper", [&] { __VTrace("%s%s", std::string(2088, 'x').c_str(), outside.c_str()); },
         "   : " + std::string(2088, 'x') + "a\\x1b\n"},
        {"character", [&] { hs_trace("KZTVUTIT: %c%c", 0x1b, 'z'); }, "KZTVUTIT: \\x1bz\n"},
        {"direct", [&] { hs_print_escaped(stdout, "mtms:%s", outside.c_str()); }, "mtms:" + shown},
    };
    for (const Case& c : cases) {
        TraceCapture trace;
        c.write();
        // The "direct" row writes to stdout without going through the trace, so its text may still
        // be in the stdio buffer.
        fflush(stdout);
        EXPECT_EQ(stripStamp(trace.text()), c.expect) << c.name;
    }

    TraceCapture trace;
    hs_dump_bytes("KZTVUTIL: raw", outside.data(), 4);
    // Four bytes take 12 columns and 38 blanks follow, so the readable part starts at column 50 as
    // in a full row. The escape byte shows as a dot there.
    EXPECT_EQ(trace.lines().at(1), " 61 1b 5b 32" + std::string(38, ' ') + "a.[2");
}

TEST_F(TraceLevels, StampFormat) {
    TraceCapture trace;
    hs_trace("KZTVUTIT: stamped");
    auto lines = trace.lines();
    ASSERT_EQ(lines.size(), 1u);
    // regex_match has to cover the whole line, so anything extra before the stamp or after the
    // text fails.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d\d-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} KZTVUTIT: stamped)")))
        << lines[0];
}

// The wrapper replaces the value by "is set" or "not set" before formatting, so the %s in the
// caller's format receives that text and the log still tells whether there was a password.
TEST_F(TraceLevels, PasswordsNeverReachTheLog) {
    TraceCapture trace;
    __TracePassWord("password=%s", "Sup3rSecret");
    EXPECT_EQ(textAfterStamp(trace), "   : password=is set");
    trace.clear();
    __TracePassWord("password=%s", "");
    EXPECT_EQ(textAfterStamp(trace), "   : password=not set");
    EXPECT_EQ(trace.text().find("Sup3rSecret"), std::string::npos);
}

TEST_F(TraceLevels, SetTraceDetail) {
    TraceCapture trace;
    s_TraceDtl = 2;
    // 0 selects level 3, the most detailed one tested here, and does not switch tracing off. The
    // line it writes names the level from before the change, 2.
    setTraceDetail(0);
    EXPECT_EQ(s_TraceDtl, 3);
    EXPECT_EQ(textAfterStamp(trace), "->>: setDebug TraceDetail=2");
    setTraceDetail(1);
    EXPECT_EQ(s_TraceDtl, 1);
    trace.clear();
    __VTrace("flow");
    __VInPrint("entry");
    EXPECT_EQ(trace.lines().size(), 1u);
}

TEST_F(TraceLevels, MaskBits) {
    hs_util_trace_level = 1;
    EXPECT_TRUE(isTraceFlagEnabled(USE_STDOUT_TRACE));
    // A combined argument asks for all its bits at once, so mask 1 does not satisfy two flags.
    EXPECT_FALSE(isTraceFlagEnabled(USE_STDOUT_TRACE | USE_XTR_TRACE));
    hs_util_trace_level = 3;
    EXPECT_TRUE(isTraceFlagEnabled(3));
    EXPECT_FALSE(isTraceFlagEnabled(USE_MSG_CTR_TRACE));
    hs_util_trace_level = 7;
    EXPECT_TRUE(isTraceFlagEnabled(USE_MSG_CTR_TRACE | USE_STDOUT_TRACE));
}

TEST(HexDump, ExactText) {
    const unsigned char bytes[17] = {0x41, 0x42, 0x0A, 0x00, 0x7E, 0x7F, 0x20, 0x61,
                                     0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0xFF, 0x5A};
    struct Case {
        uint16_t count;
        std::string text;
    };
    // Hex digits are padded to column 50: 3 bytes take 9 columns and need 41 blanks, 1 byte needs
    // 47. A full row ends its own line and the dump adds a closing newline, so 16 bytes leave an
    // empty line at the end and 0 bytes give just the newline.
    const Case cases[] = {
        {0, "\n"},
        {3, " 41 42 0a" + std::string(41, ' ') + "AB.\n"},
        {16, " 41 42 0a 00 7e 7f 20 61 62 63 64 65 66 67 68 ff  AB..~. abcdefgh.\n\n"},
        {17, " 41 42 0a 00 7e 7f 20 61 62 63 64 65 66 67 68 ff  AB..~. abcdefgh.\n 5a" + std::string(47, ' ') +
                 "Z\n"},
    };
    for (const Case& c : cases) {
        char buf[512] = {};
        FILE* mem = fmemopen(buf, sizeof buf, "w");
        dumpHex(bytes, c.count, mem);
        fclose(mem);
        EXPECT_EQ(std::string(buf), c.text) << c.count << " bytes";
    }
}

TEST(HexDump, DumpBytesHandlesMoreThan65535Bytes) {
    // 70001 does not fit 16 bits and would wrap to 4465. The dump must have 4375 full rows, one
    // row for the last byte and the title line, and the differing last byte shows that the end was
    // really reached.
    std::vector<unsigned char> big(70001, 'a');
    big.back() = 'b';
    TraceCapture trace;
    hs_dump_bytes("KZTVUTIL: big", big.data(), static_cast<uint32_t>(big.size()));
    auto lines = trace.lines();
    ASSERT_EQ(lines.size(), 1u + 70000 / 16 + 1);
    EXPECT_EQ(stripStamp(lines[0]), "KZTVUTIL: big");
    EXPECT_EQ(lines[1], " 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61  aaaaaaaaaaaaaaaa");
    EXPECT_EQ(lines.back(), " 62" + std::string(47, ' ') + "b");
}

TEST_F(TraceLevels, Surveillance) {
    TraceCapture trace;
    uint32_t addr = inet_addr("10.253.0.1");
    // An empty MTMS is shown as 0-0*0. For the timeout and connect-ok entries the flag decides the
    // name, C for false and S for true, and the name passed in does not appear.
    hs_log_surveillance_timeout(addr, "", "given-name", false);
    EXPECT_TRUE(trace.contains(
        "KZTVUTIT: hs_log_surveillance ip=10.253.0.1, mtms=0-0*0, name=C, reason=0x1000, rc=0,0"));
    EXPECT_TRUE(trace.contains("->>: Entering hs_util::hs_log_surveillance"));
    EXPECT_TRUE(trace.contains("<<-: Exiting hs_util::hs_log_surveillance"));
    trace.clear();
    hs_log_surveillance_connect_ok(addr, "9119-MME*10ABCDE", "x", true);
    EXPECT_TRUE(trace.contains("mtms=9119-MME*10ABCDE, name=S, reason=0x1003,"));
    trace.clear();
    hs_log_surveillance_user_reset(addr, "M*S", "");
    EXPECT_TRUE(trace.contains("name=NONE, reason=0x1004,"));
    trace.clear();
    // Overlong values are cut, the MTMS to 22 characters and the name to 40.
    hs_log_surveillance_user_start(addr, std::string(30, 'm'), std::string(50, 'n'));
    EXPECT_TRUE(trace.contains("mtms=" + std::string(22, 'm') + ", name=" + std::string(40, 'n') + ", reason=0x1006"));
    trace.clear();
    // With logging off the call leaves no text at all, not even its entry and exit lines.
    hs_util_logging = false;
    hs_log_surveillance_user_stop(addr, "M*S", "n");
    EXPECT_EQ(trace.text(), "");
}
