// Name lookups for tests, kept on this machine: the body runs in a forked child
// inside a new, empty network namespace, so no query can leave. With a hosts
// text the child also gets a private mount namespace in which that text stands
// in for /etc/hosts, so a test never depends on the host's own file.
#ifndef TESTS_PRIVATE_NETWORK_H
#define TESTS_PRIVATE_NETWORK_H

#include <functional>
#include <string>

// The child's exit status: what body returned, or kNoPrivateNetwork when the
// namespaces cannot be made here (the caller skips).
constexpr int kNoPrivateNetwork = 77;
int runInPrivateNetwork(const std::function<int()>& body, const std::string& hosts = "");

// Moves this process (its calling thread and the threads it starts later) into
// a new network namespace with lo up, so fakes on 127.0.0.x and fixed ports
// stay private to the test. Done once per process; false (with the reason)
// when it cannot be done here.
bool enterPrivateLoopback(std::string* why);

// Under CI (CI=true) a test whose machine lacks what it needs fails with the
// reason; elsewhere it is skipped with it.
bool e2eMissingFails();

#define SKIP_WITHOUT_PRIVATE_NETWORK(status)                                          \
    do {                                                                              \
        if ((status) == kNoPrivateNetwork) {                                          \
            if (e2eMissingFails()) FAIL() << "no private network namespace available"; \
            GTEST_SKIP() << "no private network namespace available";                 \
        }                                                                             \
    } while (0)

#endif
