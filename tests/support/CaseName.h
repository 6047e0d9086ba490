#pragma once
// Names of the cases of a table-driven test: each case struct carries its
// name in a member `name`.
#include <string>

#include <gtest/gtest.h>

namespace test_support {

template <class Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

}  // namespace test_support
