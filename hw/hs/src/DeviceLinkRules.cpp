/*
 * Supplies the decisions behind a device link: bounding and reading payload fields, sorting states
 * and opcodes, batching writes and steering password changes. The payload readers build on one
 * another: actualPayloadLength() gives the limit, payload16() and payloadText() keep within it,
 * and the identity and password code walks its layouts with them. Nothing is kept here between
 * calls; state is reached through the references passed in, such as PasswordSteps and SendQueue.
 * applyPasswordRules() picks the step for the outstanding changes, and applyChangePasswordReply()
 * later strikes a change off and may finish the sequence.
 */
#include "DeviceLinkRules.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "ClientManager.h"
#include "DeviceInterface.h"
#include "HsMain.h"
#include "HsException.h"
#include "Message.h"
#include "hs_protocol.h"

bool isStickyState(KelConnectionState state) {
    return state == JNX_AUTHENTICATION_FAILED || state == INCOMPATIBLE_SERVER ||
           state == PERMANENTLY_DISCONNECTED_STATE || state == TEMPORARILY_DISCONNECTED_STATE;
}

// Relies on the order of the enumerators: whatever stands from LINE_DOWN to LINE_DOWN_POLL_TIMEOUT
// counts as down, so a state inserted between them joins the range.
bool isLineDownRange(KelConnectionState state) { return state >= LINE_DOWN && state <= LINE_DOWN_POLL_TIMEOUT; }

// Two of the handshake's pending states already count as up; the SLP, version and authentication
// ones do not.
bool isLinkUpState(KelConnectionState state) {
    return state == LINE_UP || state == JNX_PASSWORD_CHANGE_PENDING || state == JNX_INTERFACE_IMPL_LIMITS_PENDING;
}

// The length claimed by the message is capped at payload_size and raised to 0 when negative: a
// claim of 300 with a payload_size of 128 gives 128.
int actualPayloadLength(const Message* msg) {
    return std::max(0, std::min(msg->kelGetActualPayloadLength(), msg->payload_size));
}

// Reads high byte first, so 0x01 0x2C gives 300. Both bytes must lie below length and
// payload_size; otherwise the result is 0, which a caller cannot tell from a stored 0.
uint16_t payload16(const Message* msg, int offset, int length) {
    if (msg->payload == nullptr || offset < 0 || offset + 2 > length || offset + 2 > msg->payload_size) return 0;
    return static_cast<uint16_t>((msg->payload[offset] << 8) | msg->payload[offset + 1]);
}

// The range is half open, from offset up to but not including end, and the text stops earlier at a
// zero byte. An empty or impossible range gives an empty string.
std::string payloadText(const Message* msg, int offset, int end) {
    end = std::min(end, msg->payload_size);
    if (msg->payload == nullptr || offset < 0 || offset >= end) return std::string();
    const char* start = reinterpret_cast<const char*>(msg->payload + offset);
    size_t n = strnlen(start, static_cast<size_t>(end - offset));
    return std::string(start, n);
}

namespace {

// The part between the last "=" and the last ")" when both occur.
std::string attributeValue(const std::string& text) {
    // Searching from the back picks the last pair: "(A=1)(B=22)" gives "22". Text without both
    // marks, or with the last ")" before the last "=", comes back whole.
    size_t eq = text.rfind('=');
    size_t close = text.rfind(')');
    if (eq == std::string::npos || close == std::string::npos || close < eq) return text;
    return text.substr(eq + 1, close - eq - 1);
}

}  // namespace

// Walks nine length-prefixed fields and takes the serial from field 1, the type and model from
// field 2 and the slot from field 8. On false, mtms and slot are left as they were, because both
// are set after the walk has succeeded.
bool readSlpIdentity(const Message* reply, std::string& mtms, char& slot) {
    int length = actualPayloadLength(reply);
    // Each field: a 16-bit length n, then n bytes; false when it leaves the payload.
    auto field = [&](int start, int& n) {
        if (start < 0 || start + 2 > length) return false;
        n = payload16(reply, start, length);
        return start + 2 + n <= length;
    };
    int starts[9];
    int sizes[9];
    int at = 4;
    for (int i = 0; i < 9; ++i) {
        if (!field(at, sizes[i])) {
            // The slot field is only read at its second byte.
            if (i == 8 && at + 2 <= length) {
                starts[i] = at;
                sizes[i] = 0;
                break;
            }
            return false;
        }
        starts[i] = at;
        at += 2 + sizes[i];
        // Four bytes that belong to no field follow field 4, so field 5 starts at the end of field
        // 4 plus 4. Without this step the later lengths would be read from the wrong place.
        if (i == 4) at += 4;
    }
    std::string serial = attributeValue(payloadText(reply, starts[1] + 2, starts[1] + 2 + sizes[1]));
    std::string type_model = attributeValue(payloadText(reply, starts[2] + 2, starts[2] + 2 + sizes[2]));
    mtms = type_model + "*" + serial;
    // Offset 1 is the low byte of the field's own length word, not its data, which is why the loop
    // accepts a last field of which just two bytes are present.
    slot = reply->payload[starts[8] + 1] == 1 ? 'A' : 'B';
    return true;
}

// Checks the length before each part and stops at the first one that does not fit, with stage
// telling where and needed how many bytes that part takes. With a serial length of 8 and a brand
// length of 4, the checks ask for 20, then 24, then 26 bytes; the counter is optional and present
// from 28.
VersionIdentity readVersionIdentity(const Message* reply, int length) {
    VersionIdentity v;
    const uint8_t* p = reply->payload;
    // Gives 0 when the reply ends before offset 10, so the check below then fails with needed =
    // 12.
    int serial_length = payload16(reply, 8, length);
    if (length < serial_length + 12) {
        v.stage = VersionIdentity::BEFORE_SERIAL;
        v.needed = serial_length + 12;
        return v;
    }
    v.id = payloadText(reply, 10, length);
    int brand_length = payload16(reply, 10 + serial_length, length);
    if (length < serial_length + 12 + brand_length) {
        v.stage = VersionIdentity::BEFORE_BRAND;
        v.needed = serial_length + 12 + brand_length;
        return v;
    }
    v.id += "*" + payloadText(reply, 12 + serial_length, length);
    int brand_at = 12 + serial_length + brand_length;
    if (length < brand_at + 2) {
        v.stage = VersionIdentity::AT_BRAND;
        v.needed = brand_at + 2;
        return v;
    }
    v.brand[0] = static_cast<char>(p[brand_at]);
    v.brand[1] = static_cast<char>(p[brand_at + 1]);
    v.has_counter = length >= brand_at + 4;
    if (v.has_counter) v.counter = payload16(reply, brand_at + 2, length);
    return v;
}

// Pairs a connection failure reason with a code for the state in which the kill alarm fired. The
// code is the message timeout, except for LINE_CONNECTING, which reports the connect timeout, and
// for states without a case, which keep the internal error reason with code 0.
void killAlarmReason(KelConnectionState state, uint32_t message_seconds, uint32_t connect_seconds,
                     uint16_t& reason, uint32_t& code) {
    reason = CONNFAIL_RUNTIME_INTERNAL_ERROR;
    code = message_seconds;
    switch (state) {
    case JNX_VERSION_PENDING:
        reason = CONNFAIL_IFCVERS_TIMEOUT;
        break;
    case JNX_AUTHENTICATION_PENDING:
        reason = CONNFAIL_AUTH_TIMEOUT;
        break;
    case JNX_PASSWORD_CHANGE_PENDING:
        reason = CONNFAIL_PASSWORD_PENDING_INTERNAL_ERROR;
        break;
    case JNX_INTERFACE_IMPL_LIMITS_PENDING:
        reason = CONNFAIL_IMPL_LIMITS_TIMEOUT;
        break;
    case LINE_CONNECTING:
        reason = CONNFAIL_CONNECT_TIMEOUT;
        code = connect_seconds;
        break;
    case DISCONNECT_PENDING:
        reason = CONNFAIL_USER_RESET;
        break;
    default:
        code = 0;
        break;
    }
}

// Pads so that a 2-byte length, the text and the padding together fill whole 4-byte words. There
// are one to four zero bytes, so the text ends in at least one: 8 characters get 2 (2 + 8 + 2 =
// 12), and 6 get 4 rather than none. Text beyond 65000 bytes is cut.
std::string padPassword(const std::string& password, int& text_length, int& pad_length) {
    text_length = static_cast<int>(std::min<size_t>(password.size(), 65000));
    pad_length = 4 - ((text_length + 2) % 4);
    std::string padded(password.data(), static_cast<size_t>(text_length));
    padded.append(static_cast<size_t>(pad_length), '\0');
    return padded;
}

std::string unpaddedText(const uint8_t* bytes, uint16_t length) {
    std::string given(reinterpret_cast<const char*>(bytes), length);
    // For bytes that are all zero the search returns npos, and npos + 1 wraps to 0, so the whole
    // string is erased. Zero bytes inside the text stay.
    given.erase(given.find_last_not_of('\0') + 1);
    return given;
}

bool startsWithHsMarker(const Message* msg) {
    uint32_t bop;
    // Copied rather than read through a cast pointer, as the header need not be aligned for a
    // 32-bit access. The header must hold at least four bytes.
    memcpy(&bop, msg->header, sizeof bop);
    return bop == HS_BOP;
}

bool isPlainPoll(const Message* msg) {
    if (!msg->doOpcodesMatch(KEL_SET_POLLING_FREQUENCY)) return false;
    // A polling request too short to carry the byte at offset 3 cannot ask for a disconnect, so it
    // counts as plain.
    if (actualPayloadLength(msg) < 4 || msg->payload == nullptr) return true;
    return msg->payload[3] != TEMPORARILY_DISCONNECTED && msg->payload[3] != PERMANENTLY_DISCONNECTED;
}

bool isHandshakePair(uint32_t pair) {
    return pair == QUERY_SLP_OPCODE || pair == KEL_GET_JNX_VERSION_OPCODE || pair == KEL_PLATFORM_PASSWORD ||
           pair == KEL_GET_INTERFACE_IMPL_LIMITS || pair == KEL_CHANGE_PASSWORD_V1 || pair == KEL_CHANGE_PASSWORD_V2;
}

// Disposes of the disconnect request that a newer one replaces. A remove whose first payload byte
// is not 1 is answered with a failure; a request of another kind is deleted without an answer.
void letGoOfDisconnect(Message* pending, uint8_t remove_minor, uint8_t failure_minor, int disconnect_response_rc,
                       int client_number, ClientManager& manager) {
    bool link_major = pending->hsGetMajorOpcode() == HS_KEL_MAJOR;
    uint8_t minor = pending->hsGetMinorOpcode();
    uint8_t kind = (pending->payload != nullptr && pending->payload_len >= 1) ? pending->payload[0] : 0;
    if (link_major && minor == remove_minor && kind != 1) {
        hs_trace("KZTVFCLT: sendDisconnect() - a new request replaces a pending remove, client_id = %d", client_number);
        uint32_t rc = disconnect_response_rc < 0 ? HS_MSG_TIME_OUT : static_cast<uint32_t>(disconnect_response_rc);
        pending->genFailure(rc, HS_KEL_MAJOR, failure_minor);
        int source = static_cast<int>(pending->getSourceClient());
        // Source 0 or the link's own number leaves no other client to answer, so the failure is
        // dropped.
        if (source == 0 || source == client_number) {
            delete pending;
            return;
        }
        try {
            manager.sendToClient(pending, client_number, source);
        } catch (ClientNotFoundException&) {
            // A failed send leaves the message with this function, so it has to be deleted here.
            delete pending;
        }
    } else if (!link_major || (minor != remove_minor && minor != KEL_TEMP_DISCONNECT_ALL_KELS_REQUEST)) {
        delete pending;
    }
}

int timerLength(long long hundredths) {
    // Clamped before the cast, since a value outside the int range would otherwise turn into an
    // unrelated, possibly negative, timer length.
    if (hundredths > INT32_MAX) return INT32_MAX;
    if (hundredths < INT32_MIN) return INT32_MIN;
    return static_cast<int>(hundredths);
}

// Gives the state in which a reply to this opcode pair is expected. The password change pairs,
// which isHandshakePair() accepts, return false here and leave waiting untouched.
bool handshakeReplyStep(uint32_t pair, KelConnectionState& waiting) {
    switch (pair) {
    case QUERY_SLP_OPCODE: waiting = QUERY_SLP_PENDING; return true;
    case KEL_GET_JNX_VERSION_OPCODE: waiting = JNX_VERSION_PENDING; return true;
    case KEL_PLATFORM_PASSWORD: waiting = JNX_AUTHENTICATION_PENDING; return true;
    case KEL_GET_INTERFACE_IMPL_LIMITS: waiting = JNX_INTERFACE_IMPL_LIMITS_PENDING; return true;
    default: return false;
    }
}

void dumpQueuedMessage(FILE* out, const Message* msg, const char* description) {
    uint32_t pair = msg->kelGetTargetOpcodePair();
    bool password = pair == KEL_PLATFORM_PASSWORD || pair == KEL_CHANGE_PASSWORD_V1 || pair == KEL_CHANGE_PASSWORD_V2;
    // A password request carries the password in its payload, so just the header fields are
    // printed. Responses are logged in full.
    if (password && (msg->kelGetHdrPtr()->flags & KEL_RESPONSE_FLAG) == 0) {
        fprintf(out, "%s tg=%04x op=%04x ct=%08x (password payload not shown)\n", description, msg->kelGetTarget(),
                msg->kelGetOpcode(), msg->kelGetCorrelationToken());
        return;
    }
    msg->logMessage(description, out);
}

// Writes current and as many queued messages as fit in one turn. On return current is the message
// still to be finished, or null; completed messages have gone to the queue.
WriteOutcome writeCurrentAndQueued(DeviceInterface& transport, Message*& current, SendQueue& queue) {
    if (transport.isLibraryMode()) {
        // The library takes one message per call; the ones behind follow in
        // this turn while each completes, up to the same size in all.
        WriteOutcome outcome = WriteOutcome::NOTHING;
        int budget = DEVICE_MAXIMUM_WRITE_SIZE;
        for (;;) {
            int size = current->header_len + current->payload_len;
            int offset = transport.sendMessage(current, current->bytes_written);
            // The return value is the total offset reached in the message, not the bytes of this
            // call, so it is compared with the full size below. 0 means the message was not taken;
            // it then stays in current for the next turn.
            if (offset == 0) return outcome;
            current->bytes_written = offset;
            if (offset < size) return WriteOutcome::PARTIAL;
            Message* done = current;
            current = nullptr;
            queue.completed(done);
            outcome = WriteOutcome::DONE;
            budget -= size;
            bool took_credit = false;
            if (budget <= 0 || (current = queue.chooseNext(took_credit)) == nullptr) return outcome;
        }
    }
    Message* batch[DEVICE_MAX_BATCH];
    bool took_credit[DEVICE_MAX_BATCH];
    int count = 0;
    batch[count] = current;
    took_credit[count++] = false;
    // Counts just what is left of current, part of which may have gone out in an earlier turn. The
    // loop tests the total before taking a message, so the last one taken may carry it past the
    // maximum.
    int bytes = current->header_len + current->payload_len - std::max(0, current->bytes_written);
    while (count < DEVICE_MAX_BATCH && bytes < DEVICE_MAXIMUM_WRITE_SIZE) {
        Message* next = queue.chooseNext(took_credit[count]);
        if (next == nullptr) break;
        batch[count++] = next;
        bytes += next->header_len + next->payload_len;
    }
    // In reverse, so the queue gets them back in their order.
    auto giveBackFrom = [&](int first) {
        for (int i = count - 1; i >= first; --i) queue.giveBack(batch[i], took_credit[i]);
    };
    try {
        transport.sendMessages(batch, count);
    } catch (IoException&) {
        giveBackFrom(1);
        throw;
    }
    // Nothing of the first message has gone out, so those behind it return to the queue and
    // current stays where it is.
    if (current->bytes_written == 0) {
        giveBackFrom(1);
        return WriteOutcome::NOTHING;
    }
    current = nullptr;
    for (int i = 0; i < count; ++i) {
        Message* msg = batch[i];
        if (msg->bytes_written == msg->header_len + msg->payload_len) {
            queue.completed(msg);
            continue;
        }
        // A message that is partly out must be continued before another starts, so it becomes
        // current and just the ones after it go back. With three messages, the first complete and
        // the second half written, the second is kept and the third returned.
        if (msg->bytes_written > 0) {
            current = msg;
            ++i;
        }
        giveBackFrom(i);
        break;
    }
    return current != nullptr ? WriteOutcome::PARTIAL : WriteOutcome::DONE;
}

// Chooses what follows authentication from the bits of password_changes still set. The top bit,
// 0x8000, stands for the platform password, as applyChangePasswordReply() clears it for kind 1.
// With no bits set, or with changes ignored, the link goes on to the limits step.
void applyPasswordRules(PasswordSteps& link, ClientManager& manager, bool may_reset_to_configured) {
    PasswordSteps::Fields f = link.fields();
    bool cluster = manager.getVEVMode() == CLUSTER_MODE;
    std::string default_pwd = manager.getDefaultLocalPWD();
    uint16_t changes = *f.password_changes;
    if (cluster && (changes & 0x8000) == 0 && may_reset_to_configured && *f.authtok != default_pwd) {
        link.note(PasswordNote::RESET_TO_CONFIGURED);
        link.sendSetPWD(2, 1, default_pwd, *f.authtok);
        return;
    }
    // Links of the same machine waiting on this password are reset, never this one.
    if (changes == 0 || f.ignore_password_changes) {
        link.enterImplLimits();
        if (!f.mtms->empty()) link.resetSameMachine(*f.authtok);
        return;
    }
    if ((changes & 0x8000) == 0) {
        if (!f.mtms->empty()) link.resetSameMachine(*f.authtok);
        link.changeState(JNX_PASSWORD_CHANGE_PENDING);
        return;
    }
    // Outside cluster mode no password is chosen here; the link waits in the change-pending state.
    if (!cluster) {
        link.changeState(JNX_PASSWORD_CHANGE_PENDING);
        return;
    }
    if (!f.current_pwd->empty()) {
        *f.authtok = *f.current_pwd;
        link.note(PasswordNote::USING_CURRENT);
    } else if (!manager.getDomainPWD().empty()) {
        *f.authtok = manager.getDomainPWD();
        link.note(PasswordNote::USING_DOMAIN);
    } else {
        *f.authtok = default_pwd;
        link.note(PasswordNote::USING_DEFAULT);
    }
    // authtok now holds a password in readable form, so the unreadable one kept beside it no
    // longer applies.
    f.unreadable_authtok->clear();
    link.sendSetPWD(2, 1, std::string(), *f.authtok);
}

void applyChangePasswordReply(PasswordSteps& link, ClientManager& manager, const Message* reply,
                              const Message* request) {
    PasswordSteps::Fields f = link.fields();
    uint16_t status = reply->kelGetErrorCode();
    bool cluster = manager.getVEVMode() == CLUSTER_MODE;
    KelConnectionState state = link.state();
    if (status != 0) {
        // A refused change matters just while a cluster link is authenticating: it must still
        // leave that state, either to wait for the outstanding changes or to go on to the limits.
        if (cluster && state == JNX_AUTHENTICATION_PENDING) {
            if (*f.password_changes != 0)
                link.changeState(JNX_PASSWORD_CHANGE_PENDING);
            else
                link.enterImplLimits();
        }
        return;
    }
    link.note(PasswordNote::CHANGE_SUCCEEDED);
    int request_length = actualPayloadLength(request);
    // The kind byte, the length word at offset 4 and the start of the strings at offset 8 need a
    // request of at least 8 bytes. Each kind clears its own bit: 0xC000 becomes 0x4000 after a
    // platform change.
    if (request_length > 7 && request->payload != nullptr) {
        uint8_t kind = request->payload[0];
        if (kind == 1) {
            link.note(PasswordNote::PLATFORM_CHANGED);
            *f.password_changes &= static_cast<uint16_t>(~0x8000);
            // The new password follows the old one's string: 8 + L_old.
            int at = 8 + payload16(request, 4, request_length);
            if (at < request_length) {
                *f.authtok = payloadText(request, at, request_length);
                f.unreadable_authtok->clear();
                if (!f.mtms->empty()) link.shareNewPassword();
            } else {
                link.note(PasswordNote::NO_NEW_PASSWORD);
            }
            HsMain::getInstance()->markKvoNetConfig();
        } else if (kind == 2) {
            link.note(PasswordNote::GENERAL_CHANGED);
            *f.password_changes &= static_cast<uint16_t>(~0x4000);
        } else if (kind == 3) {
            link.note(PasswordNote::ADMIN_CHANGED);
            *f.password_changes &= static_cast<uint16_t>(~0x2000);
        }
    }
    link.note(PasswordNote::CHANGES_LEFT);
    bool done = false;
    if (cluster && state == JNX_AUTHENTICATION_PENDING) {
        if (*f.password_changes != 0)
            link.changeState(JNX_PASSWORD_CHANGE_PENDING);
        else
            done = true;
    } else if (*f.password_changes == 0 && state == JNX_PASSWORD_CHANGE_PENDING) {
        done = true;
    } else {
        link.changeState(state);
    }
    if (done) {
        link.enterImplLimits();
        if (!f.mtms->empty()) link.resetSameMachine(std::string());
    }
}

// A timer that is not set never wins, whatever expiration it still holds.
long earlierSecond(long second, const Timer& timer) {
    if (!timer.isTimerSet()) return second;
    return timer.expirationSecond() < second ? timer.expirationSecond() : second;
}

// Returns Client::TIMERS_NEVER when none of the timers is set. Of the idle messages just the front
// one is looked at, and null stands for none.
long linkNextTimerSecond(const Timer& kill_alarm, const Timer& poll_alarm, const Message* idle_front) {
    long second = earlierSecond(earlierSecond(Client::TIMERS_NEVER, kill_alarm), poll_alarm);
    if (idle_front != nullptr) second = earlierSecond(second, idle_front->getTimer());
    return second;
}
