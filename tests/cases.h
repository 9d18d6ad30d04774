// SPDX-License-Identifier: Apache-2.0
// Tables of test cases: every case struct has a `name`, which names the
// parameterised test.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

namespace cases {

// Name generator for INSTANTIATE_TEST_SUITE_P.
struct ByName {
  template <class Case>
  std::string operator()(const testing::TestParamInfo<Case>& info) const {
    return info.param.name;
  }
};

// Prints a case by its name when a test fails, not as raw bytes. A test
// file brings it in with `using cases::PrintTo;` in the namespace of its
// case structs, where GoogleTest finds it.
template <class Case>
requires requires(const Case& c) { std::string_view(c.name); }
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

}  // namespace cases
