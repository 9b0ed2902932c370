// The random generator object of a software context.
#include <cstring>

#include "vorel_internal.h"

extern "C" {

int32_t Vorel_rngNew(void** out, void* context, int32_t byteInterval, int32_t timeInterval) {
    if (out == nullptr || Vorel_isA(context, VOREL_TYPE_SW_CONTEXT) < 0) return VOREL_ERR_BAD_ARGUMENT;
    auto* rng = static_cast<Vorel_rngBody*>(Vorel_new(out, context, VOREL_TYPE_RNG, sizeof(Vorel_rngBody)));
    if (rng == nullptr) return VOREL_ERR_NO_MEMORY;
    std::memset(rng, 0, sizeof *rng);
    rng->index = 21;  // forces a refill before the first byte
    rng->byteInterval = byteInterval < 0 ? 0 : byteInterval;
    rng->timeInterval = timeInterval < 0 ? 0 : timeInterval;
    return 0;
}

}  // extern "C"
