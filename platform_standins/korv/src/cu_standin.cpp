#include "cu.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Pending {
    int code = 0;
    std::string text;
};

// Plain storage: the thread_local object is never destroyed under a thread
// still logging at _exit. A thread that ends gives its error back; one made
// again afterwards (from a later destructor) stays reachable from the thread.
thread_local Pending* t_pending = nullptr;

struct PendingOwner {
    ~PendingOwner() {
        delete t_pending;
        t_pending = nullptr;
    }
};
thread_local PendingOwner t_owner;

Pending& pending() {
    if (t_pending == nullptr) {
        (void)&t_owner;  // constructed with the thread's first error, so it runs at the thread's end
        t_pending = new Pending;
    }
    return *t_pending;
}

char* copyText(const std::string& text) {
    char* out = static_cast<char*>(malloc(text.size() + 1));
    if (out != nullptr) memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

}  // namespace

int cu_vset_error_1(int code, const char* default_text, va_list args) {
    char text[1024];
    vsnprintf(text, sizeof text, default_text != nullptr ? default_text : "", args);
    pending().code = code;
    pending().text = text;
    return 0;
}

int cu_set_error_1(int code, int, const char*, int, int, const char* default_text, ...) {
    va_list args;
    va_start(args, default_text);
    cu_vset_error_1(code, default_text, args);
    va_end(args);
    return 0;
}

int cu_pset_error_1(const cu_error_t* err) {
    if (err == nullptr) return -1;
    pending().code = err->cu_error_id;
    pending().text = err->cu_msg_default != nullptr ? err->cu_msg_default : "";
    return 0;
}

void cu_clear_error_1() {
    pending().code = 0;
    pending().text.clear();
}

int cu_get_error_1(cu_error_t** err_out) {
    if (err_out == nullptr) return -1;
    cu_error_t* err = static_cast<cu_error_t*>(malloc(sizeof(cu_error_t)));
    if (err == nullptr) return -1;
    err->cu_error_id = pending().code;
    err->cu_msg_default = copyText(pending().text);
    *err_out = err;
    return 0;
}

int cu_get_errmsg_1(const cu_error_t* err, char** msg_out) {
    if (err == nullptr || msg_out == nullptr) return -1;
    *msg_out = copyText(err->cu_msg_default != nullptr ? err->cu_msg_default : "");
    return *msg_out != nullptr ? 0 : -1;
}

int cu_rel_errmsg_1(char* msg) {
    free(msg);
    return 0;
}

int cu_rel_error_1(cu_error_t* err) {
    if (err != nullptr) free(err->cu_msg_default);
    free(err);
    return 0;
}
