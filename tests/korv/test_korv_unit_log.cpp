// The agent's log: hex dumps, rotation after 10000 entries, and lines from
// many threads across a rotation.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AgentRun.h"
#include "KorvSettings.h"
#include "TraceCapture.h"
#include "korv_agent.h"
#include "korv_log.h"

namespace {

// Newlines are dropped, a last line without one still counts, and empty text gives no lines.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// The log pointed at a temporary folder; standard output and error are given
// back before any assertion runs.
class AgentLog : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the arguments are processed, because the log's name also depends on the mode:
        // pvb turns this path into one ending in vessold.logpvb.
        korvTestSettings().log_file = dir.file("vessold.log");
        char word[] = "vessold";
        char* argv[] = {word, nullptr};
        processCommandLineArgs(1, argv);
        // Empties the buffer while output still goes to its usual place; otherwise older text
        // would land in the log under test.
        fflush(stdout);
        saved_out_ = dup(1);
        saved_err_ = dup(2);
    }
    void TearDown() override { restore(); }
    // Called by the tests before their assertions and again by TearDown. The saved descriptor of
    // -1 makes the second call do nothing.
    void restore() {
        if (saved_out_ < 0) return;
        // Must come before dup2, so that buffered log text still goes to the log file.
        fflush(stdout);
        dup2(saved_out_, 1);
        dup2(saved_err_, 2);
        close(saved_out_);
        close(saved_err_);
        saved_out_ = saved_err_ = -1;
        if (logfd >= 0) close(logfd);
        // Reset after closing, so that the next test does not begin with a stale descriptor
        // number.
        logfd = -1;
    }
    std::string current() { return readFile(dir.file("vessold.log")); }
    std::string old() { return readFile(dir.file("vessold.log.old")); }

    TempDir dir;
    int saved_out_ = -1;
    int saved_err_ = -1;
};

TEST_F(AgentLog, HexDumpsPadTheLastLineToColumnFifty) {
    const unsigned char sixteen[] = "ABCDEFGHIJKLMNOP";
    // The last four bytes sit at the edges of the printable range: 0x00 and 0x7f appear as dots,
    // while 0x20 and 0x7e appear as themselves.
    const unsigned char twenty[] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9',
                                    'a', 'b', 'c', 'd', 'e', 'f', 0x00, 0x7f, 0x20, 0x7e};
    ASSERT_GE(redirectOutput(), 0);
    dumpHex(sixteen, 0);
    dumpHex(sixteen, 16);
    dumpHex(twenty, 20);
    int entries = trace_entry_count;
    restore();
    // A full line takes 16 times 3 columns and two blanks, so its text starts after 50. The
    // four-byte line fills 12 columns and needs 38 blanks to line up.
    EXPECT_EQ(current(),
              "\n"
              " 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  ABCDEFGHIJKLMNOP\n"
              "\n"
              " 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66  0123456789abcdef\n"
              " 00 7f 20 7e                                      .. ~\n");
    // Five lines were written by three dumps: an entry is a call, not a line, and a dump of length
    // 0 counts too.
    EXPECT_EQ(entries, 3);
}

TEST_F(AgentLog, EntryTenThousandStaysAndTheNextRotates) {
    ASSERT_GE(redirectOutput(), 0);
    for (int i = 1; i <= 10000; ++i) hs_trace("entry %d", i);
    // Read between the two calls, to show that entry 10000 did not rotate and to have the exact
    // content that the old file must hold afterwards.
    std::string before = current();
    bool old_before = fileExists(dir.file("vessold.log.old"));
    hs_trace("entry %d", 10001);
    restore();
    std::vector<std::string> first = linesOf(before);
    ASSERT_EQ(first.size(), 10000u);
    EXPECT_EQ(stripAgentStamp(first.back()), "entry 10000");
    EXPECT_FALSE(old_before);
    EXPECT_EQ(old(), before);
    std::vector<std::string> now = linesOf(current());
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0].find("entry 10001"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(dir.file("vessold.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(AgentLog, EightThreadsLoseAndSplitNoLineAcrossARotation) {
    constexpr int kThreads = 8;
    constexpr int kLines = 2000;  // 16000 entries: one rotation on the way
    // Long lines make a mixed or cut write easy to recognise.
    const std::string pad(150, 'x');
    ASSERT_GE(redirectOutput(), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &pad] {
            for (int i = 0; i < kLines; ++i) hs_trace("t%d n%d %s end", t, i, pad.c_str());
        });
    // All threads end before restore takes the log away, and before pad, which they hold by
    // reference, is gone.
    for (std::thread& th : threads) th.join();
    restore();
    std::vector<std::string> old_lines = linesOf(old());
    std::vector<std::string> new_lines = linesOf(current());
    EXPECT_EQ(old_lines.size(), 10000u);
    const std::regex shape("t[0-7] n[0-9]+ " + pad + " end");
    std::set<std::string> seen;
    size_t bad = 0;
    for (const std::vector<std::string>* part : {&old_lines, &new_lines}) {
        for (const std::string& line : *part) {
            std::string text = stripAgentStamp(line);
            // The whole line must fit, so two lines run together or a broken one count as bad.
            if (!std::regex_match(text, shape)) {
                ++bad;
                continue;
            }
            seen.insert(text);
        }
    }
    EXPECT_EQ(bad, 0u);
    // Each thread and number pair gives a different text, so 16000 distinct texts mean that none
    // was lost: 10000 in the old file and 6000 in the new one.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

TEST_F(AgentLog, ARotationThatCannotCreateTheFileSaysSoOnTheOldOutput) {
    TraceCapture capture;
    // The folder is never created, so opening the log fails. The capture is set up first, because
    // the message goes to the output in use before the redirection.
    korvTestSettings().log_file = dir.file("missing/vessold.log");
    char word[] = "pvb";
    char* argv[] = {word, nullptr};
    // The program name alone selects the mode here, as the logpvb ending in the expected message
    // shows.
    processCommandLineArgs(1, argv);
    EXPECT_EQ(redirectOutput(), -1);
    std::string text = capture.text();
    EXPECT_NE(text.find("Could not open/create log file \"" + dir.file("missing/vessold.logpvb") + "\"\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Error message: No such file or directory\n"), std::string::npos) << text;
}

}  // namespace
