// The Wycheproof JSON reader, apart so that only its users parse the JSON
// library. Sampling as in VorelTestSupport.h.
#ifndef VOREL_WYCHEPROOF_READER_H
#define VOREL_WYCHEPROOF_READER_H

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "VorelTestSupport.h"

namespace vorel_test {

// Wycheproof JSON: the file's fields besides testGroups, and each group's
// fields besides tests with its (sampled) tests.
struct WycheproofGroup {
    nlohmann::json attributes;
    std::vector<nlohmann::json> tests;
};

struct WycheproofFile {
    nlohmann::json header;
    std::vector<WycheproofGroup> groups;
    size_t cases = 0;  // tests kept
};

WycheproofFile readWycheproof(const std::string& name, Sampling sampling = Sampling::PresetRule);

}  // namespace vorel_test

#endif
