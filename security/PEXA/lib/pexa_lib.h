// The layer's shared part: its key-type table, the errors it posts, its trace
// component and the argument check of its routines.
#ifndef PEXA_LIB_H
#define PEXA_LIB_H

#include <cstdint>

#include "pexa_records.h"

// Codes returned (and posted) by the layer.
enum {
    PEXA_ERR_PARAMETER = 4,  // messages 179 (an argument) and 189 (the key)
    PEXA_ERR_NO_MEMORY = 6,  // message 180
    PEXA_ERR_BUFFER = 7,     // message 245
    PEXA_ERR_CRYPTO = 29,    // message 569
};

enum {
    PEXA_MSG_PARAMETER = 179,
    PEXA_MSG_BAD_KEY = 189,
    PEXA_MSG_NO_MEMORY = 180,
    PEXA_MSG_BUFFER = 245,
    PEXA_MSG_CRYPTO = 569,
};

#define PEXA_CATALOGUE "qzseclib.cat"
#define PEXA_CATALOGUE_SET 1

// Each posts its message with cu_set_error_1 and returns its code.
int pexa__post_parameter(const char* routine, int position, uint32_t value);
int pexa__post_bad_key(uint32_t type);
int pexa__post_no_memory(const char* routine, uint32_t size);
int pexa__post_buffer(const char* routine, uint32_t total);
int pexa__post_crypto(const char* routine, int32_t result, const char* file, int line);

// The length a valid key of this type has; 0 for the public-key types, whose
// length the layer does not judge, and -1 for a type it does not know.
int pexa__key_length(uint32_t type);

// No key (position 1), an empty input (position 2), no output (position 3),
// then a key that is not valid for its type (189). 0 when all hold.
int pexa__check_args(const char* routine, const sec_key_s* key, const sec_buffer_s* in, const sec_buffer_s* out);

// The trace component "_SEM", registered once per process on first use.
enum {
    PEXA_TR_ERRORS = 0,
    PEXA_TR_INFO = 1,
    PEXA_TR_API = 2,
    PEXA_TR_PERF = 3,
    PEXA_TR_CIPHER = 4,
};
enum {
    PEXA_TR_LEVEL_POINTS = 1,  // point ids only
    PEXA_TR_LEVEL_DATA = 8,    // point ids with their data
};

// The detail level of the "API" category, registering the component first.
int pexa__api_level();
// Entry point: at level 1 plain_id, at level 8 data_id with the addresses and
// the length given; never the bytes behind them.
void pexa__trace_entry(int level, uint32_t plain_id, uint32_t data_id, const void* a, const void* b, const void* c,
                       uint32_t length);
// Exit point: at level 1 plain_id, at level 8 data_id with the code.
void pexa__trace_exit(int level, uint32_t plain_id, uint32_t data_id, int code);

#endif
