/*
 * Keeps trace calls in memory so that tests can inspect them. Registration, level lookup and
 * recording share one process-wide Recorder with the tr_test_ functions, which read it back, set
 * levels or install a hook. A recording call appends its record under the lock, releases it, then
 * runs the hook on the same thread.
 */
#include "tr.h"

#include <atomic>
#include <cstdarg>
#include <map>
#include <mutex>

#include "cu.h"

namespace {

struct Recorder {
    std::mutex lock;
    std::map<std::string, int> registrations;
    std::map<std::string, std::vector<std::pair<std::string, int>>> categories;
    std::map<std::pair<std::string, int>, int> levels;
    std::vector<tr_record_t> records;
    // Atomic because it is read after the lock is released.
    std::atomic<void (*)(uint32_t)> hook{nullptr};
};

// Never destroyed: threads may record up to _exit.
Recorder& recorder() {
    static Recorder* r = new Recorder;
    return *r;
}

}  // namespace

int tr_register_component_1(const char* component, const tr_category_t* categories, int count) {
    Recorder& r = recorder();
    {
        std::lock_guard<std::mutex> lk(r.lock);
        // The count grows with each registration, while the category list is replaced by the
        // latest one.
        ++r.registrations[component];
        auto& list = r.categories[component];
        list.clear();
        for (int i = 0; i < count; ++i) list.emplace_back(categories[i].name, categories[i].id);
    }
    // Like the platform's other calls, a successful one leaves no pending error.
    cu_clear_error_1();
    return 0;
}

int tr_get_level_1(const char* component, int category) {
    Recorder& r = recorder();
    std::lock_guard<std::mutex> lk(r.lock);
    auto it = r.levels.find({component, category});
    return it != r.levels.end() ? it->second : 0;
}

void tr_record_id_1(const char* component, uint32_t id) {
    Recorder& r = recorder();
    {
        std::lock_guard<std::mutex> lk(r.lock);
        r.records.push_back({component, id, false, {}});
    }
    // Loaded once into a local, so a concurrent reset to null cannot fall between test and call.
    // With the lock free, the hook may block or call tr_test_records without deadlock.
    if (void (*hook)(uint32_t) = r.hook.load()) hook(id);
}

void tr_record_data_1(const char* component, uint32_t id, int count, ...) {
    tr_record_t record{component, id, true, {}};
    va_list args;
    va_start(args, count);
    for (int i = 0; i < count; ++i) {
        const char* data = static_cast<const char*>(va_arg(args, const void*));
        uint32_t length = va_arg(args, uint32_t);
        // Null data adds an empty string whatever its length, so data keeps one entry per pair.
        record.data.emplace_back(data != nullptr ? std::string(data, length) : std::string());
    }
    va_end(args);
    Recorder& r = recorder();
    {
        std::lock_guard<std::mutex> lk(r.lock);
        r.records.push_back(std::move(record));
    }
    if (void (*hook)(uint32_t) = r.hook.load()) hook(id);
}

std::vector<tr_record_t> tr_test_records() {
    Recorder& r = recorder();
    std::lock_guard<std::mutex> lk(r.lock);
    return r.records;
}

// Drops the records only; registrations, categories, levels and the hook stay.
void tr_test_clear() {
    Recorder& r = recorder();
    std::lock_guard<std::mutex> lk(r.lock);
    r.records.clear();
}

void tr_test_set_level(const char* component, int category, int level) {
    Recorder& r = recorder();
    std::lock_guard<std::mutex> lk(r.lock);
    r.levels[{component, category}] = level;
}

int tr_test_registrations(const char* component) {
    Recorder& r = recorder();
    std::lock_guard<std::mutex> lk(r.lock);
    auto it = r.registrations.find(component);
    return it != r.registrations.end() ? it->second : 0;
}

std::vector<std::pair<std::string, int>> tr_test_categories(const char* component) {
    Recorder& r = recorder();
    std::lock_guard<std::mutex> lk(r.lock);
    // An unknown component gets an empty list, which the lookup also inserts.
    return r.categories[component];
}

// A thread that has already loaded the old hook may still call it after this returns.
void tr_test_on_record(void (*hook)(uint32_t id)) { recorder().hook = hook; }
