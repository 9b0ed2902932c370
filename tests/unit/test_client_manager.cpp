// The client registry: numbering, vport routing, the deletion sequence, the
// per-turn descriptor and timer walks, delivery and the state dump.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "ClientManager.h"
#include "FakeClient.h"
#include "FakeClock.h"
#include "HsException.h"
#include "IoWatch.h"
#include "Message.h"
#include "RegListRecord.h"
#include "TraceCapture.h"

namespace {

// A connected pair of stream sockets; `near` is the connection's own end.
struct SocketPair {
    // Both ends start at -1, so if socketpair fails the destructor closes nothing.
    int near_fd = -1;
    int far_fd = -1;
    SocketPair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            near_fd = fds[0];
            far_fd = fds[1];
        }
    }
    // Both ends belong to the pair. Where a test declares it as a local, it closes them when the
    // test body ends, which is before TearDown destroys the manager.
    ~SocketPair() {
        if (near_fd >= 0) close(near_fd);
        if (far_fd >= 0) close(far_fd);
    }
    // One byte is enough to make near_fd report input at the next pollOnce.
    void makeReadable() const { EXPECT_EQ(write(far_fd, "x", 1), 1); }
};

// A loopback TCP connection whose far end sent a byte and then reset it, so
// the near end has pending input and an error condition at once.
struct ResetConnection {
    int near_fd = -1;
    ResetConnection() {
        int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in addr;
        memset(&addr, 0, sizeof addr);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is still zero from the memset, so the kernel picks a free one and parallel runs
        // cannot collide. getsockname then writes the chosen port back into addr, and connect
        // needs it there.
        bind(listener, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
        listen(listener, 1);
        socklen_t len = sizeof addr;
        getsockname(listener, reinterpret_cast<struct sockaddr*>(&addr), &len);
        int far_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // This does not deadlock in a single thread: the kernel completes the handshake into the
        // listen backlog, so a blocking connect returns before accept is called.
        connect(far_fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
        near_fd = accept(listener, nullptr, nullptr);
        close(listener);
        EXPECT_EQ(write(far_fd, "x", 1), 1);
        // Linger switched on with a time of zero makes close send a reset instead of an orderly
        // shutdown. An orderly close would look like plain end of input and raise no error
        // condition on the near end.
        struct linger hard = {1, 0};
        setsockopt(far_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close(far_fd);
        // Waits up to a second for something to arrive at the near end, because the fixture's own
        // select runs with a zero timeout and would not wait for it.
        struct pollfd p = {near_fd, POLLIN, 0};
        poll(&p, 1, 1000);
    }
    ~ResetConnection() {
        if (near_fd >= 0) close(near_fd);
    }
};

// Gives a test an empty registry wired to a real IoWatch and a registration list. The manager is
// declared last, so it is destroyed before the watch and the list that were passed to its
// constructor.
class ClientManagerTest : public ::testing::Test {
protected:
    // The table tests also call this by hand at the start of a row, to get an empty journal, a new
    // watch and a manager that numbers from 11 again.
    void SetUp() override {
        fakeJournal().clear();
        watch_.reset(new IoWatch());
        // With a zero timeout doSelect reports what is ready now and returns, so a test with
        // nothing ready does not hang.
        watch_->setTimeout(0);
        manager_.reset(new ClientManager(*watch_, reg_list_));
    }
    void TearDown() override { manager_.reset(); }

    // The manager owns the client from addClient on; the returned pointer is borrowed and dangles
    // once that client is deleted. A client with a descriptor is watched for reading but not for
    // writing, while one with fd -1 never enters the watch and is reached through timers, sends
    // and deletion.
    FakeClient* add(ClientType type, int fd = -1, ClientStatus_t status = CLIENT_ACTIVE) {
        FakeClient* c = new FakeClient(type, fd, status);
        if (fd >= 0) watch_->setFdFlags(fd, true, false);
        manager_->addClient(c);
        return c;
    }
    // Same ownership as add, but the client has no descriptor and is entered under a vport, so it
    // also takes a slot in the routing table.
    FakeClient* addAt(ClientType type, uint32_t vport, ClientStatus_t status = CLIENT_ACTIVE) {
        FakeClient* c = new FakeClient(type, -1, status);
        manager_->addClient(c, vport);
        return c;
    }
    // An unknown number is reported by an exception, not by a null pointer, so the lookup is
    // turned into a bool here. Other exception types pass through and fail the test.
    bool exists(int number) {
        try {
            manager_->getClientPtr(number);
            return true;
        } catch (ClientNotFoundException&) {
            return false;
        }
    }
    void pollOnce() { watch_->doSelect(); }

    std::unique_ptr<IoWatch> watch_;
    RegList reg_list_;
    std::unique_ptr<ClientManager> manager_;
};

// Captures the dump in memory instead of a file. The stream sets text and size when it is flushed
// or closed, so the string may be built only after fclose. The buffer comes from malloc and has to
// be released with free.
std::string dumpOf(ClientManager& manager) {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    manager.dumpState(out);
    fclose(out);
    std::string result(text, size);
    free(text);
    return result;
}

}  // namespace

TEST_F(ClientManagerTest, NumbersStartAtElevenAndDeviceVportsUseTheLowFourteenBits) {
    TraceCapture trace;
    SocketPair pair;
    FakeClient* first = add(HS_CLIENT, pair.near_fd);
    // 16387 is 16384 + 3, so its low fourteen bits are 3 and the client lands in slot 3. The
    // client itself keeps the full vport number, and the slot holds the client number, here 12.
    FakeClient* device = addAt(KEL_CLIENT, 16387);
    EXPECT_EQ(first->getClientNumber(), 11);
    EXPECT_EQ(device->getClientNumber(), 12);
    EXPECT_EQ(device->getVportNumber(), 16387u);
    EXPECT_EQ(manager_->getVportSlot(3), 12);
    EXPECT_TRUE(trace.contains("KZTVCLMD: Client 11 added with fd " + std::to_string(pair.near_fd) + "."));
    EXPECT_TRUE(trace.contains("KZTVCLMD: Client 12 added with fd -1."));
}

TEST_F(ClientManagerTest, NumberingWrapsIntoCollisionModeAndSkipsLiveNumbers) {
    add(HS_CLIENT);  // 11
    add(HS_CLIENT);  // 12
    // The stored maximum is the last number handed out, so the next client gets 0xEFFFFFFE. That
    // is the last number before the wrap, and reaching it does not yet switch on collision
    // checking.
    manager_->setMaxValue(0xEFFFFFFD);
    FakeClient* last = add(HS_CLIENT);
    EXPECT_EQ(static_cast<uint32_t>(last->getClientNumber()), 0xEFFFFFFEu);
    EXPECT_FALSE(manager_->isCheckingForCollisions());

    // The next number restarts at 11. Numbers 11 and 12 are still in use, so the search moves on
    // to 13. From here on a candidate has to be checked against the live clients.
    FakeClient* wrapped = add(HS_CLIENT);
    EXPECT_TRUE(manager_->isCheckingForCollisions());
    EXPECT_EQ(wrapped->getClientNumber(), 13);
    manager_->deleteClient(11);
    // Puts the counter back to just before the top, this time with collision checking already on.
    manager_->setMaxValue(0xEFFFFFFD);
    FakeClient* again = add(HS_CLIENT);  // 0xEFFFFFFE is taken: wraps to the freed 11
    EXPECT_EQ(again->getClientNumber(), 11);
    // Ascending order is unsigned: the highest number comes last.
    std::string dump = dumpOf(*manager_);
    // The dump prints numbers as signed values: 0xEFFFFFFE minus 2^32 is -268435458. A signed sort
    // would put this client first.
    EXPECT_LT(dump.find("client key: 13\n"), dump.find("client key: -268435458\n"));
}

// Vports 3 and 16387 share slot 3. The second client is logged as a duplicate but accepted, and it
// overwrites the slot. The first stays in the registry and simply gets no more traffic through
// that route.
TEST_F(ClientManagerTest, SecondDeviceAtTheSameSlotWinsTheRoute) {
    TraceCapture trace;
    FakeClient* old_link = addAt(KEL_CLIENT, 3);
    FakeClient* new_link = addAt(KEL_CLIENT, 16387);
    EXPECT_TRUE(trace.contains("KZTVCLMD: Duplicate client added at vport 16387"));
    EXPECT_EQ(manager_->getVportSlot(3), new_link->getClientNumber());
    Message* msg = new Message();
    manager_->sendToKelVport(msg, 99, 3);
    EXPECT_EQ(new_link->received.size(), 1u);
    EXPECT_TRUE(old_link->received.empty());
}

// Runs the three vport sends through one table. The service processor and power controller routes
// need a client of the matching type that is active, while the general route takes whatever holds
// the slot. A refusal and a failing target both surface as ClientNotFoundException and are told
// apart by the message text.
TEST_F(ClientManagerTest, RoutingByVport) {
    enum Route { TO_KEL, TO_RLD, TO_ANY };
    struct Case {
        const char* name;
        bool add_link;
        ClientType type;
        ClientStatus_t status;
        bool failing;
        Route route;
        // The vport given to the send; the link itself is always added at 5. In the row with
        // 0x12344005 the low fourteen bits are 5, so it reaches the same slot.
        uint32_t routed_vport;
        bool delivered;
        // Expected exception text; an empty string means that nothing may be thrown.
        const char* error;
    };
    const char* kNoActive = "There is no active Client for that vport  id.";
    const Case cases[] = {
        {"empty slot", false, KEL_CLIENT, CLIENT_ACTIVE, false, TO_KEL, 5, false, kNoActive},
        {"empty slot, any type", false, KEL_CLIENT, CLIENT_ACTIVE, false, TO_ANY, 5, false, kNoActive},
        {"active service processor", true, KEL_CLIENT, CLIENT_ACTIVE, false, TO_KEL, 5, true, ""},
        {"high bits are not compared", true, KEL_CLIENT, CLIENT_ACTIVE, false, TO_KEL, 0x12344005, true, ""},
        {"inactive service processor", true, KEL_CLIENT, CLIENT_INACTIVE, false, TO_KEL, 5, false, kNoActive},
        {"power controller asked as a service processor", true, ZK_RLD_CLIENT, CLIENT_ACTIVE, false, TO_KEL, 5,
         false, kNoActive},
        {"active power controller", true, ZK_RLD_CLIENT, CLIENT_ACTIVE, false, TO_RLD, 5, true, ""},
        {"inactive power controller", true, ZK_RLD_CLIENT, CLIENT_INACTIVE, false, TO_RLD, 5, false, kNoActive},
        {"service processor asked as a power controller", true, KEL_CLIENT, CLIENT_ACTIVE, false, TO_RLD, 5, false,
         kNoActive},
        {"any route ignores type and status", true, HS_CLIENT, CLIENT_INACTIVE, false, TO_ANY, 5, true, ""},
        {"target fails while taking it", true, KEL_CLIENT, CLIENT_ACTIVE, true, TO_KEL, 5, false,
         "There is no Client with that id."},
        {"target fails, any route", true, HS_CLIENT, CLIENT_ACTIVE, true, TO_ANY, 5, false,
         "There is no Client with that id."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row needs its own manager, or the link of an earlier row would still hold slot 5.
        SetUp();
        bool gone = false;
        FakeClient* link = nullptr;
        if (c.add_link) {
            link = addAt(c.type, 5, c.status);
            link->fail_send = c.failing;
            // The flag tells the checks below whether link may still be dereferenced, since a
            // failing target is deleted inside the send.
            link->destroyed_flag = &gone;
        }
        Message* msg = new Message();
        std::string error;
        try {
            if (c.route == TO_KEL) manager_->sendToKelVport(msg, 42, c.routed_vport);
            if (c.route == TO_RLD) manager_->sendToRldVport(msg, 42, c.routed_vport);
            if (c.route == TO_ANY) manager_->sendToVport(msg, 42, c.routed_vport);
        } catch (ClientNotFoundException& e) {
            error = e.getErrorMessage();
        }
        EXPECT_EQ(error, c.error);
        if (c.delivered) {
            ASSERT_EQ(link->received.size(), 1u);
            // The message carries the sender's number as passed in and the number of the client
            // found through the slot, not the vport.
            EXPECT_EQ(msg->source_id, 42);
            EXPECT_EQ(msg->target_id, link->getClientNumber());
        } else {
            delete msg;  // refused: the caller still owns it
            if (link != nullptr && !gone) {
                EXPECT_TRUE(link->received.empty());
            }
        }
        EXPECT_EQ(gone, c.failing) << "a failing target is deleted, a refused route deletes nothing";
        // Deleting the failed target has to empty its slot as well; zero marks a slot without a
        // client. Otherwise later sends to this vport would look up a number that no longer
        // exists.
        if (c.failing) {
            EXPECT_EQ(manager_->getVportSlot(5), 0);
        }
        // Destroys the manager while its watch still exists, because the next SetUp replaces the
        // watch first. It also has to happen before `gone` leaves scope, since a surviving link
        // writes to it when destroyed.
        manager_.reset();
    }
}

// Two ways to fail: an unknown number, and a known client that breaks while taking the message.
// The same message is used for both, because a failed send leaves it with the caller.
TEST_F(ClientManagerTest, SendToClientFailures) {
    TraceCapture trace;
    Message* msg = new Message();
    try {
        manager_->sendToClient(msg, 1, 77);
        FAIL() << "no such client";
    } catch (ClientNotFoundException& e) {
        EXPECT_EQ(e.getErrorMessage(), "There are no Clients with that key.");
    }
    EXPECT_TRUE(trace.contains("isClientAlive::Got Client Not Found Exception!!"));

    bool gone = false;
    FakeClient* target = add(HS_CLIENT);
    int number = target->getClientNumber();
    // The fake's send now raises an I/O error. The manager catches it, deletes the client and
    // reports a ClientNotFoundException, so the caller sees one exception type for both failures.
    // The two trace lines checked below are the two steps of that conversion.
    target->fail_send = true;
    target->destroyed_flag = &gone;
    try {
        manager_->sendToClient(msg, 1, number);
        FAIL() << "the target fails";
    } catch (ClientNotFoundException& e) {
        EXPECT_EQ(e.getErrorMessage(), "There is no Client with that id.");
    }
    EXPECT_TRUE(gone);
    EXPECT_FALSE(exists(number));
    EXPECT_TRUE(trace.contains("ClientManager::sendToClient() caught an IoException"));
    EXPECT_TRUE(trace.contains("ClientManager::sendToClient() caught a ClientNotFoundException"));
    delete msg;  // still the caller's
}

// The client is fully unhooked before its destructor runs: table entry, vport slot and watch
// registration are already gone, so code called from the destructor cannot find or reach it. The
// destructor may also call back into the manager, even to delete another client.
TEST_F(ClientManagerTest, DeletionSequenceAsSeenFromTheDestructor) {
    TraceCapture trace;
    SocketPair pair;
    // Built by hand because neither helper gives a client both a descriptor and a vport, and this
    // test needs both to see them cleaned up.
    FakeClient* dying = new FakeClient(KEL_CLIENT, pair.near_fd);
    watch_->setFdFlags(pair.near_fd, true, false);
    manager_->addClient(dying, 7);
    FakeClient* other = add(HS_CLIENT);
    int dying_number = dying->getClientNumber();
    int other_number = other->getClientNumber();
    // Puts the number in the daemon set too, so that the dump can show it before the deletion and
    // an empty set after it.
    manager_->registerCimClientDaemon(dying_number);
    EXPECT_EQ(manager_->getVportSlot(7), dying_number);

    // The callback only records what it saw, and the checks follow once deleteClient has returned.
    // `ran` is needed because the other flags would mean little if the callback had never been
    // called.
    struct Seen {
        bool ran = false, entry_gone = false, slot_cleared = false, fd_removed = false, self_send_refused = false,
             other_deleted = false;
    } seen;
    dying->on_destroy = [&](FakeClient&) {
        seen.ran = true;
        seen.entry_gone = !exists(dying_number);
        seen.slot_cleared = manager_->getVportSlot(7) == 0;
        seen.fd_removed = !watch_->isRegistered(pair.near_fd);
        // A send to the dying client from its own destructor has to be refused like one to any
        // unknown number, not delivered to a half-destroyed object. The refused message is freed
        // here, as it still belongs to the sender.
        Message* msg = new Message();
        try {
            manager_->sendToClient(msg, 0, dying_number);
        } catch (ClientNotFoundException&) {
            seen.self_send_refused = true;
            delete msg;
        }
        // A deletion nested inside another one. The outer call must not depend on table positions
        // it took before running the destructor.
        manager_->deleteClient(other_number);
        seen.other_deleted = !exists(other_number);
    };
    EXPECT_TRUE(watch_->isRegistered(pair.near_fd));
    EXPECT_NE(dumpOf(*manager_).find("cim_client_daemon id: 11\n"), std::string::npos);
    manager_->deleteClient(dying_number);

    EXPECT_TRUE(seen.ran);
    EXPECT_TRUE(seen.entry_gone);
    EXPECT_TRUE(seen.slot_cleared);
    EXPECT_TRUE(seen.fd_removed);
    EXPECT_TRUE(seen.self_send_refused);
    EXPECT_TRUE(seen.other_deleted);
    // Both clients are gone: the dying one through the outer call and the other through the nested
    // one.
    EXPECT_EQ(manager_->clientCount(), 0u);
    EXPECT_NE(dumpOf(*manager_).find("cim_client_daemon_set: len=0\n"), std::string::npos);
    EXPECT_TRUE(trace.contains("->>: ClientManager::deleteClient(client_id=11)"));
    EXPECT_TRUE(trace.contains("KZTVCLMT: -> ClientManager::deleteClient()"));
    EXPECT_TRUE(trace.contains("KZTVCLMT: <- ClientManager::deleteClient()"));
}

// 16393 is 16384 + 9, so the third client takes slot 9 away from the first. Deleting it leaves the
// slot empty; the route does not fall back to the older client at vport 9, though that one is
// still registered.
TEST_F(ClientManagerTest, DeletingClearsEverySlotHoldingTheNumber) {
    FakeClient* link = addAt(KEL_CLIENT, 9);
    int number = link->getClientNumber();
    manager_->addClient(new FakeClient(KEL_CLIENT), 10);
    FakeClient* other = addAt(ZK_RLD_CLIENT, 16393);  // slot 9 now routes to it
    EXPECT_EQ(manager_->getVportSlot(9), other->getClientNumber());
    manager_->deleteClient(other->getClientNumber());
    EXPECT_EQ(manager_->getVportSlot(9), 0);
    EXPECT_NE(manager_->getVportSlot(10), 0);
    manager_->deleteClientAtVport(10);
    EXPECT_EQ(manager_->getVportSlot(10), 0);
    EXPECT_TRUE(exists(number));
    // Deletion by vport goes through the slot and not through the clients' own vport numbers.
    // Client 11 was added at vport 9, but the slot is empty, so this throws and leaves it alone.
    EXPECT_THROW(manager_->deleteClientAtVport(9), ClientNotFoundException);
}

TEST_F(ClientManagerTest, DeletingAnUnknownNumber) {
    TraceCapture trace;
    try {
        manager_->deleteClient(4711);
        FAIL();
    } catch (ClientNotFoundException& e) {
        EXPECT_EQ(e.getErrorMessage(), "There is no client that matches the search criteria.");
    }
    EXPECT_TRUE(trace.contains(
        "WARNING: KZTVCLMD: ClientManager got a request to delete a Client it couldn't find, client_id = 4711"));
}

// With an error and input pending on one descriptor, the client is deleted and its input is not
// processed.
TEST_F(ClientManagerTest, CheckFdsErrorBeatsInput) {
    struct Case {
        ClientType type;
        const char* warning;
    };
    const Case cases[] = {
        {HS_CLIENT, "ClientManager::checkFds() Error file descriptor is set for client type 3"},
        {KEL_CLIENT, "ClientManager::checkFds() Error file descriptor is set for client type 5"},
    };
    for (const Case& c : cases) {
        SetUp();
        TraceCapture trace;
        ResetConnection conn;
        bool gone = false;
        FakeClient* client = add(c.type, conn.near_fd);
        client->destroyed_flag = &gone;
        pollOnce();
        // Makes sure the byte really counts as input; without it the row would not show that the
        // error takes precedence.
        ASSERT_TRUE(watch_->isReadFdSet(conn.near_fd));
        manager_->checkFds();
        EXPECT_TRUE(gone);
        // rfind with position 0 is a prefix test. A "process" entry in front would mean the client
        // was served before it was deleted.
        EXPECT_TRUE(fakeJournal().empty() || fakeJournal().front().rfind("destroyed", 0) == 0)
            << "deleted without being processed";
        EXPECT_TRUE(trace.contains(c.warning));
        EXPECT_TRUE(trace.contains("ClientManager::checkFds() got an IoException: Error file descriptor is set"));
        // For KEL_CLIENT the manager also traces a read on the broken descriptor, and either
        // result of that read is accepted. For HS_CLIENT neither line may appear, hence the
        // comparison with the type.
        EXPECT_EQ(trace.contains("ClientManager::checkFds() Error file descriptor is set, got errno") ||
                      trace.contains("ClientManager::checkFds() Error file descriptor is set but read did not fail!"),
                  c.type == KEL_CLIENT);
    }
}

// The second of three ready clients fails and is deleted in the middle of the pass. The pass has
// to go on to the third without processing the first again, although its byte may still be unread.
TEST_F(ClientManagerTest, CheckFdsRestartsWithoutServingAnyoneTwice) {
    TraceCapture trace;
    SocketPair a, b, c;
    FakeClient* first = add(HS_CLIENT, a.near_fd);
    FakeClient* failing = add(HS_CLIENT, b.near_fd);
    FakeClient* last = add(HS_CLIENT, c.near_fd);
    failing->process_fault = FakeClient::IO_FAULT;
    a.makeReadable();
    b.makeReadable();
    c.makeReadable();
    pollOnce();
    manager_->checkFds();
    std::vector<std::string> want = {"process 11", "process 12", "destroyed 12", "process 13"};
    EXPECT_EQ(fakeJournal(), want);
    EXPECT_EQ(first->process_calls.size(), 1u);
    EXPECT_EQ(last->process_calls.size(), 1u);
    // The pair holds the readable and writable flags passed to the client; here there was input
    // and no interest in writing.
    EXPECT_EQ(first->process_calls[0], std::make_pair(true, false));
    EXPECT_TRUE(trace.contains("ERROR: ClientManager::checkFds() got an IoException: fake io failure"));
    EXPECT_TRUE(trace.contains("ClientManager deleting Client = 12"));
}

// Client 11 deletes client 12 while both are ready in the same pass. The select result still names
// the descriptor of 12, so the pass has to notice that its client is gone, skip it and still serve
// 13.
TEST_F(ClientManagerTest, CheckFdsSurvivesADeletionByTheServedConnection) {
    SocketPair a, b, c;
    FakeClient* first = add(HS_CLIENT, a.near_fd);
    FakeClient* second = add(HS_CLIENT, b.near_fd);
    FakeClient* third = add(HS_CLIENT, c.near_fd);
    bool second_gone = false;
    second->destroyed_flag = &second_gone;
    first->on_process = [&](FakeClient&) { manager_->deleteClient(12); };
    a.makeReadable();
    b.makeReadable();
    c.makeReadable();
    pollOnce();
    manager_->checkFds();
    EXPECT_TRUE(second_gone);
    std::vector<std::string> want = {"process 11", "destroyed 12", "process 13"};
    EXPECT_EQ(fakeJournal(), want);
    EXPECT_EQ(third->process_calls.size(), 1u);
}

TEST_F(ClientManagerTest, CheckFdsDeletesADuplicateAndServesWritableLinks) {
    TraceCapture trace;
    SocketPair a, b;
    FakeClient* dup = add(KEL_CLIENT, a.near_fd);
    // Processing now reports the connection as a duplicate, which is a different path from an I/O
    // error but also ends in deletion.
    dup->process_fault = FakeClient::DELETE_FAULT;
    FakeClient* writer = add(HS_CLIENT, b.near_fd);
    // add watches for reading alone. With writing added, the empty socket buffer makes the
    // descriptor ready at once, and as nothing was sent to it, the client is called with (false,
    // true).
    watch_->setFdFlags(b.near_fd, true, true);
    a.makeReadable();
    pollOnce();
    manager_->checkFds();
    EXPECT_EQ(manager_->clientCount(), 1u);
    EXPECT_TRUE(trace.contains("found dup connection record, need to delete"));
    ASSERT_EQ(writer->process_calls.size(), 1u);
    EXPECT_EQ(writer->process_calls[0], std::make_pair(false, true));
}

// The wait and the pass cost what is ready: among 2000 idle registered
// connections the one with input is the only one served.
TEST_F(ClientManagerTest, ATurnWithTwoThousandIdleConnectionsServesTheReadyOne) {
    struct rlimit files;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    // 1000 idle pairs and the ready one take 2002 descriptors, and the process has a few open
    // already. The soft limit is raised just for this process, and only if the hard limit allows
    // it.
    if (files.rlim_cur < 2100 && files.rlim_max >= 2100) {
        files.rlim_cur = 2100;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    if (files.rlim_cur < 2100) GTEST_SKIP() << "fewer than 2100 descriptors allowed";
    TraceCapture trace;
    std::vector<std::unique_ptr<SocketPair>> idle;
    for (int i = 0; i < 1000; ++i) {
        idle.emplace_back(new SocketPair());
        // Both ends of a pair are registered as clients of their own, so 1000 pairs give 2000 idle
        // connections.
        add(HS_CLIENT, idle.back()->near_fd);
        add(HS_CLIENT, idle.back()->far_fd);
    }
    SocketPair ready;
    FakeClient* served = add(HS_CLIENT, ready.near_fd);
    // The return value is the number of ready descriptors. A pass after an empty select must not
    // call any client.
    EXPECT_EQ(watch_->doSelect(), 0);
    manager_->checkFds();
    EXPECT_TRUE(fakeJournal().empty());
    ready.makeReadable();
    EXPECT_EQ(watch_->doSelect(), 1);
    EXPECT_EQ(watch_->readyFds(), std::vector<int>{ready.near_fd});
    manager_->checkFds();
    std::vector<std::string> want = {"process " + std::to_string(served->getClientNumber())};
    EXPECT_EQ(fakeJournal(), want);
    // The clients go before the pairs close their descriptors, so the manager does not unregister
    // numbers that are already closed.
    manager_.reset();
}

// Covers two removals during one timer pass: client 11 reports itself down and is deleted by the
// pass, and client 12 deletes 13 before its turn comes. 13 must then be skipped and 14 still
// checked.
TEST_F(ClientManagerTest, CheckTimersGoesOnAfterADeletion) {
    TraceCapture trace;
    FakeClient* first = add(KEL_CLIENT);
    first->setIdString("10.1.2.3");
    first->down_on_timers = true;
    FakeClient* second = add(HS_CLIENT);
    FakeClient* third = add(HS_CLIENT);
    FakeClient* fourth = add(HS_CLIENT);
    bool third_gone = false;
    third->destroyed_flag = &third_gone;
    second->on_timers = [&](FakeClient&) { manager_->deleteClient(13); };
    Timer now(0);
    manager_->checkTimers(now);
    std::vector<std::string> want = {"timers 11", "destroyed 11", "timers 12", "destroyed 13", "timers 14"};
    EXPECT_EQ(fakeJournal(), want);
    EXPECT_EQ(second->timer_calls, 1);
    EXPECT_EQ(fourth->timer_calls, 1);
    EXPECT_TRUE(third_gone);
    // The trace describes the client that went down by type, descriptor, id and message, so these
    // have to be read before it is deleted.
    for (const char* line : {"ClientManager::checkTimers() Caught a ClientDownException.", "Client type=5",
                             "Client fd=-1", "Client id=10.1.2.3", "Client msg=fake link down"})
        EXPECT_TRUE(trace.contains(line)) << line;
}

// The timer pass checks a connection when its timers say so and when it was
// reached since its last check, and never one whose timers have nothing to do.
TEST_F(ClientManagerTest, CheckTimersVisitsWhatIsDueOrWasReached) {
    // The default makes no statement about timers and is checked each turn, so a client that
    // cannot name its next due time is never missed.
    FakeClient* every = add(KEL_CLIENT);      // 11: says nothing, checked every turn
    FakeClient* later = add(KEL_CLIENT);      // 12: due at second 1005
    FakeClient* idle = add(HS_CLIENT);        // 13: nothing to do
    FakeClient* changes = add(ZK_RLD_CLIENT);  // 14: due at 1010, then at 1003
    later->next_timer_second = 1005;
    idle->next_timer_second = Client::TIMERS_NEVER;
    changes->next_timer_second = 1010;
    // Its check at 1002 (after a delivery) moves its timer forward to 1003:
    // a timer changed by its owner is found anew. Each says "never" once its
    // timer has fired.
    changes->on_timers = [](FakeClient& self) {
        if (self.timer_calls == 2) self.next_timer_second = 1003;
        if (self.timer_calls == 3) self.next_timer_second = Client::TIMERS_NEVER;
    };
    // Call 1 comes at 1000 because the client was just added, call 2 when its timer falls due at
    // 1005. Afterwards it must be absent from the turn at 1006.
    later->on_timers = [](FakeClient& self) {
        if (self.timer_calls == 2) self.next_timer_second = Client::TIMERS_NEVER;
    };
    struct Turn {
        long second;
        bool deliver_to_changes;
        std::vector<std::string> checked;
    };
    const Turn turns[] = {
        {1000, false, {"timers 11", "timers 12", "timers 13", "timers 14"}},  // all were just added
        {1001, false, {"timers 11"}},
        {1002, true, {"timers 11", "timers 14"}},
        {1003, false, {"timers 11", "timers 14"}},
        {1004, false, {"timers 11"}},
        {1005, false, {"timers 11", "timers 12"}},
        {1006, false, {"timers 11"}},
    };
    FakeClock clock;
    for (const Turn& t : turns) {
        SCOPED_TRACE(t.second);
        // The delivery makes client 14 due for a check at 1002, although its timer still says
        // 1010.
        if (t.deliver_to_changes) {
            Message* msg = new Message();
            manager_->sendToClient(msg, 11, changes->getClientNumber());
        }
        // Cleared after the delivery, so the journal holds just what this turn's timer pass adds.
        fakeJournal().clear();
        clock.set(t.second);
        Timer now(0);
        manager_->checkTimers(now);
        std::vector<std::string> checked;
        for (const std::string& e : fakeJournal())
            if (e.rfind("timers", 0) == 0) checked.push_back(e);
        EXPECT_EQ(checked, t.checked);
    }
    EXPECT_EQ(every->timer_calls, 7);
}

// Deletion goes by kind and not by number: 13, 15 and 17 as peers, then 14 and 16, then the rest.
// Client 12 belongs to the rest but goes early, because the destructor of 13 deletes it; the sweep
// must cope with an entry that vanished.
TEST_F(ClientManagerTest, DeleteAllClientsTakesPeersFirstThenForeignKindsThenTheRest) {
    TraceCapture trace;
    add(HS_CLIENT);                           // 11
    add(KEL_CLIENT);                          // 12
    FakeClient* peer = add(GLOBAL_PEER);      // 13
    add(WTN_CLIENT);                          // 14
    add(ZK_KVO_PEER);                         // 15
    add(RLD_CLIENT);                          // 16
    add(ZK_QRV_PEER);                         // 17
    // A peer link's destructor takes a device link with it.
    peer->on_destroy = [&](FakeClient&) { manager_->deleteClient(12); };
    manager_->deleteAllClients();
    std::vector<std::string> want = {"destroyed 13", "destroyed 12", "destroyed 15", "destroyed 17",
                                     "destroyed 14", "destroyed 16", "destroyed 11"};
    EXPECT_EQ(fakeJournal(), want);
    EXPECT_EQ(manager_->clientCount(), 0u);
    EXPECT_TRUE(trace.contains("KZTVCLMD: deleteAllClients() needs to delete 7 clients."));
    // Seven clients existed at the start, but 12 was removed by the nested deleteClient call and
    // is not counted, which leaves six.
    EXPECT_TRUE(trace.contains("KZTVCLMD: deleteAllClients() deleted 6 clients."));
}

TEST_F(ClientManagerTest, DestructorDeletesWhatIsLeftAndSurvivesCallbacks) {
    FakeClient* a = add(HS_CLIENT);
    add(KEL_CLIENT);
    bool b_gone = false;
    manager_->getClientPtr(12);
    // The lookup returns a base class pointer. The cast is valid because the fixture adds nothing
    // but FakeClient objects.
    static_cast<FakeClient*>(manager_->getClientPtr(12))->destroyed_flag = &b_gone;
    // The raw pointer is needed because reset() empties manager_ before it runs the destructor; a
    // callback that went through manager_ would find it null.
    ClientManager* manager = manager_.get();
    a->on_destroy = [manager](FakeClient&) {
        Message* msg = new Message();
        manager->sendToClient(msg, 11, 12);  // delivered: 12 still lives
        manager->deleteClient(999);          // throws; swallowed by the destructor
    };
    manager_.reset();
    // Shows that the destructor went on to client 12 after the callback of 11 had thrown.
    EXPECT_TRUE(b_gone);
}

// The two activity checks answer false for a wrong type, an inactive client and an unknown number
// alike. The unknown number leaves a warning in the trace and no exception, unlike a registration
// request, which throws.
TEST_F(ClientManagerTest, LookupsAndRegistrationRequests) {
    TraceCapture trace;
    FakeClient* link = add(KEL_CLIENT);
    FakeClient* rld = add(ZK_RLD_CLIENT, -1, CLIENT_INACTIVE);
    EXPECT_TRUE(manager_->isActiveKelClient(11));
    EXPECT_FALSE(manager_->isActiveRldClient(11));
    EXPECT_FALSE(manager_->isActiveRldClient(12));
    EXPECT_FALSE(manager_->isActiveKelClient(99));
    EXPECT_TRUE(trace.contains("WARNING: isActiveKelClient::Got Client Not Found Exception!!"));
    EXPECT_FALSE(manager_->isActiveRldClient(99));
    EXPECT_TRUE(trace.contains("WARNING: isActiveRlqClient::Got Client Not Found Exception!!"));

    RegType reg(REG_VASK_EVENT_HANDLER);
    manager_->sendRegistrationRequest(reg, 42, 11);
    ASSERT_EQ(link->registrations.size(), 1u);
    // The second value is the number of the requesting client, 42, handed through unchanged.
    EXPECT_EQ(link->registrations[0], std::make_pair(1, 42));
    EXPECT_TRUE(trace.contains("KZTVCLMT: -> ClientManager::sendRegistrationRequest()"));
    EXPECT_TRUE(trace.contains("KZTVCLMT: <- ClientManager::sendRegistrationRequest()"));
    // The client's refusal is traced and passed on with its own exception type, so a caller can
    // tell it from a missing client.
    rld->refuse_registration = true;
    EXPECT_THROW(manager_->sendRegistrationRequest(reg, 42, 12), RegFailException);
    EXPECT_TRUE(trace.contains("sendRegistrationRequest::Got Registration Failed Exception!!"));
    EXPECT_THROW(manager_->sendRegistrationRequest(reg, 42, 99), ClientNotFoundException);
    EXPECT_TRUE(trace.contains("sendRegistrationRequest::Got Client Not Found Exception!!"));

    EXPECT_TRUE(manager_->doAnyKELClientsExist());
    EXPECT_TRUE(trace.contains("KZTVCLMT: <- ClientManager::doAnyKELClientsExist() - returning true"));
    EXPECT_TRUE(manager_->anyClientExist(ZK_RLD_CLIENT));
    EXPECT_FALSE(manager_->anyClientExist(GLOBAL_PEER));
    EXPECT_TRUE(trace.contains("KZTVCLMT: ClientManager::anyClientsExist(7)"));
    EXPECT_TRUE(trace.contains("KZTVCLMT: ClientManager::anyClientsExist() ret=0"));
    // Client 11 is the only one of type KEL_CLIENT here, so the answer has to change to false once
    // it is gone.
    manager_->deleteClient(11);
    EXPECT_FALSE(manager_->doAnyKELClientsExist());
    EXPECT_TRUE(trace.contains("KZTVCLMT: <- ClientManager::doAnyKELClientsExist() - returning false"));

    // The shift leaves the low nine bits free, and 0x1FF fills exactly those nine. The check
    // covers just the trace line.
    manager_->globalVportUpdate(0x1234 << 9, 0x1FF);
    EXPECT_TRUE(trace.contains("      -> in ClientManager::globalVportUpdate function \n"));
}

// Compares the whole dump as one string, so a changed label, width or order shows up here. Of the
// vport table just the occupied slot is printed: 16387 appears as slot 3 there, but in full in the
// client's own entry.
TEST_F(ClientManagerTest, StateDumpShowsTheClientTableAndVportSlots) {
    FakeClient* local = add(HS_CLIENT);
    local->setIdString("127.0.0.1:40213");
    FakeClient* link = addAt(KEL_CLIENT, 16387, CLIENT_INACTIVE);
    link->setIdString("kel-a");
    manager_->registerCimClientDaemon(11);
    RegListRecord record;
    record.client_id = 11;
    record.reg_mask = 0x3833;
    // The record is added after the manager was built and still appears in the dump, so the
    // manager works on the fixture's list and not on a copy taken at construction.
    reg_list_.push_back(record);
    const std::string want =
        "***** ClientManager state:\n"
        "                max_value: 12\n"
        "     check_for_collisions: 0\n"
        "    cim_client_daemon_set: len=1\n"
        "     cim_client_daemon id: 11\n"
        "    m_slip_ip_range_lower: 0x0\n"
        "        m_slip_ip_gateway: 0x0\n"
        "    m_slip_ip_range_upper: 0x0\n"
        "    correlation_token_inc: 0x20000000\n"
        "      vport_table[  3] = 12\n"
        "*********** Client Map table: ***********\n"
        "  *********    client key: 11\n"
        "            client number: 11\n"
        "            getClientType: 3 (HS_CLIENT)\n"
        "                client fd: -1\n"
        "            client id str: '127.0.0.1:40213'\n"
        "            client status: 1\n"
        "             client vport: 0\n"
        "  *********    client key: 12\n"
        "            client number: 12\n"
        "            getClientType: 5 (KEL_CLIENT)\n"
        "                client fd: -1\n"
        "            client id str: 'kel-a'\n"
        "            client status: 0\n"
        "             client vport: 16387\n"
        "Dump KEL Client: ---------------------\n"
        "**************** Registration List **********\n"
        "             client id: 11 reg_mask: 0x00003833\n";
    EXPECT_EQ(dumpOf(*manager_), want);
}
