// What the service-processor and power-controller links share beyond their
// transport: the state sets, bounded reads of a device's reply, the SLP and
// version replies as both read them, the kill alarm's reasons, password
// padding and the dump of a queued message.
#ifndef HS_DEVICE_LINK_RULES_H
#define HS_DEVICE_LINK_RULES_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "Client.h"
#include "KelConnectionRecord.h"
#include "Message.h"

class ClientManager;
class DeviceInterface;
class Message;

// A change into the line-down range is ignored while in these.
bool isStickyState(KelConnectionState state);
bool isLineDownRange(KelConnectionState state);
// Pass-throughs are accepted, and the vport announced, only in these.
bool isLinkUpState(KelConnectionState state);

// The payload without padding, never more than the buffer holds.
int actualPayloadLength(const Message* msg);
// Big-endian 16-bit number of the payload; 0 when it does not lie within the first `length` bytes.
uint16_t payload16(const Message* msg, int offset, int length);
// The NUL-terminated text at offset, never read past `end`.
std::string payloadText(const Message* msg, int offset, int end);

// The machine and slot an SLP reply names; false when its chain runs past the payload.
bool readSlpIdentity(const Message* reply, std::string& mtms, char& slot);

// The fields of an accepted version reply after its first 10 bytes.
struct VersionIdentity {
    enum Stage { COMPLETE, BEFORE_SERIAL, BEFORE_BRAND, AT_BRAND };
    Stage stage = COMPLETE;
    int needed = 0;  // the length the failing check wanted
    std::string id;  // type-model "*" serial
    char brand[2] = {0, 0};
    bool has_counter = false;
    uint16_t counter = 0;
};
VersionIdentity readVersionIdentity(const Message* reply, int length);

// A timer length computed from record times, which may each be as large as
// an int: worked out in 64 bits and kept within an int.
int timerLength(long long hundredths);

// The kill alarm's last-down reason and code for the state it expired in.
void killAlarmReason(KelConnectionState state, uint32_t message_seconds, uint32_t connect_seconds,
                     uint16_t& reason, uint32_t& code);

// The password followed by 1 to 4 NULs so that 2 + its length is a multiple of 4.
std::string padPassword(const std::string& password, int& text_length, int& pad_length);
// The given bytes without their trailing NULs.
std::string unpaddedText(const uint8_t* bytes, uint16_t length);

bool startsWithHsMarker(const Message* msg);
// A set-polling-frequency request that is not a disconnect poll.
bool isPlainPoll(const Message* msg);
// The link's own handshake requests take no credit.
bool isHandshakePair(uint32_t pair);
// Whether this source already has its bound of messages queued here.
template <typename Queue>
bool sourceAtQueueBound(const Queue& queue, uint32_t source) {
    if (queue.size() < QUEUED_MESSAGES_BEFORE_BYTES_COUNT) return false;
    size_t count = 0;
    size_t bytes = 0;
    for (const auto& info : queue) {
        if (info.msg_ptr->getSourceClient() != source) continue;
        ++count;
        bytes += messageFootprint(info.msg_ptr);
    }
    return count >= MAX_QUEUED_MESSAGES || bytes >= MAX_QUEUED_BYTES;
}

// A held disconnect request that a new one replaces: a remove (remove_minor,
// first byte not 1) is answered with failure_minor, a reset or a temporary
// disconnect stays with its owner, anything else is freed.
void letGoOfDisconnect(Message* pending, uint8_t remove_minor, uint8_t failure_minor, int disconnect_response_rc,
                       int client_number, ClientManager& manager);
// The state that waits for a handshake reply of this pair; false for any other pair.
bool handshakeReplyStep(uint32_t pair, KelConnectionState& waiting);
// A message that carries a password is dumped without its payload.
void dumpQueuedMessage(FILE* out, const Message* msg, const char* description);

class Timer;
// The first second at which a link's timer check can act by itself: its kill
// and poll alarms and, while nothing is being written, the command timer of
// the message at the front of its queue (answered 1004 once it runs out).
long linkNextTimerSecond(const Timer& kill_alarm, const Timer& poll_alarm, const Message* idle_front);
// The earlier of a second and a timer's, when that is set.
long earlierSecond(long second, const Timer& timer);

// What a link's queue gives the writer behind its current message.
class SendQueue {
public:
    virtual ~SendQueue() {}
    // The next message that may go in the same write, or null; took_credit
    // says whether choosing it took a credit.
    virtual Message* chooseNext(bool& took_credit) = 0;
    // A chosen message the write did not begin goes back to the queue's front.
    virtual void giveBack(Message* msg, bool took_credit) = 0;
    // A message completely written: kept for its reply or freed.
    virtual void completed(Message* msg) = 0;
};

enum class WriteOutcome { NOTHING, PARTIAL, DONE };

// One write: raw, one call for the current message and what the queue gives
// behind it, at most DEVICE_MAXIMUM_WRITE_SIZE bytes; in library mode one
// send per message, the next chosen while each completes, as many bytes.
// Messages chosen but not begun go back in their order with their credits;
// current is left holding a partly written message, or null. On IoException
// current is still set, for the caller to log and free.
WriteOutcome writeCurrentAndQueued(DeviceInterface& transport, Message*& current, SendQueue& queue);

// The password steps both kinds of link take after the authentication reply
// and after a change-password reply; the link gives its record's fields, its
// actions and the wording of its traces.
enum class PasswordNote {
    RESET_TO_CONFIGURED,  // the default password worked: set the configured one
    USING_CURRENT,        // the platform password is set to the current password...
    USING_DOMAIN,         // ...to the domain password
    USING_DEFAULT,        // ...to the default password
    CHANGE_SUCCEEDED,     // a change-password reply with status 0, before the mask changes
    PLATFORM_CHANGED,
    GENERAL_CHANGED,
    ADMIN_CHANGED,
    NO_NEW_PASSWORD,      // the kept request holds no new password
    CHANGES_LEFT,         // the mask after the reply
};

class PasswordSteps {
public:
    struct Fields {
        std::string* authtok;
        std::string* unreadable_authtok;
        uint16_t* password_changes;
        const std::string* mtms;
        const std::string* current_pwd;  // pwdList[0]
        bool ignore_password_changes;
    };
    virtual ~PasswordSteps() {}
    virtual Fields fields() = 0;
    virtual KelConnectionState state() = 0;
    virtual void changeState(KelConnectionState state) = 0;
    virtual void enterImplLimits() = 0;
    virtual void sendSetPWD(uint32_t version, uint32_t kind, const std::string& old_pwd, const std::string& new_pwd) = 0;
    // Resets the unauthenticated links of the same machine, never this one.
    virtual void resetSameMachine(const std::string& password) = 0;
    // Gives the record's new platform password to the other records of its machine.
    virtual void shareNewPassword() = 0;
    virtual void note(PasswordNote which) = 0;
};

// After an accepted authentication reply whose mask is in password_changes.
// A link that logged in with the default password may set the configured one
// (may_reset_to_configured: a command link that did).
void applyPasswordRules(PasswordSteps& link, ClientManager& manager, bool may_reset_to_configured);
// A change-password reply; its request (kept) is read within its payload.
void applyChangePasswordReply(PasswordSteps& link, ClientManager& manager, const Message* reply,
                              const Message* request);

#endif
