// Password tokens: decoding any text of any size under any host name never
// reads or writes outside its buffers, and whatever decodes, and any password
// that fits, comes back unchanged through a fresh token.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "HsDes.h"
#include "HsMain.h"
#include "hs_fuzz_world.h"
#include "hs_util.h"

namespace {

void roundTrip(HsMain* main_object, const std::string& host, const std::string& password) {
    std::string token = main_object->encAuthtok(host, password);
    if (token.empty()) {
        // Refused only when it cannot fit the block with its terminator.
        if (password.size() < TOKEN_PLAIN_SIZE) std::abort();
        return;
    }
    if (password.size() >= TOKEN_PLAIN_SIZE) std::abort();
    // The block holds a NUL-terminated text: what follows a NUL is not kept.
    std::string expected = password.substr(0, password.find('\0'));
    if (main_object->decAuthtok(host, token) != expected) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    hsFuzzSetUp();
    FuzzReader in(data, size);
    uint8_t mode = in.u8();
    std::vector<uint8_t> host_bytes = in.bytes(in.u8() % 32);
    std::string host(host_bytes.begin(), host_bytes.end());
    std::vector<uint8_t> text_bytes = in.rest();
    std::string text(text_bytes.begin(), text_bytes.end());
    HsMain* main_object = HsMain::getInstance();
    // The key also comes from the console's MTMS.
    HsMain::setKvoMTMS(mode & 1 ? "7042-CR9*1234567" : host.c_str());

    std::string password = main_object->decAuthtok(host, text);
    if (!password.empty()) roundTrip(main_object, host, password);
    roundTrip(main_object, host, text);
    // Tokens written under another salt or by hand: hex digits of any count.
    std::string digits = text.size() > 2 ? text.substr(2) : std::string();
    std::vector<uint8_t> out((digits.size() + 1) / 2);
    hexstringToBytes(out.data(), digits);
    return 0;
}
