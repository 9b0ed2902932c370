/*
 * Registers the trace component on first use and writes entry and exit records for the layer's
 * routines. A routine asks pexa__api_level once and passes the level to both trace calls, so its
 * entry and exit are recorded in the same detail.
 */
#include <pthread.h>

#include "cu.h"
#include "pexa_lib.h"
#include "tr.h"

namespace {

constexpr const char* kComponent = "_SEM";

pthread_once_t g_registered = PTHREAD_ONCE_INIT;

// The caller's pending error is theirs: registering must not change it.
void registerComponent() {
    static const tr_category_t categories[] = {
        {"Errors", PEXA_TR_ERRORS}, {"Info", PEXA_TR_INFO},     {"API", PEXA_TR_API},
        {"Perf", PEXA_TR_PERF},     {"Cipher", PEXA_TR_CIPHER},
    };
    cu_error_t* saved = nullptr;
    bool have = cu_get_error_1(&saved) == 0 && saved != nullptr;
    tr_register_component_1(kComponent, categories, sizeof categories / sizeof categories[0]);
    if (have) {
        cu_pset_error_1(saved);
        cu_rel_error_1(saved);
    }
}

}  // namespace

int pexa__api_level() {
    // Threads that arrive during the first call wait here until registration is done, so the level
    // is not asked for before that.
    pthread_once(&g_registered, registerComponent);
    return tr_get_level_1(kComponent, PEXA_TR_API);
}

void pexa__trace_entry(int level, uint32_t plain_id, uint32_t data_id, const void* a, const void* b, const void* c,
                       uint32_t length) {
    if (level == PEXA_TR_LEVEL_POINTS) {
        tr_record_id_1(kComponent, plain_id);
    } else if (level == PEXA_TR_LEVEL_DATA) {
        // &a is the address of the parameter, so the record gets the pointer value itself and not
        // what it points to. Levels other than 1 and 8 record nothing.
        tr_record_data_1(kComponent, data_id, 4, &a, static_cast<uint32_t>(sizeof a), &b,
                         static_cast<uint32_t>(sizeof b), &c, static_cast<uint32_t>(sizeof c), &length,
                         static_cast<uint32_t>(sizeof length));
    }
}

void pexa__trace_exit(int level, uint32_t plain_id, uint32_t data_id, int code) {
    if (level == PEXA_TR_LEVEL_POINTS)
        tr_record_id_1(kComponent, plain_id);
    else if (level == PEXA_TR_LEVEL_DATA)
        tr_record_data_1(kComponent, data_id, 1, &code, static_cast<uint32_t>(sizeof code));
}
