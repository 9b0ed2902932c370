// Automatic discovery against scripted devices on 127.0.0.x port 30000, in a
// network namespace of the test process's own: the lease list, the probe's
// bytes, the answers that make records and those that do not, merges of a
// second address, the 60 s pass on the fake clock and "no_auto".
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>

#include "CaseName.h"
#include "E2eHarness.h"
#include "FakeClock.h"
#include "FakeProbeTarget.h"
#include "FakeServiceProcessor.h"
#include "HsMain.h"
#include "HsSettings.h"
#include "KelConnectionRecord.h"
#include "PrivateNetwork.h"
#include "RecordingClient.h"
#include "RlqConnectionRecord.h"
#include "TraceCapture.h"
#include "hs_signals.h"
#include "hs_util.h"

namespace {

std::string lease(const std::string& address) {
    return "lease \"00:11:22:33:44:55\" \"" + address + "\" \"host\"\n";
}

uint32_t host(const char* dotted) {
    uint32_t net = 0;
    inet_pton(AF_INET, dotted, &net);
    return ntohl(net);
}

// The settings, the discovery flag and the record lists belong to the process, not to the fixture,
// so a value left behind would reach the next test. That is why SetUp and TearDown both reset
// them.
class DiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PRIVATE_LOOPBACK();
        resetLinkWorld();
        clock_.reset(new FakeClock(1000));
        hsTestSettings().data_dir = dir_.path();
        hsTestSettings().lease_file = dir_.file("db_file.cr");
        hsTestSettings().hs_port = 0;
        hsTestSettings().peer_port = 0;
        hsTestSettings().firmware_memory_path = dir_.file("no-firmware");
        HsMain::set_auto_discovery(true);
        main_ = HsMain::getInstance();
        main_->getIoWatch().setTimeout(5);
        main_->getClientManager().setVEVMode(STANDALONE_MODE);
        HsMain::setDeviceLinkFactory(&no_links_);
    }
    void TearDown() override {
        resetLinkWorld();
        HsMain::set_auto_discovery(true);
        hsTestSettings() = HsSettings();
    }
    // Replaces the whole file, so a second call in a test drops the earlier addresses from the
    // list.
    void leases(const std::string& text) { writeFile(hsTestSettings().lease_file, text); }
    size_t kels() const { return HsMain::s_kelConnectList.size(); }
    size_t rlqs() const { return HsMain::s_rlqConnectList.size(); }

    TempDir dir_;
    std::unique_ptr<FakeClock> clock_;
    NoDeviceLinks no_links_;
    HsMain* main_ = nullptr;
};

TEST(LeaseList, SecondQuotedFieldsSortedOnce) {
    std::istringstream in(
        "lease \"a\" \"127.0.0.9\" \"x\"\n"
        "lease \"b\" \"127.0.0.10\"\n"
        "lease \"a\" \"127.0.0.9\" \"again\"\n"
        "three \"quotes\" \"only\n"
        "empty \"field\" \"\" \"x\"\n"
        "none at all\n"
        "lease \"c\" \"bogus\"\n"
        "lease \"d\" \"0.0.0.0\"\n"
        "lease \"e\" \"127.0.0.9\"");  // the last line has no newline
    std::vector<std::string> want = {"0.0.0.0", "127.0.0.10", "127.0.0.9", "bogus"};
    EXPECT_EQ(HsMain::readLeaseList(in), want);
}

TEST_F(DiscoveryTest, ProbeBytesAndTheRecordOfAServiceProcessor) {
    for (uint32_t mode : {STANDALONE_MODE, CLUSTER_MODE}) {
        SCOPED_TRACE(mode == CLUSTER_MODE ? "cluster" : "standalone");
        // The second round must start from no records and the initial vport count, so the link
        // world is reset and the instance, mode and factory that SetUp prepared are set up again.
        resetLinkWorld();
        main_ = HsMain::getInstance();
        main_->getClientManager().setVEVMode(mode);
        HsMain::setDeviceLinkFactory(&no_links_);
        FakeProbeTarget sp(2, ProbeAnswer{ProbeAnswer::ServiceProcessor, 'B', "9119-MME", "10ABCDE"});
        leases(lease("127.0.0.2"));
        // The two readings bracket the pass, so the time the password was stored can be checked
        // without knowing it exactly.
        uint64_t before = getMilliSecSinceEpoch();
        TraceCapture trace;
        main_->auto_discover();
        uint64_t after = getMilliSecSinceEpoch();

        std::vector<Bytes> got = sp.requests();
        ASSERT_EQ(got.size(), 1u);
        const Bytes probe = {0x57, 0x4D, 0x01, 0x08, 0x42, 0x42, 0x42, 0x42, 0x00, 0x07, 0x00, 0x02, 0x00, 0x00,
                             0x00, 0x00, 0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0x03, 0x4B, 0x56, 0x4F, 0x20,
                             0x00, 0x0A, 0x4B, 0x56, 0x4F, 0x20, 0x70, 0x72, 0x6F, 0x62, 0x65, 0x00, 0x00, 0x02,
                             0x00, 0x10};
        EXPECT_EQ(got[0], probe);

        ASSERT_EQ(kels(), 1u);
        EXPECT_EQ(rlqs(), 0u);
        KelConnectionRecord* r = HsMain::s_kelConnectList.front();
        uint32_t base = main_->getGlobalConfig().getGlobalVport();
        // Vports are counted from the global base. A service processor takes two, 3 for itself and
        // 4 for its stream, which leaves the maximum at 5; before the first record it is 3.
        EXPECT_EQ(r->vport, base + 3);
        EXPECT_EQ(r->stream_vport, base + 4);
        EXPECT_EQ(main_->getMaximumVport(), 5);
        EXPECT_EQ(r->stream_port_number, 30001);
        EXPECT_EQ(r->connection_type, ZK_JNX_KEL);
        EXPECT_EQ(r->management_type, LPAR_MANAGEMENT);
        EXPECT_EQ(r->mtms, "9119-MME*10ABCDE");
        EXPECT_EQ(r->slot, 'B');
        EXPECT_EQ(r->hostname, "127.0.0.2");
        EXPECT_TRUE(r->ip_record.isExist(host("127.0.0.2")));
        EXPECT_EQ(r->authtok, main_->getClientManager().getDefaultLocalPWD());
        EXPECT_FALSE(r->authtok.empty());
        EXPECT_EQ(r->pwdList[0], r->authtok);
        EXPECT_EQ(r->pwdList[1], "");
        EXPECT_GE(r->authtok_last_upd_timestamp, before);
        EXPECT_LE(r->authtok_last_upd_timestamp, after);
        EXPECT_EQ(r->client_number, 0);
        EXPECT_TRUE(r->alarm.hasTimerExpired());
        std::string text = trace.text();
        EXPECT_NE(text.find("127.0.0.2\n"), std::string::npos);
        EXPECT_NE(text.find("in query_kel_rld() for 127.0.0.2"), std::string::npos);
        // Role 66 is the decimal code of 'B', the slot the fake device answers with.
        EXPECT_NE(text.find("enc type 2, mtms 9119-MME*10ABCDE, role 66"), std::string::npos);
        // Discovery leaves the configuration file alone.
        EXPECT_FALSE(fileExists(dir_.file("KvoNetConfig")));
        EXPECT_EQ(text.find(r->authtok), std::string::npos);
    }
}

TEST_F(DiscoveryTest, OneProbePerValidLeaseInByteOrder) {
    FakeProbeTarget a(3, ProbeAnswer{ProbeAnswer::PowerController, 'A', "8205-E6B", "0611111"});
    FakeProbeTarget b(4, ProbeAnswer{ProbeAnswer::ServiceProcessor, 'A', "9119-MME", "10ABCDE"});
    leases(lease("127.0.0.4") + lease("127.0.0.3") + lease("127.0.0.3") + "three \"quotes\" \"127.0.0.4\n" +
           "empty \"x\" \"\" \"y\"\n" + lease("bogus") + lease("0.0.0.0") + lease("127.0.0.3"));
    TraceCapture trace;
    main_->auto_discover();
    EXPECT_EQ(a.requests().size(), 1u);
    EXPECT_EQ(b.requests().size(), 1u);
    std::string text = trace.text();
    size_t first = text.find("in query_kel_rld() for 127.0.0.3");
    size_t second = text.find("in query_kel_rld() for 127.0.0.4");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(first, second);
    EXPECT_NE(text.find("KZTVHSMT: <- HsMain::auto_discover bad ip bogus"), std::string::npos);
    // Address 0 parses as an address, so it passes the test that stops "bogus" and is refused one
    // step later, still before a probe.
    EXPECT_NE(text.find("KZTVHSMT: <- HsMain::add_kel_rld_connection address 0 refused"), std::string::npos);
    EXPECT_EQ(text.find("in query_kel_rld() for 0.0.0.0"), std::string::npos);

    ASSERT_EQ(rlqs(), 1u);
    RlqConnectionRecord* pc = HsMain::s_rlqConnectList.front();
    // A power controller takes a single vport: it gets 3, the service processor gets 4 and 5, so
    // the maximum ends at 6.
    EXPECT_EQ(pc->vport, 3u);
    EXPECT_EQ(pc->connection_type, ZK_RLD_KEL);
    EXPECT_EQ(pc->mtms, "8205-E6B*0611111");
    ASSERT_EQ(kels(), 1u);
    EXPECT_EQ(HsMain::s_kelConnectList.front()->vport, 4u);
    EXPECT_EQ(main_->getMaximumVport(), 6);

    // Known now: the next pass probes nobody.
    main_->auto_discover();
    EXPECT_EQ(a.requests().size(), 1u);
    EXPECT_EQ(b.requests().size(), 1u);
}

TEST_F(DiscoveryTest, KnownAddressesAreNotProbedAndAddsLookOnlyAtTheirOwnKind) {
    FakeProbeTarget sp(5, ProbeAnswer{});
    FakeProbeTarget pc(6, ProbeAnswer{ProbeAnswer::PowerController});
    KelConnectionRecord* k = new KelConnectionRecord("127.0.0.5");
    RlqConnectionRecord* q = new RlqConnectionRecord("127.0.0.6");
    HsMain::s_kelConnectList.push_back(k);
    HsMain::s_rlqConnectList.push_back(q);
    leases(lease("127.0.0.5") + lease("127.0.0.6"));
    TraceCapture trace;
    main_->auto_discover();
    EXPECT_EQ(sp.connections(), 0);
    EXPECT_EQ(pc.connections(), 0);
    // The trace prints the network-order address as a little-endian machine reads it: the bytes 7F
    // 00 00 06 become 0x600007f.
    EXPECT_NE(trace.text().find("KZTVHSMT: <- HsMain::auto_discover ip exist 0x600007f"), std::string::npos);
    EXPECT_EQ(kels(), 1u);
    EXPECT_EQ(rlqs(), 1u);

    // Agent adds name the kind: a service processor at the power controller's address is new.
    uint32_t at6 = htonl(host("127.0.0.6"));
    main_->add_kel_rld_connection(at6, "127.0.0.6", "pw", "", LPAR_MANAGEMENT, 2, "1111-222*333", 'A');
    EXPECT_EQ(kels(), 2u);
    main_->add_kel_rld_connection(at6, "127.0.0.6", "pw", "", LPAR_MANAGEMENT, 1, "1111-222*444", 'A');
    EXPECT_EQ(rlqs(), 1u);
    EXPECT_EQ(sp.connections() + pc.connections(), 0);
}

TEST_F(DiscoveryTest, NotReadyIsProbedAgainAtTheNextPassSixtySecondsLater) {
    FakeProbeTarget sp(7, ProbeAnswer{ProbeAnswer::NotReady});
    leases(lease("127.0.0.7"));
    {
        TraceCapture trace;
        main_->startPortMonitoring();
        EXPECT_NE(trace.text().find("WirlMessage.getStatus() is non zero, If the status code is 0x0001, then the "
                                    "KEL isn't ready yet"),
                  std::string::npos);
    }
    EXPECT_EQ(sp.requests().size(), 1u);
    EXPECT_EQ(kels(), 0u);
    sp.setAnswer(ProbeAnswer{});
    // 59 seconds is one short of the interval, so this check must not start a pass; one more
    // second makes it due. Each Timer is made after the clock has moved, so that it carries the
    // new time.
    clock_->advance(59);
    Timer now(0);
    main_->checkTimers(now);
    EXPECT_EQ(sp.requests().size(), 1u);
    clock_->advance(1);
    Timer later(0);
    main_->checkTimers(later);
    EXPECT_EQ(sp.requests().size(), 2u);
    EXPECT_EQ(kels(), 1u);
}

struct NoRecordCase {
    const char* name;
    ProbeAnswer::Kind kind;
    const char* trace;
};

class NoRecordTest : public DiscoveryTest, public ::testing::WithParamInterface<NoRecordCase> {};

TEST_P(NoRecordTest, AnswerMakesNoRecord) {
    FakeProbeTarget dev(8, ProbeAnswer{GetParam().kind});
    leases(lease("127.0.0.8"));
    TraceCapture trace;
    main_->auto_discover();
    EXPECT_EQ(dev.requests().size(), 1u);
    EXPECT_EQ(kels() + rlqs(), 0u);
    // A failed probe uses up no vport, so the maximum is still its starting value of 3.
    EXPECT_EQ(main_->getMaximumVport(), 3);
    EXPECT_NE(trace.text().find(GetParam().trace), std::string::npos);
}

const NoRecordCase kNoRecordCases[] = {
    {"FamilyG", ProbeAnswer::FamilyG, "error family is not F"},
    {"LengthPastTheEnd", ProbeAnswer::LengthPastEnd, "runs past the answer"},
    {"ClosedAfterTheRequest", ProbeAnswer::Close, "Send/Recv failed: "},
};

INSTANTIATE_TEST_SUITE_P(Probe, NoRecordTest, ::testing::ValuesIn(kNoRecordCases), CaseName());

TEST_F(DiscoveryTest, SilentDeviceHoldsThePassAboutOneSecond) {
    FakeProbeTarget dev(9, ProbeAnswer{ProbeAnswer::Silence});
    leases(lease("127.0.0.9"));
    // The wait happens in real time, which the fake clock does not show, so steady_clock measures
    // it. The bounds leave room for a slightly early wakeup and for a slow machine.
    auto start = std::chrono::steady_clock::now();
    main_->auto_discover();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(dev.requests().size(), 1u);
    EXPECT_GE(took.count(), 900);
    EXPECT_LT(took.count(), 2500);
    EXPECT_EQ(kels() + rlqs(), 0u);
}

// The recorded signal cannot be taken back, so the pass runs in a child; a
// timer sends it while the probe waits. The child starts no thread: the fakes'
// threads may hold an allocator lock at the fork, which a new thread would wait for.
TEST_F(DiscoveryTest, FatalSignalEndsTheProbeWaitAndThePass) {
    FakeProbeTarget silent(15, ProbeAnswer{ProbeAnswer::Silence});
    FakeProbeTarget next(16, ProbeAnswer{});
    leases(lease("127.0.0.15") + lease("127.0.0.16"));
    // Output still buffered at the fork would exist in both processes and could be printed twice.
    fflush(stdout);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child reports through its exit code and leaves with _exit, because a failed expectation
    // in it would not reach the parent's test result, and running on would execute the remaining
    // tests a second time.
    if (pid == 0) {
        installSignalHandlers();
        setMainLoopRunning(true);
        struct sigevent event = {};
        event.sigev_notify = SIGEV_SIGNAL;
        event.sigev_signo = SIGTERM;
        timer_t timer;
        // Fires once: the interval is zero and the first expiry is 200 * 1000 * 1000 ns, or 200
        // ms, away.
        struct itimerspec in_200ms = {{0, 0}, {0, 200 * 1000 * 1000}};
        if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0 || timer_settime(timer, 0, &in_200ms, nullptr) != 0)
            _exit(5);
        auto start = std::chrono::steady_clock::now();
        main_->auto_discover();
        auto took = std::chrono::steady_clock::now() - start;
        if (!hsFatalSignalPending()) _exit(2);
        // The silent device alone would hold the probe for about a second. Ending within 700 ms,
        // with the signal sent at 200 ms, shows that the signal cut the wait short.
        if (took > std::chrono::milliseconds(700)) _exit(3);
        if (kels() + rlqs() != 0) _exit(4);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2 not pending, 3 the wait went on, 4 a record, 5 no timer";
    // The fakes' threads run in the parent, as only the forking thread exists in the child, so
    // their counts are read here. The untouched second device shows that the pass stopped instead
    // of going on to the next lease.
    EXPECT_EQ(silent.requests().size(), 1u);
    EXPECT_EQ(next.connections(), 0);
}

TEST_F(DiscoveryTest, SecondAddressOfTheSameBoxJoinsItsRecord) {
    FakeProbeTarget first(10, ProbeAnswer{ProbeAnswer::ServiceProcessor, 'A', "9119-MME", "10ABCDE"});
    FakeProbeTarget second(11, ProbeAnswer{ProbeAnswer::ServiceProcessor, 'A', "9119-MME", "10ABCDE"});
    FakeProbeTarget other_slot(12, ProbeAnswer{ProbeAnswer::ServiceProcessor, 'B', "9119-MME", "10ABCDE"});
    leases(lease("127.0.0.10") + lease("127.0.0.11"));
    TraceCapture trace;
    main_->auto_discover();
    ASSERT_EQ(kels(), 1u);
    KelConnectionRecord* r = HsMain::s_kelConnectList.front();
    EXPECT_TRUE(r->ip_record.isExist(host("127.0.0.10")));
    EXPECT_TRUE(r->ip_record.isExist(host("127.0.0.11")));
    EXPECT_EQ(r->vport, 3u);
    // A merged address takes no vport of its own: the one record holds 3 and 4, so the maximum
    // stays 5. The box in the other slot later takes 5 and 6 and brings it to 7.
    EXPECT_EQ(main_->getMaximumVport(), 5);
    EXPECT_NE(trace.text().find("KZTVHSMT: <- HsMain::auto_discover find same kel"), std::string::npos);

    // The other slot of the machine is a box of its own.
    leases(lease("127.0.0.12"));
    main_->auto_discover();
    EXPECT_EQ(kels(), 2u);
    EXPECT_EQ(main_->getMaximumVport(), 7);
}

TEST_F(DiscoveryTest, DiscoveredServiceProcessorLogsIn) {
    FakeServiceProcessor sp(13, FakeServiceProcessor::Mode::Wirl, 30000);
    std::string password = main_->getClientManager().getDefaultLocalPWD();
    sp.script([&](SpScript& s) {
        s.role = 'A';
        s.auth = SpScript::Auth::RequirePassword;
        // The fake requires the default local password, the one discovery stores in the record, so
        // reaching LINE_UP shows that the stored value was used to log in.
        s.expected_password = password;
    });
    KelLinkFactory links;
    HsMain::setDeviceLinkFactory(&links);
    leases(lease("127.0.0.13"));
    main_->auto_discover();
    ASSERT_EQ(kels(), 1u);
    KelConnectionRecord* r = HsMain::s_kelConnectList.front();
    EXPECT_EQ(r->mtms, "9119-MME*10ABCDE");
    EXPECT_EQ(r->slot, 'A');
    EXPECT_TRUE(pumpUntil([&] { return r->connection_state == LINE_UP; }));
    EXPECT_EQ(sp.connections(), 2);  // the probe, then the link
    std::vector<std::string> seen = sp.passwordsSeen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), password);
}

TEST_F(DiscoveryTest, NoAutoSendsNoProbeAndNeverOpensTheLeaseFile) {
    FakeProbeTarget sp(14, ProbeAnswer{});
    leases(lease("127.0.0.14"));
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch is added after the lease file is written, so that the open done by that write is
    // not recorded. IN_NONBLOCK makes the final read fail at once when nothing was recorded, where
    // a blocking one would hang.
    ASSERT_GE(inotify_add_watch(watch, hsTestSettings().lease_file.c_str(), IN_OPEN), 0);
    HsMain::set_auto_discovery(false);
    {
        TraceCapture trace;
        main_->startPortMonitoring();
        // 60 seconds is when a repeated pass would be due, so the test covers the timer as well as
        // the start.
        clock_->advance(60);
        Timer now(0);
        main_->checkTimers(now);
    }
    char events[256];
    EXPECT_LT(read(watch, events, sizeof events), 0);  // no open recorded
    close(watch);
    EXPECT_EQ(sp.connections(), 0);
    EXPECT_EQ(kels(), 0u);
}

}  // namespace
