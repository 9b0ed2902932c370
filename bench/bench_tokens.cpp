// Password tokens and the network configuration file: one token made and
// read back, with our own DES and with the C library's old bit-array DES on
// the same chaining, and start-up reading and rewriting of a file of 1000 and
// 8000 device lines (goal: 8000 lines read and rewritten in under a second).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <iostream>
#include <string>
#include <unistd.h>

#include "HsDes.h"
#include "HsMain.h"
#include "HsSettings.h"
#include "hs_util.h"

namespace {

using SetkeyFn = void (*)(const char*);
using EncryptFn = void (*)(char*, int);
// Both pointers stay null unless main finds both functions. BM_TokenCompat tests only this one,
// which is why main clears it when encrypt is missing.
SetkeyFn compat_setkey = nullptr;
EncryptFn compat_encrypt = nullptr;

// The old interface wants 64 chars holding one bit each, so bytes are spread out before the call
// and packed again after it. encrypt works in place on block; edflag 0 encrypts and 1 decrypts.
// Since in is copied first, out may be the same buffer. The key is set on every call because the
// chaining changes it with each block.
void compatBlock(uint8_t out[8], const uint8_t in[8], const uint8_t key[8], int edflag) {
    char key_bits[64], block[64];
    explode(key_bits, key);
    explode(block, in);
    compat_setkey(key_bits);
    compat_encrypt(block, edflag);
    collapse(out, block);
}

// The token cipher's chaining, signature and checksum over the old interface.
std::string compatToken(HsMain* m, const std::string& hostname, const std::string& password) {
    // Layout: 4 bytes of signature, 4 of checksum, then 64 for the password, zero-filled behind
    // it.
    uint8_t key[8], data[72] = {};
    m->genkey(key, hostname);
    memcpy(data, TOKEN_SIGNATURE, 4);
    memcpy(data + 8, password.data(), password.size());
    // The checksum covers all 64 bytes, padding included, so it must follow the password copy. It
    // is stored low byte first: 0x11223344 becomes 44 33 22 11.
    uint32_t crc = crc32(data + 8, 64);
    for (int i = 0; i < 4; ++i) data[4 + i] = static_cast<uint8_t>(crc >> (8 * i));
    const uint8_t* block_key = key;
    for (int off = 0; off < 72; off += 8) {
        compatBlock(data + off, data + off, block_key, 0);
        // The block just encrypted in place is the key for the next one; only the first block uses
        // the key made from the host name.
        block_key = data + off;
    }
    return "00" + bytesToHexstring(data, 72);
}

std::string compatRead(HsMain* m, const std::string& hostname, const std::string& token) {
    uint8_t key[8], cipher[72], plain[72];
    hexstringToBytes(cipher, token.substr(2));
    m->genkey(key, hostname);
    const uint8_t* block_key = key;
    for (int off = 0; off < 72; off += 8) {
        // The next key is this block's ciphertext, so decryption goes to a separate buffer.
        // Writing over cipher would destroy the key that the following block needs.
        compatBlock(plain + off, cipher + off, block_key, 1);
        block_key = cipher + off;
    }
    // Skips the signature and checksum and ends at the first zero byte of the padding.
    return std::string(reinterpret_cast<char*>(plain + 8));
}

void BM_TokenOurs(benchmark::State& state) {
    HsMain* m = HsMain::getInstance();
    for (auto _ : state) {
        std::string token = m->encAuthtok("10.0.0.5", "passw0rd");
        std::string back = m->decAuthtok("10.0.0.5", token);
        benchmark::DoNotOptimize(back);
    }
}
BENCHMARK(BM_TokenOurs);

void BM_TokenCompat(benchmark::State& state) {
    if (compat_setkey == nullptr) {
        state.SkipWithError("no compatibility setkey/encrypt");
        return;
    }
    HsMain* m = HsMain::getInstance();
    // Checked once, outside the timed loop, so the two benchmarks are compared only when they
    // produce the same token.
    if (compatToken(m, "10.0.0.5", "passw0rd") != m->encAuthtok("10.0.0.5", "passw0rd")) {
        state.SkipWithError("the two paths disagree");
        return;
    }
    for (auto _ : state) {
        std::string token = compatToken(m, "10.0.0.5", "passw0rd");
        std::string back = compatRead(m, "10.0.0.5", token);
        benchmark::DoNotOptimize(back);
    }
}
BENCHMARK(BM_TokenCompat);

std::string g_dir;

void writeConfig(int lines) {
    HsMain* m = HsMain::getInstance();
    std::string text = "VEV  -trace=3\n";
    for (int i = 0; i < lines; ++i) {
        char address[32];
        snprintf(address, sizeof address, "10.%d.%d.%d", i / 62500, (i / 250) % 250, i % 250 + 1);
        text += std::string("KEL ") + address + "  -tooltype=lpar -wirl=y -authtok=" +
                m->encAuthtok(address, "pw" + std::to_string(i)) +
                " -authtoklastupdtimestamp=1700000000000 -mtms=9119-FHA*" + std::to_string(i) +
                " -slot=A -masterslavecounter=0 -ignorepwdchg=n\n";
    }
    FILE* f = fopen((g_dir + "/KvoNetConfig").c_str(), "w");
    fputs(text.c_str(), f);
    fclose(f);
}

void BM_StartUpConfig(benchmark::State& state) {
    int lines = static_cast<int>(state.range(0));
    HsMain::resetForTest();
    writeConfig(lines);
    for (auto _ : state) {
        // Dropping the state in every pass makes the parse start from nothing, as at start-up. The
        // reset is inside the loop, so its cost is part of the figure.
        HsMain::resetForTest();
        HsMain* m = HsMain::getInstance();
        m->parseKvoNetConfig();
        m->writeKvoNetConfig();
        // A fast result counts only if every device line became a record.
        if (HsMain::s_kelConnectList.size() != static_cast<size_t>(lines)) state.SkipWithError("records missing");
    }
    state.counters["lines"] = lines;
    HsMain::resetForTest();
}
BENCHMARK(BM_StartUpConfig)->Arg(1000)->Arg(8000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    void* lib = dlopen("libcrypt.so.1", RTLD_NOW | RTLD_LOCAL);
    if (lib != nullptr) {
        // The lookup names the symbol version because newer C libraries keep these two functions
        // only for programs linked long ago.
        compat_setkey = reinterpret_cast<SetkeyFn>(dlvsym(lib, "setkey", "GLIBC_2.2.5"));
        compat_encrypt = reinterpret_cast<EncryptFn>(dlvsym(lib, "encrypt", "GLIBC_2.2.5"));
        if (compat_encrypt == nullptr) compat_setkey = nullptr;
    }
    // mkdtemp fills in the X characters in place, so this has to be a writable array.
    char dir_template[] = "/tmp/bench_tokens.XXXXXX";
    g_dir = mkdtemp(dir_template);
    // Must be set before the benchmarks run, so that the server code and writeConfig use the same
    // directory.
    hsTestSettings().data_dir = g_dir;
    // The server's trace goes to its log; the figures go to standard error.
    std::string log = g_dir + "/ostrand.log";
    int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Flushed first so that text already buffered reaches the real standard output and not the
    // log. Descriptor 1 stays on the log until exit, hence the reporter's use of standard error.
    fflush(stdout);
    dup2(log_fd, 1);
    close(log_fd);
    HsMain::setKvoMTMS("");

    benchmark::Initialize(&argc, argv);
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);

    // The goal, measured once outside the framework.
    HsMain::resetForTest();
    writeConfig(8000);
    // writeConfig used the instance to make its tokens, so it is reset again before the clock
    // starts; only the parse and the rewrite are measured.
    HsMain::resetForTest();
    auto start = std::chrono::steady_clock::now();
    HsMain::getInstance()->parseKvoNetConfig();
    HsMain::getInstance()->writeKvoNetConfig();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fprintf(stderr, "8000-line KvoNetConfig read and rewritten in %.3f s (goal < 1 s): %s\n", seconds,
            seconds < 1.0 ? "met" : "NOT met");
    HsMain::resetForTest();
    std::string cleanup = "rm -rf '" + g_dir + "'";
    if (system(cleanup.c_str()) != 0) fprintf(stderr, "could not remove %s\n", g_dir.c_str());
    return 0;
}
