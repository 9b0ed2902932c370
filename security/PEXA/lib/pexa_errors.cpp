/*
 * Posts the layer's errors: each function hands its message number, default text and arguments to
 * cu_set_error_1 and returns the matching code, so a caller can post and return in one statement.
 * The numbered placeholders tie each text to the order of its arguments, so text and call must
 * change together.
 */
#include "cu.h"
#include "pexa_lib.h"

// The texts are the catalogue's defaults, passed as literals so their
// arguments are checked against them.
#define PEXA_TEXT_179 \
    "2650-500 libqz_pexa: Incorrect parameters provided to %1$s.\n\tPositional parameter number: %2$d\n\tParameter value: 0x%3$x\n"
// The type is padded to eight hex digits: PEXA_KEY_AES256 shows as 0x00030204.
#define PEXA_TEXT_189 \
    "2650-510 libqz_pexa: The key provided does not have a\n\tsupported type (0x%1$08x) or is mal-formatted.\n"
#define PEXA_TEXT_180 "2650-501 libqz_pexa: Memory allocation failure in %1$s.\n\tAttempted allocation: %2$d bytes\n"
#define PEXA_TEXT_245 \
    "2650-604 libqz_crypt: Invalid buffer provided for decryption routine (%1$s):buffer length(%2$d)\n"
#define PEXA_TEXT_569                                                                                          \
    "2650-570 qzpexa_crypto Failure:  A Vorel cryptographic routine encountered\nan error during its "          \
    "execution.\nName of the failing routine: %1$s\nReturn code from failing routine: %2$d\nContact Ventrix " \
    "Customer Service Support and report this problem.\nFile name: %3$s\nLine number: %4$d\n"

int pexa__post_parameter(const char* routine, int position, uint32_t value) {
    cu_set_error_1(PEXA_ERR_PARAMETER, 0, PEXA_CATALOGUE, PEXA_CATALOGUE_SET, PEXA_MSG_PARAMETER, PEXA_TEXT_179, routine,
                   position, value);
    return PEXA_ERR_PARAMETER;
}

// Shares PEXA_ERR_PARAMETER with pexa__post_parameter, so only the message tells a bad key from a
// bad argument.
int pexa__post_bad_key(uint32_t type) {
    cu_set_error_1(PEXA_ERR_PARAMETER, 0, PEXA_CATALOGUE, PEXA_CATALOGUE_SET, PEXA_MSG_BAD_KEY, PEXA_TEXT_189, type);
    return PEXA_ERR_PARAMETER;
}

// The size is cast because its placeholder, %2$d, takes a signed int.
int pexa__post_no_memory(const char* routine, uint32_t size) {
    cu_set_error_1(PEXA_ERR_NO_MEMORY, 0, PEXA_CATALOGUE, PEXA_CATALOGUE_SET, PEXA_MSG_NO_MEMORY, PEXA_TEXT_180, routine,
                   static_cast<int>(size));
    return PEXA_ERR_NO_MEMORY;
}

int pexa__post_buffer(const char* routine, uint32_t total) {
    cu_set_error_1(PEXA_ERR_BUFFER, 0, PEXA_CATALOGUE, PEXA_CATALOGUE_SET, PEXA_MSG_BUFFER, PEXA_TEXT_245, routine,
                   static_cast<int>(total));
    return PEXA_ERR_BUFFER;
}

// The caller supplies file and line, because __FILE__ and __LINE__ used here would name this
// function and not the failing call.
int pexa__post_crypto(const char* routine, int32_t result, const char* file, int line) {
    cu_set_error_1(PEXA_ERR_CRYPTO, 0, PEXA_CATALOGUE, PEXA_CATALOGUE_SET, PEXA_MSG_CRYPTO, PEXA_TEXT_569, routine,
                   static_cast<int>(result), file, line);
    return PEXA_ERR_CRYPTO;
}
