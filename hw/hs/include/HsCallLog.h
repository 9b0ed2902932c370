// A journal of calls into operations whose final behaviour is not in place
// yet: each stand-in body writes what it was given here so that the callers'
// tests can see it. The journal is bounded; the oldest entries go first.
#ifndef HS_CALL_LOG_H
#define HS_CALL_LOG_H

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

class BaseMessage;

struct HsLoggedCall {
    std::string op;
    std::vector<int64_t> args;
    std::string text;
    // The message the call was given, as it was at the call (header, payload).
    std::vector<uint8_t> header;
    std::vector<uint8_t> payload;
};

std::deque<HsLoggedCall>& hsCallLog();
void hsLogCall(const char* op, std::initializer_list<int64_t> args, const std::string& text = std::string(),
               const BaseMessage* msg = nullptr);

#endif
