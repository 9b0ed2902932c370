// The main object's side of the peer links: the peer lists, the own address
// and the local versions.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sched.h>
#include <unistd.h>

#include "HsMain.h"
#include "HsSettings.h"
#include "PrivateNetwork.h"
#include "RecordingClient.h"
#include "TraceCapture.h"

namespace {

const uint32_t k10_0_0_5 = 0x0A000005;
const uint32_t k10_0_1_5 = 0x0A000105;
const uint32_t k10_0_0_7 = 0x0A000007;

// The example of the peer-list format: a comment, a peer with two addresses,
// an empty line, and a line whose third word is not an address.
const char* kExample = "# consoles of the domain\n10.0.0.5 10.0.1.5\n\n10.0.0.7 bogus 10.0.1.7\n";

// Gives each test an empty link world and a data directory of its own, where the peer lists and
// version files are looked for. TearDown resets the link world before it restores the settings, so
// the reset still runs with the temporary paths.
class PeerLists : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = hsSettings();
        resetLinkWorld();
        hsTestSettings().data_dir = dir_.path();
        // The setting is a command line with an argument, not just a path. The script is not
        // created here; a test that wants a version writes plw itself.
        hsTestSettings().console_version_command = dir_.file("plw") + " version";
        main_ = HsMain::getInstance();
    }
    void TearDown() override {
        resetLinkWorld();
        hsTestSettings() = saved_;
    }
    void setMode(uint32_t mode) { main_->getClientManager().setVEVMode(mode); }
    std::vector<uint32_t> configured() {
        std::vector<uint32_t> out;
        for (const auto& r : main_->getConfigPeerList()) out.push_back(r.ip_address);
        return out;
    }

    TempDir dir_;
    HsMain* main_ = nullptr;

private:
    HsSettings saved_;
};

TEST_F(PeerLists, ExampleGivesTwoRecords) {
    std::istringstream in(kExample);
    GlobalConfig::PeerList list;
    TraceCapture capture;
    HsMain::readPeerList(in, HsMain::RE_NET_CONFIG, list);
    // Has to end the test on a mismatch, since front() and back() need a list that is not empty.
    ASSERT_EQ(list.size(), 2u);
    const auto& first = list.front();
    EXPECT_EQ(first.ip_address, k10_0_1_5);
    EXPECT_EQ(first.string_address, "10.0.1.5");
    EXPECT_TRUE(first.peer_ip_record.isExist(k10_0_0_5));
    EXPECT_TRUE(first.peer_ip_record.isExist(k10_0_1_5));
    EXPECT_EQ(first.peer_type, "KVO");
    EXPECT_EQ(first.kvo_version, "KVO v3");
    EXPECT_EQ(first.udr_version, "N/A");
    EXPECT_EQ(first.traz_version, "N/A");
    const auto& second = list.back();
    EXPECT_EQ(second.ip_address, k10_0_0_7);
    EXPECT_EQ(second.peer_ip_record.getMaxIps(), 1);
    EXPECT_TRUE(capture.contains("KZTVHSMF: bogus is not a valid peer ip_address"));
    EXPECT_TRUE(capture.contains("reading peer config file 10.0.0.5 10.0.1.5\n"));
}

TEST_F(PeerLists, LineRules) {
    struct Case {
        const char* name;
        const char* text;
        std::vector<uint32_t> want;
    };
    // A hash drops the whole line, even after a good address or joined to one. Conversion refuses
    // leading zeros and addresses with fewer than four parts, so the three lines of the strict
    // case give no record at all.
    const Case cases[] = {
        {"hash after an address drops the line", "10.0.0.5 # old console\n10.0.0.7\n", {k10_0_0_7}},
        {"hash anywhere", "10.0.0.5#\n", {}},
        {"a third address is ignored", "10.0.0.5 10.0.1.5 10.0.2.5\n", {k10_0_1_5}},
        {"strict conversion", "10.0.0.05\n010.0.0.5\n10.0.0\n", {}},
        {"last line without newline", "10.0.0.7", {k10_0_0_7}},
        {"blank and tabs", " \t\n\t10.0.0.5\t\n", {k10_0_0_5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream in(c.text);
        GlobalConfig::PeerList list;
        HsMain::readPeerList(in, HsMain::RE_NET_CONFIG, list);
        std::vector<uint32_t> got;
        for (const auto& r : list) got.push_back(r.ip_address);
        EXPECT_EQ(got, c.want);
    }
}

TEST_F(PeerLists, WhichFilesAreReadInWhichMode) {
    struct Case {
        const char* name;
        uint32_t mode;
        bool renet;
        bool qrv;
        std::vector<uint32_t> want;
        const char* last_type;
    };
    const Case cases[] = {
        {"cluster: ReNetConfig only", CLUSTER_MODE, true, true, {k10_0_1_5, k10_0_0_7}, "KVO"},
        {"standalone: QrvNetConfig appended", STANDALONE_MODE, true, true, {k10_0_1_5, k10_0_0_7, 0x0A090909}, "QRV"},
        {"standalone without ReNetConfig: QrvNetConfig alone", STANDALONE_MODE, false, true, {0x0A090909}, "QRV"},
        {"cluster without ReNetConfig: nothing", CLUSTER_MODE, false, true, {}, ""},
        {"standalone without QrvNetConfig", STANDALONE_MODE, true, false, {k10_0_1_5, k10_0_0_7}, "KVO"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(dir_.file("ReNetConfig").c_str());
        unlink(dir_.file("QrvNetConfig").c_str());
        // Both files are written readable for others, so the 0600 found at the end can come only
        // from the parse.
        if (c.renet) writeFile(dir_.file("ReNetConfig"), kExample, 0644);
        if (c.qrv) writeFile(dir_.file("QrvNetConfig"), "10.9.9.9\n", 0644);
        // The list belongs to the shared instance and would still hold the peers of the case
        // before.
        main_->getConfigPeerList().clear();
        setMode(c.mode);
        TraceCapture capture;
        main_->parseGlobalKvoNetConfig();
        EXPECT_EQ(configured(), c.want);
        if (!c.want.empty()) {
            const auto& last = main_->getConfigPeerList().back();
            EXPECT_EQ(last.peer_type, c.last_type);
            if (std::string(c.last_type) == "QRV") {
                EXPECT_EQ(last.kvo_version, "QRV");
                EXPECT_EQ(last.udr_version, "QRV");
                EXPECT_EQ(last.traz_version, "QRV");
            }
        }
        if (c.mode == STANDALONE_MODE && c.renet && !c.qrv) {
            EXPECT_TRUE(capture.contains("fail bit is set\n"));
            EXPECT_TRUE(capture.contains("failed when reading the qrv net config file\n"));
        }
        // Both files are kept private once read, present or not yet.
        struct stat st;
        if (stat(dir_.file("ReNetConfig").c_str(), &st) == 0) {
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
        // In cluster mode QrvNetConfig is not read, so its mode is checked for standalone cases
        // only.
        if (c.mode == STANDALONE_MODE && stat(dir_.file("QrvNetConfig").c_str(), &st) == 0) {
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
    }
}

// The second file yields no address, and then the peer from the first parse stays and the
// own-address lookup is not even begun. The expected vport base is the unset address 0xFFFFFFFF
// shifted left by 14 bits, which leaves 0xFFFFC000 in 32 bits.
TEST_F(PeerLists, NoAddressChangesNothingAndSkipsTheOwnAddress) {
    setMode(CLUSTER_MODE);
    writeFile(dir_.file("ReNetConfig"), "10.0.0.5\n", 0644);
    main_->parseGlobalKvoNetConfig();
    ASSERT_EQ(main_->getGlobalConfig().getGlobalList().size(), 1u);
    writeFile(dir_.file("ReNetConfig"), "# nobody\nbogus\n\n", 0644);
    // Opened after the first parse, because that one has an address and may trace the lookup.
    TraceCapture capture;
    main_->parseGlobalKvoNetConfig();
    EXPECT_EQ(main_->getGlobalConfig().getGlobalList().size(), 1u);
    EXPECT_FALSE(capture.contains("In the getlocaladress function for linux"));
    EXPECT_EQ(main_->getGlobalConfig().getGlobalVport(), 0xFFFFC000u);
}

TEST(Versions, Table) {
    struct Case {
        const char* name;
        const char* text;
        bool rpm;
        const char* want;
    };
    // The package parser takes the first word and cuts it after its first dash, so "traz-2.0-7"
    // gives "2.0-7", and a word without a dash is kept whole. The console parser always builds the
    // full pattern: with nothing found, the empty parts leave "KVO v r " with its trailing blank.
    const Case cases[] = {
        {"console version", "Version: 3\nRelease: 2\nKVO Build level 0417\n", false, "KVO v3 r2 0417"},
        {"nothing printed", "", false, "KVO v r "},
        {"other lines ignored", "Name: plw\n  Version:   7  extra\nKVO Build\n", false, "KVO v7 r "},
        {"package word", "pkg-1.4.2 more words\n", true, "1.4.2"},
        {"no dash", "1.4\n", true, "1.4"},
        {"empty file", "", true, ""},
        {"only the first dash", "traz-2.0-7\n", true, "2.0-7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream in(c.text);
        EXPECT_EQ(c.rpm ? HsMain::parseRpmVersion(in) : HsMain::parseKvoVersion(in), c.want);
    }
}

TEST_F(PeerLists, VersionSources) {
    // The script prints nothing unless its first argument is "version", so a good result also
    // shows that the argument in the setting arrives.
    writeFile(dir_.file("plw"), "#!/bin/sh\n[ \"$1\" = version ] || exit 1\necho 'Version: 3'\necho 'Release: 2'\n"
                                "echo 'KVO Build level 0004'\n",
              0755);
    writeFile(dir_.file("DVH_RPM"), "pkg-1.4.4\n", 0644);
    EXPECT_EQ(main_->getKvoVersion(), "KVO v3 r2 0004");
    EXPECT_EQ(main_->getUdrVersion(), "1.4.4");
    EXPECT_EQ(main_->getTrazVersion(), "");
    unlink(dir_.file("plw").c_str());
    EXPECT_EQ(main_->getKvoVersion(), "KVO v r ");  // the shell runs, the command is missing
}

// ---------------------------------------------------------------- the own address

// Runs body in a child inside a new network namespace whose lo holds the
// given addresses besides 127.0.0.1; the child's exit status is body's.
int inOwnNetwork(const std::vector<std::string>& addresses, const std::function<int()>& body) {
    // Empties the buffer before the fork, or the child would hold a copy of unwritten text and
    // could print it again.
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // From here the child has a network of its own, and the addresses added below vanish with
        // it. Status 77 means the namespace was refused, 78 that an address could not be set up,
        // so body must not return either number for a failed check. The child leaves through
        // _exit, which keeps it out of the test runner's own shutdown.
        if (unshare(CLONE_NEWNET) != 0) _exit(77);
        std::string cmd = "ip link set lo up";
        for (const std::string& a : addresses) cmd += " && ip addr add " + a + "/32 dev lo";
        if (system(cmd.c_str()) != 0) _exit(78);
        _exit(body());
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

class OwnAddress : public PeerLists {
protected:
    void SetUp() override {
        PeerLists::SetUp();
        hsTestSettings().hs_port = 0;
        setMode(CLUSTER_MODE);
        writeFile(dir_.file("ReNetConfig"), kExample, 0644);
        writeFile(dir_.file("plw"), "#!/bin/sh\necho 'Version: 3'\necho 'Release: 2'\necho 'KVO Build level 0005'\n",
                  0755);
        writeFile(dir_.file("DVH_RPM"), "pkg-1.4.5\n", 0644);
        writeFile(dir_.file("TRAZ_RPM"), "traz-2.0.5\n", 0644);
    }
    // Assertions made in the child would not reach the parent's results, so body returns the
    // number of the failed check and legend explains it. Status 78 is handled as
    // kNoPrivateNetwork, so a machine where the addresses cannot be set up is not counted as a
    // failure.
    void expectChild(const std::vector<std::string>& addresses, const std::function<int()>& body, const char* legend) {
        int rc = inOwnNetwork(addresses, body);
        SKIP_WITHOUT_PRIVATE_NETWORK(rc == 78 ? kNoPrivateNetwork : rc);
        EXPECT_EQ(rc, 0) << legend;
    }
};

TEST_F(OwnAddress, FirstAddressOfAConsoleMakesItsRecordLocal) {
    expectChild({"10.0.0.5"}, [&] {
        main_->openHsSocket();
        main_->parseGlobalKvoNetConfig();
        GlobalConfig& config = main_->getGlobalConfig();
        if (config.getLocalIpAddress() != k10_0_1_5) return 1;
        if (main_->getConfigPeerList().front().status != GlobalConfig::LOCAL_PEER) return 2;
        if (config.getGlobalList().size() != 1 || config.getGlobalList().front().ip_address != k10_0_0_7) return 3;
        if (config.getGlobalList().front().status != GlobalConfig::WAITING_TO_CONNECT) return 4;
        // The shift drops the upper 14 bits: 0x0A000105 becomes 0x00414000.
        if (config.getGlobalVport() != (k10_0_1_5 << 14)) return 5;
        Message* q = new Message();
        q->hsGetHdrPtr()->bop = 0xABABABAB;
        q->header_len = 30;
        config.buildQueryGlobalIPResponse(q);
        // The answer is built in the same message, with the versions as NUL-terminated strings at
        // fixed offsets. They are copied out before the message is deleted.
        std::string version(reinterpret_cast<const char*>(q->payload + 29));
        std::string udr(reinterpret_cast<const char*>(q->payload + 59));
        std::string traz(reinterpret_cast<const char*>(q->payload + 71));
        delete q;
        if (version != "KVO v3 r2 0005" || udr != "1.4.5" || traz != "2.0.5") return 6;
        return 0;
    }, "1 local address, 2 record state, 3 peer list, 4 peer state, 5 vport base, 6 versions");
}

TEST_F(OwnAddress, NoMatchRemovesEveryPeer) {
    expectChild({"10.0.5.5"}, [&] {
        GlobalConfig& config = main_->getGlobalConfig();
        // Puts a peer in the global list beforehand, so that the empty list afterwards shows a
        // removal and not just that nothing was added.
        std::istringstream old("10.0.0.3\n");
        GlobalConfig::PeerList list;
        HsMain::readPeerList(old, HsMain::RE_NET_CONFIG, list);
        config.addNewPeers(list);
        main_->openHsSocket();
        TraceCapture capture;
        main_->parseGlobalKvoNetConfig();
        if (!config.getGlobalList().empty()) return 1;
        if (!main_->getConfigPeerList().empty()) return 2;
        if (config.getLocalIpAddress() != 0xFFFFFFFF) return 3;
        if (!capture.contains("KZTVHSMD: Unable to determine local peer address.")) return 4;
        return 0;
    }, "1 peers left, 2 configuration left, 3 local address, 4 trace");
}

TEST_F(OwnAddress, EightAddressesSettleNineDoNot) {
    struct Case {
        int extra;  // besides 127.0.0.1
        bool settles;
    };
    // On 64-bit Linux an interface entry takes 40 bytes. Nine addresses fill the 360 bytes named
    // in the trace and are refused although the buffer has 404; eight fill 320 and settle.
    for (const Case& c : {Case{7, true}, Case{8, false}}) {
        SCOPED_TRACE(c.extra);
        std::vector<std::string> addresses;
        for (int i = 0; i < c.extra - 1; ++i) addresses.push_back("10.0.7." + std::to_string(10 + i));
        addresses.push_back("10.0.0.5");
        expectChild(addresses, [&] {
            main_->openHsSocket();
            TraceCapture capture;
            main_->parseGlobalKvoNetConfig();
            bool failed = capture.contains("KZTVHSMD: ioctl failed, loop failed addr_buffer_len = 404, ifc_len = 360");
            uint32_t local = main_->getGlobalConfig().getLocalIpAddress();
            if (c.settles) return local == k10_0_1_5 && !failed ? 0 : 1;
            // The buffer keeps its size; nothing else changes.
            if (!failed || local != 0xFFFFFFFF) return 2;
            return main_->getAddrBufferLength() == 404 ? 0 : 3;
        }, "1 eight did not settle, 2 nine did not fail as said, 3 buffer size");
    }
}

}  // namespace
