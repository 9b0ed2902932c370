// Every vorel test binary links with malloc and free wrapped (-Wl,--wrap;
// vorel_watch_allocations in tests/vorel/CMakeLists.txt):
// blocks are recorded with their sizes, a FreeCheck scope checks that each
// recorded block freed inside it is all zero bytes, and a MallocFailure scope
// makes a chosen malloc fail. Outside the scopes both pass straight through.
// Single-threaded use only.
#ifndef VOREL_ALLOCATION_WATCH_H
#define VOREL_ALLOCATION_WATCH_H

#include <cstddef>

namespace vorel_test {

class FreeCheck {
public:
    FreeCheck();
    ~FreeCheck();
    FreeCheck(const FreeCheck&) = delete;
    FreeCheck& operator=(const FreeCheck&) = delete;

    size_t checked() const;  // recorded blocks freed in the scope
    size_t dirty() const;    // of those, blocks with a non-zero byte

private:
    size_t checked_at_start;
    size_t dirty_at_start;
};

class MallocFailure {
public:
    // The malloc after `succeeding` further successful ones returns null.
    explicit MallocFailure(int succeeding);
    ~MallocFailure();
    MallocFailure(const MallocFailure&) = delete;
    MallocFailure& operator=(const MallocFailure&) = delete;

    bool failed() const;  // the failure has happened
};

}  // namespace vorel_test

#endif
