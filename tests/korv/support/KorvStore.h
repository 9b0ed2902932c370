// The test's hand on the inventory stand-in's file store: resources of the
// four classes, their handle texts, faults and the call log.
#ifndef TESTS_KORV_STORE_H
#define TESTS_KORV_STORE_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

enum KorvClass { K_ELEMENT = 0, K_FRAME = 1, K_MANAGER = 2, K_DOMAIN = 3 };

using KorvFields = std::vector<std::pair<std::string, std::string>>;

struct KorvCall {
    std::string name;
    uint32_t session = 0;
    int scope = 0;
    std::string cls;
    std::string selection;
    int rc = 0;
    std::string flag;  // "DOUBLE-END", "STALE", "ENDED" (a dispatch after the end) or empty
};

class KorvStore {
public:
    explicit KorvStore(std::string dir);
    const std::string& dir() const { return dir_; }

    static const char* className(KorvClass cls);
    // "0x%04x 0x%04x 0x%08x 0x%08x 0x%08x 0x%08x" of the handle the store gives.
    static std::string handleText(KorvClass cls, uint32_t id);
    static std::string ref(KorvClass cls, uint32_t id);

    // Writes (or replaces) one resource, atomically.
    void put(KorvClass cls, uint32_t id, const KorvFields& fields);
    void remove(KorvClass cls, uint32_t id);

    // The usual resources.
    void element(uint32_t id, const std::string& type, const std::string& ip_a, const std::string& ip_b,
                 const std::string& mtms, uint32_t frame, const std::string& slot = "A");
    void frame(uint32_t id, uint32_t manager_a, uint32_t manager_b = 0);
    void manager(uint32_t id, const std::string& type, const std::string& ip_a, const std::string& ip_b = "");
    void domain(uint32_t id, const std::string& password_hex);

    // One line of the faults file.
    void addFault(const std::string& line);
    std::string faults() const;

    std::vector<KorvCall> calls() const;
    // Every session ended exactly once, except watches still dispatching;
    // otherwise false and what went wrong.
    bool everySessionEndedOnce(std::string* why) const;

private:
    std::string dir_;
};

#endif
