// Common error library of the resource-monitoring facility: one pending error
// per thread, with its code and formatted text.
#ifndef CU_H
#define CU_H

#include <cstdarg>

struct cu_error_t {
    int cu_error_id;
    char* cu_msg_default;  // the formatted text
};

// Sets the calling thread's pending error. The text is `default_text`
// formatted with the arguments (positional "%1$s" allowed); no catalogue is read.
int cu_set_error_1(int code, int ffdc, const char* catalogue, int set, int msg_num, const char* default_text, ...)
    __attribute__((format(printf, 6, 7)));
int cu_vset_error_1(int code, const char* default_text, va_list args) __attribute__((format(printf, 2, 0)));
// Copies the pending error (code 0 and an empty text when there is none).
int cu_get_error_1(cu_error_t** err_out);
int cu_get_errmsg_1(const cu_error_t* err, char** msg_out);
int cu_rel_errmsg_1(char* msg);
int cu_rel_error_1(cu_error_t* err);
// Makes a copy of err (from cu_get_error_1) the calling thread's pending error.
int cu_pset_error_1(const cu_error_t* err);
// Clears the calling thread's pending error.
void cu_clear_error_1();

#endif
