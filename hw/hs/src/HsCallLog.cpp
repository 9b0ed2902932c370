/*
 * Keeps a process-wide record of the latest calls, each holding its op, arguments, text and copied
 * message bytes, with the oldest entry dropped once 4096 are stored.
 */
#include "HsCallLog.h"

#include <algorithm>

#include "Message.h"

namespace {
constexpr size_t CALL_LOG_LIMIT = 4096;
}

std::deque<HsLoggedCall>& hsCallLog() {
    static std::deque<HsLoggedCall> log;
    return log;
}

void hsLogCall(const char* op, std::initializer_list<int64_t> args, const std::string& text, const BaseMessage* msg) {
    HsLoggedCall call;
    call.op = op != nullptr ? op : "";
    call.args.assign(args.begin(), args.end());
    call.text = text;
    if (msg != nullptr) {
        // The length is clamped to 0 through BASE_MSG_HEADER_ALLOCATION, so a header_len of -1
        // copies nothing.
        int hlen = std::max(0, std::min(msg->header_len, static_cast<int>(BASE_MSG_HEADER_ALLOCATION)));
        call.header.assign(msg->header, msg->header + hlen);
        int plen = msg->payload == nullptr ? 0 : std::max(0, std::min(msg->payload_len, msg->payload_size));
        if (plen > 0) call.payload.assign(msg->payload, msg->payload + plen);
    }
    std::deque<HsLoggedCall>& log = hsCallLog();
    if (log.size() >= CALL_LOG_LIMIT) log.pop_front();
    log.push_back(std::move(call));
}
