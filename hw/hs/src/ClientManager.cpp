// The client registry: numbering, the vport table, deletion, the per-turn
// descriptor and timer passes, delivery and the state dump.
#include "ClientManager.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <unistd.h>

#include "HsException.h"
#include "HsMain.h"
#include "HsSettings.h"
#include "KelClient.h"
#include "KelConnectionRecord.h"
#include "Message.h"
#include "RlqClient.h"
#include "RlqConnectionRecord.h"
#include "hs_names.h"
#include "hs_util.h"

namespace {

// The highest number addClient hands out. Numbers are stored as int but compared as unsigned, so
// those from 0x80000000 up are negative in the map's key type and in %d traces.
constexpr uint32_t LAST_CLIENT_NUMBER = 0xEFFFFFFE;

}  // namespace

// max_value holds the last number given out, so the first client gets MIN_KEY_VALUE + 1. Collision
// checks stay off until the numbers wrap.
ClientManager::ClientManager(IoWatch& watch, RegList& registrations)
    : io_watch(watch),
      reg_list(registrations),
      max_value(static_cast<int>(MIN_KEY_VALUE)),
      check_for_collisions(false),
      vport_table{},
      m_slip_ip_gateway(0),
      m_slip_prefix_length(0),
      m_slip_network_address(0),
      m_slip_ip_range_lower(0),
      m_slip_ip_range_upper(0),
      correlation_token_incrementer(0x20000000),
      m_slip_mtu(2048),
      vev_running_mode(STANDALONE_MODE),
      vev_platform(ON_KVO),
      default_local_pwd(HS_DEFAULT_LOCAL_PWD),
      run_korv_global_scope(false) {}

// Clients go through deleteClient so that their descriptors, timers and sessions are released too.
// Exceptions are swallowed, because one leaving a destructor would end the process.
ClientManager::~ClientManager() {
    try {
        while (!client_map.empty()) {
            auto first = client_map.begin();
            int key = first->first;
            try {
                deleteClient(key);
            } catch (...) {
            }
            // Never loop on an entry whose deletion failed before it was erased.
            auto left = client_map.find(key);
            if (left != client_map.end()) {
                Client* client = left->second;
                // Erased before the delete, so that nothing the client's destructor triggers can
                // look it up again.
                client_map.erase(left);
                delete client;
            }
        }
    } catch (...) {
    }
    // The manager owns the session nodes and the queued messages, and frees them after the
    // clients, whose deletion may still use them.
    for (auto& entry : m_vserial_connection_map) delete entry.second;
    m_vserial_connection_map.clear();
    for (Message* msg : m_hsmain_message_list) delete msg;
    m_hsmain_message_list.clear();
}

// The connections' own interest updates: the kernel set changes only when
// the interest does, so serving a message costs no extra call.
int ClientManager::setFdFlags(int fd, bool want_read, bool want_write) {
    return io_watch.changeFdFlags(fd, want_read, want_write);
}

// Also tells the watch whether the connection holds input it has already read, which the kernel
// would not report as readable. The result is that of the flag change alone.
int ClientManager::setFdFlags(int fd, bool want_read, bool want_write, bool input_buffered) {
    int rc = io_watch.changeFdFlags(fd, want_read, want_write);
    io_watch.setBufferedInput(fd, input_buffered);
    return rc;
}

// Common end of both numbering paths. The client is stamped before the map insert, so after a
// ClientInsertException it carries a number but is not registered.
void ClientManager::insertNumbered(Client* client, int number) {
    client->setClientNumber(number);
    if (!client_map.emplace(number, client).second) throw ClientInsertException();
    noteOwner(client->getFd(), number);
    // Puts the new client into the next checkTimers pass, which asks for its first due second and
    // queues it.
    touchTimers(number);
    hs_trace("KZTVCLMD: Client %d added with fd %d.", number, client->getFd());
}

// Numbers simply count up until 0xEFFFFFFE has been given out. The next call resets max_value to
// MIN_KEY_VALUE and turns on the collision search, which then stays on because old clients may
// still hold low numbers.
int ClientManager::addClient(Client* client) {
    if (static_cast<uint32_t>(max_value) == LAST_CLIENT_NUMBER) {
        max_value = static_cast<int>(MIN_KEY_VALUE);
        check_for_collisions = true;
    }
    if (check_for_collisions) return collisionInsertClient(client);
    // Added as unsigned, because the count passes 0x7FFFFFFF, where int addition would overflow.
    max_value = static_cast<int>(static_cast<uint32_t>(max_value) + 1);
    insertNumbered(client, max_value);
    return max_value;
}

// After the wrap, the next number after max_value that no live connection
// holds; at most one pass over the live numbers is skipped.
int ClientManager::collisionInsertClient(Client* client) {
    uint32_t candidate = static_cast<uint32_t>(max_value);
    // One try more than there are live clients: with 3 clients, 4 successive candidates are
    // tested, and at most 3 of them can be taken.
    for (size_t tries = 0; tries <= client_map.size(); ++tries) {
        // Past the last number the search resumes at MIN_KEY_VALUE + 1, the same first number that
        // a fresh manager gives out.
        candidate = candidate >= LAST_CLIENT_NUMBER ? MIN_KEY_VALUE + 1 : candidate + 1;
        if (candidate <= MIN_KEY_VALUE) candidate = MIN_KEY_VALUE + 1;
        if (client_map.find(static_cast<int>(candidate)) == client_map.end()) {
            max_value = static_cast<int>(candidate);
            insertNumbered(client, max_value);
            return max_value;
        }
    }
    throw ClientInsertException();
}

// Registers the client and makes it reachable by vport. The slot is written after the insert has
// succeeded, so a failed insert leaves the table as it was.
int ClientManager::addClient(Client* client, uint32_t vport) {
    client->setVportNumber(vport);
    int number;
    try {
        number = addClient(client);
    } catch (ClientInsertException& e) {
        throw ClientInsertException(e.getErrorMessage(), e.getExternalReasonCode(), e.getInternalReasonCategory(),
                                    e.getInternalReasonCode());
    }
    // The mask reduces the vport to a table index, so vports that differ only in bits outside the
    // mask share one slot.
    int& slot = vport_table[vport & ZK_LOCAL_MASK];
    if (slot != 0) hs_trace("KZTVCLMD: Duplicate client added at vport %d", static_cast<int>(vport));
    // On a duplicate the newer client takes the slot. The older one stays in client_map and can
    // still be reached by its number.
    slot = number;
    return number;
}

// Takes the client out of the watch, the indexes, the sessions and the vport table before it
// leaves client_map and is freed. Number and pointer are copied first, since the iterator may not
// survive the session cleanup.
void ClientManager::runDeletionSequence(ClientMap::iterator entry) {
    hs_trace("KZTVCLMT: -> ClientManager::deleteClient()");
    int number = entry->first;
    Client* client = entry->second;
    io_watch.removeFd(client->getFd());
    // Passing the number as previous clears the index entry only if it still names this client,
    // not a newer one on the same descriptor.
    noteOwner(client->getFd(), 0, number);
    dropTimers(number);
    cim_client_daemon_set.erase(number);
    if (client->getClientType() == HS_CLIENT) cleanupVirtualSerialClientConnections(number);
    // Slots are matched by client number, not by the client's vport: a slot that a duplicate has
    // taken over belongs to the newer client and must stay.
    for (int& slot : vport_table) {
        if (slot != number) continue;
        if (client->getClientType() == KEL_CLIENT) cleanupVirtualSerialKelConnections(client->getVportNumber());
        slot = 0;
    }
    // The session cleanup may have delivered messages; find the entry afresh.
    auto still = client_map.find(number);
    if (still != client_map.end()) {
        client_map.erase(still);
        // Gone from every table first: whatever the destructor sends cannot reach it.
        delete client;
    }
    hs_trace("KZTVCLMT: <- ClientManager::deleteClient()");
}

// Throws ClientNotFoundException for an unknown number. After a normal return the client object is
// freed, so pointers from getClientPtr must not be used again.
void ClientManager::deleteClient(int client_number) {
    __VInPrint("ClientManager::deleteClient(client_id=%d)", client_number);
    auto entry = client_map.find(client_number);
    if (entry == client_map.end()) {
        __VWarning("KZTVCLMD: ClientManager got a request to delete a Client it couldn't find, client_id = %d",
                   client_number);
        throw ClientNotFoundException();
    }
    runDeletionSequence(entry);
    __VOutPrint("ClientManager::deleteClient");
}

// A ClientDeleteException is traced and goes no further, so the caller does not learn of it.
void ClientManager::deleteClientAtVport(uint32_t vport) {
    try {
        deleteClient(vport_table[vport & ZK_LOCAL_MASK]);
    } catch (ClientDeleteException&) {
        hs_trace("KZTVCLMD: deleteClientAtPort caught a clientdeleteexception");
    }
}

// Works in three passes: peer links, then WTN and RLD clients, then whatever is left. A client
// whose deletion fails in one pass is tried again in a later pass that accepts its type.
void ClientManager::deleteAllClients() {
    hs_trace("KZTVCLMD: deleteAllClients() needs to delete %d clients.", static_cast<int>(client_map.size()));
    int deleted = 0;
    auto foreign = [](ClientType t) { return t == WTN_CLIENT || t == RLD_CLIENT; };
    auto any = [](ClientType) { return true; };
    // The unary plus turns a captureless lambda into a plain function pointer, so that it fits in
    // the array beside isPeerLinkType.
    bool (*passes[])(ClientType) = {isPeerLinkType, +foreign, +any};
    for (auto wanted : passes) {
        // Restart from the first entry after each deletion; past a failed one,
        // go on after it so that it cannot stop the pass.
        auto it = client_map.begin();
        while (it != client_map.end()) {
            if (!wanted(it->second->getClientType())) {
                ++it;
                continue;
            }
            int key = it->first;
            try {
                deleteClient(key);
                ++deleted;
                it = client_map.begin();
            } catch (HsException&) {
                // Searching by key works even if the failed deletion removed entries, where a
                // saved iterator could be dangling.
                it = client_map.upper_bound(key);
            }
        }
    }
    hs_trace("KZTVCLMD: deleteAllClients() deleted %d clients.", deleted);
}

// Throws instead of returning null. The manager keeps ownership, and the pointer is good until
// that client is deleted, which a send to it can cause.
Client* ClientManager::getClientPtr(int client_number) {
    auto entry = client_map.find(client_number);
    if (entry == client_map.end()) throw ClientNotFoundException("There are no Clients with that key.");
    return entry->second;
}

// An unknown number counts as not active, so callers can pass a number read from the vport table
// without a lookup of their own.
bool ClientManager::isActiveKelClient(int client_number) {
    try {
        Client* client = getClientPtr(client_number);
        return client->getClientType() == KEL_CLIENT && client->getStatus() == CLIENT_ACTIVE;
    } catch (ClientNotFoundException&) {
        __VWarning("isActiveKelClient::Got Client Not Found Exception!!");
        return false;
    }
}

bool ClientManager::isActiveRldClient(int client_number) {
    try {
        Client* client = getClientPtr(client_number);
        return client->getClientType() == ZK_RLD_CLIENT && client->getStatus() == CLIENT_ACTIVE;
    } catch (ClientNotFoundException&) {
        __VWarning("isActiveRlqClient::Got Client Not Found Exception!!");
        return false;
    }
}

// Callers see an undeliverable message as ClientNotFoundException, whether the target was unknown
// or its connection failed. In the second case the target is deleted first, so a caller that still
// holds a pointer to it must drop it after the throw.
void ClientManager::sendToClient(Message* msg, int source, int target) {
    Client* client;
    try {
        client = getClientPtr(target);
    } catch (ClientNotFoundException&) {
        __VWarning("isClientAlive::Got Client Not Found Exception!!");
        throw;
    }
    msg->setSourceClient(static_cast<uint32_t>(source));
    msg->setTargetClient(static_cast<uint32_t>(target));
    try {
        client->sendMessage(msg);
        // Sending may change when the target's timers are due, so the next timer pass has to ask
        // again.
        touchTimers(target);
        // During checkFds the target is remembered, and flushGainedOutput flushes it at the end of
        // the same pass. The search keeps a target from being listed twice.
        if (in_fd_pass && std::find(gained_output.begin(), gained_output.end(), target) == gained_output.end())
            gained_output.push_back(target);
    } catch (IoException&) {
        __VWarning("ClientManager::sendToClient() caught an IoException");
        try {
            deleteClient(target);
        } catch (ClientNotFoundException&) {
            __VWarning("ClientManager::sendToClient() caught a ClientNotFoundException");
            throw;
        } catch (ClientDeleteException&) {
            __VWarning("ClientManager::sendToClient() caught a ClientNotFoundException");
            throw ClientNotFoundException();
        }
        __VWarning("ClientManager::sendToClient() caught a ClientNotFoundException");
        throw ClientNotFoundException("There is no Client with that id.");
    }
}

// Compared as unsigned, so that high numbers, negative as int, are judged by their real size. The
// 0 of an empty slot is refused, as are 1 to 9; 10 is the lowest number accepted.
bool ClientManager::routeHolds(int number) const {
    uint32_t n = static_cast<uint32_t>(number);
    return n > 9 && n <= MAX_KEY_VALUE;
}

// Throws ClientNotFoundException unless the slot names a KEL client in active state; sendToClient
// can still raise it when the write fails.
void ClientManager::sendToKelVport(Message* msg, int source, uint32_t vport) {
    int number = vport_table[vport & ZK_LOCAL_MASK];
    if (!routeHolds(number) || !isActiveKelClient(number))
        throw ClientNotFoundException("There is no active Client for that vport  id.");
    try {
        sendToClient(msg, source, number);
    } catch (ClientNotFoundException&) {
        __VWarning("sendToKelVport::Got Client Not Found Exception!!");
        throw;
    }
}

// Same path as sendToKelVport, but the slot must name an active ZK_RLD_CLIENT. The two kinds share
// one table, so this check keeps a message from reaching the wrong kind.
void ClientManager::sendToRldVport(Message* msg, int source, uint32_t vport) {
    int number = vport_table[vport & ZK_LOCAL_MASK];
    if (!routeHolds(number) || !isActiveRldClient(number))
        throw ClientNotFoundException("There is no active Client for that vport  id.");
    try {
        sendToClient(msg, source, number);
    } catch (ClientNotFoundException&) {
        __VWarning("In sendToRldVport::Got Client Not Found Exception!!");
        throw;
    }
}

// Unlike the two senders above, this checks neither type nor status: a client that is registered
// but not yet active gets the message too.
void ClientManager::sendToVport(Message* msg, int source, uint32_t vport) {
    int number = vport_table[vport & ZK_LOCAL_MASK];
    if (!routeHolds(number)) throw ClientNotFoundException("There is no active Client for that vport  id.");
    sendToClient(msg, source, number);
}

// Failures go on to the caller after a warning. The timers are touched only when the client has
// accepted the request, as either exception skips that step.
void ClientManager::sendRegistrationRequest(RegType& reg, int source, int target) {
    hs_trace("KZTVCLMT: -> ClientManager::sendRegistrationRequest()");
    try {
        getClientPtr(target)->registrationRequest(reg, source);
        touchTimers(target);
    } catch (ClientNotFoundException&) {
        __VWarning("sendRegistrationRequest::Got Client Not Found Exception!!");
        throw;
    } catch (RegFailException&) {
        __VWarning("sendRegistrationRequest::Got Registration Failed Exception!!");
        throw;
    }
    hs_trace("KZTVCLMT: <- ClientManager::sendRegistrationRequest()");
}

// Stores why the link went down in the connection record, which is reached through the client and
// so must be written before the client is deleted. Other client types, and clients without a
// record, are left alone.
void ClientManager::noteLastDownReason(int client_number, HsException& e) {
    auto entry = client_map.find(client_number);
    if (entry == client_map.end()) return;
    Client* client = entry->second;
    if (client->getClientType() == KEL_CLIENT) {
        KelClient* kel = dynamic_cast<KelClient*>(client);
        if (kel != nullptr && kel->getConnectionRecord() != nullptr)
            kel->getConnectionRecord()->setLastDownReasonCodes(kel->isVirtualSerial(), e);
    } else if (client->getClientType() == ZK_RLD_CLIENT) {
        RlqClient* rlq = dynamic_cast<RlqClient*>(client);
        if (rlq != nullptr && rlq->getConnectionRecord() != nullptr)
            rlq->getConnectionRecord()->setLastDownReasonCodes(e);
    }
}

// Common cleanup for a connection that failed while being served or flushed. Deletion errors are
// swallowed so that one bad connection does not stop the pass for the others.
void ClientManager::dropAfterIoException(int key, HsException& e) {
    std::string text = e.getErrorMessage();
    __VError("ClientManager::checkFds() got an IoException: %s", text.c_str());
    noteLastDownReason(key, e);
    __VTrace("ClientManager deleting Client = %d", key);
    // The failed call may have deleted the client already, so the number is looked up again.
    if (client_map.find(key) != client_map.end()) {
        try {
            deleteClient(key);
        } catch (ClientNotFoundException&) {
        } catch (ClientDeleteException&) {
        }
    }
}

void ClientManager::flushGainedOutput() {
    // A flush may give output to further connections; they are appended and
    // served in this loop too.
    for (size_t i = 0; i < gained_output.size(); ++i) {
        int key = gained_output[i];
        auto entry = client_map.find(key);
        if (entry == client_map.end()) continue;
        try {
            entry->second->flushOutput();
            touchTimers(key);
        } catch (IoException& e) {
            dropAfterIoException(key, e);
        }
    }
    gained_output.clear();
    // Reset after the loop, since sends made during a flush are recorded only while this is set.
    in_fd_pass = false;
}

// With previous 0 the entry is simply overwritten. Otherwise it changes only if it still names
// previous: if client 12 is deleted after client 20 has taken over descriptor 7, the entry stays
// 20.
void ClientManager::noteOwner(int fd, int number, int previous) {
    if (fd < 0 || fd >= MAX_FDS) return;
    if (previous == 0 || fd_owner[fd] == previous) fd_owner[fd] = number;
}

// The connection whose descriptor is fd, or 0. The index is checked against
// the connection on every use; a connection may have changed its descriptor
// since it was added, so a miss makes it anew from the map, once per pass.
int ClientManager::ownerOf(int fd, bool& rebuilt) {
    for (;;) {
        int key = fd_owner[fd];
        if (key != 0) {
            auto entry = client_map.find(key);
            // The entry counts only if the client still exists and still uses this descriptor.
            if (entry != client_map.end() && entry->second->getFd() == fd) return key;
        }
        // The flag belongs to the caller's pass, so several unknown descriptors cost one walk over
        // client_map, not one each.
        if (rebuilt) return 0;
        rebuilt = true;
        for (auto& entry : client_map) noteOwner(entry.second->getFd(), entry.first);
    }
}

// Handles the SLIP interface first, then collects the client numbers behind the ready descriptors,
// serves them in order, and finally flushes connections that were given output on the way.
void ClientManager::checkFds() {
    int slip_fd = m_ip_slip_interface.getFd();
    if (slip_fd != -1) {
        if (io_watch.isErrorSet(slip_fd)) {
            io_watch.clearFdReturnEvents(slip_fd);
            // Unwatched before closeFd, because the system may give a closed descriptor number to
            // the next connection.
            io_watch.removeFd(slip_fd);
            m_ip_slip_interface.slipDown();
            m_ip_slip_interface.closeFd();
            __VError("ClientManager::checkFds() SLIP IO error");
        } else if (io_watch.isReadFdSet(slip_fd)) {
            __VTrace("ClientManager::checkFds() SLIP incoming");
            io_watch.clearFdReturnEvents(slip_fd);
            handleVirtualSlipDaemonInput();
        }
    }

    // Only connections whose descriptor returned events are visited, in
    // ascending client number. Serving one may delete others, so each is
    // looked up afresh; a restart serves nobody twice because served events
    // are cleared.
    ++fd_pass;
    in_fd_pass = true;
    ready_keys.clear();
    bool index_rebuilt = false;
    // The numbers are collected before anything is served, since serving can change the set of
    // watched descriptors.
    for (int fd : io_watch.readyFds()) {
        if (io_watch.returnedEvents(fd) == 0) continue;
        int key = ownerOf(fd, index_rebuilt);
        if (key != 0) ready_keys.push_back(key);
    }
    // Unsigned order puts numbers from 0x80000000 up after the lower ones; as plain int they would
    // come first. The sort also brings duplicates together, which unique needs.
    std::sort(ready_keys.begin(), ready_keys.end(), UnsignedOrder());
    ready_keys.erase(std::unique(ready_keys.begin(), ready_keys.end()), ready_keys.end());
    size_t next = 0;
    while (next < ready_keys.size()) {
        int key = ready_keys[next];
        auto it = client_map.find(key);
        // An earlier connection in this pass may have caused this one to be deleted.
        if (it == client_map.end()) {
            ++next;
            continue;
        }
        Client* client = it->second;
        int cfd = client->getFd();
        try {
            if (io_watch.isErrorSet(cfd)) {
                io_watch.clearFdReturnEvents(cfd);
                ClientType type = client->getClientType();
                if (type == KEL_CLIENT || type == ZK_RLD_CLIENT) {
                    char byte;
                    // The connection is dropped whatever this returns. The one-byte read just
                    // brings out the pending socket error so that errno can be traced.
                    ssize_t rc = read(cfd, &byte, 1);
                    if (rc < 0) {
                        int err = errno;
                        hs_trace("ClientManager::checkFds() Error file descriptor is set, got errno %d: %s", err,
                                 strerror(err));
                    } else {
                        hs_trace(
                            "ClientManager::checkFds() Error file descriptor is set but read did not fail!  rc = %d",
                            static_cast<int>(rc));
                    }
                }
                __VWarning("ClientManager::checkFds() Error file descriptor is set for client type %d",
                           static_cast<int>(type));
                // Thrown so that an error event takes the same path as a failed read or write:
                // reason noted, client deleted, pass restarted.
                throw IoException("Error file descriptor is set", 0, 0, 0);
            }
            bool readable = io_watch.isReadFdSet(cfd);
            bool writable = io_watch.isWriteFdSet(cfd);
            if (readable || writable) {
                // Cleared before serving, because processMessages may delete the client or change
                // its descriptor, and because a restart from index 0 must find no events left
                // here.
                io_watch.clearFdReturnEvents(cfd);
                client->processMessages(readable, writable);
                // Uses the saved number, not the client pointer, which may be dangling by now.
                // checkTimers ignores numbers that no longer exist.
                touchTimers(key);
            }
            ++next;
        } catch (IoException& e) {
            dropAfterIoException(key, e);
            // Starting over is cheap: served connections have no events left and deleted ones are
            // no longer in the map.
            next = 0;
        } catch (ClientDeleteException&) {
            hs_trace("found dup connection record, need to delete");
            // The record pointers are read while the client still exists, because they cannot be
            // reached through it after deleteClient.
            KelConnectionRecord* kel_record = nullptr;
            RlqConnectionRecord* rlq_record = nullptr;
            auto entry = client_map.find(key);
            if (entry != client_map.end()) {
                if (KelClient* kel = dynamic_cast<KelClient*>(entry->second)) kel_record = kel->getConnectionRecord();
                if (RlqClient* rlq = dynamic_cast<RlqClient*>(entry->second)) rlq_record = rlq->getConnectionRecord();
            }
            __VTrace("ClientManager deleting Client = %d", key);
            if (entry != client_map.end()) {
                try {
                    deleteClient(key);
                } catch (ClientNotFoundException&) {
                } catch (ClientDeleteException&) {
                }
            }
            next = 0;
            // Handed over after the client is gone, so that no live client of this number still
            // refers to the record being removed.
            if (kel_record != nullptr) HsMain::removeDupConnectionRecord(kel_record, KEL_CLIENT);
            if (rlq_record != nullptr) HsMain::removeDupConnectionRecord(rlq_record, ZK_RLD_CLIENT);
        }
    }
    flushGainedOutput();
}

// Notes that a client's due time may have changed. Within a timer pass it also joins the current
// walk: if client 5 is being checked, 8 is still reached in this pass, while 3 waits for the next
// one.
void ClientManager::touchTimers(int client_number) {
    timers_touched.push_back(client_number);
    if (in_timer_pass) timer_walk.insert(client_number);
}

// Keeps timer_queue, ordered by due second, and timer_second, keyed by client, in step. Dropping
// the old entry first leaves at most one queue entry per client.
void ClientManager::scheduleTimers(int client_number, const Client* client) {
    dropTimers(client_number);
    long second = client->nextTimerSecond();
    // A client with no timer running stays out of the queue until something touches it again.
    if (second == Client::TIMERS_NEVER) return;
    timer_queue.emplace(second, client_number);
    timer_second[client_number] = second;
}

// The queue is keyed by second and number together, so timer_second supplies the second needed to
// find the entry. Does nothing for a client that is not queued.
void ClientManager::dropTimers(int client_number) {
    auto at = timer_second.find(client_number);
    if (at == timer_second.end()) return;
    timer_queue.erase(std::make_pair(at->second, client_number));
    timer_second.erase(at);
}

// Checks the connections whose timers are due and those reached since their
// last check, in ascending client number; the others have nothing to do. A
// connection reached during the pass with a higher number is checked in it,
// as a walk over every connection would.
void ClientManager::checkTimers(Timer& now) {
    long second = now.expirationSecond();
    timer_walk.clear();
    timer_walk.insert(timers_touched.begin(), timers_touched.end());
    timers_touched.clear();
    // Takes what is due up to and including this second: at 100, entries for 98 and 100 are taken
    // and 101 stays. dropTimers removes the front entry, which moves the loop on.
    while (!timer_queue.empty() && timer_queue.begin()->first <= second) {
        int key = timer_queue.begin()->second;
        dropTimers(key);
        timer_walk.insert(key);
    }
    in_timer_pass = true;
    auto it = timer_walk.begin();
    while (it != timer_walk.end()) {
        int key = *it;
        auto entry = client_map.find(key);
        if (entry != client_map.end()) {
            Client* client = entry->second;
            client->touchOwnRecord();
            try {
                client->checkTimers(now);
            } catch (ClientDownException& e) {
                // Text and id are copied and traced before deleteClient, after which the client
                // pointer is invalid.
                std::string text = e.getErrorMessage();
                std::string id = client->getIdString();
                __VTrace("ClientManager::checkTimers() Caught a ClientDownException.");
                __VTrace("Client type=%d", static_cast<int>(client->getClientType()));
                __VTrace("Client fd=%d", client->getFd());
                __VTrace("Client id=%s", id.c_str());
                __VTrace("Client msg=%s", text.c_str());
                if (client_map.find(key) != client_map.end()) {
                    try {
                        deleteClient(key);
                    } catch (ClientNotFoundException&) {
                    } catch (ClientDeleteException&) {
                    }
                }
            }
            // Looked up again because the check may have removed the client. A survivor is queued
            // with its new due second, including one that was taken off the queue above.
            auto still = client_map.find(key);
            if (still != client_map.end()) scheduleTimers(key, still->second);
        }
        // Continues by key, so higher numbers that touchTimers added during the check are picked
        // up.
        it = timer_walk.upper_bound(key);
    }
    in_timer_pass = false;
    timer_walk.clear();
}

bool ClientManager::doAnyKELClientsExist() {
    hs_trace("KZTVCLMT: -> ClientManager::doAnyKELClientsExist()");
    for (auto& entry : client_map) {
        if (entry.second->getClientType() == KEL_CLIENT) {
            hs_trace("KZTVCLMT: <- ClientManager::doAnyKELClientsExist() - returning true");
            return true;
        }
    }
    hs_trace("KZTVCLMT: <- ClientManager::doAnyKELClientsExist() - returning false");
    return false;
}

// Compares the raw type value, so the caller passes a ClientType as an int; the walk stops at the
// first match.
bool ClientManager::anyClientExist(int client_type) {
    __VInPrint("KZTVCLMT: ClientManager::anyClientsExist(%d)", client_type);
    bool found = false;
    for (auto& entry : client_map) {
        if (entry.second->getClientType() == client_type) {
            found = true;
            break;
        }
    }
    __VOutPrint("KZTVCLMT: ClientManager::anyClientsExist() ret=%d", found);
    return found;
}

// Ignores both arguments and changes no table; it just prints a line and flushes it.
void ClientManager::globalVportUpdate(uint32_t, uint32_t) {
    printf("      -> in ClientManager::globalVportUpdate function \n");
    fflush(stdout);
}

// Writes the tables as they stand and changes none of them. The order is counters, vport slots,
// clients, registrations, serial sessions, then messages in flight.
void ClientManager::dumpState(FILE* out) {
    fprintf(out, "***** ClientManager state:\n");
    fprintf(out, "                max_value: %d\n", max_value);
    fprintf(out, "     check_for_collisions: %d\n", check_for_collisions ? 1 : 0);
    fprintf(out, "    cim_client_daemon_set: len=%d\n", static_cast<int>(cim_client_daemon_set.size()));
    for (int daemon : cim_client_daemon_set) fprintf(out, "     cim_client_daemon id: %d\n", daemon);
    fprintf(out, "    m_slip_ip_range_lower: 0x%x\n", m_slip_ip_range_lower);
    fprintf(out, "        m_slip_ip_gateway: 0x%x\n", m_slip_ip_gateway);
    fprintf(out, "    m_slip_ip_range_upper: 0x%x\n", m_slip_ip_range_upper);
    fprintf(out, "    correlation_token_inc: 0x%x\n", correlation_token_incrementer);
    for (int slot = 0; slot < MAX_VPORTS; ++slot)
        if (vport_table[slot] != 0) fprintf(out, "      vport_table[%3d] = %d\n", slot, vport_table[slot]);

    fprintf(out, "*********** Client Map table: ***********\n");
    for (auto& entry : client_map) {
        Client* client = entry.second;
        std::string id = client->getIdString();
        fprintf(out, "  *********    client key: %d\n", entry.first);
        fprintf(out, "            client number: %d\n", client->getClientNumber());
        fprintf(out, "            getClientType: %d (%s)\n", static_cast<int>(client->getClientType()),
                convertClientTypeToStr(client->getClientType()));
        fprintf(out, "                client fd: %d\n", client->getFd());
        fprintf(out, "            client id str: '%s'\n", id.c_str());
        fprintf(out, "            client status: %d\n", static_cast<int>(client->getStatus()));
        fprintf(out, "             client vport: %d\n", static_cast<int>(client->getVportNumber()));
        if (client->getClientType() == KEL_CLIENT) {
            fprintf(out, "Dump KEL Client: ---------------------\n");
            // The type tag alone does not make the cast valid, so the specific dump is skipped
            // when the object is of another class.
            if (KelClient* kel = dynamic_cast<KelClient*>(client)) kel->dumpState(out);
        } else if (client->getClientType() == ZK_RLD_CLIENT) {
            fprintf(out, "Dump RLD Client: ---------------------\n");
            if (RlqClient* rlq = dynamic_cast<RlqClient*>(client)) rlq->dumpState(out);
        }
    }

    fprintf(out, "**************** Registration List **********\n");
    for (const RegListRecord& record : reg_list)
        fprintf(out, "             client id: %d reg_mask: 0x%08x\n", static_cast<int>(record.client_id),
                record.reg_mask);

    // These nodes refer to clients by number, so an entry here can be matched with the client keys
    // printed above.
    for (auto& entry : m_vserial_connection_map) {
        const VserialConnectionNode* node = entry.second;
        fprintf(out, " ** VSerialConnection key: 0x%016" PRIx64 "\n", entry.first);
        fprintf(out, "            isSessionOpen: %s\n", node->isSessionOpen ? "true" : "false");
        fprintf(out, "       available_up_bytes: %d\n", static_cast<int>(node->available_up_bytes));
        fprintf(out, "             hs_client_id: %d\n", node->hs_client_id);
        for (int sharer : node->hs_client_refcount_set) fprintf(out, "    hs_client_set_element: %d\n", sharer);
        fprintf(out, "       hs_client_set size: %d\n", static_cast<int>(node->hs_client_refcount_set.size()));
        fprintf(out, "             ipv4_address: 0x%08x\n", node->ipv4_address);
        fprintf(out, "      isDownstreamStopped: %d\n", node->isDownstreamStopped ? 1 : 0);
        fprintf(out, "         session_protocol: %d\n", static_cast<int>(node->session_protocol));
        fprintf(out, "    total_down_bytes_sent: %d\n", static_cast<int>(node->total_down_bytes_sent));
        fprintf(out, "      total_up_bytes_sent: %d\n", static_cast<int>(node->total_up_bytes_sent));
    }
    for (auto& entry : m_ipaddr_to_nodekey_map)
        fprintf(out, "  VSerialNode IpAddr->Key: 0x%08x -> 0x%016" PRIx64 "\n", entry.first, entry.second);
    for (auto& entry : m_kelmsg_to_hsmsg_map) {
        const InflightMsgNode& node = entry.second;
        uint32_t corr_a = 0;
        uint32_t corr_b = 0;
        // Shows bytes 0 to 3 and 8 to 11 of the correlator; bytes 4 to 7 are not printed. memcpy
        // avoids an unaligned read, and the values appear in host byte order: 00 00 00 01 prints
        // as 1 on a big-endian machine.
        memcpy(&corr_a, node.corr, 4);
        memcpy(&corr_b, node.corr + 8, 4);
        fprintf(out, " *InflightMessageNode Key: 0x%4x\n", entry.first);
        fprintf(out, "           client_id: %d\n", node.client_id);
        fprintf(out, "        target_vport: %d\n", static_cast<int>(node.target_vport));
        fprintf(out, "      old_kel_cortok: 0x%4x\n", node.original_kel_correlator);
        fprintf(out, "        hs_cor_tok a: 0x%8x\n", corr_a);
        fprintf(out, "        hs_cor_tok b: 0x%8x\n", corr_b);
        fprintf(out, "             lpar_id: %d\n", node.lpar_id);
        fprintf(out, "          session_id: %d\n", node.session_id);
    }
}
