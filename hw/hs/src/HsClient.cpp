// A local client connection: framing, stamping of requests, the answer queue.
#include "HsClient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "HsException.h"
#include "IoWatch.h"
#include "Message.h"
#include "hs_names.h"
#include "hs_util.h"

HsClient::HsClient(ClientManager& manager, GlobalConfig& config)
    : Client(HS_CLIENT),
      current_msg(nullptr),
      client_registered(false),
      client_manager(manager),
      global_config(config),
      new_msg(nullptr),
      hdr_ptr(nullptr),
      input_buffered(false),
      last_write_pass(0) {
    // A value of -1 means no connection: flushOutput() and updatePollFlags() do nothing while fd
    // is negative, and closeFd() skips the interface.
    fd = -1;
}

// Each stage has its own try block, because no exception may leave a destructor and a failure in
// one stage must not skip the next. No message is deleted twice: writeOutput() takes current_msg
// out of out_msgs, and sendAnswer() clears new_msg before it queues the message.
HsClient::~HsClient() {
    try {
        __VInPrint("HsClient::~HsClient()");
        hdr_ptr = nullptr;
        if (client_registered) {
            uint32_t number = static_cast<uint32_t>(client_number);
            global_config.localRegDown(number);
        }
    } catch (...) {
    }
    try {
        closeFd();
    } catch (...) {
    }
    for (Message* msg : out_msgs) delete msg;
    out_msgs.clear();
    delete current_msg;
    current_msg = nullptr;
    delete new_msg;
    new_msg = nullptr;
    try {
        __VTrace("HsClient::~HsClient() run for client_id = %d", client_number);
        __VOutPrint("HClient::~HsClient()");
    } catch (...) {
    }
}

int HsClient::acceptConnection(int listen_fd) {
    int conn;
    try {
        conn = interface.acceptFd(listen_fd);
    } catch (IoException&) {
        // Logging may change errno, so it is saved and put back for whoever handles the rethrown
        // exception.
        int err = errno;
        __VWarning("HsClient::acceptConnection failed.");
        errno = err;
        throw;
    }
    fd = conn;
    // A descriptor beyond the readiness set could never be served.
    if (fd >= MAX_FDS) {
        __VWarning("HsClient::acceptConnection failed.");
        try {
            closeFd();
        } catch (IoException&) {
        }
        throw IoException("HsInterface::acceptFd() failed during accept().");
    }
    struct sockaddr_in peer;
    socklen_t peer_len = sizeof peer;
    memset(&peer, 0, sizeof peer);
    if (getpeername(fd, reinterpret_cast<struct sockaddr*>(&peer), &peer_len) == 0 && peer.sin_family == AF_INET) {
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        setIdString(std::string(text) + ":" + std::to_string(ntohs(peer.sin_port)));
    }
    updatePollFlags();
    return fd;
}

// Takes ownership of msg, which answerGone() or the destructor deletes. The message is converted
// here, so its header must be complete before the call. It is pushed before answerQueued() runs,
// because the count taken there has to include it.
void HsClient::sendMessage(Message* msg) {
    __VInPrint("HsClient::sendMessage() to client_id (%d)", client_number);
    msg->hsEndianConvert();
    msg->bytes_written = 0;  // a queued message is not begun
    out_msgs.push_back(msg);
    answerQueued(msg);
    updatePollFlags();
    __VOutPrint("HsClient:sendMessage()");
}

void HsClient::processMessages(bool can_read, bool can_write) {
    __VInPrint("HsClient:processMessages(%d,%d), client_id=%d vport=0x%x.", can_read, can_write, client_number,
               vport_number);
    // Every whole frame at hand is served, up to the cap; the socket is read
    // once, and only when poll reported it readable.
    bool may_read = can_read;
    int served = 0;
    try {
        // Dispatching a frame can queue an answer that sets reading_held, so the hold is tested
        // again before each frame. Frames already buffered then wait until answerGone() lifts it.
        while (served < MAX_FRAMES_PER_TURN && !reading_held) {
            new_msg = interface.receiveMessage(may_read);
            if (new_msg == nullptr) break;
            ++served;
            dispatchReceived();
        }
    } catch (IoException&) {
        __VOutPrint("HsClient:processMessages got an IoException, client_id = %d", client_number);
        throw;
    }
    // This must precede writeOutput(): completed writes may lift the hold, and answerGone() then
    // sets input_buffered itself. Computed afterwards, it would become false again, since a loop
    // cut short by the hold has served fewer than the cap.
    input_buffered = !reading_held && served == MAX_FRAMES_PER_TURN && interface.hasBufferedInput();
    writeOutput();
    updatePollFlags();
    __VOutPrint("HsClient:processMessages client_id = %d.\n", client_number);
}

// The conversion comes first because the header fields are read right after it. On normal return
// processRequest() has left new_msg and hdr_ptr null, so the next received frame overwrites
// nothing that is still owned.
void HsClient::dispatchReceived() {
    new_msg->hsEndianConvert();
    new_msg->setSourceClient(static_cast<uint32_t>(client_number));
    hdr_ptr = new_msg->hsGetHdrPtr();
    __VTrace("cmd_timeout = %d seconds", hdr_ptr->u.cmd_timeout);
    // A cmd_timeout of 30 sets the timer to 3000, and zero sets no timer here.
    if (hdr_ptr->u.cmd_timeout != 0) new_msg->setTimer(static_cast<int>(hdr_ptr->u.cmd_timeout) * 100);
    // Every answer builder sets it back.
    new_msg->header_len = 0;
    __VTrace("Client REQUEST -----------------------------------");
    __VTrace("       Major=0x%x(%s), Minor=0x%x(%s)", hdr_ptr->major, convertMajorOpToStr(hdr_ptr->major), hdr_ptr->minor,
             convertMinorOpToStr(hdr_ptr->major, hdr_ptr->minor));
    processRequest();
}

void HsClient::writeOutput() {
    if (current_msg == nullptr && !out_msgs.empty()) {
        current_msg = out_msgs.front();
        out_msgs.pop_front();
        current_msg->bytes_written = 0;
    }
    if (current_msg == nullptr) return;
    last_write_pass = client_manager.fdPass();
    // The message being written and those queued behind it share one call;
    // only the ones it completes leave, so the queue stays as it was for the rest.
    Message* batch[HS_MAX_BATCH];
    int count = 0;
    batch[count++] = current_msg;
    for (auto it = out_msgs.begin(); it != out_msgs.end() && count < HS_MAX_BATCH; ++it) batch[count++] = *it;
    int complete;
    try {
        complete = interface.sendMessages(batch, count);
    } catch (IoException&) {
        __VOutPrint("HsClient:processMessages got an IoException, client_id = %d", client_number);
        // The message in progress is given up when the write fails; those queued behind it stay in
        // out_msgs.
        answerGone(current_msg);
        current_msg = nullptr;
        throw;
    }
    // Nothing was completed, so current_msg stays in place and keeps its bytes_written for the
    // next call.
    if (complete == 0) return;
    answerGone(current_msg);
    current_msg = nullptr;
    // Index 0 was current_msg, so counting starts at 1. With five messages in the batch and
    // complete at 2, one queued message leaves here; if the third was begun, it becomes
    // current_msg without having its bytes_written reset.
    for (int i = 1; i < complete; ++i) {
        answerGone(out_msgs.front());
        out_msgs.pop_front();
    }
    // A message begun by this call is now the one being written.
    if (!out_msgs.empty() && complete < count && out_msgs.front()->bytes_written > 0) {
        current_msg = out_msgs.front();
        out_msgs.pop_front();
    }
}

// Starts the hold when either limit is exceeded. The hold ends only at half of both, so reading
// does not flip on and off around one value: with a message limit of 100, it would start at 101
// and could end at 50.
void HsClient::answerQueued(Message* msg) {
    queued_bytes += messageFootprint(msg);
    size_t count = out_msgs.size() + (current_msg != nullptr ? 1 : 0);
    if (!reading_held && (count > MAX_QUEUED_MESSAGES || queued_bytes > MAX_QUEUED_BYTES)) {
        reading_held = true;
        input_buffered = false;
        __VTrace("HsClient: client_id = %d reads none of its answers (%zu queued, %zu bytes): not read until it does",
                 client_number, count, queued_bytes);
    }
}

// The footprint must equal the one added by answerQueued(), or queued_bytes drifts. Callers unlink
// msg only after this returns, so count still includes it.
void HsClient::answerGone(Message* msg) {
    queued_bytes -= messageFootprint(msg);
    delete msg;
    if (!reading_held) return;
    size_t count = out_msgs.size() + (current_msg != nullptr ? 1 : 0);
    if (count <= MAX_QUEUED_MESSAGES / 2 && queued_bytes <= MAX_QUEUED_BYTES / 2) {
        reading_held = false;
        // Frames that came while it was held are served without new bytes.
        input_buffered = interface.hasBufferedInput();
        __VTrace("HsClient: client_id = %d is read again", client_number);
    }
}

// Skips a client whose output was already written in the current pass, since writeOutput() records
// the pass number in last_write_pass.
void HsClient::flushOutput() {
    if (fd < 0 || last_write_pass == client_manager.fdPass()) return;
    if (current_msg == nullptr && out_msgs.empty()) return;
    writeOutput();
    updatePollFlags();
}

void HsClient::registrationRequest(RegType&, int) {
    __VWarning("HsClient::registrationRequest Unsupported");
    throw RegFailException("HsClients do not support this type of Registration.");
}

// Clearing fd before the interface closes means a throwing close is not tried again by a later
// call, such as the one in the destructor.
void HsClient::closeFd() {
    __VInPrint("HsClient::closeFd()");
    if (fd != -1) {
        fd = -1;
        try {
            interface.closeFd();
        } catch (IoException&) {
            __VTrace("HsClient::closeFd() got an IoException.");
            __VOutPrint("HsClient::closeFd()");
            throw;
        }
    }
    __VOutPrint("HsClient::closeFd()");
}

// Needed after each change to the queue or the hold. A held client with answers waiting passes
// false, true, false: no reading, but writing goes on, which is what lets the hold end.
void HsClient::updatePollFlags() {
    if (fd < 0) return;
    client_manager.setFdFlags(fd, !reading_held, current_msg != nullptr || !out_msgs.empty(),
                              input_buffered && !reading_held);
}
