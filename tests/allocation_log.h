// SPDX-License-Identifier: Apache-2.0
// Runs the program under test with the allocation-failing shim
// (fail_allocation.cpp) preloaded, and reads what the shim counted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "fail_allocation.h"
#include "pki.h"
#include "run.h"

#ifndef FAIL_ALLOCATION_PATH
#error "FAIL_ALLOCATION_PATH must name the allocation-failing shim"
#endif

namespace allocation_log {

// Why the shim cannot work on the program under test, or "": it needs a
// program that takes LD_PRELOAD and allocates with the C library's malloc.
inline std::string whyNoShim() {
#if SHOWSETTINGS_PORTABLE
  return "the portable executable is static: it takes no LD_PRELOAD";
#elif defined(__SANITIZE_ADDRESS__)
  return "AddressSanitizer replaces malloc, so the shim would see none of the allocations";
#else
  return "";
#endif
}

// The shim's record of a run: a file it maps, zeroed before each run.
class Shim {
 public:
  Shim() : dir_(pki::makeTempDirectory("showSettings-allocations")), path_(dir_ / "log") {}
  ~Shim() { std::filesystem::remove_all(dir_); }

  // Runs the program with the shim, the nth allocation failing (0: none).
  run::Result run(std::uint64_t n) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc)
        .write(std::string(sizeof(Log), '\0').data(), sizeof(Log));
    return run::program({.env = {{"LD_PRELOAD", FAIL_ALLOCATION_PATH},
                                 {kFailVariable, std::to_string(n)},
                                 {kLogVariable, path_.string()}}});
  }

  Log read() const {
    Log log{};
    std::ifstream(path_, std::ios::binary).read(reinterpret_cast<char*>(&log), sizeof log);
    return log;
  }

 private:
  std::filesystem::path dir_;
  std::filesystem::path path_;
};

}  // namespace allocation_log
