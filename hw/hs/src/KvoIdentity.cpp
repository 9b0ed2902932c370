// The console's own identity.
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "HsMain.h"

const char* HsMain::getKvoMTMS() {
    if (s_kvo_mtms == nullptr) s_kvo_mtms = static_cast<char*>(calloc(80, 1));
    return s_kvo_mtms;
}

void HsMain::setKvoMTMS(const char* text) {
    if (s_kvo_mtms == nullptr) s_kvo_mtms = static_cast<char*>(calloc(80, 1));
    snprintf(s_kvo_mtms, 80, "%s", text ? text : "");
}
