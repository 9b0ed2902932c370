// The real agent with a key file at its fixed path: the server receives the
// plain passwords, a value that does not decrypt is left out, and no password
// reaches the agent's log in any mode.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "AgentRun.h"
#include "StoredPassword.h"
#include "TraceCapture.h"

namespace {

// 32 bytes as 64 hex digits. The key file and the planted values must both come from this one key,
// or the agent could not decrypt them.
const std::string kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Both forms are kept because a leak into the log could show either one.
struct Planted {
    std::string plain;
    std::string stored_hex;
};

// The key written by mkkelkey into the folder bound over /etc/opt, and the
// passwords planted in the store.
class AgentPasswords : public ::testing::Test {
protected:
    // A failed ASSERT leaves only this helper; the calling test still runs on.
    void plantKey(AgentRun& run) { ASSERT_TRUE(writeKelKey(KORV_MKKELKEY, run.etcOpt(), kKeyHex)); }
    // Records each password as it is made, so that expectNoPasswordLogged later knows what to look
    // for. A password planted without this method would escape that search.
    Planted plant(const std::string& plain) {
        Planted p{plain, toHex(storedPassword(kKeyHex, plain))};
        planted.push_back(p);
        return p;
    }
    void plantInventory(AgentRun& run) {
        run.defaultInventory();
        Planted current = plant("Elem11-Current"), fresh = plant("Elem11-New-Pw!"), domain = plant("Domain-Secret-9");
        run.store.put(K_ELEMENT, 11,
                      {{"Element_Type", "KEL"}, {"Element_IP_A", "10.0.1.1"}, {"Element_IP_B", "10.0.1.2"},
                       {"Element_MTMS", "MT-11*S11"}, {"Element_Password", current.stored_hex},
                       {"Element_Change_Password", fresh.stored_hex}, {"Element_FrameRH", KorvStore::ref(K_FRAME, 1)},
                       {"Element_Slot", "A"}});
        // Cut to 20 bytes: the framing check refuses it.
        Planted cut = plant("Elem21-Cut-Value");
        // The 16 characters encrypt to one block, so the whole value has 5 header bytes and 16
        // cipher bytes. 40 hex digits keep 20 of those 21 bytes, which leaves an incomplete block.
        run.store.put(K_ELEMENT, 21,
                      {{"Element_Type", "KEL"}, {"Element_IP_A", "10.0.2.1"}, {"Element_MTMS", "MT-21*S21"},
                       {"Element_Password", cut.stored_hex.substr(0, 40)}, {"Element_FrameRH", KorvStore::ref(K_FRAME, 2)},
                       {"Element_Slot", "A"}});
        run.store.domain(1, domain.stored_hex);
    }
    // No planted password, plain or stored, in any generation of any log.
    void expectNoPasswordLogged(AgentRun& run) {
        for (const char* name : {"vessold.log", "vessold.logpvb", "vessold.logtraz"}) {
            for (const std::string& generation : {std::string(name), std::string(name) + ".old"}) {
                std::string log = readFile(run.logPath(generation));
                for (const Planted& p : planted) {
                    EXPECT_EQ(std::string::npos, log.find(p.plain)) << generation << ": " << p.plain;
                    // Skips 10 hex digits, the version byte and the four length bytes, and
                    // searches for the first cipher block. The header is left out because short
                    // values share it.
                    EXPECT_EQ(std::string::npos, log.find(p.stored_hex.substr(10, 32))) << generation;
                    // Catches a password written as unbroken lowercase hex, which the plain search
                    // would miss.
                    EXPECT_EQ(std::string::npos, log.find(toHex(p.plain))) << generation;
                }
            }
        }
    }

    std::vector<Planted> planted;
};

TEST_F(AgentPasswords, ServerReceivesPlainPasswords) {
    E2E_REQUIRE_NAMESPACES();
    AgentRun run;
    // Key and inventory are in place before the agent starts, so its very first reports can
    // already carry passwords.
    plantKey(run);
    plantInventory(run);
    run.start({"lpar"});

    std::map<std::string, AgentReport> by_brief;
    AgentReport domain;
    bool have_domain = false;
    // One domain, two managers and three elements, told apart without relying on their order. The
    // map is keyed by MTMS text, so the managers, which have none, share the empty key.
    for (int i = 0; i < 6; ++i) {
        AgentReport r = run.next();
        if (r.action() == 1) {
            domain = r;
            have_domain = true;
        } else {
            by_brief[r.mtmsText()] = r;
        }
    }
    ASSERT_TRUE(have_domain);
    // The explicit count takes in the terminating zero of the literal: 15 characters and the zero
    // make 16, the length the server is told.
    EXPECT_EQ(std::string("Domain-Secret-9", 16), domain.p1);
    EXPECT_EQ(16u, domain.currLen());
    EXPECT_EQ(0u, domain.newLen());

    // Checked first because operator[] would insert an empty report for a missing element and hide
    // the real failure.
    ASSERT_EQ(1u, by_brief.count("MT-11*S11"));
    const AgentReport& e11 = by_brief["MT-11*S11"];
    EXPECT_EQ(std::string("Elem11-Current", 15), e11.p1);
    EXPECT_EQ(std::string("Elem11-New-Pw!", 15), e11.p2);
    EXPECT_EQ(15u, e11.currLen());
    EXPECT_EQ(15u, e11.newLen());

    ASSERT_EQ(1u, by_brief.count("MT-21*S21"));
    // The element is still reported; just its password is missing.
    EXPECT_EQ(0u, by_brief["MT-21*S21"].currLen());
    EXPECT_TRUE(run.waitForLog("pw_decrypt: pexa_aes256_decrypt_message failed 7"));

    run.server.signal(SIGTERM);
    EXPECT_EQ(15, run.server.waitExit());
    // Shows that the key was read, so the failure logged above belongs to the cut value and not to
    // the key.
    EXPECT_EQ(0, run.count("get_key: sec_read_typed_key failed"));
    expectNoPasswordLogged(run);
}

TEST_F(AgentPasswords, TestModeLogsNoPassword) {
    E2E_REQUIRE_NAMESPACES();
    AgentRun run;
    plantKey(run);
    plantInventory(run);
    run.start({"test"}, false);
    EXPECT_TRUE(run.waitForLog("Find duplicate obj", 6));
    run.server.signal(SIGTERM);
    EXPECT_EQ(15, run.server.waitExit());
    // Element 11 has both passwords, so this line proves that they had reached the logging code
    // when the search for leaks is made.
    EXPECT_GE(run.count("    current password is set, new password is set"), 1);
    expectNoPasswordLogged(run);
}

TEST_F(AgentPasswords, MissingKeyFileIsLoggedAndPasswordsLeftOut) {
    E2E_REQUIRE_NAMESPACES();
    AgentRun run;
    // No plantKey call here: the stored values are sound, and the key file alone is absent.
    plantInventory(run);
    run.start({"lpar"});
    AgentReport first = run.next();
    EXPECT_EQ(1, first.action());
    // The domain does have a stored password, so a length of 0 means it was left out for want of
    // the key.
    EXPECT_EQ(0u, first.currLen());
    EXPECT_TRUE(run.waitForLog("get_key: sec_read_typed_key failed 1"));
    run.server.signal(SIGTERM);
    EXPECT_EQ(15, run.server.waitExit());
    expectNoPasswordLogged(run);
}

}  // namespace
