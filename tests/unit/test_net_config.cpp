/*
 * Checks how the network and session configuration files are read, and how the network file is
 * rewritten, in a temporary data directory. Records, vport numbers and the console MTMS live in
 * static state of HsMain, so the fixture resets that state around each test and restores the trace
 * settings. The usual path is startUp(), which writes a file, parses it and rewrites it, followed
 * by checks of the record lists and the file text; restart() then parses the rewritten file as a
 * new process would. The recurring rule is that a rewrite carries what was read without changing
 * its meaning. Cases that need fewer rights or name lookups run apart from the test process and
 * report through status numbers.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <functional>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "DeviceLinkRules.h"
#include "HsException.h"
#include "HsMain.h"
#include "HsSettings.h"
#include "KelClient.h"
#include "KelConnectionRecord.h"
#include "PrivateNetwork.h"
#include "RlqConnectionRecord.h"
#include "TraceCapture.h"
#include "hs_util.h"

namespace {

// The token of "passw0rd" for hostname 10.0.0.5 under an empty console MTMS.
const std::string kToken =
    "00F79E747F9DD6729BED38940E8CE1E4F30B8668FEA3D9483C2B095FF9EAE611795DA3AAAFA8E0346EB648C64DCF2A0FFE75A3C9"
    "8153497CFAAEC3510E1F56E6DEDE7E5BC871C87401";
// The same password under console MTMS 9999XY1*ABC1234: unreadable under an empty one.
const std::string kForeignToken =
    "001B0BD4F7D9B758292BC7AF9ABA7D6C8B9A81BE1732212FD68B1B8AEA1A6039BDC0DA902C0EC6A989F580AAD8D243ECDC80C5"
    "90165DFAF46566D02964A2CC20A84D176BB19538E170";

// The writer puts two blanks before these options, and the trace value matches the level that
// SetUp() sets. Tests compare this text byte for byte.
const char kDefaultVev[] = "VEV  -trace=3\n";

// Keeps the tests apart: they share static records and global trace variables, and parsing a VEV
// line changes several of those variables.
class NetConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_settings_ = hsSettings();
        saved_level_ = hs_util_trace_level;
        saved_detail_ = hs_util_trace_detail;
        saved_logging_ = hs_util_logging;
        saved_entries_ = trace_max_entries;
        saved_dtl_ = s_TraceDtl;
        hs_util_trace_level = 3;
        hs_util_trace_detail = 0;
        hs_util_logging = true;
        hsTestSettings().data_dir = dir_.path();
        HsMain::resetForTest();
        // Tokens depend on the console MTMS, so it is emptied here; the fixed token above matches
        // only under an empty one.
        HsMain::setKvoMTMS("");
    }
    void TearDown() override {
        // The records are dropped first, while the settings still point to the temporary
        // directory.
        HsMain::resetForTest();
        hsTestSettings() = saved_settings_;
        hs_util_trace_level = saved_level_;
        hs_util_trace_detail = saved_detail_;
        hs_util_logging = saved_logging_;
        trace_max_entries = saved_entries_;
        s_TraceDtl = saved_dtl_;
    }
    // Asks for the instance on every call instead of holding it, because resetForTest() runs
    // between calls within a test.
    HsMain* main() { return HsMain::getInstance(); }
    std::string config() { return dir_.file("KvoNetConfig"); }
    // Start-up as the server does it: read, then rewrite.
    void startUp(const std::string& content) {
        writeFile(config(), content);
        main()->parseKvoNetConfig();
        main()->writeKvoNetConfig();
    }
    // A new server process reading what the last one wrote.
    void restart() {
        HsMain::resetForTest();
        main()->parseKvoNetConfig();
    }
    // A last line without a line feed is kept, and a final line feed adds no empty entry: "a\nb"
    // and "a\nb\n" both give two lines. Tests that care about the exact ending compare the whole
    // text instead.
    std::vector<std::string> fileLines(const std::string& path) {
        std::vector<std::string> lines;
        std::string text = readFile(path), line;
        for (char c : text) {
            if (c == '\n') {
                lines.push_back(line);
                line.clear();
            } else {
                line.push_back(c);
            }
        }
        if (!line.empty()) lines.push_back(line);
        return lines;
    }
    TempDir dir_;

private:
    HsSettings saved_settings_;
    uint32_t saved_level_, saved_detail_;
    bool saved_logging_;
    int saved_entries_, saved_dtl_;
};

// inet_addr gives network byte order, while the address list of a record is used here in host
// order. The field ipv4_address_from_hostname is the exception and is compared with inet_addr
// directly.
uint32_t addr(const char* dotted) { return ntohl(inet_addr(dotted)); }

}  // namespace

TEST_F(NetConfigTest, DefaultServerWritesOnlyTheVevLine) {
    main()->parseKvoNetConfig();  // no file: no records, no message
    main()->writeKvoNetConfig();
    EXPECT_EQ(readFile(config()), kDefaultVev);
    struct stat st;
    ASSERT_EQ(stat(config().c_str(), &st), 0);
    // The file can hold password tokens, so only its owner may read or write it. The mask drops
    // the file type bits from the mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The temporary name must be gone once the write has finished.
    EXPECT_FALSE(fileExists(config() + ".tmp"));
}

// Vports are given out in the order of the lines, across both kinds of device, starting at 3. The
// first KEL takes 3 and 4 (its stream), the RLQ takes 5 and the last KEL takes 6; -ttyport=0 means
// no stream, so no second number is used up.
TEST_F(NetConfigTest, ExactDefaultDeviceLinesAndVports) {
    startUp("KEL 10.0.0.5\nRLQ 10.0.0.9\nKEL 10.0.0.7 -ttyport=0\n");
    ASSERT_EQ(HsMain::s_kelConnectList.size(), 2u);
    ASSERT_EQ(HsMain::s_rlqConnectList.size(), 1u);
    KelConnectionRecord* first = HsMain::s_kelConnectList.front();
    KelConnectionRecord* second = HsMain::s_kelConnectList.back();
    RlqConnectionRecord* rlq = HsMain::s_rlqConnectList.front();
    EXPECT_EQ(first->vport, 3u);
    EXPECT_EQ(first->stream_vport, 4u);
    EXPECT_EQ(rlq->vport, 5u);
    EXPECT_EQ(second->vport, 6u);
    EXPECT_EQ(second->stream_vport, 0u);
    EXPECT_EQ(second->stream_port_number, 0u);
    EXPECT_EQ(first->hostname, "10.0.0.5");
    EXPECT_EQ(first->ipv4_address_from_hostname, inet_addr("10.0.0.5"));
    EXPECT_TRUE(first->alarm.isTimerSet());
    EXPECT_EQ(first->client_number, 0);
    // The rewrite groups the lines by kind, KEL before RLQ, and does not keep the order of the
    // input. Some options appear even at their default, while the ports appear just when they
    // differ from it, as -ttyport=0 does.
    EXPECT_EQ(fileLines(config()),
              (std::vector<std::string>{
                  "VEV  -trace=3",
                  "KEL 10.0.0.5  -tooltype=lpar -wirl=y -slot=U -masterslavecounter=0 -ignorepwdchg=n",
                  "KEL 10.0.0.7  -tooltype=lpar -ttyport=0 -wirl=y -slot=U -masterslavecounter=0 -ignorepwdchg=n",
                  "RLQ 10.0.0.9  -tooltype=lpar -wirl=y -slot=U -ignorepwdchg=n -connecttimeout=45",
              }));
}

// Gives the fields values other than their defaults, so that an option lost on writing or reading
// shows up as a default after the restart.
TEST_F(NetConfigTest, WriteThenReadRestoresEveryField) {
    auto* kel = new KelConnectionRecord("10.0.0.5");
    kel->ip_record.addIpAddress(addr("10.0.0.6"));
    kel->port_number = 30100;
    kel->stream_port_number = 30101;
    // The file stores whole seconds: 3050 hundredths are written as 30 and read back as 3000.
    kel->message_timeout = 3050;  // hundredths are lost
    kel->polling_frequency = 12000;
    kel->wirl_stat = 0;
    kel->authtok = "s3cret!";
    // Larger than 32 bits can hold, so a timestamp narrowed anywhere on the way would come back
    // wrong.
    kel->authtok_last_upd_timestamp = 3000000000123ULL;
    kel->mtms = "9119-FHA*0212345";
    kel->slot = 'B';
    kel->master_slave_counter = 7;
    kel->ignore_password_changes = true;
    kel->quil_session_open_timeout = 9000;
    kel->connection_timeout_seconds = 30;
    kel->management_type = NETWORK_MANAGEMENT;
    // The parser normally assigns vports; records built by hand need theirs allocated here.
    kel->vport = HsMain::allocateVport();
    kel->stream_vport = HsMain::allocateVport();
    HsMain::s_kelConnectList.push_back(kel);
    auto* rlq = new RlqConnectionRecord("10.0.0.9");
    rlq->port_number = 30200;
    rlq->message_timeout = 3000;
    rlq->polling_frequency = 500;
    rlq->authtok = "rlq-pw";
    rlq->authtok_last_upd_timestamp = 42;
    rlq->mtms = "8203-E4A*1234567";
    rlq->slot = 'A';
    rlq->ignore_password_changes = true;
    rlq->connection_timeout_seconds = 600;
    rlq->vport = HsMain::allocateVport();
    HsMain::s_rlqConnectList.push_back(rlq);
    main()->writeKvoNetConfig();
    std::vector<std::string> lines = fileLines(config());
    ASSERT_EQ(lines.size(), 3u);
    // Pins the order of the options and their units: 3000 and 500 hundredths become 30 and 5
    // seconds. The token is computed with the same host name and password that the writer uses.
    EXPECT_EQ(lines[2],
              "RLQ 10.0.0.9  -tooltype=lpar -port=30200 -msgtimeout=30 -pollfreq=5 -wirl=y -authtok=" +
                  main()->encAuthtok("10.0.0.9", "rlq-pw") +
                  " -authtoklastupdtimestamp=42 -mtms=8203-E4A*1234567 -slot=A -ignorepwdchg=y -connecttimeout=600");

    // From here on the values can come from the file alone, since the reset has dropped the
    // records built above.
    restart();
    ASSERT_EQ(HsMain::s_kelConnectList.size(), 1u);
    ASSERT_EQ(HsMain::s_rlqConnectList.size(), 1u);
    KelConnectionRecord* k = HsMain::s_kelConnectList.front();
    EXPECT_EQ(k->hostname, "10.0.0.5");
    // The host name's own address counts as one, the added address as the second.
    EXPECT_EQ(k->ip_record.max_ips, 2);
    EXPECT_TRUE(k->ip_record.isExist(addr("10.0.0.6")));
    EXPECT_EQ(k->port_number, 30100u);
    EXPECT_EQ(k->stream_port_number, 30101u);
    EXPECT_EQ(k->message_timeout, 3000u);
    EXPECT_EQ(k->polling_frequency, 12000u);
    EXPECT_EQ(k->wirl_stat, 0u);
    EXPECT_EQ(k->authtok, "s3cret!");
    EXPECT_EQ(k->authtok_last_upd_timestamp, 3000000000123ULL);
    EXPECT_EQ(k->mtms, "9119-FHA*0212345");
    EXPECT_EQ(k->slot, 'B');
    EXPECT_EQ(k->master_slave_counter, 7);
    EXPECT_TRUE(k->ignore_password_changes);
    EXPECT_EQ(k->quil_session_open_timeout, 9000u);
    EXPECT_EQ(k->connection_timeout_seconds, 30u);
    EXPECT_EQ(k->management_type, NETWORK_MANAGEMENT);
    RlqConnectionRecord* r = HsMain::s_rlqConnectList.front();
    EXPECT_EQ(r->port_number, 30200u);
    EXPECT_EQ(r->message_timeout, 3000u);
    EXPECT_EQ(r->polling_frequency, 500u);
    EXPECT_EQ(r->authtok, "rlq-pw");
    EXPECT_EQ(r->authtok_last_upd_timestamp, 42u);
    EXPECT_EQ(r->mtms, "8203-E4A*1234567");
    EXPECT_EQ(r->slot, 'A');
    EXPECT_TRUE(r->ignore_password_changes);
    EXPECT_EQ(r->connection_timeout_seconds, 600u);
    // No management type was set on this record, so the default must survive the round trip too.
    EXPECT_EQ(r->management_type, LPAR_MANAGEMENT);
}

TEST_F(NetConfigTest, ClearPasswordsBecomeTokensOnTheFirstRewrite) {
    // With -nocrypt the word after -authtok= is taken as the password itself and not as a token.
    startUp("VEV -nocrypt\nKEL 10.0.0.5 -authtok=passw0rd -authtoklastupdtimestamp=1700000000000\n");
    EXPECT_TRUE(main()->isNoCrypt());
    EXPECT_EQ(HsMain::s_kelConnectList.front()->authtok, "passw0rd");
    std::string text = readFile(config());
    // The option has to disappear together with the clear password. If it stayed, the next start
    // would take the token for a clear password.
    EXPECT_EQ(text.find("nocrypt"), std::string::npos);
    EXPECT_EQ(text.find("passw0rd"), std::string::npos);
    // The blank after the timestamp makes the match cover the whole number, not just its
    // beginning.
    EXPECT_NE(text.find(" -authtok=" + kToken + " -authtoklastupdtimestamp=1700000000000 "), std::string::npos);
    restart();
    EXPECT_EQ(HsMain::s_kelConnectList.front()->authtok, "passw0rd");
}

TEST_F(NetConfigTest, NoWriteConfigSendsEveryRewriteToTheNewFile) {
    const std::string original = "# kept as it is\nVEV -nowriteconfig -trace=3\nKEL 10.0.0.5 -port=30005\n";
    startUp(original);
    // Vport 3 belongs to the one KEL record. The removal only marks the configuration as changed;
    // the call below does the writing.
    HsMain::removeConnectionRecordForVport(3, KEL_CLIENT);
    main()->writeMarkedKvoNetConfig();  // the end of the turn
    EXPECT_EQ(readFile(config()), original);
    // The new file shows the state after the removal, with no KEL line left. It repeats
    // -nowriteconfig, so the restriction would hold for a start from this file as well.
    EXPECT_EQ(readFile(config() + ".new"), "VEV  -trace=3 -nowriteconfig\n");
}

TEST_F(NetConfigTest, ClusterModeTouchesNothing) {
    const std::string original = "KEL 10.0.0.5\n";
    // Written with mode 0644 on purpose: an ordinary rewrite leaves 0600, so even a rewrite with
    // the same content would be noticed.
    writeFile(config(), original, 0644);
    main()->getClientManager().setVEVMode(CLUSTER_MODE);
    TraceCapture trace;
    main()->parseKvoNetConfig();
    main()->writeKvoNetConfig();
    EXPECT_TRUE(HsMain::s_kelConnectList.empty());
    EXPECT_TRUE(trace.contains("KZTVHSMF: Running Cluster Mode, no reading config file\n"));
    EXPECT_TRUE(trace.contains("KZTVHSMF: Running Cluster Mode, no updating config file\n"));
    EXPECT_EQ(readFile(config()), original);
    struct stat st;
    ASSERT_EQ(stat(config().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_FALSE(fileExists(config() + ".new"));
}

TEST_F(NetConfigTest, OutsideTextNeverAddsWordsOrLines) {
    startUp("KEL 10.0.0.5\n");
    // Unchecked, the line feed in the device MTMS would start a further KEL line, and the blank in
    // the console MTMS would split the VEV line into an extra word. Both options are left out, and
    // the rest of each line is still written.
    HsMain::s_kelConnectList.front()->mtms = "9119-FHA*02\nKEL 10.9.9.9 -mtms=x";
    HsMain::setKvoMTMS("7042 CR9*1234567");
    HsMain::s_kvo_mtms_is_overridden = true;
    TraceCapture trace;
    main()->writeKvoNetConfig();
    EXPECT_EQ(fileLines(config()),
              (std::vector<std::string>{
                  "VEV  -trace=3",
                  "KEL 10.0.0.5  -tooltype=lpar -wirl=y -slot=U -masterslavecounter=0 -ignorepwdchg=n",
              }));
    EXPECT_TRUE(trace.contains("ERROR: KZTVHSMF: option -mtms= not written"));
}

// A token made under another console MTMS cannot be decoded, so the password in memory is empty.
// Its text is nevertheless kept and written back unchanged, because dropping it would lose the
// password for a console that can read it.
TEST_F(NetConfigTest, UnreadableTokenIsKeptUntilThePasswordIsSetAnew) {
    const std::string line = "KEL 10.0.0.5  -tooltype=lpar -wirl=y -authtok=" + kForeignToken +
                             " -authtoklastupdtimestamp=1700000000001 -mtms=9119-FHA*0212345 -slot=U "
                             "-masterslavecounter=0 -ignorepwdchg=n";
    TraceCapture trace;
    startUp(std::string(kDefaultVev) + line + "\n");
    KelConnectionRecord* k = HsMain::s_kelConnectList.front();
    EXPECT_EQ(k->authtok, "");
    EXPECT_TRUE(trace.contains("ERROR: KZTVHSMF: <~ Decoding failed: Header not valid\n"));
    // Byte equality requires the input line to be in the writer's own order and spacing, as it is
    // here.
    EXPECT_EQ(readFile(config()), std::string(kDefaultVev) + line + "\n");

    // The update finds the record by its MTMS. Once a new password is known the kept text must
    // give way, or the file would go on carrying the old token.
    HsMain::updateSameKelMtmsAuthtoks("passw0rd", 1700000000002ULL, "9119-FHA*0212345", 0);
    main()->writeKvoNetConfig();
    std::string text = readFile(config());
    EXPECT_EQ(text.find(kForeignToken), std::string::npos);
    EXPECT_NE(text.find("-authtok=" + kToken + " -authtoklastupdtimestamp=1700000000002 "), std::string::npos);
}

// One file covers many rules. A repeated option takes its last value (port 31001), the bad -slot=X
// and -wirl=q leave the defaults, and -authtokx is not mistaken for -authtok. RLD is accepted as
// another word for an RLQ line, and the KEL line without an address makes no record.
TEST_F(NetConfigTest, ReadingRulesAndBadInput) {
    TraceCapture trace;
    writeFile(config(),
              "\n# comment\nFOO bar\nVEV -bogus -trace_entries=777\n"
              "KEL -port=1\n"
              "KEL 127.0.0.1 10.0.0.7 -port=31000 -port=31001 -slot=X -wirl=q -authtokx=1 -zap=2 -tooltype=pvb "
              "-quilopentimeout=90\n"
              "RLD 10.0.0.9 -ttyport=5 -msgtimeout=30\n");
    main()->parseKvoNetConfig();
    EXPECT_TRUE(trace.contains("WARNING: unrecognized key: (FOO)\n"));
    EXPECT_TRUE(trace.contains("WARNING: Unrecognized VEV parm (-bogus)\n"));
    EXPECT_TRUE(trace.contains("WARNING: KEL line without an address skipped\n"));
    EXPECT_TRUE(trace.contains("WARNING: Unrecognized KEL parm (-authtokx=1)\n"));
    EXPECT_TRUE(trace.contains("WARNING: Unrecognized KEL parm (-zap=2)\n"));
    EXPECT_TRUE(trace.contains("WARNING: Unrecognized RLQ parm (-ttyport=5)\n"));
    EXPECT_TRUE(trace.contains("port:31001\n"));
    EXPECT_EQ(trace_max_entries, 777);
    ASSERT_EQ(HsMain::s_kelConnectList.size(), 1u);
    KelConnectionRecord* k = HsMain::s_kelConnectList.front();
    EXPECT_EQ(k->hostname, "127.0.0.1");
    EXPECT_EQ(k->port_number, 31001u);
    EXPECT_EQ(k->slot, 'U');
    EXPECT_EQ(k->wirl_stat, 1u);
    EXPECT_EQ(k->management_type, NETWORK_MANAGEMENT);
    // The file gives seconds and the record holds hundredths, so 90 becomes 9000.
    EXPECT_EQ(k->quil_session_open_timeout, 9000u);
    ASSERT_EQ(HsMain::s_rlqConnectList.size(), 1u);
    EXPECT_EQ(HsMain::s_rlqConnectList.front()->message_timeout, 3000u);

    main()->writeKvoNetConfig();
    // Entry 0 is the VEV line. The refused words are gone and the defaults that took their place
    // are written out.
    EXPECT_EQ(fileLines(config())[1],
              "KEL 127.0.0.1 10.0.0.7  -tooltype=pvb -port=31001 -wirl=y -slot=U -masterslavecounter=0 "
              "-ignorepwdchg=n -quilopentimeout=90");

    // A second reading while records exist changes nothing.
    writeFile(config(), "KEL 10.0.0.99\n");
    main()->parseKvoNetConfig();
    EXPECT_EQ(HsMain::s_kelConnectList.size(), 1u);
    EXPECT_EQ(HsMain::s_rlqConnectList.size(), 1u);
}

// A path's type, mode and content (a link's target), to show it untouched.
std::string pathState(const std::string& path) {
    struct stat st;
    // lstat describes a link itself instead of what it points to, so replacing a link by a file
    // would be noticed. A FIFO contributes its mode alone; opening it to read could block.
    if (lstat(path.c_str(), &st) != 0) return "absent";
    std::string state = std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) state += " " + readFile(path);
    if (S_ISLNK(st.st_mode)) {
        char target[256];
        // readlink adds no end mark, so the string is built from the returned length, and a
        // failure (-1) counts as length 0.
        ssize_t n = readlink(path.c_str(), target, sizeof target);
        state += " -> " + std::string(target, static_cast<size_t>(n > 0 ? n : 0));
    }
    return state;
}

// Runs body with standard error pointed at a temporary file; what it wrote.
std::string stderrOf(const std::function<void()>& body) {
    // Flushes text that is already buffered, so that it goes to the real standard error and not
    // into the capture.
    fflush(stderr);
    FILE* file = tmpfile();
    int saved = dup(2);
    // Redirects descriptor 2 itself, so the output is caught however the code writes to it. The
    // body must not let an exception escape, since the lines that restore the descriptor follow
    // it.
    dup2(fileno(file), 2);
    body();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    // The writes moved the shared file position to the end, so it must go back before reading.
    rewind(file);
    std::string text;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, file)) > 0) text.append(buf, n);
    fclose(file);
    return text;
}

// A configuration file that exists but cannot be read stops start-up with its
// name, the failing call and the error, and is never replaced or changed; only
// a missing file counts as absent.
TEST_F(NetConfigTest, UnreadableConfigurationFilesStopStartUpUntouched) {
    // make puts the obstacle in place at the given path; failure is the part of the message that
    // names the failing call and the error.
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        const char* failure;  // nullptr: a missing file, start-up goes on
        bool without_override = false;  // read as a user who cannot override modes
    };
    const Case cases[] = {
        {"missing", [](const std::string&) {}, nullptr},
        {"folder", [](const std::string& p) { mkdir(p.c_str(), 0750); }, "fstat: Is a directory"},
        {"fifo", [](const std::string& p) { mkfifo(p.c_str(), 0640); }, "fstat: not a regular file"},
        {"device", [](const std::string& p) { symlink("/dev/null", p.c_str()); }, "fstat: not a regular file"},
        {"no read permission", [](const std::string& p) { writeFile(p, "KEL 10.0.0.5\n", 0); },
         "open: Permission denied", true},
        // Reading this process's own memory at offset 0 fails with EIO.
        {"read error", [](const std::string& p) { symlink("/proc/self/mem", p.c_str()); },
         "read: Input/output error"},
    };
    struct File {
        const char* name;
        // A member pointer lets both readers run through the same cases, as the same rule applies
        // to both files.
        void (HsMain::*parse)();
    };
    const File files[] = {{"KvoNetConfig", &HsMain::parseKvoNetConfig},
                          {"KvoSessionConfig", &HsMain::parseKvoSessionConfig}};
    chmod(dir_.path().c_str(), 0711);  // the unprivileged reader must reach the file
    for (const File& file : files) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(file.name) + ", " + c.name);
            HsMain::resetForTest();
            std::string path = dir_.file(file.name);
            c.make(path);
            // Taken after the obstacle exists and before the parse, for comparison once the parse
            // has failed.
            std::string before = pathState(path);
            auto parse = [&] { (main()->*file.parse)(); };
            if (c.failure == nullptr) {
                EXPECT_NO_THROW(parse());
                if (file.parse == &HsMain::parseKvoNetConfig) {
                    main()->writeKvoNetConfig();
                    EXPECT_EQ(readFile(path), kDefaultVev);
                    // The rewrite has created the file, so it is removed to leave the path free
                    // for the next case. The session file has no rewrite here and needs no
                    // removal.
                    unlink(path.c_str());
                }
                continue;
            }
            // The same sentence must reach the log, with "ERROR: " in front, and standard error
            // without it.
            std::string line = "KZTVHSMF: cannot read " + path + ": " + c.failure + ", start-up stops";
            // Root may open a file whose mode is 0, so the open would succeed and the case would
            // prove nothing. Any other user can run it directly in the branch below.
            if (c.without_override && geteuid() == 0) {
                // As an unprivileged user, in a child so the test keeps its rights.
                fflush(stdout);
                pid_t pid = fork();
                ASSERT_GE(pid, 0);
                // The child leaves through _exit on every path, so it neither runs the rest of the
                // tests nor the exit handlers. Its findings travel back as the exit status.
                if (pid == 0) {
                    // Groups go first and the user last: after the user id has changed, the
                    // process no longer has the right to change its groups. Setting the real,
                    // effective and saved ids together leaves no way back.
                    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                        setresuid(65534, 65534, 65534) != 0)
                        _exit(10);
                    TraceCapture trace;
                    try {
                        parse();
                        _exit(11);
                    } catch (IoException&) {
                    }
                    _exit(trace.contains("ERROR: " + line + "\n") ? 0 : 12);
                }
                int status = 0;
                ASSERT_EQ(waitpid(pid, &status, 0), pid);
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                    << "10 no unprivileged user, 11 read, 12 no line; status " << status;
            } else {
                TraceCapture trace;
                // The expected exception is caught inside the body, so stderrOf can put standard
                // error back.
                std::string err = stderrOf([&] { EXPECT_THROW(parse(), IoException); });
                EXPECT_TRUE(trace.contains("ERROR: " + line + "\n")) << trace.text();
                EXPECT_EQ(err, line + "\n");
            }
            // A failed read must leave no record behind and must not have touched the path in any
            // way.
            EXPECT_TRUE(HsMain::s_kelConnectList.empty());
            EXPECT_EQ(pathState(path), before);
            // The obstacle may be a folder, a FIFO or a link, which one recursive remove handles;
            // for a link it removes the link and not its target.
            std::string remove = "rm -rf '" + path + "'";
            ASSERT_EQ(system(remove.c_str()), 0);
        }
    }
}

TEST_F(NetConfigTest, ControlBytesOfConfigWordsReachTheLogEscaped) {
    TraceCapture trace;
    // Puts escape, bell and delete into an unknown key, an unknown option and an accepted value,
    // which are logged in different places. Raw, such bytes could steer the terminal on which the
    // log is read.
    writeFile(config(), "F\x1bO\x07O\x7f\nKEL 10.0.0.5 -zap=\x1b[2J -mtms=\x1b\x07\x7f\n");
    main()->parseKvoNetConfig();
    EXPECT_TRUE(trace.contains("WARNING: unrecognized key: (F\\x1bO\\x07O\\x7f)\n"));
    EXPECT_TRUE(trace.contains("WARNING: Unrecognized KEL parm (-zap=\\x1b[2J)\n"));
    EXPECT_TRUE(trace.contains("mtms:\\x1b\\x07\\x7f\n"));
    // Searches the whole log, so a raw byte in a message not listed above fails the test too.
    EXPECT_EQ(trace.text().find_first_of("\x1b\x07\x7f"), std::string::npos);
}

TEST_F(NetConfigTest, PasswordsNeverReachTheLog) {
    TraceCapture trace;
    startUp("VEV -nocrypt\nKEL 10.0.0.5 -authtok=Sekr1tPw -port=30009\n");
    EXPECT_FALSE(trace.contains("Sekr1tPw"));
    // The port shows that accepted options are logged in general; the password option alone leaves
    // no entry, not even its name.
    EXPECT_TRUE(trace.contains("port:30009\n"));
    EXPECT_FALSE(trace.contains("authtok:"));
}

// The lookup runs in a private network, so no query leaves this machine.
TEST_F(NetConfigTest, UnresolvableAddressEndsTheReadingAndNamesTheWord) {
    writeFile(config(), "KEL 10.0.0.5\nRLQ 10.0.0.9\nKEL 10.0.0.6 no-such-host.invalid -port=1\nKEL 10.0.0.7\n");
    std::string line = "ERROR: KZTVHSMF: " + config() +
                       ": address no-such-host.invalid of a KEL line does not resolve, start-up stops\n";
    // The body reports by number instead of by expectation, and the numbers are explained next to
    // the final check.
    int status = runInPrivateNetwork([&] {
        TraceCapture trace;
        try {
            main()->parseKvoNetConfig();
            return 1;
        } catch (IoException&) {
        }
        // The two lines before the bad one have made their records. The third makes none although
        // its first address is valid, and the fourth is not reached.
        if (HsMain::s_kelConnectList.size() != 1 || HsMain::s_kelConnectList.front()->hostname != "10.0.0.5" ||
            HsMain::s_rlqConnectList.size() != 1)
            return 2;
        return trace.contains(line) ? 0 : 3;
    });
    SKIP_WITHOUT_PRIVATE_NETWORK(status);
    EXPECT_EQ(status, 0) << "1 no exception, 2 records read before it, 3 no line naming the word";
}

TEST_F(NetConfigTest, VevOptions) {
    TraceCapture trace;
    startUp("VEV -vslipnet=10.9.0.0/24 -mtms=7042-CR9*99 -trace=1f -trace_detail=2 -nologging\n");
    // Elements 0 to 3 are the four octets and element 4 is the prefix length.
    const uint16_t* net = main()->getVslipdNetworkAddress();
    EXPECT_EQ((std::vector<uint16_t>{net[0], net[1], net[2], net[3], net[4]}),
              (std::vector<uint16_t>{10, 9, 0, 0, 24}));
    EXPECT_STREQ(HsMain::getKvoMTMS(), "7042-CR9*99");
    EXPECT_FALSE(hs_util_logging);
    // The trace level is read and written in hexadecimal. An MTMS given as an option is written
    // back, so the next start uses it again.
    EXPECT_EQ(readFile(config()), "VEV -vslipnet=10.9.0.0/24  -mtms=7042-CR9*99 -trace=1f -trace_detail=2 -nologging\n");
}

TEST_F(NetConfigTest, VportLimitEndsTheProcess) {
    // Lowers the limit so that the last number can be reached at once. That number is still given
    // out; the request after it ends the process.
    main()->setMaximumVport(16382);
    EXPECT_EQ(HsMain::allocateVport(), 16382u);
    // The statement runs in a child process, so the test itself survives the exit. The matcher
    // reads standard error, which is why standard output is redirected into it first.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            HsMain::allocateVport();
        },
        ::testing::ExitedWithCode(1), "KZTVHSMF: Error: reach the maximum number of vports 16384");
}

TEST_F(NetConfigTest, SessionTable) {
    TraceCapture trace;
    main()->parseKvoSessionConfig();  // missing file: nothing
    writeFile(dir_.file("KvoSessionConfig"),
              "# id up down caps\n\n8001 a 1f 0102ff\n18002 3 4 abc\n8001 5 6 77\n8003 2 2\n");
    main()->parseKvoSessionConfig();
    struct Case {
        uint16_t id;
        uint32_t up, down;
        std::vector<uint8_t> caps;
    };
    // The numbers are hexadecimal. An id is cut to 16 bits, so 18002 becomes 0x8002; the odd digit
    // of "abc" is dropped, which leaves 0xAB; and the second 8001 line replaces the first. A line
    // without capabilities gives an empty list.
    const Case cases[] = {
        {0x8001, 5, 6, {0x77}},
        {0x8002, 3, 4, {0xAB}},
        {0x8003, 2, 2, {}},
        {0x8004, 1, 0, {}},  // absent: the defaults
    };
    for (const Case& c : cases) {
        SessionConfigRecord got = KelClient::getQUILSessionConfig(c.id);
        EXPECT_EQ(got.up_buffers, c.up) << c.id;
        EXPECT_EQ(got.down_buffers, c.down) << c.id;
        EXPECT_EQ(got.capabilities, c.caps) << c.id;
    }
    // The log shows the first 8001 line as it was read, although a later line replaced its values.
    EXPECT_TRUE(trace.contains("session 8001, up a, down 1f, cap 0102ff\n"));
}

TEST_F(NetConfigTest, RunTimeTraceOptions) {
    {
        TraceCapture trace;
        // Unlike at start-up, a missing file here is just logged: the server is already running
        // and keeps its present settings.
        main()->resetRunTimeParameter();
        EXPECT_TRUE(trace.contains("HsMain::resetRunTimeParameter(), can not open cfg file\n"));
        // A FIFO is refused at once instead of holding the signal's work.
        ASSERT_EQ(mkfifo(config().c_str(), 0640), 0);
        trace.clear();
        main()->resetRunTimeParameter();
        EXPECT_TRUE(trace.contains("HsMain::resetRunTimeParameter(), can not open cfg file\n"));
        unlink(config().c_str());
    }
    writeFile(config(),
              "VEV -trace=ffffffff -trace_detail=3 -nologging -trace_entries=1234 -nocrypt -mtms=X -nowriteconfig\n"
              "KEL 10.0.0.5 -trace=7\n");
    // At run time only trace and logging options take effect. The flags and the MTMS on the VEV
    // line are passed over, and the KEL line neither makes a record nor changes the trace level
    // with its -trace=7.
    main()->resetRunTimeParameter();
    EXPECT_EQ(hs_util_trace_level, 0xFFFFFFFFu);
    EXPECT_EQ(hs_util_trace_detail, 3u);
    // One option sets both detail variables, so they must be checked together.
    EXPECT_EQ(s_TraceDtl, 3);
    EXPECT_FALSE(hs_util_logging);
    EXPECT_EQ(trace_max_entries, 1234);
    EXPECT_FALSE(main()->isNoCrypt());
    EXPECT_FALSE(main()->isConfigWriteDisabled());
    EXPECT_FALSE(HsMain::s_kvo_mtms_is_overridden);
    EXPECT_TRUE(HsMain::s_kelConnectList.empty());

    // The call leaves the file readable by its owner alone, as the last check shows (0400). An
    // ordinary user needs write permission back before changing the file.
    chmod(config().c_str(), 0600);
    writeFile(config(), "VEV -trace=5\n");
    main()->resetRunTimeParameter();
    EXPECT_EQ(hs_util_trace_level, 5u);
    // Options that are absent from the new file keep the values of the previous reading instead of
    // falling back to defaults.
    EXPECT_EQ(hs_util_trace_detail, 3u);
    EXPECT_EQ(trace_max_entries, 1234);
    struct stat st;
    ASSERT_EQ(stat(config().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0400u);
}

// An address word that yields address 0 would make the record connect to the
// console itself, and the rewrite would drop it: the word is skipped, and a
// line left without an address makes no record.
TEST_F(NetConfigTest, AddressWordsOfZeroAreSkipped) {
    struct Case {
        const char* line;
        size_t kel_records, rlq_records;
        const char* written;  // the rewritten device line ("": none)
    };
    // Covers different spellings of zero, in first and last place. The last two lines show that a
    // good address beside a zero word still makes its record.
    const Case cases[] = {
        {"KEL 0 -port=30001", 0, 0, ""},
        {"KEL 0.0.0.0", 0, 0, ""},
        {"KEL 00", 0, 0, ""},
        {"RLQ 0", 0, 0, ""},
        {"RLD 0.0.0.0 -port=30002", 0, 0, ""},
        {"KEL 0 10.0.0.5 -port=30001", 1, 0, "KEL 10.0.0.5  -"},
        {"RLQ 10.0.0.9 0", 0, 1, "RLQ 10.0.0.9  -"},
    };
    // The words are resolved as host names are, so only inside a private network.
    int status = runInPrivateNetwork([&] {
        int index = 0;
        for (const Case& c : cases) {
            // The status combines case and reason: case 6 failing at the rewritten line gives 60 +
            // 5 = 65. Seven cases stay below 80, which fits an exit status.
            int fail = 10 * ++index;
            HsMain::resetForTest();
            TraceCapture trace;
            try {
                startUp(std::string(c.line) + "\n");
            } catch (IoException&) {
                return fail + 1;
            }
            if (!trace.contains("address word (0")) return fail + 2;
            if (HsMain::s_kelConnectList.size() != c.kel_records || HsMain::s_rlqConnectList.size() != c.rlq_records)
                return fail + 3;
            std::vector<std::string> lines = fileLines(config());
            if (c.kel_records + c.rlq_records == 0) {
                if (!trace.contains("line without an address skipped\n") || lines.size() != 1) return fail + 4;
                continue;
            }
            // Compares the beginning of the line only. The two blanks and the dash after the
            // address show that no zero address was written behind it.
            if (lines.size() != 2 || lines[1].compare(0, strlen(c.written), c.written) != 0) return fail + 5;
            const IpRecord& ips = c.kel_records ? HsMain::s_kelConnectList.front()->ip_record
                                                : HsMain::s_rlqConnectList.front()->ip_record;
            if (ips.getCurrentIp() == 0) return fail + 6;
            // The rewritten file must give the same single record again, which is what a stored
            // zero address would spoil.
            restart();
            if (HsMain::s_kelConnectList.size() + HsMain::s_rlqConnectList.size() != 1) return fail + 7;
        }
        return 0;
    });
    SKIP_WITHOUT_PRIVATE_NETWORK(status);
    EXPECT_EQ(status, 0) << "case " << status / 10 << ": 1 start-up stopped, 2 no warning for the word, "
                         << "3 records, 4 no warning for the line, 5 rewritten line, 6 no address, 7 read back";
}

// A value that does not fit its field would be stored as one number, written
// as another and read back as a third: it is refused and the default kept.
TEST_F(NetConfigTest, OptionValuesOutOfRangeKeepTheDefault) {
    // The fields after refused are the values expected in the record. msgtimeout and pollfreq are
    // in hundredths there but in seconds in the option, so the default 6000 stands for 60 seconds.
    struct Case {
        const char* option;
        bool refused;
        uint32_t port, stream, msgtimeout, pollfreq, connect;
    };
    // Values sit on both sides of each limit. 21474836 seconds are 2147483600 hundredths and still
    // fit a signed 32-bit number, while 21474837 would give 2147483700 and do not. 4294967296 is 2
    // to the power 32 and would turn into 0 if cut to 32 bits. Zero is refused for -port, but is a
    // valid choice for -ttyport and -pollfreq.
    const Case cases[] = {
        {"-port=-30000", true, 30000, 30001, 6000, 24000, 600},
        {"-port=0", true, 30000, 30001, 6000, 24000, 600},
        {"-port=65536", true, 30000, 30001, 6000, 24000, 600},
        {"-port=4294967296", true, 30000, 30001, 6000, 24000, 600},
        {"-port=65535", false, 65535, 30001, 6000, 24000, 600},
        {"-ttyport=70000", true, 30000, 30001, 6000, 24000, 600},
        {"-ttyport=-1", true, 30000, 30001, 6000, 24000, 600},
        {"-ttyport=0", false, 30000, 0, 6000, 24000, 600},
        {"-ttyport=65535", false, 30000, 65535, 6000, 24000, 600},
        {"-msgtimeout=2147483648", true, 30000, 30001, 6000, 24000, 600},
        {"-msgtimeout=21474837", true, 30000, 30001, 6000, 24000, 600},
        {"-msgtimeout=-1", true, 30000, 30001, 6000, 24000, 600},
        {"-msgtimeout=21474836", false, 30000, 30001, 2147483600u, 24000, 600},
        {"-pollfreq=3000000000", true, 30000, 30001, 6000, 24000, 600},
        {"-pollfreq=0", false, 30000, 30001, 6000, 0, 600},
        {"-connecttimeout=-5", true, 30000, 30001, 6000, 24000, 600},
        {"-connecttimeout=99999999", true, 30000, 30001, 6000, 24000, 600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        HsMain::resetForTest();
        TraceCapture trace;
        startUp(std::string("KEL 10.0.0.5 ") + c.option + "\n");
        // Checked in both directions, so an accepted value that still caused the warning fails as
        // well.
        EXPECT_EQ(trace.contains(std::string("WARNING: Value of parm ") + c.option + " out of range, default kept\n"),
                  c.refused);
        // The first pass sees the record as parsed; the restart at the end of the loop then loads
        // the rewritten file for the second pass.
        for (int pass = 0; pass < 2; ++pass) {
            SCOPED_TRACE(pass == 0 ? "as read" : "read back after the rewrite");
            ASSERT_EQ(HsMain::s_kelConnectList.size(), 1u);
            const KelConnectionRecord* k = HsMain::s_kelConnectList.front();
            EXPECT_EQ(k->port_number, c.port);
            EXPECT_EQ(k->stream_port_number, c.stream);
            EXPECT_EQ(k->message_timeout, c.msgtimeout);
            EXPECT_EQ(k->polling_frequency, c.pollfreq);
            EXPECT_EQ(k->connection_timeout_seconds, c.connect);
            restart();
        }
    }
    // The poll re-arm of the largest times is worked out in 64 bits.
    EXPECT_EQ(timerLength(0LL - 2147483600LL), -2147483600);
    // Twice the largest time is 4294967200, which exceeds 32 signed bits and is held at the
    // maximum instead of wrapping to a negative length. The negative value before it fits and
    // passes unchanged.
    EXPECT_EQ(timerLength(2LL * 2147483600LL), INT32_MAX);
    EXPECT_EQ(timerLength(18000), 18000);
}

// Under "-nocrypt" a clear password is kept only when the rewrite can carry
// it unchanged: every byte within 0x21..0x7E.
// Texts that the writer could not write back (a console MTMS, a device's MTMS,
// a token this build cannot read) are refused as they are read, so a rewrite
// changes nothing. Found by fuzzing the readers with the rewrite property.
TEST_F(NetConfigTest, UnwritableTextsAreRefusedAsRead) {
    struct Case {
        std::string config;
        std::string console_mtms, device_mtms, unreadable_token;
        const char* refused;  // the option named in the warning, or ""
    };
    // The first case is fully writable and must be kept, unreadable token included. The literal
    // after \x01 is split because the hex escape would otherwise swallow the letters that follow,
    // and the zero byte is added as a character because a C string would end there.
    const Case cases[] = {
        {"VEV -mtms=9999-XY1*ABC1234\nKEL 10.0.0.5 -mtms=9119-MME -authtok=00ABCD\n", "9999-XY1*ABC1234", "9119-MME",
         "00ABCD", ""},
        {"VEV -mtms=9999-XY1\x01" "ABC1234\nKEL 10.0.0.5\n", "", "", "", "-mtms="},
        {"KEL 10.0.0.5 -mtms=9119\x7F" "MME\n", "", "", "", "-mtms="},
        {std::string("KEL 10.0.0.5 -authtok=00AB") + '\0' + "CD\n", "", "", "", "-authtok="},
        {"KEL 10.0.0.5 -authtok=00\xC3\xA4\n", "", "", "", "-authtok="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.config));
        HsMain::resetForTest();
        HsMain::setKvoMTMS("");
        TraceCapture trace;
        startUp(c.config);
        const std::string warning =
            std::string("WARNING: KZTVHSMF: value of ") + c.refused + " refused: a byte outside 0x21..0x7E, default kept";
        EXPECT_EQ(trace.contains(warning), c.refused[0] != '\0');
        std::string written = readFile(config());
        for (int start = 0; start < 2; ++start) {
            SCOPED_TRACE(start == 0 ? "as read" : "read back");
            ASSERT_EQ(HsMain::s_kelConnectList.size(), 1u);
            const KelConnectionRecord* r = HsMain::s_kelConnectList.front();
            EXPECT_EQ(std::string(HsMain::getKvoMTMS()), c.console_mtms);
            EXPECT_EQ(r->mtms, c.device_mtms);
            EXPECT_EQ(r->unreadable_authtok, c.unreadable_token);
            // The console MTMS is emptied by hand, so that the value seen in the next pass can
            // only come from the file.
            HsMain::resetForTest();
            HsMain::setKvoMTMS("");
            main()->parseKvoNetConfig();
        }
        main()->writeKvoNetConfig();
        // Reading and writing once more must give the same bytes; the first rewrite has already
        // settled the file.
        EXPECT_EQ(readFile(config()), written) << "a rewrite changed the file";
    }
}

TEST_F(NetConfigTest, ClearPasswordsTheRewriteCannotKeepAreRefused) {
    const std::string bytes = "refused: a byte outside 0x21..0x7E\n";
    const std::string length = "refused: longer than 63 bytes\n";
    struct Case {
        std::string password;
        std::string refusal;  // empty: kept
    };
    // Control bytes, delete and bytes above 0x7E are refused, as is anything longer than 63 bytes.
    // The password with a zero byte needs its length given, or it would end after "pa".
    const Case cases[] = {
        {"passw0rd", ""},
        {std::string("pa\0ss", 5), bytes},
        {"pa\x01ss", bytes},
        {"pa\x7Fss", bytes},
        {"p\xC3\xA4ss", bytes},
        // A token holds 63 bytes and the end mark.
        {std::string(63, 'x'), ""},
        {std::string(64, 'x'), length},
        {std::string(300, 'x'), length},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.password));
        const bool kept = c.refusal.empty();
        HsMain::resetForTest();
        TraceCapture trace;
        startUp("VEV -nocrypt\nKEL 10.0.0.5 -authtok=" + c.password + "\n");
        ASSERT_EQ(HsMain::s_kelConnectList.size(), 1u);
        // A refused password leaves the field empty; it is neither cut short nor cleaned of the
        // bad byte.
        EXPECT_EQ(HsMain::s_kelConnectList.front()->authtok, kept ? c.password : "");
        EXPECT_EQ(trace.contains("WARNING: KZTVHSMF: clear password of 10.0.0.5 refused:"), !kept);
        if (!kept) {
            EXPECT_TRUE(trace.contains("WARNING: KZTVHSMF: clear password of 10.0.0.5 " + c.refusal));
        }
        // Tokens begin with 00 and none of these passwords does, so the search finds a token
        // exactly when the password was kept.
        EXPECT_EQ(readFile(config()).find(" -authtok=00") != std::string::npos, kept);
        restart();
        // The second reading decodes the token, which shows that even a password of 63 bytes comes
        // back whole.
        EXPECT_EQ(HsMain::s_kelConnectList.front()->authtok, kept ? c.password : "");
    }
}
