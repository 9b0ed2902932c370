// The password layer and the agent's key on many threads. Built twice: with
// the rest of the agent's tests, and with every object of the layer, the
// agent and the library under ThreadSanitizer (test_pexa_tsan), where a race
// on the key, its schedule or the layer's once-only registration fails the run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KorvSettings.h"
#include "StoredPassword.h"
#include "TraceCapture.h"
#include "cu.h"
#include "korv_key.h"
#include "pexa_crypto.h"
#include "sec_key.h"
#include "tr.h"

namespace {

const std::string kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string kHello = "01000000058418c49b7dfe555c5a6eb34a9416acd1";
const std::string kElement = "0100000014f0e1e3700908d5a2788b101d7cf835eddfcfdea33c70358437f8bf188243e38c";

constexpr int kThreads = 8;
constexpr uint32_t kCipherStepEntry = 174;

struct Outcome {
    int code;
    std::string plain;
    bool operator==(const Outcome& o) const { return code == o.code && plain == o.plain; }
};

// Starts kThreads threads at once on body(i) and joins them.
template <typename Body>
void runTogether(Body body) {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < kThreads) std::this_thread::yield();
            body(i);
        });
    }
    for (std::thread& t : threads) t.join();
}

class PexaThreads : public ::testing::Test {
protected:
    void SetUp() override {
        cu_clear_error_1();
        tr_test_set_level("_SEM", 2, 0);
        tr_test_clear();
        key_file = dir.file("kelkey");
        writeFile(key_file, "1 00030204 " + kKeyHex + "\n", 0600);
    }
    void TearDown() override {
        tr_test_on_record(nullptr);
        tr_test_set_level("_SEM", 2, 0);
    }

    TempDir dir;
    std::string key_file;
};

// Run as the process's first use of the layer (ctest runs each test alone):
// the eight threads race to register the trace component.
TEST_F(PexaThreads, EightThreadsDecryptingWithOneKeyGiveTheSameResults) {
    sec_key_s key{};
    ASSERT_EQ(0, sec_read_typed_key(key_file.c_str(), -1, &key));
    std::string hello = fromHex(kHello);
    struct Case {
        std::string stored;
        Outcome want;
    };
    std::vector<Case> cases = {
        {hello, {0, "hello"}},
        {fromHex(kElement), {0, "Element-Password-20!"}},
        {hello.substr(0, 20), {7, ""}},
        {fromHex("0100000020") + hello.substr(5), {7, ""}},
    };
    for (const std::string& plain : {std::string("p"), std::string(16, 'q'), std::string("a-48-byte-password-") + std::string(29, 'z')})
        cases.push_back({storedPassword(kKeyHex, plain), {0, plain}});

    constexpr int kRounds = 150;
    // Every thread starts with "hello", so its pending error is still there
    // after its first call; then each walks the cases from its own start, so
    // different inputs meet in the layer.
    auto caseOf = [&](int thread, int round) -> const Case& {
        return cases[round == 0 ? 0 : (static_cast<size_t>(thread) + static_cast<size_t>(round)) % cases.size()];
    };
    tr_test_set_level("_SEM", 2, 1);
    std::vector<std::vector<Outcome>> got(kThreads);
    std::vector<int> kept(kThreads, 0);
    runTogether([&](int i) {
        cu_set_error_1(100 + i, 0, "x.cat", 1, 1, "pending %d", i);
        for (int round = 0; round < kRounds; ++round) {
            const Case& c = caseOf(i, round);
            sec_buffer_s in{static_cast<uint32_t>(c.stored.size()),
                            reinterpret_cast<unsigned char*>(const_cast<char*>(c.stored.data()))};
            sec_buffer_s out{0, nullptr};
            int rc = pexa_aes256_decrypt_message(&key, &in, &out);
            got[i].push_back({rc, std::string(reinterpret_cast<char*>(out.value), out.length)});
            sec_release_buffer(&out);
            if (round == 0) {
                cu_error_t* err = nullptr;
                kept[i] = cu_get_error_1(&err) == 0 && err != nullptr && err->cu_error_id == 100 + i &&
                          err->cu_msg_default != nullptr && err->cu_msg_default == "pending " + std::to_string(i);
                if (err != nullptr) cu_rel_error_1(err);
                cu_clear_error_1();
            }
        }
    });
    sec_release_typed_key(&key);

    EXPECT_EQ(1, tr_test_registrations("_SEM"));
    EXPECT_EQ((std::vector<std::pair<std::string, int>>{{"Errors", 0}, {"Info", 1}, {"API", 2}, {"Perf", 3}, {"Cipher", 4}}),
              tr_test_categories("_SEM"));
    std::map<uint32_t, int> points;
    for (const tr_record_t& r : tr_test_records()) ++points[r.id];
    int wrong = 0;
    int decrypted = 0;
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_TRUE(kept[i]) << "thread " << i << " lost its pending error";
        ASSERT_EQ(static_cast<size_t>(kRounds), got[i].size());
        for (int round = 0; round < kRounds; ++round) {
            const Case& c = caseOf(i, round);
            if (c.want.code == 0) ++decrypted;
            if (!(got[i][round] == c.want) && wrong++ == 0)
                ADD_FAILURE() << "thread " << i << " round " << round << ": " << got[i][round].code << " \""
                              << got[i][round].plain << "\", not " << c.want.code << " \"" << c.want.plain << "\"";
        }
    }
    EXPECT_EQ(0, wrong);
    // Every call traced its entry and exit, and the cipher step only where it decrypted.
    const int calls = kThreads * kRounds;
    EXPECT_EQ((std::map<uint32_t, int>{{243, calls}, {246, calls}, {277, calls}, {280, calls},
                                       {174, decrypted}, {177, decrypted}}),
              points);
}

// A decryption is held inside the cipher step until the test lets it go.
struct Hold {
    std::mutex lock;
    std::condition_variable changed;
    bool armed = false;
    bool held = false;
    bool released = false;
};
Hold g_hold;

void holdAtCipherStep(uint32_t id) {
    if (id != kCipherStepEntry) return;
    std::unique_lock<std::mutex> lk(g_hold.lock);
    if (!g_hold.armed) return;
    g_hold.armed = false;
    g_hold.held = true;
    g_hold.changed.notify_all();
    g_hold.changed.wait(lk, [] { return g_hold.released; });
}

class KeyThreads : public PexaThreads {
protected:
    void SetUp() override {
        PexaThreads::SetUp();
        korvTestSettings().key_file = key_file;
        get_key();
    }
    void TearDown() override {
        free_key();
        PexaThreads::TearDown();
    }
    static Outcome decrypt(const std::string& stored) {
        char text[KORV_PASSWORD_MAX];
        uint32_t length = 0;
        int rc = pw_decrypt(text, &length, reinterpret_cast<const unsigned char*>(stored.data()),
                            static_cast<uint32_t>(stored.size()));
        return {rc, rc == 0 ? std::string(text, length) : std::string()};
    }
};

TEST_F(KeyThreads, FreeKeyWaitsForTheDecryptionInProgress) {
    std::string stored = fromHex(kElement);
    tr_test_set_level("_SEM", 2, 1);
    {
        std::lock_guard<std::mutex> lk(g_hold.lock);
        g_hold.armed = true;
        g_hold.held = g_hold.released = false;
    }
    tr_test_on_record(holdAtCipherStep);

    Outcome held{-1, ""};
    std::thread decrypting([&] { held = decrypt(stored); });
    {
        std::unique_lock<std::mutex> lk(g_hold.lock);
        ASSERT_TRUE(g_hold.changed.wait_for(lk, std::chrono::seconds(30), [] { return g_hold.held; }));
    }
    std::atomic<bool> freed{false};
    std::thread freeing([&] {
        free_key();
        freed = true;
    });
    // A free_key that did not wait would be back long before this.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(freed.load());
    {
        std::lock_guard<std::mutex> lk(g_hold.lock);
        g_hold.released = true;
        g_hold.changed.notify_all();
    }
    decrypting.join();
    freeing.join();
    EXPECT_TRUE(freed.load());
    EXPECT_EQ((Outcome{0, "Element-Password-20!"}), held);
    // The key is gone now: the layer refuses the empty record.
    EXPECT_EQ(4, decrypt(stored).code);
}

TEST_F(KeyThreads, EightThreadsShareTheKeyUntilFreeKey) {
    std::vector<std::string> stored;
    std::vector<std::string> plain;
    for (int i = 0; i < kThreads; ++i) {
        plain.push_back("password-" + std::to_string(i) + std::string(static_cast<size_t>(i) * 5, 'q'));
        stored.push_back(storedPassword(kKeyHex, plain.back()));
    }
    std::atomic<int> wrong{0};
    std::atomic<int> warmed{0};
    std::atomic<bool> freed{false};
    std::thread freeing([&] {
        while (warmed.load() < kThreads) std::this_thread::yield();
        free_key();
        freed = true;
    });
    runTogether([&](int i) {
        for (int round = 0; round < 300; ++round) {
            bool after = freed.load();
            Outcome o = decrypt(stored[i]);
            // Before free_key every answer is right; after it the key is gone.
            if (o.code == 0 ? o.plain != plain[i] || after : o.code != 4) ++wrong;
            if (round == 100) ++warmed;
        }
    });
    freeing.join();
    EXPECT_EQ(0, wrong.load());
}

}  // namespace
