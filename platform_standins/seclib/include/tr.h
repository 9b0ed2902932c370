// The platform's trace facility: components register their categories once,
// read a category's detail level per call and record point ids, with or
// without data. Here an in-memory recorder that tests read and set levels on.
#ifndef TR_H
#define TR_H

#include <cstdint>
#include <string>
#include <vector>

struct tr_category_t {
    const char* name;
    int id;
};

int tr_register_component_1(const char* component, const tr_category_t* categories, int count);
// The detail level of the component's category; 0 when nobody set one.
int tr_get_level_1(const char* component, int category);
void tr_record_id_1(const char* component, uint32_t id);
// count pairs of (const void* data, uint32_t length) follow.
void tr_record_data_1(const char* component, uint32_t id, int count, ...);

// The recorder's side, for tests.
struct tr_record_t {
    std::string component;
    uint32_t id;
    bool with_data;
    std::vector<std::string> data;  // the bytes of each datum
};

std::vector<tr_record_t> tr_test_records();
void tr_test_clear();
void tr_test_set_level(const char* component, int category, int level);
// How often the component was registered, and its categories.
int tr_test_registrations(const char* component);
std::vector<std::pair<std::string, int>> tr_test_categories(const char* component);
// Called with each id as it is recorded, outside the recorder's lock, so a test
// can hold a thread at a trace point; null for none.
void tr_test_on_record(void (*hook)(uint32_t id));

#endif
