// The fake service processor or power controller as a program, for end-to-end runs:
//   fake_device --profile=sp|pc --mode=raw|wirl --cmd=127.0.0.X:PORT [--stream=127.0.0.X:PORT]
//               [--scenario=ITEM[,ITEM...]]
// Items: slp=chain|short|overrun|silence|status:N, slot:N, version=good|silence|short|badtype|badfamily|
// truncserial|truncbrand|truncatbrand|nocounter|status:N, auth=mask:N|status:N|empty|silence|require:PWD,
// limits=good:N|short|silence|status:N, poll=answer|silence|error:N, hold, channel:N, slplen:N (payload bytes
// of an SLP status reply), side:N (byte 7 of a power controller's version reply), rld=ack|single|nack:N
// (power-assembly commands). A power controller has no stream link.
// Prints "ready cmd=ADDR:PORT[ stream=ADDR:PORT]" once listening, runs until SIGTERM or SIGINT,
// then prints "frames cmd=N[ stream=M]".
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "FakeServiceProcessor.h"

namespace {

bool parseEndpoint(const std::string& text, int& octet, uint16_t& port) {
    unsigned a, b, c, d, p;
    if (sscanf(text.c_str(), "%u.%u.%u.%u:%u", &a, &b, &c, &d, &p) != 5) return false;
    if (a != 127 || b != 0 || c != 0 || d == 0 || d > 254 || p > 65535) return false;
    octet = static_cast<int>(d);
    port = static_cast<uint16_t>(p);
    return true;
}

// Base 0 lets a scenario write decimal, 0x hex or octal with a leading 0. An empty string gives 0,
// and only the low 16 bits are kept, so 65537 becomes 1; callers that fill a byte cut the result
// once more, to 8 bits.
uint16_t number(const std::string& value) { return static_cast<uint16_t>(strtoul(value.c_str(), nullptr, 0)); }

// Changes one aspect of the script and returns false for a key or value it does not know. Items
// are applied in the order given, so a later item for the same key replaces an earlier one.
bool applyItem(SpScript& s, const std::string& item) {
    // The key starts as the whole item because some items have no equals sign: "slot:3" stays one
    // key with an empty value and is matched by its prefix below. "auth=mask:0x0F" splits into key
    // "auth", value "mask" and arg "0x0F".
    std::string key = item, value, arg;
    size_t eq = item.find('=');
    if (eq != std::string::npos) {
        key = item.substr(0, eq);
        value = item.substr(eq + 1);
    }
    // Only the first colon of the value splits it, so "auth=require:a:b" expects the password
    // "a:b". A comma cannot be part of a password, since main has already cut the scenario at
    // commas.
    size_t colon = value.find(':');
    if (colon != std::string::npos) {
        arg = value.substr(colon + 1);
        value = value.substr(0, colon);
    }
    // The assignment yields true, which is also the result that marks the item as known.
    if (key == "hold") return s.hold_pass_throughs = true;
    // rfind with position 0 is a prefix test, and the number passed to substr is the length of
    // that prefix. The comma operator stores the field first and then returns true; the next three
    // items work the same way.
    if (key.rfind("slot:", 0) == 0) return s.slot_byte = static_cast<uint8_t>(number(key.substr(5))), true;
    if (key.rfind("channel:", 0) == 0) return s.channel_status = number(key.substr(8)), true;
    if (key.rfind("slplen:", 0) == 0) return s.slp_status_length = number(key.substr(7)), true;
    if (key.rfind("side:", 0) == 0) return s.role = static_cast<uint8_t>(number(key.substr(5))), true;
    if (key == "rld") {
        // In the nack branch the comma joins both assignments into one statement, so the code is
        // stored only when nack was chosen. A missing number reads as 0.
        if (value == "ack") s.rld = SpScript::Rld::AckThenReply;
        else if (value == "single") s.rld = SpScript::Rld::SingleAck;
        else if (value == "nack") s.rld = SpScript::Rld::Nack, s.rld_nack = static_cast<uint8_t>(number(arg));
        else return false;
        return true;
    }
    if (key == "slp") {
        if (value == "chain") s.slp = SpScript::Slp::Chain;
        else if (value == "short") s.slp = SpScript::Slp::Short;
        else if (value == "overrun") s.slp = SpScript::Slp::Overrun;
        else if (value == "silence") s.slp = SpScript::Slp::Silence;
        else if (value == "status") s.slp = SpScript::Slp::Status, s.slp_status = number(arg);
        else return false;
        return true;
    }
    if (key == "version") {
        using V = SpScript::Version;
        if (value == "good") s.version = V::Good;
        else if (value == "silence") s.version = V::Silence;
        else if (value == "short") s.version = V::Short;
        else if (value == "badtype") s.version = V::BadType;
        else if (value == "badfamily") s.version = V::BadFamily;
        else if (value == "truncserial") s.version = V::TruncSerial;
        else if (value == "truncbrand") s.version = V::TruncBrand;
        else if (value == "truncatbrand") s.version = V::TruncAtBrand;
        else if (value == "nocounter") s.version = V::NoCounter;
        else if (value == "status") s.version = V::Status, s.version_status = number(arg);
        else return false;
        return true;
    }
    if (key == "auth") {
        using A = SpScript::Auth;
        if (value == "mask") s.auth = A::Mask, s.auth_mask = static_cast<uint8_t>(number(arg));
        else if (value == "status") s.auth = A::Status, s.auth_status = number(arg);
        else if (value == "empty") s.auth = A::Empty;
        else if (value == "silence") s.auth = A::Silence;
        else if (value == "require") s.auth = A::RequirePassword, s.expected_password = arg;
        else return false;
        return true;
    }
    if (key == "limits") {
        using L = SpScript::Limits;
        // A plain "limits=good" keeps the buffer count the script already has, while
        // "limits=good:4" sets it to 4. Without the test for an empty arg the plain form would set
        // the count to 0.
        if (value == "good") s.limits = L::Good, s.up_buffers = arg.empty() ? s.up_buffers : number(arg);
        else if (value == "short") s.limits = L::Short;
        else if (value == "silence") s.limits = L::Silence;
        else if (value == "status") s.limits = L::Status, s.limits_status = number(arg);
        else return false;
        return true;
    }
    if (key == "poll") {
        using P = SpScript::Poll;
        if (value == "answer") s.poll = P::Answer;
        else if (value == "silence") s.poll = P::Silence;
        else if (value == "error") s.poll = P::Error, s.poll_status = number(arg);
        else return false;
        return true;
    }
    return false;
}

}  // namespace

// Exits with 2 for bad arguments, 1 when setting up a device throws, and 0 after a stop signal.
// The arguments and the scenario are checked in full before a device is created, except for the
// form of the two endpoints.
int main(int argc, char** argv) {
    std::string profile, mode = "raw", cmd, stream, scenario;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes everything after the matched name, so the equals signs inside
        // "--scenario=slp=chain" survive. The lambda is made anew in each round because it refers
        // to that round's argument.
        auto take = [&](const char* name, std::string& into) {
            size_t n = strlen(name);
            if (a.compare(0, n, name) != 0) return false;
            into = a.substr(n);
            return true;
        };
        // The chain stops at the first name that matches; only an argument that matches none of
        // the five is refused. Given twice, the last value counts.
        if (!take("--profile=", profile) && !take("--mode=", mode) && !take("--cmd=", cmd) &&
            !take("--stream=", stream) && !take("--scenario=", scenario)) {
            fprintf(stderr, "fake_device: unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    if ((profile != "sp" && profile != "pc") || (mode != "raw" && mode != "wirl") || cmd.empty() ||
        (profile == "pc" && !stream.empty())) {
        fprintf(stderr, "usage: fake_device --profile=sp|pc --mode=raw|wirl --cmd=127.0.0.X:PORT "
                        "[--stream=127.0.0.X:PORT] [--scenario=ITEMS]\n");
        return 2;
    }
    SpScript script;
    std::stringstream items(scenario);
    std::string item;
    while (std::getline(items, item, ',')) {
        // An empty item, as in "hold,,slot:3", is skipped, and an empty scenario leaves the script
        // at its defaults.
        if (item.empty()) continue;
        if (!applyItem(script, item)) {
            fprintf(stderr, "fake_device: unknown scenario item %s\n", item.c_str());
            return 2;
        }
    }
    // The signals are taken by sigwait below, on this thread only.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    // This must come before the devices are created, because a new thread inherits the mask of the
    // one that starts it; an unblocked thread could take the signal and end the process without
    // the final counts. A signal that arrives early stays pending until sigwait.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    FakeServiceProcessor::Mode framing = mode == "raw" ? FakeServiceProcessor::Mode::Raw : FakeServiceProcessor::Mode::Wirl;
    int octet = 0;
    uint16_t port = 0;
    if (!parseEndpoint(cmd, octet, port)) {
        fprintf(stderr, "fake_device: bad --cmd %s\n", cmd.c_str());
        return 2;
    }
    // Declared outside the try block so that the devices live until the counts are printed. The
    // stream pointer stays null when no stream endpoint was given.
    std::unique_ptr<FakeServiceProcessor> cmd_sp;
    std::unique_ptr<FakeServiceProcessor> stream_sp;
    try {
        FakeServiceProcessor::Profile kind =
            profile == "pc" ? FakeServiceProcessor::Profile::Pc : FakeServiceProcessor::Profile::Sp;
        cmd_sp.reset(new FakeServiceProcessor(octet, framing, port, kind));
        // Gives the device the whole parsed script before the ready line is printed, so a client
        // that waits for that line meets the chosen scenario from its first frame.
        cmd_sp->script([&](SpScript& s) { s = script; });
        if (!stream.empty()) {
            if (!parseEndpoint(stream, octet, port)) {
                fprintf(stderr, "fake_device: bad --stream %s\n", stream.c_str());
                return 2;
            }
            // No profile is passed here: a power controller with a stream endpoint was already
            // refused above.
            stream_sp.reset(new FakeServiceProcessor(octet, framing, port));
            stream_sp->script([&](SpScript& s) { s = script; });
        }
    } catch (std::exception& e) {
        fprintf(stderr, "fake_device: %s\n", e.what());
        return 1;
    }
    printf("ready cmd=%s:%u", cmd_sp->address().c_str(), cmd_sp->port());
    if (stream_sp) printf(" stream=%s:%u", stream_sp->address().c_str(), stream_sp->port());
    printf("\n");
    // Output to a pipe is held back until the buffer fills or the program ends, so without this
    // flush a parent waiting for the ready line would wait in vain.
    fflush(stdout);
    int signal_number = 0;
    // Takes the signal off the pending set instead of letting it kill the process, so the code
    // after it can still report.
    sigwait(&stop_signals, &signal_number);
    printf("frames cmd=%zu", cmd_sp->frameCount());
    if (stream_sp) printf(" stream=%zu", stream_sp->frameCount());
    printf("\n");
    fflush(stdout);
    return 0;
}
