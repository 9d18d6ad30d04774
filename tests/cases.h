// Tables of test cases: every case struct has a `name`, which names the
// parameterised test.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace cases {

// Name generator for INSTANTIATE_TEST_SUITE_P.
struct ByName {
  template <class Case>
  std::string operator()(const testing::TestParamInfo<Case>& info) const {
    return info.param.name;
  }
};

}  // namespace cases
