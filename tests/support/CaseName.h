// Names each case of a parameterised table after the case itself, so a test's
// name is readable and the same in every build (gtest would otherwise print the
// case's raw bytes, pointers included).
#ifndef TESTS_CASE_NAME_H
#define TESTS_CASE_NAME_H

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

struct CaseName {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        if constexpr (std::is_convertible_v<Case, const char*>)
            return info.param;
        else
            return info.param.name;
    }
};

#endif
