/*
 * Splits a Wycheproof file into header fields, groups and the tests keepCase lets through; a
 * missing testGroups or tests field throws from at().
 */
#include "WycheproofReader.h"

namespace vorel_test {

WycheproofFile readWycheproof(const std::string& name, Sampling sampling) {
    WycheproofFile file;
    nlohmann::json root = nlohmann::json::parse(readFile(wycheproofPath(name)));
    for (auto it = root.begin(); it != root.end(); ++it)
        if (it.key() != "testGroups") file.header[it.key()] = it.value();
    for (auto& g : root.at("testGroups")) {
        WycheproofGroup group;
        for (auto it = g.begin(); it != g.end(); ++it)
            if (it.key() != "tests") group.attributes[it.key()] = it.value();
        const auto& tests = g.at("tests");
        for (size_t i = 0; i < tests.size(); ++i) {
            if (keepCase(i, sampling)) group.tests.push_back(tests[i]);
        }
        // Added after sampling: a group of 40 tests adds 10 in a sampled build, 40 otherwise.
        file.cases += group.tests.size();
        file.groups.push_back(std::move(group));
    }
    return file;
}

}  // namespace vorel_test
