// The password layer and the agent's decryption hooks in process: known
// answers and openssl's cipher texts, the argument, key and framing checks
// with their posted texts, the trace points per level and the typed-key
// reader. The threaded cases are in test_korv_unit_pexa_threads.cpp.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "KorvSettings.h"
#include "StoredPassword.h"
#include "TraceCapture.h"
#include "cu.h"
#include "korv_key.h"
#include "pexa_crypto.h"
#include "sec_key.h"
#include "tr.h"
#include "vorel.h"

namespace {

// 32 bytes as 64 hex digits, counting up from 00 to 1f. No byte value repeats and none is above
// 1f, which the trace test relies on when it searches records for key bytes.
const std::string kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// Stored form in hex: the byte 01, the plain length in four bytes with the high byte first, then
// whole 16-byte cipher blocks. Here 00000005 is followed by one block, so 1 + 4 + 16 = 21 bytes.
const std::string kHello = "01000000058418c49b7dfe555c5a6eb34a9416acd1";
// Plain length 0x14 = 20 needs two cipher blocks, so the value has 5 + 32 = 37 bytes.
const std::string kElement = "0100000014f0e1e3700908d5a2788b101d7cf835eddfcfdea33c70358437f8bf188243e38c";

struct Pending {
    int code;
    std::string text;
};

// Takes the calling thread's pending error as a plain value. The text is copied into a string
// before cu_rel_error_1 gives the error back, so it stays usable afterwards. With no error pending
// the result is code 0 and an empty text.
Pending pending() {
    cu_error_t* err = nullptr;
    Pending p{0, ""};
    if (cu_get_error_1(&err) == 0 && err != nullptr) {
        p.code = err->cu_error_id;
        p.text = err->cu_msg_default != nullptr ? err->cu_msg_default : "";
        cu_rel_error_1(err);
    }
    return p;
}

// Keeps the order of the records, so comparing the result checks the sequence of trace points as
// well as their presence.
std::vector<uint32_t> ids(const std::vector<tr_record_t>& records) {
    std::vector<uint32_t> out;
    for (const tr_record_t& r : records) out.push_back(r.id);
    return out;
}

// A key file in a temporary folder and the key read from it.
class Pexa : public ::testing::Test {
protected:
    // The pending error, the trace level and the collected records outlive a single test, so each
    // one starts by resetting them. Level 0 in category 2 records nothing until a test raises it.
    void SetUp() override {
        cu_clear_error_1();
        tr_test_set_level("_SEM", 2, 0);
        tr_test_clear();
    }
    void TearDown() override {
        sec_release_typed_key(&key);
        tr_test_set_level("_SEM", 2, 0);
    }
    // Each call uses the same name in the test's folder, so a path returned earlier refers to the
    // latest contents.
    std::string keyFile(const std::string& lines) {
        std::string path = dir.file("kelkey");
        writeFile(path, lines, 0600);
        return path;
    }
    // Releases the key held so far before reading into the same member; otherwise a test that
    // reads several keys would lose the earlier allocations. Version -1 asks for the highest
    // version in the file, any other value for exactly that one.
    int readKey(const std::string& lines, int version = -1) {
        sec_release_typed_key(&key);
        return sec_read_typed_key(keyFile(lines).c_str(), version, &key);
    }
    // An ASSERT leaves just the function it stands in, so a failed read here marks the test as
    // failed but the test body still runs on.
    void readAesKey(const std::string& hex = kKeyHex) { ASSERT_EQ(0, readKey("# test key\n1 00030204 " + hex + "\n")); }
    // The input buffer borrows the bytes of stored, hence the cast. It must not go to
    // sec_release_buffer, unlike the output, which the layer allocates.
    int decrypt(const std::string& stored, sec_buffer_s* out) {
        sec_buffer_s in{static_cast<uint32_t>(stored.size()),
                        reinterpret_cast<unsigned char*>(const_cast<char*>(stored.data()))};
        return pexa_aes256_decrypt_message(&key, &in, out);
    }
    // Uses EXPECT since an ASSERT cannot stand in a function that returns a value. The plain bytes
    // are copied with their length, so a NUL among them would survive, and the layer's buffer is
    // released before returning.
    std::string plainOf(const std::string& stored) {
        sec_buffer_s out{0, nullptr};
        int rc = decrypt(stored, &out);
        EXPECT_EQ(0, rc) << pending().text;
        std::string plain(reinterpret_cast<char*>(out.value), out.length);
        sec_release_buffer(&out);
        return plain;
    }

    TempDir dir;
    // Zeroed at the start, because the first readKey releases it before anything has been read.
    sec_key_s key{};
};

TEST_F(Pexa, KnownAnswersAndOpensslValuesDecrypt) {
    readAesKey();
    EXPECT_EQ("hello", plainOf(fromHex(kHello)));
    EXPECT_EQ("Element-Password-20!", plainOf(fromHex(kElement)));

    // The lengths sit around the 16-byte cipher block: just below, equal and just above it, plus
    // the extremes of one byte and three full blocks.
    for (size_t length : {1u, 15u, 16u, 17u, 48u}) {
        std::string key_hex = toHex(randomBytes(32));
        std::string password;
        for (size_t i = 0; i < length; ++i) password += static_cast<char>('!' + randomBytes(1)[0] % 90);
        readAesKey(key_hex);
        EXPECT_EQ(password, plainOf(storedPassword(key_hex, password))) << key_hex;
    }
}

TEST_F(Pexa, ArgumentsAndKeysAreChecked) {
    readAesKey();
    std::string stored = fromHex(kHello);
    unsigned char byte = 1;
    sec_buffer_s good{static_cast<uint32_t>(stored.size()), reinterpret_cast<unsigned char*>(&stored[0])};
    // This buffer and the next one each break a single rule: here the pointer is valid and the
    // length is 0, there the length is a plausible 21 and the pointer is null. A refusal can thus
    // be put down to one field.
    sec_buffer_s empty{0, &byte};
    sec_buffer_s no_value{21, nullptr};
    sec_buffer_s out{0, nullptr};
    struct Case {
        const char* name;
        const sec_key_s* key;
        const sec_buffer_s* in;
        sec_buffer_s* out;
        const char* text;
    } cases[] = {
        {"no key", nullptr, &good, &out, "Positional parameter number: 1\n"},
        {"no input", &key, nullptr, &out, "Positional parameter number: 2\n"},
        {"input of length 0", &key, &empty, &out, "Positional parameter number: 2\n"},
        {"input without value", &key, &no_value, &out, "Positional parameter number: 2\n"},
        {"no output", &key, &good, nullptr, "Positional parameter number: 3\n"},
    };
    for (const Case& c : cases) {
        // Without this, the text posted for the previous case could satisfy the checks of the
        // current one.
        cu_clear_error_1();
        EXPECT_EQ(4, pexa_aes256_decrypt_message(c.key, c.in, c.out)) << c.name;
        Pending p = pending();
        EXPECT_EQ(4, p.code) << c.name;
        // Finding the text at position 0 means the message starts with it. The number of the
        // refused parameter is checked separately below.
        EXPECT_EQ(0u, p.text.find("2650-500 libqz_pexa: Incorrect parameters provided to pexa_aes256_decrypt_message.\n"
                                  "\tPositional parameter number: "))
            << c.name << ": " << p.text;
        EXPECT_NE(std::string::npos, p.text.find(c.text)) << c.name << ": " << p.text;
    }

    // Keys made by hand around the file's valid one.
    sec_key_s unknown = key;
    // One above 0x00030204, the type the layer accepts, with everything else left valid.
    unknown.type = 0x00030205;
    // These struct copies share the value and schedule pointers of key. They must not be released
    // themselves, as TearDown already releases key.
    sec_key_s short_key = key;
    short_key.length = 16;
    sec_key_s no_schedule = key;
    no_schedule.schedule = nullptr;
    sec_key_s no_value_key = key;
    no_value_key.value = nullptr;
    for (const sec_key_s* k : {&unknown, &short_key, &no_schedule, &no_value_key}) {
        cu_clear_error_1();
        // Filled on purpose with a length of 5 and the address of a stack byte. Both must be gone
        // after the refusal, so the layer has to overwrite the output fields, and it may not free
        // the pointer it finds there.
        sec_buffer_s o{5, &byte};
        EXPECT_EQ(4, pexa_aes256_decrypt_message(k, &good, &o));
        Pending p = pending();
        EXPECT_EQ(4, p.code);
        char want[160];
        // One message covers a wrong type, a wrong length and a missing pointer. Three of the four
        // keys therefore print 0x00030204, although that type is supported.
        snprintf(want, sizeof want,
                 "2650-510 libqz_pexa: The key provided does not have a\n\tsupported type (0x%08x) or is mal-formatted.\n",
                 k->type);
        EXPECT_EQ(want, p.text);
        EXPECT_EQ(0u, o.length);
        EXPECT_EQ(nullptr, o.value);
    }

    // Valid keys of the other types never decrypt a password.
    struct TypeCase {
        const char* line;
        const char* text;
    } types[] = {
        {"1 00010202 0001020304050607\n", "supported type (0x00010202)"},
        {"1 00010101 0001020304050607\n", "supported type (0x00010101)"},
        {"1 00020203 000102030405060708090a0b0c0d0e0f1011121314151617\n", "supported type (0x00020203)"},
        {"1 00040305 3082010a02820101\n", "supported type (0x00040305)"},
        {"1 00050306 3082010a02820101\n", "supported type (0x00050306)"},
    };
    for (const TypeCase& t : types) {
        // The reader has to accept the line first; only then does the code 4 below come from the
        // type check in the decryption and not from a key that was never loaded.
        ASSERT_EQ(0, readKey(t.line)) << t.line;
        cu_clear_error_1();
        sec_buffer_s o{0, nullptr};
        EXPECT_EQ(4, decrypt(stored, &o)) << t.line;
        Pending p = pending();
        EXPECT_EQ(4, p.code);
        EXPECT_NE(std::string::npos, p.text.find(t.text)) << p.text;
        EXPECT_EQ(nullptr, o.value);
    }
}

TEST_F(Pexa, BadFramingIsRefusedBeforeDecryption) {
    readAesKey();
    std::string hello = fromHex(kHello);
    std::string first2 = hello;
    // Changes the leading byte alone, so the length of 21 and the cipher block remain valid.
    first2[0] = 2;
    struct Case {
        const char* name;
        std::string stored;
        // The total size of the stored value, not the plain length it claims. The last case claims
        // 0x20 = 32 plain bytes but carries one block, so its total is still 5 + 16 = 21.
        const char* length;
    } cases[] = {
        {"total 5", hello.substr(0, 5), "buffer length(5)"},
        {"total 20", hello.substr(0, 20), "buffer length(20)"},
        {"total 22", hello + "x", "buffer length(22)"},
        {"first byte 2", first2, "buffer length(21)"},
        {"plain length 32 in one block", fromHex("0100000020") + hello.substr(5), "buffer length(21)"},
    };
    tr_test_set_level("_SEM", 2, 1);
    for (const Case& c : cases) {
        cu_clear_error_1();
        // The records are compared as a whole list for each case, so those of the case before have
        // to go.
        tr_test_clear();
        unsigned char byte = 0;
        sec_buffer_s out{9, &byte};
        // Framing errors return 7, apart from the 4 used for bad arguments and keys. The output
        // starts as 9 and a stack address to show that this path resets it too.
        EXPECT_EQ(7, decrypt(c.stored, &out)) << c.name;
        Pending p = pending();
        EXPECT_EQ(7, p.code);
        EXPECT_EQ(std::string("2650-604 libqz_crypt: Invalid buffer provided for decryption routine "
                              "(pexa_aes256_decrypt_message2):") +
                      c.length + "\n",
                  p.text);
        EXPECT_EQ(0u, out.length) << c.name;
        EXPECT_EQ(nullptr, out.value) << c.name;
        // The cipher step is never entered.
        EXPECT_EQ((std::vector<uint32_t>{243, 277, 280, 246}), ids(tr_test_records())) << c.name;
    }
}

TEST_F(Pexa, FailingCipherCallIsPostedWithItsResult) {
    readAesKey();
    // The AES type with a DES schedule: only Vorel_aes can tell.
    void* des = nullptr;
    // Builds a DES schedule from the first 8 bytes of the AES key. An ASSERT is needed here, since
    // a null schedule would be refused by the key check with 4 and the cipher call would not be
    // reached.
    ASSERT_EQ(0, Vorel_desKey(&des, nullptr, 0, key.value, 8));
    sec_key_s wrong = key;
    // Type, length and value still belong to the valid key, and the schedule is not null, so the
    // record passes the layer's own checks.
    wrong.schedule = des;
    std::string stored = fromHex(kHello);
    sec_buffer_s in{static_cast<uint32_t>(stored.size()), reinterpret_cast<unsigned char*>(&stored[0])};
    sec_buffer_s out{0, nullptr};
    EXPECT_EQ(29, pexa_aes256_decrypt_message(&wrong, &in, &out));
    // The DES schedule is disposed of separately because wrong is a copy that is not released. Its
    // value pointer belongs to key, which TearDown releases.
    Vorel_dispose(&des);
    Pending p = pending();
    EXPECT_EQ(29, p.code);
    // The whole text is compared, including the source position 81 it carries, so this expectation
    // has to be kept in step with what the layer posts.
    EXPECT_EQ(
        "2650-570 qzpexa_crypto Failure:  A Vorel cryptographic routine encountered\nan error during its execution.\n"
        "Name of the failing routine: Vorel_aes\nReturn code from failing routine: -2147483645\n"
        "Contact Ventrix Customer Service Support and report this problem.\n"
        "File name: security/PEXA/crypto/pexa_cipher.cpp\nLine number: 81\n",
        p.text);
    EXPECT_EQ(0u, out.length);
    EXPECT_EQ(nullptr, out.value);
}

TEST_F(Pexa, TracePointsFollowTheApiLevel) {
    readAesKey();
    std::string stored = fromHex(kElement);
    std::string key_bytes(reinterpret_cast<char*>(key.value), key.length);

    tr_test_set_level("_SEM", 2, 1);
    EXPECT_EQ("Element-Password-20!", plainOf(stored));
    std::vector<tr_record_t> records = tr_test_records();
    // The calls are nested: 243 and 277 are entries, 174 and 177 enclose the cipher step, and 280
    // and 246 are the exits in reverse order.
    EXPECT_EQ((std::vector<uint32_t>{243, 277, 174, 177, 280, 246}), ids(records));
    for (const tr_record_t& r : records) EXPECT_FALSE(r.with_data) << r.id;

    tr_test_clear();
    tr_test_set_level("_SEM", 2, 8);
    EXPECT_EQ("Element-Password-20!", plainOf(stored));
    records = tr_test_records();
    // Level 8 uses a second set of points, each one above its level 1 counterpart: 243 becomes
    // 244, 174 becomes 175, and so on. These carry data, the others do not.
    EXPECT_EQ((std::vector<uint32_t>{244, 278, 175, 178, 281, 247}), ids(records));
    for (const tr_record_t& r : records) {
        EXPECT_TRUE(r.with_data) << r.id;
        EXPECT_EQ("_SEM", r.component);
        // Entries carry three addresses and a length, exits the code.
        EXPECT_EQ(r.id == 178 || r.id == 281 || r.id == 247 ? 1u : 4u, r.data.size()) << r.id;
        for (const std::string& d : r.data) {
            // No item is longer than a pointer, which leaves no room for the 20-byte password or
            // the 32-byte key.
            EXPECT_LE(d.size(), sizeof(void*));
            EXPECT_EQ(std::string::npos, d.find("Elem"));
            // Items under 4 bytes could match the key by chance, so five ff bytes, which the key
            // does not contain, are searched for in their place. The zero exit code does not match
            // either, as the key holds a single zero byte.
            EXPECT_EQ(std::string::npos, key_bytes.find(d.size() >= 4 ? d : std::string("\xff\xff\xff\xff\xff")));
        }
    }
    // The last record is the outer exit, 247, and its one item is the return code 0 as four bytes.
    EXPECT_EQ(std::string(4, '\0'), records.back().data[0]);

    // The level is not a threshold: 9 is above 8 and 2 is above 1, yet neither records anything.
    for (int level : {0, 2, 4, 9}) {
        tr_test_clear();
        tr_test_set_level("_SEM", 2, level);
        EXPECT_EQ("Element-Password-20!", plainOf(stored));
        EXPECT_TRUE(tr_test_records().empty()) << level;
    }
    // Another category's level is not the one read.
    tr_test_clear();
    tr_test_set_level("_SEM", 2, 0);
    tr_test_set_level("_SEM", 4, 1);
    EXPECT_EQ("Element-Password-20!", plainOf(stored));
    EXPECT_TRUE(tr_test_records().empty());
    // TearDown resets category 2 alone, so this one has to be put back here.
    tr_test_set_level("_SEM", 4, 0);
}

TEST_F(Pexa, TypedKeyReaderPicksVersionsAndRefusesBadFiles) {
    std::string k1 = toHex(randomBytes(32)), k2 = toHex(randomBytes(32)), k3 = toHex(randomBytes(32));
    // Version 3 stands between the other two, so a reader that took the first or the last line
    // would be caught. The text also mixes types with and without 0x, a blank line and a comment
    // behind a key.
    std::string file = "# versions out of order\n\n2 0x00030204 " + k2 + "  # the middle one\n3 00030204 " + k3 +
                       "\n1 00030204 " + k1 + "\n";
    ASSERT_EQ(0, readKey(file));
    EXPECT_EQ(3, key.version);
    EXPECT_EQ(0x00030204u, key.type);
    EXPECT_EQ(32u, key.length);
    EXPECT_EQ(k3, toHex(std::string(reinterpret_cast<char*>(key.value), key.length)));
    EXPECT_NE(nullptr, key.schedule);
    ASSERT_EQ(0, readKey(file, 2));
    EXPECT_EQ(k2, toHex(std::string(reinterpret_cast<char*>(key.value), key.length)));

    struct Case {
        const char* name;
        // Each text breaks one rule. The "not hex" key, for example, replaces two digits with zz
        // and keeps 64 characters, so its length is not at fault. A bad line spoils the whole
        // file, even after a valid key.
        std::string lines;
        int version;
    } bad[] = {
        {"odd hex", "1 00030204 0a1\n", -1},
        {"not hex", "1 00030204 zz" + k1.substr(2) + "\n", -1},
        {"two fields", "1 00030204\n", -1},
        {"four fields", "1 00030204 " + k1 + " 00\n", -1},
        {"negative version", "-1 00030204 " + k1 + "\n", -1},
        {"bad type", "1 3020g " + k1 + "\n", -1},
        {"bad line after a good one", "1 00030204 " + k1 + "\nnonsense\n", -1},
        {"no such version", "1 00030204 " + k1 + "\n", 7},
        {"no key at all", "# empty\n", -1},
    };
    std::string stored = fromHex(kHello);
    for (const Case& c : bad) {
        cu_clear_error_1();
        EXPECT_NE(0, readKey(c.lines, c.version)) << c.name;
        EXPECT_NE(0, pending().code) << c.name;
        EXPECT_EQ(0u, key.type) << c.name;
        EXPECT_EQ(0u, key.length) << c.name;
        EXPECT_EQ(nullptr, key.value) << c.name;
        EXPECT_EQ(nullptr, key.schedule) << c.name;
        sec_buffer_s out{0, nullptr};
        // A refused read must leave a record that the decryption rejects with 4, rather than one
        // with leftovers of a half-read key.
        EXPECT_EQ(4, decrypt(stored, &out)) << c.name;
    }
    sec_release_typed_key(&key);
    cu_clear_error_1();
    // Calls the reader directly because readKey would create the file first.
    EXPECT_NE(0, sec_read_typed_key(dir.file("missing").c_str(), -1, &key));
    EXPECT_NE(std::string::npos, pending().text.find("missing"));
    EXPECT_EQ(nullptr, key.value);

    // Releasing twice and releasing an empty buffer are harmless.
    readAesKey();
    // The first release has to empty the record. Otherwise the second one, and later TearDown,
    // would free the same memory again.
    EXPECT_EQ(0, sec_release_typed_key(&key));
    EXPECT_EQ(0, sec_release_typed_key(&key));
    sec_buffer_s none{0, nullptr};
    EXPECT_EQ(0, sec_release_buffer(&none));
}

// The agent's hooks over a key file at the settings' path.
class PwDecrypt : public Pexa {
protected:
    // The path has to be in the settings before get_key runs, since that is where it finds the
    // file. The key it loads is the agent's own; the fixture's key member stays empty.
    void SetUp() override {
        Pexa::SetUp();
        korvTestSettings().key_file = keyFile("1 00030204 " + kKeyHex + "\n");
        get_key();
    }
    void TearDown() override {
        free_key();
        Pexa::TearDown();
    }
    int run(const std::string& stored, std::string* text_out, uint32_t* length_out) {
        char text[KORV_PASSWORD_MAX];
        // With the buffer full of x, an empty result shows that pw_decrypt wrote a NUL at the
        // front. It must write one on every path taken through here, because the copy below reads
        // up to the first NUL.
        memset(text, 'x', sizeof text);
        int rc = pw_decrypt(text, length_out, reinterpret_cast<const unsigned char*>(stored.data()),
                            static_cast<uint32_t>(stored.size()));
        *text_out = text;
        return rc;
    }
};

TEST_F(PwDecrypt, DecryptsCutsAndRefuses) {
    std::string text;
    uint32_t length = 99;
    EXPECT_EQ(0, run(fromHex(kHello), &text, &length));
    EXPECT_EQ("hello", text);
    EXPECT_EQ(5u, length);
    EXPECT_EQ(0, run(fromHex(kElement), &text, &length));
    EXPECT_EQ("Element-Password-20!", text);
    EXPECT_EQ(20u, length);

    // The explicit 7 keeps the bytes behind the NUL, so all seven are encrypted. The agent cuts at
    // the NUL and reports the length of what is left, 3.
    EXPECT_EQ(0, run(storedPassword(kKeyHex, std::string("abc\0def", 7)), &text, &length));
    EXPECT_EQ("abc", text);
    EXPECT_EQ(3u, length);
    EXPECT_EQ(0, run(storedPassword(kKeyHex, std::string(255, 'p')), &text, &length));
    EXPECT_EQ(255u, length);
    // 256 plain bytes and their NUL do not fit the text.
    std::string too_long = storedPassword(kKeyHex, std::string(272, 'p'), 256);
    // 1 + 4 + 272 bytes. This confirms the frame is built as intended, so that the -1 below comes
    // from the size of the text and not from the framing check, which would give 7.
    ASSERT_EQ(277u, too_long.size());
    EXPECT_EQ(-1, run(too_long, &text, &length));

    EXPECT_EQ(7, run(fromHex(kHello).substr(0, 20), &text, &length));
    EXPECT_EQ("", text);

    tr_test_set_level("_SEM", 2, 1);
    tr_test_clear();
    char buf[KORV_PASSWORD_MAX];
    unsigned char byte = 1;
    // An absent or empty input is turned away before the layer is called; with tracing on, a call
    // would have left at least the entry point 243.
    EXPECT_EQ(-1, pw_decrypt(buf, &length, nullptr, 21));
    EXPECT_EQ(-1, pw_decrypt(buf, &length, &byte, 0));
    EXPECT_TRUE(tr_test_records().empty());
}

TEST_F(PwDecrypt, MissingKeyFileLeavesEveryPasswordOut) {
    // SetUp has already loaded a valid key, which must go before the path is changed and get_key
    // runs again. With no key loaded, the layer's refusal of an empty record, 4, comes back as the
    // result.
    free_key();
    korvTestSettings().key_file = dir.file("absent");
    get_key();
    std::string text;
    uint32_t length = 0;
    EXPECT_EQ(4, run(fromHex(kHello), &text, &length));
    EXPECT_EQ("", text);
    EXPECT_EQ(0u, length);
}

}  // namespace
