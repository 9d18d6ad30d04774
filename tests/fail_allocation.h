// SPDX-License-Identifier: Apache-2.0
// What the allocation-failing shim (fail_allocation.cpp) and the test that
// preloads it share: its settings and the record it keeps.
#pragma once

#include <cstdint>

namespace allocation_log {

// N: the Nth allocation of the program (from 1) fails, and no other.
inline constexpr const char* kFailVariable = "SHOWSETTINGS_FAIL_ALLOCATION";
// A file the shim maps and counts in, read once the program has ended.
inline constexpr const char* kLogVariable = "SHOWSETTINGS_ALLOCATION_LOG";

struct Log {
  std::uint64_t allocations;  // made or refused, so far
  std::uint64_t failed;       // the one refused, or 0
};

}  // namespace allocation_log
