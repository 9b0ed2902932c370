/*
 * Holds the table of resource classes and reads their resources from the file store, where a
 * resource is a file of Name=value lines. A class's position in the table is its class index,
 * which the readers take as their key and which handles carry plus one. Values stay raw text once
 * read and become handles or comparison text only on request. Only the table is kept in memory, so
 * a read shows the files as they are at that moment.
 */
#include "kw_schema.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>

namespace kwstandin {

const std::vector<ClassDef>& schema() {
    // Built on first use and never freed, so the AttrDef pointers given out by findAttr() stay
    // valid even during process exit.
    static const std::vector<ClassDef>* classes = new std::vector<ClassDef>{
        {"Ventrix.hw_element",
         {{"ResourceHandle", 0, KW_DT_RSRC_HANDLE}, {"ConfigChanged", 1, KW_DT_UINT32},
          {"Element_Type", 2, KW_DT_CHAR_PTR}, {"Element_IP_A", 3, KW_DT_CHAR_PTR},
          {"Element_IP_B", 4, KW_DT_CHAR_PTR}, {"Element_MTMS", 5, KW_DT_CHAR_PTR},
          {"Element_JNX_Name", 6, KW_DT_CHAR_PTR}, {"Element_Password", 7, KW_DT_BINARY},
          {"Element_Change_Password", 8, KW_DT_BINARY}, {"Element_FrameRH", 9, KW_DT_RSRC_HANDLE},
          {"Element_Slot", 10, KW_DT_CHAR_PTR}}},
        {"Ventrix.hw_frame",
         {{"ResourceHandle", 0, KW_DT_RSRC_HANDLE}, {"ConfigChanged", 1, KW_DT_UINT32},
          {"Frame_ID", 2, KW_DT_CHAR_PTR}, {"Frame_Type", 3, KW_DT_CHAR_PTR},
          {"Frame_ManagerRH_A", 4, KW_DT_RSRC_HANDLE}, {"Frame_ManagerRH_B", 5, KW_DT_RSRC_HANDLE},
          {"Frame_RLD_MTMS", 6, KW_DT_CHAR_PTR}}},
        {"Ventrix.hw_manager",
         {{"ResourceHandle", 0, KW_DT_RSRC_HANDLE}, {"ConfigChanged", 1, KW_DT_UINT32},
          {"Manager_Type", 2, KW_DT_CHAR_PTR}, {"Manager_IP_A", 3, KW_DT_CHAR_PTR},
          {"Manager_IP_B", 4, KW_DT_CHAR_PTR}, {"Manager_Name", 5, KW_DT_CHAR_PTR},
          {"Manager_MTMS", 6, KW_DT_CHAR_PTR}, {"Manager_Configured", 7, KW_DT_UINT32}}},
        {"Ventrix.hw_domain",
         {{"ResourceHandle", 0, KW_DT_RSRC_HANDLE}, {"ConfigChanged", 1, KW_DT_UINT32},
          {"Domain_Password", 2, KW_DT_BINARY}}},
    };
    return *classes;
}

int classIndex(const std::string& name) {
    const std::vector<ClassDef>& s = schema();
    for (size_t i = 0; i < s.size(); ++i)
        if (name == s[i].name) return static_cast<int>(i);
    return -1;
}

const AttrDef* findAttr(int class_index, const std::string& name) {
    if (class_index < 0 || class_index >= static_cast<int>(schema().size())) return nullptr;
    for (const AttrDef& a : schema()[class_index].attrs)
        if (name == a.name) return &a;
    return nullptr;
}

// Word 0 holds 1 in its upper half and the index plus one in its lower half; word 4 holds the id.
// Index 1 with id 7 gives 0x00010002, 0, 0, 0, 7, and an all-zero handle can never name a
// resource.
kw_rsrc_hndl_t handleOf(int class_index, uint32_t id) {
    kw_rsrc_hndl_t h;
    h.id[0] = (1u << 16) | static_cast<uint32_t>(class_index + 1);
    h.id[1] = h.id[2] = h.id[3] = 0;
    h.id[4] = id;
    return h;
}

// Leaves both outputs untouched when it returns false, so a caller can preset them and test them
// afterwards.
bool decodeHandle(const kw_rsrc_hndl_t& h, int* class_index, uint32_t* id) {
    int index = static_cast<int>(h.id[0] & 0xFFFF) - 1;
    if ((h.id[0] >> 16) != 1 || index < 0 || index >= static_cast<int>(schema().size()) || h.id[1] != 0 ||
        h.id[2] != 0 || h.id[3] != 0)
        return false;
    *class_index = index;
    *id = h.id[4];
    return true;
}

std::string handleText(const kw_rsrc_hndl_t& h) {
    char text[80];
    // The lower half of word 0 is printed before the upper half. Selections compare this text
    // character by character, so its layout, including the padding, must stay as it is.
    snprintf(text, sizeof text, "0x%04x 0x%04x 0x%08x 0x%08x 0x%08x 0x%08x", h.id[0] & 0xFFFF, h.id[0] >> 16,
             h.id[1], h.id[2], h.id[3], h.id[4]);
    return text;
}

namespace {

bool parseId(const char* name, uint32_t* id) {
    if (*name == '\0') return false;
    // Accepting digits only also keeps directory entries such as "." and ".." out of readClass().
    for (const char* p = name; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    unsigned long v = strtoul(name, nullptr, 10);
    if (v > 0xFFFFFFFFul) return false;
    *id = static_cast<uint32_t>(v);
    return true;
}

bool readFileInto(const std::string& path, uint32_t id, Resource* out) {
    std::ifstream in(path);
    if (!in) return false;
    out->id = id;
    out->values.clear();
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        // The line is split at its first equals sign, so A=b=c stores b=c under A. A name that
        // occurs twice keeps its last value.
        out->values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return true;
}

}  // namespace

bool readResource(const std::string& store, int class_index, uint32_t id, Resource* out) {
    return readFileInto(store + "/" + schema()[class_index].name + "/" + std::to_string(id), id, out);
}

std::vector<Resource> readClass(const std::string& store, int class_index) {
    // readdir() promises no order; the map sorts by number, so 9 comes before 10.
    std::map<uint32_t, Resource> byId;
    std::string dir = store + "/" + schema()[class_index].name;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return {};
    while (struct dirent* e = readdir(d)) {
        uint32_t id;
        if (!parseId(e->d_name, &id)) continue;
        Resource r;
        if (readFileInto(dir + "/" + e->d_name, id, &r)) byId[id] = r;
    }
    closedir(d);
    std::vector<Resource> out;
    for (auto& entry : byId) out.push_back(entry.second);
    return out;
}

kw_rsrc_hndl_t referencedHandle(const std::string& raw) {
    kw_rsrc_hndl_t h = {{0, 0, 0, 0, 0}};
    if (raw.size() > 1 && raw[0] == '@') {
        size_t slash = raw.rfind('/');
        // In @Ventrix.hw_frame/3 the slash is at position 17, so the class name is the 16
        // characters after the at sign.
        int index = slash == std::string::npos ? -1 : classIndex(raw.substr(1, slash - 1));
        uint32_t id;
        if (index >= 0 && parseId(raw.c_str() + slash + 1, &id)) h = handleOf(index, id);
    }
    return h;
}

std::string selectionText(int class_index, const Resource& r, const AttrDef& a) {
    if (a.id == 0) return handleText(handleOf(class_index, r.id));
    auto it = r.values.find(a.name);
    std::string raw = it == r.values.end() ? std::string() : it->second;
    // Base 0 accepts decimal, 0x and leading-zero octal, so a stored 0x10 compares as 16. A
    // missing value compares as 0.
    if (a.dtype == KW_DT_UINT32) return std::to_string(strtoul(raw.c_str(), nullptr, 0));
    if (a.dtype == KW_DT_RSRC_HANDLE) return handleText(referencedHandle(raw));
    return raw;
}

}  // namespace kwstandin
