// The platform's typed-key reader and buffer release. The key file is text:
// '#' starts a comment, and each other non-blank line holds one key as
// "<version> <type hex> <value hex>".
#ifndef SEC_KEY_H
#define SEC_KEY_H

#include "pexa_records.h"

enum {
    SEC_KEY_NO_FILE = 1,      // the file cannot be read
    SEC_KEY_BAD_LINE = 2,     // a line that is not a key
    SEC_KEY_NO_VERSION = 3,   // no key of the version asked for
    SEC_KEY_NO_MEMORY = 4,
    SEC_KEY_BAD_ARGUMENT = 5,
};

// Fills key with the key of that version (-1: the highest in the file), its
// value allocated and, for a symmetric type of the right length, its cipher
// schedule. 0, or one of the codes above with the record zeroed and a cu_
// error posted.
int sec_read_typed_key(const char* path, int version, sec_key_s* key);
// Disposes the schedule, wipes and frees the value and zeroes the record.
int sec_release_typed_key(sec_key_s* key);
// Wipes and frees the value and zeroes the record; an empty record is fine.
int sec_release_buffer(sec_buffer_s* buffer);

#endif
