// The stand-in's classes and their attributes, shared by the store reader and
// the calls.
#ifndef KW_SCHEMA_H
#define KW_SCHEMA_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kw.h"

namespace kwstandin {

struct AttrDef {
    const char* name;
    int id;
    int dtype;
};

struct ClassDef {
    const char* name;
    std::vector<AttrDef> attrs;  // id 0 the handle, id 1 the change counter, then the class's own
};

const std::vector<ClassDef>& schema();
// Index of a class by name, -1 when unknown.
int classIndex(const std::string& name);
const AttrDef* findAttr(int class_index, const std::string& name);

kw_rsrc_hndl_t handleOf(int class_index, uint32_t id);
// Class index and id of a handle of this store; false for any other handle.
bool decodeHandle(const kw_rsrc_hndl_t& h, int* class_index, uint32_t* id);
std::string handleText(const kw_rsrc_hndl_t& h);

// One resource as stored: its lines, by name.
struct Resource {
    uint32_t id = 0;
    std::map<std::string, std::string> values;
};

// Every resource of a class, by id.
std::vector<Resource> readClass(const std::string& store, int class_index);
bool readResource(const std::string& store, int class_index, uint32_t id, Resource* out);

// The handle a stored "@<class name>/<id>" names; all zero for anything else.
kw_rsrc_hndl_t referencedHandle(const std::string& raw);

// The value of one attribute, in the text form selections compare (text raw,
// unsigned decimal, binary hex, handles as handle text).
std::string selectionText(int class_index, const Resource& r, const AttrDef& a);

}  // namespace kwstandin

#endif
