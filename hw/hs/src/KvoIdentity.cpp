// The console's own identity: its machine type-model*serial, read once from
// the firmware tables.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "HsMain.h"
#include "KvoBios.h"
#include "hs_util.h"

namespace {

constexpr size_t MTMS_BUFFER_SIZE = 80;

// Some firmware writes the model as "<type> [<model>]*<serial>"; keep only the
// bracketed model and the serial part.
std::string shapeMtms(const std::string& text) {
    size_t open = text.rfind('[');
    size_t close = text.rfind(']');
    if (open == std::string::npos || close == std::string::npos || close < open) return text;
    std::string model = text.substr(open + 1, close - open - 1);
    size_t star = text.rfind('*');
    if (star == std::string::npos) return model;
    return model + text.substr(star);
}

void storeMtms(const char* text) {
    if (HsMain::s_kvo_mtms == nullptr) HsMain::s_kvo_mtms = static_cast<char*>(calloc(MTMS_BUFFER_SIZE, 1));
    if (HsMain::s_kvo_mtms == nullptr) return;
    snprintf(HsMain::s_kvo_mtms, MTMS_BUFFER_SIZE, "%s", text ? text : "");
}

}  // namespace

const char* HsMain::getKvoMTMS() {
    if (s_kvo_mtms == nullptr) {
        std::string mtms;
        {
            KvoVPD vpd;
            mtms = shapeMtms(vpd.getTypeModelSerial());
        }
        hs_print_escaped(stdout, "the mtms is %s\n", mtms.c_str());
        fflush(stdout);
        storeMtms(mtms.c_str());
        if (s_kvo_mtms == nullptr) return "";
    }
    return s_kvo_mtms;
}

void HsMain::setKvoMTMS(const char* text) { storeMtms(text); }
