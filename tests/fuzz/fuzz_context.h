// One context serves every input: making one per input would dominate a run.
#pragma once

#include <cstdlib>

#include "vorel.h"

inline void* fuzzContext() {
    static void* made = [] {
        void* c = nullptr;
        if (Vorel_getUnseededSwContext(&c) != 0) std::abort();
        return c;
    }();
    return made;
}
